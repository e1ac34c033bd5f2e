/*
 * Converts Modbus tasks from TOML to MbConfig and back. On the way in, control descends from the
 * array of tasks to each task, its servers and their data sets. Problems go to the caller's error
 * list while reading continues, so one pass can report several. Each level compares the length of
 * that list before and after its work to decide whether to keep a result. The reader's maps of
 * data set names and serial devices span the whole array, which is how clashes between tasks are
 * found. The writer must stick to keys and words that the reader accepts.
 */
#include "modbus/modbus_file.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "describe/toml_read.h"

namespace {

constexpr size_t NAME_MAX_CHARS = 49;          // the task's data set name field holds 50 bytes
// The division rounds down: 32763 registers are 65526 bytes, 65534 with the 8 added, while one
// register more would make 65536 and pass the limit.
constexpr uint32_t MAX_REGISTERS = 32763;      // (65535 - 8) / 2: one message holds the data set
// One day in milliseconds, the longest poll_interval_ms; it fits a uint32_t, so the cast after the
// range check loses nothing.
constexpr int64_t MAX_MS = 86400000;
constexpr size_t HOST_MAX_CHARS = 253;         // the longest name DNS has
constexpr size_t DEVICE_MAX_CHARS = 255;

struct TableName {
    MbTable table;
    const char* name;
};
// The spellings accepted on reading. Writing takes its words from mb_table_name instead, so the
// two must agree or a written file cannot be read back.
constexpr TableName TABLES[] = {
    {MbTable::holding, "holding"},
    {MbTable::input, "input"},
    {MbTable::coil, "coil"},
    {MbTable::discrete, "discrete"},
};

// Lives for one mb_parse call. Its maps fill up as the tasks are read in order, so a clash is
// reported at the later of the two places.
class Reader : TomlReader {
public:
    using TomlReader::TomlReader;

    void tasks(const toml::node& n, const std::string& path, const std::string& default_reply,
               std::vector<MbConfig>& out) {
        comm_tasks(n, path, "Modbus task",
                   [&](const toml::table& t, const std::string& p) { task(t, p, default_reply, out); });
    }

private:
    void task(const toml::table& t, const std::string& path, const std::string& default_reply,
              std::vector<MbConfig>& out) {
        check_keys(t, path, {"task", "description", "station", "mailbox", "reply_mailbox", "server"});
        // Counted after check_keys, so an error reported there does not by itself keep the task
        // out of `out`. Callers must therefore go by the returned bool, not by whether `out`
        // gained a task.
        const size_t before = errors_.size();
        MbConfig c;
        CommTaskFields f = comm_task(t, path, default_reply, "", "task");
        c.task_name = std::move(f.task_name);
        c.description = std::move(f.description);
        c.station = f.station;
        c.mailbox = std::move(f.mailbox);
        c.reply_mailbox = std::move(f.reply_mailbox);
        if (const toml::node* n = t.get("server")) {
            if (const toml::array* a = tables(*n, path + ".server")) {
                // Shared by all servers of this task: the same data set name on two of its servers
                // is a duplicate too.
                std::set<std::string> data_sets;
                for (size_t i = 0; i < a->size(); ++i)
                    server(*a->get(i)->as_table(), path + ".server[" + std::to_string(i) + "]", c, data_sets);
            }
        } else {
            error(&t, path + ".server", "missing (a Modbus task serves at least one server)");
        }
        // A task with a bad field stops here, so mb_check adds no follow-on errors about values
        // that were never read properly.
        if (errors_.size() != before) return;
        // Has to wait for the servers, whose kinds decide the text. The key's presence is tested,
        // not its content, so a description that was given is not replaced.
        if (!t.get("description")) c.description = default_description(c);
        if (std::string why = mb_check(c); !why.empty()) {
            error(&t, path, why);
            return;
        }
        out.push_back(std::move(c));
    }

    // What the task's servers are reached by: TCP, serial lines or both.
    static std::string default_description(const MbConfig& c) {
        // With two servers, one of them on a device, serial is 1, neither 0 nor 2, and the mixed
        // text results.
        const size_t serial = static_cast<size_t>(std::count_if(c.servers.begin(), c.servers.end(), mb_is_serial));
        if (serial == 0) return "Modbus TCP communication task";
        if (serial == c.servers.size()) return "Modbus RTU communication task";
        return "Modbus TCP and RTU communication task";
    }

    // Data set name -> the Modbus task serving it, over all tasks read.
    std::map<std::string, std::string> served_by_;

    // The order matters: the transport comes first because the default name and the unit_id range
    // depend on it, and unit_id precedes the data sets because data_set() checks it. A server with
    // errors is still added to `c`; task() then discards the whole task.
    void server(const toml::table& t, const std::string& path, MbConfig& c, std::set<std::string>& data_sets) {
        check_keys(t, path, {"name", "host", "port", "device", "baud", "parity", "data_bits", "stop_bits", "unit_id",
                             "response_timeout_ms", "reconnect_max_ms", "data_set"});
        MbServer s;
        // The key's presence decides, not its value, so a bad device path is reported as such and
        // not as a missing host.
        if (t.get("device")) serial(t, path, s);
        else tcp(t, path, s);
        s.name = string(t, path, "name", false).value_or(mb_is_serial(s) ? s.device : s.host);
        // 0 is a serial line's broadcast address; 248 and up are reserved there.
        s.unit_id = static_cast<uint8_t>(integer(t, path, "unit_id", false, 0, mb_is_serial(s) ? 247 : 255).value_or(1));
        s.response_timeout_ms = static_cast<uint32_t>(integer(t, path, "response_timeout_ms", false, 1, 60000).value_or(1000));
        s.reconnect_max_ms = static_cast<uint32_t>(integer(t, path, "reconnect_max_ms", false, 100, 600000).value_or(2000));
        if (const toml::node* n = t.get("data_set")) {
            if (const toml::array* a = tables(*n, path + ".data_set")) {
                for (size_t i = 0; i < a->size(); ++i) {
                    const std::string p = path + ".data_set[" + std::to_string(i) + "]";
                    const toml::table& dt = *a->get(i)->as_table();
                    const size_t count = s.data_sets.size();
                    data_set(dt, p, s);
                    // data_set() appends only a set without errors. If the size did not grow,
                    // back() would be the previous set, or undefined on an empty vector.
                    if (s.data_sets.size() == count) continue;
                    const std::string& name = s.data_sets.back().name;
                    // A name repeated within the task gets this error alone, as the else branch is
                    // then skipped. emplace leaves an existing entry untouched, so `other` names
                    // the task that claimed the name first.
                    if (!data_sets.insert(name).second) {
                        error_value(*dt.get("name"), p + ".name", "served twice by this Modbus task");
                    } else if (auto [other, first] = served_by_.emplace(name, c.task_name); !first) {
                        error_value(*dt.get("name"), p + ".name", "already served by Modbus task " + other->second);
                    }
                }
            }
        } else {
            error(&t, path + ".data_set", "missing (a server holds at least one data set)");
        }
        if (mb_is_serial(s)) line(t, path, c.task_name, s);
        c.servers.push_back(std::move(s));
    }

    // The servers on one device are the units of one line: one task drives
    // it, with one set of line settings.
    void line(const toml::table& t, const std::string& path, const std::string& task, const MbServer& s) {
        // The first server on a device fixes the line's settings and later ones are only compared
        // with them. Defaults count as well: if the first unit says baud 9600 and the second
        // leaves baud out, the second compares as 19200 and is an error. unit_id and the timeouts
        // are not compared, so they may differ from unit to unit.
        auto [it, fresh] = lines_.try_emplace(s.device, Line{task, s.baud, s.parity, s.data_bits, s.stop_bits});
        if (fresh) return;
        const Line& l = it->second;
        if (l.task != task)
            error_value(*t.get("device"), path + ".device", "is the line of Modbus task " + l.task + " (a serial line has one task)");
        else if (l.baud != s.baud || l.parity != s.parity || l.data_bits != s.data_bits || l.stop_bits != s.stop_bits)
            error_value(*t.get("device"), path + ".device",
                        "another server on this line has other settings (baud, parity, data_bits and stop_bits are the line's)");
    }

    // What the first server on a device claimed for it, kept to check the later ones against.
    struct Line {
        std::string task;
        uint32_t baud;
        char parity;
        uint8_t data_bits, stop_bits;
    };
    std::map<std::string, Line> lines_;

    void tcp(const toml::table& t, const std::string& path, MbServer& s) {
        s.host = string(t, path, "host", true).value_or("");
        // Only a host that is present and a string is examined further; the required read above
        // deals with the other cases, and a second message would add nothing.
        if (const toml::node* h = t.get("host"); h && h->is_string()) {
            // A NUL would cut the name where the connection is made.
            if (s.host.empty() || s.host.find('\0') != std::string::npos)
                error_value(*h, path + ".host", "must name a host or an address");
            else if (s.host.size() > HOST_MAX_CHARS)
                error_value(*h, path + ".host", fmt::format("is longer than the {} characters of a host name", HOST_MAX_CHARS));
        }
        s.port = static_cast<uint16_t>(integer(t, path, "port", false, 1, 65535).value_or(502));
        // check_keys admits the keys of both transports, so a key of the wrong one has to be
        // caught here or it would be ignored silently.
        for (const char* k : {"baud", "parity", "data_bits", "stop_bits"})
            if (const toml::node* n = t.get(k)) error_value(*n, path + "." + k, "belongs to a serial line (device), not to a TCP host");
    }

    void serial(const toml::table& t, const std::string& path, MbServer& s) {
        // MbServer starts with a TCP host; left in place, it would contradict the rule that a
        // server on a serial line has an empty one.
        s.host.clear();
        for (const char* k : {"host", "port"})
            if (const toml::node* n = t.get(k)) error_value(*n, path + "." + k, "a server is on a TCP host or a serial device, not both");
        if (auto v = string(t, path, "device", true)) {
            // The test for empty must stay first, because front() on an empty string is undefined.
            // A refused path leaves s.device empty.
            if (v->empty() || v->front() != '/' || v->find('\0') != std::string::npos || v->size() > DEVICE_MAX_CHARS)
                error_value(*t.get("device"), path + ".device", "must be the absolute path of a serial device, such as /dev/ttyUSB0");
            else
                s.device = *v;
        }
        if (const toml::node* n = t.get("baud")) {
            // The wide range only keeps the cast below within uint32_t; the real choice is the
            // list of rates. 14400, for instance, passes the range but is not among the rates the
            // message names.
            auto v = integer(t, path, "baud", false, 1, 4000000);
            if (v && !mb_baud_supported(static_cast<uint32_t>(*v)))
                error_value(*n, path + ".baud", "a serial line takes 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800 or 921600");
            else if (v)
                s.baud = static_cast<uint32_t>(*v);
        }
        // Words become the letters MbServer uses. Without the key its 'E' stays, so even parity is
        // the default.
        if (const toml::node* n = t.get("parity")) {
            auto v = string(t, path, "parity", false);
            if (v && *v == "none") s.parity = 'N';
            else if (v && *v == "even") s.parity = 'E';
            else if (v && *v == "odd") s.parity = 'O';
            else if (v) error_value(*n, path + ".parity", "must be \"none\", \"even\" or \"odd\"");
        }
        s.data_bits = static_cast<uint8_t>(integer(t, path, "data_bits", false, 5, 8).value_or(8));
        s.stop_bits = static_cast<uint8_t>(integer(t, path, "stop_bits", false, 1, 2).value_or(1));
    }

    // Adds the set to `s` only when all its fields were good; server() relies on that to tell
    // whether a set was added.
    void data_set(const toml::table& t, const std::string& path, MbServer& s) {
        check_keys(t, path, {"name", "tag", "table", "start", "count", "word_order", "poll_interval_ms"});
        const size_t before = errors_.size();
        MbDataSet ds;
        if (auto v = string(t, path, "name", true)) {
            if (v->empty() || v->size() > NAME_MAX_CHARS)
                error_value(*t.get("name"), path + ".name", "must be 1 to 49 characters (the block's tag name)");
            ds.name = *v;
        }
        ds.tag = string(t, path, "tag", false).value_or("");
        if (auto v = string(t, path, "table", true)) {
            auto k = std::find_if(std::begin(TABLES), std::end(TABLES), [&](const TableName& x) { return *v == x.name; });
            if (k == std::end(TABLES))
                error_value(*t.get("table"), path + ".table", "must be \"holding\", \"input\", \"coil\" or \"discrete\"");
            else
                ds.table = k->table;
        }
        ds.start = static_cast<uint16_t>(integer(t, path, "start", false, 0, 0xFFFF).value_or(0));
        // The table must be read before this point, as it sets the limit of count and whether
        // word_order is allowed. An unknown table name is treated as holding here, but its error
        // already keeps the set out.
        const bool bits = mb_is_bits(ds.table);
        if (auto v = integer(t, path, "count", true, 1, bits ? 0xFFFF : MAX_REGISTERS)) {
            ds.count = static_cast<uint16_t>(*v);
            // Widened to 32 bits so that the sum cannot wrap. Start 65530 with count 6 gives 65536
            // and passes, its last address being 65535; count 7 is refused.
            if (uint32_t{ds.start} + ds.count > 0x10000)
                error_value(*t.get("count"), path + ".count", fmt::format("from start {} the addresses pass 65535", ds.start));
        }
        if (const toml::node* n = t.get("word_order")) {
            auto v = string(t, path, "word_order", false);
            if (v && bits) error_value(*n, path + ".word_order", std::string("a ") + mb_table_name(ds.table) + " table holds bits, not words");
            else if (v && *v == "low_first") ds.low_word_first = true;
            else if (v && *v != "high_first")
                error_value(*n, path + ".word_order", "must be \"high_first\" or \"low_first\"");
        }
        ds.poll_interval_ms = static_cast<uint32_t>(integer(t, path, "poll_interval_ms", false, 0, MAX_MS).value_or(0));
        // An explicit 0 means no polling and is accepted for unit 0 too, which mb_file_text
        // depends on because it writes the key for each set.
        if (ds.poll_interval_ms && mb_is_serial(s) && s.unit_id == 0)
            error_value(*t.get("poll_interval_ms"), path + ".poll_interval_ms",
                        "unit 0 takes broadcast writes only, it cannot be polled");
        if (errors_.size() == before) s.data_sets.push_back(std::move(ds));
    }
};

}  // namespace

bool mb_parse(const toml::node& node, const std::string& file, const std::string& path,
              const std::string& default_reply, std::vector<MbConfig>& out, std::vector<std::string>& errors) {
    // The list may already hold the caller's earlier problems, so success means that it did not
    // grow, not that it is empty.
    const size_t before = errors.size();
    // The reader is gone after this statement; a later call knows nothing of the names and lines
    // claimed in this one.
    Reader(file, errors).tasks(node, path, default_reply, out);
    return errors.size() == before;
}

bool mb_file_read(const std::string& file, std::vector<MbConfig>& out, std::vector<std::string>& errors) {
    std::optional<toml::table> parsed = TomlReader::parse_file(file, errors);
    if (!parsed) return false;
    const toml::table& root = *parsed;
    const size_t before = errors.size();
    for (auto&& [k, v] : root)
        if (k.str() != "modbus") errors.push_back(TomlReader::where(file, &v) + ": " + std::string(k.str()) + ": unknown key");
    // The result can be ignored because the count below covers these errors and the unknown keys
    // alike. A file without `modbus` adds no task and is no error by itself.
    if (const toml::node* n = root.get("modbus")) mb_parse(*n, file, "modbus", "", out, errors);
    return errors.size() == before;
}

// Builds the tree from the inside out, data sets before servers before tasks, and moves each
// finished array into its parent.
std::string mb_file_text(const std::vector<MbConfig>& tasks, const std::string& source) {
    toml::array all;
    for (const MbConfig& c : tasks) {
        toml::array servers;
        for (const MbServer& s : c.servers) {
            toml::array sets;
            for (const MbDataSet& ds : s.data_sets) {
                toml::table d{{"name", ds.name},
                              {"tag", ds.tag.empty() ? ds.name : ds.tag},
                              {"table", mb_table_name(ds.table)},
                              {"start", int64_t{ds.start}},
                              {"count", int64_t{ds.count}},
                              {"poll_interval_ms", int64_t{ds.poll_interval_ms}}};
                // Left out for bit tables, because the reader refuses word_order there whatever
                // its value.
                if (!mb_is_bits(ds.table)) d.insert("word_order", ds.low_word_first ? "low_first" : "high_first");
                sets.push_back(std::move(d));
            }
            toml::table st{{"name", s.name},
                           {"unit_id", int64_t{s.unit_id}},
                           {"response_timeout_ms", int64_t{s.response_timeout_ms}},
                           {"reconnect_max_ms", int64_t{s.reconnect_max_ms}},
                           {"data_set", std::move(sets)}};
            // Only the keys of the server's own transport are written; the reader reports those of
            // the other as errors, so writing both would make the file unreadable.
            if (mb_is_serial(s)) {
                st.insert("device", s.device);
                st.insert("baud", int64_t{s.baud});
                // The reverse of the mapping in serial(); a letter other than 'N' or 'O' comes out
                // as "even".
                st.insert("parity", s.parity == 'N' ? "none" : s.parity == 'O' ? "odd" : "even");
                st.insert("data_bits", int64_t{s.data_bits});
                st.insert("stop_bits", int64_t{s.stop_bits});
            } else {
                st.insert("host", s.host);
                st.insert("port", int64_t{s.port});
            }
            servers.push_back(std::move(st));
        }
        all.push_back(toml::table{{"task", c.task_name},
                                  {"description", c.description},
                                  {"station", int64_t{c.station}},
                                  {"mailbox", c.mailbox},
                                  {"reply_mailbox", c.reply_mailbox},
                                  {"server", std::move(servers)}});
    }
    std::ostringstream o;
    o << "# Modbus tasks of the application";
    if (!source.empty()) o << ", made from " << source;
    o << ".\n# Read by tesmora at start-up; rebuild with tesmora-ct build instead of editing.\n\n";
    o << toml::table{{"modbus", std::move(all)}} << "\n";
    return o.str();
}

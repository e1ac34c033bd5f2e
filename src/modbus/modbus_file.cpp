#include "modbus/modbus_file.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "describe/toml_read.h"

namespace {

constexpr size_t NAME_MAX_CHARS = 49;          // the task's data set name field holds 50 bytes
constexpr uint32_t MAX_REGISTERS = 32763;      // (65535 - 8) / 2: one message holds the data set
constexpr int64_t MAX_MS = 86400000;
constexpr size_t HOST_MAX_CHARS = 253;         // the longest name DNS has

struct TableName {
    MbTable table;
    const char* name;
};
constexpr TableName TABLES[] = {
    {MbTable::holding, "holding"},
    {MbTable::input, "input"},
    {MbTable::coil, "coil"},
    {MbTable::discrete, "discrete"},
};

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
        const size_t before = errors_.size();
        MbConfig c;
        CommTaskFields f = comm_task(t, path, default_reply, "Modbus TCP communication task", "task");
        c.task_name = std::move(f.task_name);
        c.description = std::move(f.description);
        c.station = f.station;
        c.mailbox = std::move(f.mailbox);
        c.reply_mailbox = std::move(f.reply_mailbox);
        if (const toml::node* n = t.get("server")) {
            if (const toml::array* a = tables(*n, path + ".server")) {
                std::set<std::string> data_sets;
                for (size_t i = 0; i < a->size(); ++i)
                    server(*a->get(i)->as_table(), path + ".server[" + std::to_string(i) + "]", c, data_sets);
            }
        } else {
            error(&t, path + ".server", "missing (a Modbus task serves at least one server)");
        }
        if (errors_.size() != before) return;
        if (std::string why = mb_check(c); !why.empty()) {
            error(&t, path, why);
            return;
        }
        out.push_back(std::move(c));
    }

    // Data set name -> the Modbus task serving it, over all tasks read.
    std::map<std::string, std::string> served_by_;

    void server(const toml::table& t, const std::string& path, MbConfig& c, std::set<std::string>& data_sets) {
        check_keys(t, path, {"name", "host", "port", "unit_id", "response_timeout_ms", "reconnect_max_ms", "data_set"});
        MbServer s;
        s.host = string(t, path, "host", true).value_or("");
        if (const toml::node* h = t.get("host"); h && h->is_string()) {
            // A NUL would cut the name where the connection is made.
            if (s.host.empty() || s.host.find('\0') != std::string::npos)
                error_value(*h, path + ".host", "must name a host or an address");
            else if (s.host.size() > HOST_MAX_CHARS)
                error_value(*h, path + ".host", fmt::format("is longer than the {} characters of a host name", HOST_MAX_CHARS));
        }
        s.name = string(t, path, "name", false).value_or(s.host);
        s.port = static_cast<uint16_t>(integer(t, path, "port", false, 1, 65535).value_or(502));
        s.unit_id = static_cast<uint8_t>(integer(t, path, "unit_id", false, 0, 255).value_or(1));
        s.response_timeout_ms = static_cast<uint32_t>(integer(t, path, "response_timeout_ms", false, 1, 60000).value_or(1000));
        s.reconnect_max_ms = static_cast<uint32_t>(integer(t, path, "reconnect_max_ms", false, 100, 600000).value_or(2000));
        if (const toml::node* n = t.get("data_set")) {
            if (const toml::array* a = tables(*n, path + ".data_set")) {
                for (size_t i = 0; i < a->size(); ++i) {
                    const std::string p = path + ".data_set[" + std::to_string(i) + "]";
                    const toml::table& dt = *a->get(i)->as_table();
                    const size_t count = s.data_sets.size();
                    data_set(dt, p, s);
                    if (s.data_sets.size() == count) continue;
                    const std::string& name = s.data_sets.back().name;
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
        c.servers.push_back(std::move(s));
    }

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
        const bool bits = mb_is_bits(ds.table);
        if (auto v = integer(t, path, "count", true, 1, bits ? 0xFFFF : MAX_REGISTERS)) {
            ds.count = static_cast<uint16_t>(*v);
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
        if (errors_.size() == before) s.data_sets.push_back(std::move(ds));
    }
};

}  // namespace

bool mb_parse(const toml::node& node, const std::string& file, const std::string& path,
              const std::string& default_reply, std::vector<MbConfig>& out, std::vector<std::string>& errors) {
    const size_t before = errors.size();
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
    if (const toml::node* n = root.get("modbus")) mb_parse(*n, file, "modbus", "", out, errors);
    return errors.size() == before;
}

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
                if (!mb_is_bits(ds.table)) d.insert("word_order", ds.low_word_first ? "low_first" : "high_first");
                sets.push_back(std::move(d));
            }
            servers.push_back(toml::table{{"name", s.name},
                                          {"host", s.host},
                                          {"port", int64_t{s.port}},
                                          {"unit_id", int64_t{s.unit_id}},
                                          {"response_timeout_ms", int64_t{s.response_timeout_ms}},
                                          {"reconnect_max_ms", int64_t{s.reconnect_max_ms}},
                                          {"data_set", std::move(sets)}});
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

/*
 * Converts simulated partner configurations between TOML text and PartnerConfig lists, in both
 * directions. Reading descends from partner tables to their data sets, then to start values and
 * dynamics; each level adds its findings to one shared error list, and a partner reaches the
 * output only if nothing was reported inside it. Start values and dynamics are tried out on
 * scratch memory with the partner's own store and step functions, so a bad address or bit is
 * reported at its place in the file. Writing emits the same keys the reader accepts, so the two
 * halves must be changed together.
 */
#include "partner/partner_file.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "describe/toml_read.h"
#include "conv/dtype_names.h"
#include "conv/records.h"
#include "imx/records.h"

namespace {

// Compared with std::string::size(), so it counts bytes: a letter that takes two bytes in UTF-8
// uses up two of the 49.
constexpr size_t NAME_MAX_CHARS = 49;  // the task's data set name field holds 50 bytes

struct KindName {
    PartnerDynamicKind kind;
    const char* name;
};
// Used in both directions: the reader looks a name up here and the writer goes through kind_name.
// A kind without an entry would be written as "counter" and read back as one, so a new kind needs
// its line here and a mention in the error text of Reader::dynamic.
constexpr KindName KINDS[] = {
    {PartnerDynamicKind::counter, "counter"},
    {PartnerDynamicKind::ramp, "ramp"},
    {PartnerDynamicKind::toggle, "toggle"},
    {PartnerDynamicKind::clock, "clock"},
};

const char* kind_name(PartnerDynamicKind k) {
    for (const KindName& n : KINDS)
        if (n.kind == k) return n.name;
    return "counter";
}

// The methods share one pattern: note errors_.size() on entry, let the field checks run on so that
// one pass reports as much as possible, then compare the size. The difference matters, not the
// size itself, because the list may already hold errors of earlier tables.
class Reader : TomlReader {
public:
    using TomlReader::TomlReader;

    void partners(const toml::node& n, const std::string& path, const std::string& default_reply,
                  std::vector<PartnerConfig>& out);

private:
    void partner(const toml::table& t, const std::string& path, const std::string& default_reply,
                 std::vector<PartnerConfig>& out);
    void data_set(const toml::table& t, const std::string& path, PartnerConfig& p);
    void value(const toml::table& t, const std::string& path, PartnerDataSet& ds);
    void dynamic(const toml::table& t, const std::string& path, PartnerDataSet& ds);

    // Nullopt means either that the key is absent or that its type was wrong; only the second adds
    // an error. Callers that fall back with value_or therefore still need the error count to
    // notice a bad value. True and false are taken as 1 and 0, so a bit can be given either way.
    std::optional<double> number(const toml::table& t, const std::string& path, const char* key) {
        const toml::node* n = t.get(key);
        if (!n) return std::nullopt;
        if (auto i = n->as_integer()) return static_cast<double>(i->get());
        if (auto f = n->as_floating_point()) return f->get();
        if (auto b = n->as_boolean()) return b->get() ? 1.0 : 0.0;
        error_value(*n, join(path, key), "must be a number, not " + kind_of(*n));
        return std::nullopt;
    }
    // Stricter than number(): 0 and 1 are refused here. Nullopt again stands for both an absent
    // key and a reported error.
    std::optional<bool> boolean(const toml::table& t, const std::string& path, const char* key) {
        const toml::node* n = t.get(key);
        if (!n) return std::nullopt;
        if (auto b = n->as_boolean()) return b->get();
        error_value(*n, join(path, key), "must be true or false, not " + kind_of(*n));
        return std::nullopt;
    }
    // Reports why a trial store of a value at its address failed (rc from
    // partner_put or partner_step); true when it did not.
    bool placed(const toml::table& t, const std::string& path, const PartnerDataSet& ds, int rc, uint16_t bit) {
        if (rc == PARTNER_ERR_RANGE) {
            // The address node exists here, because both callers read it as a required key and
            // return on errors before trying the store. For the text, start 100 with 10 units
            // gives addresses 100 to 109.
            error_value(*t.get("address"), path + ".address",
                        fmt::format("outside the data set (addresses {} to {})", ds.start,
                                    uint32_t{ds.start} + ds.unit_count - 1));
            return false;
        }
        // What is left after a range error is put down to the bit, since the callers have already
        // refused types the data set cannot hold. A new status code from partner_put or
        // partner_step would need its own branch.
        if (rc != 0) {
            error(&t, path + ".bit", fmt::format("bit {} is not a bit of a {}-byte unit", bit, ds.unit_size));
            return false;
        }
        return true;
    }
    // A data type given by name ("word") or code (4).
    std::optional<uint16_t> data_type(const toml::table& t, const std::string& path, uint16_t fallback) {
        const toml::node* n = t.get("type");
        if (!n) return fallback;
        if (auto s = n->as_string()) {
            if (auto code = conv_dtype_from_name(s->get())) return *code;
            error_value(*n, join(path, "type"),
                        "unknown data type (bit, low_byte, high_byte, byte, word, long, long_swapped, "
                        "double, float, float_swapped, string, bcd_byte, bcd_word, bcd_word_b, bcd_long, "
                        "seconds)");
            return std::nullopt;
        }
        if (n->is_integer()) {
            if (auto v = integer(t, path, "type", false, 1, DTYPE_MAX)) return static_cast<uint16_t>(*v);
            return std::nullopt;
        }
        error_value(*n, join(path, "type"), "must be a data type name or number, not " + kind_of(*n));
        return std::nullopt;
    }
};

void Reader::partners(const toml::node& n, const std::string& path, const std::string& default_reply,
                      std::vector<PartnerConfig>& out) {
    comm_tasks(n, path, "partner",
               [&](const toml::table& t, const std::string& p) { partner(t, p, default_reply, out); });
}

void Reader::partner(const toml::table& t, const std::string& path, const std::string& default_reply,
                     std::vector<PartnerConfig>& out) {
    check_keys(t, path, {"task", "description", "station", "mailbox", "reply_mailbox", "data_set"});
    size_t before = errors_.size();
    PartnerConfig c;
    CommTaskFields f = comm_task(t, path, default_reply, "simulated communication partner", "partner");
    c.task_name = std::move(f.task_name);
    c.description = std::move(f.description);
    c.station = f.station;
    c.mailbox = std::move(f.mailbox);
    c.reply_mailbox = std::move(f.reply_mailbox);
    if (const toml::node* n = t.get("data_set")) {
        if (const toml::array* a = tables(*n, path + ".data_set")) {
            std::set<std::string> names;
            for (size_t i = 0; i < a->size(); ++i) {
                const std::string p = path + ".data_set[" + std::to_string(i) + "]";
                const toml::table& dt = *a->get(i)->as_table();
                // data_set() appends only when the set's own fields are sound, so the count tells
                // whether back() belongs to this table. Without it, a rejected second table after
                // a good set "A" would look at "A" again and report it as served twice.
                size_t count = c.data_sets.size();
                data_set(dt, p, c);
                if (c.data_sets.size() > count && !names.insert(c.data_sets.back().name).second)
                    error_value(*dt.get("name"), p + ".name", "served twice by this partner");
            }
        }
    } else {
        error(&t, path + ".data_set", "missing (a partner serves at least one data set)");
    }
    // A data set with a bad value or dynamic is still in c.data_sets at this point; this
    // comparison is what keeps such a partner out of the result.
    if (errors_.size() != before) return;
    // Whatever the field checks let through but the partner cannot run.
    if (std::string why = partner_check(c); !why.empty()) {
        error(&t, path, why);
        return;
    }
    out.push_back(std::move(c));
}

void Reader::data_set(const toml::table& t, const std::string& path, PartnerConfig& p) {
    check_keys(t, path,
               {"name", "tag", "unit_size", "byte_order", "bits_from_lsb", "bits_from_one", "flag10", "start",
                "unit_count", "receive_interval_ms", "reply_delay_ms", "error_every", "error_status", "value", "dynamic"});
    size_t before = errors_.size();
    PartnerDataSet ds;
    if (auto s = string(t, path, "name", true)) {
        if (s->empty() || s->size() > NAME_MAX_CHARS)
            error_value(*t.get("name"), path + ".name", "must be 1 to 49 characters (the block's tag name)");
        ds.name = *s;
    }
    if (auto s = string(t, path, "tag", false)) ds.tag = *s;
    // An absent tag and an empty one are treated alike, so a configuration read from a file always
    // carries an explicit tag.
    if (ds.tag.empty()) ds.tag = ds.name;
    if (const toml::node* n = t.get("unit_size")) {
        auto v = integer(t, path, "unit_size", false, 0, 8);
        // The range check of integer() still lets 3, 5, 6 and 7 through, which are no unit sizes.
        // When v is empty the error has already been reported and the default size stays.
        if (v && *v != 0 && *v != 1 && *v != 2 && *v != 4 && *v != 8)
            error_value(*n, path + ".unit_size", "must be 1, 2, 4 or 8 bytes, or 0 for bit units");
        else if (v)
            ds.unit_size = static_cast<uint8_t>(*v);
    }
    // Bits count from the least significant end unless the file says otherwise, so this flag
    // starts set while the others start clear.
    uint16_t control = CTL_BITS_FROM_LSB;
    if (auto s = string(t, path, "byte_order", false)) {
        if (*s == "msb_first") control |= CTL_MSB_FIRST;
        else if (*s != "lsb_first")
            error_value(*t.get("byte_order"), path + ".byte_order", "must be \"lsb_first\" or \"msb_first\"");
    }
    // Needs three cases: true sets the flag, false clears it and an absent key leaves the default.
    // For the two flags below, absent and false mean the same because their bits start clear.
    if (auto b = boolean(t, path, "bits_from_lsb")) control = *b ? (control | CTL_BITS_FROM_LSB)
                                                                 : (control & ~CTL_BITS_FROM_LSB);
    if (boolean(t, path, "bits_from_one").value_or(false)) control |= CTL_BITS_FROM_ONE;
    if (boolean(t, path, "flag10").value_or(false)) control |= CTL_FLAG10;
    ds.control = control;
    ds.start = static_cast<uint16_t>(integer(t, path, "start", false, 0, 0xFFFF).value_or(0));
    if (auto v = integer(t, path, "unit_count", true, 1, 0xFFFF)) {
        ds.unit_count = static_cast<uint16_t>(*v);
        // The sum is one past the last address, so 0x10000 itself is allowed: start 65000 with 536
        // units ends at address 65535, while 537 units are refused.
        if (uint32_t{ds.start} + ds.unit_count > 0x10000)
            error_value(*t.get("unit_count"), path + ".unit_count",
                        fmt::format("from start {} the units pass address 65535", ds.start));
    }
    ds.receive_interval_ms = static_cast<uint32_t>(integer(t, path, "receive_interval_ms", false, 0, 86400000).value_or(0));
    ds.reply_delay_ms = static_cast<uint32_t>(integer(t, path, "reply_delay_ms", false, 0, 60000).value_or(0));
    ds.error_every = static_cast<uint32_t>(integer(t, path, "error_every", false, 0, 1000000).value_or(0));
    ds.error_status = static_cast<uint16_t>(integer(t, path, "error_status", false, 1, 0xFFFF).value_or(0));
    // Tests for the key rather than for a value of 0, so a status of the wrong type or range is
    // not reported a second time as missing. The lower bound of 1 above means that 0 can only
    // stand for "not given".
    if (ds.error_every != 0 && !t.get("error_status"))
        error(t.get("error_every"), path + ".error_status", "missing (the status of the error replies)");
    // The scratch memory for the trial stores is sized from these fields. As a result, mistakes in
    // values and dynamics only show up once the data set's own fields are right.
    if (errors_.size() != before) return;  // values need a sound memory layout
    if (const toml::node* n = t.get("value")) {
        if (const toml::array* a = tables(*n, path + ".value"))
            for (size_t i = 0; i < a->size(); ++i)
                value(*a->get(i)->as_table(), path + ".value[" + std::to_string(i) + "]", ds);
    }
    if (const toml::node* n = t.get("dynamic")) {
        if (const toml::array* a = tables(*n, path + ".dynamic"))
            for (size_t i = 0; i < a->size(); ++i)
                dynamic(*a->get(i)->as_table(), path + ".dynamic[" + std::to_string(i) + "]", ds);
    }
    // Reached even if a value or dynamic was refused, which lets partner() still check the name
    // for duplicates; the error count there drops the whole partner.
    p.data_sets.push_back(std::move(ds));
}

void Reader::value(const toml::table& t, const std::string& path, PartnerDataSet& ds) {
    check_keys(t, path, {"address", "type", "value", "bit", "length"});
    size_t before = errors_.size();
    PartnerValue v;
    v.address = static_cast<uint16_t>(integer(t, path, "address", true, 0, 0xFFFF).value_or(0));
    auto code = data_type(t, path, ds.unit_size == 0 ? DTYPE_BIT : DTYPE_WORD);
    // The upper limit only has to cover the widest unit, 8 bytes, with bits counted from one.
    // Whether the number fits this data set's unit and numbering is settled by the trial store
    // below.
    v.bit = static_cast<uint16_t>(integer(t, path, "bit", false, 0, 64).value_or(0));
    v.length = static_cast<uint16_t>(integer(t, path, "length", false, 0, 0xFFFF).value_or(0));
    // The type decides how "value" is read, so nothing more can be checked without it; data_type()
    // has already reported why.
    if (!code) return;
    v.data_type = *code;
    const toml::node* n = t.get("value");
    if (!n) {
        error(&t, path + ".value", "missing");
        return;
    }
    if (v.data_type == DTYPE_STRING) {
        if (auto s = n->as_string()) v.text = s->get();
        else error_value(*n, path + ".value", "a string value must be a text");
    } else if (auto x = number(t, path, "value")) {
        v.number = *x;
    }
    if (errors_.size() != before) return;
    if (!partner_value_supported(ds, v.data_type)) {
        error_value(*t.get("type"), path + ".type",
                    ds.unit_size == 0 ? "a data set of bit units holds only bits"
                                      : "the partner cannot store this data type");
        return;
    }
    // Stores the value once into zeroed memory that is then thrown away, just for the return code.
    // Each value gets fresh memory, so this trial does not notice two values that overlap.
    std::vector<uint8_t> scratch(partner_memory_size(ds));
    if (!placed(t, path, ds, partner_put(ds, scratch, v), v.bit)) return;
    ds.initial.push_back(std::move(v));
}

void Reader::dynamic(const toml::table& t, const std::string& path, PartnerDataSet& ds) {
    check_keys(t, path, {"kind", "address", "type", "bit", "step", "low", "high", "period_ms"});
    size_t before = errors_.size();
    PartnerDynamic d;
    if (auto s = string(t, path, "kind", true)) {
        const KindName* k = std::find_if(std::begin(KINDS), std::end(KINDS),
                                         [&](const KindName& x) { return *s == x.name; });
        if (k == std::end(KINDS))
            error_value(*t.get("kind"), path + ".kind", "must be \"counter\", \"ramp\", \"toggle\" or \"clock\"");
        else
            d.kind = k->kind;
    }
    d.address = static_cast<uint16_t>(integer(t, path, "address", true, 0, 0xFFFF).value_or(0));
    // Bit units take precedence over the kind: a clock without a type in a bit data set gets
    // DTYPE_BIT and is then refused by the clock check below.
    uint16_t fallback = ds.unit_size == 0 ? DTYPE_BIT : d.kind == PartnerDynamicKind::clock ? DTYPE_SECONDS : DTYPE_WORD;
    auto code = data_type(t, path, fallback);
    d.bit = static_cast<uint16_t>(integer(t, path, "bit", false, 0, 64).value_or(0));
    d.step = number(t, path, "step").value_or(1);
    d.low = number(t, path, "low").value_or(0);
    d.high = number(t, path, "high").value_or(0);
    d.period_ms = static_cast<uint32_t>(integer(t, path, "period_ms", false, 0, 86400000).value_or(1000));
    if (!code || errors_.size() != before) return;
    d.data_type = *code;
    // If the type came from the fallback there is no node to point at, so the error takes the
    // position of the whole table. The cast gives both branches the same pointer type.
    const toml::node* type_node = t.get("type") ? t.get("type") : static_cast<const toml::node*>(&t);
    if (d.kind == PartnerDynamicKind::clock && d.data_type != DTYPE_SECONDS && d.data_type != DTYPE_LONG &&
        d.data_type != DTYPE_BCD_BYTE) {
        error(type_node, path + ".type", "a clock is \"seconds\" (since 1970), \"long\" (since 1980) or "
                                         "\"bcd_byte\" (six bytes YY MM DD hh mm ss)");
        return;
    }
    // Written as a negated <= because TOML allows nan: every comparison with nan is false, so this
    // form refuses it where low > high would let it pass. Equal limits are accepted.
    if (d.kind == PartnerDynamicKind::ramp && !(d.low <= d.high)) {
        error(&t, path + ".low", fmt::format("a ramp runs from low {} up to high {}", d.low, d.high));
        return;
    }
    // Strings are ruled out separately, since a data set may hold one as a start value although
    // there is nothing to step in it.
    if (d.data_type == DTYPE_STRING || !partner_value_supported(ds, d.data_type)) {
        error(type_node, path + ".type", "the partner cannot step a value of this data type here");
        return;
    }
    std::vector<uint8_t> scratch(partner_memory_size(ds));
    // Runs one step on zeroed memory to test the address and bit. The bytes written are discarded,
    // so the time passed for a clock is only a filler.
    if (!placed(t, path, ds, partner_step(ds, scratch, d, 0), d.bit)) return;
    ds.dynamics.push_back(d);
}

// --- writing -----------------------------------------------------------------

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
            else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Gives a number in a form that number() reads back as the same double, with nan and inf spelled
// as TOML wants them.
std::string number_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // Whole numbers are written without a fraction, 5.0 as 5. The limit lies just below 2^53, up
    // to which a double holds every integer exactly, and keeps the cast well inside int64_t.
    if (x == std::trunc(x) && std::fabs(x) < 9e15) return fmt::format("{}", static_cast<int64_t>(x));
    std::string s = fmt::format("{}", x);
    // A whole number beyond that limit may come out as digits only; the added ".0" keeps it a TOML
    // float.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// A code without a name is written as a plain number, which Reader::data_type accepts as well.
std::string type_text(uint16_t code) {
    const char* n = conv_dtype_name(code);
    return n ? quoted(n) : std::to_string(code);
}

}  // namespace

// The result tells whether this call added errors; entries already in the list do not count.
// Partners without errors are appended to out even when another one fails, so on false the caller
// must not take out as complete.
bool partner_parse(const toml::node& node, const std::string& file, const std::string& path,
                      const std::string& default_reply, std::vector<PartnerConfig>& out,
                      std::vector<std::string>& errors) {
    size_t before = errors.size();
    Reader(file, errors).partners(node, path, default_reply, out);
    return errors.size() == before;
}

bool partner_file_read(const std::string& file, std::vector<PartnerConfig>& out,
                          std::vector<std::string>& errors) {
    std::optional<toml::table> parsed = TomlReader::parse_file(file, errors);
    if (!parsed) return false;
    const toml::table& root = *parsed;
    size_t before = errors.size();
    for (auto&& [k, v] : root) {
        if (k.str() != "partner") {
            // The position is that of the value, not of the key, and the loop goes on so that each
            // unknown key gets its own message.
            const toml::source_position& p = v.source().begin;
            errors.push_back(file + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": " +
                             std::string(k.str()) + ": unknown key");
        }
    }
    // A file has no surrounding context, so no default reply mailbox is passed; partner_file_text
    // writes the key for each partner. A file without partner tables adds nothing and is not an
    // error.
    if (const toml::node* n = root.get("partner")) partner_parse(*n, file, "partner", "", out, errors);
    return errors.size() == before;
}

// The order of the output matters: in TOML a table's own keys must come before its sub-tables, and
// a [[partner.data_set.value]] header belongs to the data set written last. The source text goes
// into a comment line unescaped, so it must not contain a line break.
std::string partner_file_text(const std::vector<PartnerConfig>& partners, const std::string& source) {
    std::string o = "# Simulated communication partners of the application";
    if (!source.empty()) o += ", made from " + source;
    o += ".\n# Read by tesmora at start-up; rebuild with tesmora-ct build instead of editing.\n";
    for (const PartnerConfig& c : partners) {
        o += "\n[[partner]]\n";
        o += "task = " + quoted(c.task_name) + "\n";
        o += "description = " + quoted(c.description) + "\n";
        o += fmt::format("station = {}\n", c.station);
        o += "mailbox = " + quoted(c.mailbox) + "\n";
        o += "reply_mailbox = " + quoted(c.reply_mailbox) + "\n";
        for (const PartnerDataSet& ds : c.data_sets) {
            o += "\n[[partner.data_set]]\n";
            o += "name = " + quoted(ds.name) + "\n";
            // Applies the same rule as the reader, so the file shows the tag that is really used.
            o += "tag = " + quoted(ds.tag.empty() ? ds.name : ds.tag) + "\n";
            // fmt prints a uint8_t as a number, not as a character, so no cast is needed here or
            // for the station.
            o += fmt::format("unit_size = {}\n", ds.unit_size);
            o += fmt::format("byte_order = \"{}\"\n", (ds.control & CTL_MSB_FIRST) ? "msb_first" : "lsb_first");
            // Written even when false, because the reader takes an absent key as true; leaving it
            // out would turn the bit numbering round.
            o += fmt::format("bits_from_lsb = {}\n", (ds.control & CTL_BITS_FROM_LSB) != 0);
            o += fmt::format("bits_from_one = {}\n", (ds.control & CTL_BITS_FROM_ONE) != 0);
            o += fmt::format("flag10 = {}\n", (ds.control & CTL_FLAG10) != 0);
            o += fmt::format("start = {}\nunit_count = {}\n", ds.start, ds.unit_count);
            o += fmt::format("receive_interval_ms = {}\n", ds.receive_interval_ms);
            o += fmt::format("reply_delay_ms = {}\n", ds.reply_delay_ms);
            o += fmt::format("error_every = {}\n", ds.error_every);
            // Left out when 0, since the reader accepts only 1 to 65535 for this key and would
            // refuse the file.
            if (ds.error_status != 0) o += fmt::format("error_status = {}\n", ds.error_status);
            for (const PartnerValue& v : ds.initial) {
                o += "\n[[partner.data_set.value]]\n";
                o += fmt::format("address = {}\ntype = {}\n", v.address, type_text(v.data_type));
                if (v.data_type == DTYPE_STRING) o += "value = " + quoted(v.text) + "\n";
                else o += "value = " + number_text(v.number) + "\n";
                // Bit and length are left out at 0 because that is what the reader assumes for an
                // absent key.
                if (v.bit != 0) o += fmt::format("bit = {}\n", v.bit);
                if (v.length != 0) o += fmt::format("length = {}\n", v.length);
            }
            for (const PartnerDynamic& d : ds.dynamics) {
                o += "\n[[partner.data_set.dynamic]]\n";
                o += fmt::format("kind = \"{}\"\naddress = {}\ntype = {}\n", kind_name(d.kind), d.address,
                                 type_text(d.data_type));
                if (d.bit != 0) o += fmt::format("bit = {}\n", d.bit);
                o += "step = " + number_text(d.step) + "\n";
                o += "low = " + number_text(d.low) + "\n";
                o += "high = " + number_text(d.high) + "\n";
                // Always written: 0 means stepping only on request, whereas an absent key would be
                // read as 1000 ms.
                o += fmt::format("period_ms = {}\n", d.period_ms);
            }
        }
    }
    return o;
}

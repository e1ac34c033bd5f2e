/*
 * Turns a TOML description into an AppDescription, or into messages that say where it is wrong.
 * describe_load picks one of two ways: piece by piece, where a Loader gets the blocks from a
 * TomlSplit, or whole, with templates expanded first. The Loader handles tags before the sections
 * that name them, gives each tag its index, and resolves later names through by_name_. It goes on
 * after an error to collect more, leaving values such as NO_TAG in the records, so the result is
 * usable only when no message was added. Items are checked against their data sets only if reading
 * added none.
 */
#include "describe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <toml++/toml.h>

#include "config/obj.h"
#include "describe/toml_read.h"
#include "describe/toml_split.h"
#include "conv/dtype.h"
#include "conv/dtype_names.h"
#include "conv/records.h"
#include "fit.h"
#include "host/protocols.h"
#include "modbus.h"
#include "partners.h"
#include "templates.h"

namespace {

// The data type names of the table, a numbered run of them as "time0 to
// time9", and the range of the codes.
std::string dtype_name_list() {
    // Splits "time3" into "time" and 3; a name without trailing digits gets the number -1, which
    // keeps it from starting a run. A name of digits alone has an empty prefix, since
    // find_last_not_of then gives npos and npos + 1 is 0.
    auto split = [](std::string_view name) {
        size_t d = name.find_last_not_of("0123456789") + 1;
        return std::pair{name.substr(0, d), d < name.size() ? std::stoi(std::string(name.substr(d))) : -1};
    };
    std::string out;
    for (uint16_t code = 1; code < DTYPE_COUNT;) {
        auto [prefix, number] = split(CONV_DTYPES[code].name);
        uint16_t end = code + 1;
        // Extends the run while the prefix stays and the number goes up by one per code: with
        // time0 at code, time1 must be at code + 1 and time2 at code + 2. A pair like x16 and x32
        // would not join, since 17 is expected after 16.
        while (number >= 0 && end < DTYPE_COUNT && split(CONV_DTYPES[end].name) == std::pair{prefix, number + (end - code)})
            ++end;
        out += CONV_DTYPES[code].name;
        // Three or more become a range; a shorter run gives only its first name, and end is set
        // back so that the next pass takes up the second.
        if (end - code >= 3) out += std::string(" to ") + CONV_DTYPES[end - 1].name;
        else end = code + 1;
        out += ", ";
        code = end;
    }
    return out + "or 1 to " + std::to_string(DTYPE_COUNT - 1);
}

// A name's position is its type code: tag() stores it, describe_type_name() reads it back, and it
// picks the counter in next_index_. The order must therefore match the TT_ constants.
constexpr const char* TYPE_NAMES[] = {"digital", "analog", "float", "message", "long", "mailbox", "int64", "uint64"};
constexpr size_t MAX_DIMS = 5;           // the item loader reads at most five sizes
constexpr uint32_t MAX_ELEMENTS = 65534; // elements of one array
constexpr size_t TAG_NAME_FIELD = 50;    // block_name and tag_name, with their NUL
constexpr size_t TAG_DIMS_FIELD = 18;
constexpr size_t DOMAIN_MAX = 7;         // FLDOMAIN holds 8 bytes with its NUL

// A tag named in a field: the declared tag, the element's reference and how
// many elements are left from it to the end of the array.
struct TagUse {
    // Points into app_.tags, which no longer grows once on_tags has run; the handlers that resolve
    // names come after it.
    const TagDecl* decl = nullptr;
    TagRef ref{};
    uint32_t remaining = 1;
    bool subscripted = false;
};

// The split of a description into pieces turned out not to mean what the
// whole document means: it is read whole instead.
struct SplitUnsound {};

// One Loader reads one description: the name map, the block names and the index counters start
// empty and grow over the whole load. The private base TomlReader supplies the typed getters, the
// error calls and line_base_.
class Loader : TomlReader {
public:
    // `split`: the description's blocks written as [[block_table.block]]
    // sections, read one at a time (null: all in `root`).
    Loader(std::string file, AppDescription& app, std::vector<std::string>& errors, const TomlSplit* split = nullptr)
        : TomlReader(std::move(file), errors), app_(app), split_(split) {}

    void load(const toml::table& root);

private:
    using Handler = void (Loader::*)(const toml::node&, const std::string&);
    struct TopLevelKey {
        const char* key;
        Handler handler;
    };

    void on_domain(const toml::node& n, const std::string& path);
    void on_tags(const toml::node& n, const std::string& path);
    void on_mailbox(const toml::node& n, const std::string& path);
    void on_block_tables(const toml::node& n, const std::string& path);
    void on_partners(const toml::node& n, const std::string& path) {
        describe_partners(n, path, file_, app_, errors_);
    }
    void on_modbus(const toml::node& n, const std::string& path) { describe_modbus(n, path, file_, app_, errors_); }

    void tag(const toml::table& t, const std::string& path);
    void block_table(const toml::table& t, const std::string& path, size_t index);
    void block(const toml::table& t, const std::string& path, BlockTableDecl& table);
    void item(const toml::table& t, const std::string& path, BlockDecl& block);

    // A nullopt means there is no usable value, whether the key is absent or was refused, so
    // callers pick their own default. The range must lie within 0 to 0xFFFF, or the cast would cut
    // the value.
    std::optional<uint16_t> get_u16(const toml::table& t, const std::string& path, const char* key,
                                    bool required, int64_t lo = 0, int64_t hi = 0xFFFF) {
        auto v = integer(t, path, key, required, lo, hi);
        return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
    }
    std::optional<uint16_t> to_u16(const toml::node& n, const std::string& field, int64_t lo,
                                   int64_t hi) {
        auto v = integer(n, field, lo, hi);
        return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
    }

    // A text that must fit a fixed field with its terminating NUL.
    bool fits(const toml::node& n, const std::string& field, const std::string& text,
              size_t field_size, const char* field_name) {
        // Strictly less, which leaves the byte for the NUL: 49 characters go into a 50-byte field,
        // 50 do not. Callers copy the text with memcpy and rely on this check for the length.
        if (text.size() < field_size) return true;
        error_value(n, field,
                    "longer than " + std::to_string(field_size - 1) + " characters (the " +
                        field_name + " field holds " + std::to_string(field_size) + " bytes)");
        return false;
    }

    // --- tag names ---------------------------------------------------------
    std::optional<TagUse> resolve(const toml::node& n, const std::string& field,
                                  const std::string& text);
    std::optional<TagRef> tag_field(const toml::table& t, const std::string& path,
                                    const char* key);

    AppDescription& app_;
    const TomlSplit* split_;
    // Positions in app_.tags rather than pointers, because push_back may move the tags while they
    // are being read.
    std::map<std::string, size_t> by_name_;
    std::set<std::string> block_names_;
    uint32_t next_index_[TT_COUNT] = {};
};

void Loader::load(const toml::table& root) {
    // Handled in this order whatever the order in the file: tags first, since
    // every other section names tags. A new section is one more line here.
    static constexpr TopLevelKey TOP_LEVEL[] = {
        {"domain", &Loader::on_domain},
        {"tag", &Loader::on_tags},
        {"mailbox", &Loader::on_mailbox},
        {"block_table", &Loader::on_block_tables},
        {PROTOCOLS[PROTOCOL_PARTNER].key, &Loader::on_partners},
        {PROTOCOLS[PROTOCOL_MODBUS].key, &Loader::on_modbus},
    };
    // The handlers look their keys up by name and would pass over a misspelt one in silence, so
    // unknown keys are sought separately.
    for (auto&& [k, v] : root) {
        std::string key(k.str());
        bool known = std::any_of(std::begin(TOP_LEVEL), std::end(TOP_LEVEL),
                                 [&](const TopLevelKey& t) { return key == t.key; });
        if (!known) error(&v, key, "unknown key");
    }
    for (const TopLevelKey& t : TOP_LEVEL) {
        if (const toml::node* n = root.get(t.key)) (this->*t.handler)(*n, t.key);
    }
    if (!root.get("mailbox")) error(nullptr, "mailbox", "missing (the task's own mailbox tag)");
}

void Loader::on_domain(const toml::node& n, const std::string& path) {
    auto s = n.as_string();
    if (!s) {
        error_value(n, path, "must be a string, not " + kind_of(n));
        return;
    }
    const std::string& d = s->get();
    // The domain becomes a directory name below the output directory when files are built, and the
    // character set leaves out '.' and '/', so it stays a single path component. The cast keeps
    // isalnum from getting a negative char, which is undefined.
    bool ok = !d.empty() && d.size() <= DOMAIN_MAX && d != "." && d != ".." &&
              std::all_of(d.begin(), d.end(), [](char c) {
                  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
              });
    if (!ok) {
        error_value(n, path, "must be 1 to 7 letters, digits, '_' or '-'");
        return;
    }
    app_.domain = d;
}

void Loader::on_tags(const toml::node& n, const std::string& path) {
    // The loop dereferences as_table() without a test, so it relies on tables() to return only
    // arrays whose elements are tables.
    const toml::array* a = tables(n, path);
    if (!a) return;
    for (size_t i = 0; i < a->size(); ++i) {
        tag(*a->get(i)->as_table(), path + "[" + std::to_string(i) + "]");
    }
}

void Loader::tag(const toml::table& t, const std::string& path) {
    check_keys(t, path, {"name", "type", "dims", "capacity"});
    auto name = string(t, path, "name", true);
    auto type_text = string(t, path, "type", true);
    TagDecl d;
    // ok gathers the outcome instead of returning at once, so one pass can report several faults
    // of the tag. Only a tag without a fault gets an index and an entry in by_name_; a later use
    // of a refused one is reported as unknown.
    bool ok = name && type_text;
    if (name) {
        const toml::node& nn = *t.get("name");
        d.name = *name;
        TagNameParts parts{};
        parts.valid = OBJ_PARTS_VALID;
        std::string key;
        // The name is taken apart and put together again as NODE:NAME.MEMBER; anything that does
        // not come back letter for letter is refused. A subscript fills parts.dims and is refused
        // too, since dimensions belong in the dims key.
        if (obj_parse_name(&parts, name->c_str()) == 0 && parts.dims[0] == '\0') {
            key = std::string(parts.node[0] ? std::string(parts.node) + ":" : "") + parts.name +
                  (parts.member[0] ? std::string(".") + parts.member : "");
        }
        if (key != *name) {
            error_value(nn, path + ".name",
                        "not a tag name (letters, digits and @$_, not beginning with a digit, "
                        "at most 32 characters, optionally NODE: before and .MEMBER after it)");
            ok = false;
        } else if (by_name_.count(*name)) {
            error_value(nn, path + ".name", "duplicate tag name");
            ok = false;
        }
    }
    if (type_text) {
        const char* const* found = std::find_if(std::begin(TYPE_NAMES), std::end(TYPE_NAMES),
                                                [&](const char* s) { return *type_text == s; });
        if (found == std::end(TYPE_NAMES)) {
            error_value(*t.get("type"), path + ".type",
                        "unknown tag type (digital, analog, float, message, long, mailbox, int64 or uint64)");
            ok = false;
        } else {
            d.type = static_cast<uint16_t>(found - std::begin(TYPE_NAMES));
        }
    }
    if (const toml::node* dn = t.get("dims")) {
        const toml::array* a = dn->as_array();
        if (!a || a->empty() || a->size() > MAX_DIMS) {
            error_value(*dn, path + ".dims", "must be an array of 1 to 5 sizes, such as [10] or [4, 5]");
            ok = false;
        } else {
            uint64_t product = 1;
            for (size_t k = 0; k < a->size(); ++k) {
                auto v = to_u16(*a->get(k), path + ".dims[" + std::to_string(k) + "]", 1,
                                MAX_ELEMENTS);
                if (!v) {
                    ok = false;
                    continue;
                }
                d.dims.push_back(*v);
                product *= *v;
            }
            if (ok && product > MAX_ELEMENTS) {
                error_value(*dn, path + ".dims",
                            "an array holds at most " + std::to_string(MAX_ELEMENTS) + " elements");
                ok = false;
            }
            // Element count over all dimensions, 4 * 5 = 20 for [4, 5]; it is also the number of
            // indices the tag takes below.
            d.count = static_cast<uint32_t>(product);
        }
    }
    if (const toml::node* cn = t.get("capacity")) {
        auto v = to_u16(*cn, path + ".capacity", 1, 0xFFFF);
        if (!v) ok = false;
        else if (d.type != TT_MESSAGE && type_text) {
            error_value(*cn, path + ".capacity", "only message tags have a capacity");
            ok = false;
        } else {
            d.capacity = *v;
        }
    } else if (d.type == TT_MESSAGE) {
        d.capacity = DEFAULT_TEXT_CAPACITY;
    }
    if (!ok) return;
    // The indices of one type run from 0 to 65535, and an array takes count of them in a row. A
    // sum of exactly 0x10000 still fits, its last index being 65535.
    if (next_index_[d.type] + d.count > 0x10000) {
        error(&t, path, "more " + std::string(TYPE_NAMES[d.type]) + " tags than 65536 indices");
        return;
    }
    // The reference is the first element's. An array of 20 analog elements that comes first gets 0
    // to 19, and the next analog tag starts at 20.
    d.ref = TagRef{d.type, static_cast<uint16_t>(next_index_[d.type])};
    next_index_[d.type] += d.count;
    by_name_[d.name] = app_.tags.size();
    app_.tags.push_back(std::move(d));
}

// Turns NAME, NAME[3] or NAME[1][2] into a reference: looks the base name up, reads the
// subscripts, then checks their number and ranges against the declared dims. It reports its own
// errors at n, so on nullopt the caller has nothing more to say.
std::optional<TagUse> Loader::resolve(const toml::node& n, const std::string& field,
                                      const std::string& text) {
    size_t bracket = text.find('[');
    std::string base = text.substr(0, bracket);
    auto it = by_name_.find(base);
    if (it == by_name_.end()) {
        error_value(n, field, "unknown tag '" + base + "'");
        return std::nullopt;
    }
    const TagDecl& d = app_.tags[it->second];
    std::vector<uint32_t> subs;
    if (bracket != std::string::npos) {
        size_t i = bracket;
        while (i < text.size()) {
            size_t close = text.find(']', i);
            // Each round must start at a '[' and end at the next ']' with only digits between.
            // Text after a bracket, as in A[1]x, fails in the next round because x is not '['.
            bool digits = close != std::string::npos && close > i + 1 && text[i] == '[' &&
                          std::all_of(text.begin() + static_cast<long>(i) + 1,
                                      text.begin() + static_cast<long>(close),
                                      [](char c) { return c >= '0' && c <= '9'; });
            // A distance of 7 means at most six digits, which stoul and uint32_t hold without
            // overflow. An index within a valid array needs no more than five.
            if (!digits || close - i > 7) {
                error_value(n, field, "malformed subscript (write NAME[3] or NAME[1][2])");
                return std::nullopt;
            }
            subs.push_back(static_cast<uint32_t>(std::stoul(text.substr(i + 1, close - i - 1))));
            i = close + 1;
        }
    }
    TagUse use;
    use.decl = &d;
    use.ref = d.ref;
    use.subscripted = !subs.empty();
    if (subs.empty()) {
        if (!d.dims.empty()) {
            error_value(n, field, "'" + base + "' is an array: name an element, such as " + base +
                                      std::string(d.dims.size() == 1 ? "[0]" : "[0][0]"));
            return std::nullopt;
        }
        return use;
    }
    if (d.dims.empty()) {
        error_value(n, field, "'" + base + "' is not an array");
        return std::nullopt;
    }
    if (subs.size() != d.dims.size()) {
        error_value(n, field, "'" + base + "' has " + std::to_string(d.dims.size()) +
                                  " dimensions, the name gives " + std::to_string(subs.size()));
        return std::nullopt;
    }
    // Row-major order, the last subscript running fastest. With dims [4, 5], [2][3] takes x from 0
    // to 2, then to 2 * 5 + 3 = 13; the index is 13 past the array's first and 20 - 13 = 7
    // elements remain, this one included.
    uint32_t x = 0;
    for (size_t k = 0; k < subs.size(); ++k) {
        if (subs[k] >= d.dims[k]) {
            error_value(n, field, "subscript " + std::to_string(subs[k]) + " is outside " + base +
                                      "'s dimension of " + std::to_string(d.dims[k]));
            return std::nullopt;
        }
        x = x * d.dims[k] + subs[k];
    }
    use.ref.index = static_cast<uint16_t>(d.ref.index + x);
    use.remaining = d.count - x;
    return use;
}

std::optional<TagRef> Loader::tag_field(const toml::table& t, const std::string& path,
                                        const char* key) {
    // An absent key is valid and gives NO_TAG; nullopt is kept for a field that is present but
    // unusable.
    const toml::node* n = t.get(key);
    if (!n) return NO_TAG;
    auto s = string(t, path, key, false);
    if (!s) return std::nullopt;
    auto use = resolve(*n, join(path, key), *s);
    if (!use) return std::nullopt;
    if (use->decl->type == TT_MAILBOX) {
        error_value(*n, join(path, key), "a mailbox tag cannot serve here");
        return std::nullopt;
    }
    return use->ref;
}

void Loader::on_mailbox(const toml::node& n, const std::string& path) {
    auto s = n.as_string();
    if (!s) {
        error_value(n, path, "must be a string, not " + kind_of(n));
        return;
    }
    auto use = resolve(n, path, s->get());
    if (!use) return;
    if (use->decl->type != TT_MAILBOX) {
        error_value(n, path, "'" + use->decl->name + "' is not a mailbox tag");
        return;
    }
    app_.mailbox = use->ref;
}

void Loader::on_block_tables(const toml::node& n, const std::string& path) {
    const toml::array* a = tables(n, path);
    if (!a) return;
    for (size_t i = 0; i < a->size(); ++i) {
        block_table(*a->get(i)->as_table(), path + "[" + std::to_string(i) + "]", i);
    }
}

void Loader::block_table(const toml::table& t, const std::string& path, size_t index) {
    check_keys(t, path, {"comm_mailbox", "max_queued", "block"});
    BlockTableDecl table;
    table.header.comm_mailbox = NO_TAG;
    table.header.max_queued = DEFAULT_MAX_QUEUED;
    if (auto s = string(t, path, "comm_mailbox", true)) {
        const toml::node& n = *t.get("comm_mailbox");
        if (auto use = resolve(n, path + ".comm_mailbox", *s)) {
            if (use->decl->type != TT_MAILBOX) {
                error_value(n, path + ".comm_mailbox", "'" + use->decl->name + "' is not a mailbox tag");
            } else {
                table.header.comm_mailbox = use->ref;
            }
        }
    }
    if (auto v = get_u16(t, path, "max_queued", false)) table.header.max_queued = *v;
    if (const toml::node* b = t.get("block")) {
        if (const toml::array* a = tables(*b, path + ".block")) {
            for (size_t i = 0; i < a->size(); ++i) {
                block(*a->get(i)->as_table(), path + ".block[" + std::to_string(i) + "]", table);
            }
        }
    }
    if (split_) {
        // Each block's tree only while it is read: a large description's
        // items are held as records, never all as parsed TOML.
        size_t i = 0;
        // k runs over the sections of the whole description, while i counts only this table's, so
        // the paths in messages are numbered within the table, such as block_table[1].block[0].
        for (size_t k = 0; k < split_->sections().size(); ++k) {
            if (split_->sections()[k].parent != index) continue;
            const toml::table* b = nullptr;
            std::optional<toml::table> piece = split_->parse_section(k, &b);
            // Gives up the split reading altogether: describe_load catches this, drops the
            // messages gathered so far and reads the document whole.
            if (!piece) throw SplitUnsound{};
            line_base_ = split_->sections()[k].first_line - 1;
            block(*b, path + ".block[" + std::to_string(i++) + "]", table);
            line_base_ = 0;
        }
    }
    app_.block_tables.push_back(std::move(table));
}

void Loader::block(const toml::table& t, const std::string& path, BlockTableDecl& table) {
    // Names here and pointers in tags[] below go by position, as do MODE_FIELDS and modes[]; a new
    // field must be put at the same place in both lists and into check_keys.
    static constexpr const char* TAG_FIELDS[] = {
        "read_trigger",     "write_trigger",     "status_tag",          "read_done_tag",
        "write_done_tag",   "receive_done_tag",  "read_disable_tag",    "write_disable_tag",
        "receive_disable_tag", "read_sync_tag",  "write_sync_tag",      "receive_sync_tag"};
    static constexpr const char* MODE_FIELDS[] = {"read_mode", "exception_write", "write_enable",
                                                  "receive_mode", "address_mode"};
    check_keys(t, path,
               {"name", "read_trigger", "write_trigger", "read_mode", "exception_write",
                "write_enable", "receive_mode", "address_mode", "status_tag", "read_done_tag",
                "write_done_tag", "receive_done_tag", "read_disable_tag", "write_disable_tag",
                "receive_disable_tag", "read_sync_tag", "write_sync_tag", "receive_sync_tag",
                "item"});
    BlockDecl b;
    CtBlockRecord& r = b.record;
    r.block_tag = NO_TAG;
    if (auto name = string(t, path, "name", true)) {
        const toml::node& n = *t.get("name");
        TagNameParts parts{};
        parts.valid = OBJ_PARTS_VALID;
        // Each step is tried only if the one before passed, and the name enters block_names_ last,
        // so a name refused for another reason does not make a later one a duplicate.
        if (fits(n, path + ".name", *name, TAG_NAME_FIELD, "block_name")) {
            if (auto use = resolve(n, path + ".name", *name)) {
                if (use->decl->type == TT_MAILBOX) {
                    error_value(n, path + ".name", "a block's tag cannot be a mailbox");
                } else if (obj_parse_name(&parts, name->c_str()) != 0) {
                    error_value(n, path + ".name", "the task could not look this name up");
                } else if (!block_names_.insert(*name).second) {
                    error_value(n, path + ".name", "duplicate block");
                } else {
                    r.block_tag = use->ref;
                    std::memcpy(r.block_name, name->data(), name->size());
                }
            }
        }
    }
    TagRef* tags[] = {&r.read_trigger,     &r.write_trigger,      &r.status_tag,
                      &r.read_done_tag,    &r.write_done_tag,     &r.receive_done_tag,
                      &r.read_disable_tag, &r.write_disable_tag,  &r.receive_disable_tag,
                      &r.read_sync_tag,    &r.write_sync_tag,     &r.receive_sync_tag};
    for (size_t k = 0; k < std::size(TAG_FIELDS); ++k) {
        *tags[k] = tag_field(t, path, TAG_FIELDS[k]).value_or(NO_TAG);
    }
    uint16_t* modes[] = {&r.read_mode, &r.exception_write, &r.write_enable, &r.receive_mode,
                         &r.address_mode};
    for (size_t k = 0; k < std::size(MODE_FIELDS); ++k) {
        *modes[k] = get_u16(t, path, MODE_FIELDS[k], false).value_or(0);
    }
    if (const toml::node* items = t.get("item")) {
        if (const toml::array* a = tables(*items, path + ".item")) {
            for (size_t i = 0; i < a->size(); ++i) {
                item(*a->get(i)->as_table(), path + ".item[" + std::to_string(i) + "]", b);
            }
        }
    }
    table.blocks.push_back(std::move(b));
}

void Loader::item(const toml::table& t, const std::string& path, BlockDecl& block) {
    check_keys(t, path,
               {"tag", "offset", "bit_or_length", "bit", "length", "element_count", "data_type"});
    // Zeroed, so that the names copied in by memcpy below end with a NUL.
    CtItemRecord r{};
    r.item_tag = NO_TAG;
    const toml::node* at = t.get("offset") ? t.get("offset") : &t;
    block.item_offsets.push_back(SourcePos{at->source().begin.line == 0 ? 0 : at->source().begin.line + line_base_,
                                           at->source().begin.column});
    TagUse use;
    bool ok = true;
    if (auto s = string(t, path, "tag", true)) {
        const toml::node& n = *t.get("tag");
        if (!fits(n, path + ".tag", *s, TAG_NAME_FIELD, "tag_name")) {
            ok = false;
        } else if (auto u = resolve(n, path + ".tag", *s)) {
            use = *u;
            if (use.decl->type == TT_MAILBOX) {
                error_value(n, path + ".tag", "an item's tag cannot be a mailbox");
                ok = false;
            } else {
                r.item_tag = use.ref;
                std::memcpy(r.tag_name, s->data(), s->size());
                std::string dims;
                for (uint16_t v : use.decl->dims) dims += (dims.empty() ? "" : ",") + std::to_string(v);
                if (!fits(n, path + ".tag", dims, TAG_DIMS_FIELD, "tag_dims")) ok = false;
                else std::memcpy(r.tag_dims, dims.data(), dims.size());
            }
        } else {
            ok = false;
        }
    } else {
        ok = false;
    }
    r.offset = get_u16(t, path, "offset", true).value_or(0);
    // The keys are alternatives for the same record field. The first found in this fixed order is
    // used and a further one is reported: with bit and length both given, bit is taken.
    int given = 0;
    for (const char* key : {"bit_or_length", "bit", "length"}) {
        if (!t.get(key)) continue;
        if (++given > 1) {
            error(t.get(key), join(path, key), "give only one of bit_or_length, bit and length");
            continue;
        }
        r.bit_or_length = get_u16(t, path, key, false).value_or(0);
    }
    r.element_count = 1;
    if (const toml::node* n = t.get("element_count")) {
        if (auto v = to_u16(*n, path + ".element_count", 0, 0xFFFF)) {
            r.element_count = *v;
            // A run from [2][3] of a [4, 5] array has 7 elements left, so 7 passes and 8 is
            // refused. Applied only when the tag itself was accepted.
            if (ok && use.subscripted && use.remaining >= 2 && *v > use.remaining) {
                error_value(*n, path + ".element_count",
                            "only " + std::to_string(use.remaining) + " elements are left from " +
                                std::string(r.tag_name));
            }
        }
    }
    // data_type stays 0 when the key is missing or its value refused, which switches off the range
    // check below.
    if (const toml::node* n = t.get("data_type")) {
        if (auto s = n->as_string()) {
            if (auto code = conv_dtype_from_name(s->get())) {
                r.data_type = *code;
            } else {
                error_value(*n, path + ".data_type", "unknown data type (" + dtype_name_list() + ")");
            }
        } else if (n->is_integer()) {
            r.data_type = to_u16(*n, path + ".data_type", 1, DTYPE_MAX).value_or(0);
        } else {
            error_value(*n, path + ".data_type", "must be a name or a number, not " + kind_of(*n));
        }
    } else {
        error(&t, path + ".data_type", "missing");
    }
    if (ok && use.decl && r.data_type != 0) {
        if (std::string why = item_range_fit(r.data_type, use.decl->type); !why.empty()) {
            error(t.get("data_type"), path + ".data_type",
                  fmt::format("block {}, item {}: {} {}", block.record.block_name, r.tag_name,
                              conv_dtype_name(r.data_type), why));
        }
    }
    block.items.push_back(r);
}

}  // namespace

// The integer types' range against what the tag type holds exactly: a value
// the device gives is never wrapped on its way to the tag, nor a tag value
// on its way back unrefused. A float holds integers exactly up to 2^53; a
// message holds any as text.
std::string item_range_fit(uint16_t data_type, uint16_t tag_type) {
    // An empty text means that the type fits, or that there is nothing to compare: an unknown or
    // non-integer data type, or a message tag.
    const DtypeRow* row = conv_dtype(data_type);
    if (!row || row->integer == DtInt::none || tag_type == TT_MESSAGE) return {};
    const DtRange r = conv_dtype_range(*row);
    // min is signed and max unsigned so that one pair of fields can describe both INT64_MIN and
    // UINT64_MAX.
    struct Holds {
        int64_t min;
        uint64_t max;
    };
    Holds h{0, 0};
    switch (tag_type) {
    case TT_DIGITAL: h = {0, 1}; break;
    case TT_ANALOG: h = {INT16_MIN, INT16_MAX}; break;
    case TT_LONG: h = {INT32_MIN, INT32_MAX}; break;
    case TT_FLOAT: h = {-(int64_t{1} << 53), uint64_t{1} << 53}; break;
    case TT_INT64: h = {INT64_MIN, INT64_MAX}; break;
    case TT_UINT64: h = {0, UINT64_MAX}; break;
    default: return {};
    }
    // The whole range must fit, not just usual values: 0 to 65535 fails against an analog tag's
    // -32768 to 32767, as 65535 is too large.
    if (r.min >= h.min && r.max <= h.max) return {};
    // The last argument supplies the end of the article as well: "n int64" makes "an int64 tag". A
    // range of 0 to 4294967295 exceeds INT32_MAX, so it gets "an int64 or uint64 tag"; 0 to 65535
    // gets "a long or int64 tag".
    return fmt::format("holds {} to {}, which a {} tag cannot hold; give it a{} tag", r.min, r.max,
                       describe_type_name(tag_type),
                       r.min < 0 ? (r.min >= INT32_MIN && r.max <= INT32_MAX ? " long or int64" : "n int64")
                                 : (r.max <= INT32_MAX ? " long or int64" : r.max <= INT64_MAX ? "n int64 or uint64" : " uint64"));
}

const char* describe_type_name(uint16_t type) {
    return type < std::size(TYPE_NAMES) ? TYPE_NAMES[type] : nullptr;
}

bool describe_load(const std::string& path, AppDescription& out, std::vector<std::string>& errors) {
    // The caller may pass in messages from before; success means that this call added none.
    const size_t before = errors.size();
    // Read in pieces when the description splits soundly; else, or when a
    // piece shows that it does not, whole.
    if (std::optional<TomlSplit> split = TomlSplit::read(path, "block_table", "block")) {
        std::optional<toml::table> rest = split->parse_rest();
        // Templates expand on the whole description.
        if (rest && !describe_has_templates(*rest) && split->rest_matches(*rest)) {
            try {
                out = AppDescription{};
                Loader(path, out, errors, &*split).load(*rest);
                if (errors.size() == before) describe_check_fit(path, out, errors);
                return errors.size() == before;
            } catch (const SplitUnsound&) {
                // Messages of the abandoned attempt would come up again in the whole read; out is
                // also started afresh there.
                errors.resize(before);
            }
        }
    }
    std::optional<toml::table> parsed = TomlReader::parse_file(path, errors);
    if (!parsed) return false;
    std::vector<TemplateOrigin> origins;
    if (!describe_expand_templates(*parsed, path, origins, errors)) return false;
    const toml::table& root = *parsed;
    out = AppDescription{};
    Loader(path, out, errors).load(root);
    // Items against their data sets, once both are known to be sound.
    if (errors.size() == before) describe_check_fit(path, out, errors);
    // Comes after the fit check, so that its messages are among those handed over; before marks
    // where this call's begin.
    describe_name_instances(origins, errors, before);
    return errors.size() == before;
}

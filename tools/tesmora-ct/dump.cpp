// `tesmora-ct dump`: any CT file as readable text or as JSON.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands.h"
#include "config/ct.h"
#include "describe/ct_writer.h"
#include "config/obj.h"
#include "config/records.h"
#include "conv/dtype_names.h"
#include "describe.h"

namespace {

// A small document tree rendered either as indented text or as JSON.
struct Node;
using Fields = std::vector<std::pair<std::string, Node>>;
using Items = std::vector<Node>;

// Carries both renderings of a value. JSON uses v alone; text prefers `text` when it is set, even
// over an object, so a tag reference is an object with type and index in JSON but a single line
// such as "analog 12" in the text.
struct Node {
    std::variant<std::monostate, int64_t, std::string, Fields, Items> v;
    std::string text;   // text form when it differs from the JSON value (tags, hex)
    std::string label;  // arrays: the word before each element's number in text

    static Node num(int64_t n) { return Node{n, "", ""}; }
    static Node str(std::string s) { return Node{std::move(s), "", ""}; }
    static Node obj() { return Node{Fields{}, "", ""}; }

    // Works only on a node made by obj(); std::get throws for other kinds. The returned reference
    // is good until the next add on the same node, which may move the fields.
    Node& add(std::string key, Node n) {
        auto& f = std::get<Fields>(v);
        f.emplace_back(std::move(key), std::move(n));
        return f.back().second;
    }
};

// --- JSON ------------------------------------------------------------------

void json_string(std::ostream& o, const std::string& s) {
    o << '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': o << "\\\""; break;
        case '\\': o << "\\\\"; break;
        case '\n': o << "\\n"; break;
        case '\r': o << "\\r"; break;
        case '\t': o << "\\t"; break;
        default:
            // Bytes outside printable ASCII are escaped one by one, so the
            // output is valid JSON whatever a file's texts hold.
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                o << buf;
            } else {
                o << static_cast<char>(c);
            }
        }
    }
    o << '"';
}

// Writes a value without indenting its first line or ending its last, since the caller has placed
// it after a key or a pad. Depth is that of the value itself: at depth 1 the children stand at 4
// spaces and the closing bracket at 2.
void json(std::ostream& o, const Node& n, int depth) {
    std::string pad(static_cast<size_t>(depth + 1) * 2, ' '), end(static_cast<size_t>(depth) * 2, ' ');
    if (std::holds_alternative<std::monostate>(n.v)) {
        o << "null";
    } else if (auto i = std::get_if<int64_t>(&n.v)) {
        o << *i;
    } else if (auto s = std::get_if<std::string>(&n.v)) {
        json_string(o, *s);
    } else if (auto f = std::get_if<Fields>(&n.v)) {
        if (f->empty()) {
            o << "{}";
            return;
        }
        o << "{\n";
        for (size_t k = 0; k < f->size(); ++k) {
            o << pad;
            json_string(o, (*f)[k].first);
            o << ": ";
            json(o, (*f)[k].second, depth + 1);
            o << (k + 1 < f->size() ? ",\n" : "\n");
        }
        o << end << "}";
    } else if (auto a = std::get_if<Items>(&n.v)) {
        if (a->empty()) {
            o << "[]";
            return;
        }
        o << "[\n";
        for (size_t k = 0; k < a->size(); ++k) {
            o << pad;
            json(o, (*a)[k], depth + 1);
            o << (k + 1 < a->size() ? ",\n" : "\n");
        }
        o << end << "]";
    }
}

// --- text ------------------------------------------------------------------

std::string scalar_text(const Node& n) {
    if (!n.text.empty()) return n.text;
    if (auto i = std::get_if<int64_t>(&n.v)) return std::to_string(*i);
    if (auto s = std::get_if<std::string>(&n.v)) return "\"" + *s + "\"";
    if (std::holds_alternative<std::monostate>(n.v)) return "-";
    return "";
}

// True for a node that fits on the line of its key. A node with a text counts as such even when it
// is an object or an array.
bool inline_node(const Node& n) {
    return !n.text.empty() || !(std::holds_alternative<Fields>(n.v) || std::holds_alternative<Items>(n.v));
}

void text(std::ostream& o, const Node& n, int depth) {
    std::string pad(static_cast<size_t>(depth) * 2, ' ');
    if (auto f = std::get_if<Fields>(&n.v)) {
        size_t width = 0;
        // Only fields printed on one line take part in the alignment. With a longest key of 11
        // characters, "file" gets 11 - 4 + 1 = 8 spaces after its colon.
        for (const auto& [k, c] : *f)
            if (inline_node(c)) width = std::max(width, k.size());
        for (const auto& [k, c] : *f) {
            if (inline_node(c)) {
                o << pad << k << ":" << std::string(width - k.size() + 1, ' ') << scalar_text(c) << "\n";
            } else if (auto a = std::get_if<Items>(&c.v); a && a->empty()) {
                o << pad << k << ": none\n";
            } else {
                // A non-empty array prints no line for its key and adds no indentation: its
                // elements appear among the sibling fields under the array's label, such as
                // "record 0:".
                if (!std::holds_alternative<Items>(c.v)) o << pad << k << ":\n";
                text(o, c, std::holds_alternative<Items>(c.v) ? depth : depth + 1);
            }
        }
    } else if (auto a = std::get_if<Items>(&n.v)) {
        for (size_t k = 0; k < a->size(); ++k) {
            const Node& c = (*a)[k];
            if (inline_node(c)) {
                o << pad << n.label << " " << k << ": " << scalar_text(c) << "\n";
            } else {
                o << pad << n.label << " " << k << ":\n";
                text(o, c, depth + 1);
            }
        }
    } else {
        o << pad << scalar_text(n) << "\n";
    }
}

// --- written as it is read ------------------------------------------------------

// Writes a document whose objects and arrays are opened, filled and closed
// one after the other, as text or JSON exactly as text() and json() render
// the whole tree, so that only the node at hand is ever in memory.
class DumpOut {
public:
    // Keeps a reference to the stream, which must outlive this object. Every begin_object and
    // begin_array needs its own end(), since the JSON brackets and commas follow from the stack of
    // open containers.
    DumpOut(std::ostream& o, bool as_json) : o_(o), json_(as_json) {}

    // An object: the document, or the next element of the open array. The
    // text aligns the values of its plain fields after `width` characters
    // (the longest of their names).
    void begin_object(size_t width) {
        size_t depth = 0;
        if (!open_.empty()) {
            Open& a = open_.back();
            // Only the separator and indentation are written here. The object's own "{" waits for
            // its first child or for end(), which can then write "{}" when nothing came.
            if (json_) json_child(nullptr);
            else o_ << pad(a.depth) << a.label << " " << a.count << ":\n";
            ++a.count;
            // Copied before push_back below, which may move the stack and leave the reference `a`
            // dangling.
            depth = a.depth + 1;
        }
        open_.push_back(Open{false, false, depth, width, "", "", 0});
    }
    void field(const std::string& key, const Node& n) {
        const Open& top = open_.back();
        if (json_) {
            json_child(&key);
            // The number of open containers is the JSON depth of a child. The text keeps its own
            // depth in Open, because arrays indent in JSON but not in the text.
            json(o_, n, static_cast<int>(open_.size()));
            return;
        }
        const std::string p = pad(top.depth);
        if (inline_node(n)) {
            // The minimum guards the unsigned subtraction: a key longer than the announced width
            // would wrap to a huge count, whereas now it is followed by one space.
            o_ << p << key << ":" << std::string(top.width - std::min(top.width, key.size()) + 1, ' ')
               << scalar_text(n) << "\n";
        } else if (auto a = std::get_if<Items>(&n.v); a && a->empty()) {
            o_ << p << key << ": none\n";
        } else if (std::holds_alternative<Items>(n.v)) {
            text(o_, n, static_cast<int>(top.depth));
        } else {
            o_ << p << key << ":\n";
            text(o_, n, static_cast<int>(top.depth) + 1);
        }
    }
    // An array as the next field of the open object; its elements are
    // called `label` N in the text.
    void begin_array(const std::string& key, const std::string& label) {
        // Written while the enclosing object is still on top of the stack, since the key and its
        // comma belong to that object.
        if (json_) json_child(&key);
        open_.push_back(Open{true, false, open_.back().depth, 0, key, label, 0});
    }
    // A whole element of the open array.
    void item(const Node& n) {
        Open& a = open_.back();
        if (json_) {
            json_child(nullptr);
            json(o_, n, static_cast<int>(open_.size()));
        } else if (inline_node(n)) {
            o_ << pad(a.depth) << a.label << " " << a.count << ": " << scalar_text(n) << "\n";
        } else {
            o_ << pad(a.depth) << a.label << " " << a.count << ":\n";
            text(o_, n, static_cast<int>(a.depth) + 1);
        }
        ++a.count;
    }
    // Closes the innermost object or array.
    void end() {
        // A copy, because the entry is needed after it has been popped; the pop comes first so
        // that open_.size() gives the indentation of the line on which the container began.
        const Open top = open_.back();
        open_.pop_back();
        if (json_) {
            if (!top.any) o_ << (top.array ? "[]" : "{}");
            else o_ << "\n" << pad(open_.size()) << (top.array ? ']' : '}');
            if (open_.empty()) o_ << "\n";
        } else if (top.array && top.count == 0) {
            // That an array stays empty is known only now, so its key is kept in the stack entry
            // until this point.
            o_ << pad(top.depth) << top.key << ": none\n";
        }
    }

private:
    // One container not yet closed. In JSON `any` chooses between an opening bracket and a comma;
    // `count` numbers the elements in the text and shows at the end whether there were any.
    struct Open {
        bool array;
        bool any;      // JSON: a child was written
        size_t depth;  // text: indentation of the fields or elements
        size_t width;
        std::string key, label;
        size_t count;  // elements written
    };
    static std::string pad(size_t depth) { return std::string(depth * 2, ' '); }
    // JSON: what comes before the next child of the innermost container.
    void json_child(const std::string* key) {
        Open& top = open_.back();
        // The first child brings the opening bracket of its container with it, later ones a comma.
        // No comma is ever written before it is known that a child follows.
        o_ << (top.any ? ",\n" : top.array ? "[\n" : "{\n");
        top.any = true;
        o_ << pad(open_.size());
        if (key) {
            json_string(o_, *key);
            o_ << ": ";
        }
    }

    std::ostream& o_;
    const bool json_;
    std::vector<Open> open_;
};

// --- file contents ------------------------------------------------------------

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

// Setting the text keeps hex free of quotes in the text form. An empty buffer needs a word of its
// own, because an empty text would fall back to the quoted value.
Node hex_node(const std::vector<uint8_t>& b) {
    std::string h = hex(b.data(), b.size());
    Node n = Node::str(h);
    n.text = h.empty() ? "(empty)" : h;
    return n;
}

// A field filled to its last byte has no NUL, so the search stops at n.
std::string fixed_text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

using TagNames = std::map<std::pair<uint16_t, uint16_t>, std::string>;

// Sizes of a dimension text such as "[10][4]"; none when a size is no number
// from 1 to 65536 (such a record names no elements).
std::optional<std::vector<uint32_t>> dims_sizes(const std::string& dims) {
    std::vector<uint32_t> sizes;
    for (size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] != '[') continue;
        uint32_t v = 0;
        auto [end, ec] = std::from_chars(dims.data() + i + 1, dims.data() + dims.size(), v);
        if (ec != std::errc() || v == 0 || v > 65536) return std::nullopt;
        sizes.push_back(v);
        // Resumes at the character that ended the number. In "[10][4]" parsing stops at offset 3,
        // i becomes 2 and the loop's increment leads to the first ']', which is skipped. A text
        // without '[' yields an empty list, meaning a plain tag.
        i = static_cast<size_t>(end - dims.data()) - 1;
    }
    return sizes;
}

// Element names of every tag of an object table, to show beside references.
// An object table names each tag once, so there are never more names than
// tags (65536 per type); a file that claims more is cut there.
TagNames load_tag_names(const std::string& path) {
    constexpr uint64_t NAME_LIMIT = uint64_t{TT_COUNT} * 65536;
    TagNames names;
    if (path.size() >= static_cast<size_t>(CT_PATH_MAX) || !std::filesystem::exists(path)) return names;
    CtFile f{};
    if (ct_open(&f, nullptr, path.c_str()) != CT_OK) return names;
    uint8_t rec[OBJ_RECORD_LEN];
    uint64_t named = 0;
    for (uint32_t n = 0; n < f.table_count && named < NAME_LIMIT; ++n) {
        if (ct_select_table(&f, n) != CT_OK || f.entry.record_len != OBJ_RECORD_LEN) break;
        for (uint32_t k = 0; k < f.entry.record_count && named < NAME_LIMIT; ++k) {
            if (ct_read_record(&f, rec, k) != CT_OK) break;
            ObjRecord r = obj_decode_record(rec);
            std::optional<std::vector<uint32_t>> sizes = dims_sizes(r.dims);
            if (!sizes) continue;
            const std::vector<uint32_t>& dims = *sizes;
            uint64_t count = 1;
            // Clamped after each factor, so no product exceeds 65536 * 65536 and the 64-bit count
            // cannot overflow, however many sizes the text has.
            for (uint32_t d : dims) count = std::min<uint64_t>(count * d, 65536);
            // Indexes are 16-bit: elements past the last index are no tags.
            count = std::min<uint64_t>(count, 65536 - uint64_t{r.tag.index});
            for (uint64_t e = 0; e < count && named < NAME_LIMIT; ++e, ++named) {
                std::string name = r.name;
                if (!dims.empty()) {
                    std::string sub;
                    uint64_t x = e;
                    // Splits the element number from the last size to the first. For sizes 4 and
                    // 5, element 13 gives 13 % 5 = 3, then 2 % 4 = 2, hence "[2][3]".
                    for (size_t i = dims.size(); i-- > 0;) {
                        sub = "[" + std::to_string(x % dims[i]) + "]" + sub;
                        x /= dims[i];
                    }
                    name += sub;
                }
                names[{r.tag.type, static_cast<uint16_t>(r.tag.index + e)}] = name;
            }
        }
    }
    ct_close(&f);
    return names;
}

// Turns raw header and record bytes into nodes. Apart from tag(), its methods take a bare pointer
// and no length, so the caller must have checked that the buffer is as long as the decoder
// expects; cmd_dump does so when it chooses a table's kind.
class Dumper {
public:
    Dumper(TagNames names) : names_(std::move(names)) {}

    Node tag(TagRef t) const {
        Node n = Node::obj();
        n.add("type", Node::num(t.type));
        n.add("index", Node::num(t.index));
        // Leaves before the name lookup, so an unset reference reads "none" in the text while JSON
        // still shows its type and index.
        if (t.type == TAG_NONE) {
            n.text = "none";
            return n;
        }
        const char* type = describe_type_name(t.type);
        // A type without a name is shown by number. With a known name the line grows to, for
        // example, "analog 12 (LEVEL[2])".
        n.text = (type ? std::string(type) : "type " + std::to_string(t.type)) + " " +
                 std::to_string(t.index);
        auto it = names_.find({t.type, t.index});
        if (it != names_.end()) {
            n.add("name", Node::str(it->second));
            n.text += " (" + it->second + ")";
        }
        return n;
    }

    Node block_header(const uint8_t* p) const {
        CtBlockHeader h = ct_decode_block_header(p);
        Node n = Node::obj();
        n.add("comm_mailbox", tag(h.comm_mailbox));
        n.add("max_queued", Node::num(h.max_queued));
        return n;
    }

    Node block_record(const uint8_t* p) const {
        CtBlockRecord r = ct_decode_block_record(p);
        Node n = Node::obj();
        n.add("block_tag", tag(r.block_tag));
        n.add("block_name", Node::str(fixed_text(r.block_name, sizeof r.block_name)));
        n.add("read_trigger", tag(r.read_trigger));
        n.add("write_trigger", tag(r.write_trigger));
        n.add("read_mode", Node::num(r.read_mode));
        n.add("exception_write", Node::num(r.exception_write));
        n.add("write_enable", Node::num(r.write_enable));
        n.add("receive_mode", Node::num(r.receive_mode));
        n.add("address_mode", Node::num(r.address_mode));
        n.add("status_tag", tag(r.status_tag));
        n.add("read_done_tag", tag(r.read_done_tag));
        n.add("write_done_tag", tag(r.write_done_tag));
        n.add("receive_done_tag", tag(r.receive_done_tag));
        n.add("read_disable_tag", tag(r.read_disable_tag));
        n.add("write_disable_tag", tag(r.write_disable_tag));
        n.add("receive_disable_tag", tag(r.receive_disable_tag));
        n.add("read_sync_tag", tag(r.read_sync_tag));
        n.add("write_sync_tag", tag(r.write_sync_tag));
        n.add("receive_sync_tag", tag(r.receive_sync_tag));
        return n;
    }

    Node item_header(const uint8_t* p) const {
        CtItemHeader h = ct_decode_item_header(p);
        Node n = Node::obj();
        n.add("unused", Node::num(h.unused));
        n.add("block_tag", tag(h.block_tag));
        return n;
    }

    Node item_record(const uint8_t* p) const {
        CtItemRecord r = ct_decode_item_record(p);
        Node n = Node::obj();
        n.add("item_tag", tag(r.item_tag));
        n.add("tag_name", Node::str(fixed_text(r.tag_name, sizeof r.tag_name)));
        n.add("tag_dims", Node::str(fixed_text(r.tag_dims, sizeof r.tag_dims)));
        n.add("offset", Node::num(r.offset));
        n.add("bit_or_length", Node::num(r.bit_or_length));
        n.add("element_count", Node::num(r.element_count));
        // The reference is used at once and nothing is added to n after it, so it stays good.
        Node& dt = n.add("data_type", Node::num(r.data_type));
        const char* dname = conv_dtype_name(r.data_type);
        dt.text = std::to_string(r.data_type) + " (" + (dname ? dname : "unknown") + ")";
        return n;
    }

    Node object_record(const uint8_t* p) const {
        ObjRecord r = obj_decode_record(p);
        Node n = Node::obj();
        n.add("name", Node::str(r.name));
        n.add("dims", Node::str(r.dims));
        // Built by hand instead of through tag(), which would look for a name beside the
        // reference; here the record itself supplies the name.
        Node t = Node::obj();
        t.add("type", Node::num(r.tag.type));
        t.add("index", Node::num(r.tag.index));
        const char* type = describe_type_name(r.tag.type);
        t.text = (type ? std::string(type) : "type " + std::to_string(r.tag.type)) + " " +
                 std::to_string(r.tag.index);
        n.add("tag", std::move(t));
        // A zero capacity is left out of both forms, so a reader of the JSON must not expect the
        // key.
        if (r.text_capacity) n.add("text_capacity", Node::num(r.text_capacity));
        return n;
    }

private:
    TagNames names_;
};

// Why table entry `e` cannot be read from a file of `size` bytes of which
// earlier tables claim `claimed`, or "" (and its bytes added to `claimed`).
std::string table_overrun(const CtIndexEntry& e, uint64_t size, uint64_t& claimed) {
    // Records of length 0 take no bytes, so the file's size would set no limit to their number,
    // and the caller's loop could run for up to 2^32 - 1 of them.
    if (e.record_len == 0 && e.record_count > 0)
        return "claims " + std::to_string(e.record_count) + " records of length 0";
    // Below 2^64: (2^32 - 1)^2 + 2 * (2^32 - 1).
    const uint64_t records = uint64_t{e.record_len} * e.record_count;
    const uint64_t start = uint64_t{e.data_pos} + e.header_len;
    const uint64_t bytes = uint64_t{e.header_len} + records;
    if (bytes == 0) return "";
    // Written as a subtraction that the first test keeps from wrapping. The records start after
    // the header, so a header reaching past the end already fails there.
    if (start > size || records > size - start) {
        return "claims a header of " + std::to_string(e.header_len) + " bytes and " +
               std::to_string(e.record_count) + " records of " + std::to_string(e.record_len) +
               " bytes from byte " + std::to_string(e.data_pos) + ", more than the file's " +
               std::to_string(size) + " bytes hold";
    }
    // Tables that each fit may still overlap. In a file of 1000 bytes, two tables of 600 over the
    // same bytes pass the test above one by one, but the second finds only 400 unclaimed and is
    // refused. This ties the total work of a dump to the file's size.
    if (bytes > size - std::min(claimed, size)) {
        return "its " + std::to_string(bytes) + " bytes and those of the tables before it are more "
               "than the file's " + std::to_string(size) + " bytes hold";
    }
    claimed += bytes;
    return "";
}

// Selects the decoder for a table's header and records. Raw is the fallback, shown as hex.
enum class Kind { Raw, Task, BlockTable, ItemTable, Objects };

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::Task: return "task";
    case Kind::BlockTable: return "block table";
    case Kind::ItemTable: return "item table";
    case Kind::Objects: return "object table";
    default: return "raw";
    }
}

// What kind of table entry n of a file is, by its shape.
Kind table_kind(const CtIndexEntry& e, uint32_t n, bool task_file) {
    if (task_file && n == 0 && e.header_len >= 4) return Kind::Task;
    if (task_file && n > 0 && e.table_type == CT_TABLE_BLOCKS && e.header_len >= 6 &&
        e.record_len == CT_BLOCK_RECORD_LEN)
        return Kind::BlockTable;
    if (task_file && n > 0 && e.table_type != CT_TABLE_BLOCKS && e.header_len >= 8 &&
        e.record_len == CT_ITEM_RECORD_LEN)
        return Kind::ItemTable;
    if (!task_file && e.record_len == OBJ_RECORD_LEN) return Kind::Objects;
    return Kind::Raw;
}

// An open file and what its walk through the tables has found so far.
struct DumpWalk {
    CtFile f{};
    uint64_t file_size = 0;
    std::vector<CtIndexEntry> entries;
    bool task_file = false;
    int failure = CT_OK;
    std::string refused;   // the first table refused for claiming too much
    uint64_t claimed = 0;  // bytes the tables read so far claim
};

// Opens the file and selects every table once, to tell a task configuration
// by its block tables even under another file name; an error is reported.
bool open_walk(const DumpOptions& opt, const std::string& path, DumpWalk& w) {
    namespace fs = std::filesystem;
    if (int r = ct_open(&w.f, nullptr, path.c_str()); r != CT_OK) {
        std::cerr << "tesmora-ct: " << opt.file << ": " << ct_error_text(r) << " (code " << r << ")\n";
        return false;
    }
    std::error_code ec;
    w.file_size = fs::file_size(path, ec);
    if (ec) {
        ct_close(&w.f);
        std::cerr << "tesmora-ct: " << opt.file << ": cannot tell the file's size: " << ec.message() << "\n";
        return false;
    }
    const std::string base = fs::path(path).filename().string();
    const bool objects_file = base == "object.ct";
    w.task_file = base == "tesmora.ct";
    for (uint32_t n = 0; n < w.f.table_count; ++n) {
        if (int r = ct_select_table(&w.f, n); r != CT_OK) {
            w.failure = r;
            break;
        }
        w.entries.push_back(w.f.entry);
        if (w.f.entry.table_type == CT_TABLE_BLOCKS && w.f.entry.record_len == CT_BLOCK_RECORD_LEN && !objects_file)
            w.task_file = true;
    }
    return true;
}

void dump_header(DumpOut& out, const Dumper& d, Kind kind, const std::vector<uint8_t>& header) {
    switch (kind) {
    case Kind::Task: {
        TagRef mbx{static_cast<uint16_t>(header[0] | (header[1] << 8)),
                   static_cast<uint16_t>(header[2] | (header[3] << 8))};
        Node h = Node::obj();
        h.add("mailbox", d.tag(mbx));
        out.field("header", h);
        break;
    }
    case Kind::BlockTable: out.field("header", d.block_header(header.data())); break;
    case Kind::ItemTable: out.field("header", d.item_header(header.data())); break;
    default: out.field("header", hex_node(header)); break;
    }
}

void dump_records(DumpOut& out, const Dumper& d, Kind kind, const CtIndexEntry& e, DumpWalk& w) {
    out.begin_array("records", "record");
    std::vector<uint8_t> rec(e.record_len);
    std::string record_error;
    for (uint32_t k = 0; k < e.record_count; ++k) {
        if (int r = ct_read_record(&w.f, rec.data(), k); r != CT_OK) {
            record_error = "record " + std::to_string(k) + ": " + ct_error_text(r);
            w.failure = r;
            break;
        }
        switch (kind) {
        case Kind::BlockTable: out.item(d.block_record(rec.data())); break;
        case Kind::ItemTable: out.item(d.item_record(rec.data())); break;
        case Kind::Objects: out.item(d.object_record(rec.data())); break;
        default: out.item(hex_node(rec)); break;
        }
    }
    out.end();
    if (!record_error.empty()) out.field("error", Node::str(record_error));
}

// Table n: its index entry, then (when it has data that lies inside the
// file) its header and records. False when the walk must stop.
bool dump_table(DumpOut& out, const Dumper& d, uint32_t n, DumpWalk& w) {
    const CtIndexEntry& e = w.entries[n];
    const Kind kind = table_kind(e, n, w.task_file);
    out.begin_object(std::strlen("record_count"));
    struct EndTable {
        DumpOut& out;
        ~EndTable() { out.end(); }
    } end_table{out};
    out.field("type", Node::num(e.table_type));
    out.field("name", Node::str(fixed_text(e.table_name, sizeof e.table_name)));
    Node kind_node = Node::str(kind_name(kind));
    kind_node.text = kind_name(kind);
    out.field("kind", kind_node);
    out.field("data_pos", Node::num(e.data_pos));
    out.field("header_len", Node::num(e.header_len));
    out.field("record_len", Node::num(e.record_len));
    out.field("record_count", Node::num(e.record_count));
    if (e.data_pos == 0) return true;  // no data

    if (int r = ct_select_table(&w.f, n); r != CT_OK) {
        w.failure = r;
        return false;
    }
    // Lengths and counts come from the file: a table is read only when
    // what it claims lies inside the file, and all tables together claim
    // no more than the file holds.
    std::string overrun = table_overrun(e, w.file_size, w.claimed);
    if (!overrun.empty()) {
        out.field("error", Node::str(overrun));
        if (w.refused.empty()) w.refused = "table " + std::to_string(n) + ": " + overrun;
        return true;
    }
    std::vector<uint8_t> header(e.header_len);
    if (int r = ct_read_header(&w.f, header.data()); r != CT_OK) {
        out.field("error", Node::str(std::string("header: ") + ct_error_text(r)));
        w.failure = r;
        return true;
    }
    dump_header(out, d, kind, header);
    dump_records(out, d, kind, e, w);
    return true;
}

}  // namespace

int cmd_dump(const DumpOptions& opt) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string path = fs::absolute(opt.file, ec).lexically_normal().string();
    if (ec) path = opt.file;
    if (path.size() >= static_cast<size_t>(CT_PATH_MAX)) {
        std::cerr << "tesmora-ct: " << opt.file << ": path longer than "
                  << (CT_PATH_MAX - 1) << " characters\n";
        return 1;
    }
    DumpWalk w;
    if (!open_walk(opt, path, w)) return 1;
    TagNames names;
    if (w.task_file) names = load_tag_names((fs::path(path).parent_path() / ".." / ".." / "ct" / "object.ct").lexically_normal().string());
    Dumper d(std::move(names));

    // Written as it is read: a file of many tables or records never needs
    // more memory than one record's text.
    DumpOut out(std::cout, opt.json);
    out.begin_object(std::strlen("table_count"));
    out.field("file", Node::str(opt.file));
    out.field("magic", Node::str("CT"));
    Node ver = Node::num(w.f.version >> 8);
    char vbuf[16];
    std::snprintf(vbuf, sizeof vbuf, "%d (0x%04x)", w.f.version >> 8, w.f.version);
    ver.text = vbuf;
    out.field("format", ver);
    out.field("table_count", Node::num(w.f.table_count));
    out.begin_array("tables", "table");
    for (uint32_t n = 0; n < w.entries.size() && dump_table(out, d, n, w); ++n) {
    }
    ct_close(&w.f);
    out.end();  // tables
    out.end();  // the document
    if (!w.refused.empty()) {
        std::cerr << "tesmora-ct: " << opt.file << ": " << w.refused << "\n";
        return 1;
    }
    if (w.failure != CT_OK) {
        std::cerr << "tesmora-ct: " << opt.file << ": " << ct_error_text(w.failure) << " (code "
                  << w.failure << ")\n";
        return 1;
    }
    return 0;
}

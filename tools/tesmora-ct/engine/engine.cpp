/*
 * Turns bytes given in hexadecimal into one text line per item of a configured block, and
 * NAME=VALUE arguments into the bytes of that block. Both directions fill an Engine through load,
 * which reads the message texts and layouts first and then the block with its items from the CT
 * file. set_data lays out header and data in the Engine's buffer, conv_fit_items goes over the
 * items, and each item is then converted at the byte offset worked out from its unit address.
 * Results go to out; a Failure thrown on the way ends in guarded, which writes its text to err and
 * returns its status.
 */
#include "engine/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "config/ct.h"
#include "conv/dtype.h"
#include "config/items.h"
#include "config/records.h"
#include "conv/conv.h"
#include "conv/dtype_names.h"
#include "conv/layout.h"
#include "conv/records.h"
#include "datetime/dt.h"
#include "runtime/msg.h"
#include "runtime/state.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t HEADER_SIZE = 8;  // the data header every message's data starts with

// One block of the application, its items laid out as the task loads them.
struct Engine {
    ConvContext cx;
    DataSet ds{};
    BlockDef block{};
    CtBlockRecord record{};
    CfgItems items;
    // Runs parallel to items.items: names[i] belongs to items.items[i], so both must grow and be
    // cleared together.
    std::vector<std::string> names;
    // ds.msg.data points into this vector, so a change of its size outside set_data would leave
    // that pointer dangling.
    std::vector<uint8_t> buffer;  // data header and data
    // The table the items name their data set in: the one block's, number 0.
    std::vector<DataSet*> data_sets{&ds};

    // The context holds a pointer to a member of this same object. A copy would still point at the
    // original's table, which is why copying is deleted.
    Engine() { cx.data_sets = &data_sets; }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

// Carries an error up to guarded. Status 1 stands for directories, files or memory that fail, 2
// for arguments that cannot be used.
struct Failure {
    int status;
    std::string text;
};

// --- loading ---------------------------------------------------------------

// The name of element k after the one a record names ("P1_EVENTS[0]", k 1:
// "P1_EVENTS[1]"), counted through the array's sizes "2" or "4,3".
std::string element_name(const char* tag_name, const char* tag_dims, uint32_t k) {
    std::string name = tag_name;
    const size_t bracket = name.find('[');
    // Element 0 keeps the record's own spelling, and so does a name without subscripts.
    if (k == 0 || bracket == std::string::npos) return name;
    std::vector<uint64_t> subs, sizes;
    for (const char* p = tag_name + bracket; *p;) {
        if (*p >= '0' && *p <= '9') {
            subs.push_back(std::strtoull(p, nullptr, 10));
            while (*p >= '0' && *p <= '9') ++p;
        } else {
            ++p;
        }
    }
    for (const char* p = tag_dims; *p;) {
        if (*p >= '0' && *p <= '9') {
            sizes.push_back(std::strtoull(p, nullptr, 10));
            while (*p >= '0' && *p <= '9') ++p;
        } else {
            ++p;
        }
    }
    // Without one size per subscript the carry cannot be worked out, so element 2 of such a name
    // becomes "NAME[0]+2", which still tells the elements apart.
    if (subs.empty() || subs.size() != sizes.size())
        return fmt::format("{}+{}", name, k);
    // The last subscript runs fastest.
    uint64_t carry = k;
    // Adds k like a number whose digits have the array sizes as bases. "A[0,2]" with sizes "4,3"
    // and k 1: the last subscript gives 3, which is 0 carry 1, the first becomes 1, and the result
    // is "A[1,0]". A size of 0 takes the sum as it is and ends the carry.
    for (size_t i = subs.size(); i-- > 0 && carry;) {
        const uint64_t v = subs[i] + carry;
        subs[i] = sizes[i] ? v % sizes[i] : v;
        carry = sizes[i] ? v / sizes[i] : 0;
    }
    // The output follows the notation of the input, "[1,0]" or "[1][0]", because engine_encode
    // compares names as plain text.
    const bool commas = name.find(',', bracket) != std::string::npos;
    std::string out = name.substr(0, bracket);
    for (size_t i = 0; i < subs.size(); ++i) {
        if (commas)
            out += fmt::format("{}{}", i == 0 ? "[" : ",", subs[i]);
        else
            out += fmt::format("[{}]", subs[i]);
    }
    if (commas) out += "]";
    return out;
}

// The domain directory holding ct/tesmora.ct.
std::string find_domain(const EngineOptions& opt) {
    if (!opt.domain.empty()) return opt.domain;
    std::vector<std::string> found;
    // With an error code the iterator does not throw on a directory that cannot be opened but
    // starts at its end, so that case ends in the "no DOMAIN" failure below.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(opt.app, ec))
        if (entry.is_directory(ec) && fs::exists(entry.path() / "ct" / "tesmora.ct", ec))
            found.push_back(entry.path().filename().string());
    if (found.size() == 1) return found[0];
    // Directory order is unspecified; sorting keeps the list in the message the same from run to
    // run.
    std::sort(found.begin(), found.end());
    if (found.empty())
        throw Failure{1, fmt::format("no DOMAIN/ct/tesmora.ct in the application directory '{}'", opt.app)};
    std::string list;
    for (const auto& d : found) list += (list.empty() ? "" : ", ") + d;
    throw Failure{2, fmt::format("the application directory '{}' has several domains ({}); name one with --domain",
                                 opt.app, list)};
}

// The platform's and the application's message texts, and the date and time
// layouts and template the task reads from them.
void load_texts(const EngineOptions& opt, Engine& e) {
    std::error_code ec;
    if (!fs::is_directory(opt.platform, ec))
        throw Failure{1, fmt::format("platform directory '{}' not found; name one with --platform DIR or FLPATH",
                                     opt.platform)};
    // Replaces an inherited FLPATH for the whole process, and has to happen before the messages
    // are loaded.
    setenv("FLPATH", opt.platform.c_str(), 1);
    TaskContext& ctx = task_state().task;
    // strncpy below would cut a longer path silently and texts would be looked for in another
    // directory, so it is refused here.
    if (opt.app.size() >= sizeof ctx.attach.flapp)
        throw Failure{2, fmt::format("application directory '{}' is longer than {} characters", opt.app,
                                     sizeof ctx.attach.flapp - 1)};
    std::strncpy(ctx.task_name, "TESMORA", sizeof ctx.task_name - 1);
    std::strncpy(ctx.attach.flapp, opt.app.c_str(), sizeof ctx.attach.flapp - 1);
    task_load_messages(ctx);
    // Needs the messages just loaded, as it takes the layouts through msg_text.
    if (dt_load_layouts(e.cx.dt, msg_text) != 0)
        throw Failure{1, fmt::format("the date and time layouts TIM0 to TIM9 are missing or invalid in the "
                                     "message files of '{}'", opt.platform)};
    dt_load_text_format(&e.cx.dt.text, msg_text("DATETIME"), msg_text);
}

// Closes the CT file on every way out of load_block, including the Failures thrown while tables
// are read. It is set up after a successful open.
struct CtCloser {
    CtFile* f;
    ~CtCloser() {
        if (f->state) ct_close(f);
    }
};

void load_items(const std::string& file, CtFile& f, Engine& e) {
    auto bad = [&](const std::string& what) { return Failure{1, file + ": " + what}; };
    const uint32_t header_len = f.entry.header_len;
    // Also bounds the length from above, so a damaged index entry is not taken for a header.
    if (header_len < CT_ITEM_HEADER_LEN || header_len > 4096) throw bad("an item table header of another length");
    if (f.entry.record_count > 0 && f.entry.record_len != CT_ITEM_RECORD_LEN)
        throw bad("item records of another length");
    // A later table of the same block replaces the items of an earlier one, as in the task.
    e.items.tags.clear();
    e.items.items.clear();
    e.items.values.clear();
    e.names.clear();
    e.items.hi = 0;
    for (uint32_t r = 0; r < f.entry.record_count; ++r) {
        uint8_t bytes[CT_ITEM_RECORD_LEN] = {};
        if (ct_read_record(&f, bytes, r) != CT_OK) throw bad("an item record cannot be read");
        CtItemRecord rec = ct_decode_item_record(bytes);
        // A name that fills its field may come without a terminator. Both fields are used as C
        // strings below, so the last byte is forced to zero.
        rec.tag_name[sizeof rec.tag_name - 1] = '\0';
        rec.tag_dims[sizeof rec.tag_dims - 1] = '\0';
        const uint16_t t = rec.item_tag.type;
        if (!tt_is_value(t)) throw bad(fmt::format("item {}: its tag holds no item value", rec.tag_name));
        // One record can add several items, for an array. Remembering the count before the call
        // tells which ones are new.
        const size_t first = e.items.items.size();
        const CfgItemResult got = cfg_add_record_items(e.items, rec, t, &e.ds, e.cx.dt, state_alloc);
        switch (got.fault) {
        case CfgItemFault::none: break;
        case CfgItemFault::array:
            throw bad(fmt::format("item {}: subscripts or element count outside the array", rec.tag_name));
        case CfgItemFault::items_max:
            throw bad(fmt::format("block {}: more than {} items", e.ds.name, CFG_TABLE_SIZE));
        case CfgItemFault::conversion:
            throw bad(fmt::format("item {}: unknown data type {}", rec.tag_name, rec.data_type));
        case CfgItemFault::memory: throw Failure{1, "out of memory"};
        }
        // Names exactly the items this record added: with 5 items before and 8 after, k runs from
        // 0 to 2 and fills names[5] to names[7].
        for (size_t k = 0; first + k < e.items.items.size(); ++k)
            e.names.push_back(element_name(rec.tag_name, rec.tag_dims, static_cast<uint32_t>(k)));
    }
}

// Reads DOMAIN/ct/tesmora.ct: the block named opt.block and its items.
void load_block(const EngineOptions& opt, Engine& e) {
    const std::string file = (fs::path(opt.app) / find_domain(opt) / "ct" / "tesmora.ct").string();
    if (file.size() >= CT_PATH_MAX)
        throw Failure{2, fmt::format("'{}' is longer than {} characters", file, CT_PATH_MAX - 1)};
    CtFile f{};
    if (int r = ct_open(&f, nullptr, file.c_str()); r != CT_OK)
        throw Failure{1, fmt::format("{}: cannot be read as a CT file (error {})", file, r)};
    CtCloser closer{&f};
    auto bad = [&](const std::string& what) { return Failure{1, file + ": " + what}; };

    bool found = false;
    std::vector<std::string> blocks;
    // Table 0 names the task's mailbox; block tables come before the item tables of their blocks.
    for (uint32_t n = 1; n < f.table_count; ++n) {
        if (ct_select_table(&f, n) != CT_OK) throw bad("its index cannot be read");
        if (f.entry.table_type != CT_TABLE_BLOCKS) {
            // The block's tag is not known before its record is found, so an item table met
            // earlier cannot be matched and is passed over.
            if (!found) continue;
            // At least CT_ITEM_HEADER_LEN zeroed bytes, so that decoding stays inside the vector
            // even when the entry states a shorter header. load_items then rejects such a table if
            // it belongs to the block.
            std::vector<uint8_t> header(std::max<uint32_t>(f.entry.header_len, CT_ITEM_HEADER_LEN));
            if (f.entry.header_len > 4096 || ct_read_header(&f, header.data()) != CT_OK)
                throw bad("an item table header cannot be read");
            if (ct_decode_item_header(header.data()).block_tag != e.record.block_tag) continue;
            load_items(file, f, e);
            continue;
        }
        if (f.entry.record_count > 0 && f.entry.record_len != CT_BLOCK_RECORD_LEN)
            throw bad("block records of another length");
        // Stops at the first block of that name, so a later one with the same name has no effect.
        // The list of names is complete when nothing matched, the one case that prints it.
        for (uint32_t k = 0; k < f.entry.record_count && !found; ++k) {
            uint8_t bytes[CT_BLOCK_RECORD_LEN] = {};
            if (ct_read_record(&f, bytes, k) != CT_OK) throw bad("a block record cannot be read");
            CtBlockRecord rec = ct_decode_block_record(bytes);
            rec.block_name[sizeof rec.block_name - 1] = '\0';
            blocks.push_back(rec.block_name);
            if (opt.block != rec.block_name) continue;
            e.record = rec;
            found = true;
        }
    }
    if (!found) {
        std::string list;
        for (const auto& b : blocks) list += (list.empty() ? "" : ", ") + b;
        throw Failure{2, fmt::format("{}: no block '{}' (blocks: {})", file, opt.block, list.empty() ? "none" : list)};
    }
    std::memcpy(e.ds.name, e.record.block_name, sizeof e.ds.name);
    e.ds.block = &e.block;
    e.block.address_mode = e.record.address_mode;
    // Taken after the last item table is loaded, because adding items can move the vectors'
    // storage. Nothing may be added to them from here on.
    e.block.items = e.items.items.data();
    e.block.item_tags = e.items.tags.data();
    e.block.item_count = static_cast<uint32_t>(e.items.items.size());
    e.block.start_address = e.items.start_address;
    // The + 1 counts both ends: start address 100 and hi 109 give a length of 10 units. A block
    // without items keeps length 0.
    if (e.block.item_count > 0)
        e.block.block_length = static_cast<uint16_t>(e.items.hi - e.items.start_address + 1);
}

void load(const EngineOptions& opt, Engine& e) {
    // Checked before anything is loaded. The later code divides by the unit size and shifts it
    // into the control word, and relies on these five values.
    if (opt.unit_size != 0 && opt.unit_size != 1 && opt.unit_size != 2 && opt.unit_size != 4 && opt.unit_size != 8)
        throw Failure{2, fmt::format("--unit-size {}: must be 0 (bits), 1, 2, 4 or 8", opt.unit_size)};
    // The texts come first because load_items passes the date and time layouts on with each
    // record.
    load_texts(opt, e);
    load_block(opt, e);
}

// The control word of the partner's data: unit size and conventions.
uint16_t control_of(const EngineOptions& opt) {
    // The unit size sits in the top four bits: 2 gives 0x2000, and the largest, 8, gives 0x8000,
    // which just fits.
    uint16_t c = static_cast<uint16_t>(opt.unit_size << 12);
    if (opt.msb_first) c |= CTL_MSB_FIRST;
    // The option is the inverse of the flag, so the flag is set unless the option asks for
    // counting from the most significant bit.
    if (!opt.bits_from_msb) c |= CTL_BITS_FROM_LSB;
    if (opt.bits_from_one) c |= CTL_BITS_FROM_ONE;
    return c;
}

// Data header and data in one buffer, as a message brings them.
void set_data(Engine& e, const EngineOptions& opt, const std::vector<uint8_t>& data) {
    // Starts afresh on each call, so old data is dropped and pointers taken into the buffer before
    // are invalid. The control word goes in low byte first (0x2000 as 00 20), and the other six
    // header bytes stay zero.
    e.buffer.assign(HEADER_SIZE, 0);
    const uint16_t control = control_of(opt);
    e.buffer[0] = static_cast<uint8_t>(control);
    e.buffer[1] = static_cast<uint8_t>(control >> 8);
    e.buffer.insert(e.buffer.end(), data.begin(), data.end());
    e.ds.msg.data = e.buffer.data();
    // The length includes the header and is held at 65535, since the field has 16 bits.
    e.ds.msg.length = static_cast<uint16_t>(std::min<size_t>(e.buffer.size(), UINT16_MAX));
    e.ds.msg.capacity = e.ds.msg.length;
}

// A range fault ends the run through a Failure, while a unit size that does not suit the type
// gives a warning on err and the caller goes on. Range is tested first, so it wins when both are
// set.
void warn_fault(std::ostream& err, const Engine& e, size_t i, ConvFault fault) {
    if (fault.range) {
        const DtRange r = conv_dtype_range(*conv_dtype(e.items.items[i].data_type));
        throw Failure{2, fmt::format("block {}, item {}: the value lies outside the range of {} ({} to {})", e.ds.name,
                                     e.names[i], conv_dtype_name(e.items.items[i].data_type), r.min, r.max)};
    }
    if (!fault.bound) return;
    err << fmt::format("tesmora-ct: block {}, item {}: unit size {} does not suit data type {}\n", e.ds.name,
                       e.names[i], fault.unit_size, conv_dtype_name(e.items.items[i].data_type));
}

// --- values as text ----------------------------------------------------------

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // As a plain char, a byte from 0x80 up could be negative and pass for a control character.
        // Unsigned, it is copied unchanged, while a tab becomes \x09.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (u < 0x20 || u == 0x7F)
            out += fmt::format("\\x{:02x}", u);
        else
            out += c;
    }
    return out + "\"";
}

// The type must be the one the value was stored with, since it alone selects how the bytes are
// read.
std::string value_text(const TagValue& v, uint16_t type) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: return fmt::format("{}", val_i16(v.bytes));
    case TT_LONG: return fmt::format("{}", val_i32(v.bytes));
    case TT_FLOAT: return fmt::format("{}", val_f64(v.bytes));
    case TT_INT64: return fmt::format("{}", val_i64(v.bytes));
    case TT_UINT64: return fmt::format("{}", val_u64(v.bytes));
    case TT_MESSAGE: {
        const char* t = val_text(v.bytes);
        // Text ends at the first zero byte or at its stated length, whichever comes first; a null
        // pointer prints as "".
        return quoted(t ? std::string_view(t, strnlen(t, val_text_len(v.bytes))) : std::string_view());
    }
    default: return "?";
    }
}

// Each argument must hold whole bytes by itself: "0x01 02:ff" gives three, while "0" and "1" as
// two arguments fail instead of joining. No arguments give an empty vector.
std::vector<uint8_t> parse_hex(const std::vector<std::string>& args) {
    std::vector<uint8_t> out;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (const auto& a : args) {
        std::string s;
        for (char c : a)
            if (c != ' ' && c != '\t' && c != ':') s += c;
        // Runs after the separators are gone and once per argument, so a second "0x" further on
        // fails as a bad digit.
        if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) s = s.substr(2);
        if (s.empty() || s.size() % 2 != 0)
            throw Failure{2, fmt::format("'{}': not bytes in hexadecimal (two digits each)", a)};
        for (size_t i = 0; i < s.size(); i += 2) {
            const int hi = digit(s[i]), lo = digit(s[i + 1]);
            if (hi < 0 || lo < 0) throw Failure{2, fmt::format("'{}': not bytes in hexadecimal (two digits each)", a)};
            out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
    }
    return out;
}

// A tag value from the text of NAME=VALUE.
TagValue parse_value(const std::string& name, const std::string& text, const ItemDef& item) {
    TagValue v{};
    auto fail = [&](const char* what) {
        return Failure{2, fmt::format("{}={}: {}", name, text, what)};
    };
    const char* s = text.c_str();
    char* end = nullptr;
    // The strto functions set errno on overflow but do not clear it, so an old ERANGE would look
    // like a failure of this value.
    errno = 0;
    switch (item.tag_type) {
    case TT_DIGITAL:
    case TT_ANALOG:
    case TT_LONG: {
        const long long n = std::strtoll(s, &end, 10);
        // Empty text needs its own test: strtoll leaves end at the terminator and returns 0, which
        // would pass as a valid value. The test of *end refuses trailing characters as in "12x".
        if (text.empty() || *end != '\0' || errno == ERANGE) throw fail("not an integer");
        if (item.tag_type == TT_DIGITAL && n != 0 && n != 1) throw fail("a digital tag is 0 or 1");
        if (item.tag_type == TT_ANALOG && (n < INT16_MIN || n > INT16_MAX))
            throw fail("outside the range of an analog tag (-32768 to 32767)");
        if (item.tag_type == TT_LONG && (n < INT32_MIN || n > INT32_MAX))
            throw fail("outside the range of a long tag");
        if (item.tag_type == TT_LONG)
            val_set_i32(v.bytes, static_cast<int32_t>(n));
        else
            val_set_i16(v.bytes, static_cast<int16_t>(n));
        return v;
    }
    case TT_INT64: {
        const long long n = std::strtoll(s, &end, 10);
        if (text.empty() || *end != '\0') throw fail("not an integer");
        if (errno == ERANGE) throw fail("outside the range of an int64 tag");
        val_set_i64(v.bytes, n);
        return v;
    }
    case TT_UINT64: {
        // strtoull takes "-1" as its complement.
        if (text.empty() || text.find('-') != std::string::npos) throw fail("not an unsigned integer");
        const unsigned long long n = std::strtoull(s, &end, 10);
        if (*end != '\0') throw fail("not an unsigned integer");
        if (errno == ERANGE) throw fail("outside the range of a uint64 tag");
        val_set_u64(v.bytes, n);
        return v;
    }
    case TT_FLOAT: {
        const double d = std::strtod(s, &end);
        if (text.empty() || *end != '\0') throw fail("not a number");
        val_set_f64(v.bytes, d);
        return v;
    }
    case TT_MESSAGE: {
        // The task reads the tag's text into the item's own buffer.
        const size_t n = std::min<size_t>(text.size(), item.text_size);
        // Clears text_size + 1 bytes, so the item's buffer must have one byte beyond text_size.
        // Longer text is cut: "ABCDEF" for a text_size of 4 stores "ABCD", still followed by a
        // zero.
        std::memset(item.text, 0, static_cast<size_t>(item.text_size) + 1);
        std::memcpy(item.text, text.data(), n);
        val_set_text(v.bytes, item.text, item.text_size, static_cast<uint16_t>(n));
        return v;
    }
    default: throw fail("a tag of this type holds no item value");
    }
}

// As the partner's answer to the query sets it; `first` is the unit address
// of data byte 0.
uint16_t data_set_start(const EngineOptions& opt, uint32_t first) {
    const uint32_t start = opt.start.value_or(first);
    if (start > UINT16_MAX) throw Failure{2, fmt::format("--start {}: a unit address is at most 65535", start)};
    return static_cast<uint16_t>(start);
}

// Returns what the body returns. Exceptions other than Failure pass through to the caller.
template <class F>
int guarded(std::ostream& err, F&& f) {
    try {
        return f();
    } catch (const Failure& e) {
        err << "tesmora-ct: " << e.text << "\n";
        return e.status;
    }
}

}  // namespace

int engine_decode(const EngineOptions& opt, std::ostream& out, std::ostream& err) {
    return guarded(err, [&] {
        Engine e;
        load(opt, e);
        const std::vector<uint8_t> data = parse_hex(opt.args);
        // set_data has to come before conv_fit_items, so that the data set already carries the
        // control word of these options.
        set_data(e, opt, data);
        // As the partner's answer does in the task.
        conv_fit_items(e.cx, &e.ds);
        const BlockDef& b = e.block;
        const unsigned u = opt.unit_size;
        // The unit address of data byte 0: the header's start.
        const uint32_t start = opt.offset.value_or(b.address_mode == 1 ? b.start_address : 0);
        e.ds.start = data_set_start(opt, start);
        // Division drops an incomplete last unit: 5 bytes of unit size 2 are 2 units. With unit
        // size 0 the units are bits, 8 to a byte.
        const uint32_t units = u == 0 ? static_cast<uint32_t>(data.size()) * 8u : static_cast<uint32_t>(data.size()) / u;
        const uint32_t base = b.address_mode == 1 ? start : 0;
        const uint32_t end = base + units;
        const uint8_t* bytes = e.buffer.data() + HEADER_SIZE;
        for (size_t i = 0; i < e.items.items.size(); ++i) {
            const ItemDef& item = e.items.items[i];
            const char* type = conv_dtype_name(item.data_type);
            const uint32_t a = item.offset;
            // In address mode 1 an item's offset counts from the same origin as start: with start
            // 100 and unit size 2, offset 102 is unit 2 and byte 4. For bits, relative unit 13
            // lies in byte 1. An offset below start wraps here, but the a < base test rejects it
            // before off is used.
            const uint32_t rel = b.address_mode == 1 ? a - start : a;
            const uint32_t off = u == 0 ? rel / 8u : rel * u;
            // The last test catches an item that begins inside the data but runs past its end,
            // such as four bytes starting at the last two.
            if (a < base || a >= end || off + conv_item_extent(&item, u) > data.size()) {
                out << fmt::format("{} {} (outside the bytes)\n", e.names[i], type);
                continue;
            }
            TagValue value{};
            // The item's text buffer is attached to the value before decoding; other types start
            // from zero.
            if (item.tag_type == TT_MESSAGE)
                val_set_text(value.bytes, item.text, item.text_size,
                             static_cast<uint16_t>(strnlen(item.text, item.text_size)));
            warn_fault(err, e, i, conv_decode_item(e.cx, &value, bytes + off, &item));
            out << fmt::format("{} {} {}\n", e.names[i], type, value_text(value, item.tag_type));
        }
        return 0;
    });
}

int engine_encode(const EngineOptions& opt, std::ostream& out, std::ostream& err) {
    return guarded(err, [&] {
        Engine e;
        load(opt, e);
        const BlockDef& b = e.block;
        std::vector<TagValue> values(e.items.items.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const ItemDef& item = e.items.items[i];
            // Items without an argument are encoded too, numbers as 0 and messages as empty text.
            if (item.tag_type == TT_MESSAGE) val_set_text(values[i].bytes, item.text, item.text_size, 0);
        }
        for (const auto& a : opt.args) {
            const size_t eq = a.find('=');
            if (eq == std::string::npos || eq == 0) throw Failure{2, fmt::format("'{}': not NAME=VALUE", a)};
            const std::string name = a.substr(0, eq);
            // The name must match in full, subscripts included. With equal names the first item is
            // taken, and a repeated argument overwrites the earlier value.
            auto it = std::find(e.names.begin(), e.names.end(), name);
            if (it == e.names.end())
                throw Failure{2, fmt::format("'{}': no item of block {} has this tag", name, e.ds.name)};
            const size_t i = static_cast<size_t>(it - e.names.begin());
            values[i] = parse_value(name, a.substr(eq + 1), e.items.items[i]);
        }
        // Brings in the control word for conv_fit_items. The data follows in a second call, once
        // its size is known.
        set_data(e, opt, {});
        conv_fit_items(e.cx, &e.ds);
        // Data byte 0 is the unit at the block's start address.
        e.ds.start = data_set_start(opt, b.start_address);
        const unsigned u = opt.unit_size;
        const uint32_t units = b.block_length;
        // As the block write: one byte more than the units cleared, the units sent.
        const uint32_t cleared = u == 0 ? units / 8u + 1u : units * u + 1u;
        const uint32_t sent = u == 0 ? units / 8u + 1u : units * u;
        set_data(e, opt, std::vector<uint8_t>(cleared, 0));
        // Taken after the second set_data, which rebuilds the buffer.
        uint8_t* data = e.buffer.data() + HEADER_SIZE;
        for (size_t i = 0; i < e.items.items.size(); ++i) {
            const ItemDef& item = e.items.items[i];
            // Relative to the block's start: offset 103 with start 100 is unit 3, or byte 6 with
            // unit size 2.
            const uint32_t rel = static_cast<uint16_t>(item.offset - b.start_address);
            const uint32_t off = u == 0 ? rel / 8u : rel * u;
            // Guards the end of the buffer. An item that does not fit is left out without a
            // message, and its bytes stay as they were. The limit is cleared, not sent, so an item
            // may reach into the extra byte, which is not printed.
            if (off + conv_item_extent(&item, u) > cleared) continue;
            warn_fault(err, e, i, conv_encode_item(e.cx, data + off, &values[i], &item));
        }
        // Built after all items are encoded, so a range fault leaves out untouched. Gaps between
        // items show as 00, and a block of length 0 gives an empty line, or one byte with unit
        // size 0.
        std::string line;
        for (uint32_t k = 0; k < sent; ++k) line += fmt::format("{}{:02x}", k ? " " : "", data[k]);
        out << line << "\n";
        return 0;
    });
}

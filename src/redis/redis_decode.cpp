// The checks of what the Redis kernel reads from its server (redis_decode.h).
// Pure functions of the stored bytes, so that the tests and the fuzz target
// feed them directly.
#include "redis/redis_decode.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// Takes the text by value, so a caller may build it from the old `why`, as redis_decode_task does:
// the new string is complete before `why` is replaced.
int damaged(std::string& why, std::string text) {
    why = std::move(text);
    return KN_ERR_DAMAGED;
}

// Low byte first, whatever the host's byte order. The casts to uint8_t keep a byte of 0x80 or more
// from being sign-extended into the high half.
uint16_t get16(const char* p) {
    return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}

// A decimal of 1 to 5 digits, at most `most`, taken from the front of `text`.
bool take_number(std::string_view& text, uint32_t most, uint32_t& out) {
    // The scan goes up to a sixth digit so that a number too long is refused rather than cut after
    // five; six digits still fit in v. Leading zeros are accepted, and `text` and `out` stay
    // untouched on failure.
    size_t n = 0;
    uint32_t v = 0;
    while (n < text.size() && n < 6 && text[n] >= '0' && text[n] <= '9') v = v * 10 + static_cast<uint32_t>(text[n++] - '0');
    if (n == 0 || n > 5 || v > most) return false;
    text.remove_prefix(n);
    out = v;
    return true;
}

bool take_char(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

// Makes stored bytes fit for an error text: 40 at most, with anything outside printable ASCII
// shown as '?'. Bytes from 0x80 fail the test whether char is signed or not.
std::string redis_shown_bytes(std::string_view bytes) {
    std::string s;
    for (char c : bytes.substr(0, 40)) s += c >= 0x20 && c < 0x7F ? c : '?';
    if (bytes.size() > 40) s += "...";
    return s;
}

// Bytes of 0x80 and above pass, so a name need not be ASCII. The limit is in bytes, not
// characters.
int redis_check_name(std::string_view name, std::string& why) {
    if (name.empty()) return damaged(why, "an empty tag name");
    if (name.size() > REDIS_MAX_NAME) return damaged(why, "a tag name of " + std::to_string(name.size()) + " bytes");
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '[' || c == ']')
            return damaged(why, "tag name '" + redis_shown_bytes(name) + "' holds a character a name cannot");
    return KN_OK;
}

// Unlike a name, a text may be empty and may hold square brackets.
int redis_check_text(std::string_view text, std::string& why) {
    if (text.size() > REDIS_MAX_NAME) return damaged(why, "a text of " + std::to_string(text.size()) + " bytes");
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return damaged(why, "text '" + redis_shown_bytes(text) + "' holds a control character");
    return KN_OK;
}

// The form is "type first capacity dims", with the dimensions separated by commas. The blank after
// the capacity is required even when no dimension follows. For example "0 100 0 3,4" gives 12
// elements at indexes 100 to 111. On failure `out` may hold some dimensions, so it is of use only
// after KN_OK.
int redis_decode_def(std::string_view name, std::string_view text, RedisDef& out, std::string& why) {
    out = RedisDef{};
    if (redis_check_name(name, why) != KN_OK) return KN_ERR_DAMAGED;
    const std::string bad = "definition '" + redis_shown_bytes(text) + "' ";
    std::string_view rest = text;
    uint32_t type = 0, first = 0, cap = 0;
    if (!take_number(rest, TT_COUNT - 1, type) || !take_char(rest, ' '))
        return damaged(why, bad + "has no tag type of 0 to " + std::to_string(TT_COUNT - 1));
    if (!take_number(rest, REDIS_MAX_INDEXES, first) || !take_char(rest, ' '))
        return damaged(why, bad + "has no first index of 0 to " + std::to_string(REDIS_MAX_INDEXES));
    if (!take_number(rest, 65535, cap) || !take_char(rest, ' '))
        return damaged(why, bad + "has no capacity of 0 to 65535");
    // With no dimensions the loop does not run and the tag is a single element.
    uint32_t count = 1;
    while (!rest.empty()) {
        uint32_t d = 0;
        // A comma is consumed together with the number before it, so "3," would leave `rest` empty
        // like "3" does. The look at the last byte of `text` tells the two apart.
        if (!take_number(rest, REDIS_MAX_INDEXES, d) || d == 0 || (!rest.empty() && !take_char(rest, ',')) ||
            (rest.empty() && text.back() == ','))
            return damaged(why, bad + "has a dimension that is not 1 to " + std::to_string(REDIS_MAX_INDEXES));
        if (out.dims.size() == REDIS_MAX_DIMS)
            return damaged(why, bad + "has more than " + std::to_string(REDIS_MAX_DIMS) + " dimensions");
        count *= d;  // both at most 65535: no overflow before the check
        if (count > REDIS_MAX_INDEXES)
            return damaged(why, bad + "has more than " + std::to_string(REDIS_MAX_INDEXES) + " elements");
        out.dims.push_back(static_cast<uint16_t>(d));
    }
    // The first index alone may equal REDIS_MAX_INDEXES above, but count is at least 1, so such an
    // entry is refused here.
    if (first + count > REDIS_MAX_INDEXES)
        return damaged(why, bad + "reaches beyond index " + std::to_string(REDIS_MAX_INDEXES - 1));
    out.name = std::string(name);
    out.type = static_cast<uint16_t>(type);
    out.first = static_cast<uint16_t>(first);
    out.capacity = static_cast<uint16_t>(cap);
    out.count = count;
    return KN_OK;
}

// Entries are taken in order and the earlier one wins: a later duplicate or overlap goes to
// `damaged_out` with its reason, and the rest of the table is still decoded. The views kept in the
// maps point into `entries`, which must not change during the call.
void redis_decode_table(const std::vector<std::pair<std::string, std::string>>& entries, std::vector<RedisDef>& out,
                        std::vector<std::pair<std::string, std::string>>& damaged_out) {
    out.clear();
    damaged_out.clear();
    std::map<std::string_view, bool> seen;
    // Per type: first index -> end and name of the entry that holds it.
    std::map<uint32_t, std::pair<uint32_t, std::string_view>> taken[TT_COUNT];
    std::vector<RedisDef> decoded;
    for (const auto& [name, text] : entries) {
        std::string why;
        RedisDef d;
        if (redis_decode_def(name, text, d, why) != KN_OK) {
            damaged_out.emplace_back(name, why);
            continue;
        }
        // The name is claimed before the overlap check, so an entry refused for overlap still
        // makes a later one of the same name a duplicate. An entry whose definition does not
        // decode claims nothing.
        if (!seen.emplace(name, true).second) {
            damaged_out.emplace_back(name, "named twice in the creation order");
            continue;
        }
        // redis_decode_def has limited the type to below TT_COUNT, so this stays within the array.
        // Each type has its own index range, and tags of different types never collide.
        auto& used = taken[d.type];
        const uint32_t end = d.first + d.count;
        // The entry starting at or before this one's end, if it reaches into it.
        auto after = used.lower_bound(end);
        // Accepted ranges are disjoint, so of those starting before `end` only the last can reach
        // into this one. With 10 to 14 held (end 15), a new entry at 12 finds 15 > 12 and is
        // refused, while one at 15 fits.
        if (after != used.begin()) {
            auto prev = std::prev(after);
            if (prev->second.first > d.first) {
                damaged_out.emplace_back(name, "overlaps tag " + std::string(prev->second.second));
                continue;
            }
        }
        used.emplace(d.first, std::make_pair(end, std::string_view(name)));
        out.push_back(std::move(d));
    }
}

// TT_MESSAGE has a variable length and returns before the size table is used. For the other types
// the size must match exactly, and a 0 in the table lets only an empty value pass.
int redis_check_value(uint16_t type, std::string_view bytes, std::string& why) {
    static constexpr size_t SIZE[TT_COUNT] = {2, 2, 8, 0, 4, 0, 8, 8};
    if (type >= TT_COUNT) return damaged(why, "a value of tag type " + std::to_string(type));
    if (type == TT_MESSAGE) {
        if (bytes.size() > 65535) return damaged(why, "a message of " + std::to_string(bytes.size()) + " bytes");
        if (bytes.find('\0') != std::string_view::npos) return damaged(why, "a message that holds a NUL");
        return KN_OK;
    }
    if (bytes.size() != SIZE[type])
        return damaged(why, "a value of " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(SIZE[type]));
    return KN_OK;
}

// `total` is the size of the whole message and is passed apart from the head, so the head can be
// checked without the data at hand. `out` is written only after all checks have passed.
int redis_decode_head(std::string_view head, size_t total, MbxMessage& out, std::string& why) {
    if (head.size() != REDIS_HEAD_BYTES || total < REDIS_HEAD_BYTES)
        return damaged(why, "a message of " + std::to_string(std::min(head.size(), total)) + " bytes, shorter than its " +
                                std::to_string(REDIS_HEAD_BYTES) + "-byte head");
    if (total > REDIS_MAX_MESSAGE) return damaged(why, "a message of " + std::to_string(total) + " bytes");
    const char* p = head.data();
    const uint16_t length = get16(p);
    // The subtraction cannot wrap, since a total below REDIS_HEAD_BYTES was refused above. A head
    // that starts with bytes 05 00 needs exactly 5 bytes after it.
    if (length != total - REDIS_HEAD_BYTES)
        return damaged(why, "a message whose head says " + std::to_string(length) + " bytes of data, not " +
                                std::to_string(total - REDIS_HEAD_BYTES));
    out.length = length;
    out.reserved1 = get16(p + 2);
    out.reserved2 = get16(p + 4);
    out.type = get16(p + 6);
    out.origin = get16(p + 8);
    out.tag = TagRef{get16(p + 10), get16(p + 12)};
    out.sender = get16(p + 14);
    return KN_OK;
}

// substr clamps, so a message shorter than the head reaches redis_decode_head with a short head
// and is refused there; only then is it cut at REDIS_HEAD_BYTES. `data` is a view into `bytes` and
// lives no longer than they do.
int redis_decode_message(std::string_view bytes, MbxMessage& out, std::string_view& data, std::string& why) {
    if (int r = redis_decode_head(bytes.substr(0, REDIS_HEAD_BYTES), bytes.size(), out, why); r != KN_OK) return r;
    data = bytes.substr(REDIS_HEAD_BYTES);
    return KN_OK;
}

// `most` is the number of tasks and must be at least 1, as most - 1 is converted to unsigned.
int redis_decode_task(std::string_view id, std::string_view name, int most, int16_t& out, std::string& why) {
    std::string_view rest = id;
    uint32_t v = 0;
    // Each task has a single spelling of its id: "7" is taken, "07" is not, though take_number
    // alone would accept both.
    if (!take_number(rest, static_cast<uint32_t>(most - 1), v) || !rest.empty() || (id.size() > 1 && id[0] == '0'))
        return damaged(why, "task id '" + redis_shown_bytes(id) + "' is not 0 to " + std::to_string(most - 1));
    if (redis_check_name(name, why) != KN_OK) return damaged(why, "task " + std::string(id) + ": " + why);
    out = static_cast<int16_t>(v);
    return KN_OK;
}

namespace {

// The field up to the next blank (or the end), and the blank after it.
std::string_view take_field(std::string_view& text) {
    // Without a blank, e is npos and substr returns the whole text. Two blanks in a row give an
    // empty field.
    const size_t e = text.find(' ');
    std::string_view f = text.substr(0, e);
    text = e == std::string_view::npos ? std::string_view{} : text.substr(e + 1);
    return f;
}

// `most_digits` counts the minus sign too. from_chars accepts no leading blank or plus, and the
// test of p refuses anything after the number. `out` may have been written even when this returns
// false.
bool decimal(std::string_view f, long long most_digits, long long& out) {
    if (f.empty() || static_cast<long long>(f.size()) > most_digits) return false;
    const char* end = f.data() + f.size();
    auto [p, ec] = std::from_chars(f.data(), end, out);
    return ec == std::errc() && p == end;
}

// LEN bytes after "LEN ", and the blank after them unless they end the text.
bool take_sized(std::string_view& text, size_t most, std::string_view& out) {
    // The length comes first because the bytes may themselves hold blanks: "3 a b 7" gives "a b"
    // and leaves "7".
    const size_t e = text.find(' ');
    if (e == std::string_view::npos) return false;
    long long n = 0;
    if (!decimal(text.substr(0, e), 5, n) || n < 0 || static_cast<size_t>(n) > most) return false;
    const size_t len = static_cast<size_t>(n);
    if (text.size() - e - 1 < len) return false;
    out = text.substr(e + 1, len);
    text.remove_prefix(e + 1 + len);
    if (text.empty()) return true;
    // A blank that ends the text is refused, as it announces a further field that does not come.
    if (text.front() != ' ' || text.size() == 1) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

// The form is "sender writer LEN name", then "m LEN bytes" for each write. An empty name is "0 "
// with no bytes, so a write after it follows two blanks. The name and the values are views into
// `text`, which must outlive `out`. On failure `out` may hold the writes decoded so far.
int redis_decode_change(std::string_view text, int most, RedisChange& out, std::string& why) {
    out = RedisChange{};
    std::string_view rest = text;
    out.sender = take_field(rest);
    if (out.sender.empty() || rest.empty()) return damaged(why, "a change message with no writer");
    long long writer = 0;
    if (!decimal(take_field(rest), 3, writer) || writer < -1 || writer >= most)
        return damaged(why, "a change message whose writer is not -1 to " + std::to_string(most - 1));
    out.writer = static_cast<int16_t>(writer);
    if (!take_sized(rest, REDIS_MAX_NAME, out.name))
        return damaged(why, "a change message whose writer's name is not as long as it says");
    if (!out.name.empty()) {
        std::string name_why;
        if (redis_check_name(out.name, name_why) != KN_OK) return damaged(why, "a change message with " + name_why);
    }
    constexpr long long MOST_M = static_cast<long long>(TT_COUNT) * 65536 - 1;
    while (!rest.empty()) {
        long long m = 0;
        // `rest` must not be empty after the number, since a write always carries a length and a
        // value.
        if (!decimal(take_field(rest), 8, m) || m < -MOST_M - 1 || m > MOST_M || rest.empty())
            return damaged(why, "a change message with a write of no tag of a kernel type");
        RedisChangeWrite w;
        // One number holds both tag and flag: type * 65536 + index when the value changed, and
        // minus that minus 1 when it did not. So 131077 is type 2, index 5, changed, and -131078
        // is the same tag unchanged. The extra 1 gives type 0, index 0 a negative form as well.
        w.changed = m >= 0;
        if (!w.changed) m = -m - 1;
        w.tag = TagRef{static_cast<uint16_t>(m >> 16), static_cast<uint16_t>(m & 0xFFFF)};
        if (w.tag.index >= REDIS_MAX_INDEXES) return damaged(why, "a change message with a write of no tag of a kernel type");
        if (!take_sized(rest, 65535, w.bytes))
            return damaged(why, "a change message whose value is not as long as it says");
        std::string value_why;
        // A mailbox carries its count as decimal text, not as raw bytes of a fixed size, so
        // redis_check_value is not asked.
        if (w.tag.type == TT_MAILBOX) {
            long long count = 0;
            if (!decimal(w.bytes, 10, count) || count < 0 || count > INT32_MAX)
                return damaged(why, "a change message with a mailbox count that is not a number");
        } else if (redis_check_value(w.tag.type, w.bytes, value_why) != KN_OK) {
            return damaged(why, "a change message with " + value_why);
        }
        out.writes.push_back(w);
    }
    return KN_OK;
}

// One line per block: the name, a tab, then the counts, the times and the status separated by
// blanks. redis_decode_counts relies on this order.
std::string redis_counts_text(const std::vector<KnBlockCounts>& list) {
    std::string out;
    for (const KnBlockCounts& c : list) {
        out += c.name;
        out += '\t';
        for (uint32_t n : c.count) out += std::to_string(n) + ' ';
        for (int64_t t : c.last_ms) out += std::to_string(t) + ' ';
        out += std::to_string(c.last_status);
        out += '\n';
    }
    return out;
}

// A line that does not parse is skipped whole, without a report, and the others are still
// returned.
std::vector<KnBlockCounts> redis_decode_counts(std::string_view text) {
    std::vector<KnBlockCounts> out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        KnBlockCounts c{};
        // Cut to leave room for the terminating NUL, which is already there because c is zeroed.
        std::string_view name = line.substr(0, std::min(tab, sizeof c.name - 1));
        std::memcpy(c.name, name.data(), name.size());
        // strtoll needs a NUL-terminated string, which a view into `text` is not.
        std::string fields(line.substr(tab + 1));
        long long v[2 * KN_COUNT_KINDS + 1] = {};
        size_t at = 0;
        bool ok = true;
        for (long long& x : v) {
            char* stop = nullptr;
            x = std::strtoll(fields.c_str() + at, &stop, 10);
            // strtoll leaves `stop` at its start when it finds no number, so a line with too few
            // fields is caught here.
            if (stop == fields.c_str() + at) ok = false;
            at = static_cast<size_t>(stop - fields.c_str());
        }
        // Only what a kernel writes is taken: the server is shared.
        for (int k = 0; k < KN_COUNT_KINDS; ++k)
            ok = ok && v[k] >= 0 && v[k] <= UINT32_MAX && v[KN_COUNT_KINDS + k] >= 0;
        ok = ok && v[2 * KN_COUNT_KINDS] >= INT16_MIN && v[2 * KN_COUNT_KINDS] <= INT16_MAX;
        if (!ok) continue;
        // The range checks above make these narrowing casts lossless.
        for (int k = 0; k < KN_COUNT_KINDS; ++k) {
            c.count[k] = static_cast<uint32_t>(v[k]);
            c.last_ms[k] = v[KN_COUNT_KINDS + k];
        }
        c.last_status = static_cast<int16_t>(v[2 * KN_COUNT_KINDS]);
        out.push_back(c);
    }
    return out;
}

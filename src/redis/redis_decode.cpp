// The checks of what the Redis kernel reads from its server (redis_decode.h).
// Pure functions of the stored bytes, so that the tests and the fuzz target
// feed them directly.
#include "redis/redis_decode.h"

#include <algorithm>
#include <map>

namespace {

// The text is taken by value so that a caller may build it from `why` itself, as
// redis_decode_task() does.
int damaged(std::string& why, std::string text) {
    why = std::move(text);
    return KN_ERR_DAMAGED;
}

// Low byte first: 0x2C 0x01 reads as 300. The casts keep a byte from 0x80 up from being
// sign-extended where char is signed.
uint16_t get16(const char* p) {
    return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}

// A decimal of 1 to 5 digits, at most `most`, taken from the front of `text`.
bool take_number(std::string_view& text, uint32_t most, uint32_t& out) {
    // The loop reads up to six digits so that a sixth one is seen and refused; six digits still
    // fit in 32 bits. On failure neither `text` nor `out` changes. Leading zeros pass here.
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

std::string redis_shown_bytes(std::string_view bytes) {
    std::string s;
    // Bytes from 0x80 up become '?' whether char is signed or not, so the result is plain ASCII of
    // at most 43 characters.
    for (char c : bytes.substr(0, 40)) s += c >= 0x20 && c < 0x7F ? c : '?';
    if (bytes.size() > 40) s += "...";
    return s;
}

int redis_check_name(std::string_view name, std::string& why) {
    if (name.empty()) return damaged(why, "an empty tag name");
    if (name.size() > REDIS_MAX_NAME) return damaged(why, "a tag name of " + std::to_string(name.size()) + " bytes");
    // The cast matters: with a signed char, bytes from 0x80 up would be negative and count as
    // control characters. As it is, UTF-8 names pass.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '[' || c == ']')
            return damaged(why, "tag name '" + redis_shown_bytes(name) + "' holds a character a name cannot");
    return KN_OK;
}

// Unlike a name, a text may be empty and may hold brackets.
int redis_check_text(std::string_view text, std::string& why) {
    if (text.size() > REDIS_MAX_NAME) return damaged(why, "a text of " + std::to_string(text.size()) + " bytes");
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return damaged(why, "text '" + redis_shown_bytes(text) + "' holds a control character");
    return KN_OK;
}

// The space after the capacity is required even without dimensions: "0 5 0 " is a plain tag at
// index 5. "4 10 0 3,4" has 12 elements and holds indexes 10 to 21. On failure `out` may be partly
// filled and must not be used.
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
    uint32_t count = 1;
    while (!rest.empty()) {
        uint32_t d = 0;
        // For "3," the comma is consumed and nothing is left, which would end the loop as if the
        // list were complete; the look at the last character of `text` refuses it.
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
    // The range is half open: first 65534 with one element ends at 65535 and passes, first 65535
    // does not.
    if (first + count > REDIS_MAX_INDEXES)
        return damaged(why, bad + "reaches beyond index " + std::to_string(REDIS_MAX_INDEXES - 1));
    out.name = std::string(name);
    out.type = static_cast<uint16_t>(type);
    out.first = static_cast<uint16_t>(first);
    out.capacity = static_cast<uint16_t>(cap);
    out.count = count;
    return KN_OK;
}

// Entries are taken in the given order, and the earlier one wins a clash over a name or an index.
// The maps hold views into `entries`, which must not change during the call.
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
        // A name is claimed as soon as its definition decodes, so a second entry counts as a
        // duplicate even if the first is then dropped for overlapping.
        if (!seen.emplace(name, true).second) {
            damaged_out.emplace_back(name, "named twice in the creation order");
            continue;
        }
        auto& used = taken[d.type];
        const uint32_t end = d.first + d.count;
        // The entry starting at or before this one's end, if it reaches into it.
        auto after = used.lower_bound(end);
        // One neighbour is enough: held ranges never overlap, so the last one starting before
        // `end` also reaches furthest. With 10 to 21 held (end 22), a tag at 20 with 5 elements is
        // refused since 22 > 20, while one at 22 fits.
        if (after != used.begin()) {
            auto prev = std::prev(after);
            if (prev->second.first > d.first) {
                damaged_out.emplace_back(name, "overlaps tag " + std::string(prev->second.second));
                continue;
            }
        }
        // The stored view is of the entry's name, not of d.name, because `d` is moved away on the
        // next line.
        used.emplace(d.first, std::make_pair(end, std::string_view(name)));
        out.push_back(std::move(d));
    }
}

int redis_check_value(uint16_t type, std::string_view bytes, std::string& why) {
    static constexpr size_t SIZE[TT_COUNT] = {2, 2, 8, 0, 4, 0};
    // This has to come before SIZE is indexed, since the type may be any 16-bit number. A type
    // whose size is 0 takes only an empty value; messages are settled before the table is used.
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

int redis_decode_head(std::string_view head, size_t total, MbxMessage& out, std::string& why) {
    // Refusing a short total here keeps the unsigned subtraction below from wrapping round.
    if (head.size() != REDIS_HEAD_BYTES || total < REDIS_HEAD_BYTES)
        return damaged(why, "a message of " + std::to_string(std::min(head.size(), total)) + " bytes, shorter than its " +
                                std::to_string(REDIS_HEAD_BYTES) + "-byte head");
    if (total > REDIS_MAX_MESSAGE) return damaged(why, "a message of " + std::to_string(total) + " bytes");
    const char* p = head.data();
    const uint16_t length = get16(p);
    // An entry of 20 bytes must say 4 here. `out` is first written after this last check, so a
    // refused head leaves it untouched.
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

int redis_decode_message(std::string_view bytes, MbxMessage& out, std::string_view& data, std::string& why) {
    // substr() stops at the end of short input, so a cut-off entry reaches the head check with its
    // real size and is refused there. `data` is set only on success and is valid as long as the
    // stored bytes are.
    if (int r = redis_decode_head(bytes.substr(0, REDIS_HEAD_BYTES), bytes.size(), out, why); r != KN_OK) return r;
    data = bytes.substr(REDIS_HEAD_BYTES);
    return KN_OK;
}

int redis_decode_task(std::string_view id, std::string_view name, int most, int16_t& out, std::string& why) {
    std::string_view rest = id;
    uint32_t v = 0;
    // The whole id must be digits, and leading zeros are refused, so each task has one spelling:
    // "7" passes, "07" does not, "0" does. `most` must be at least 1, or the limit would wrap to a
    // huge number.
    if (!take_number(rest, static_cast<uint32_t>(most - 1), v) || !rest.empty() || (id.size() > 1 && id[0] == '0'))
        return damaged(why, "task id '" + redis_shown_bytes(id) + "' is not 0 to " + std::to_string(most - 1));
    if (redis_check_name(name, why) != KN_OK) return damaged(why, "task " + std::string(id) + ": " + why);
    out = static_cast<int16_t>(v);
    return KN_OK;
}

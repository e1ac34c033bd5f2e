/*
 * Turns a written tag name into a tag reference by searching the sorted object table on disk.
 * obj_lookup_tag drives the whole path: it opens the table, splits the text into its parts, finds
 * the matching record and closes the table again. Subscripts stay out of the search key; they
 * become an element offset that is added to the tag index of the record found. TagNameParts
 * carries the split name to the search, and both steps refuse it unless valid holds
 * OBJ_PARTS_VALID.
 */
#include "config/obj.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>

#include "config/ct.h"

namespace {

constexpr uint32_t OBJ_LIMIT = 65534;   // largest declared size, element number, product
// One less than OBJ_LIMIT, because subscript n needs a dimension of at least n + 1 elements.
constexpr uint32_t OBJ_SUBSCRIPT_MAX = 65533;
constexpr int OBJ_NODE_MAX = 8;
constexpr int OBJ_MEMBER_MAX = 16;
constexpr int OBJ_DIMS_MAX = 16;
constexpr int OBJ_MAX_GROUPS = 16;      // more than 16 characters of dims can hold

// Letters and digits of the current locale, multi-byte aware; `extra` lists
// the other characters allowed. The first character must not be a digit.
bool valid_part(const char* s, size_t len, const char* extra) {
    std::mbstate_t st{};
    size_t i = 0;
    bool first = true;
    while (i < len) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (first && c >= '0' && c <= '9') return false;
            if (!std::isalnum(c) && !std::strchr(extra, c)) return false;
            ++i;
        } else {
            wchar_t wc;
            size_t n = std::mbrtowc(&wc, s + i, len - i, &st);
            // These results mean a NUL, an invalid sequence and a character cut off by len; none
            // gives a length to step over.
            if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return false;
            if (first && std::iswdigit(static_cast<wint_t>(wc))) return false;
            if (!std::iswalnum(static_cast<wint_t>(wc))) return false;
            i += n;
        }
        first = false;
    }
    return true;
}

// dst needs max + 1 bytes, the last for the terminator. An empty part is accepted, and a refused
// one leaves dst untouched.
bool store_part(char* dst, int max, const char* s, size_t len, const char* extra) {
    if (len > static_cast<size_t>(max)) return false;
    if (!valid_part(s, len, extra)) return false;
    std::memcpy(dst, s, len);
    dst[len] = '\0';
    return true;
}

// Number groups "[n][m]..." of a text, left to right; false when the text is
// not one or more groups with nothing between or around them.
bool parse_groups(const char* s, size_t len, uint32_t* out, int* count) {
    *count = 0;
    size_t i = 0;
    if (len == 0) return false;
    while (i < len) {
        if (s[i] != '[') return false;
        ++i;
        uint32_t v = 0;
        size_t digits = 0;
        while (i < len && s[i] >= '0' && s[i] <= '9') {
            // Digits stop counting once v is past the limit, so v stays at most 655349 and cannot
            // wrap back into range. A group of 70000 is stored as 65535, which both callers
            // refuse.
            if (v <= OBJ_LIMIT) v = v * 10 + static_cast<uint32_t>(s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || i >= len || s[i] != ']') return false;
        ++i;
        if (*count >= OBJ_MAX_GROUPS) return false;
        out[(*count)++] = v > OBJ_LIMIT ? OBJ_LIMIT + 1 : v;
    }
    return true;
}

bool store_dims(TagNameParts* p, const char* s, size_t len) {
    if (len > static_cast<size_t>(OBJ_DIMS_MAX)) return false;
    uint32_t groups[OBJ_MAX_GROUPS];
    int n = 0;
    if (!parse_groups(s, len, groups, &n)) return false;
    uint64_t product = 1;
    for (int k = 0; k < n; ++k) {
        if (groups[k] > OBJ_SUBSCRIPT_MAX) return false;
        // The product is the size of the smallest array that holds this element: [2][3] gives 3 *
        // 4 = 12.
        product *= groups[k] + 1;
        if (product > OBJ_LIMIT) return false;
    }
    std::memcpy(p->dims, s, len);
    p->dims[len] = '\0';
    return true;
}

// node ":" name "." member, as the object table spells a full tag name.
size_t build_key(const TagNameParts* p, char* key, size_t size) {
    // n also counts characters that no longer fit, so the result tells the caller that the key was
    // cut: with a 33-byte buffer, a return of 33 or more means too long.
    size_t n = 0;
    auto add = [&](const char* s) {
        for (; *s; ++s) {
            if (n + 1 < size) key[n] = *s;
            ++n;
        }
    };
    if (p->node[0]) {
        add(p->node);
        add(":");
    }
    add(p->name);
    if (p->member[0]) {
        add(".");
        add(p->member);
    }
    key[n + 1 < size ? n : size - 1] = '\0';
    return n;
}

// The object table's comparison: unsigned bytes up to the first NUL, at most
// OBJ_KEY_MAX of them. >0 when the key is greater than the record's name.
int compare_name(const char* key, const uint8_t* record) {
    // A name that fills its whole field has no NUL of its own, so the comparison uses a terminated
    // copy.
    char name[OBJ_KEY_MAX + 1];
    std::memcpy(name, record + OBJ_NAME_OFFSET, OBJ_KEY_MAX);
    name[OBJ_KEY_MAX] = '\0';
    return std::strncmp(key, name, OBJ_KEY_MAX);
}

struct CloseOnExit {
    CtFile* f;
    ~CloseOnExit() { ct_close(f); }
};

}  // namespace

// On CT_OK the caller has to close the file; after a failure it must not, as that is done here.
// Only the first table's record length is checked, so obj_find_tag checks each table it visits.
int obj_open_table(CtFile* f) {
    if (!f) return CT_ERR_ARG;
    int r = ct_open(f, "{FLAPP}", "ct/object.ct");
    if (r != CT_OK) return r;
    r = ct_select_table(f, 0);
    if (r == CT_OK && f->entry.record_len != OBJ_RECORD_LEN) r = CT_ERR_RANGE;
    if (r != CT_OK) ct_close(f);
    return r;
}

// Splits the text in one pass: a part is stored when the separator that ends it is reached, the
// last one after the loop. PLC:motor[2].speed gives node PLC, name motor, dims [2] and member
// speed. The caller must set valid beforehand. A refusal midway leaves the parts stored so far, so
// use them only after a result of 0.
int obj_parse_name(TagNameParts* parts, const char* text) {
    if (!parts || parts->valid != OBJ_PARTS_VALID || !text) return -1;
    std::memset(parts, 0, sizeof *parts);
    parts->valid = OBJ_PARTS_VALID;
    size_t len = strnlen(text, OBJ_NAME_MAX + 1);
    if (len > static_cast<size_t>(OBJ_NAME_MAX)) return -1;

    size_t seg = 0;          // start of the current segment
    bool node = false, subscript = false, member = false, name_stored = false;
    size_t sub_start = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c == ':') {
            if (node || subscript || member || i == seg) return -1;
            if (!store_part(parts->node, OBJ_NODE_MAX, text + seg, i - seg, "@$_")) return -1;
            node = true;
            seg = i + 1;
        } else if (c == '[') {
            if (member) return -1;
            if (subscript) continue;  // part of the subscript text
            if (!store_part(parts->name, OBJ_KEY_MAX, text + seg, i - seg, "@$_.")) return -1;
            name_stored = true;
            subscript = true;
            sub_start = i;
        } else if (c == '.') {
            if (member || i + 1 >= len) return -1;
            if (subscript) {
                if (!store_dims(parts, text + sub_start, i - sub_start)) return -1;
            } else {
                if (!store_part(parts->name, OBJ_KEY_MAX, text + seg, i - seg, "@$_.")) return -1;
                name_stored = true;
            }
            member = true;
            seg = i + 1;
        }
    }
    if (!subscript && !member) {
        if (!store_part(parts->name, OBJ_KEY_MAX, text + seg, len - seg, "@$_.")) return -1;
        name_stored = true;
    } else if (subscript && !member) {
        if (!store_dims(parts, text + sub_start, len - sub_start)) return -1;
    } else if (member) {
        if (!store_part(parts->member, OBJ_MEMBER_MAX, text + seg, len - seg, "@$_")) return -1;
    }
    // A text such as [1], or a node with nothing after its colon, gets this far with an empty
    // name.
    if (!name_stored || parts->name[0] == '\0') return -1;
    char key[OBJ_KEY_MAX + 1];
    // Parts that fit one by one can be too long together: a node of 8, a name of 20 and a member
    // of 3 make 33 with the two separators, one over the limit.
    if (build_key(parts, key, sizeof key) > static_cast<size_t>(OBJ_KEY_MAX)) return -1;
    return 0;
}

// Counts elements with the last subscript running fastest: [1][2] in an object of [4][3] gives 2 +
// 1 * 3 = 5. Both texts need the same number of groups, and *offset is written only on success.
int obj_element_offset(const char* dims, const char* object_dims, uint16_t* offset) {
    if (!dims || !object_dims || !offset) return -1;
    size_t dlen = std::strlen(dims);
    size_t olen = std::strlen(object_dims);
    if (dlen == 0) {
        if (olen != 0) return -1;  // an array named without subscripts
        *offset = 0;
        return 0;
    }
    uint32_t subs[OBJ_MAX_GROUPS], sizes[OBJ_MAX_GROUPS];
    int ns = 0, nd = 0;
    if (!parse_groups(dims, dlen, subs, &ns)) return -1;
    if (olen == 0 || !parse_groups(object_dims, olen, sizes, &nd)) return -1;
    if (ns != nd) return -1;
    uint64_t multiplier = 1, sum = 0;
    for (int k = ns - 1; k >= 0; --k) {
        // A dimension of size 0 fails here too, since no subscript is below it.
        if (sizes[k] > OBJ_LIMIT || subs[k] >= sizes[k]) return -1;
        sum += subs[k] * multiplier;
        if (sum > OBJ_LIMIT) return -1;
        // Saturates: once past the limit any further nonzero subscript fails.
        multiplier = multiplier * sizes[k];
        if (multiplier > OBJ_LIMIT + 1) multiplier = OBJ_LIMIT + 1;
    }
    *offset = static_cast<uint16_t>(sum);
    return 0;
}

// Relies on names ascending in byte order within each table and from one table to the next. The
// last record of a table then decides: a greater key moves on to the next table, a smaller one is
// searched for by halving in this one.
int obj_find_tag(CtFile* f, const TagNameParts* parts, TagRef* out) {
    if (!f || !parts || parts->valid != OBJ_PARTS_VALID || !out) return -1;
    char key[OBJ_KEY_MAX + 1];
    if (build_key(parts, key, sizeof key) > static_cast<size_t>(OBJ_KEY_MAX)) return -1;

    uint8_t rec[OBJ_RECORD_LEN];
    bool found = false;
    for (uint32_t n = 0; n < f->table_count && !found; ++n) {
        if (ct_select_table(f, n) != CT_OK) return -1;
        uint32_t count = f->entry.record_count;
        // Records are read into a fixed buffer: a table of another layout is
        // refused rather than read past it.
        if (count == 0 || f->entry.record_len != OBJ_RECORD_LEN) return -1;
        if (ct_read_record(f, rec, count - 1) != CT_OK) return -1;
        int c = compare_name(key, rec);
        if (c == 0) {
            found = true;
            break;
        }
        if (c > 0) continue;
        // The key belongs in this table or nowhere.
        uint32_t lo = 0, hi = count - 1;  // search [lo, hi); the last record is known greater
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (ct_read_record(f, rec, mid) != CT_OK) return -1;
            c = compare_name(key, rec);
            if (c == 0) {
                found = true;
                break;
            }
            if (c < 0) hi = mid;
            else lo = mid + 1;
        }
        if (!found) return -1;
    }
    if (!found) return -1;

    // Both ways of finding the key leave the matching record in rec. Its dims are copied so that
    // they end in a NUL even when the field is full.
    char object_dims[OBJ_DIMS_SIZE + 1];
    std::memcpy(object_dims, rec + OBJ_DIMS_OFFSET, OBJ_DIMS_SIZE);
    object_dims[OBJ_DIMS_SIZE] = '\0';
    uint16_t element = 0;
    if (obj_element_offset(parts->dims, object_dims, &element) != 0) return -1;
    TagRef tag;
    tag.type = static_cast<uint16_t>(rec[OBJ_TAG_OFFSET] | (rec[OBJ_TAG_OFFSET + 1] << 8));
    tag.index = static_cast<uint16_t>(rec[OBJ_TAG_OFFSET + 2] | (rec[OBJ_TAG_OFFSET + 3] << 8));
    // Array elements have consecutive tag indexes: 100 in the record and element 5 give 105.
    tag.index = static_cast<uint16_t>(tag.index + element);
    *out = tag;
    return 0;
}

int obj_lookup_tag(const char* name, TagRef* out) {
    if (!name || !out) return -1;
    CtFile f{};
    if (obj_open_table(&f) != CT_OK) return -1;
    // Set up only after a successful open, so that a failed obj_open_table is not followed by a
    // second close.
    CloseOnExit closer{&f};
    std::unique_ptr<TagNameParts> parts(new (std::nothrow) TagNameParts{});
    if (!parts) return -1;
    parts->valid = OBJ_PARTS_VALID;
    int r = -1;
    if (obj_parse_name(parts.get(), name) == 0 && obj_find_tag(&f, parts.get(), out) == 0) r = 0;
    parts->valid = 0;
    return r;
}

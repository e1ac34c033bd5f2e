// Creating the application's tags from its object table.
#include <algorithm>
#include <cstring>
#include <vector>

#include "config/ct.h"
#include "config/obj.h"
#include "embedded/embedded.h"

namespace {

// Bytes 32..33 of an object record: the text capacity of a message tag
// (0 = the kernel's default). The task never reads them.
constexpr size_t OBJ_CAPACITY_AT = 32;
constexpr uint16_t DEFAULT_CAPACITY = 255;
constexpr size_t MAX_DIMS = 16;

uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

struct Object {
    std::string name;
    std::vector<uint16_t> dims;
    TagRef tag{};
    uint16_t capacity = 0;
};

// "[10][4]" -> {10, 4}; "" -> {}; false for anything else.
bool parse_dims(const char* s, std::vector<uint16_t>& out) {
    out.clear();
    while (*s) {
        if (*s != '[' || out.size() >= MAX_DIMS) return false;
        ++s;
        uint32_t v = 0;
        const char* start = s;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + static_cast<uint32_t>(*s - '0');
            if (v > 0xFFFF) return false;
            ++s;
        }
        if (s == start || *s != ']' || v == 0) return false;
        ++s;
        out.push_back(static_cast<uint16_t>(v));
    }
    return true;
}

int read_objects(CtFile& f, std::vector<Object>& out) {
    uint8_t rec[OBJ_RECORD_LEN];
    for (uint32_t n = 0; n < f.table_count; ++n) {
        int r = ct_select_table(&f, n);
        if (r != CT_OK) return r;
        if (f.entry.record_len != OBJ_RECORD_LEN) return CT_ERR_RANGE;
        for (uint32_t k = 0; k < f.entry.record_count; ++k) {
            if ((r = ct_read_record(&f, rec, k)) != CT_OK) return r;
            Object o;
            const char* name = reinterpret_cast<const char*>(rec + OBJ_NAME_OFFSET);
            o.name.assign(name, strnlen(name, OBJ_KEY_MAX));
            char dims[OBJ_DIMS_SIZE + 1];
            std::memcpy(dims, rec + OBJ_DIMS_OFFSET, OBJ_DIMS_SIZE);
            dims[OBJ_DIMS_SIZE] = '\0';
            if (o.name.empty() || !parse_dims(dims, o.dims)) return EMBEDDED_OBJ_ERR_TAG;
            o.tag = TagRef{u16_at(rec + OBJ_TAG_OFFSET), u16_at(rec + OBJ_TAG_OFFSET + 2)};
            o.capacity = u16_at(rec + OBJ_CAPACITY_AT);
            out.push_back(std::move(o));
        }
    }
    return CT_OK;
}

}  // namespace

int EmbeddedKernel::load_object_table(const std::string& path) {
    CtFile f{};
    int r = ct_open(&f, nullptr, path.c_str());
    if (r != CT_OK) return r;
    std::vector<Object> objects;
    r = read_objects(f, objects);
    int c = ct_close(&f);
    if (r != CT_OK) return r;
    if (c != CT_OK) return c;

    // The kernel numbers the tags of each type in the order they are made;
    // making them in the order of their recorded indices gives each exactly
    // its recorded reference, or shows at once that the table does not fit.
    std::stable_sort(objects.begin(), objects.end(), [](const Object& a, const Object& b) {
        return a.tag.type != b.tag.type ? a.tag.type < b.tag.type : a.tag.index < b.tag.index;
    });
    for (const Object& o : objects) {
        if (o.tag.type >= TT_COUNT) return EMBEDDED_OBJ_ERR_TAG;
        uint16_t capacity = o.capacity != 0 ? o.capacity : DEFAULT_CAPACITY;
        TagRef got = add_tag(o.name, o.tag.type, o.dims, capacity);
        if (got != o.tag) return EMBEDDED_OBJ_ERR_TAG;
    }
    return CT_OK;
}

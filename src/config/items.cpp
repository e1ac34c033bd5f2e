// What one CT item record maps: one item, or a run of consecutive array
// elements, with its place, data type, bit description and text buffer.
#include "config/items.h"

#include <algorithm>
#include <cstring>

#include "conv/dtype.h"

namespace {

uint16_t item_time_bit_desc(int16_t length) {
    if (length <= 2) return 0x0400;
    if (length <= 4) return 0x0600;
    if (length <= 8) return 0x0800;
    return 0x0B00;
}

// Reads the decimal number at s (no sign), advancing s.
uint64_t item_read_number(const char*& s) {
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu + 1ull;  // stays "too large" without overflowing
        ++s;
    }
    return v;
}

}  // namespace

uint16_t item_bit_desc(uint16_t code, uint16_t bit) {
    const DtypeRow* row = conv_dtype(code);
    if (!row) return 0;
    return row->shape == DtShape::bit ? static_cast<uint16_t>(row->bit_desc + bit) : row->bit_desc;
}

constexpr int ITEM_MAX_DIMS = 5;

uint32_t item_array_remaining(const char* tag_name, const char* tag_dims) {
    const char* bracket = std::strchr(tag_name, '[');
    if (!bracket) return 1;

    uint64_t sizes[ITEM_MAX_DIMS] = {};
    int dims = 0;
    const char* s = tag_dims;
    while (true) {
        // A dimension of more than five is outside the configuration's form.
        if (dims == ITEM_MAX_DIMS) return 0;
        sizes[dims++] = item_read_number(s);
        const char* comma = std::strchr(s, ',');
        if (!comma) break;
        s = comma + 1;
    }
    uint64_t product = 1;
    for (int d = 0; d < dims; ++d) {
        product *= sizes[d];
        if (product > 0xFFFFFFFFu) product = 0xFFFFFFFFu + 1ull;
    }

    uint64_t x = 0;
    int d = 0;
    const char* p = bracket;
    while (p) {
        ++p;
        while (*p && !(*p >= '0' && *p <= '9')) ++p;
        // A subscript without digits cannot name an element.
        if (!*p) return 0;
        x += item_read_number(p);
        if (d + 1 < dims) x *= sizes[d + 1];
        if (x > 0xFFFFFFFFu) return 0;
        ++d;
        p = std::strchr(p, '[');
    }
    return x < product ? static_cast<uint32_t>(product - x) : 0;
}

CfgItemResult cfg_add_record_items(CfgItems& out, const CtItemRecord& rec, uint16_t t, DataSet* ds,
                                   const DtContext& dt, void* (*alloc)(size_t bytes)) {
    std::vector<ItemDef>& items = out.items;
    const uint32_t e = item_array_remaining(rec.tag_name, rec.tag_dims);
    if (e == 0) return {CfgItemFault::array, 0};
    uint32_t mapped = 1;
    if (e >= 2) {
        if (rec.element_count > e) return {CfgItemFault::array, 0};
        mapped = rec.element_count;
    }
    // The block update collects a block's tags in lists of CFG_TABLE_SIZE entries.
    if (items.size() + mapped > CFG_TABLE_SIZE) return {CfgItemFault::items_max, mapped};

    const uint32_t first_index = static_cast<uint32_t>(items.size());
    uint16_t o = rec.offset;
    uint16_t bit = rec.bit_or_length;
    TagRef g = rec.item_tag;
    for (uint32_t k = 0; k < mapped; ++k) {
        ItemDef it{};
        it.data_set_index = static_cast<uint16_t>(ds->index);
        it.tag_type = t;
        it.offset = o;
        it.bit_or_length = bit;
        it.data_type = rec.data_type;
        it.continuation = k == 0 ? 0 : 1;
        it.first_offset = k == 0 ? o : items[first_index].first_offset;
        if (o < out.start_address) out.start_address = o;
        if (o > out.hi) out.hi = o;

        const uint16_t code = rec.data_type;
        const DtypeRow* row = conv_dtype(code);
        if (!row) return {CfgItemFault::conversion, mapped};
        it.bit_desc = item_bit_desc(code, bit);
        if (row->time_text) bit = 80;
        if (row->time_layout >= 0) {
            const TimeLayout& layout = dt.time_layouts[row->time_layout];
            it.bit_or_length = static_cast<uint16_t>(layout.field_count);
            it.bit_desc = item_time_bit_desc(layout.field_count);
        }

        uint8_t slot[TAG_VALUE_BYTES] = {};
        if (t == TT_MESSAGE) {
            // A string item's text is as long as its field; every other code
            // produces a text of its own (a number, a date), which needs room
            // for any value whatever its bit number says.
            uint16_t size = row->kind == TT_MESSAGE ? bit : std::max<uint16_t>(bit, ITEM_TEXT_MIN);
            it.text_size = size;
            it.text = alloc ? static_cast<char*>(alloc(static_cast<size_t>(size) + 1)) : nullptr;
            if (!it.text) return {CfgItemFault::memory, mapped};
            val_set_text(slot, it.text, size, size);
        }
        const uint32_t vsize = TAG_VALUE_SIZE[t];
        out.values.insert(out.values.end(), slot, slot + vsize);

        out.tags.push_back(g);
        items.push_back(it);
        ++g.index;
        if (row->shape == DtShape::bit)
            ++bit;
        else
            ++o;
    }
    return {CfgItemFault::none, mapped};
}

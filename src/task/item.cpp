// Item tables: one CT record maps one item, or a run of consecutive array
// elements; each item gets its place in the block's per-item arrays.
#include "task/item.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/ct.h"
#include "config/records.h"
#include "conv/plan.h"
#include "conv/records.h"
#include "imx/ds.h"
#include "imx/records.h"
#include "runtime/msg.h"
#include "imx/state.h"
#include "runtime/state.h"
#include "task/task.h"
#include "runtime/trig.h"

namespace {

template <class... Args>
[[noreturn]] void item_fail(const char* key, int level, const Args&... args) {
    TaskContext& ctx = task_state().task;
    msg_report(ctx, key, level, args...);
    task_exit(ctx, 1);
}

// Headers are read whole; anything beyond this is no item table header.
constexpr uint32_t ITEM_HEADER_MAX = 4096;

uint16_t item_bit_desc(uint16_t code, uint16_t bit) {
    switch (code) {
        case DTYPE_BIT: return static_cast<uint16_t>(0x0100 + bit);
        case DTYPE_LOW_BYTE: return 0x0400;
        case DTYPE_HIGH_BYTE: return 0x0408;
        case DTYPE_WORD: return 0x0600;
        case DTYPE_LONG: return 0x0800;
        case DTYPE_DOUBLE: return 0x0B00;
        case DTYPE_STRING: return 0x0C80;
        case DTYPE_FLOAT: return 0x0800;
        case DTYPE_FLOAT_EXP8: return 0x0800;
        case DTYPE_BCD_WORD: return 0x0780;
        case DTYPE_BYTE: return 0x0400;
        case DTYPE_DECADE: return 0;
        case DTYPE_WORD14: return 0;
        case DTYPE_SIGNED_FIELD: return 0;
        case DTYPE_LONG_SWAPPED: return 0x0800;
        case DTYPE_FLOAT_SWAPPED: return 0x0800;
        case DTYPE_FIXED_1_14: return 0x0600;
        case DTYPE_BCD_BYTE: return 0x0400;
        case DTYPE_BCD_WORD_B: return 0x0780;
        case DTYPE_BCD_LONG: return 0x0800;
        case DTYPE_SECONDS: return 0x0800;
        default: return 0;
    }
}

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

DataSet* item_find_data_set(const TagRef* tag) {
    const ImxRegistry& reg = imx_state().registry;
    // The index answers the first entry of the tag; an entry it does not
    // confirm sends the search through the whole list.
    if (auto it = reg.first_of_tag.find(imx_tag_key(*tag)); it != reg.first_of_tag.end()) {
        const uint32_t i = it->second;
        if (i < reg.count && i < reg.own_tags.size() && i < reg.data_sets.size() &&
            reg.own_tags[i] == *tag)
            return reg.data_sets[i];
    }
    for (uint32_t i = 0; i < reg.count && i < reg.own_tags.size(); ++i) {
        if (reg.own_tags[i] == *tag) return reg.data_sets[i];
    }
    return nullptr;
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

void item_load_table(CtFile* f) {
    TaskState& st = task_state();
    TaskContext& ctx = st.task;

    // Only the first 8 header bytes are used; a shorter header or records of
    // another length are no item table.
    const uint32_t header_len = f->entry.header_len;
    if (header_len < CT_ITEM_HEADER_LEN || header_len > ITEM_HEADER_MAX) item_fail("CTHEADER", 0);
    std::vector<uint8_t> header_bytes(header_len);
    if (ct_read_header(f, header_bytes.data()) != CT_OK) item_fail("CTHEADER", 0);
    const CtItemHeader header = ct_decode_item_header(header_bytes.data());

    DataSet* ds = item_find_data_set(&header.block_tag);
    if (!ds || !ds->block) return;
    BlockDef* b = ds->block;

    const uint32_t records = f->entry.record_count;
    b->item_count = records;
    if (records == 0) return;
    if (f->entry.record_len != CT_ITEM_RECORD_LEN) item_fail("CTRECORD", 0);

    std::vector<TagRef> tags;
    std::vector<ItemDef> items;
    std::vector<uint8_t> values;
    tags.reserve(std::min<uint32_t>(records, CFG_TABLE_SIZE));
    items.reserve(std::min<uint32_t>(records, CFG_TABLE_SIZE));

    uint16_t hi = 0;
    for (uint32_t r = 0; r < records; ++r) {
        uint8_t bytes[CT_ITEM_RECORD_LEN] = {};
        if (ct_read_record(f, bytes, r) != CT_OK) item_fail("CTRECORD", 0);
        CtItemRecord rec = ct_decode_item_record(bytes);
        rec.tag_name[sizeof rec.tag_name - 1] = '\0';
        rec.tag_dims[sizeof rec.tag_dims - 1] = '\0';
        const char* tag_name = rec.tag_name;

        uint16_t t = 0;
        // A mailbox holds no item value.
        if (kn_tag_info(&rec.item_tag, 1, &t, nullptr) == -1 || t > TT_LONG)
            item_fail("CTTAGVAL", 0, tag_name);

        const uint32_t e = item_array_remaining(rec.tag_name, rec.tag_dims);
        if (e == 0) item_fail("ARRAY", 0, tag_name);
        uint32_t mapped = 1;
        if (e >= 2) {
            if (rec.element_count > e) item_fail("ARRAY", 0, tag_name);
            mapped = rec.element_count;
        }
        // The block update collects a block's tags in lists of CFG_TABLE_SIZE entries.
        if (items.size() + mapped > CFG_TABLE_SIZE)
            item_fail("ITEMS_MAX", 0, ds->name,
                      static_cast<unsigned long>(items.size() + mapped),
                      static_cast<unsigned long>(CFG_TABLE_SIZE));

        const uint32_t first_index = static_cast<uint32_t>(items.size());
        uint16_t o = rec.offset;
        uint16_t bit = rec.bit_or_length;
        TagRef g = rec.item_tag;
        for (uint32_t k = 0; k < mapped; ++k) {
            ItemDef it{};
            it.data_set = ds;
            it.tag_type = t;
            it.offset = o;
            it.bit_or_length = bit;
            it.data_type = rec.data_type;
            it.continuation = k == 0 ? 0 : 1;
            it.first_offset = k == 0 ? o : items[first_index].first_offset;
            if (o < b->start_address) b->start_address = o;
            if (o > hi) hi = o;

            const uint16_t code = rec.data_type;
            if (code < DTYPE_BIT || code > DTYPE_MAX)
                item_fail("CTCONV", 0, ds->name, static_cast<unsigned long>(first_index));
            it.bit_desc = item_bit_desc(code, bit);
            if (code >= DTYPE_SECONDS) bit = 80;
            if (code >= DTYPE_TIME0) {
                const TimeLayout& layout = st.conv.dt.time_layouts[code - DTYPE_TIME0];
                it.bit_or_length = static_cast<uint16_t>(layout.field_count);
                it.bit_desc = item_time_bit_desc(layout.field_count);
            }

            uint8_t slot[TAG_VALUE_BYTES] = {};
            if (t == TT_MESSAGE) {
                // A string item's text is as long as its field; every other code
                // produces a text of its own (a number, a date), which needs room
                // for any value whatever its bit number says.
                uint16_t size = code == DTYPE_STRING ? bit : std::max<uint16_t>(bit, ITEM_TEXT_MIN);
                it.text_size = size;
                it.text = state_new_array<char>(static_cast<size_t>(size) + 1);
                if (!it.text) item_fail("NOMEMORY", 0);
                val_set_text(slot, it.text, size, size);
            }
            const uint32_t vsize = TAG_VALUE_SIZE[t];
            values.insert(values.end(), slot, slot + vsize);

            tags.push_back(g);
            items.push_back(it);
            ++g.index;
            if (code == DTYPE_BIT)
                ++bit;
            else
                ++o;
        }
    }

    const uint32_t n = static_cast<uint32_t>(items.size());
    b->item_count = n;
    if (n == 0) return;

    b->item_tags = state_new_array<TagRef>(n);
    b->items = state_new_array<ItemDef>(n);
    // Every item's value once, packed: what one update or block write passes.
    b->item_values = state_new_array<uint8_t>(values.size());
    if (b->flags & BLK_EXCEPTION)
        b->prev_block = state_new_array<uint8_t>(static_cast<size_t>(n) * TAG_VALUE_BYTES);
    b->item_types = state_new_array<uint16_t>(n);
    b->item_offsets = state_new_array<uint32_t>(n);
    if (!b->item_tags || !b->items || !b->item_values || !b->item_types || !b->item_offsets ||
        ((b->flags & BLK_EXCEPTION) && !b->prev_block))
        item_fail("NOMEMORY", 0);
    std::copy(tags.begin(), tags.end(), b->item_tags);
    std::copy(items.begin(), items.end(), b->items);
    std::memcpy(b->item_values, values.data(), values.size());

    if (b->flags & (BLK_EXC_WRITE_PLAIN | BLK_EXC_WRITE_FIELD)) {
        for (uint32_t i = 0; i < n; ++i) {
            void* user = &b->items[i];
            trig_register(ctx, &b->item_tags[i], &user, 1, ds_trig_exception_write);
        }
    }

    b->block_length = static_cast<uint16_t>(hi - b->start_address + 1);

    if (kn_tag_info(b->item_tags, static_cast<uint16_t>(n), b->item_types, b->item_offsets) == -1)
        item_fail("CTTAGVAL", 0, ds->name);
    if (!conv_plan_build(st.conv, b)) item_fail("NOMEMORY", 0);

    if (kn_clear_change(ctx.task_id, b->item_tags, static_cast<uint16_t>(n)) != 0)
        msg_report(ctx, "FL_CLEAR_CHG", 2, "CTLOAD", ds->name,
                   kn_last_error(ctx.task_id) + KERNEL_ERROR_OFFSET);
}

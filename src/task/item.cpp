// Item tables: the items of each record (config/items.h) get their place in
// the block's per-item arrays, their triggers and the block's plan.
#include "task/item.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/ct.h"
#include "config/items.h"
#include "config/records.h"
#include "conv/plan.h"
#include "conv/records.h"
#include "imx/ds.h"
#include "imx/records.h"
#include "imx/state.h"
#include "runtime/msg.h"
#include "runtime/state.h"
#include "runtime/trig.h"
#include "task/task.h"

namespace {

template <class... Args>
[[noreturn]] void item_fail(const char* key, int level, const Args&... args) {
    TaskContext& ctx = task_state().task;
    msg_report(ctx, key, level, args...);
    task_exit(ctx, 1);
}

// Headers are read whole; anything beyond this is no item table header.
constexpr uint32_t ITEM_HEADER_MAX = 4096;

// The items the records of the selected table map, as far as the records
// tell without the kernel (at most CFG_TABLE_SIZE): the size the load's
// arrays are given. A record that cannot be read or maps nothing counts
// nothing here; the load itself reports it.
uint32_t item_count_items(CtFile* f, uint32_t records) {
    uint64_t total = 0;
    for (uint32_t r = 0; r < records && total < CFG_TABLE_SIZE; ++r) {
        uint8_t bytes[CT_ITEM_RECORD_LEN] = {};
        if (ct_read_record(f, bytes, r) != CT_OK) break;
        CtItemRecord rec = ct_decode_item_record(bytes);
        rec.tag_name[sizeof rec.tag_name - 1] = '\0';
        rec.tag_dims[sizeof rec.tag_dims - 1] = '\0';
        const uint32_t e = item_array_remaining(rec.tag_name, rec.tag_dims);
        if (e == 1) total += 1;
        else if (e >= 2 && rec.element_count <= e) total += rec.element_count;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(total, CFG_TABLE_SIZE));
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

    // The arrays are sized once and handed to the block as they are: grown
    // by doubling and then copied, they left twice their size behind.
    const uint32_t expected = item_count_items(f, records);
    CfgItems items;
    items.tags.reserve(expected);
    items.items.reserve(expected);
    items.values.reserve(static_cast<size_t>(expected) * TAG_VALUE_SIZE[TT_DIGITAL]);
    for (uint32_t r = 0; r < records; ++r) {
        uint8_t bytes[CT_ITEM_RECORD_LEN] = {};
        if (ct_read_record(f, bytes, r) != CT_OK) item_fail("CTRECORD", 0);
        CtItemRecord rec = ct_decode_item_record(bytes);
        rec.tag_name[sizeof rec.tag_name - 1] = '\0';
        rec.tag_dims[sizeof rec.tag_dims - 1] = '\0';
        const char* tag_name = rec.tag_name;

        uint16_t t = 0;
        // A mailbox holds no item value.
        if (kn_tag_info(&rec.item_tag, 1, &t, nullptr) == -1 || !tt_is_value(t))
            item_fail("CTTAGVAL", 0, tag_name);

        const uint32_t first_index = static_cast<uint32_t>(items.items.size());
        const CfgItemResult got = cfg_add_record_items(items, rec, t, ds, st.conv.dt, state_alloc);
        switch (got.fault) {
        case CfgItemFault::none: break;
        case CfgItemFault::array: item_fail("ARRAY", 0, tag_name);
        case CfgItemFault::items_max:
            item_fail("ITEMS_MAX", 0, ds->name, static_cast<unsigned long>(first_index + got.mapped),
                      static_cast<unsigned long>(CFG_TABLE_SIZE));
        case CfgItemFault::conversion:
            item_fail("CTCONV", 0, ds->name, static_cast<unsigned long>(first_index));
        case CfgItemFault::memory: item_fail("NOMEMORY", 0);
        }
    }

    if (items.start_address < b->start_address) b->start_address = items.start_address;
    const uint32_t n = static_cast<uint32_t>(items.items.size());
    b->item_count = n;
    if (n == 0) return;

    b->item_tags = state_keep(std::move(items.tags));
    b->items = state_keep(std::move(items.items));
    // Every item's value once, packed: what one update or block write passes.
    b->item_values = state_keep(std::move(items.values));
    if (b->flags & BLK_EXCEPTION)
        b->prev_block = state_new_array<uint8_t>(static_cast<size_t>(n) * TAG_VALUE_BYTES);
    b->item_offsets = state_new_array<uint32_t>(n);
    if (!b->item_tags || !b->items || !b->item_values || !b->item_offsets ||
        ((b->flags & BLK_EXCEPTION) && !b->prev_block))
        item_fail("NOMEMORY", 0);

    if (b->flags & (BLK_EXC_WRITE_PLAIN | BLK_EXC_WRITE_FIELD)) {
        for (uint32_t i = 0; i < n; ++i) {
            void* user = &b->items[i];
            trig_register(ctx, &b->item_tags[i], &user, 1, ds_trig_exception_write);
        }
    }

    b->block_length = static_cast<uint16_t>(items.hi - b->start_address + 1);

    // The tag types travel in the tag references themselves: only the value
    // offsets are kept.
    if (kn_tag_info(b->item_tags, static_cast<uint16_t>(n), nullptr, b->item_offsets) == -1)
        item_fail("CTTAGVAL", 0, ds->name);
    if (!conv_plan_build(st.conv, b)) item_fail("NOMEMORY", 0);

    if (kn_clear_change(ctx.task_id, b->item_tags, static_cast<uint16_t>(n)) != 0)
        msg_report(ctx, "FL_CLEAR_CHG", 2, "CTLOAD", ds->name,
                   kn_last_error(ctx.task_id) + KERNEL_ERROR_OFFSET);
}

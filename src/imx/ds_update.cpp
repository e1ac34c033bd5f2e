// A received block becomes tag values: every item inside the received range is
// decoded, and all new values go out in one multi-tag write.
#include <algorithm>
#include <cstring>

#include "conv/conv.h"
#include "conv/plan.h"
#include "conv/records.h"
#include "imx/ds.h"
#include "imx/state.h"
#include "runtime/msg.h"
#include "runtime/state.h"
#include "runtime/trig.h"

namespace {

// One update of a block's tags from a received message: what the message
// carried, the mode of the pass, and what it has collected so far.
struct UpdatePass {
    DataSet* ds;
    BlockDef* b;
    TaskContext& ctx;
    const ConvContext& cx;
    DataHeader h;
    unsigned u;
    const uint8_t* data;
    uint32_t capacity;   // bytes of the data area behind the header
    uint32_t carried;    // of them, what the message really carried
    uint32_t prev_size;  // bytes of the copy of the last block
    uint32_t base, end;  // the received range of addresses
    bool protect;        // tags another task changed keep their values
    bool compare;        // only the items that differ from the last block
    uint16_t count;      // items the pass goes through
    uint16_t* changed;   // with protect: the tags another task changed
    TagRef* list;        // the tags to write
    uint16_t n = 0;      // tags listed
    uint32_t v = 0;      // bytes of their values
    // With a block of one contiguous run in compare mode, the copy of the
    // block is brought up to date as the run is compared: only the changed
    // items and the bytes outside the run are copied afterwards.
    uint32_t covered_from = 0, covered_to = 0;
};

void report_kernel(const UpdatePass& p, const char* key, bool tags) {
    const int e = kn_last_error(p.ctx.task_id) + KERNEL_ERROR_OFFSET;
    if (tags) msg_report(p.ctx, key, 2, "tags", p.ds->name, e);
    else msg_report(p.ctx, key, 2, p.ds->name, e);
}

// One item from the block into the list of tags to write, unless another
// task changed its tag meanwhile, it lies outside what came, or (compare
// mode) it is as it was.
void update_item(UpdatePass& p, uint32_t j) {
    BlockDef* b = p.b;
    const ItemDef& item = b->items[j];
    if (p.protect && p.changed[j]) {
        // Another task changed this tag meanwhile: keep its value and its change.
        if (kn_set_change(p.ctx.task_id, &b->item_tags[j], 1) != 0) report_kernel(p, "FL_SET_CHG", false);
        return;
    }
    const uint32_t a = item.offset;
    if (a < p.base || a >= p.end) return;
    const uint16_t rel = b->address_mode == 1 ? static_cast<uint16_t>(a - p.h.start) : static_cast<uint16_t>(a);
    // Kept wide: an item 64 KiB or more into the block must not wrap round to its start.
    const uint32_t off = p.u == 0 ? rel / 8u : uint32_t{rel} * p.u;
    const uint32_t extent = conv_item_extent(&item, p.u);
    if (off + extent > p.carried) return;

    // Bytes beyond the copy of the last block cannot be compared: they count as changed.
    if (p.compare && off + extent <= p.prev_size) {
        ConvFault fault;
        const int differs = conv_compare_item(p.cx, b->prev_block + off, p.data + off, &item, &fault);
        ds_report_fault(&item, fault);
        if (differs == 0) return;
    }

    // A message slot always points at the item's own text, so that a value the
    // decoder leaves alone still names a valid buffer.
    TagValue value{};
    const uint32_t size = TAG_VALUE_SIZE[item.tag_type];
    if (item.tag_type == TT_MESSAGE) {
        if (!item.text) return;
        val_set_text(value.bytes, item.text, item.text_size, static_cast<uint16_t>(strnlen(item.text, item.text_size)));
    }
    p.list[p.n] = b->item_tags[j];
    ds_report_fault(&item, conv_decode_item(p.cx, &value, p.data + off, &item));
    std::memcpy(b->item_values + p.v, value.bytes, size);
    p.v += size;
    ++p.n;
}

// The block's compiled runs: word and long runs in one loop each, the rest
// item by item. True when every item was taken in order, so that the tags
// written are the block's own runs, which the kernel need not look into.
bool update_runs(UpdatePass& p) {
    BlockDef* b = p.b;
    const bool msb = (p.h.control & CTL_MSB_FIRST) != 0;
    const uint32_t sub = b->address_mode == 1 ? p.h.start : 0;
    // A block of word and long runs only, each received whole, lists no tags.
    bool whole = !p.compare && b->tag_runs && b->plan_all_fast;
    for (uint32_t r = 0; whole && r < b->plan_run_count; ++r)
        whole = conv_run_whole(b->plan[r], p.base, p.end, sub, p.u, p.carried);
    for (uint32_t r = 0; r < b->plan_run_count; ++r) {
        const PlanRun& run = b->plan[r];
        if (run.kind == RUN_ITEMS) {
            for (uint32_t j = run.first; j < run.first + run.count; ++j) update_item(p, j);
            continue;
        }
        const RunSpan span = whole ? RunSpan{0, run.count} : conv_run_span(run, p.base, p.end, sub, p.u, p.carried);
        if (span.from >= span.to) continue;
        const uint32_t off = (run.offset + span.from * run.step - sub) * p.u;
        const uint32_t size = conv_run_extent(run);
        const bool refresh = p.compare && b->prev_block && b->plan_run_count == 1 && run.step * p.u == size;
        const uint32_t got = conv_run_decode(run, b, span, p.data, off, run.step * p.u, msb,
                                             p.compare ? b->prev_block : nullptr, p.prev_size, refresh,
                                             whole ? nullptr : p.list + p.n, b->item_values + p.v);
        if (refresh && off < p.prev_size) {
            p.covered_from = off;
            p.covered_to = off + size * std::min(span.to - span.from, (p.prev_size - off) / size);
        }
        p.n = static_cast<uint16_t>(p.n + got);
        p.v += got * size;
    }
    return !p.compare && b->tag_runs && p.n == b->item_count;
}

// All new values in one write; with protection, the task's own writes are
// no changes by others.
void update_write(UpdatePass& p, bool as_runs) {
    BlockDef* b = p.b;
    const int16_t id = p.ctx.task_id;
    if (p.n > 0 && (as_runs ? kn_write_tag_runs(id, b->tag_runs, b->tag_run_count, b->item_values)
                            : kn_write_tags(id, p.list, p.n, b->item_values)) != 0)
        report_kernel(p, "FL_WRITE", true);
    if (p.protect && kn_clear_change(id, p.list, p.n) != 0) report_kernel(p, "FL_CLEAR_CHG", true);
}

// The copy of the block the next pass compares with: what the run did not
// already bring up to date.
void update_keep_copy(const UpdatePass& p) {
    BlockDef* b = p.b;
    if (!b->prev_block) return;
    const uint32_t copy = std::min(p.prev_size, p.capacity);
    if (p.covered_to > p.covered_from) {
        std::memcpy(b->prev_block, p.data, std::min(p.covered_from, copy));
        if (p.covered_to < copy) std::memcpy(b->prev_block + p.covered_to, p.data + p.covered_to, copy - p.covered_to);
    } else {
        std::memcpy(b->prev_block, p.data, copy);
    }
}

}  // namespace

void ds_update_tags(DataSet* ds) {
    TaskState& st = task_state();
    BlockDef* b = ds->block;
    uint8_t* buffer = ds->msg.data ? ds->msg.data : ds->default_buffer.data;
    const uint16_t capacity = ds->msg.data ? ds->msg.capacity : ds->default_buffer.capacity;
    if (!b || !buffer || capacity < DATA_HEADER_SIZE) return;

    const DataHeader h = hdr_get(buffer);
    const uint32_t base = b->address_mode == 1 ? h.start : 0;
    const uint32_t area = capacity - DATA_HEADER_SIZE;
    UpdatePass p{
        .ds = ds,
        .b = b,
        .ctx = st.task,
        .cx = st.conv,
        .h = h,
        .u = ctl_unit_size(h.control),
        .data = buffer + DATA_HEADER_SIZE,
        .capacity = area,
        // Only the bytes the message really carried count, whatever its header claims.
        .carried = std::min<uint32_t>(ds->msg.length > DATA_HEADER_SIZE ? ds->msg.length - DATA_HEADER_SIZE : 0, area),
        .prev_size = b->item_count * static_cast<uint32_t>(TAG_VALUE_BYTES),
        .base = base,
        .end = base + h.unit_count,
        .protect = (b->flags & (BLK_EXC_WRITE_PLAIN | BLK_EXC_WRITE_FIELD)) != 0,
        .compare = (b->flags & BLK_EXCEPTION) && b->first_pass == 0,
        .count = static_cast<uint16_t>(std::min<uint32_t>(b->item_count, CFG_TABLE_SIZE)),
        .changed = imx_state().work.change_list,
        .list = imx_state().work.write_tag_list,
    };
    if (!p.list || (p.protect && !p.changed)) return;
    if (p.protect &&
        trig_read_changes(static_cast<uint16_t>(p.ctx.task_id), b->item_tags, p.count, p.changed) == -1) {
        report_kernel(p, "FL_GET_CHG", false);
        return;
    }

    bool as_runs = false;
    if (b->plan && !p.protect && p.u != 0 && p.count == b->item_count) {
        as_runs = update_runs(p);
    } else {
        for (uint16_t j = 0; j < p.count; ++j) update_item(p, j);
    }
    msg_debug(p.ctx, "Update %d changed tags of %d total", 9, static_cast<int>(p.n), static_cast<int>(b->item_count));

    update_write(p, as_runs);
    if (p.n > 0 && (b->flags & BLK_EXCEPTION)) {
        b->first_pass = 0;
        update_keep_copy(p);
    }
}

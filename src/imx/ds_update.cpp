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

void ds_update_tags(DataSet* ds) {
    TaskState& st = task_state();
    TaskContext& ctx = st.task;
    BlockDef* b = ds->block;
    uint8_t* buffer = ds->msg.data ? ds->msg.data : ds->default_buffer.data;
    const uint16_t capacity = ds->msg.data ? ds->msg.capacity : ds->default_buffer.capacity;
    if (!b || !buffer || capacity < DATA_HEADER_SIZE) return;

    const DataHeader h = hdr_get(buffer);
    const unsigned u = ctl_unit_size(h.control);
    const uint8_t* data = buffer + DATA_HEADER_SIZE;
    // Only the bytes the message really carried count, whatever its header claims.
    const uint32_t carried =
        std::min<uint32_t>(ds->msg.length > DATA_HEADER_SIZE ? ds->msg.length - DATA_HEADER_SIZE : 0,
                           capacity - DATA_HEADER_SIZE);
    const uint32_t prev_size = b->item_count * static_cast<uint32_t>(TAG_VALUE_BYTES);

    const uint32_t base = b->address_mode == 1 ? h.start : 0;
    const uint32_t end = base + h.unit_count;
    const bool protect = (b->flags & (BLK_EXC_WRITE_PLAIN | BLK_EXC_WRITE_FIELD)) != 0;
    const bool compare = (b->flags & BLK_EXCEPTION) && b->first_pass == 0;
    const uint16_t count = static_cast<uint16_t>(std::min<uint32_t>(b->item_count, CFG_TABLE_SIZE));

    uint16_t* changed = imx_state().work.change_list;
    TagRef* list = imx_state().work.write_tag_list;
    if (!list || (protect && !changed)) return;

    if (protect && trig_read_changes(static_cast<uint16_t>(ctx.task_id), b->item_tags, count, changed) == -1) {
        msg_report(ctx, "FL_GET_CHG", 2, ds->name, kn_last_error(ctx.task_id) + KERNEL_ERROR_OFFSET);
        return;
    }

    const ConvContext& cx = task_state().conv;
    uint16_t n = 0;
    uint32_t v = 0;
    auto update_item = [&](uint32_t j) {
        const ItemDef& item = b->items[j];
        if (protect && changed[j]) {
            // Another task changed this tag meanwhile: keep its value and its change.
            if (kn_set_change(ctx.task_id, &b->item_tags[j], 1) != 0)
                msg_report(ctx, "FL_SET_CHG", 2, ds->name,
                           kn_last_error(ctx.task_id) + KERNEL_ERROR_OFFSET);
            return;
        }
        const uint32_t a = item.offset;
        if (a < base || a >= end) return;
        const uint16_t rel = b->address_mode == 1 ? static_cast<uint16_t>(a - h.start)
                                                  : static_cast<uint16_t>(a);
        // Kept wide: an item 64 KiB or more into the block must not wrap round to its start.
        const uint32_t off = u == 0 ? rel / 8u : uint32_t{rel} * u;
        const uint32_t extent = conv_item_extent(&item, u);
        if (off + extent > carried) return;

        if (compare) {
            // Bytes beyond the copy of the last block cannot be compared: they count as changed.
            const bool comparable = off + extent <= prev_size;
            if (comparable) {
                ConvFault fault;
                const int differs = conv_compare_item(cx, b->prev_block + off, data + off, &item, &fault);
                ds_report_fault(&item, fault);
                if (differs == 0) return;
            }
        }

        // A message slot always points at the item's own text, so that a value the
        // decoder leaves alone still names a valid buffer.
        TagValue value{};
        const uint32_t size = TAG_VALUE_SIZE[item.tag_type];
        if (item.tag_type == TT_MESSAGE) {
            if (!item.text) return;
            val_set_text(value.bytes, item.text, item.text_size,
                         static_cast<uint16_t>(strnlen(item.text, item.text_size)));
        }
        list[n] = b->item_tags[j];
        ds_report_fault(&item, conv_decode_item(cx, &value, data + off, &item));
        std::memcpy(b->item_values + v, value.bytes, size);
        v += size;
        ++n;
    };

    // With a block of one contiguous run in compare mode, the copy of the
    // block is brought up to date as the run is compared: only the changed
    // items and the bytes outside the run are copied afterwards.
    uint32_t covered_from = 0, covered_to = 0;
    // Every item of the block taken in order: the tags written are the
    // block's own list, and with its runs the kernel need not look at them.
    bool as_runs = false;
    if (b->plan && !protect && u != 0 && count == b->item_count) {
        // The compiled runs: word and long runs in one loop each, the rest item by item.
        const bool msb = (h.control & CTL_MSB_FIRST) != 0;
        const uint32_t sub = b->address_mode == 1 ? h.start : 0;
        // A block of word and long runs only, each received whole, lists no tags.
        bool whole = !compare && b->tag_runs && b->plan_all_fast;
        for (uint32_t r = 0; whole && r < b->plan_run_count; ++r)
            whole = conv_run_whole(b->plan[r], base, end, sub, u, carried);
        for (uint32_t r = 0; r < b->plan_run_count; ++r) {
            const PlanRun& run = b->plan[r];
            if (run.kind == RUN_ITEMS) {
                for (uint32_t j = run.first; j < run.first + run.count; ++j) update_item(j);
                continue;
            }
            const RunSpan span = whole ? RunSpan{0, run.count} : conv_run_span(run, base, end, sub, u, carried);
            if (span.from >= span.to) continue;
            const uint32_t off = (run.offset + span.from * run.step - sub) * u;
            const uint32_t size = conv_run_extent(run);
            const bool refresh = compare && b->prev_block && b->plan_run_count == 1 && run.step * u == size;
            const uint32_t got = conv_run_decode(run, b, span, data, off, run.step * u, msb,
                                                 compare ? b->prev_block : nullptr, prev_size, refresh,
                                                 whole ? nullptr : list + n, b->item_values + v);
            if (refresh && off < prev_size) {
                covered_from = off;
                covered_to = off + size * std::min(span.to - span.from, (prev_size - off) / size);
            }
            n = static_cast<uint16_t>(n + got);
            v += got * size;
        }
        as_runs = !compare && b->tag_runs && n == b->item_count;
    } else {
        for (uint16_t j = 0; j < count; ++j) update_item(j);
    }

    msg_debug(ctx, "Update %d changed tags of %d total", 9, static_cast<int>(n),
              static_cast<int>(b->item_count));

    if (n > 0 && (as_runs ? kn_write_tag_runs(ctx.task_id, b->tag_runs, b->tag_run_count, b->item_values)
                          : kn_write_tags(ctx.task_id, list, n, b->item_values)) != 0)
        msg_report(ctx, "FL_WRITE", 2, "tags", ds->name,
                   kn_last_error(ctx.task_id) + KERNEL_ERROR_OFFSET);

    // The task's own writes are no changes by others.
    if (protect && kn_clear_change(ctx.task_id, list, n) != 0)
        msg_report(ctx, "FL_CLEAR_CHG", 2, "tags", ds->name,
                   kn_last_error(ctx.task_id) + KERNEL_ERROR_OFFSET);

    if (n > 0 && (b->flags & BLK_EXCEPTION)) {
        b->first_pass = 0;
        const uint32_t copy = std::min<uint32_t>(prev_size, capacity - DATA_HEADER_SIZE);
        if (b->prev_block && covered_to > covered_from) {
            std::memcpy(b->prev_block, data, std::min(covered_from, copy));
            if (covered_to < copy) std::memcpy(b->prev_block + covered_to, data + covered_to, copy - covered_to);
        } else if (b->prev_block) {
            std::memcpy(b->prev_block, data, copy);
        }
    }
}

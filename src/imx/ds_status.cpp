// How each exchange of a block ends for the application: status, done and
// sync tags.
#include <algorithm>
#include <chrono>

#include "conv/dtype.h"
#include "imx/imx.h"
#include "imx/state.h"
#include "imx/ds.h"
#include "runtime/msg.h"
#include "runtime/state.h"
#include "runtime/trig.h"

namespace {
const char* const kind_texts[3] = {"read ready", "write ready", "rcv ready"};
}

// Returns TAG_NONE when the block reports no sync for this kind. The value written is kind + 1, so
// kind 0 writes 1 and not 0, which ds_on_sync would take as the acknowledgement.
int ds_report_sync(DataSet* ds, int kind) {
    TaskContext& ctx = task_state().task;
    const TagRef tag = ds->block->sync_tags[kind];
    if (!(ds->block->report_tags & (BLK_REPORT_SYNC << kind))) return TAG_NONE;

    uint8_t value[2];
    val_set_i16(value, static_cast<int16_t>(kind + 1));
    // A failed write is only reported; the callbacks below are dispatched all the same.
    if (kn_write_tags(ctx.task_id, &tag, 1, value) != 0)
        msg_report(ctx, "FL_WRITE", 2, "'sync'", ds->name,
                   kn_last_error(ctx.task_id) + KERNEL_ERROR_OFFSET);
    // Our own callbacks mark the handshake pending at once, so that replies of
    // this kind wait for the application's acknowledgement.
    return trig_dispatch_tag(ctx, &tag);
}

void ds_report_done(DataSet* ds, int kind, int16_t status) {
    TaskContext& ctx = task_state().task;
    BlockDef* b = ds->block;
    if (kind < KIND_READ || kind > KIND_RECEIVE) return;
    if (ds->counts) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        kn_counts_add(*ds->counts, kind * 2 + (status != 0 ? 1 : 0), status,
                      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }

    // Only the exchanges that bring the block's values say how good they are:
    // a write-only block's tags are its writers', whatever its reads do.
    if ((kind == KIND_READ && (b->flags & BLK_READ)) || (kind == KIND_RECEIVE && (b->flags & BLK_RECEIVE)))
        ds_report_quality(ds, status);

    if (b->report_tags & BLK_REPORT_STATUS) {
        uint8_t value[2];
        val_set_i16(value, status);
        if (kn_write_tags(ctx.task_id, &b->status_tag, 1, value) != 0)
            msg_report(ctx, "FL_WRITE", 2, "'status'", ds->name,
                       kn_last_error(ctx.task_id) + KERNEL_ERROR_OFFSET);
    }

    ds_report_sync(ds, kind);

    const TagRef done = b->done_tags[kind];
    if (b->report_tags & (BLK_REPORT_DONE << kind)) {
        uint8_t value[2];
        val_set_i16(value, 1);
        if (kn_force_write_tags(ctx.task_id, &done, 1, value) != 0)
            msg_report(ctx, "FL_F_WRITE", 2, kind_texts[kind], ds->name,
                       kn_last_error(ctx.task_id) + KERNEL_ERROR_OFFSET);
    }
}

void ds_report_quality(DataSet* ds, int16_t status) {
    ImxRegistry& reg = imx_state().registry;
    const BlockDef* b = ds->block;
    if (ds->index >= reg.count || b == nullptr || b->item_count == 0 || b->item_tags == nullptr) return;
    // No answer within the bound, the partner gone, the kernel out of reach:
    // the values are only old. Any other status is the device's or the
    // partner's own error.
    const uint8_t state = status == 0                                                       ? KN_QUALITY_GOOD
                          : status == IMX_STATUS_TIMEOUT || status == IMX_STATUS_PARTNER_GONE ||
                                    status == KN_ERR_UNREACHABLE + KERNEL_ERROR_OFFSET
                              ? KN_QUALITY_STALE
                              : KN_QUALITY_BAD;
    const int16_t shown = state == KN_QUALITY_GOOD ? 0 : status;
    ImxPending& p = reg.pending[ds->index];
    // A stale block that fails again stays stale with its first cause; one
    // that was bad stays bad until it is read again.
    if (p.quality == state && (state != KN_QUALITY_BAD || p.quality_status == shown)) return;
    if (state == KN_QUALITY_STALE && p.quality == KN_QUALITY_BAD) return;
    TaskContext& ctx = task_state().task;
    const int rc = b->tag_runs != nullptr
                       ? kn_set_quality(ctx.task_id, b->tag_runs, b->tag_run_count, state, shown)
                       : kn_set_quality_tags(ctx.task_id, b->item_tags, static_cast<uint16_t>(std::min<uint32_t>(b->item_count, 0xFFFF)), state, shown);
    if (rc != 0) return;
    p.quality = state;
    p.quality_status = shown;
}

void ds_report_bound(const ItemDef* item, unsigned unit_size) {
    // Without an item or its data set the message still goes out, with an empty name.
    const DataSet* ds = item ? conv_item_data_set(task_state().conv, *item) : nullptr;
    const char* name = ds ? ds->name : "";
    msg_report(task_state().task, "IMX_BOUND", 2, name, static_cast<int>(unit_size));
}

void ds_report_range(const ItemDef* item) {
    const DataSet* ds = item ? conv_item_data_set(task_state().conv, *item) : nullptr;
    const DtypeRow* row = item ? conv_dtype(item->data_type) : nullptr;
    msg_report(task_state().task, "IMX_RANGE", 3, ds ? ds->name : "", item ? static_cast<int>(item->offset) : 0,
               row ? row->name : "");
}

// What a data set does with each message routed to it, its read requests, and
// the callbacks of its disable and sync tags.
#include <cstring>

#include "conv/layout.h"
#include "imx/ds.h"
#include "imx/imx.h"
#include "imx/status.h"
#include "runtime/msg.h"
#include "runtime/state.h"

namespace {

TagValue ds_value_one() {
    TagValue v{};
    val_set_i16(v.bytes, 1);
    return v;
}

int16_t ds_trigger_value(const TagValue& v) { return val_i16(v.bytes); }

const uint8_t* ds_data(const DataSet* ds) {
    return ds->msg.data ? ds->msg.data : ds->default_buffer.data;
}

// Status word of an error reply. A reply too short to carry one reports -1.
int16_t ds_error_status(const DataSet* ds) {
    const uint8_t* data = ds_data(ds);
    if (!data || ds->msg.length < DATA_HEADER_SIZE + 2) return -1;
    int16_t status;
    std::memcpy(&status, data + DATA_HEADER_SIZE, sizeof status);
    return status;
}

void ds_debug_header(const char* key, int level, DataSet* ds) {
    TaskContext& ctx = task_state().task;
    if (!msg_debug_passes(ctx, level)) return;
    const uint8_t* data = ds_data(ds);
    if (!data) return;
    const DataHeader h = hdr_get(data);
    msg_debug(ctx, key, level, ds->name, static_cast<int>(ctl_unit_size(h.control)),
              (h.control & CTL_MSB_FIRST) ? 1 : 0, (h.control & CTL_BITS_FROM_LSB) ? 1 : 0,
              static_cast<int>(h.start), static_cast<int>(h.unit_count));
}

// A block read continuously keeps one read in flight: another is asked for
// only when none is outstanding, or every later reply would bring two.
void ds_read_unless_busy(DataSet* ds) {
    if ((ds->block->flags & BLK_READ_BUSY) == 0) ds_request_read(ds, ds_value_one());
}

}  // namespace

int ds_apply_answer(DataSet* ds) { return conv_fit_items(task_state().conv, ds); }

int ds_on_message(DataSet* ds) {
    TaskContext& ctx = task_state().task;
    BlockDef* b = ds->block;
    const uint16_t type = ds->msg.type & MSG_TYPE_MASK;

    // Replies of a kind whose handshake is pending stay in the mailbox until
    // the application acknowledges.
    if (((type == MSG_READ_DATA || type == MSG_READ_ERROR) && b->sync_pending[KIND_READ]) ||
        ((type == MSG_WRITE_DONE || type == MSG_WRITE_ERROR) && b->sync_pending[KIND_WRITE]) ||
        ((type == MSG_RECEIVE || type == MSG_RECEIVE_ERROR) && b->sync_pending[KIND_RECEIVE]))
        return 0;

    // An answer comes with its body taken (imx_take_answer); every other
    // message's body is taken here, once.
    if (type != MSG_ANSWER) {
        if (imx_receive_body(imx_channel(), ds) != 0) {
            msg_report(ctx, "IMX_RECV", 2, ds->name, kn_last_error(ctx.task_id) + KERNEL_ERROR_OFFSET);
            return 0;
        }
        imx_bound_replied(ds);
    }

    switch (type) {
        case MSG_ANSWER:
            ds_debug_header("DBG_QUERY", 1, ds);
            ds_apply_answer(ds);
            // One read, whether the block reads continuously, a trigger came
            // early, or both: a continuous block with a read-disable tag has
            // both, and two reads would then circulate for ever. A later
            // answer asks for none while the read it found is outstanding.
            if (ds_reads_continuously(b) || (b->flags & BLK_READ_AGAIN)) {
                b->flags &= static_cast<uint16_t>(~BLK_READ_AGAIN);
                ds_read_unless_busy(ds);
            }
            if (b->flags & BLK_WRITE_AGAIN) {
                b->flags &= static_cast<uint16_t>(~BLK_WRITE_AGAIN);
                ds_block_write(ds, ds_value_one());
            }
            break;
        case MSG_READ_DATA:
            if (b->flags & BLK_READ_BUSY) {
                b->flags &= static_cast<uint16_t>(~BLK_READ_BUSY);
                imx_bound_done(ds, KIND_READ);
                if ((b->flags & BLK_READ) && !imx_partner_unknown(ds)) {
                    ds_debug_header("DBG_READ", 2, ds);
                    // Good before the values: a new value is never shown as bad.
                    ds_report_quality(ds, 0);
                    ds_update_tags(ds);
                    ds_report_done(ds, KIND_READ, 0);
                    if (b->continuous_read) ds_request_read(ds, ds_value_one());
                }
            }
            break;
        case MSG_WRITE_DONE:
            imx_bound_done(ds, KIND_WRITE);
            msg_debug(ctx, "DBG_WRITE", 2, ds->name);
            ds_report_done(ds, KIND_WRITE, 0);
            break;
        case MSG_RECEIVE:
            if (!b->disabled[KIND_RECEIVE] && (b->flags & BLK_RECEIVE) && !imx_partner_unknown(ds)) {
                ds_debug_header("DBG_RECV", 2, ds);
                ds_report_quality(ds, 0);
                ds_update_tags(ds);
                ds_report_done(ds, KIND_RECEIVE, 0);
            }
            break;
        case MSG_READ_ERROR:
        case MSG_WRITE_ERROR:
        case MSG_RECEIVE_ERROR: {
            const int kind = type == MSG_READ_ERROR    ? KIND_READ
                             : type == MSG_WRITE_ERROR ? KIND_WRITE
                                                       : KIND_RECEIVE;
            const char* what = kind == KIND_READ ? "READ" : kind == KIND_WRITE ? "WRITE" : "RCV";
            const int16_t status = ds_error_status(ds);
            // A refused read has ended: none is outstanding any more.
            if (kind == KIND_READ) b->flags &= static_cast<uint16_t>(~BLK_READ_BUSY);
            imx_bound_done(ds, kind);
            const std::string meaning = imx_status_meaning(status);
            msg_report(ctx, "IMX_ERROR", 1, what, ds->name, static_cast<int>(status),
                       meaning.empty() ? std::string() : " (" + meaning + ")");
            ds_report_done(ds, kind, status);
            if (kind == KIND_READ && ds_reads_continuously(b)) ds_request_read(ds, ds_value_one());
            break;
        }
        default:
            msg_report(ctx, "IMX_MSG", 2, ds->name, static_cast<int>(type));
            break;
    }
    return 0;
}

int ds_request_read(DataSet* ds, TagValue trigger) {
    TaskContext& ctx = task_state().task;
    BlockDef* b = ds->block;
    if (ds_trigger_value(trigger) == 0 || b->disabled[KIND_READ]) return 0;
    if (imx_partner_unknown(ds)) {
        b->flags |= BLK_READ_AGAIN;
        return 0;
    }
    msg_debug(ctx, "DBG_BLOCK_R", 1, ds->name);
    if (int r = imx_request_read(imx_channel(), ds); r != 0) {
        msg_report(ctx, "IMX_DS_TRIGGER", 2, ds->name, r + KERNEL_ERROR_OFFSET);
        // A block read continuously has nothing else to ask again.
        if (b->continuous_read && (b->flags & BLK_READ)) imx_bound_retry_read(ds);
    } else {
        b->flags |= BLK_READ_BUSY;
        imx_bound_sent(ds, KIND_READ);
    }
    return 0;
}

int ds_on_read_disable(DataSet* ds, TagValue v) {
    BlockDef* b = ds->block;
    if (ds_trigger_value(v) != 0) {
        b->disabled[KIND_READ] = 1;
        return 0;
    }
    const bool was_disabled = b->disabled[KIND_READ] != 0;
    b->disabled[KIND_READ] = 0;
    if (was_disabled && ds_reads_continuously(b)) ds_read_unless_busy(ds);
    return 0;
}

int ds_on_write_disable(DataSet* ds, TagValue v) {
    ds->block->disabled[KIND_WRITE] = ds_trigger_value(v) != 0 ? 1 : 0;
    return 0;
}

int ds_on_receive_disable(DataSet* ds, TagValue v) {
    ds->block->disabled[KIND_RECEIVE] = ds_trigger_value(v) != 0 ? 1 : 0;
    return 0;
}

namespace {
int ds_on_sync(DataSet* ds, TagValue v, int kind) {
    if (ds_trigger_value(v) != 0) {
        ds->block->sync_pending[kind] = 1;
    } else {
        ds->block->sync_pending[kind] = 0;
        // The replies held meanwhile are taken now: nothing else may change
        // the mailbox again (a continuously read block waits for them).
        imx_rescan();
        imx_request_pass(imx_channel());
    }
    return 0;
}
}  // namespace

int ds_on_read_sync(DataSet* ds, TagValue v) { return ds_on_sync(ds, v, KIND_READ); }
int ds_on_write_sync(DataSet* ds, TagValue v) { return ds_on_sync(ds, v, KIND_WRITE); }
int ds_on_receive_sync(DataSet* ds, TagValue v) { return ds_on_sync(ds, v, KIND_RECEIVE); }

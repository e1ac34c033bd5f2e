// Tag values to the device: a whole block on its write trigger, or one item
// when its tag changes.
#include <algorithm>
#include <cstring>
#include <optional>

#include "conv/conv.h"
#include "conv/dtype.h"
#include "conv/plan.h"
#include "conv/records.h"
#include "imx/ds.h"
#include "imx/imx.h"
#include "runtime/msg.h"
#include "runtime/state.h"

namespace {

// Completion status of a write refused by the block's own max_queued limit; the fixed limit in
// imx_send returns IMX_ERR_MBX_FULL instead.
constexpr int16_t STATUS_MBX_FULL = 469;

// Call it directly after the failed kn_* call: it asks for the task's last error, not for that of
// a particular call.
int ds_kernel_error() {
    return kn_last_error(task_state().task.task_id) + KERNEL_ERROR_OFFSET;
}

// Checks shared by both kinds of write; false when the write must not go out.
bool ds_write_may_start(DataSet* ds) {
    TaskContext& ctx = task_state().task;
    BlockDef* b = ds->block;
    uint32_t count = 0;
    if (kn_count_mbx(ctx.task_id, ds->comm_mailbox, &count) != 0) {
        const int e = ds_kernel_error();
        msg_report(ctx, "FL_COUNT_MBX", 2, ds->name, e);
        ds_report_done(ds, KIND_WRITE, static_cast<int16_t>(e));
        return false;
    }
    // The limit counts what already waits in the mailbox: with max_queued 3 a write goes ahead on
    // 2 waiting messages and is refused on 3. A limit of 0 refuses every write.
    if (count >= b->max_queued) {
        msg_report(ctx, "MAX_MSG", 2, static_cast<int>(b->max_queued), ds->name);
        ds_report_done(ds, KIND_WRITE, STATUS_MBX_FULL);
        return false;
    }
    return true;
}

// A write whose data would not fit the block buffer is refused, never written
// past it.
bool ds_write_fits(DataSet* ds, uint32_t bytes) {
    // The byte count leaves out the header, so a capacity of 512 takes up to 504 data bytes. Both
    // writers ask before they clear or encode anything.
    if (DATA_HEADER_SIZE + bytes <= ds->default_buffer.capacity) return true;
    TaskContext& ctx = task_state().task;
    msg_report(ctx, "BLOCK_SIZE", 2, ds->name, static_cast<unsigned long>(bytes),
               static_cast<unsigned long>(ds->default_buffer.capacity - DATA_HEADER_SIZE));
    ds_report_done(ds, KIND_WRITE, static_cast<int16_t>(IMX_ERR_NO_BUFFER));
    return false;
}

void ds_set_type(DataSet* ds, uint16_t type) {
    ds->msg.type = static_cast<uint16_t>((ds->msg.type & ~MSG_TYPE_MASK) | type);
}

// Puts back every message item's slot (its own text buffer and capacity): the
// block update packs values over the same area.
void ds_restore_message_slots(BlockDef* b) {
    // ds_update_tags packs only the values it writes: if a 2-byte first item is skipped, the
    // second item's value starts at 0 and may overlay a message slot. The slots must be back at
    // their item_offsets before the tags are read.
    for (uint32_t i = 0; i < b->item_count; ++i) {
        const ItemDef& item = b->items[i];
        if (item.tag_type != TT_MESSAGE) continue;
        val_set_text(b->item_values + b->item_offsets[i], item.text, item.text_size, item.text_size);
    }
}

}  // namespace

int ds_block_write(DataSet* ds, TagValue trigger) {
    TaskContext& ctx = task_state().task;
    BlockDef* b = ds->block;
    if (val_i16(trigger.bytes) == 0) return 0;
    if (b->disabled[KIND_WRITE]) return 0;
    if (imx_partner_unknown(ds)) {
        b->flags |= BLK_WRITE_AGAIN;
        return 0;
    }
    if (!ds_write_may_start(ds)) return 0;

    msg_debug(ctx, "DBG_BLOCK_W", 1, ds->name);

    if (b->item_count > 0) {
        // Without message items there is no slot to put back.
        if (!b->plan || b->plan_messages) ds_restore_message_slots(b);
        const int read = b->tag_runs
                             ? kn_read_tag_runs(ctx.task_id, b->tag_runs, b->tag_run_count, b->item_values)
                             : kn_read_tags(ctx.task_id, b->item_tags, static_cast<uint16_t>(b->item_count),
                                            b->item_values);
        if (read != 0) {
            const int e = ds_kernel_error();
            msg_report(ctx, "FL_READ", 2, "'block write'", ds->name, e);
            ds_report_done(ds, KIND_WRITE, static_cast<int16_t>(e));
            return 0;
        }
    }

    imx_prepare_request(ds, nullptr);
    ds_set_type(ds, MSG_WRITE);
    uint8_t* buffer = ds->msg.data;
    DataHeader h = hdr_get(buffer);
    h.control &= static_cast<uint16_t>(~CTL_FIELD_WRITE);
    h.bit_desc = BIT_DESC_WHOLE;
    // Data byte 0 is the unit at the header's start in both address modes, so
    // item positions count from the block's start address.
    const uint32_t base = b->start_address;
    if (b->address_mode == 1)
        h.start = b->start_address;
    else
        h.start = static_cast<uint16_t>(h.start + b->start_address);
    h.unit_count = b->block_length;
    const unsigned u = ctl_unit_size(h.control);
    const uint32_t bytes = u == 0 ? h.unit_count / 8u + 1u : h.unit_count * u + 1u;
    if (!ds_write_fits(ds, bytes)) return 0;
    hdr_put(buffer, h);

    uint8_t* data = buffer + DATA_HEADER_SIZE;
    // Bytes the leading word and long runs fill end to end need no clearing.
    uint32_t filled = 0;
    for (uint32_t r = 0; b->plan && u != 0 && r < b->plan_run_count; ++r) {
        const PlanRun& run = b->plan[r];
        const uint32_t size = conv_run_extent(run);
        const uint32_t off = uint32_t{static_cast<uint16_t>(run.offset - base)} * u;
        if (run.kind == RUN_ITEMS || off != filled || run.step * u != size || off + size > bytes) break;
        const uint32_t n = std::min(run.count, (bytes - off) / size);
        filled = off + n * size;
        if (n < run.count) break;
    }
    std::memset(data + filled, 0, bytes - filled);
    const ConvContext& cx = task_state().conv;
    bool refused = false;
    auto encode_item = [&](uint32_t i) {
        const ItemDef& item = b->items[i];
        const uint16_t rel = static_cast<uint16_t>(item.offset - base);
        const uint32_t off = u == 0 ? rel / 8u : uint32_t{rel} * u;
        if (off + conv_item_extent(&item, u) > bytes) return;
        TagValue value{};
        std::memcpy(value.bytes, b->item_values + b->item_offsets[i], TAG_VALUE_SIZE[item.tag_type]);
        if (!ds_report_fault(&item, conv_encode_item(cx, data + off, &value, &item))) refused = true;
    };
    if (b->plan && u != 0) {
        // The compiled runs: word and long runs in one loop each, the rest item by item.
        const bool msb = (h.control & CTL_MSB_FIRST) != 0;
        for (uint32_t r = 0; r < b->plan_run_count; ++r) {
            const PlanRun& run = b->plan[r];
            if (run.kind == RUN_ITEMS) {
                for (uint32_t i = run.first; i < run.first + run.count; ++i) encode_item(i);
                continue;
            }
            const uint32_t off = uint32_t{static_cast<uint16_t>(run.offset - base)} * u;
            conv_run_encode(run, b, data, off, run.step * u, bytes, msb);
        }
    } else {
        for (uint32_t i = 0; i < b->item_count; ++i) encode_item(i);
    }
    if (refused) {
        ds_report_done(ds, KIND_WRITE, static_cast<int16_t>(IMX_ERR_REFUSED));
        return 0;
    }

    if (int r = imx_send(imx_channel(), ds); r != 0) msg_report(ctx, "IMX_SEND", 2, ds->name, r);
    else imx_bound_sent(ds, KIND_WRITE);
    return 0;
}

namespace {

// Units an exception write of the item announces at unit size u (0: bit
// units); nothing for a type that cannot be written on its own.
std::optional<uint32_t> ds_exception_units(const ItemDef* item, unsigned u) {
    if (u == 0) return 1;
    const DtypeRow* row = conv_dtype(item->data_type);
    switch (row ? row->write_units : DtWriteUnits::refused) {
        case DtWriteUnits::one: return 1;
        case DtWriteUnits::bytes: return u < row->bytes ? row->bytes / u : 1;
        case DtWriteUnits::none: return 0;
        case DtWriteUnits::field: return (item->bit_or_length + u - 1) / u;
        case DtWriteUnits::refused: break;
    }
    return std::nullopt;
}

// The bit description of the header: a plain write sends the item's own
// where it lies inside one unit, else the whole unit; a field write always
// the item's. Bits counted from one send their number less one.
uint16_t ds_exception_bit_desc(const BlockDef* b, const ItemDef* item, DataHeader& h, unsigned u) {
    uint16_t desc = h.bit_desc;
    if (b->flags & BLK_EXC_WRITE_PLAIN) {
        h.control &= static_cast<uint16_t>(~CTL_FIELD_WRITE);
        const uint16_t bd = item->bit_desc;
        switch (u) {
            case 0: desc = BIT_DESC_WHOLE; break;
            case 1: desc = bd < 0x0400 ? bd : BIT_DESC_WHOLE; break;
            case 2: desc = bd < 0x0600 ? bd : BIT_DESC_WHOLE; break;
            case 4: desc = bd < 0x0800 ? bd : BIT_DESC_WHOLE; break;
            case 8: desc = bd < 0x0B00 ? bd : BIT_DESC_WHOLE; break;
            default: break;
        }
    } else {
        h.control |= CTL_FIELD_WRITE;
        desc = item->bit_desc;
    }
    if (u != 0 && item->data_type == DTYPE_BIT && (h.control & CTL_BITS_FROM_ONE))
        desc = static_cast<uint16_t>(desc - 1);
    return desc;
}

// Encodes the item at data byte 0 behind the header: whole, or as the field
// of its unit the header names; false when the value has no field form.
bool ds_exception_encode(DataSet* ds, uint8_t* buffer, DataHeader h, const ItemDef* item, const TagValue& value) {
    uint8_t* data = buffer + DATA_HEADER_SIZE;
    if (h.bit_desc == BIT_DESC_WHOLE || (h.control & CTL_FIELD_WRITE)) {
        hdr_put(buffer, h);
        if (ds_report_fault(item, conv_encode_item(task_state().conv, data, &value, item))) return true;
        ds_report_done(ds, KIND_WRITE, static_cast<int16_t>(IMX_ERR_REFUSED));
        return false;
    }
    h.control &= static_cast<uint16_t>(~CTL_MSB_FIRST);
    hdr_put(buffer, h);
    if (conv_encode_field(task_state().conv, data, &value, item) == 0) return true;
    msg_report(task_state().task, "EX_CONVERT", 2, ds->name, static_cast<int>(item->offset));
    return false;
}

}  // namespace

int ds_exception_write(ItemDef* item, TagValue value) {
    TaskContext& ctx = task_state().task;
    DataSet* ds = conv_item_data_set(task_state().conv, *item);
    if (!ds || !ds->block) return 0;
    BlockDef* b = ds->block;
    if (b->disabled[KIND_WRITE]) return 0;
    if (imx_partner_unknown(ds)) return 0;
    if (!ds_write_may_start(ds)) return 0;

    msg_debug(ctx, "DBG_EXCEPT", 1, ds->name, static_cast<int>(item->offset));
    if (item->tag_type == TT_MESSAGE) {
        msg_report(ctx, "EX_MSG", 2);
        return 0;
    }

    imx_prepare_request(ds, nullptr);
    ds_set_type(ds, MSG_WRITE);
    uint8_t* buffer = ds->msg.data;
    DataHeader h = hdr_get(buffer);
    if (b->address_mode == 1)
        h.start = item->offset;
    else
        h.start = static_cast<uint16_t>(h.start + item->offset);

    const unsigned u = ctl_unit_size(h.control);
    const std::optional<uint32_t> units = ds_exception_units(item, u);
    if (!units) {
        msg_report(ctx, "EW_CONV", 2, ds->name, static_cast<int>(item->data_type));
        return 0;
    }
    h.unit_count = static_cast<uint16_t>(*units);

    const uint32_t bytes = (u + 1) * *units;
    // The item is encoded at data byte 0 whatever the cleared size says.
    // (a field value is up to 8 bytes wide).
    const uint32_t needed = std::max<uint32_t>({bytes, conv_item_extent(item, u), 8u});
    if (!ds_write_fits(ds, needed)) return 0;
    std::memset(buffer + DATA_HEADER_SIZE, 0, bytes);

    h.bit_desc = ds_exception_bit_desc(b, item, h, u);
    if (!ds_exception_encode(ds, buffer, h, item, value)) return 0;

    const int r = imx_send(imx_channel(), ds);
    if (r != 0) msg_report(ctx, "IMX_SEND", 2, ds->name, r);
    else imx_bound_sent(ds, KIND_WRITE);
    return r;
}

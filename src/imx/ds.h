// Run-time handling of a block: replies, reads, writes, layout and status.
#pragma once

#include <cstdint>

#include "conv/context.h"
#include "imx/records.h"

struct ItemDef;

int ds_on_message(DataSet* ds);
// A block without read trigger reads over and over, each reply asking for the
// next; one whose reads are off (a write-only block) asks for none.
inline bool ds_reads_continuously(const BlockDef* b) { return b->continuous_read && (b->flags & BLK_READ) != 0; }
int ds_request_read(DataSet* ds, TagValue trigger);
int ds_on_read_disable(DataSet* ds, TagValue v);
int ds_on_write_disable(DataSet* ds, TagValue v);
int ds_on_receive_disable(DataSet* ds, TagValue v);
int ds_on_read_sync(DataSet* ds, TagValue v);
int ds_on_write_sync(DataSet* ds, TagValue v);
int ds_on_receive_sync(DataSet* ds, TagValue v);

// The block's items fitted to the unit size of the answer (conv_fit_items).
int ds_apply_answer(DataSet* ds);

void ds_update_tags(DataSet* ds);

// "IMX_BOUND" with the item's data set and the unit size its data type cannot use.
void ds_report_bound(const ItemDef* item, unsigned unit_size);
// "IMX_RANGE": a value outside its item's device integer, not sent.
void ds_report_range(const ItemDef* item);
// What a conversion returned, reported as the task reports it; false when a
// value was refused (the write must not be sent).
inline bool ds_report_fault(const ItemDef* item, ConvFault fault) {
    if (fault.bound) ds_report_bound(item, fault.unit_size);
    if (fault.range) ds_report_range(item);
    return !fault.range;
}

void ds_report_done(DataSet* ds, int kind, int16_t status);
// The quality of the block's item tags after a read or receive that ended
// with `status`; told to the kernel when it changes.
void ds_report_quality(DataSet* ds, int16_t status);
int ds_report_sync(DataSet* ds, int kind);

int ds_block_write(DataSet* ds, TagValue trigger);
int ds_exception_write(ItemDef* item, TagValue value);

// Trigger-registry adapters (user data is the DataSet or the ItemDef).
int ds_trig_request_read(void* ds, TagValue v);
int ds_trig_block_write(void* ds, TagValue v);
int ds_trig_read_disable(void* ds, TagValue v);
int ds_trig_write_disable(void* ds, TagValue v);
int ds_trig_receive_disable(void* ds, TagValue v);
int ds_trig_read_sync(void* ds, TagValue v);
int ds_trig_write_sync(void* ds, TagValue v);
int ds_trig_receive_sync(void* ds, TagValue v);
int ds_trig_exception_write(void* item, TagValue v);

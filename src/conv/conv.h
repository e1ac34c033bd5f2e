// Block buffer access, value conversion, decoding and encoding of items.
#pragma once

#include <cstdint>

#include "conv/context.h"
#include "kernel/kernel.h"

struct DataSet;
struct ItemDef;

// --- block buffer access ------------------------------------------------------
uint32_t blk_get_bit8(const DataSet* ds, const uint8_t* p, int n);
uint32_t blk_get_bit16(const DataSet* ds, const uint8_t* p, int n);
uint32_t blk_get_bit32(const DataSet* ds, const uint8_t* p, int n);
uint8_t blk_get_lo8(const DataSet* ds, const uint8_t* p);
uint8_t blk_get_hi8(const DataSet* ds, const uint8_t* p);
uint16_t blk_get16(const DataSet* ds, const uint8_t* p);
uint32_t blk_get32(const DataSet* ds, const uint8_t* p);
uint32_t blk_get32w(const DataSet* ds, const uint8_t* p);
double blk_get64f(const DataSet* ds, const uint8_t* p);
void blk_put_bit8(const DataSet* ds, uint8_t* p, int n, const void* v);
void blk_put_bit16(const DataSet* ds, uint8_t* p, int n, const void* v);
void blk_put_bit32(const DataSet* ds, uint8_t* p, int n, const void* v);
void blk_put_lo8(const DataSet* ds, uint8_t* p, const void* v);
void blk_put_hi8(const DataSet* ds, uint8_t* p, const void* v);
void blk_put16(const DataSet* ds, uint8_t* p, const void* v);
void blk_put32(const DataSet* ds, uint8_t* p, const void* v);
void blk_put32w(const DataSet* ds, uint8_t* p, const void* v);
void blk_put64f(const DataSet* ds, uint8_t* p, const void* v);
uint8_t* blk_reverse_copy(uint8_t* dst, const uint8_t* src, int n);
// The control word the primitives apply: that of the data set's current message data.
uint16_t blk_control(const DataSet* ds);

// --- value conversion ----------------------------------------------------------
// A message result's text is cx.text (valid until the next call).
void conv_value(ConvContext& cx, const void* src, uint16_t src_kind, TagValue* dst, uint16_t dst_kind);
void conv_value_kinds(TagValue* dst, uint16_t dst_kind, const void* src, uint16_t src_kind);
void conv_reverse_bytes(uint8_t* buf, int n);
double conv_exp8_to_double(uint32_t a);
uint32_t conv_double_to_exp8(double x);

// --- decoding and encoding -------------------------------------------------------
// Bytes an item covers from its first byte at unit size u (bit units: 1);
// callers check that they lie inside the data before decoding or encoding.
uint32_t conv_item_extent(const ItemDef* item, unsigned unit_size);
// Nothing is reported here: a unit size the item's data type cannot use comes
// back as a fault (decoding and encoding go on as far as they can), which the
// caller reports.
ConvFault conv_decode_item(const ConvContext& cx, TagValue* out, const uint8_t* raw, const ItemDef* item);
// -1 when the item differs between the two copies, else 0 (and 0 with *fault
// set when its unit size has no bits; fault may be null).
int conv_compare_item(const ConvContext& cx, const uint8_t* old_raw, const uint8_t* new_raw,
                      const ItemDef* item, ConvFault* fault = nullptr);
ConvFault conv_encode_item(const ConvContext& cx, uint8_t* raw, const TagValue* in, const ItemDef* item);
int conv_encode_field(const ConvContext& cx, void* out, const TagValue* in, const ItemDef* item);

// The items of the records of an item table, as the task loads them: what a
// record maps (one item, or a run of array elements) and every item's place,
// data type, bit description and text buffer. Triggers, the kernel's tag
// types and the block's arrays are the load's (task/item.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "config/records.h"
#include "conv/records.h"
#include "datetime/records.h"

// Elements from the subscripts of `tag_name` to the end of an array of the
// sizes `tag_dims` ("10" or "4,3"): 1 for a tag without subscripts, 0 when
// the subscripts lie outside.
uint32_t item_array_remaining(const char* tag_name, const char* tag_dims);

// The bit descriptor an item of data type `code` and bit number or length
// `bit` starts with, before the partner's answer fits it to its units.
uint16_t item_bit_desc(uint16_t code, uint16_t bit);

// What the records of one item table have mapped so far.
struct CfgItems {
    std::vector<TagRef> tags;
    std::vector<ItemDef> items;
    std::vector<uint8_t> values;    // each item's value slot, packed
    uint16_t start_address = 0xFFFF;  // lowest item address
    uint16_t hi = 0;                  // highest item address
};

// Why a record's items were refused: the subscripts lie outside the array
// or its element count beyond it, the items exceed CFG_TABLE_SIZE, the data
// type is unknown, or no memory was left for a text.
enum class CfgItemFault : uint8_t { none, array, items_max, conversion, memory };

struct CfgItemResult {
    CfgItemFault fault;
    uint32_t mapped;  // items the record maps
};

// Appends the items of `rec`, whose tag is of type t, for data set ds: date
// and time items take their length from dt's layouts, message items get a
// text buffer from alloc.
CfgItemResult cfg_add_record_items(CfgItems& out, const CtItemRecord& rec, uint16_t t, DataSet* ds,
                                   const DtContext& dt, void* (*alloc)(size_t bytes));

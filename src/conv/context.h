// What the conversion engine is handed by its caller: the date and time
// context, a scratch text, where compiled plans get their memory and the
// table of data sets items name; and the result a conversion returns for the
// caller to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "conv/records.h"
#include "datetime/records.h"

constexpr size_t CONV_TEXT_SIZE = 80;

struct ConvContext {
    DtContext dt{};
    // The text of conv_value's message results (valid until the next call).
    char text[CONV_TEXT_SIZE]{};
    // Memory of compiled plans, released with the owner's other records
    // (without an allocator a plan cannot be built).
    void* (*alloc)(size_t bytes) = nullptr;
    void (*release)(void* p) = nullptr;
    // The data sets by the number items keep (ItemDef.data_set_index): the
    // owner's table, which may grow but stays where it is.
    const std::vector<DataSet*>* data_sets = nullptr;
};

// An item's data set; null when the table holds none by its number.
inline DataSet* conv_item_data_set(const ConvContext& cx, const ItemDef& item) {
    const std::vector<DataSet*>* t = cx.data_sets;
    return t && item.data_set_index < t->size() ? (*t)[item.data_set_index] : nullptr;
}

// What a conversion could not do, for the caller to report: the item's data
// type cannot use the unit size of its data set's current data, or a value
// does not fit its device integer.
struct ConvFault {
    bool bound = false;
    // An encoded value lies outside its device integer's range: nothing was
    // written for it.
    bool range = false;
    uint8_t unit_size = 0;
};

// What the conversion engine is handed by its caller: the date and time
// context, a scratch text, and where compiled plans get their memory; and the
// result a conversion returns for the caller to report.
#pragma once

#include <cstddef>
#include <cstdint>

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
};

// What a conversion could not do, for the caller to report: the item's data
// type cannot use the unit size of its data set's current data.
struct ConvFault {
    bool bound = false;
    uint8_t unit_size = 0;
};

// Helpers shared by decoding and encoding: the device conventions of a
// control word, the placement of characters in multi-byte units, and the
// work buffer size of string and date/time fields.
#pragma once

#include <cstdint>

#include "conv/context.h"
#include "conv/conv.h"
#include "conv/records.h"

namespace conv_detail {

// Date/time fields are copied to a fixed work buffer; layouts are a few
// bytes long, so anything beyond this is refused rather than allocated.
constexpr unsigned WORK_BUFFER_SIZE = 256;

inline bool is_msb_first(uint16_t ctl) { return (ctl & CTL_MSB_FIRST) != 0; }

// Strings and date/time fields in bit-addressed blocks are taken as bytes.
inline unsigned field_unit(unsigned u) { return u == 0 ? 1 : u; }

// Bytes covered by k = ceil(len / u) units; 0 for len 0.
inline unsigned whole_units(unsigned len, unsigned u) { return (len + u - 1) / u * u; }

// Where the i-th character of a text lies in little-endian units of u bytes
// that the device reads most significant byte first.
inline unsigned unit_char_pos(unsigned i, unsigned u) { return i / u * u + (u - 1 - i % u); }

// A unit size the item's data type cannot use, for the caller to report.
inline void report_bound(ConvFault& fault, unsigned unit_size) {
    fault.bound = true;
    fault.unit_size = static_cast<uint8_t>(unit_size);
}

}  // namespace conv_detail

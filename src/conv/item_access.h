// Helpers shared by decoding and encoding: the device conventions of a
// control word, the placement of characters in multi-byte units, and the
// work buffer size of string and date/time fields.
#pragma once

#include <cstdint>

#include "conv/context.h"
#include "conv/conv.h"
#include "conv/dtype.h"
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

// Where byte i of a w-byte number (0: most significant) lies in device
// memory: the order's place among the bytes as the device means them, each
// unit of the data set read in its byte order (units of more than one byte
// stored least significant byte first are reversed, as blk_get16 does).
inline unsigned number_byte_pos(unsigned i, unsigned w, DtOrder order, uint16_t ctl) {
    unsigned k = i;
    switch (order) {
    case DtOrder::dcba: k = w - 1 - i; break;
    case DtOrder::cdab: k = (w / 2 - 1 - i / 2) * 2 + i % 2; break;
    case DtOrder::badc: k = i ^ 1u; break;
    default: break;
    }
    const unsigned u = ctl_unit_size(ctl);
    if (is_msb_first(ctl) || u < 2) return k;
    // A unit that does not divide the number (3 bytes of 4) is no unit of it:
    // the number is then reversed whole, never reaching past its bytes.
    const unsigned chunk = u < w && w % u == 0 ? u : w;
    return k / chunk * chunk + (chunk - 1 - k % chunk);
}
inline void conv_number_bytes(uint8_t* value, const uint8_t* raw, unsigned w, DtOrder order, uint16_t ctl) {
    for (unsigned i = 0; i < w; ++i) value[i] = raw[number_byte_pos(i, w, order, ctl)];
}
inline void conv_number_raw(uint8_t* raw, const uint8_t* value, unsigned w, DtOrder order, uint16_t ctl) {
    for (unsigned i = 0; i < w; ++i) raw[number_byte_pos(i, w, order, ctl)] = value[i];
}

}  // namespace conv_detail

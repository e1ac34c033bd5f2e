// What the partner's device memory and the partner task's messages share:
// values of n bytes in either byte order, BCD, and the bits of a data area
// by the data set's bit numbering. Inline, so that both stay plain loops.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "conv/dtype.h"
#include "conv/records.h"
#include "partner/partner.h"

namespace partner_detail {

using Clock = std::chrono::steady_clock;

constexpr uint16_t CONTROL_FLAGS = CTL_MSB_FIRST | CTL_BITS_FROM_LSB | CTL_FLAG10 | CTL_BITS_FROM_ONE;
constexpr int64_t SECONDS_1970_TO_1980 = 315532800;
// Largest data area a message can announce (its length is 16-bit).
constexpr size_t MAX_DATA = 0xFFFF;

inline bool msb_first(uint16_t control) { return (control & CTL_MSB_FIRST) != 0; }

// Unsigned value of n bytes (n <= 8) at m[off] in the given byte order.
inline uint64_t load(std::span<const uint8_t> m, size_t off, unsigned n, bool msb) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | m[off + (msb ? i : n - 1 - i)];
    return v;
}

inline void store(std::span<uint8_t> m, size_t off, unsigned n, bool msb, uint64_t v) {
    for (unsigned j = 0; j < n; ++j) {
        m[off + (msb ? n - 1 - j : j)] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

// A 32-bit value whose 16-bit halves lie in the other order than for a plain
// 32-bit load: without MSB-first the high half comes first, with MSB-first the
// halves stay but the bytes of each half are exchanged.
inline uint32_t load32w(std::span<const uint8_t> m, size_t off, bool msb) {
    if (msb) return static_cast<uint32_t>(load(m, off, 2, true) | (load(m, off + 2, 2, true) << 16));
    return static_cast<uint32_t>(load(m, off + 2, 2, false) | (load(m, off, 2, false) << 16));
}

inline void store32w(std::span<uint8_t> m, size_t off, bool msb, uint32_t v) {
    if (msb) {
        store(m, off, 2, true, v & 0xFFFF);
        store(m, off + 2, 2, true, v >> 16);
    } else {
        store(m, off + 2, 2, false, v & 0xFFFF);
        store(m, off, 2, false, v >> 16);
    }
}

// Rounds a configured number to an integer without leaving the range of int64.
inline int64_t to_int(double x) {
    if (!std::isfinite(x)) return 0;
    if (x >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (x <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return std::llround(x);
}

inline uint64_t to_bcd(uint64_t v, unsigned digits) {
    uint64_t r = 0;
    for (unsigned i = 0; i < digits; ++i) {
        r |= (v % 10) << (4 * i);
        v /= 10;
    }
    return r;
}

inline uint64_t from_bcd(uint64_t v, unsigned digits) {
    uint64_t r = 0;
    for (unsigned i = digits; i-- > 0;) r = r * 10 + ((v >> (4 * i)) & 0xF) % 10;
    return r;
}

inline unsigned bcd_digits(uint16_t code) {
    const DtypeRow* row = conv_dtype(code);
    return row ? row->bcd_digits : 0;
}

// Bytes a value of a code occupies from its first byte, for the codes the
// memory holds as plain numbers (strings: see below); else 0.
inline unsigned value_width(uint16_t code) {
    const DtypeRow* row = conv_dtype(code);
    return row && row->plain ? row->bytes : 0;
}

// Mask of bit k (0-based) in a unit of w bits with the data set's numbering.
inline uint64_t unit_bit(uint16_t control, unsigned w, int k) {
    if (k < 0 || k >= static_cast<int>(w)) return 0;
    unsigned b = (control & CTL_BITS_FROM_LSB) ? static_cast<unsigned>(k) : w - 1 - static_cast<unsigned>(k);
    return uint64_t{1} << b;
}

// Bit units in an area of bytes. Unit i of the area lies in byte i / 8; its
// bit in that byte follows the device's grid, which starts at the data set's
// first address: bit (g + i) mod 8, g being the area's first unit counted from
// the data set's start, counted from the least or the most significant bit.
// The memory itself has g = 0; a message starting elsewhere does not.
inline uint8_t area_bit_mask(uint16_t control, size_t g, size_t i) {
    unsigned k = static_cast<unsigned>((g + i) % 8);
    return static_cast<uint8_t>((control & CTL_BITS_FROM_LSB) ? (1u << k) : (0x80u >> k));
}
inline bool get_area_bit(std::span<const uint8_t> a, uint16_t control, size_t i, size_t g = 0) {
    return (a[i / 8] & area_bit_mask(control, g, i)) != 0;
}
inline void put_area_bit(std::span<uint8_t> a, uint16_t control, size_t i, bool on, size_t g = 0) {
    uint8_t m = area_bit_mask(control, g, i);
    a[i / 8] = static_cast<uint8_t>(on ? (a[i / 8] | m) : (a[i / 8] & ~m));
}

// Where a value starts and how many bytes it spans; false when outside.
struct Place {
    size_t off;
    size_t bytes;
};
inline std::optional<Place> place_of(const PartnerDataSet& ds, size_t mem_size, uint16_t address, size_t bytes) {
    if (address < ds.start || address >= uint32_t{ds.start} + ds.unit_count) return std::nullopt;
    size_t off = size_t{static_cast<uint16_t>(address - ds.start)} * ds.unit_size;
    if (off + bytes > mem_size) return std::nullopt;
    return Place{off, bytes};
}

// Strings on little-endian units of 2 or 4 bytes keep their characters in
// the order a most-significant-first reader sees them: each unit reversed.
inline bool string_units_reversed(const PartnerDataSet& ds) {
    return !msb_first(ds.control) && (ds.unit_size == 2 || ds.unit_size == 4);
}

inline size_t string_bytes(const PartnerDataSet& ds, size_t length) {
    if (!string_units_reversed(ds)) return length;
    return (length + ds.unit_size - 1) / ds.unit_size * ds.unit_size;
}

}  // namespace partner_detail

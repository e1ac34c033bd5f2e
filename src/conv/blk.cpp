// Block buffer access: raw units in the device's byte order and bit numbering.
//
// The host is little-endian; every access goes through bytes, so units may lie
// at any address. The device conventions come from the control word at the
// head of the data set's current message data, read afresh on every call.
#include <cstring>

#include "conv/conv.h"
#include "conv/records.h"

namespace {

bool msb_first(uint16_t ctl) { return (ctl & CTL_MSB_FIRST) != 0; }

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
// The other arrangement of the 16-bit halves: halves exchanged for
// least-significant-first devices, the bytes of each half exchanged for
// most-significant-first ones. Either exchange is its own inverse.
uint32_t swap_halves(uint16_t ctl, uint32_t host) {
    if (msb_first(ctl)) return ((host & 0x00FF00FFu) << 8) | ((host >> 8) & 0x00FF00FFu);
    return (host >> 16) | (host << 16);
}

// Mask of bit n in a unit of w bits (8, 16, 32); 0 when n selects no bit.
uint32_t unit_mask(uint16_t ctl, int n, int w) {
    int k = (ctl & CTL_BITS_FROM_ONE) ? n - 1 : n;
    if (k < 0 || k >= w) return 0;
    return (ctl & CTL_BITS_FROM_LSB) ? (1u << k) : (1u << (w - 1 - k));
}

// Mask of bit n in a byte: in a bit-addressed block n is the item's address,
// and its bit in the byte is its place counted from the data set's start (the
// grid the partner lays its bits on). With address mode 1 n is a device bit
// address, from which the start is taken; otherwise n already counts from the
// start. A negative remainder (an address below the start) selects no bit.
uint32_t byte_mask(const DataSet* ds, uint16_t ctl, int n) {
    if (ctl_unit_size(ctl) != 0) return unit_mask(ctl, n, 8);
    const bool relative = ds && ds->block && ds->block->address_mode != 1;
    int start = ds && !relative ? ds->start : 0;
    int k = (n - start) % 8;
    if (k < 0) return 0;
    return (ctl & CTL_BITS_FROM_LSB) ? (1u << k) : (1u << (7 - k));
}

uint16_t value16(const void* v) {
    uint16_t x;
    std::memcpy(&x, v, sizeof x);
    return x;
}
uint32_t value32(const void* v) {
    uint32_t x;
    std::memcpy(&x, v, sizeof x);
    return x;
}

}  // namespace

uint16_t blk_control(const DataSet* ds) {
    if (!ds) return 0;
    const uint8_t* data = ds->msg.data ? ds->msg.data : ds->default_buffer.data;
    return data ? load16(data) : 0;
}

uint32_t blk_get_bit8(const DataSet* ds, const uint8_t* p, int n) {
    return p[0] & byte_mask(ds, blk_control(ds), n);
}

uint32_t blk_get_bit16(const DataSet* ds, const uint8_t* p, int n) {
    return blk_get16(ds, p) & unit_mask(blk_control(ds), n, 16);
}

uint32_t blk_get_bit32(const DataSet* ds, const uint8_t* p, int n) {
    return blk_get32(ds, p) & unit_mask(blk_control(ds), n, 32);
}

uint8_t blk_get_lo8(const DataSet* ds, const uint8_t* p) {
    return msb_first(blk_control(ds)) ? p[1] : p[0];
}

uint8_t blk_get_hi8(const DataSet* ds, const uint8_t* p) {
    return msb_first(blk_control(ds)) ? p[0] : p[1];
}

uint16_t blk_get16(const DataSet* ds, const uint8_t* p) {
    uint16_t v = load16(p);
    return msb_first(blk_control(ds)) ? swap16(v) : v;
}

uint32_t blk_get32(const DataSet* ds, const uint8_t* p) {
    uint32_t v = load32(p);
    return msb_first(blk_control(ds)) ? swap32(v) : v;
}

uint32_t blk_get32w(const DataSet* ds, const uint8_t* p) {
    return swap_halves(blk_control(ds), load32(p));
}

double blk_get64f(const DataSet* ds, const uint8_t* p) {
    uint8_t b[8];
    if (msb_first(blk_control(ds)))
        blk_reverse_copy(b, p, 8);
    else
        std::memcpy(b, p, 8);
    double d;
    std::memcpy(&d, b, sizeof d);
    return d;
}

void blk_put_bit8(const DataSet* ds, uint8_t* p, int n, const void* v) {
    bool set = value16(v) != 0;
    auto mask = static_cast<uint8_t>(byte_mask(ds, blk_control(ds), n));
    p[0] = static_cast<uint8_t>(set ? (p[0] | mask) : (p[0] & ~mask));
}

void blk_put_bit16(const DataSet* ds, uint8_t* p, int n, const void* v) {
    bool set = value16(v) != 0;
    uint32_t mask = unit_mask(blk_control(ds), n, 16);
    if (mask == 0) return;
    auto unit = static_cast<uint16_t>(set ? (blk_get16(ds, p) | mask) : (blk_get16(ds, p) & ~mask));
    blk_put16(ds, p, &unit);
}

void blk_put_bit32(const DataSet* ds, uint8_t* p, int n, const void* v) {
    bool set = value16(v) != 0;
    uint32_t mask = unit_mask(blk_control(ds), n, 32);
    if (mask == 0) return;
    uint32_t unit = set ? (blk_get32(ds, p) | mask) : (blk_get32(ds, p) & ~mask);
    blk_put32(ds, p, &unit);
}

void blk_put_lo8(const DataSet* ds, uint8_t* p, const void* v) {
    auto b = static_cast<uint8_t>(value16(v));
    p[msb_first(blk_control(ds)) ? 1 : 0] = b;
}

void blk_put_hi8(const DataSet* ds, uint8_t* p, const void* v) {
    auto b = static_cast<uint8_t>(value16(v));
    p[msb_first(blk_control(ds)) ? 0 : 1] = b;
}

void blk_put16(const DataSet* ds, uint8_t* p, const void* v) {
    uint16_t x = value16(v);
    store16(p, msb_first(blk_control(ds)) ? swap16(x) : x);
}

void blk_put32(const DataSet* ds, uint8_t* p, const void* v) {
    uint32_t x = value32(v);
    store32(p, msb_first(blk_control(ds)) ? swap32(x) : x);
}

void blk_put32w(const DataSet* ds, uint8_t* p, const void* v) {
    store32(p, swap_halves(blk_control(ds), value32(v)));
}

void blk_put64f(const DataSet* ds, uint8_t* p, const void* v) {
    uint8_t b[8];
    std::memcpy(b, v, 8);
    if (msb_first(blk_control(ds)))
        blk_reverse_copy(p, b, 8);
    else
        std::memcpy(p, b, 8);
}

uint8_t* blk_reverse_copy(uint8_t* dst, const uint8_t* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
    return dst;
}

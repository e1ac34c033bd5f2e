// Encoding tag values into raw block bytes, whole or as a field of a unit.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "conv/codec.h"
#include "conv/item_access.h"
#include "datetime/dt.h"

using namespace conv_detail;

namespace {

// The item's tag value as one value kind; false when the tag type is unknown.
bool value_as(const TagValue* in, const ItemDef* item, uint16_t kind, TagValue* v) {
    if (item->tag_type > TT_LONG && !tt_is_int64(item->tag_type)) return false;
    *v = TagValue{};
    conv_value_kinds(v, kind, in->bytes, item->tag_type);
    return true;
}

// Nearest binary32, also for magnitudes beyond its range (they become
// FLT_MAX or infinity as the rounding gives, without an undefined cast).
uint32_t to_binary32(double x) {
    // FLT_MAX is 2^128 - 2^104 and the step between floats there is 2^104, so half a step is
    // 2^103. Magnitudes below this limit round to FLT_MAX, those at or above it to infinity.
    constexpr double half_ulp_above_max = static_cast<double>(FLT_MAX) + 0x1p103;
    float f;
    // NaN must take this branch: it fails both range comparisons and would otherwise end up as
    // infinity.
    if (std::isnan(x) || std::fabs(x) <= static_cast<double>(FLT_MAX))
        f = static_cast<float>(x);
    else if (std::fabs(x) < half_ulp_above_max)
        f = std::signbit(x) ? -FLT_MAX : FLT_MAX;
    else
        f = std::signbit(x) ? -HUGE_VALF : HUGE_VALF;
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Four BCD digits; the value is divided as a signed 16-bit number.
uint16_t bcd_word_signed(int16_t v, int digits) {
    uint16_t w = 0;
    for (int i = 0; i < digits; ++i) {
        // Each pass puts the lowest remaining decimal digit into the next nibble: 1234 gives
        // 0x1234. Digits beyond the count are dropped, so 12345 gives 0x2345, and with two digits
        // 123 gives 0x23.
        w = static_cast<uint16_t>(w | ((static_cast<uint16_t>(v) % 10) << (4 * i)));
        v = static_cast<int16_t>(v / 10);
    }
    return w;
}
// Takes the whole unsigned range and keeps the low four digits: 65535 gives 0x5535.
uint16_t bcd_word_unsigned(uint16_t v) {
    uint16_t w = 0;
    for (int i = 0; i < 4; ++i, v = static_cast<uint16_t>(v / 10))
        w = static_cast<uint16_t>(w | ((v % 10) << (4 * i)));
    return w;
}
// Keeps the low eight decimal digits: 123456789 gives 0x23456789.
uint32_t bcd_long(uint32_t v) {
    uint32_t w = 0;
    for (int i = 0; i < 8; ++i, v /= 10) w |= (v % 10) << (4 * i);
    return w;
}

// Keeps only the order of magnitude, as an exponent of ten in the two top bits: 250 gives exponent
// 2 and the word 0x8000, which decodes as 100. Zero and negative values give 0, which decodes as
// 1.
uint16_t decade_word(int16_t v) {
    if (v <= 0) return 0;
    unsigned e = v >= 10000 ? 4 : v >= 1000 ? 3 : v >= 100 ? 2 : v >= 10 ? 1 : 0;
    return static_cast<uint16_t>((e * 16384u) & 0xC000u);
}

// The inverse of fixed_1_14 in the decoder: 1.5 sets 0x4000 and adds 0.5 * 16384 = 0x2000, giving
// 0x6000, and -1.5 gives 0xE000. Values from 2 up or -2 down are held at the largest magnitude,
// and NaN is written like the latter.
uint16_t fixed_1_14_word(double x) {
    if (x >= 2.0) return 0x7FFF;
    if (x <= -2.0 || std::isnan(x)) return 0xFFFF;
    // Zero gets the sign bit too; the decoder reads 0x8000 back as 0.
    uint16_t w = x <= 0.0 ? 0x8000 : 0;
    double mag = std::fabs(x);
    // The 14 fraction bits of 1 + |x| (or of |x| itself from 1 on), truncated;
    // computed on |x| so that 1 + |x| never rounds up to 2.
    if (mag >= 1.0) {
        w |= 0x4000;
        mag -= 1.0;
    }
    w = static_cast<uint16_t>(w | (static_cast<unsigned>(std::floor(mag * 16384.0)) & 0x3FFF));
    return w;
}

// The time count of a seconds or date/time item: from a message item's own
// text by the date and time template, else from the value.
bool time_of(const ConvContext& cx, const TagValue* in, const ItemDef* item, TagValue* v) {
    if (item->tag_type != TT_MESSAGE) return value_as(in, item, TT_LONG, v);
    if (!item->text) return false;
    char buf[WORK_BUFFER_SIZE];
    size_t n = strnlen(item->text, std::min<size_t>(item->text_size, sizeof buf - 1));
    std::memcpy(buf, item->text, n);
    buf[n] = '\0';
    *v = TagValue{};
    val_set_i32(v->bytes, static_cast<int32_t>(dt_text_to_time(buf, &cx.dt.text)));
    return true;
}

// The tag value of an integer row as its 64 bits, when the row's range holds
// it; else the fault says so and nothing is written (a value is never
// wrapped into a narrower device integer).
bool integer_for(const DtypeIo& io, const DtypeRow& row, const TagValue* in, TagValue* v) {
    const uint16_t type = io.item->tag_type;
    const DtRange r = conv_dtype_range(row);
    bool fits = false;
    *v = TagValue{};
    if (type == TT_UINT64) {
        const uint64_t x = val_u64(in->bytes);
        fits = x <= r.max;
        val_set_u64(v->bytes, x);
    } else if (type == TT_FLOAT) {
        const double x = std::trunc(val_f64(in->bytes));
        // 2^64 and -2^63 are exact doubles: the comparisons decide before a cast could overflow.
        fits = std::isfinite(x) && x >= static_cast<double>(r.min) && x < 18446744073709551616.0 &&
               (x < 0 || static_cast<uint64_t>(x) <= r.max);
        if (fits) {
            if (x < 0) val_set_i64(v->bytes, static_cast<int64_t>(x));
            else val_set_u64(v->bytes, static_cast<uint64_t>(x));
        }
    } else {
        TagValue wide{};
        if (!value_as(in, io.item, TT_INT64, &wide)) return false;
        const int64_t x = val_i64(wide.bytes);
        fits = x >= r.min && (x < 0 || static_cast<uint64_t>(x) <= r.max);
        val_set_i64(v->bytes, x);
    }
    if (!fits) io.fault.range = true;
    return fits;
}

// The tag value as the row takes it: a text row reads the item's own text,
// a date/time row the time count, an integer row its 64 bits, every other
// row its value kind.
bool value_for(const DtypeIo& io, const DtypeRow& row, const TagValue* in, TagValue* v) {
    if (row.kind == TT_MESSAGE) return true;
    if (row.integer != DtInt::none) return integer_for(io, row, in, v);
    if (row.time_text) return time_of(io.cx, in, io.item, v);
    return value_as(in, io.item, row.kind, v);
}

// A computed word or long into the block, in the device's byte order.
void put16(const DtypeIo& io, uint8_t* raw, uint16_t w) { blk_put16(io.ds, raw, &w); }
void put32(const DtypeIo& io, uint8_t* raw, uint32_t w) { blk_put32(io.ds, raw, &w); }

// The type of v decides how many bytes are written, so callers cast to the exact width they mean.
// Copying bytes lets out lie at any address.
template <class T>
int store(void* out, T v) {
    std::memcpy(out, &v, sizeof v);
    return 0;
}

// Writes len bytes of src as the device keeps them: in order for MSB-first
// devices and byte units, in reversed 2- or 4-byte units otherwise (bytes of
// the last unit beyond len keep their values).
void put_field_bytes(uint8_t* raw, const uint8_t* src, unsigned len, unsigned u, bool as_bytes,
                     ConvFault& fault) {
    // src is in most-significant-first order, so for such devices and for byte units a plain copy
    // is enough.
    if (as_bytes) {
        std::memcpy(raw, src, len);
    } else if (u == 2 || u == 4) {
        // With 2-byte units 12 34 is stored as 34 12, the order that decode_time turns back.
        for (unsigned i = 0; i < len; ++i) raw[unit_char_pos(i, u)] = src[i];
    } else {
        report_bound(fault, u);
    }
}

}  // namespace

namespace conv_codec {

void enc_bit(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    const DataSet* ds = io.ds;
    const ItemDef* item = io.item;
    const uint8_t* d = value.bytes;
    switch (ctl_unit_size(blk_control(ds))) {
    case 0: blk_put_bit8(ds, raw, item->offset, d); break;
    case 1: blk_put_bit8(ds, raw, item->bit_or_length, d); break;
    case 2: blk_put_bit16(ds, raw, item->bit_or_length, d); break;
    case 4: blk_put_bit32(ds, raw, item->bit_or_length, d); break;
    default: break;
    }
}
void enc_low_byte(const DtypeIo& io, uint8_t* raw, const TagValue& value) { blk_put_lo8(io.ds, raw, value.bytes); }
void enc_high_byte(const DtypeIo& io, uint8_t* raw, const TagValue& value) { blk_put_hi8(io.ds, raw, value.bytes); }
void enc_word(const DtypeIo& io, uint8_t* raw, const TagValue& value) { blk_put16(io.ds, raw, value.bytes); }
void enc_long(const DtypeIo& io, uint8_t* raw, const TagValue& value) { blk_put32(io.ds, raw, value.bytes); }
void enc_double(const DtypeIo& io, uint8_t* raw, const TagValue& value) { blk_put64f(io.ds, raw, value.bytes); }
void enc_float(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    put32(io, raw, to_binary32(val_f64(value.bytes)));
}
void enc_float_exp8(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    put32(io, raw, conv_double_to_exp8(val_f64(value.bytes)));
}
void enc_bcd_word(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    put16(io, raw, bcd_word_signed(val_i16(value.bytes), 4));
}
void enc_byte(const DtypeIo&, uint8_t* raw, const TagValue& value) {
    raw[0] = static_cast<uint8_t>(val_i16(value.bytes));
}
void enc_decade(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    put16(io, raw, decade_word(val_i16(value.bytes)));
}
void enc_long_swapped(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    blk_put32w(io.ds, raw, value.bytes);
}
void enc_float_swapped(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    const uint32_t bits = to_binary32(val_f64(value.bytes));
    blk_put32w(io.ds, raw, &bits);
}
void enc_fixed_1_14(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    put16(io, raw, fixed_1_14_word(val_f64(value.bytes)));
}
void enc_bcd_byte(const DtypeIo&, uint8_t* raw, const TagValue& value) {
    raw[0] = static_cast<uint8_t>(bcd_word_signed(val_i16(value.bytes), 2));
}
void enc_bcd_long(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    put32(io, raw, bcd_long(static_cast<uint32_t>(val_i32(value.bytes))));
}
void enc_seconds(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    put32(io, raw, static_cast<uint32_t>(val_i32(value.bytes)) + DT_UNIX_1980);
}

void enc_string(const DtypeIo& io, uint8_t* raw, const TagValue&) {
    const ItemDef* item = io.item;
    if (item->tag_type != TT_MESSAGE || !item->text) return;
    uint16_t ctl = blk_control(io.ds);
    unsigned u = ctl_unit_size(ctl);
    unsigned len = item->bit_or_length;
    unsigned n = static_cast<unsigned>(strnlen(item->text, std::min<unsigned>(len, item->text_size)));
    bool as_bytes = is_msb_first(ctl) || u <= 1;
    if (as_bytes) {
        std::memcpy(raw, item->text, n);
        std::memset(raw + n, 0, len - n);
    } else if (u == 2 || u == 4) {
        for (unsigned i = 0; i < len; ++i)
            raw[unit_char_pos(i, u)] = i < n ? static_cast<uint8_t>(item->text[i]) : 0;
    } else {
        report_bound(io.fault, u);
    }
}

void enc_time(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    uint16_t ctl = blk_control(io.ds);
    unsigned u = field_unit(ctl_unit_size(ctl));
    unsigned len = io.item->bit_or_length;
    int layout = conv_dtype(io.item->data_type)->time_layout;
    if (len / u == 0) return;
    int fields = io.cx.dt.time_layouts[layout].field_count;
    if (whole_units(len, u) > WORK_BUFFER_SIZE || fields < 0 || static_cast<unsigned>(fields) > WORK_BUFFER_SIZE)
        return;
    uint8_t work[WORK_BUFFER_SIZE] = {};
    dt_time_to_raw(io.cx.dt, work, static_cast<uint32_t>(val_i32(value.bytes)), layout);
    put_field_bytes(raw, work, len, u, is_msb_first(ctl) || u == 1, io.fault);
}

void enc_number_int(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    const DtypeRow& row = *conv_dtype(io.item->data_type);
    const uint64_t bits = val_u64(value.bytes);
    if (row.bytes == 1) {
        // On units of two bytes or more the byte is its unit's low byte, the
        // high byte its sign (the unit then holds the same number).
        if (ctl_unit_size(blk_control(io.ds)) >= 2) {
            const auto w = static_cast<uint16_t>(row.integer == DtInt::signed_ ? static_cast<int8_t>(bits) & 0xFFFF
                                                                               : bits & 0xFF);
            put16(io, raw, w);
        } else {
            raw[0] = static_cast<uint8_t>(bits);
        }
        return;
    }
    uint8_t b[8];
    for (unsigned i = 0; i < row.bytes; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * (row.bytes - 1 - i)));
    conv_number_raw(raw, b, row.bytes, row.order, blk_control(io.ds));
}
void enc_number_f64(const DtypeIo& io, uint8_t* raw, const TagValue& value) {
    const DtypeRow& row = *conv_dtype(io.item->data_type);
    uint64_t bits;
    const double d = val_f64(value.bytes);
    std::memcpy(&bits, &d, sizeof bits);
    uint8_t b[8];
    for (unsigned i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * (7 - i)));
    conv_number_raw(raw, b, 8, row.order, blk_control(io.ds));
}

// A field of unit size u: the value widened to the unit's type (8: a double).
int fld_bit(const DtypeIo&, void* out, const TagValue* value, unsigned u) {
    if (!value) return -1;
    int16_t d = val_i16(value->bytes);
    switch (u) {
    case 1: return store(out, static_cast<uint8_t>(d));
    case 2: return store(out, d);
    case 4: return store(out, static_cast<int32_t>(d));
    case 8: return store(out, static_cast<double>(d));
    default: return -1;
    }
}
int fld_byte(const DtypeIo&, void* out, const TagValue* value, unsigned u) {
    if (u != 2 || !value) return -1;
    return store(out, val_i16(value->bytes));
}
int store_word_field(void* out, int32_t w, unsigned u) {
    if (u == 4) return store(out, w);
    if (u == 8) return store(out, static_cast<double>(w));
    return -1;
}
int fld_word(const DtypeIo&, void* out, const TagValue* value, unsigned u) {
    return value ? store_word_field(out, val_i16(value->bytes), u) : -1;
}
int fld_bcd_word(const DtypeIo&, void* out, const TagValue* value, unsigned u) {
    if (!value) return -1;
    auto w = static_cast<int16_t>(bcd_word_unsigned(static_cast<uint16_t>(val_i16(value->bytes))));
    return store_word_field(out, w, u);
}
int fld_decade(const DtypeIo&, void* out, const TagValue* value, unsigned u) {
    return value ? store_word_field(out, decade_word(val_i16(value->bytes)), u) : -1;
}
int fld_bcd_byte(const DtypeIo&, void* out, const TagValue* value, unsigned u) {
    if (u != 2 || !value) return -1;
    return store(out, static_cast<int16_t>(bcd_word_signed(val_i16(value->bytes), 2)));
}
int fld_long(const DtypeIo&, void* out, const TagValue* value, unsigned u) {
    if (u != 8 || !value) return -1;
    return store(out, static_cast<double>(val_i32(value->bytes)));
}
// A double is its unit's whole value: there is nothing to widen.
int fld_double(const DtypeIo&, void*, const TagValue*, unsigned u) {
    return (u == 1 || u == 2 || u == 4 || u == 8) ? 0 : -1;
}
int fld_float(const DtypeIo&, void* out, const TagValue* value, unsigned u) {
    if (u != 8 || !value) return -1;
    return store(out, val_f64(value->bytes));
}
int fld_float_exp8(const DtypeIo&, void* out, const TagValue* value, unsigned u) {
    if (u != 8 || !value) return -1;
    return store(out, static_cast<double>(conv_double_to_exp8(val_f64(value->bytes))));
}
int fld_seconds(const DtypeIo&, void* out, const TagValue* value, unsigned u) {
    if (u != 8 || !value) return -1;
    return store(out, static_cast<double>(static_cast<uint32_t>(val_i32(value->bytes)) + DT_UNIX_1980));
}

}  // namespace conv_codec

ConvFault conv_encode_item(const ConvContext& cx, uint8_t* raw, const TagValue* in, const ItemDef* item) {
    ConvFault fault;
    if (!raw || !in || !item) return fault;
    const DtypeRow* row = conv_dtype(item->data_type);
    if (!row) return fault;
    DtypeIo io{cx, conv_item_data_set(cx, *item), item, fault};
    TagValue v{};
    if (value_for(io, *row, in, &v)) row->encode(io, raw, v);
    return fault;
}

int conv_encode_field(const ConvContext& cx, void* out, const TagValue* in, const ItemDef* item) {
    if (!out || !in || !item) return -1;
    const DtypeRow* row = conv_dtype(item->data_type);
    if (!row || !row->encode_field) return -1;
    ConvFault fault;
    DtypeIo io{cx, conv_item_data_set(cx, *item), item, fault};
    unsigned u = ctl_unit_size(blk_control(io.ds));
    TagValue v{};
    return row->encode_field(io, out, value_for(io, *row, in, &v) ? &v : nullptr, u);
}

// Encoding tag values into raw block bytes, whole or as a field of a unit.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "conv/item_access.h"
#include "datetime/dt.h"

using namespace conv_detail;

namespace {

// The item's tag value as one value kind; false when the tag type is unknown.
bool intermediate(const TagValue* in, const ItemDef* item, uint16_t kind, TagValue* v) {
    // The known tag types are numbered up to TT_LONG, so one comparison rejects the rest. The
    // result is cleared before conversion, so bytes the conversion doesn't write are zero.
    if (item->tag_type > TT_LONG) return false;
    *v = TagValue{};
    conv_value_kinds(v, kind, in->bytes, item->tag_type);
    return true;
}

// This and the three helpers below set their output only on success; callers must test the result
// before using it, and write nothing to the block when it is false.
bool analog_of(const TagValue* in, const ItemDef* item, int16_t* a) {
    TagValue v;
    if (!intermediate(in, item, TT_ANALOG, &v)) return false;
    *a = val_i16(v.bytes);
    return true;
}
bool long_of(const TagValue* in, const ItemDef* item, int32_t* l) {
    TagValue v;
    if (!intermediate(in, item, TT_LONG, &v)) return false;
    *l = val_i32(v.bytes);
    return true;
}
bool float_of(const TagValue* in, const ItemDef* item, double* f) {
    TagValue v;
    if (!intermediate(in, item, TT_FLOAT, &v)) return false;
    *f = val_f64(v.bytes);
    return true;
}
bool digital_of(const TagValue* in, const ItemDef* item, int16_t* d) {
    TagValue v;
    if (!intermediate(in, item, TT_DIGITAL, &v)) return false;
    *d = val_i16(v.bytes);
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
bool time_of(const ConvContext& cx, const TagValue* in, const ItemDef* item, uint32_t* t) {
    if (item->tag_type == TT_MESSAGE) {
        if (!item->text) return false;
        char buf[WORK_BUFFER_SIZE];
        // The copy is bounded by the item's buffer and by the local one and then terminated here,
        // so the parser gets a proper string even if the item's text fills its buffer.
        size_t n = strnlen(item->text, std::min<size_t>(item->text_size, sizeof buf - 1));
        std::memcpy(buf, item->text, n);
        buf[n] = '\0';
        *t = dt_text_to_time(buf, &cx.dt.text);
        return true;
    }
    int32_t l;
    // A message item never gets here; other tags give the count as a long whose bits are taken as
    // unsigned, the reverse of how emit_time hands it out.
    if (!long_of(in, item, &l)) return false;
    *t = static_cast<uint32_t>(l);
    return true;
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

// Writes exactly the field's length: the text, cut if it is too long, then zeros. Only the item's
// own buffer is read, not the tag value, so that buffer must be filled before the call.
void encode_string(const DataSet* ds, uint8_t* raw, const ItemDef* item, ConvFault& fault) {
    if (item->tag_type != TT_MESSAGE || !item->text) return;
    uint16_t ctl = blk_control(ds);
    unsigned u = ctl_unit_size(ctl);
    unsigned len = item->bit_or_length;
    unsigned n = static_cast<unsigned>(strnlen(item->text, std::min<unsigned>(len, item->text_size)));
    bool as_bytes = is_msb_first(ctl) || u <= 1;
    if (as_bytes) {
        std::memcpy(raw, item->text, n);
        // The rest of the field is cleared so that a shorter text leaves no characters of the
        // previous one: AB in a field of 4 is followed by two zeros.
        std::memset(raw + n, 0, len - n);
    } else if (u == 2 || u == 4) {
        for (unsigned i = 0; i < len; ++i)
            raw[unit_char_pos(i, u)] = i < n ? static_cast<uint8_t>(item->text[i]) : 0;
    } else {
        report_bound(fault, u);
    }
}

// Builds the field in a work buffer in most-significant-first order, then stores it in the
// device's order. Each check comes before the first write, so a refused value leaves the block as
// it was.
void encode_time(const ConvContext& cx, const DataSet* ds, uint8_t* raw, const TagValue* in,
                 const ItemDef* item, ConvFault& fault) {
    uint16_t ctl = blk_control(ds);
    unsigned u = field_unit(ctl_unit_size(ctl));
    unsigned len = item->bit_or_length;
    int layout = item->data_type - DTYPE_TIME0;
    if (len / u == 0) return;
    int fields = cx.dt.time_layouts[layout].field_count;
    // Both the field and the layout's own count of fields must fit the work buffer, because the
    // layout is written there whatever the item's length.
    if (whole_units(len, u) > WORK_BUFFER_SIZE || fields < 0 || static_cast<unsigned>(fields) > WORK_BUFFER_SIZE)
        return;
    uint32_t t;
    if (!time_of(cx, in, item, &t)) return;
    // Starts as zeros, so field bytes that the layout doesn't fill go out as 0 and not as stack
    // contents.
    uint8_t work[WORK_BUFFER_SIZE] = {};
    dt_time_to_raw(cx.dt, work, t, layout);
    put_field_bytes(raw, work, len, u, is_msb_first(ctl) || u == 1, fault);
}

}  // namespace

// Each case converts the tag value to the kind the data type needs, then stores it through the
// blk_put functions, which apply the device's byte order. When the conversion fails, raw keeps its
// bytes.
ConvFault conv_encode_item(const ConvContext& cx, uint8_t* raw, const TagValue* in, const ItemDef* item) {
    ConvFault fault;
    if (!raw || !in || !item) return fault;
    const DataSet* ds = conv_item_data_set(cx, *item);
    int16_t a;
    int32_t l;
    double f;
    switch (item->data_type) {
    case DTYPE_BIT: {
        int16_t d;
        if (!digital_of(in, item, &d)) return fault;
        // The same choice as read_bit in the decoder: the offset is the bit address for unit size
        // 0, else bit_or_length is the bit number. The other bits of the unit are kept.
        switch (ctl_unit_size(blk_control(ds))) {
        case 0: blk_put_bit8(ds, raw, item->offset, &d); break;
        case 1: blk_put_bit8(ds, raw, item->bit_or_length, &d); break;
        case 2: blk_put_bit16(ds, raw, item->bit_or_length, &d); break;
        case 4: blk_put_bit32(ds, raw, item->bit_or_length, &d); break;
        default: break;
        }
        return fault;
    }
    case DTYPE_LOW_BYTE:
        if (analog_of(in, item, &a)) blk_put_lo8(ds, raw, &a);
        return fault;
    case DTYPE_HIGH_BYTE:
        if (analog_of(in, item, &a)) blk_put_hi8(ds, raw, &a);
        return fault;
    // All 16 bits are written for the three types, also those the decoder masks off: -1 for a
    // signed field with sign bit 11 goes out as 0xFFFF and reads back as -1.
    case DTYPE_WORD:
    case DTYPE_WORD14:
    case DTYPE_SIGNED_FIELD:
        if (analog_of(in, item, &a)) blk_put16(ds, raw, &a);
        return fault;
    case DTYPE_LONG:
        if (long_of(in, item, &l)) blk_put32(ds, raw, &l);
        return fault;
    case DTYPE_DOUBLE:
        if (float_of(in, item, &f)) blk_put64f(ds, raw, &f);
        return fault;
    case DTYPE_STRING: encode_string(ds, raw, item, fault); return fault;
    case DTYPE_FLOAT:
        if (float_of(in, item, &f)) {
            uint32_t bits = to_binary32(f);
            blk_put32(ds, raw, &bits);
        }
        return fault;
    case DTYPE_FLOAT_EXP8:
        if (float_of(in, item, &f)) {
            uint32_t bits = conv_double_to_exp8(f);
            blk_put32(ds, raw, &bits);
        }
        return fault;
    case DTYPE_BCD_WORD:
    case DTYPE_BCD_WORD_B:
        if (analog_of(in, item, &a)) {
            uint16_t w = bcd_word_signed(a, 4);
            blk_put16(ds, raw, &w);
        }
        return fault;
    case DTYPE_BYTE:
        // Only the low 8 bits go out: 300 is written as 44.
        if (analog_of(in, item, &a)) raw[0] = static_cast<uint8_t>(a);
        return fault;
    case DTYPE_DECADE:
        if (analog_of(in, item, &a)) {
            uint16_t w = decade_word(a);
            blk_put16(ds, raw, &w);
        }
        return fault;
    case DTYPE_LONG_SWAPPED:
        if (long_of(in, item, &l)) blk_put32w(ds, raw, &l);
        return fault;
    case DTYPE_FLOAT_SWAPPED:
        if (float_of(in, item, &f)) {
            uint32_t bits = to_binary32(f);
            blk_put32w(ds, raw, &bits);
        }
        return fault;
    case DTYPE_FIXED_1_14:
        if (float_of(in, item, &f)) {
            uint16_t w = fixed_1_14_word(f);
            blk_put16(ds, raw, &w);
        }
        return fault;
    case DTYPE_BCD_BYTE:
        // Only this byte changes; its neighbour in the 16-bit unit is kept, although
        // conv_item_extent counts both.
        if (analog_of(in, item, &a)) raw[0] = static_cast<uint8_t>(bcd_word_signed(a, 2));
        return fault;
    case DTYPE_BCD_LONG:
        if (long_of(in, item, &l)) {
            uint32_t w = bcd_long(static_cast<uint32_t>(l));
            blk_put32(ds, raw, &w);
        }
        return fault;
    case DTYPE_SECONDS: {
        uint32_t t;
        if (time_of(cx, in, item, &t)) {
            // Undoes the shift made when decoding: a count of 60 is written as DT_UNIX_1980 + 60,
            // and 0 as DT_UNIX_1980 itself, which reads back as 0.
            uint32_t r = t + DT_UNIX_1980;
            blk_put32(ds, raw, &r);
        }
        return fault;
    }
    default:
        if (item->data_type >= DTYPE_TIME0 && item->data_type <= DTYPE_TIME9) encode_time(cx, ds, raw, in, item, fault);
        return fault;
    }
}

namespace {

// The type of v decides how many bytes are written, so callers cast to the exact width they mean.
// Copying bytes lets out lie at any address.
template <class T>
int store(void* out, T v) {
    std::memcpy(out, &v, sizeof v);
    return 0;
}

}  // namespace

// Gives an item's value as a number as wide as its data set's unit: 16-bit for 2, 32-bit for 4 and
// a double for 8. Apart from bits, it serves types narrower than the unit, so a word is refused at
// unit size 2 but accepted at 4 and 8. The value is in host order, and out must have room for one
// unit.
int conv_encode_field(const ConvContext& cx, void* out, const TagValue* in, const ItemDef* item) {
    if (!out || !in || !item) return -1;
    unsigned u = ctl_unit_size(blk_control(conv_item_data_set(cx, *item)));
    int16_t a;
    int32_t l;
    double f;
    switch (item->data_type) {
    case DTYPE_BIT: {
        int16_t d;
        if (!digital_of(in, item, &d)) return -1;
        // Unit size 0 is refused here, because a bit-addressed block has no unit to hold the
        // field.
        switch (u) {
        case 1: return store(out, static_cast<uint8_t>(d));
        case 2: return store(out, d);
        case 4: return store(out, static_cast<int32_t>(d));
        case 8: return store(out, static_cast<double>(d));
        default: return -1;
        }
    }
    case DTYPE_LOW_BYTE:
    case DTYPE_HIGH_BYTE:
    case DTYPE_BYTE:
        if (u != 2 || !analog_of(in, item, &a)) return -1;
        return store(out, a);
    case DTYPE_WORD:
    case DTYPE_WORD14:
    case DTYPE_SIGNED_FIELD:
        if ((u != 4 && u != 8) || !analog_of(in, item, &a)) return -1;
        return u == 4 ? store(out, static_cast<int32_t>(a)) : store(out, static_cast<double>(a));
    case DTYPE_LONG:
    case DTYPE_LONG_SWAPPED:
        if (u != 8 || !long_of(in, item, &l)) return -1;
        return store(out, static_cast<double>(l));
    case DTYPE_DOUBLE: return (u == 1 || u == 2 || u == 4 || u == 8) ? 0 : -1;
    case DTYPE_FLOAT:
    case DTYPE_FLOAT_SWAPPED:
        if (u != 8 || !float_of(in, item, &f)) return -1;
        return store(out, f);
    case DTYPE_FLOAT_EXP8:
        if (u != 8 || !float_of(in, item, &f)) return -1;
        return store(out, static_cast<double>(conv_double_to_exp8(f)));
    case DTYPE_BCD_WORD:
    case DTYPE_BCD_WORD_B: {
        if ((u != 4 && u != 8) || !analog_of(in, item, &a)) return -1;
        // The analog is divided as unsigned, so -1 counts as 65535 and gives 0x5535. The word is
        // then widened as signed: 9000 becomes 0x9000 and is stored as -28672.
        auto w = static_cast<int16_t>(bcd_word_unsigned(static_cast<uint16_t>(a)));
        return u == 4 ? store(out, static_cast<int32_t>(w)) : store(out, static_cast<double>(w));
    }
    case DTYPE_DECADE: {
        if ((u != 4 && u != 8) || !analog_of(in, item, &a)) return -1;
        // Stays unsigned when widened, unlike the BCD word above: 1000 gives 0xC000, stored as
        // 49152.
        uint16_t w = decade_word(a);
        return u == 4 ? store(out, static_cast<int32_t>(w)) : store(out, static_cast<double>(w));
    }
    case DTYPE_BCD_BYTE:
        if (u != 2 || !analog_of(in, item, &a)) return -1;
        return store(out, static_cast<int16_t>(bcd_word_signed(a, 2)));
    case DTYPE_SECONDS: {
        uint32_t t;
        if (u != 8 || !time_of(cx, in, item, &t)) return -1;
        return store(out, static_cast<double>(t + DT_UNIX_1980));
    }
    default: return -1;
    }
}

// Decoding items from raw block bytes into tag values, and the change test
// of an item between two copies of a block.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "conv/codec.h"
#include "conv/item_access.h"
#include "datetime/dt.h"

using namespace conv_detail;

namespace {

// A decoded value of one of the value kinds, before it meets the tag's type.
struct Intermediate {
    // The kind says how the leading bytes of value are to be read; the two must be set together.
    uint16_t kind;
    TagValue value;
};

// The value is copied in at its own width and the bytes behind it stay zero. T must therefore have
// the width its kind stands for: 16 bits for analog and digital, 32 for long, a double for float.
template <class T>
Intermediate value_of(uint16_t kind, T v) {
    Intermediate r{kind, {}};
    std::memcpy(r.value.bytes, &v, sizeof v);
    return r;
}
// Narrowing to 16 signed bits leaves a byte value such as 200 unchanged, while a word of 0xFFFF
// becomes -1.
Intermediate analog(int v) { return value_of(TT_ANALOG, static_cast<int16_t>(v)); }
Intermediate digital(bool set) { return value_of(TT_DIGITAL, static_cast<int16_t>(set ? 1 : 0)); }
// The 32 bits are kept and read as signed, so 0xFFFFFFFF becomes -1.
Intermediate long_value(uint32_t v) { return value_of(TT_LONG, static_cast<int32_t>(v)); }
Intermediate float_value(double v) { return value_of(TT_FLOAT, v); }
double from_binary32(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Reads the item's bit, by unit size; false when the unit size has no bits.
bool read_bit(const DataSet* ds, const ItemDef* item, const uint8_t* raw, unsigned u, uint32_t* bit) {
    // With unit size 0 the item's offset is itself the bit address; otherwise bit_or_length
    // selects the bit within the unit. The result is the masked unit, not 0 or 1: bit 3 counted
    // from the least significant end gives 8. Callers must test it against zero.
    switch (u) {
    case 0: *bit = blk_get_bit8(ds, raw, item->offset); return true;
    case 1: *bit = blk_get_bit8(ds, raw, item->bit_or_length); return true;
    case 2: *bit = blk_get_bit16(ds, raw, item->bit_or_length); return true;
    case 4: *bit = blk_get_bit32(ds, raw, item->bit_or_length); return true;
    default: return false;
    }
}

// Digits are taken from the lowest four bits upwards: 0x1234 with 4 digits gives 4 + 30 + 200 +
// 1000 = 1234. Nibbles above 9 are not refused but weighted like the others, so 0x1A gives 10 + 10
// = 20. Even eight nibbles of 0xF stay within 32 bits.
uint32_t bcd_value(uint32_t raw, int digits) {
    uint32_t v = 0, scale = 1;
    for (int i = 0; i < digits; ++i, scale *= 10) v += ((raw >> (4 * i)) & 0xF) * scale;
    return v;
}

// Bit 15 is the sign, bit 14 counts 1.0 and the low 14 bits are the fraction: 0xE000 gives -(1 +
// 8192/16384) = -1.5. The word 0x8000 gives plain 0.0, so no negative zero reaches a tag.
double fixed_1_14(uint16_t w) {
    double magnitude = ((w & 0x4000) ? 1.0 : 0.0) + (w & 0x3FFF) / 16384.0;
    return ((w & 0x8000) && magnitude != 0.0) ? -magnitude : magnitude;
}

// A message item's own text with at most capacity - 1 characters of s.
void put_item_text(TagValue* out, const ItemDef* item, const char* s, size_t max_len) {
    // One place of the capacity is kept for the terminator: a text_size of 16 takes at most 15
    // characters, and longer text is cut.
    size_t cap = item->text_size;
    size_t n = strnlen(s, std::min(max_len, cap ? cap - 1 : 0));
    std::memcpy(item->text, s, n);
    item->text[n] = '\0';
    val_set_text(out->bytes, item->text, item->text_size, static_cast<uint16_t>(n));
}

// The intermediate value into the output slot. Message items get their text
// in their own buffer: a block's values are written together after the whole
// block was decoded, so a shared text would leave every slot with the last one.
void emit(TagValue* out, const ItemDef* item, const Intermediate& v) {
    // Everything but text is converted straight into the slot, from the value's kind to the tag's
    // type.
    if (item->tag_type != TT_MESSAGE) {
        conv_value_kinds(out, item->tag_type, v.value.bytes, v.kind);
        return;
    }
    // Without a buffer of its own the item leaves the slot as it was.
    if (!item->text) return;
    // The slot is tied to the emptied buffer before the conversion, because conv_value_kinds gets
    // only the slot and no context with a text to write into.
    item->text[0] = '\0';
    val_set_text(out->bytes, item->text, item->text_size, 0);
    conv_value_kinds(out, TT_MESSAGE, v.value.bytes, v.kind);
}

// A time count: its text for message items, the count as a long otherwise.
void emit_time(const ConvContext& cx, TagValue* out, const ItemDef* item, uint32_t t) {
    // The count passes through the signed long, and emit then converts it to whatever type the tag
    // has.
    if (item->tag_type != TT_MESSAGE) {
        emit(out, item, long_value(t));
        return;
    }
    if (!item->text) return;
    // The buffer starts zeroed and only its first 63 characters are searched, so the search ends
    // inside it even if the text fills it. put_item_text then cuts the text to the item's own
    // size.
    char buf[64] = {};
    dt_time_to_text(buf, &cx.dt.text, t);
    put_item_text(out, item, buf, sizeof buf - 1);
}

}  // namespace

namespace conv_codec {

// The unit size comes from the data set's current control word, so the same item can be readable
// in one message and a fault in the next. On a fault the slot is left unchanged.
void dec_bit(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    unsigned u = ctl_unit_size(blk_control(io.ds));
    uint32_t bit = 0;
    if (!read_bit(io.ds, io.item, raw, u, &bit)) {
        report_bound(io.fault, u);
        return;
    }
    emit(out, io.item, digital(bit != 0));
}
// Which of the two raw bytes is the low one depends on the device's byte order, so both must be
// present. The value is unsigned, 0 to 255.
void dec_low_byte(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, analog(blk_get_lo8(io.ds, raw)));
}
void dec_high_byte(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, analog(blk_get_hi8(io.ds, raw)));
}
void dec_word(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, analog(static_cast<int16_t>(blk_get16(io.ds, raw))));
}
void dec_long(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, long_value(blk_get32(io.ds, raw)));
}
void dec_double(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, float_value(blk_get64f(io.ds, raw)));
}
void dec_float(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, float_value(from_binary32(blk_get32(io.ds, raw))));
}
void dec_float_exp8(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, float_value(conv_exp8_to_double(blk_get32(io.ds, raw))));
}
void dec_bcd_word(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, analog(static_cast<int>(bcd_value(blk_get16(io.ds, raw), 4))));
}
void dec_byte(const DtypeIo& io, TagValue* out, const uint8_t* raw) { emit(out, io.item, analog(raw[0])); }
// The top two bits of the word select a power of ten: 0x8000 >> 14 is 2, which gives 100. The
// lower 14 bits are ignored.
void dec_decade(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    static constexpr int powers[4] = {1, 10, 100, 1000};
    emit(out, io.item, analog(powers[blk_get16(io.ds, raw) >> 14]));
}
// The top two bits are dropped, so the value runs from 0 to 16383 and is never negative: 0xC001
// gives 1.
void dec_word14(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, analog(blk_get16(io.ds, raw) & 0x3FFF));
}
// bit_or_length is the position of the sign bit, and the bits above it are replaced whatever they
// hold. With 11, upper is 0xF800: 0x0FFF has bit 11 set and becomes 0xFFFF, which is -1, while
// 0x17FF becomes 0x07FF, which is 2047. From 14 on no sign is taken; from 16 on the whole word
// passes unmasked.
void dec_signed_field(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    uint16_t w = blk_get16(io.ds, raw);
    unsigned s = io.item->bit_or_length;
    uint16_t upper = s < 16 ? static_cast<uint16_t>(0xFFFFu << s) : 0;
    bool negative = s < 14 && (w & (1u << s));
    emit(out, io.item, analog(static_cast<int16_t>(negative ? (w | upper) : (w & ~upper))));
}
// On a most-significant-first device the bytes 12 34 56 78 (hex) give 0x56781234 here, where
// dec_long gives 0x12345678.
void dec_long_swapped(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, long_value(blk_get32w(io.ds, raw)));
}
void dec_float_swapped(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, float_value(from_binary32(blk_get32w(io.ds, raw))));
}
void dec_fixed_1_14(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, float_value(fixed_1_14(blk_get16(io.ds, raw))));
}
void dec_bcd_byte(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, analog(static_cast<int>(bcd_value(raw[0], 2))));
}
void dec_bcd_long(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    emit(out, io.item, long_value(bcd_value(blk_get32(io.ds, raw), 8)));
}

// The raw value is a signed count of seconds that is rebased by DT_UNIX_1980. The comparison is
// signed, so negative counts and those up to the base become 0 instead of wrapping round to huge
// times.
void dec_seconds(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    auto r = static_cast<int32_t>(blk_get32(io.ds, raw));
    uint32_t t = r > static_cast<int32_t>(DT_UNIX_1980) ? static_cast<uint32_t>(r) - DT_UNIX_1980 : 0;
    emit_time(io.cx, out, io.item, t);
}

void dec_string(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    const ItemDef* item = io.item;
    // Text is decoded for message items only; for any other tag type the slot stays as it was.
    if (item->tag_type != TT_MESSAGE || !item->text) return;
    uint16_t ctl = blk_control(io.ds);
    unsigned u = ctl_unit_size(ctl);
    unsigned n = std::min<unsigned>(item->bit_or_length, item->text_size);
    char* text = item->text;
    // Characters lie in reading order on byte units and on most-significant-first devices. On
    // other devices each unit holds them exchanged, so unit_char_pos finds the place of character
    // i.
    bool as_bytes = is_msb_first(ctl) || u <= 1;
    if (as_bytes || u == 2 || u == 4) {
        unsigned i = 0;
        for (; i < n; ++i) {
            uint8_t c = raw[as_bytes ? i : unit_char_pos(i, u)];
            if (c == 0) break;
            text[i] = static_cast<char>(c);
        }
        // Everything behind the last character is cleared, so no rest of a longer earlier text
        // remains. The clearing includes position n, so the buffer needs n + 1 bytes.
        std::memset(text + i, 0, n - i + 1);
    } else {
        report_bound(io.fault, u);
    }
    // The slot gets the field length n, not the number of characters found before a zero byte. It
    // is set after a fault too, with the buffer's earlier content.
    val_set_text(out->bytes, text, item->text_size, static_cast<uint16_t>(n));
}

void dec_time(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    uint16_t ctl = blk_control(io.ds);
    unsigned u = field_unit(ctl_unit_size(ctl));
    unsigned len = io.item->bit_or_length;
    // A field shorter than one unit has no time in it; conv_item_extent gives 0 bytes for the same
    // case.
    if (len / u == 0) return;
    unsigned bytes = whole_units(len, u);
    if (bytes > WORK_BUFFER_SIZE) return;
    uint8_t work[WORK_BUFFER_SIZE] = {};
    // The units are turned round in this copy, because raw is the block's own data and must stay
    // as received.
    std::memcpy(work, raw, bytes);
    // dt_raw_to_time gets each unit most significant byte first: with 2-byte units 34 12 becomes
    // 12 34. A unit size that cannot be turned is reported, and decoding goes on with the bytes as
    // they lie.
    if (!is_msb_first(ctl)) {
        if (u == 2 || u == 4) {
            for (unsigned i = 0; i < bytes; i += u) conv_reverse_bytes(work + i, static_cast<int>(u));
        } else if (u != 1) {
            report_bound(io.fault, u);
        }
    }
    int layout = conv_dtype(io.item->data_type)->time_layout;
    uint32_t t = dt_raw_to_time(io.cx.dt, work, static_cast<int>(bytes), layout);
    emit_time(io.cx, out, io.item, t);
}

// An integer or double of its own byte order: its value's bytes, most
// significant first, as one number.
void dec_number_int(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    const DtypeRow& row = *conv_dtype(io.item->data_type);
    const unsigned u = ctl_unit_size(blk_control(io.ds));
    uint64_t bits = 0;
    // On units of two bytes or more a single-byte number is the low byte of its unit, whose place
    // depends on the device; on smaller units it is the byte itself.
    if (row.bytes == 1) {
        bits = u >= 2 ? blk_get_lo8(io.ds, raw) : raw[0];
    } else {
        uint8_t b[8];
        conv_number_bytes(b, raw, row.bytes, row.order, blk_control(io.ds));
        for (unsigned i = 0; i < row.bytes; ++i) bits = bits << 8 | b[i];
    }
    if (row.integer == DtInt::unsigned_) {
        emit(out, io.item, value_of(TT_UINT64, bits));
        return;
    }
    // For two bytes the shift is 48: 0xFFFE goes to the top of the 64 bits and comes back as -2.
    // For eight bytes it is 0 and the bits stay as they are.
    const unsigned shift = 64u - 8u * row.bytes;
    // Sign extension by the arithmetic shift of the top-aligned bits.
    const auto v = static_cast<int64_t>(bits << shift) >> shift;
    emit(out, io.item, value_of(TT_INT64, v));
}
void dec_number_f64(const DtypeIo& io, TagValue* out, const uint8_t* raw) {
    const DtypeRow& row = *conv_dtype(io.item->data_type);
    uint8_t b[8];
    conv_number_bytes(b, raw, 8, row.order, blk_control(io.ds));
    // Building the number by shifts makes the result independent of where the bytes lay; only the
    // finished 64-bit pattern is copied into the double.
    uint64_t bits = 0;
    for (unsigned char c : b) bits = bits << 8 | c;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    emit(out, io.item, float_value(d));
}

}  // namespace conv_codec

// Null arguments and unknown type codes return an empty fault and leave the slot alone, so an
// empty fault does not prove that a value was written.
ConvFault conv_decode_item(const ConvContext& cx, TagValue* out, const uint8_t* raw, const ItemDef* item) {
    ConvFault fault;
    if (!out || !raw || !item) return fault;
    const DtypeRow* row = conv_dtype(item->data_type);
    if (!row) return fault;
    // The decoder reports into the local fault, which is then returned. If the item's number names
    // no data set, the decoder gets null, which blk_control treats as control word 0.
    row->decode({cx, conv_item_data_set(cx, *item), item, fault}, out, raw);
    return fault;
}

uint32_t conv_item_extent(const ItemDef* item, unsigned unit_size) {
    const DtypeRow* row = item ? conv_dtype(item->data_type) : nullptr;
    if (!row) return 0;
    unsigned len = item->bit_or_length;
    unsigned fu = field_unit(unit_size);
    switch (row->shape) {
    case DtShape::fixed: return row->bytes;
    // A bit in a 2- or 4-byte unit is read through the whole unit, so all of its bytes must be
    // present.
    case DtShape::bit: return unit_size == 2 || unit_size == 4 ? unit_size : 1;
    // Two bytes are needed from unit size 2 on, because the low byte may be the second one.
    case DtShape::unit_byte: return unit_size >= 2 ? 2 : row->bytes;
    case DtShape::text: return fu == 1 ? len : whole_units(len, fu);
    case DtShape::time: return len / fu == 0 ? 0 : whole_units(len, fu);
    }
    return 0;
}

// The copies are compared in raw form where possible, without converting to the tag's type. An
// unknown type or a missing copy counts as unchanged.
int conv_compare_item(const ConvContext& cx, const uint8_t* old_raw, const uint8_t* new_raw,
                      const ItemDef* item, ConvFault* fault) {
    if (!old_raw || !new_raw || !item) return 0;
    const DtypeRow* row = conv_dtype(item->data_type);
    if (!row) return 0;
    auto bytes_differ = [&](size_t n) { return std::memcmp(old_raw, new_raw, n) != 0 ? -1 : 0; };
    // Whole words and longs compare as bytes whatever the device's conventions.
    if (row->compare == DtCompare::bytes && row->shape == DtShape::fixed) return bytes_differ(row->bytes);
    const DataSet* ds = conv_item_data_set(cx, *item);
    unsigned u = ctl_unit_size(blk_control(ds));
    switch (row->compare) {
    // A BCD byte is compared with the rest of its 16-bit unit; on byte units
    // the next byte is another item's, so only the byte itself counts.
    case DtCompare::bytes: return bytes_differ(conv_item_extent(item, u));
    // Only the item's own bit decides, so a change of its neighbours in the same unit is not
    // reported. Both masked results are reduced to set or clear first.
    case DtCompare::bit: {
        uint32_t a = 0, b = 0;
        if (!read_bit(ds, item, old_raw, u, &a) || !read_bit(ds, item, new_raw, u, &b)) {
            if (fault) report_bound(*fault, u);
            return 0;
        }
        return (a != 0) != (b != 0) ? -1 : 0;
    }
    // The other byte of the unit is left out, so a change there does not mark this item as
    // changed.
    case DtCompare::low_byte: return blk_get_lo8(ds, old_raw) != blk_get_lo8(ds, new_raw) ? -1 : 0;
    case DtCompare::high_byte: return blk_get_hi8(ds, old_raw) != blk_get_hi8(ds, new_raw) ? -1 : 0;
    case DtCompare::float64: {
        double a = blk_get64f(ds, old_raw), b = blk_get64f(ds, new_raw);
        // NaN is unequal even to itself and would report a change on every comparison, so a NaN in
        // either copy counts as unchanged. Zeros of opposite sign are equal as well.
        if (std::isnan(a) || std::isnan(b)) return 0;
        return a == b ? 0 : -1;
    }
    case DtCompare::field: {
        unsigned fu = field_unit(u);
        // A field shorter than one unit is never reported as changed.
        if (item->bit_or_length / fu == 0) return 0;
        return bytes_differ(whole_units(item->bit_or_length, fu));
    }
    }
    return 0;
}

// Decoding items from raw block bytes into tag values, and the change test
// of an item between two copies of a block.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "conv/item_access.h"
#include "datetime/dt.h"

using namespace conv_detail;

namespace {

// A decoded value of one of the value kinds, before it meets the tag's type.
struct Intermediate {
    // One of TT_ANALOG, TT_DIGITAL, TT_LONG or TT_FLOAT; it tells conv_value_kinds how to read the
    // bytes of value, so the two must be set together.
    uint16_t kind;
    TagValue value;
};

// Keeps the low 16 bits as a signed number. Bytes arrive as 0 to 255 and stay positive; a word is
// cast to signed by its caller, so 0xFFFF arrives as -1.
Intermediate analog(int v) {
    Intermediate r{TT_ANALOG, {}};
    val_set_i16(r.value.bytes, static_cast<int16_t>(v));
    return r;
}
Intermediate digital(bool set) {
    Intermediate r{TT_DIGITAL, {}};
    val_set_i16(r.value.bytes, set ? 1 : 0);
    return r;
}
// Keeps the bit pattern, so a raw 0xFFFFFFFF becomes the long -1.
Intermediate long_value(uint32_t v) {
    Intermediate r{TT_LONG, {}};
    val_set_i32(r.value.bytes, static_cast<int32_t>(v));
    return r;
}
Intermediate float_value(double v) {
    Intermediate r{TT_FLOAT, {}};
    val_set_f64(r.value.bytes, v);
    return r;
}
// The bits are copied rather than cast, since a cast would convert the integer's value; widening
// to double then loses nothing.
double from_binary32(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Reads the item's bit, by unit size; false when the unit size has no bits.
bool read_bit(const DataSet* ds, const ItemDef* item, const uint8_t* raw, unsigned u, uint32_t* bit) {
    // With unit size 0 the block is bit-addressed and the item's offset is itself the bit address;
    // otherwise the bit number is in bit_or_length. The result is the masked unit, not 0 or 1, so
    // callers test it against zero.
    switch (u) {
    case 0: *bit = blk_get_bit8(ds, raw, item->offset); return true;
    case 1: *bit = blk_get_bit8(ds, raw, item->bit_or_length); return true;
    case 2: *bit = blk_get_bit16(ds, raw, item->bit_or_length); return true;
    case 4: *bit = blk_get_bit32(ds, raw, item->bit_or_length); return true;
    default: return false;
    }
}

// Adds up the nibbles from the lowest, each times its power of ten: 0x1234 gives 4 + 30 + 200 +
// 1000 = 1234. A nibble above 9 counts with its full value, so 0x1A gives 20.
uint32_t bcd_value(uint32_t raw, int digits) {
    uint32_t v = 0, scale = 1;
    for (int i = 0; i < digits; ++i, scale *= 10) v += ((raw >> (4 * i)) & 0xF) * scale;
    return v;
}

// Sign and magnitude, not two's complement: bit 15 is the sign, bit 14 the one and the low 14 bits
// the fraction. 0xE000 gives -(1 + 8192/16384) = -1.5, and 0x8000 gives plain 0.
double fixed_1_14(uint16_t w) {
    double magnitude = ((w & 0x4000) ? 1.0 : 0.0) + (w & 0x3FFF) / 16384.0;
    return ((w & 0x8000) && magnitude != 0.0) ? -magnitude : magnitude;
}

// The intermediate value of a numeric code; false leaves the output untouched.
bool read_numeric(const DataSet* ds, const ItemDef* item, const uint8_t* raw, Intermediate* out,
                  ConvFault& fault) {
    switch (item->data_type) {
    case DTYPE_BIT: {
        unsigned u = ctl_unit_size(blk_control(ds));
        uint32_t bit = 0;
        if (!read_bit(ds, item, raw, u, &bit)) {
            report_bound(fault, u);
            return false;
        }
        *out = digital(bit != 0);
        return true;
    }
    case DTYPE_LOW_BYTE: *out = analog(blk_get_lo8(ds, raw)); return true;
    case DTYPE_HIGH_BYTE: *out = analog(blk_get_hi8(ds, raw)); return true;
    case DTYPE_WORD: *out = analog(static_cast<int16_t>(blk_get16(ds, raw))); return true;
    case DTYPE_LONG: *out = long_value(blk_get32(ds, raw)); return true;
    case DTYPE_DOUBLE: *out = float_value(blk_get64f(ds, raw)); return true;
    case DTYPE_FLOAT: *out = float_value(from_binary32(blk_get32(ds, raw))); return true;
    case DTYPE_FLOAT_EXP8: *out = float_value(conv_exp8_to_double(blk_get32(ds, raw))); return true;
    case DTYPE_BCD_WORD:
    case DTYPE_BCD_WORD_B: *out = analog(static_cast<int>(bcd_value(blk_get16(ds, raw), 4))); return true;
    case DTYPE_BYTE: *out = analog(raw[0]); return true;
    // The two top bits are the exponent of ten: 0x8000 >> 14 is 2, which gives 100. The shift
    // leaves 0 to 3, so the index stays inside the table.
    case DTYPE_DECADE: {
        static constexpr int powers[4] = {1, 10, 100, 1000};
        *out = analog(powers[blk_get16(ds, raw) >> 14]);
        return true;
    }
    case DTYPE_WORD14: *out = analog(blk_get16(ds, raw) & 0x3FFF); return true;
    // bit_or_length is the position of the sign bit, and upper masks that bit and those above it.
    // With 11, upper is 0xF800: 0x0FFF has bit 11 set and becomes 0xFFFF, that is -1, while 0x07FF
    // stays 2047. From 14 on no sign is taken: 14 and 15 clear the bits from there up, and 16 or
    // more keeps the whole word.
    case DTYPE_SIGNED_FIELD: {
        uint16_t w = blk_get16(ds, raw);
        unsigned s = item->bit_or_length;
        uint16_t upper = s < 16 ? static_cast<uint16_t>(0xFFFFu << s) : 0;
        bool negative = s < 14 && (w & (1u << s));
        *out = analog(static_cast<int16_t>(negative ? (w | upper) : (w & ~upper)));
        return true;
    }
    case DTYPE_LONG_SWAPPED: *out = long_value(blk_get32w(ds, raw)); return true;
    case DTYPE_FLOAT_SWAPPED: *out = float_value(from_binary32(blk_get32w(ds, raw))); return true;
    case DTYPE_FIXED_1_14: *out = float_value(fixed_1_14(blk_get16(ds, raw))); return true;
    // Takes the byte at the item's own address, so the device's byte order plays no part, unlike
    // the low and high byte types, which pick one byte of a word.
    case DTYPE_BCD_BYTE: *out = analog(static_cast<int>(bcd_value(raw[0], 2))); return true;
    case DTYPE_BCD_LONG: *out = long_value(bcd_value(blk_get32(ds, raw), 8)); return true;
    default: return false;
    }
}

// A message item's own text with at most capacity - 1 characters of s.
void put_item_text(TagValue* out, const ItemDef* item, const char* s, size_t max_len) {
    // One place is kept for the terminator: a text_size of 20 takes at most 19 characters, and
    // longer text is cut.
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
    if (item->tag_type != TT_MESSAGE) {
        conv_value_kinds(out, item->tag_type, v.value.bytes, v.kind);
        return;
    }
    // A message item without a buffer has nowhere to put its text, so its slot stays as it was.
    if (!item->text) return;
    item->text[0] = '\0';
    // The slot must name the item's buffer before the conversion, because conv_value_kinds is
    // handed no other place for the text.
    val_set_text(out->bytes, item->text, item->text_size, 0);
    conv_value_kinds(out, TT_MESSAGE, v.value.bytes, v.kind);
}

// A time count: its text for message items, the count as a long otherwise.
void emit_time(const ConvContext& cx, TagValue* out, const ItemDef* item, uint32_t t) {
    // Going through emit lets analog, digital and float tags take the count too, converted from a
    // long.
    if (item->tag_type != TT_MESSAGE) {
        emit(out, item, long_value(t));
        return;
    }
    if (!item->text) return;
    char buf[64] = {};
    dt_time_to_text(buf, &cx.dt.text, t);
    put_item_text(out, item, buf, sizeof buf - 1);
}

// Copies a fixed-length character field into the item's buffer up to the first zero byte, undoing
// the byte order inside each unit. Items that are not messages, or have no buffer, are left alone.
void decode_string(const DataSet* ds, TagValue* out, const uint8_t* raw, const ItemDef* item,
                   ConvFault& fault) {
    if (item->tag_type != TT_MESSAGE || !item->text) return;
    uint16_t ctl = blk_control(ds);
    unsigned u = ctl_unit_size(ctl);
    unsigned n = std::min<unsigned>(item->bit_or_length, item->text_size);
    char* text = item->text;
    // Characters lie in address order on most-significant-first devices and in bit or byte units;
    // otherwise each 2- or 4-byte unit holds them reversed, and unit_char_pos finds character i.
    bool as_bytes = is_msb_first(ctl) || u <= 1;
    if (as_bytes || u == 2 || u == 4) {
        unsigned i = 0;
        for (; i < n; ++i) {
            uint8_t c = raw[as_bytes ? i : unit_char_pos(i, u)];
            if (c == 0) break;
            text[i] = static_cast<char>(c);
        }
        // Clears from the end of the text through text[n], so no characters of an earlier, longer
        // value remain. The buffer must therefore have room for n + 1 bytes.
        std::memset(text + i, 0, n - i + 1);
    } else {
        report_bound(fault, u);
    }
    // The length passed on is n, the field's length after the cut, even when a zero byte ended the
    // text earlier. After a fault the slot gets the text the buffer already held.
    val_set_text(out->bytes, text, item->text_size, static_cast<uint16_t>(n));
}

// Brings the field into most-significant-first order in a local copy, so that dt_raw_to_time sees
// one byte order for every device, then hands the count to emit_time.
void decode_time(const ConvContext& cx, const DataSet* ds, TagValue* out, const uint8_t* raw,
                 const ItemDef* item, ConvFault& fault) {
    uint16_t ctl = blk_control(ds);
    unsigned u = field_unit(ctl_unit_size(ctl));
    unsigned len = item->bit_or_length;
    // A field shorter than one unit, or longer than the work buffer, gives no value and the output
    // stays untouched.
    if (len / u == 0) return;
    unsigned bytes = whole_units(len, u);
    if (bytes > WORK_BUFFER_SIZE) return;
    uint8_t work[WORK_BUFFER_SIZE] = {};
    std::memcpy(work, raw, bytes);
    if (!is_msb_first(ctl)) {
        if (u == 2 || u == 4) {
            // Turns each unit round in place, which is why it works on the copy: with 2-byte units
            // 34 12 becomes 12 34.
            for (unsigned i = 0; i < bytes; i += u) conv_reverse_bytes(work + i, static_cast<int>(u));
        } else if (u != 1) {
            report_bound(fault, u);
        }
    }
    // The date and time types are numbered in a row from DTYPE_TIME0, so the difference is the
    // index of the layout: DTYPE_TIME3 gives 3.
    uint32_t t = dt_raw_to_time(cx.dt, work, static_cast<int>(bytes), item->data_type - DTYPE_TIME0);
    emit_time(cx, out, item, t);
}

}  // namespace

// Finds the item's data set, then decodes by type. Missing arguments, or a code outside the range,
// leave the output untouched and return an empty fault, so the caller can't tell from the result
// that nothing was written.
ConvFault conv_decode_item(const ConvContext& cx, TagValue* out, const uint8_t* raw, const ItemDef* item) {
    ConvFault fault;
    if (!out || !raw || !item) return fault;
    uint16_t code = item->data_type;
    if (code < DTYPE_BIT || code > DTYPE_MAX) return fault;
    const DataSet* ds = conv_item_data_set(cx, *item);
    if (code == DTYPE_STRING) {
        decode_string(ds, out, raw, item, fault);
    } else if (code == DTYPE_SECONDS) {
        auto r = static_cast<int32_t>(blk_get32(ds, raw));
        // The device's count is moved by DT_UNIX_1980: a raw value 60 above it gives 60. Values at
        // or below it, negative ones included, give 0 instead of wrapping to a huge count.
        uint32_t t = r > static_cast<int32_t>(DT_UNIX_1980) ? static_cast<uint32_t>(r) - DT_UNIX_1980 : 0;
        emit_time(cx, out, item, t);
    } else if (code >= DTYPE_TIME0) {
        decode_time(cx, ds, out, raw, item, fault);
    } else {
        Intermediate v{};
        if (read_numeric(ds, item, raw, &v, fault)) emit(out, item, v);
    }
    return fault;
}

// Types of fixed width are compared as raw bytes without looking up the data set; the rest need
// the control word first. Raw comparison can report a change that decoding hides, such as in the
// two top bits of a word14.
int conv_compare_item(const ConvContext& cx, const uint8_t* old_raw, const uint8_t* new_raw,
                      const ItemDef* item, ConvFault* fault) {
    if (!old_raw || !new_raw || !item) return 0;
    auto bytes_differ = [&](size_t n) { return std::memcmp(old_raw, new_raw, n) != 0 ? -1 : 0; };
    // Whole words and longs compare as bytes whatever the device's conventions.
    switch (item->data_type) {
    case DTYPE_BYTE: return bytes_differ(1);
    case DTYPE_WORD:
    case DTYPE_BCD_WORD:
    case DTYPE_DECADE:
    case DTYPE_WORD14:
    case DTYPE_SIGNED_FIELD:
    case DTYPE_FIXED_1_14:
    case DTYPE_BCD_WORD_B: return bytes_differ(2);
    case DTYPE_LONG:
    case DTYPE_FLOAT:
    case DTYPE_FLOAT_EXP8:
    case DTYPE_LONG_SWAPPED:
    case DTYPE_FLOAT_SWAPPED:
    case DTYPE_BCD_LONG:
    case DTYPE_SECONDS: return bytes_differ(4);
    default: break;
    }
    const DataSet* ds = conv_item_data_set(cx, *item);
    uint16_t ctl = blk_control(ds);
    unsigned u = ctl_unit_size(ctl);
    switch (item->data_type) {
    case DTYPE_BIT: {
        uint32_t a = 0, b = 0;
        if (!read_bit(ds, item, old_raw, u, &a) || !read_bit(ds, item, new_raw, u, &b)) {
            if (fault) report_bound(*fault, u);
            return 0;
        }
        // Both masks are reduced to set or clear, so other bits of the same unit never count as a
        // change of this item.
        return (a != 0) != (b != 0) ? -1 : 0;
    }
    case DTYPE_LOW_BYTE: return blk_get_lo8(ds, old_raw) != blk_get_lo8(ds, new_raw) ? -1 : 0;
    case DTYPE_HIGH_BYTE: return blk_get_hi8(ds, old_raw) != blk_get_hi8(ds, new_raw) ? -1 : 0;
    // A BCD byte is compared with the rest of its 16-bit unit; on byte units
    // the next byte is another item's, so only the byte itself counts.
    case DTYPE_BCD_BYTE: return bytes_differ(u >= 2 ? 2 : 1);
    case DTYPE_DOUBLE: {
        double a = blk_get64f(ds, old_raw), b = blk_get64f(ds, new_raw);
        // A NaN on either side counts as unchanged, since NaN compares unequal even to itself and
        // would otherwise report a change every time.
        if (std::isnan(a) || std::isnan(b)) return 0;
        return a == b ? 0 : -1;
    }
    default:
        if (item->data_type == DTYPE_STRING ||
            (item->data_type >= DTYPE_TIME0 && item->data_type <= DTYPE_TIME9)) {
            unsigned fu = field_unit(u);
            // Matches decode_time, which gives no value for a field shorter than one unit. For
            // strings the bytes after the terminating zero are compared as well.
            if (item->bit_or_length / fu == 0) return 0;
            return bytes_differ(whole_units(item->bit_or_length, fu));
        }
        return 0;
    }
}

// Must cover each byte that decoding, comparing and encoding touch, because the caller's bounds
// check rests on it. A new type or a wider access needs its size here too.
uint32_t conv_item_extent(const ItemDef* item, unsigned unit_size) {
    if (!item) return 0;
    unsigned len = item->bit_or_length;
    unsigned fu = field_unit(unit_size);
    switch (item->data_type) {
    case DTYPE_BIT: return unit_size == 2 || unit_size == 4 ? unit_size : 1;
    case DTYPE_BYTE: return 1;
    // Decoding reads one byte, but conv_compare_item compares two from 2-byte units up, so the
    // larger size counts.
    case DTYPE_BCD_BYTE: return unit_size >= 2 ? 2 : 1;
    // Two bytes although one is used: which of the pair it is depends on the device's byte order.
    case DTYPE_LOW_BYTE:
    case DTYPE_HIGH_BYTE:
    case DTYPE_WORD:
    case DTYPE_BCD_WORD:
    case DTYPE_DECADE:
    case DTYPE_WORD14:
    case DTYPE_SIGNED_FIELD:
    case DTYPE_FIXED_1_14:
    case DTYPE_BCD_WORD_B: return 2;
    case DTYPE_LONG:
    case DTYPE_FLOAT:
    case DTYPE_FLOAT_EXP8:
    case DTYPE_LONG_SWAPPED:
    case DTYPE_FLOAT_SWAPPED:
    case DTYPE_BCD_LONG:
    case DTYPE_SECONDS: return 4;
    case DTYPE_DOUBLE: return 8;
    case DTYPE_STRING: return fu == 1 ? len : whole_units(len, fu);
    default:
        if (item->data_type >= DTYPE_TIME0 && item->data_type <= DTYPE_TIME9)
            return len / fu == 0 ? 0 : whole_units(len, fu);
        return 0;
    }
}

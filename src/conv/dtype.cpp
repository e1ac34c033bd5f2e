// The table of the device data types, and the names configurations give them.
#include "conv/dtype.h"

#include <string_view>

#include "conv/codec.h"
#include "conv/dtype_names.h"

using namespace conv_codec;

namespace {

using S = DtShape;
using C = DtCompare;
using W = DtWriteUnits;

// A date/time row: the layout's length comes from the date and time context.
constexpr DtypeRow time_row(uint16_t code, const char* name, int8_t layout) {
    // The byte count is 0 because the item's bit_or_length gives the field's size. The row has no
    // field encoder, and dec_time reads the layout number back from it.
    return {code, name, 0, S::time, 0, TT_LONG, C::field, layout, true, 0, false, W::field, dec_time, enc_time, nullptr};
}

// An integer or double in a byte order of its own.
constexpr DtypeRow number_row(uint16_t code, const char* name, uint8_t bytes, uint16_t kind, DtOrder order,
                              DtInt integer) {
    // These are the descriptors that the byte, word, long and double rows use for the same widths.
    // Any width other than 1, 2 or 4 gets the 8-byte one.
    const uint16_t desc = bytes == 1 ? 0x0400 : bytes == 2 ? 0x0600 : bytes == 4 ? 0x0800 : 0x0B00;
    const bool byte = bytes == 1;
    // A single byte takes the unit_byte shape because its decoder fetches the low byte of a larger
    // unit, which needs two raw bytes. DtInt::none selects the floating-point codecs, and as
    // dec_number_f64 reads 8 bytes whatever the row says, it must be paired with a width of 8.
    return {code, name, bytes, byte ? S::unit_byte : S::fixed, desc, kind,
            integer == DtInt::none ? C::float64 : C::bytes, -1, false, 0, true, byte ? W::one : W::bytes,
            integer == DtInt::none ? dec_number_f64 : dec_number_int,
            integer == DtInt::none ? enc_number_f64 : enc_number_int, nullptr, order, integer};
}
constexpr DtInt SI = DtInt::signed_;
constexpr DtInt UI = DtInt::unsigned_;
// FP stands for no integer at all, which is what makes number_row choose the double codecs.
constexpr DtInt FP = DtInt::none;
using O = DtOrder;

}  // namespace

// code, name, bytes, shape, bit_desc, kind, compare, time_layout, time_text, bcd_digits, plain, write_units,
// decode, encode, encode_field
constexpr DtypeRow CONV_DTYPES[DTYPE_COUNT] = {
    {0, nullptr, 0, S::fixed, 0, 0, C::bytes, -1, false, 0, false, W::refused, nullptr, nullptr, nullptr},
    {DTYPE_BIT, "bit", 0, S::bit, 0x0100, TT_DIGITAL, C::bit, -1, false, 0, false, W::one,
     dec_bit, enc_bit, fld_bit},
    {DTYPE_LOW_BYTE, "low_byte", 2, S::fixed, 0x0400, TT_ANALOG, C::low_byte, -1, false, 0, true, W::one,
     dec_low_byte, enc_low_byte, fld_byte},
    {DTYPE_HIGH_BYTE, "high_byte", 2, S::fixed, 0x0408, TT_ANALOG, C::high_byte, -1, false, 0, true, W::one,
     dec_high_byte, enc_high_byte, fld_byte},
    {DTYPE_WORD, "word", 2, S::fixed, 0x0600, TT_ANALOG, C::bytes, -1, false, 0, true, W::bytes,
     dec_word, enc_word, fld_word},
    {DTYPE_LONG, "long", 4, S::fixed, 0x0800, TT_LONG, C::bytes, -1, false, 0, true, W::bytes,
     dec_long, enc_long, fld_long},
    {DTYPE_DOUBLE, "double", 8, S::fixed, 0x0B00, TT_FLOAT, C::float64, -1, false, 0, true, W::bytes,
     dec_double, enc_double, fld_double},
    {DTYPE_STRING, "string", 0, S::text, 0x0C80, TT_MESSAGE, C::field, -1, false, 0, false, W::none,
     dec_string, enc_string, nullptr},
    {DTYPE_FLOAT, "float", 4, S::fixed, 0x0800, TT_FLOAT, C::bytes, -1, false, 0, true, W::bytes,
     dec_float, enc_float, fld_float},
    {DTYPE_FLOAT_EXP8, "float_exp8", 4, S::fixed, 0x0800, TT_FLOAT, C::bytes, -1, false, 0, false, W::bytes,
     dec_float_exp8, enc_float_exp8, fld_float_exp8},
    {DTYPE_BCD_WORD, "bcd_word", 2, S::fixed, 0x0780, TT_ANALOG, C::bytes, -1, false, 4, true, W::bytes,
     dec_bcd_word, enc_bcd_word, fld_bcd_word},
    {DTYPE_BYTE, "byte", 1, S::fixed, 0x0400, TT_ANALOG, C::bytes, -1, false, 0, true, W::one,
     dec_byte, enc_byte, fld_byte},
    {DTYPE_DECADE, "decade", 2, S::fixed, 0, TT_ANALOG, C::bytes, -1, false, 0, false, W::bytes,
     dec_decade, enc_decade, fld_decade},
    {DTYPE_WORD14, "word14", 2, S::fixed, 0, TT_ANALOG, C::bytes, -1, false, 0, false, W::bytes,
     dec_word14, enc_word, fld_word},
    {DTYPE_SIGNED_FIELD, "signed_field", 2, S::fixed, 0, TT_ANALOG, C::bytes, -1, false, 0, false, W::bytes,
     dec_signed_field, enc_word, fld_word},
    {DTYPE_LONG_SWAPPED, "long_swapped", 4, S::fixed, 0x0800, TT_LONG, C::bytes, -1, false, 0, true, W::bytes,
     dec_long_swapped, enc_long_swapped, fld_long},
    {DTYPE_FLOAT_SWAPPED, "float_swapped", 4, S::fixed, 0x0800, TT_FLOAT, C::bytes, -1, false, 0, true, W::bytes,
     dec_float_swapped, enc_float_swapped, fld_float},
    {DTYPE_FIXED_1_14, "fixed_1_14", 2, S::fixed, 0x0600, TT_FLOAT, C::bytes, -1, false, 0, false, W::refused,
     dec_fixed_1_14, enc_fixed_1_14, nullptr},
    {DTYPE_BCD_BYTE, "bcd_byte", 1, S::unit_byte, 0x0400, TT_ANALOG, C::bytes, -1, false, 2, true, W::one,
     dec_bcd_byte, enc_bcd_byte, fld_bcd_byte},
    {DTYPE_BCD_WORD_B, "bcd_word_b", 2, S::fixed, 0x0780, TT_ANALOG, C::bytes, -1, false, 4, true, W::bytes,
     dec_bcd_word, enc_bcd_word, fld_bcd_word},
    {DTYPE_BCD_LONG, "bcd_long", 4, S::fixed, 0x0800, TT_LONG, C::bytes, -1, false, 8, true, W::refused,
     dec_bcd_long, enc_bcd_long, nullptr},
    {DTYPE_SECONDS, "seconds", 4, S::fixed, 0x0800, TT_LONG, C::bytes, -1, true, 0, true, W::bytes,
     dec_seconds, enc_seconds, fld_seconds},
    time_row(DTYPE_TIME0 + 0, "time0", 0),
    time_row(DTYPE_TIME0 + 1, "time1", 1),
    time_row(DTYPE_TIME0 + 2, "time2", 2),
    time_row(DTYPE_TIME0 + 3, "time3", 3),
    time_row(DTYPE_TIME0 + 4, "time4", 4),
    time_row(DTYPE_TIME0 + 5, "time5", 5),
    time_row(DTYPE_TIME0 + 6, "time6", 6),
    time_row(DTYPE_TIME0 + 7, "time7", 7),
    time_row(DTYPE_TIME0 + 8, "time8", 8),
    time_row(DTYPE_TIME9, "time9", 9),
    number_row(DTYPE_INT8, "int8", 1, TT_ANALOG, O::abcd, SI),
    number_row(DTYPE_UINT8, "uint8", 1, TT_ANALOG, O::abcd, UI),
    number_row(DTYPE_INT16, "int16", 2, TT_ANALOG, O::abcd, SI),
    number_row(DTYPE_UINT16, "uint16", 2, TT_LONG, O::abcd, UI),
    number_row(DTYPE_INT32, "int32", 4, TT_LONG, O::abcd, SI),
    number_row(DTYPE_UINT32, "uint32", 4, TT_INT64, O::abcd, UI),
    number_row(DTYPE_INT32_CDAB, "int32_cdab", 4, TT_LONG, O::cdab, SI),
    number_row(DTYPE_UINT32_CDAB, "uint32_cdab", 4, TT_INT64, O::cdab, UI),
    number_row(DTYPE_INT64 + 0, "int64", 8, TT_INT64, O::abcd, SI),
    number_row(DTYPE_INT64 + 1, "int64_ghefcdab", 8, TT_INT64, O::cdab, SI),
    number_row(DTYPE_INT64 + 2, "int64_badcfehg", 8, TT_INT64, O::badc, SI),
    number_row(DTYPE_INT64 + 3, "int64_hgfedcba", 8, TT_INT64, O::dcba, SI),
    number_row(DTYPE_UINT64 + 0, "uint64", 8, TT_UINT64, O::abcd, UI),
    number_row(DTYPE_UINT64 + 1, "uint64_ghefcdab", 8, TT_UINT64, O::cdab, UI),
    number_row(DTYPE_UINT64 + 2, "uint64_badcfehg", 8, TT_UINT64, O::badc, UI),
    number_row(DTYPE_UINT64 + 3, "uint64_hgfedcba", 8, TT_UINT64, O::dcba, UI),
    number_row(DTYPE_FLOAT64 + 0, "float64", 8, TT_FLOAT, O::abcd, FP),
    number_row(DTYPE_FLOAT64 + 1, "float64_ghefcdab", 8, TT_FLOAT, O::cdab, FP),
    number_row(DTYPE_FLOAT64 + 2, "float64_badcfehg", 8, TT_FLOAT, O::badc, FP),
    number_row(DTYPE_FLOAT64 + 3, "float64_hgfedcba", 8, TT_FLOAT, O::dcba, FP),
};

namespace {

// Every code has its row, in its place, complete and consistent with itself.
// (Its codecs are held by the table test: a sanitizer build does not take
// a function's address for a constant.)
constexpr bool table_complete() {
    // Code 0 is the placeholder row without name or codecs, so the check starts at 1. A row must
    // stand at the index equal to its code, because conv_dtype_from_name returns the index as the
    // code.
    for (uint16_t code = 1; code < DTYPE_COUNT; ++code) {
        const DtypeRow& r = CONV_DTYPES[code];
        // The name lookup compares against every row's name, and building a string view from a
        // null pointer is undefined, so a missing name has to stop the build.
        if (r.code != code || !r.name || !*r.name) return false;
        // conv_item_extent returns the byte count of a fixed row as it is; with 0 the callers'
        // bounds check would let the item through without any data.
        if ((r.shape == S::fixed || r.shape == S::unit_byte || r.plain) && r.bytes == 0) return false;
        // A byte holds two BCD digits: bcd_word has 4 in 2 bytes and bcd_long 8 in 4.
        if (r.bcd_digits > 2 * r.bytes) return false;
        // A layout number and the time shape must come together, because dec_time passes the
        // number on as it stands and -1 means that there is none.
        if ((r.time_layout >= 0) != (r.shape == S::time)) return false;
        if (r.kind != TT_DIGITAL && r.kind != TT_ANALOG && r.kind != TT_LONG && r.kind != TT_FLOAT &&
            r.kind != TT_MESSAGE && !tt_is_int64(r.kind))
            return false;
        // The cdab order exchanges 16-bit words, so it needs at least two of them. The badc order
        // is accepted for 8-byte values only.
        if (r.order == DtOrder::cdab && r.bytes < 4) return false;
        if (r.order == DtOrder::badc && r.bytes < 8) return false;
        // Each name is compared with those before it. With a duplicate the lookup would stop at
        // the first row, and the later code could not be reached by name.
        for (uint16_t other = 1; other < code; ++other) {
            if (std::string_view(CONV_DTYPES[other].name) == r.name) return false;
        }
    }
    return true;
}
// The check runs while compiling, so a row that is missing, misplaced or inconsistent stops the
// build instead of decoding wrongly at run time.
static_assert(table_complete(), "every data type code needs a complete row of its own");
// Only the first and last layouts are tested here. The rows between them must keep layout n at
// DTYPE_TIME0 + n, as the table writes them.
static_assert(CONV_DTYPES[DTYPE_TIME0].time_layout == 0 && CONV_DTYPES[DTYPE_TIME9].time_layout == 9,
              "the date/time codes name the ten layouts in order");
// The count includes the placeholder row, so the highest code is DTYPE_COUNT - 1, which may be at
// most 255.
static_assert(DTYPE_COUNT - 1 <= UINT8_MAX, "an item keeps its code in a byte");

}  // namespace

// The match is exact, including case: "word" is found, "Word" is not. An empty name finds nothing,
// since the table check refuses empty names. The search skips row 0, whose name is null.
std::optional<uint16_t> conv_dtype_from_name(std::string_view name) {
    for (uint16_t code = 1; code < DTYPE_COUNT; ++code) {
        if (name == CONV_DTYPES[code].name) return code;
    }
    return std::nullopt;
}

// The returned text belongs to the constant table: it stays valid for the whole run and must not
// be released. A code without a row gives null, which the caller has to handle before printing it.
const char* conv_dtype_name(uint16_t code) {
    const DtypeRow* r = conv_dtype(code);
    return r ? r->name : nullptr;
}

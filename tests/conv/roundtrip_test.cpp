// Encoding a value and decoding it again gives the value back, for every data
// type code, unit size, byte order and bit numbering the code supports. The
// block handed to the codec is exactly conv_item_extent bytes long, so the
// sanitizer build also proves that nothing outside the extent is touched.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "conv_fixture.h"
#include "datetime/dt.h"

namespace {

// Random values drawn for each combination of code, control word and tag type.
constexpr int kValuesPerCase = 40;

// The tag type in which values of a code are generated and compared, whatever tag type carries
// them in between. The default branch gives TT_LONG from DTYPE_TIME0 upward, which fits the round
// trip because its loop ends at DTYPE_TIME9.
uint16_t kind_of(uint16_t code) {
    switch (code) {
    case DTYPE_BIT: return TT_DIGITAL;
    case DTYPE_LONG:
    case DTYPE_LONG_SWAPPED:
    case DTYPE_BCD_LONG:
    case DTYPE_SECONDS: return TT_LONG;
    case DTYPE_DOUBLE:
    case DTYPE_FLOAT:
    case DTYPE_FLOAT_EXP8:
    case DTYPE_FLOAT_SWAPPED:
    case DTYPE_FIXED_1_14: return TT_FLOAT;
    case DTYPE_STRING: return TT_MESSAGE;
    default: return code >= DTYPE_TIME0 ? TT_LONG : TT_ANALOG;
    }
}

bool is_time(uint16_t code) { return code == DTYPE_SECONDS || code >= DTYPE_TIME0; }

// Tag types through which a code's values travel without loss.
std::vector<uint16_t> tag_types_of(uint16_t code) {
    // A long leaves out TT_ANALOG, whose 16 bits would cut it, but may pass through TT_FLOAT, as a
    // double holds any 32-bit integer exactly. Floating-point codes stay with TT_FLOAT.
    switch (kind_of(code)) {
    case TT_DIGITAL: return {TT_DIGITAL, TT_ANALOG, TT_FLOAT, TT_MESSAGE, TT_LONG};
    case TT_ANALOG: return {TT_ANALOG, TT_FLOAT, TT_MESSAGE, TT_LONG};
    case TT_LONG: return {TT_LONG, TT_FLOAT, TT_MESSAGE};
    case TT_FLOAT: return {TT_FLOAT};
    default: return {TT_MESSAGE};
    }
}

// Control words to try: unit sizes with both byte orders; bits also with
// every bit numbering.
std::vector<uint16_t> controls_of(uint16_t code) {
    std::vector<uint16_t> out;
    // Bits, strings and date/time fields also run with unit size 0, which the other numeric codes
    // leave out in favour of 8. The shift binds tighter than the bitwise or, so 2 and 0x100 make
    // 0x2100.
    if (code == DTYPE_BIT) {
        for (uint16_t u : {0, 1, 2, 4})
            for (uint16_t flags : {0x000, 0x100, 0x200, 0x800, 0xB00}) out.push_back(static_cast<uint16_t>(u << 12 | flags));
    } else if (code == DTYPE_STRING || code >= DTYPE_TIME0) {
        for (uint16_t u : {0, 1, 2, 4})
            for (uint16_t flags : {0x000, 0x100}) out.push_back(static_cast<uint16_t>(u << 12 | flags));
    } else {
        for (uint16_t u : {1, 2, 4, 8})
            for (uint16_t flags : {0x000, 0x100}) out.push_back(static_cast<uint16_t>(u << 12 | flags));
    }
    return out;
}

// Layouts for the ten date/time codes, with and without BCD, century and
// weekday bytes, and a template that keeps every second.
void set_time_formats() {
    // Each row starts with the field count and the BCD switch, followed by the positions of hour,
    // minute, second, century, year, month, day and weekday, -1 where absent. The third row runs
    // backwards from second 0 to weekday 7.
    const TimeLayout layouts[4] = {
        {7, 0, 4, 5, 6, 0, 1, 2, 3, -1, 0, 1, 1},
        {6, 1, 3, 4, 5, -1, 0, 1, 2, -1, 0, 1, 1},
        {8, 0, 2, 1, 0, 6, 5, 4, 3, 7, 1, 0, 0},
        {7, 1, 4, 5, 6, -1, 1, 2, 3, 0, 0, 1, 1},
    };
    // The four layouts repeat over the ten codes, so codes 0, 4 and 8 share the first one.
    for (int i = 0; i < 10; ++i) task_state().conv.dt.time_layouts[i] = layouts[i % 4];
    DateTimeText& r = task_state().conv.dt.text;
    r = DateTimeText{};
    // -1 marks parts that the template does not contain.
    r.pos_yr = r.pos_mon = r.pos_dow = r.pos_ah = r.pos_ap = -1;
    // The positions are the offsets of the parts in the template text below: "year" at 0, "mo" at
    // 5, "dy" at 8, "hr" at 11, "mi" at 14, "sc" at 17. Changing the template means changing them
    // too.
    r.pos_year = 0;
    r.pos_mo = 5;
    r.pos_dy = 8;
    r.pos_hr = 11;
    r.pos_mi = 14;
    r.pos_sc = 17;
    std::strcpy(r.template_text, "year-mo-dy hr:mi:sc");
}

// The last second of 2079. Layouts without a century byte hold two year digits, and 80 is read as
// 1980, so a later time would not come back.
uint32_t last_two_digit_year_count() {
    BrokenTime bt{0, 0, 0, 1, 1, 2080, 0};
    return dt_join_time(&bt) - 1;
}

class RoundTrip : public ConvTest {
protected:
    // Fixed seed. The cases of a test draw from one sequence, so adding or moving a case changes
    // the values that later ones get.
    std::mt19937_64 rng{20261220};

    // Both ends are included.
    int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }

    // A value of the code's kind (and the item's settings it needs) and the
    // value that decoding must give back.
    void generate(uint16_t code, ItemDef& item, uint16_t control, TagValue& v, TagValue& expected) {
        v = TagValue{};
        switch (code) {
        case DTYPE_BIT: {
            unsigned u = control >> 12;
            // With unit size 0 the numbering flag has no bearing, as the bit follows from the
            // address.
            int from_one = (control & CTL_BITS_FROM_ONE) && u != 0 ? 1 : 0;
            int width = u == 0 ? 8 : 8 * static_cast<int>(u);
            // The address is drawn at or above the data set's start, because with unit size 0 the
            // distance from the start selects the bit.
            item.offset = static_cast<uint16_t>(conv_item_data_set(task_state().conv, item)->start + uniform(0, 63));
            // For two-byte units this gives 0 to 15, or 1 to 16 when bits count from one.
            item.bit_or_length = static_cast<uint16_t>(uniform(0, width - 1) + from_one);
            val_set_i16(v.bytes, static_cast<int16_t>(uniform(0, 1)));
            break;
        }
        case DTYPE_LOW_BYTE:
        case DTYPE_HIGH_BYTE:
        case DTYPE_BYTE: val_set_i16(v.bytes, static_cast<int16_t>(uniform(0, 255))); break;
        case DTYPE_WORD: val_set_i16(v.bytes, static_cast<int16_t>(uniform(-32768, 32767))); break;
        case DTYPE_WORD14: val_set_i16(v.bytes, static_cast<int16_t>(uniform(0, 0x3FFF))); break;
        case DTYPE_SIGNED_FIELD: {
            int s = static_cast<int>(uniform(0, 13));
            // The bit number sets the field's width: with s = 7 the values run from -128 to 127.
            item.bit_or_length = static_cast<uint16_t>(s);
            val_set_i16(v.bytes, static_cast<int16_t>(uniform(-(1 << s), (1 << s) - 1)));
            break;
        }
        case DTYPE_BCD_WORD:
        case DTYPE_BCD_WORD_B: val_set_i16(v.bytes, static_cast<int16_t>(uniform(0, 9999))); break;
        case DTYPE_BCD_BYTE: val_set_i16(v.bytes, static_cast<int16_t>(uniform(0, 99))); break;
        case DTYPE_DECADE: {
            // The one code that loses information: just the power of ten survives, so 500 comes
            // back as 100, and values from 10000 up come back as 1.
            auto x = static_cast<int16_t>(uniform(1, 32767));
            val_set_i16(v.bytes, x);
            int back = x >= 10000 ? 1 : x >= 1000 ? 1000 : x >= 100 ? 100 : x >= 10 ? 10 : 1;
            val_set_i16(expected.bytes, static_cast<int16_t>(back));
            // Returns early because the assignment after the switch would overwrite the expected
            // value with the original.
            return;
        }
        case DTYPE_LONG:
        case DTYPE_LONG_SWAPPED: val_set_i32(v.bytes, static_cast<int32_t>(uniform(INT32_MIN, INT32_MAX))); break;
        case DTYPE_BCD_LONG: val_set_i32(v.bytes, static_cast<int32_t>(uniform(0, 99999999))); break;
        // The encoder adds DT_UNIX_1980, so the upper limit keeps the sum within a signed 32-bit
        // number.
        case DTYPE_SECONDS: val_set_i32(v.bytes, static_cast<int32_t>(uniform(0, INT32_MAX - DT_UNIX_1980))); break;
        case DTYPE_DOUBLE: {
            double d;
            do {
                uint64_t bits = rng();
                // Random bits cover infinities and very small numbers as well; NaN is drawn again
                // because it never compares equal to itself.
                std::memcpy(&d, &bits, sizeof d);
            } while (std::isnan(d));
            val_set_f64(v.bytes, d);
            break;
        }
        case DTYPE_FLOAT:
        case DTYPE_FLOAT_SWAPPED: {
            // Drawn as a float and widened afterwards, so the value fits the four stored bytes
            // without rounding.
            float f;
            do {
                auto bits = static_cast<uint32_t>(rng());
                std::memcpy(&f, &bits, sizeof f);
            } while (std::isnan(f));
            val_set_f64(v.bytes, f);
            break;
        }
        case DTYPE_FLOAT_EXP8: {
            uint32_t e = static_cast<uint32_t>(rng()) & 0xFF;
            // A mantissa with its top value bit set, half of them negated in 24-bit two's
            // complement. With exponent 7, 0x640000 stands for 0.78125 * 128 = 100.
            auto m = static_cast<uint32_t>(uniform(0x400000, 0x7FFFFF));
            if (rng() & 1) m = (0u - m) & 0xFFFFFF;
            val_set_f64(v.bytes, conv_exp8_to_double(e << 24 | m));
            break;
        }
        // Steps of 1/16384 that fit the 15-bit magnitude. Zero may come back with a minus sign,
        // which still compares equal.
        case DTYPE_FIXED_1_14: val_set_f64(v.bytes, static_cast<double>(uniform(-32767, 32767)) / 16384.0); break;
        default:  // date/time fields
            item.bit_or_length = static_cast<uint16_t>(task_state().conv.dt.time_layouts[code - DTYPE_TIME0].field_count);
            // A hundred years are about 3.16 billion seconds, more than a signed 32-bit number
            // holds, so late times are stored as negative longs and cast back to unsigned where
            // they are used.
            val_set_i32(v.bytes, static_cast<int32_t>(uniform(0, last_two_digit_year_count())));
            break;
        }
        expected = v;
    }

    // The block the codec sees: exactly the item's extent, random contents.
    std::vector<uint8_t> block_for(const ItemDef& item, uint16_t control) {
        std::vector<uint8_t> b(conv_item_extent(&item, control >> 12));
        // Random contents instead of zeros, so a decoder that reads a byte or bit the encoder did
        // not write is likely to give a wrong value.
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    }

    void numeric_case(uint16_t code, uint16_t control, uint16_t tag_type) {
        TestDataSet ds(control, static_cast<uint16_t>(uniform(0, 1000)));
        // Separate items for the two directions, so that decoded text cannot be the encoder's
        // input left in a shared buffer.
        TestItem in_item(ds.get(), code, tag_type), out_item(ds.get(), code, tag_type);
        const uint16_t kind = kind_of(code);
        for (int i = 0; i < kValuesPerCase; ++i) {
            TagValue v, expected{};
            generate(code, in_item.item, control, v, expected);
            // The bit number, address or field count that generate chose has to hold for decoding
            // too.
            out_item.item.offset = in_item.item.offset;
            out_item.item.bit_or_length = in_item.item.bit_or_length;

            TagValue in{};
            bool time_text = is_time(code) && tag_type == TT_MESSAGE;
            // Date/time text goes through the template; the plain number conversion used for other
            // message tags would write the count as digits.
            if (time_text) {
                char text[64] = {};
                dt_time_to_text(text, &task_state().conv.dt.text, static_cast<uint32_t>(val_i32(v.bytes)));
                in_item.set_text(text);
                in = in_item.slot();
            } else if (tag_type == TT_MESSAGE) {
                in = in_item.slot();
                // The digits are written through the slot into in_item's own text, and the slot is
                // read again afterwards before it is encoded.
                conv_value_kinds(&in, TT_MESSAGE, v.bytes, kind);
                in = in_item.slot();
            } else {
                conv_value(task_state().conv, v.bytes, kind, &in, tag_type);
            }

            // Made after generate, because the extent may depend on the settings that generate has
            // just changed.
            std::vector<uint8_t> block = block_for(in_item.item, control);
            conv_encode_item(task_state().conv, block.data(), &in, in_item.get());
            TagValue out{};
            conv_decode_item(task_state().conv, &out, block.data(), out_item.get());
            // A block compared with itself must show no change, even with random bits around the
            // field.
            EXPECT_EQ(conv_compare_item(task_state().conv, block.data(), block.data(), out_item.get()), 0);

            TagValue back{};
            if (time_text) {
                // The texts must agree as well as the times, since two different texts could be
                // parsed to the same count.
                EXPECT_EQ(std::string(out_item.text.data()), std::string(in_item.text.data()));
                val_set_i32(back.bytes, static_cast<int32_t>(
                                            dt_text_to_time(out_item.text.data(), &task_state().conv.dt.text)));
            } else {
                // Brings the carried value back to the code's own kind, so all tag types are
                // checked against the same expected value.
                conv_value(task_state().conv, out.bytes, tag_type, &back, kind);
            }
            if (kind == TT_FLOAT) {
                ASSERT_EQ(val_f64(back.bytes), val_f64(expected.bytes))
                    << "code " << code << " control " << std::hex << control;
            } else if (kind == TT_LONG) {
                ASSERT_EQ(val_i32(back.bytes), val_i32(expected.bytes))
                    << "code " << code << " control " << std::hex << control << " tag type " << tag_type;
            } else {
                ASSERT_EQ(val_i16(back.bytes), val_i16(expected.bytes))
                    << "code " << code << " control " << std::hex << control << " tag type " << tag_type
                    << " bit " << std::dec << in_item.item.bit_or_length;
            }
        }
    }

    void string_case(uint16_t control) {
        TestDataSet ds(control);
        for (int i = 0; i < kValuesPerCase; ++i) {
            auto len = static_cast<uint16_t>(uniform(0, 120));
            TestItem in_item(ds.get(), DTYPE_STRING, TT_MESSAGE, len, len);
            TestItem out_item(ds.get(), DTYPE_STRING, TT_MESSAGE, len, len);
            // Anything from empty to the full field length; len itself may be 0, which makes an
            // empty block.
            std::string text(static_cast<size_t>(uniform(0, len)), ' ');
            // Printable characters, so no zero byte can end the text early. Spaces are included,
            // which means trailing ones must survive.
            for (auto& c : text) c = static_cast<char>(uniform(0x20, 0x7E));
            in_item.set_text(text);
            TagValue in = in_item.slot();
            std::vector<uint8_t> block = block_for(in_item.item, control);
            conv_encode_item(task_state().conv, block.data(), &in, in_item.get());
            TagValue out{};
            conv_decode_item(task_state().conv, &out, block.data(), out_item.get());
            ASSERT_EQ(std::string(out_item.text.data()), text) << "control " << std::hex << control;
            // The reported length is that of the field, not of the text: three characters in a
            // field of ten come back as text of three with length 10.
            ASSERT_EQ(val_text_len(out.bytes), len);
            EXPECT_EQ(conv_compare_item(task_state().conv, block.data(), block.data(), out_item.get()), 0);
        }
    }
};

TEST_F(RoundTrip, EveryCodeUnitSizeAndByteOrder) {
    // Must come first, as date/time items take their field count from these layouts.
    set_time_formats();
    // The platform's codes; the integers and doubles of their own byte
    // order have a round trip of their own (number_codes_test.cpp).
    for (uint16_t code = DTYPE_BIT; code <= DTYPE_TIME9; ++code) {
        for (uint16_t control : controls_of(code)) {
            // Strings have no number to compare, so they take a path of their own with random
            // lengths.
            if (code == DTYPE_STRING) {
                string_case(control);
                continue;
            }
            for (uint16_t tag_type : tag_types_of(code)) numeric_case(code, control, tag_type);
            if (is_time(code)) numeric_case(code, control, TT_MESSAGE);
        }
    }
}

TEST_F(RoundTrip, ExtentCoversWhatTheCodecsTouch) {
    set_time_formats();
    // Every code at every unit size, in a block exactly as long as the extent:
    // the sanitizer build fails on any access past it.
    for (uint16_t code = 0; code <= DTYPE_MAX + 1; ++code) {
        // Includes unit sizes such as 3 and 5 that the codecs refuse; the extent must agree with
        // them there too.
        for (uint16_t u = 0; u <= 8; ++u) {
            for (uint16_t flags : {0x000, 0x100}) {
                auto control = static_cast<uint16_t>(u << 12 | flags);
                TestDataSet ds(control);
                // Date/time codes need their layout's field count. The others get 5, an odd length
                // that leaves the last unit of a string partly filled at sizes 2, 4 and 8.
                uint16_t length = code >= DTYPE_TIME0 && code <= DTYPE_TIME9
                                      ? static_cast<uint16_t>(task_state().conv.dt.time_layouts[code - DTYPE_TIME0].field_count)
                                      : 5;
                TestItem it(ds.get(), code, TT_MESSAGE, length);
                // Two independent random blocks, so the comparison works on differing data.
                std::vector<uint8_t> a = block_for(it.item, control), b = block_for(it.item, control);
                TagValue in = it.slot(), out{};
                // Results are ignored here: the point is which bytes are touched, and a message
                // tag with random raw data need not give a meaningful value.
                conv_encode_item(task_state().conv, a.data(), &in, it.get());
                conv_decode_item(task_state().conv, &out, a.data(), it.get());
                conv_compare_item(task_state().conv, a.data(), b.data(), it.get());
            }
        }
    }
    SUCCEED();
}

}  // namespace

/*
 * Turns single tag values into raw device bytes and compares them with literal bytes, for numbers,
 * bits, strings and date/time fields. A test builds a data set from a control word, puts an item
 * on it and passes the value to conv_encode_item; the table-driven tests fill the output block
 * with 0xEE first, so that an untouched byte shows. The control word rules the layout: its top
 * four bits are the unit size in bytes, and 0x0100 puts the high byte first. The date/time tests
 * set their layout or text template in the shared task_state() before they encode. The last test
 * calls conv_encode_field instead, which writes a number as wide as the unit and answers -1 when
 * it refuses.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "conv_fixture.h"
#include "datetime/dt.h"

namespace {

struct EncodeCase {
    // Unit size in the top four bits, byte order in 0x0100: 0x4100 means four-byte units, high
    // byte first.
    uint16_t control;
    uint16_t code;
    uint16_t tag_type;
    // Must be built with the tv_ helper that fits tag_type, since the encoder is told the type by
    // the item and not by the value.
    TagValue in;
    std::vector<uint8_t> raw;  // the bytes written, over a block filled with 0xEE
};

class EncodeTest : public ConvTest {
protected:
    void check(const EncodeCase& c) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " control " << std::hex << c.control);
        TestDataSet ds(c.control);
        TestItem it(ds.get(), c.code, c.tag_type);
        // One guard byte on each side of the expected bytes; the encoder gets the address of the
        // second byte, so a write just before or just after the field changes a guard.
        std::vector<uint8_t> block(c.raw.size() + 2, 0xEE);
        conv_encode_item(task_state().conv, block.data() + 1, &c.in, it.get());
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 1, block.end() - 1), c.raw);
        EXPECT_EQ(block.front(), 0xEE);
        EXPECT_EQ(block.back(), 0xEE);
    }
};

TEST_F(EncodeTest, NumericCodes) {
    // Integers wrap to the field: 70000 in a word leaves 70000 - 65536 = 0x1170, and a BCD word
    // keeps the last four digits, 12345 giving 2345. A BCD long takes -1 as 4294967295 and keeps
    // 94967295. Fractions are cut toward zero, so -2.9 becomes -2. DTYPE_DECADE stores the power
    // of ten in the top two bits: 10 gives 0x4000, 500 gives 0x8000, 9999 gives 0xC000; values
    // below 10 or too large give 0. DTYPE_FIXED_1_14 is a sign bit and a magnitude times 16384,
    // 1.5 giving 0x6000, clamped at 0x7FFF, with zero written as 0x8000.
    const EncodeCase cases[] = {
        {0x2000, DTYPE_BCD_WORD, TT_ANALOG, tv_i16(1234), hex_bytes({0x34, 0x12})},
        {0x2100, DTYPE_BCD_WORD, TT_ANALOG, tv_i16(1234), hex_bytes({0x12, 0x34})},
        {0x2000, DTYPE_BCD_WORD_B, TT_ANALOG, tv_i16(12345), hex_bytes({0x45, 0x23})},
        {0x2000, DTYPE_BCD_WORD, TT_FLOAT, tv_f64(99.9), hex_bytes({0x99, 0x00})},
        {0x1000, DTYPE_BCD_BYTE, TT_ANALOG, tv_i16(37), hex_bytes({0x37})},
        {0x1000, DTYPE_BCD_BYTE, TT_ANALOG, tv_i16(123), hex_bytes({0x23})},
        {0x1000, DTYPE_BCD_BYTE, TT_ANALOG, tv_i16(-1), hex_bytes({0x05})},
        {0x4100, DTYPE_BCD_LONG, TT_LONG, tv_i32(12345678), hex_bytes({0x12, 0x34, 0x56, 0x78})},
        {0x4000, DTYPE_BCD_LONG, TT_LONG, tv_i32(-1), hex_bytes({0x95, 0x72, 0x96, 0x94})},
        {0x2000, DTYPE_DECADE, TT_ANALOG, tv_i16(500), hex_bytes({0x00, 0x80})},
        {0x2000, DTYPE_DECADE, TT_ANALOG, tv_i16(0), hex_bytes({0x00, 0x00})},
        {0x2000, DTYPE_DECADE, TT_ANALOG, tv_i16(-7), hex_bytes({0x00, 0x00})},
        {0x2000, DTYPE_DECADE, TT_ANALOG, tv_i16(20000), hex_bytes({0x00, 0x00})},
        {0x2000, DTYPE_DECADE, TT_ANALOG, tv_i16(9999), hex_bytes({0x00, 0xC0})},
        {0x2100, DTYPE_DECADE, TT_ANALOG, tv_i16(10), hex_bytes({0x40, 0x00})},
        {0x2000, DTYPE_FIXED_1_14, TT_FLOAT, tv_f64(1.5), hex_bytes({0x00, 0x60})},
        {0x2000, DTYPE_FIXED_1_14, TT_FLOAT, tv_f64(0.5), hex_bytes({0x00, 0x20})},
        {0x2000, DTYPE_FIXED_1_14, TT_FLOAT, tv_f64(-0.5), hex_bytes({0x00, 0xA0})},
        {0x2000, DTYPE_FIXED_1_14, TT_FLOAT, tv_f64(0.0), hex_bytes({0x00, 0x80})},
        {0x2000, DTYPE_FIXED_1_14, TT_FLOAT, tv_f64(2.5), hex_bytes({0xFF, 0x7F})},
        {0x2000, DTYPE_FIXED_1_14, TT_FLOAT, tv_f64(-3.0), hex_bytes({0xFF, 0xFF})},
        {0x2000, DTYPE_FIXED_1_14, TT_FLOAT, tv_f64(std::nan("")), hex_bytes({0xFF, 0xFF})},
        {0x2100, DTYPE_FIXED_1_14, TT_FLOAT, tv_f64(2.5), hex_bytes({0x7F, 0xFF})},
        {0x2000, DTYPE_FIXED_1_14, TT_FLOAT, tv_f64(1.0 - 0x1p-53), hex_bytes({0xFF, 0x3F})},
        {0x2000, DTYPE_FIXED_1_14, TT_ANALOG, tv_i16(1), hex_bytes({0x00, 0x40})},
        {0x4100, DTYPE_FLOAT, TT_FLOAT, tv_f64(1.0), hex_bytes({0x3F, 0x80, 0x00, 0x00})},
        {0x4000, DTYPE_FLOAT, TT_ANALOG, tv_i16(-2), hex_bytes({0x00, 0x00, 0x00, 0xC0})},
        {0x4100, DTYPE_FLOAT, TT_FLOAT, tv_f64(1e300), hex_bytes({0x7F, 0x80, 0x00, 0x00})},
        {0x4100, DTYPE_FLOAT, TT_FLOAT, tv_f64(-3.4028235e38), hex_bytes({0xFF, 0x7F, 0xFF, 0xFF})},
        {0x4000, DTYPE_FLOAT_SWAPPED, TT_FLOAT, tv_f64(1.0), hex_bytes({0x80, 0x3F, 0x00, 0x00})},
        {0x4100, DTYPE_FLOAT_SWAPPED, TT_FLOAT, tv_f64(1.0), hex_bytes({0x00, 0x00, 0x3F, 0x80})},
        {0x4000, DTYPE_FLOAT_EXP8, TT_FLOAT, tv_f64(100.0), hex_bytes({0x00, 0x00, 0x64, 0x07})},
        {0x4100, DTYPE_FLOAT_EXP8, TT_FLOAT, tv_f64(-0.5), hex_bytes({0xFF, 0x80, 0x00, 0x00})},
        {0x8100, DTYPE_DOUBLE, TT_FLOAT, tv_f64(1.0), hex_bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {0x8000, DTYPE_DOUBLE, TT_LONG, tv_i32(-2), hex_bytes({0, 0, 0, 0, 0, 0, 0x00, 0xC0})},
        {0x2000, DTYPE_WORD, TT_ANALOG, tv_i16(-2), hex_bytes({0xFE, 0xFF})},
        {0x2100, DTYPE_WORD, TT_LONG, tv_i32(70000), hex_bytes({0x11, 0x70})},
        {0x2000, DTYPE_WORD14, TT_ANALOG, tv_i16(-1), hex_bytes({0xFF, 0xFF})},
        {0x2000, DTYPE_SIGNED_FIELD, TT_FLOAT, tv_f64(-128.7), hex_bytes({0x80, 0xFF})},
        {0x4000, DTYPE_LONG, TT_LONG, tv_i32(0x12345678), hex_bytes({0x78, 0x56, 0x34, 0x12})},
        {0x4100, DTYPE_LONG, TT_FLOAT, tv_f64(-2.9), hex_bytes({0xFF, 0xFF, 0xFF, 0xFE})},
        {0x4000, DTYPE_LONG_SWAPPED, TT_LONG, tv_i32(0x12345678), hex_bytes({0x34, 0x12, 0x78, 0x56})},
        {0x4100, DTYPE_LONG_SWAPPED, TT_LONG, tv_i32(0x12345678), hex_bytes({0x56, 0x78, 0x12, 0x34})},
        {0x4000, DTYPE_SECONDS, TT_LONG, tv_i32(0), hex_bytes({0x00, 0xA6, 0xCE, 0x12})},  // 315532800
        {0x4100, DTYPE_SECONDS, TT_LONG, tv_i32(86400), hex_bytes({0x12, 0xCF, 0xF7, 0x80})},
        {0x4000, DTYPE_SECONDS, TT_LONG, tv_i32(-1), hex_bytes({0xFF, 0xA5, 0xCE, 0x12})},
        {0x2000, DTYPE_LOW_BYTE, TT_ANALOG, tv_i16(0x1234), hex_bytes({0x34, 0xEE})},
        {0x2100, DTYPE_LOW_BYTE, TT_ANALOG, tv_i16(0x1234), hex_bytes({0xEE, 0x34})},
        {0x2000, DTYPE_HIGH_BYTE, TT_ANALOG, tv_i16(0x1234), hex_bytes({0xEE, 0x34})},
        {0x2100, DTYPE_HIGH_BYTE, TT_ANALOG, tv_i16(0x1234), hex_bytes({0x34, 0xEE})},
        {0x2100, DTYPE_BYTE, TT_ANALOG, tv_i16(0x1234), hex_bytes({0x34, 0xEE})},
        {0x2200, DTYPE_BIT, TT_FLOAT, tv_f64(0.25), hex_bytes({0xEF, 0xEE})},
        {0x2200, DTYPE_BIT, TT_DIGITAL, tv_i16(0), hex_bytes({0xEE, 0xEE})},
        {0x3000, DTYPE_BIT, TT_DIGITAL, tv_i16(1), hex_bytes({0xEE, 0xEE, 0xEE})},  // no bits: nothing
        {0x2000, DTYPE_STRING, TT_ANALOG, tv_i16(1), hex_bytes({0xEE, 0xEE})},      // not a message tag
        {0x2000, 0, TT_ANALOG, tv_i16(1), hex_bytes({0xEE, 0xEE})},
        {0x2000, DTYPE_MAX + 1, TT_ANALOG, tv_i16(1), hex_bytes({0xEE, 0xEE})},
    };
    // The rows that expect nothing but 0xEE are the refusals: a bit in three-byte units, a string
    // code on a tag that is no message, and codes outside the table. The encoder must leave the
    // block alone there.
    for (const auto& c : cases) check(c);
}

// The number is read from the leading digits of the text and the rest is ignored: "42xyz" gives
// 42, stored as BCD 0x0042 with its low byte first.
TEST_F(EncodeTest, MessageTagsAreParsed) {
    TestDataSet ds(0x2000);
    TestItem it(ds.get(), DTYPE_BCD_WORD, TT_MESSAGE);
    it.set_text("42xyz");
    TagValue in = it.slot();
    uint8_t raw[2] = {};
    conv_encode_item(task_state().conv, raw, &in, it.get());
    EXPECT_EQ(raw[0], 0x42);
    EXPECT_EQ(raw[1], 0x00);
}

// With unit size 0 the bit is found from the item's address; with a larger unit it is found from
// the item's bit number.
TEST_F(EncodeTest, BitItemsByUnitSize) {
    TestDataSet bits(0x0200, 100);
    TestItem it(bits.get(), DTYPE_BIT, TT_DIGITAL);
    // The data set starts at 100, so address 103 is bit 3 of the first byte, which is 0x08.
    it.item.offset = 103;
    uint8_t byte = 0;
    TagValue one = tv_i16(1);
    conv_encode_item(task_state().conv, &byte, &one, it.get());
    EXPECT_EQ(byte, 0x08);

    TestDataSet words(0x2000);
    // Without 0x0200 in the control word bits are counted from the high end: bit 15 of a two-byte
    // unit is the lowest one, so the word is 0x0001 and, low byte first, the 1 lands in unit[0].
    TestItem w(words.get(), DTYPE_BIT, TT_DIGITAL, 15);
    uint8_t unit[2] = {0, 0};
    conv_encode_item(task_state().conv, unit, &one, w.get());
    EXPECT_EQ(unit[0], 0x01);
    EXPECT_EQ(unit[1], 0x00);
}

struct StringCase {
    uint16_t control;
    // Field length in characters. Shorter text is filled up with zeros to this length and longer
    // text is cut off at it.
    uint16_t length;
    const char* text;
    std::vector<uint8_t> raw;  // over bytes 0xEE
};

TEST_F(EncodeTest, Strings) {
    // Low byte first, the characters are reversed inside each unit, so character i of a four-byte
    // unit lies at byte 3 - i. In the six-character case 'e' and 'f' therefore go to bytes 7 and
    // 6, and bytes 4 and 5, which belong to no character, keep 0xEE. The zero fill stops at the
    // field length in the same way: "a" in a field of three writes two zeros and leaves the fourth
    // byte.
    const StringCase cases[] = {
        {0x2000, 4, "wxyz", hex_bytes({'x', 'w', 'z', 'y'})},
        {0x2100, 4, "wxyz", hex_bytes({'w', 'x', 'y', 'z'})},
        {0x2000, 3, "abc", hex_bytes({'b', 'a', 0xEE, 'c'})},  // the second unit keeps its other byte
        {0x2000, 3, "a", hex_bytes({0, 'a', 0xEE, 0})},
        {0x4000, 6, "abcdef", hex_bytes({'d', 'c', 'b', 'a', 0xEE, 0xEE, 'f', 'e'})},
        {0x1000, 5, "ab", hex_bytes({'a', 'b', 0, 0, 0})},
        {0x0000, 3, "abcdef", hex_bytes({'a', 'b', 'c'})},
        {0x3000, 3, "abc", hex_bytes({0xEE, 0xEE, 0xEE})},  // unusable unit size: nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TestDataSet ds(c.control);
        TestItem it(ds.get(), DTYPE_STRING, TT_MESSAGE, c.length, c.length);
        it.set_text(c.text);
        TagValue in = it.slot();
        std::vector<uint8_t> raw(c.raw.size(), 0xEE);
        conv_encode_item(task_state().conv, raw.data(), &in, it.get());
        EXPECT_EQ(raw, c.raw);
    }
}

TEST_F(EncodeTest, TimeFields) {
    // Slot 3 must match the item's code below, DTYPE_TIME0 + 3, because the code's distance from
    // DTYPE_TIME0 selects the layout.
    TimeLayout& l = task_state().conv.dt.time_layouts[3];
    // The first number is the field count, the second switches BCD on, and the next ones are byte
    // positions: hour 3, minute 4, second 5, then year 0, month 1, day 2. A position of -1 means
    // the field is absent.
    l = TimeLayout{6, 1, 3, 4, 5, -1, 0, 1, 2, -1, 0, 1, 1};  // BCD YR MO DY HR MI SC
    // The last second of 1999 gives each field except minute and second a different value, so a
    // field put in the wrong place shows up in the bytes.
    BrokenTime bt{23, 59, 59, 31, 12, 1999, 0};
    uint32_t t = dt_join_time(&bt);
    // The fields are placed like string characters: in two-byte units low byte first each pair is
    // swapped, and in four-byte units the last two fields go to bytes 7 and 6 with a gap before
    // them. Three-byte units write nothing.
    const struct {
        uint16_t control;
        std::vector<uint8_t> raw;
    } cases[] = {
        {0x1000, hex_bytes({0x99, 0x12, 0x31, 0x23, 0x59, 0x59})},
        {0x2100, hex_bytes({0x99, 0x12, 0x31, 0x23, 0x59, 0x59})},
        {0x2000, hex_bytes({0x12, 0x99, 0x23, 0x31, 0x59, 0x59})},
        {0x4000, hex_bytes({0x23, 0x31, 0x12, 0x99, 0xEE, 0xEE, 0x59, 0x59})},
        {0x0000, hex_bytes({0x99, 0x12, 0x31, 0x23, 0x59, 0x59})},
        {0x3000, hex_bytes({0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        TestDataSet ds(c.control);
        // The length has to equal the layout's field count, here 6.
        TestItem it(ds.get(), DTYPE_TIME0 + 3, TT_LONG, 6);
        TagValue in = tv_i32(static_cast<int32_t>(t));
        std::vector<uint8_t> raw(c.raw.size(), 0xEE);
        conv_encode_item(task_state().conv, raw.data(), &in, it.get());
        EXPECT_EQ(raw, c.raw);
    }
}

TEST_F(EncodeTest, SecondsFromAMessageText) {
    // The text below is read by this template, so it has to be in place before the encoder runs.
    use_mdy_time_template();
    TestDataSet ds(0x4000);
    TestItem it(ds.get(), DTYPE_SECONDS, TT_MESSAGE);
    it.set_text("01/02/80 00:00:05");
    TagValue in = it.slot();
    uint8_t raw[4];
    conv_encode_item(task_state().conv, raw, &in, it.get());
    uint32_t r32;
    // The item is stored low byte first, so copying the four bytes gives the number directly on a
    // little-endian host.
    std::memcpy(&r32, raw, 4);
    // Tags count seconds from the start of 1980 while the device holds Unix seconds, hence the
    // offset; 2 January adds one day, 86400, and the text adds 5.
    EXPECT_EQ(r32, DT_UNIX_1980 + 86400 + 5);
}

// --- field form ---------------------------------------------------------------

struct FieldCase {
    uint16_t code;
    // Unit size in bytes, shifted into the control word by the test; 0 and 3 are there as sizes
    // that must be refused.
    unsigned unit;
    uint16_t tag_type;
    TagValue in;
    int result;
    // 0 means that nothing may be written, which holds for the refusals and also for DTYPE_DOUBLE,
    // accepted with result 0 but leaving the field as it was.
    int width;     // bytes written
    double value;  // what they hold, read by width: 1 u8, 2 i16, 4 i32, 8 double
};

// One byte is read unsigned, two and four signed, so expected values must be given in that form.
double read_field(const uint8_t* p, int width) {
    switch (width) {
    case 1: return p[0];
    case 2: return val_i16(p);
    case 4: return val_i32(p);
    default: return val_f64(p);
    }
}

TEST_F(EncodeTest, FieldForm) {
    // Bytes are accepted in two-byte units, words in four or eight, longs and floats in eight,
    // while a bit fits 1, 2, 4 and 8. Coded values arrive as the number their bit pattern makes:
    // 1.0 in DTYPE_FLOAT_EXP8 gives 0x01400000 as a double. A BCD word is sign-extended, so 9876
    // comes out as the negative 16-bit value of 0x9876, whereas the decade pattern 0x8000 stays
    // positive.
    const FieldCase cases[] = {
        {DTYPE_BIT, 1, TT_DIGITAL, tv_i16(1), 0, 1, 1},
        {DTYPE_BIT, 2, TT_FLOAT, tv_f64(3.0), 0, 2, 1},
        {DTYPE_BIT, 4, TT_DIGITAL, tv_i16(1), 0, 4, 1},
        {DTYPE_BIT, 8, TT_DIGITAL, tv_i16(1), 0, 8, 1.0},
        {DTYPE_BIT, 0, TT_DIGITAL, tv_i16(1), -1, 0, 0},
        {DTYPE_BIT, 3, TT_DIGITAL, tv_i16(1), -1, 0, 0},
        {DTYPE_LOW_BYTE, 2, TT_ANALOG, tv_i16(-5), 0, 2, -5},
        {DTYPE_HIGH_BYTE, 2, TT_ANALOG, tv_i16(7), 0, 2, 7},
        {DTYPE_BYTE, 2, TT_ANALOG, tv_i16(7), 0, 2, 7},
        {DTYPE_BYTE, 1, TT_ANALOG, tv_i16(7), -1, 0, 0},
        {DTYPE_LOW_BYTE, 4, TT_ANALOG, tv_i16(7), -1, 0, 0},
        {DTYPE_WORD, 4, TT_ANALOG, tv_i16(-2), 0, 4, -2},
        {DTYPE_WORD14, 8, TT_ANALOG, tv_i16(-2), 0, 8, -2.0},
        {DTYPE_SIGNED_FIELD, 4, TT_ANALOG, tv_i16(100), 0, 4, 100},
        {DTYPE_WORD, 2, TT_ANALOG, tv_i16(1), -1, 0, 0},
        {DTYPE_LONG, 8, TT_LONG, tv_i32(-70000), 0, 8, -70000.0},
        {DTYPE_LONG_SWAPPED, 4, TT_LONG, tv_i32(1), -1, 0, 0},
        {DTYPE_DOUBLE, 1, TT_FLOAT, tv_f64(1.0), 0, 0, 0},
        {DTYPE_DOUBLE, 8, TT_FLOAT, tv_f64(1.0), 0, 0, 0},
        {DTYPE_DOUBLE, 0, TT_FLOAT, tv_f64(1.0), -1, 0, 0},
        {DTYPE_DOUBLE, 3, TT_FLOAT, tv_f64(1.0), -1, 0, 0},
        {DTYPE_FLOAT, 8, TT_FLOAT, tv_f64(1.25), 0, 8, 1.25},
        {DTYPE_FLOAT_SWAPPED, 4, TT_FLOAT, tv_f64(1.25), -1, 0, 0},
        {DTYPE_FLOAT_EXP8, 8, TT_FLOAT, tv_f64(1.0), 0, 8, static_cast<double>(0x01400000)},
        {DTYPE_BCD_WORD, 4, TT_ANALOG, tv_i16(9876), 0, 4, static_cast<int16_t>(0x9876)},
        {DTYPE_BCD_WORD_B, 8, TT_ANALOG, tv_i16(1234), 0, 8, 0x1234},
        {DTYPE_BCD_WORD, 4, TT_ANALOG, tv_i16(-1), 0, 4, 0x5535},  // digits of 65535
        {DTYPE_BCD_WORD, 2, TT_ANALOG, tv_i16(1), -1, 0, 0},
        {DTYPE_DECADE, 4, TT_ANALOG, tv_i16(500), 0, 4, 0x8000},
        {DTYPE_DECADE, 8, TT_ANALOG, tv_i16(5000), 0, 8, 0xC000},
        {DTYPE_BCD_BYTE, 2, TT_ANALOG, tv_i16(37), 0, 2, 0x37},
        {DTYPE_BCD_BYTE, 1, TT_ANALOG, tv_i16(37), -1, 0, 0},
        {DTYPE_SECONDS, 8, TT_LONG, tv_i32(0), 0, 8, 315532800.0},
        {DTYPE_SECONDS, 4, TT_LONG, tv_i32(0), -1, 0, 0},
        {DTYPE_STRING, 1, TT_MESSAGE, tv_i16(0), -1, 0, 0},
        {DTYPE_FIXED_1_14, 2, TT_FLOAT, tv_f64(1.0), -1, 0, 0},
        {DTYPE_BCD_LONG, 8, TT_LONG, tv_i32(1), -1, 0, 0},
        {DTYPE_TIME0, 8, TT_LONG, tv_i32(1), -1, 0, 0},
        {DTYPE_TIME9, 4, TT_LONG, tv_i32(1), -1, 0, 0},
        {40, 8, TT_LONG, tv_i32(1), -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " unit " << c.unit);
        TestDataSet ds(static_cast<uint16_t>(c.unit << 12));
        TestItem it(ds.get(), c.code, c.tag_type);
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(conv_encode_field(task_state().conv, out, &c.in, it.get()), c.result);
        // With width 0 there is no number to read, and read_field would take its default branch
        // and read a double out of the filler.
        if (c.width) {
            EXPECT_EQ(read_field(out, c.width), c.value);
        }
        // Everything past the written width must still be filler, which for a refused case is the
        // whole buffer.
        for (int i = c.width; i < 16; ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i;
    }
}

}  // namespace

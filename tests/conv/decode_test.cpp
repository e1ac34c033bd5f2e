/*
 * Checks how raw block bytes become tag values in conv_decode_item, and when conv_compare_item
 * reports a change between two raw images. Each test builds a TestDataSet from a control word and
 * a TestItem that refers to it by index, so the data set has to stay alive through the calls. The
 * top four bits of the control word are the unit size in bytes (0 means bit-addressed), and 0x0100
 * puts the high byte first. Tests of time fields must fill the layouts in the task state first,
 * because the fixture resets that state around every test. Many outputs start with a marker value,
 * which tells an output left alone from one written as zero.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "conv_fixture.h"
#include "datetime/dt.h"

namespace {

// One row of the decode table: a raw image, the item that reads it and the value expected. Only
// one of number and text counts, chosen by tag_type.
struct DecodeCase {
    // For bit items two more flags matter. With 0x0200 bit 0 is the lowest bit of the unit,
    // without it the highest: under 0x2000 the word 0x8000 has bit 0 set. With 0x0800 as well,
    // counting starts at 1, so bit 1 of 0x01 is set and bit 0 of 0xFF reads as 0.
    uint16_t control;
    uint16_t code;
    // For DTYPE_BIT the bit number. For DTYPE_SIGNED_FIELD the place of the sign bit: with 7,
    // 0x0080 gives -128 and 0x1234 gives 0x34, the higher bits being cleared. At 14 and 15 that
    // top bit is dropped instead of extended (0x7F00 with 14 gives 0x3F00), and 16 takes the whole
    // word as signed, 0xFF00 giving -256.
    uint16_t bit_or_length;
    // The decoder is handed only a pointer, no length, so a row must hold every byte its code
    // reads.
    std::vector<uint8_t> raw;
    uint16_t tag_type;
    // Cast to the tag's integer type before comparing. Float tags are compared exactly, so the
    // value must be one a double holds without rounding, as -(1.0 + 16383.0 / 16384) is.
    double number;  // numeric tags
    const char* text;  // message tags
};

// Adds the table-row check to ConvTest, whose SetUp supplies the clean task state and the data set
// table that the decoder looks items up in.
class DecodeTest : public ConvTest {
protected:
    // Decodes one row into a zeroed slot and reads it back with the accessor that fits the tag
    // type; a wrong accessor would misread the slot's bytes.
    void check(const DecodeCase& c) {
        // std::hex stays on for the rest of the message, so the tag type is printed in hexadecimal
        // too, while the code before it is decimal.
        SCOPED_TRACE(testing::Message() << "code " << c.code << " control " << std::hex << c.control
                                        << " tag type " << c.tag_type);
        TestDataSet ds(c.control);
        TestItem it(ds.get(), c.code, c.tag_type, c.bit_or_length);
        TagValue out{};
        conv_decode_item(task_state().conv, &out, c.raw.data(), it.get());
        switch (c.tag_type) {
        case TT_DIGITAL:
        case TT_ANALOG: EXPECT_EQ(val_i16(out.bytes), static_cast<int16_t>(c.number)); break;
        case TT_LONG: EXPECT_EQ(val_i32(out.bytes), static_cast<int32_t>(c.number)); break;
        case TT_FLOAT: EXPECT_EQ(val_f64(out.bytes), c.number); break;
        case TT_MESSAGE:
            // The slot must point at the item's own buffer, not at a copy or a shared work area;
            // its capacity must be the item's text_size.
            EXPECT_EQ(val_text(out.bytes), it.text.data());
            EXPECT_EQ(val_text_max(out.bytes), it.item.text_size);
            EXPECT_EQ(tv_string(out), c.text);
            break;
        }
    }
};

// Conversion to the tag type narrows plainly: the long 70000 in an analog tag keeps its low 16
// bits, 70000 - 65536 = 4464, and the double -2.5 is cut towards zero to -2. Numbers put into
// message tags are printed as decimal text, floating ones with six decimals.
TEST_F(DecodeTest, NumericCodes) {
    // BCD digits above 9 are not refused but weighted like the others: 0x00AF gives 10 * 10 + 15 =
    // 115. DTYPE_DECADE raises 10 to the top two bits, so 0x8000 gives 100, and DTYPE_WORD14
    // clears those bits. DTYPE_FLOAT_EXP8 has a signed exponent byte over a signed 24-bit
    // fraction: 0x07640000 is 100/128 * 2^7 = 100. DTYPE_FIXED_1_14 is sign and magnitude: 0xA000
    // is -(0x2000 / 16384) = -0.5, and 0x8000 prints as zero without a minus.
    const DecodeCase cases[] = {
        // bits into every tag type
        {0x2200, DTYPE_BIT, 3, hex_bytes({0x08, 0x00}), TT_FLOAT, 1.0, nullptr},
        {0x2200, DTYPE_BIT, 2, hex_bytes({0x08, 0x00}), TT_FLOAT, 0.0, nullptr},
        {0x2200, DTYPE_BIT, 3, hex_bytes({0x08, 0x00}), TT_MESSAGE, 0, "1"},
        {0x2200, DTYPE_BIT, 4, hex_bytes({0x08, 0x00}), TT_MESSAGE, 0, "0"},
        {0x2200, DTYPE_BIT, 3, hex_bytes({0x08, 0x00}), TT_LONG, 1, nullptr},
        {0x2200, DTYPE_BIT, 0, hex_bytes({0x08, 0x00}), TT_LONG, 0, nullptr},
        {0x2200, DTYPE_BIT, 3, hex_bytes({0x08, 0x00}), TT_DIGITAL, 1, nullptr},
        {0x2000, DTYPE_BIT, 0, hex_bytes({0x00, 0x80}), TT_ANALOG, 1, nullptr},
        {0x4200, DTYPE_BIT, 31, hex_bytes({0, 0, 0, 0x80}), TT_DIGITAL, 1, nullptr},
        {0x4100, DTYPE_BIT, 0, hex_bytes({0x80, 0, 0, 0}), TT_DIGITAL, 1, nullptr},
        {0x1A00, DTYPE_BIT, 1, hex_bytes({0x01}), TT_DIGITAL, 1, nullptr},
        {0x1A00, DTYPE_BIT, 0, hex_bytes({0xFF}), TT_DIGITAL, 0, nullptr},
        // bytes of a 16-bit unit
        {0x2000, DTYPE_LOW_BYTE, 0, hex_bytes({0x34, 0x12}), TT_ANALOG, 0x34, nullptr},
        {0x2100, DTYPE_LOW_BYTE, 0, hex_bytes({0x34, 0x12}), TT_ANALOG, 0x12, nullptr},
        {0x2000, DTYPE_HIGH_BYTE, 0, hex_bytes({0x34, 0xF2}), TT_ANALOG, 0xF2, nullptr},
        {0x2100, DTYPE_HIGH_BYTE, 0, hex_bytes({0x34, 0x12}), TT_MESSAGE, 0, "52"},
        // words and longs
        {0x2000, DTYPE_WORD, 0, hex_bytes({0xFF, 0xFF}), TT_FLOAT, -1.0, nullptr},
        {0x2000, DTYPE_WORD, 0, hex_bytes({0xFF, 0xFF}), TT_LONG, -1, nullptr},
        {0x2100, DTYPE_WORD, 0, hex_bytes({0x80, 0x00}), TT_ANALOG, -32768, nullptr},
        {0x2000, DTYPE_WORD, 0, hex_bytes({0xFE, 0xFF}), TT_MESSAGE, 0, "-2"},
        {0x4000, DTYPE_LONG, 0, hex_bytes({0x78, 0x56, 0x34, 0x12}), TT_LONG, 0x12345678, nullptr},
        {0x4100, DTYPE_LONG, 0, hex_bytes({0xFF, 0xFF, 0xFF, 0xFE}), TT_MESSAGE, 0, "-2"},
        {0x4000, DTYPE_LONG, 0, hex_bytes({0x70, 0x11, 0x01, 0x00}), TT_ANALOG, 4464, nullptr},
        {0x4000, DTYPE_LONG_SWAPPED, 0, hex_bytes({0x34, 0x12, 0x78, 0x56}), TT_LONG, 0x12345678, nullptr},
        {0x4100, DTYPE_LONG_SWAPPED, 0, hex_bytes({0x56, 0x78, 0x12, 0x34}), TT_LONG, 0x12345678, nullptr},
        // floats
        {0x8100, DTYPE_DOUBLE, 0, hex_bytes({0x3F, 0xF8, 0, 0, 0, 0, 0, 0}), TT_FLOAT, 1.5, nullptr},
        {0x8000, DTYPE_DOUBLE, 0, hex_bytes({0, 0, 0, 0, 0, 0, 0x04, 0xC0}), TT_ANALOG, -2, nullptr},
        {0x4100, DTYPE_FLOAT, 0, hex_bytes({0x3F, 0x80, 0, 0}), TT_FLOAT, 1.0, nullptr},
        {0x4000, DTYPE_FLOAT, 0, hex_bytes({0, 0, 0x20, 0x40}), TT_MESSAGE, 0, "2.500000"},
        {0x4000, DTYPE_FLOAT_SWAPPED, 0, hex_bytes({0x80, 0x3F, 0, 0}), TT_FLOAT, 1.0, nullptr},
        {0x4100, DTYPE_FLOAT_SWAPPED, 0, hex_bytes({0, 0, 0x3F, 0x80}), TT_FLOAT, 1.0, nullptr},
        {0x4000, DTYPE_FLOAT_EXP8, 0, hex_bytes({0, 0, 0x64, 0x07}), TT_FLOAT, 100.0, nullptr},
        {0x4100, DTYPE_FLOAT_EXP8, 0, hex_bytes({0xFF, 0x80, 0, 0}), TT_FLOAT, -0.5, nullptr},
        // BCD, decade, masked and signed words
        {0x2000, DTYPE_BCD_WORD, 0, hex_bytes({0x34, 0x12}), TT_ANALOG, 1234, nullptr},
        {0x2000, DTYPE_BCD_WORD, 0, hex_bytes({0xAF, 0x00}), TT_ANALOG, 115, nullptr},
        {0x2100, DTYPE_BCD_WORD_B, 0, hex_bytes({0x12, 0x34}), TT_LONG, 1234, nullptr},
        {0x2000, DTYPE_BCD_BYTE, 0, hex_bytes({0x1F, 0x99}), TT_ANALOG, 25, nullptr},
        {0x2100, DTYPE_BCD_BYTE, 0, hex_bytes({0x37, 0x99}), TT_ANALOG, 37, nullptr},
        {0x4100, DTYPE_BCD_LONG, 0, hex_bytes({0x12, 0x34, 0x56, 0x78}), TT_LONG, 12345678, nullptr},
        {0x4000, DTYPE_BCD_LONG, 0, hex_bytes({0xFF, 0xFF, 0xFF, 0xFF}), TT_LONG, 166666665, nullptr},
        {0x1000, DTYPE_BYTE, 0, hex_bytes({0xF0}), TT_ANALOG, 240, nullptr},
        {0x2100, DTYPE_BYTE, 0, hex_bytes({0xF0, 0x01}), TT_ANALOG, 240, nullptr},
        {0x2000, DTYPE_DECADE, 0, hex_bytes({0x00, 0x80}), TT_ANALOG, 100, nullptr},
        {0x2000, DTYPE_DECADE, 0, hex_bytes({0xFF, 0x3F}), TT_ANALOG, 1, nullptr},
        {0x2100, DTYPE_DECADE, 0, hex_bytes({0xC0, 0x00}), TT_ANALOG, 1000, nullptr},
        {0x2000, DTYPE_DECADE, 0, hex_bytes({0x00, 0x40}), TT_ANALOG, 10, nullptr},
        {0x2000, DTYPE_WORD14, 0, hex_bytes({0x23, 0xC1}), TT_ANALOG, 0x0123, nullptr},
        {0x2000, DTYPE_SIGNED_FIELD, 7, hex_bytes({0x80, 0x00}), TT_ANALOG, -128, nullptr},
        {0x2000, DTYPE_SIGNED_FIELD, 7, hex_bytes({0x7F, 0x00}), TT_ANALOG, 127, nullptr},
        {0x2000, DTYPE_SIGNED_FIELD, 7, hex_bytes({0x34, 0x12}), TT_ANALOG, 0x34, nullptr},
        {0x2000, DTYPE_SIGNED_FIELD, 0, hex_bytes({0x01, 0x00}), TT_ANALOG, -1, nullptr},
        {0x2000, DTYPE_SIGNED_FIELD, 13, hex_bytes({0x00, 0x20}), TT_ANALOG, -8192, nullptr},
        {0x2000, DTYPE_SIGNED_FIELD, 14, hex_bytes({0x00, 0x7F}), TT_ANALOG, 0x3F00, nullptr},
        {0x2000, DTYPE_SIGNED_FIELD, 15, hex_bytes({0x00, 0xFF}), TT_ANALOG, 0x7F00, nullptr},
        {0x2000, DTYPE_SIGNED_FIELD, 16, hex_bytes({0x00, 0xFF}), TT_ANALOG, -256, nullptr},
        // fixed point
        {0x2000, DTYPE_FIXED_1_14, 0, hex_bytes({0x00, 0x60}), TT_FLOAT, 1.5, nullptr},
        {0x2000, DTYPE_FIXED_1_14, 0, hex_bytes({0x00, 0x20}), TT_FLOAT, 0.5, nullptr},
        {0x2000, DTYPE_FIXED_1_14, 0, hex_bytes({0x00, 0xA0}), TT_FLOAT, -0.5, nullptr},
        {0x2000, DTYPE_FIXED_1_14, 0, hex_bytes({0x00, 0x40}), TT_FLOAT, 1.0, nullptr},
        {0x2000, DTYPE_FIXED_1_14, 0, hex_bytes({0x00, 0x00}), TT_FLOAT, 0.0, nullptr},
        {0x2000, DTYPE_FIXED_1_14, 0, hex_bytes({0x00, 0x80}), TT_MESSAGE, 0, "0.000000"},
        {0x2100, DTYPE_FIXED_1_14, 0, hex_bytes({0xFF, 0xFF}), TT_FLOAT, -(1.0 + 16383.0 / 16384), nullptr},
        // seconds into numeric tags
        {0x4000, DTYPE_SECONDS, 0, hex_bytes({0x80, 0x5A, 0xCE, 0x12}), TT_LONG, 0, nullptr},      // below 315532800
        {0x4100, DTYPE_SECONDS, 0, hex_bytes({0x12, 0xCE, 0xA6, 0x00}), TT_LONG, 0, nullptr},      // 315532800
        {0x4100, DTYPE_SECONDS, 0, hex_bytes({0x12, 0xCF, 0xF7, 0x80}), TT_LONG, 86400, nullptr},  // 315619200
        {0x4000, DTYPE_SECONDS, 0, hex_bytes({0xFF, 0xFF, 0xFF, 0xFF}), TT_LONG, 0, nullptr},
        {0x4100, DTYPE_SECONDS, 0, hex_bytes({0x12, 0xCF, 0xF7, 0x80}), TT_FLOAT, 86400.0, nullptr},
    };
    for (const auto& c : cases) check(c);
}

// The smallest step above the epoch that is not a whole day: the numeric tag gets the seconds
// since 1980, not the Unix count in the block.
TEST_F(DecodeTest, SecondsAboveTheEpochCount) {
    TestDataSet ds(0x4000);
    TestItem it(ds.get(), DTYPE_SECONDS, TT_LONG);
    uint32_t r = DT_UNIX_1980 + 128;
    uint8_t raw[4];
    // Copies the host's own byte order, which matches control 0x4000 (low byte first) only on a
    // little-endian host.
    std::memcpy(raw, &r, 4);
    TagValue out{};
    conv_decode_item(task_state().conv, &out, raw, it.get());
    EXPECT_EQ(val_i32(out.bytes), 128);
}

TEST_F(DecodeTest, BitItemsByUnitSize) {
    // Bit-addressed block starting at 100: the item's offset is its bit address.
    TestDataSet bits(0x0200, 100);
    // In a bit-addressed block the bit comes from offset minus start: 107 - 100 = 7, and under
    // 0x0200 that is the 0x80 bit of the first byte.
    TestItem at107(bits.get(), DTYPE_BIT, TT_DIGITAL);
    at107.item.offset = 107;
    uint8_t byte = 0x80;
    // Starts at 5, so both a set bit and a cleared one must be seen to be written.
    TagValue out = tv_i16(5);
    conv_decode_item(task_state().conv, &out, &byte, at107.get());
    EXPECT_EQ(val_i16(out.bytes), 1);
    // An offset below the start still writes the output, as 0; the odd unit sizes below write
    // nothing.
    at107.item.offset = 99;  // below the start: no bit
    conv_decode_item(task_state().conv, &out, &byte, at107.get());
    EXPECT_EQ(val_i16(out.bytes), 0);

    // A unit size without bits leaves the output as it was.
    for (uint16_t control : {0x3000, 0x8000, 0x5000}) {
        TestDataSet odd(control);
        TestItem it(odd.get(), DTYPE_BIT, TT_DIGITAL, 0);
        uint8_t raw[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        TagValue keep = tv_i16(7);
        conv_decode_item(task_state().conv, &keep, raw, it.get());
        EXPECT_EQ(val_i16(keep.bytes), 7);
        EXPECT_EQ(conv_compare_item(task_state().conv, raw, raw + 1, it.get()), 0);
    }
}

// Anything the decoder can't convert must leave the slot untouched, so the tag keeps its former
// value instead of dropping to zero.
TEST_F(DecodeTest, UnknownCodesAndNullArgumentsLeaveTheOutput) {
    TestDataSet ds(0x2000);
    uint8_t raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 255: the largest code an item can hold.
    for (uint16_t code : {0, DTYPE_MAX + 1, 255}) {
        TestItem it(ds.get(), code, TT_ANALOG);
        TagValue out = tv_i16(9);
        conv_decode_item(task_state().conv, &out, raw, it.get());
        EXPECT_EQ(val_i16(out.bytes), 9);
        // The two images are one byte apart and differ in every byte, so 0 here means that an
        // unknown code is never reported as changed.
        EXPECT_EQ(conv_compare_item(task_state().conv, raw, raw + 1, it.get()), 0);
    }
    TestItem it(ds.get(), DTYPE_WORD, TT_ANALOG);
    TagValue out = tv_i16(9);
    // Each of the three calls has one null pointer: the raw data, the item, then the output. The
    // last can only show that the call returns.
    conv_decode_item(task_state().conv, &out, nullptr, it.get());
    conv_decode_item(task_state().conv, &out, raw, nullptr);
    conv_decode_item(task_state().conv, nullptr, raw, it.get());
    EXPECT_EQ(val_i16(out.bytes), 9);
    // a message item without a text buffer
    TestItem no_text(ds.get(), DTYPE_WORD, TT_MESSAGE);
    // The constructor always gives message items a buffer, so it is taken away afterwards.
    no_text.item.text = nullptr;
    conv_decode_item(task_state().conv, &out, raw, no_text.get());
    EXPECT_EQ(val_i16(out.bytes), 9);
}

// Both items are decoded before either text is read. A conversion buffer shared between them would
// make the first value read "1.500000" instead of "42".
TEST_F(DecodeTest, NumericMessageItemsKeepTheirOwnTexts) {
    TestDataSet ds(0x2000);
    TestItem a(ds.get(), DTYPE_WORD, TT_MESSAGE), b(ds.get(), DTYPE_FIXED_1_14, TT_MESSAGE);
    // Two words, low byte first: 0x002A is 42, and 0x6000 is 0x6000 / 16384 = 1.5.
    uint8_t block[4] = {0x2A, 0x00, 0x00, 0x60};
    TagValue values[2]{};
    conv_decode_item(task_state().conv, &values[0], block, a.get());
    conv_decode_item(task_state().conv, &values[1], block + 2, b.get());
    EXPECT_EQ(tv_string(values[0]), "42");
    EXPECT_EQ(tv_string(values[1]), "1.500000");
    EXPECT_NE(val_text(values[0].bytes), val_text(values[1].bytes));
    EXPECT_EQ(val_text(values[0].bytes), a.text.data());
}

// 1e300 with six decimals takes 308 characters, far more than the smallest item buffer. The text
// is cut to leave room for the terminator, and the slot's length is that of the cut text, not of
// the full number.
TEST_F(DecodeTest, NumberTextsStayInsideTheItemBuffer) {
    TestDataSet ds(0x8000);
    TestItem it(ds.get(), DTYPE_DOUBLE, TT_MESSAGE);
    double big = 1e300;
    uint8_t raw[8];
    std::memcpy(raw, &big, 8);
    TagValue out{};
    conv_decode_item(task_state().conv, &out, raw, it.get());
    EXPECT_EQ(val_text_len(out.bytes), ITEM_TEXT_MIN - 1);
    EXPECT_EQ(it.text[ITEM_TEXT_MIN - 1], '\0');
}

// A string row. The text buffer is made exactly length characters long, plus the terminator that
// TestItem adds.
struct StringCase {
    uint16_t control;
    uint16_t length;
    std::vector<uint8_t> raw;
    // Includes the NULs that fill the rest after an early end, hence the explicit counts in the
    // rows: "ab\0\0\0" is five characters.
    std::string text;  // the item's text after decoding, length characters
};

// Characters are put in order within each unit. With 0x2000 every pair is swapped, with 0x4000
// every four bytes are reversed. A length that ends inside a unit still reads that whole unit:
// length 3 under 0x2000 takes 'c' from the fourth byte and drops the '?' beside it. A NUL ends the
// text, and whatever follows it in the block is not copied.
TEST_F(DecodeTest, Strings) {
    const StringCase cases[] = {
        {0x2000, 4, hex_bytes({'x', 'w', 'z', 'y'}), "wxyz"},
        {0x2100, 4, hex_bytes({'w', 'x', 'y', 'z'}), "wxyz"},
        {0x2000, 3, hex_bytes({'b', 'a', '?', 'c'}), "abc"},
        {0x4000, 6, hex_bytes({'d', 'c', 'b', 'a', '?', '?', 'f', 'e'}), "abcdef"},
        {0x1000, 4, hex_bytes({'a', 'b', 'c', 'd'}), "abcd"},
        {0x0000, 4, hex_bytes({'a', 'b', 'c', 'd'}), "abcd"},  // bit-addressed: bytes
        {0x1000, 5, hex_bytes({'a', 'b', 0, 'd', 'e'}), std::string("ab\0\0\0", 5)},
        {0x2000, 4, hex_bytes({'b', 'a', 'c', 0}), std::string("ab\0\0", 4)},
        {0x4000, 1, hex_bytes({'?', '?', '?', 'a'}), "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TestDataSet ds(c.control);
        TestItem it(ds.get(), DTYPE_STRING, TT_MESSAGE, c.length, c.length);
        // Old characters in the buffer prove that the tail after a NUL is really cleared and not
        // just empty from construction.
        it.set_text("zzzzzzzz");
        TagValue out{};
        conv_decode_item(task_state().conv, &out, c.raw.data(), it.get());
        EXPECT_EQ(tv_string(out), c.text);
        EXPECT_EQ(val_text(out.bytes), it.text.data());
        EXPECT_EQ(val_text_max(out.bytes), c.length);
        // The character past the declared length must remain the terminator, since the text fills
        // the buffer completely.
        EXPECT_EQ(it.text[c.length], '\0');
    }
}

// A string can't go into a numeric tag, so that slot keeps its 3.
TEST_F(DecodeTest, StringsNeedMessageTagsAndUsableUnits) {
    uint8_t raw[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    TestDataSet ds(0x2000);
    TestItem analog(ds.get(), DTYPE_STRING, TT_ANALOG, 4);
    TagValue out = tv_i16(3);
    conv_decode_item(task_state().conv, &out, raw, analog.get());
    EXPECT_EQ(val_i16(out.bytes), 3);

    // With a three-byte unit no characters are moved, yet the slot is still set: it points at the
    // item's buffer, which holds the earlier text.
    TestDataSet three(0x3000);
    TestItem it(three.get(), DTYPE_STRING, TT_MESSAGE, 4, 4);
    it.set_text("old!");
    conv_decode_item(task_state().conv, &out, raw, it.get());
    EXPECT_EQ(std::string(it.text.data()), "old!");
    EXPECT_EQ(tv_string(out), "old!");
}

TEST_F(DecodeTest, LongStringsNeedNoWorkBuffer) {
    TestDataSet ds(0x2000);
    std::vector<uint8_t> raw(1000);
    // i ^ 1 exchanges the two neighbours of each pair, so after the decoder swaps them back
    // character i is 'a' + i % 26.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>('a' + (i ^ 1) % 26);
    TestItem it(ds.get(), DTYPE_STRING, TT_MESSAGE, 1000, 1000);
    TagValue out{};
    conv_decode_item(task_state().conv, &out, raw.data(), it.get());
    // Stops the test on a wrong length, and the loop below stops at the first wrong character
    // instead of reporting up to a thousand.
    ASSERT_EQ(val_text_len(out.bytes), 1000);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(it.text[i], 'a' + i % 26) << i;
}

// Layout "BCD YR MO DY HR MI SC" and template "mo/dy/yr hr:mi:sc".
void set_time_formats() {
    // The index goes with the item code: DTYPE_TIME0 + 3 uses layout 3. The layout starts with the
    // field's size in bytes and the BCD flag, then come byte positions, -1 for a part that is
    // absent; here the hour is byte 3 and the year byte 0.
    TimeLayout& l = task_state().conv.dt.time_layouts[3];
    l = TimeLayout{6, 1, 3, 4, 5, -1, 0, 1, 2, -1, 0, 1, 1};
    // Needed for message tags only; numeric tags take the count straight from the layout.
    use_mdy_time_template();
    // a one-byte layout: seconds only
    task_state().conv.dt.time_layouts[4] = TimeLayout{1, 0, -1, -1, 0, -1, -1, -1, -1, -1, 0, 1, 1};
}

// Builds the expected count, in seconds since the start of 1980, from a full four-digit year.
// BrokenTime is filled from the hour to the second and then from the day to the year, so the
// arguments are reordered here.
uint32_t count_of(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    BrokenTime bt{static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s),
                  static_cast<uint16_t>(d), static_cast<uint16_t>(mo), static_cast<uint16_t>(y), 0};
    return dt_join_time(&bt);
}

// One moment stored under six control words. The same reordering within units as for strings has
// to happen before the layout's byte positions apply. With four-byte units the six-byte field
// spreads over two units, and the two zero bytes are the unused part of the second.
TEST_F(DecodeTest, TimeFields) {
    set_time_formats();
    const uint32_t expected = count_of(1999, 12, 31, 23, 59, 59);
    const struct {
        uint16_t control;
        std::vector<uint8_t> raw;
    } cases[] = {
        {0x1000, hex_bytes({0x99, 0x12, 0x31, 0x23, 0x59, 0x59})},
        {0x0000, hex_bytes({0x99, 0x12, 0x31, 0x23, 0x59, 0x59})},  // bit-addressed: bytes
        {0x2100, hex_bytes({0x99, 0x12, 0x31, 0x23, 0x59, 0x59})},
        {0x2000, hex_bytes({0x12, 0x99, 0x23, 0x31, 0x59, 0x59})},
        {0x4000, hex_bytes({0x23, 0x31, 0x12, 0x99, 0x00, 0x00, 0x59, 0x59})},
        {0x4100, hex_bytes({0x99, 0x12, 0x31, 0x23, 0x59, 0x59, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        TestDataSet ds(c.control);
        // The same field is read into both tag types, so the count and the text are checked
        // against one image.
        TestItem num(ds.get(), DTYPE_TIME0 + 3, TT_LONG, 6);
        TestItem msg(ds.get(), DTYPE_TIME0 + 3, TT_MESSAGE, 6);
        TagValue out{};
        conv_decode_item(task_state().conv, &out, c.raw.data(), num.get());
        EXPECT_EQ(static_cast<uint32_t>(val_i32(out.bytes)), expected);
        conv_decode_item(task_state().conv, &out, c.raw.data(), msg.get());
        EXPECT_EQ(tv_string(out), "12/31/99 23:59:59");
        EXPECT_EQ(val_text(out.bytes), msg.text.data());
    }
}

TEST_F(DecodeTest, SecondsIntoMessageTags) {
    set_time_formats();
    TestDataSet ds(0x4000);
    TestItem it(ds.get(), DTYPE_SECONDS, TT_MESSAGE);
    // The block holds Unix seconds, so the 1980 offset is added to the count that count_of
    // returns.
    uint32_t r = DT_UNIX_1980 + count_of(2001, 7, 4, 9, 5, 3);
    uint8_t raw[4];
    std::memcpy(raw, &r, 4);
    TagValue out{};
    conv_decode_item(task_state().conv, &out, raw, it.get());
    EXPECT_EQ(tv_string(out), "07/04/01 09:05:03");
}

// A field of one byte in two-byte units holds no whole unit, so decoding leaves 77 in place and
// the comparison reports no change, though the two images differ.
TEST_F(DecodeTest, TimeFieldShorterThanAUnitIsSkipped) {
    set_time_formats();
    TestDataSet ds(0x2000);
    TestItem it(ds.get(), DTYPE_TIME0 + 4, TT_LONG, 1);
    uint8_t a[2] = {1, 2}, b[2] = {3, 4};
    TagValue out = tv_i32(77);
    conv_decode_item(task_state().conv, &out, a, it.get());
    EXPECT_EQ(val_i32(out.bytes), 77);
    EXPECT_EQ(conv_compare_item(task_state().conv, a, b, it.get()), 0);
    // On byte units the same field is read.
    TestDataSet bytes(0x1000);
    TestItem one(bytes.get(), DTYPE_TIME0 + 4, TT_LONG, 1);
    conv_decode_item(task_state().conv, &out, b, one.get());
    // The layout has only seconds, so the missing date and time parts stand for the start of 1980
    // and the count is just 3.
    EXPECT_EQ(val_i32(out.bytes), 3);
    EXPECT_EQ(conv_compare_item(task_state().conv, a, b, one.get()), -1);
}

// Unlike a string, a time field in a three-byte unit is still decoded, with its bytes taken in
// block order.
TEST_F(DecodeTest, TimeFieldOnAnOddUnitIsDecodedAsItStands) {
    set_time_formats();
    TestDataSet ds(0x3000);
    TestItem it(ds.get(), DTYPE_TIME0 + 3, TT_LONG, 6);
    uint8_t raw[6] = {0x99, 0x12, 0x31, 0x23, 0x59, 0x59};
    TagValue out{};
    conv_decode_item(task_state().conv, &out, raw, it.get());
    EXPECT_EQ(static_cast<uint32_t>(val_i32(out.bytes)), count_of(1999, 12, 31, 23, 59, 59));
}

// --- change test ------------------------------------------------------------

struct CompareCase {
    uint16_t control;
    uint16_t code;
    uint16_t bit_or_length;
    // Some rows carry a byte beyond the compared window that differs on purpose, to show that the
    // comparison stops in time.
    std::vector<uint8_t> old_raw, new_raw;
    // -1 when the window changed, 0 when it did not.
    int result;
};

// The window is not always what decoding uses. DTYPE_WORD14 notices a change in the two bits it
// masks off, and DTYPE_BCD_BYTE compares the whole two-byte unit. Doubles are compared as numbers:
// 0.0 and -0.0 are equal, and NaN against 1.0 gives no change. A string of length 3 covers four
// bytes in two-byte units, three in byte units and none in four-byte units, though decoding does
// read a string shorter than its unit.
TEST_F(DecodeTest, CompareWindows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto dbl = [](double d) {
        std::vector<uint8_t> v(8);
        std::memcpy(v.data(), &d, 8);
        return v;
    };
    const CompareCase cases[] = {
        {0x2200, DTYPE_BIT, 0, hex_bytes({0x01, 0x00}), hex_bytes({0xFE, 0xFF}), -1},
        {0x2200, DTYPE_BIT, 0, hex_bytes({0x01, 0x00}), hex_bytes({0x03, 0xFF}), 0},
        {0x2000, DTYPE_LOW_BYTE, 0, hex_bytes({1, 2}), hex_bytes({1, 3}), 0},
        {0x2100, DTYPE_LOW_BYTE, 0, hex_bytes({1, 2}), hex_bytes({1, 3}), -1},
        {0x2000, DTYPE_HIGH_BYTE, 0, hex_bytes({1, 2}), hex_bytes({1, 3}), -1},
        {0x2000, DTYPE_BYTE, 0, hex_bytes({1, 2}), hex_bytes({1, 3}), 0},
        {0x2000, DTYPE_BCD_BYTE, 0, hex_bytes({1, 2}), hex_bytes({1, 3}), -1},
        {0x1000, DTYPE_BCD_BYTE, 0, hex_bytes({1, 2}), hex_bytes({1, 3}), 0},
        {0x2000, DTYPE_WORD, 0, hex_bytes({1, 2, 0}), hex_bytes({1, 2, 9}), 0},
        {0x2000, DTYPE_WORD14, 0, hex_bytes({1, 2}), hex_bytes({1, 0x42}), -1},
        {0x4000, DTYPE_LONG, 0, hex_bytes({1, 2, 3, 4, 0}), hex_bytes({1, 2, 3, 4, 9}), 0},
        {0x4000, DTYPE_SECONDS, 0, hex_bytes({1, 2, 3, 4}), hex_bytes({1, 2, 3, 5}), -1},
        {0x8000, DTYPE_DOUBLE, 0, dbl(0.0), dbl(-0.0), 0},
        {0x8000, DTYPE_DOUBLE, 0, dbl(nan), dbl(1.0), 0},
        {0x8000, DTYPE_DOUBLE, 0, dbl(1.0), dbl(2.0), -1},
        {0x2000, DTYPE_STRING, 3, hex_bytes({1, 2, 3, 4, 0}), hex_bytes({1, 2, 3, 5, 9}), -1},
        {0x2000, DTYPE_STRING, 3, hex_bytes({1, 2, 3, 4, 0}), hex_bytes({1, 2, 3, 4, 9}), 0},
        {0x1000, DTYPE_STRING, 3, hex_bytes({1, 2, 3, 4}), hex_bytes({1, 2, 3, 5}), 0},
        {0x0000, DTYPE_STRING, 3, hex_bytes({1, 2, 3, 4}), hex_bytes({1, 2, 4, 4}), -1},
        {0x4000, DTYPE_STRING, 3, hex_bytes({1, 2, 3, 4}), hex_bytes({1, 2, 3, 5}), 0},  // 3 / 4 = 0
        {0x2000, DTYPE_STRING, 0, hex_bytes({1}), hex_bytes({2}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " control " << std::hex << c.control);
        TestDataSet ds(c.control);
        // The tag type is analog even for string rows, so these results also show that the
        // comparison doesn't depend on it.
        TestItem it(ds.get(), c.code, TT_ANALOG, c.bit_or_length);
        EXPECT_EQ(conv_compare_item(task_state().conv, c.old_raw.data(), c.new_raw.data(), it.get()), c.result);
    }
}

}  // namespace

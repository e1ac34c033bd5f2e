/*
 * Checks how single values change from one tag type to another, and how doubles map to and from
 * the 32-bit format with an 8-bit exponent. The conversion tables list a source value, a target
 * type and the expected result, and check_row runs each row through conv_value. That call leaves
 * message results in a text buffer shared through task_state, whereas conv_value_kinds writes to a
 * destination the caller supplies, which is how the capacity limits are tested. The exponent
 * format is checked with fixed examples first and then with random values from fixed seeds.
 */
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "conv_fixture.h"

namespace {

// Capacity equals length, so the terminator lies outside the value and a conversion has to stop by
// count. The cast drops const only to fit tv_text; such a value must be used as a source and never
// as a destination.
TagValue tv_msg(const char* text) {
    auto n = static_cast<uint16_t>(std::strlen(text));
    return tv_text(const_cast<char*>(text), n, n);
}

// Expected destination: a number for numeric kinds, a text for messages.
struct Row {
    uint16_t src_kind;
    TagValue src;
    uint16_t dst_kind;
    double number;
    // Null for numeric rows; message rows leave number at 0 instead.
    const char* text;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Converts one row and compares the result exactly, without a tolerance for floats. By that
// comparison -0.0 and 0.0 are equal.
void check_row(const Row& r) {
    SCOPED_TRACE(testing::Message() << "from " << r.src_kind << " to " << r.dst_kind << " expect "
                                    << (r.text ? r.text : "") << r.number);
    TagValue out{};
    conv_value(task_state().conv, r.src.bytes, r.src_kind, &out, r.dst_kind);
    switch (r.dst_kind) {
    case TT_DIGITAL:
    case TT_ANALOG: EXPECT_EQ(val_i16(out.bytes), static_cast<int16_t>(r.number)); break;
    case TT_LONG: EXPECT_EQ(val_i32(out.bytes), static_cast<int32_t>(r.number)); break;
    case TT_FLOAT: EXPECT_EQ(val_f64(out.bytes), r.number); break;
    case TT_MESSAGE:
        // The result points at the shared text, so the next conversion to a message overwrites it.
        EXPECT_EQ(val_text(out.bytes), task_state().conv.text);
        EXPECT_EQ(val_text_max(out.bytes), CONV_TEXT_SIZE);
        EXPECT_EQ(tv_string(out), r.text);
        break;
    }
}

class ValueTest : public ConvTest {};

TEST_F(ValueTest, FromDigital) {
    const Row rows[] = {
        {TT_DIGITAL, tv_i16(1), TT_DIGITAL, 1, nullptr},
        {TT_DIGITAL, tv_i16(5), TT_DIGITAL, 5, nullptr},  // copied unchanged
        {TT_DIGITAL, tv_i16(-3), TT_ANALOG, -3, nullptr},
        {TT_DIGITAL, tv_i16(1), TT_FLOAT, 1.0, nullptr},
        {TT_DIGITAL, tv_i16(-1), TT_MESSAGE, 0, "-1"},
        {TT_DIGITAL, tv_i16(-1), TT_LONG, -1, nullptr},
    };
    for (const auto& r : rows) check_row(r);
}

// Any non-zero analog value becomes 1 as a digital, negative ones included.
TEST_F(ValueTest, FromAnalog) {
    const Row rows[] = {
        {TT_ANALOG, tv_i16(7), TT_DIGITAL, 1, nullptr},
        {TT_ANALOG, tv_i16(-32768), TT_DIGITAL, 1, nullptr},
        {TT_ANALOG, tv_i16(0), TT_DIGITAL, 0, nullptr},
        {TT_ANALOG, tv_i16(-32768), TT_ANALOG, -32768, nullptr},
        {TT_ANALOG, tv_i16(-12), TT_FLOAT, -12.0, nullptr},
        {TT_ANALOG, tv_i16(-2), TT_MESSAGE, 0, "-2"},
        {TT_ANALOG, tv_i16(-32768), TT_MESSAGE, 0, "-32768"},
        {TT_ANALOG, tv_i16(-5), TT_LONG, -5, nullptr},
    };
    for (const auto& r : rows) check_row(r);
}

// Fractions are cut towards zero, and the integer then keeps only its low bits: 40000 - 65536 =
// -25536, and 4294967301 is 2^32 + 5, which gives 5. For 1e19 the low 32 bits are 0x89E80000, or
// -1981284352 as a signed number, and the low 16 bits are 0. NaN and infinity become integer 0,
// yet NaN as a digital is 1 because it does not equal zero.
TEST_F(ValueTest, FromFloat) {
    const Row rows[] = {
        {TT_FLOAT, tv_f64(-0.0), TT_DIGITAL, 0, nullptr},
        {TT_FLOAT, tv_f64(0.0), TT_DIGITAL, 0, nullptr},
        {TT_FLOAT, tv_f64(0.25), TT_DIGITAL, 1, nullptr},
        {TT_FLOAT, tv_f64(kNaN), TT_DIGITAL, 1, nullptr},
        {TT_FLOAT, tv_f64(3.9), TT_ANALOG, 3, nullptr},
        {TT_FLOAT, tv_f64(-3.9), TT_ANALOG, -3, nullptr},
        {TT_FLOAT, tv_f64(40000.0), TT_ANALOG, -25536, nullptr},
        {TT_FLOAT, tv_f64(kNaN), TT_ANALOG, 0, nullptr},
        {TT_FLOAT, tv_f64(kInf), TT_ANALOG, 0, nullptr},
        {TT_FLOAT, tv_f64(1e19), TT_ANALOG, 0, nullptr},  // 0x8AC7230489E80000
        {TT_FLOAT, tv_f64(1.5), TT_FLOAT, 1.5, nullptr},
        {TT_FLOAT, tv_f64(2.5), TT_MESSAGE, 0, "2.500000"},
        {TT_FLOAT, tv_f64(-0.125), TT_MESSAGE, 0, "-0.125000"},
        {TT_FLOAT, tv_f64(4294967301.0), TT_LONG, 5, nullptr},
        {TT_FLOAT, tv_f64(-2147483649.0), TT_LONG, 2147483647, nullptr},
        {TT_FLOAT, tv_f64(1e19), TT_LONG, -1981284352, nullptr},
        {TT_FLOAT, tv_f64(-1e19), TT_LONG, 1981284352, nullptr},
        {TT_FLOAT, tv_f64(9223372036854775808.0), TT_LONG, 0, nullptr},
        {TT_FLOAT, tv_f64(-kInf), TT_LONG, 0, nullptr},
        {TT_FLOAT, tv_f64(kNaN), TT_LONG, 0, nullptr},
    };
    for (const auto& r : rows) check_row(r);
}

// Leading spaces are skipped, reading stops at the first character that does not fit, and text
// without a number gives 0. Large numbers wrap: 70000 - 65536 = 4464. "65536" becomes digital 0
// because its low 16 bits are zero, unlike the long 65536 in FromLong, which becomes 1.
TEST_F(ValueTest, FromMessage) {
    const Row rows[] = {
        {TT_MESSAGE, tv_msg("65536"), TT_DIGITAL, 0, nullptr},
        {TT_MESSAGE, tv_msg("65537"), TT_DIGITAL, 1, nullptr},
        {TT_MESSAGE, tv_msg("abc"), TT_DIGITAL, 0, nullptr},
        {TT_MESSAGE, tv_msg("12abc"), TT_ANALOG, 12, nullptr},
        {TT_MESSAGE, tv_msg("abc"), TT_ANALOG, 0, nullptr},
        {TT_MESSAGE, tv_msg("  -40"), TT_ANALOG, -40, nullptr},
        {TT_MESSAGE, tv_msg("70000"), TT_ANALOG, 4464, nullptr},
        {TT_MESSAGE, tv_msg("-7.25e1x"), TT_FLOAT, -72.5, nullptr},
        {TT_MESSAGE, tv_msg("x1"), TT_FLOAT, 0.0, nullptr},
        {TT_MESSAGE, tv_msg("hello"), TT_MESSAGE, 0, "hello"},
        {TT_MESSAGE, tv_msg("4294967297"), TT_LONG, 1, nullptr},
        {TT_MESSAGE, tv_msg("-123456"), TT_LONG, -123456, nullptr},
    };
    for (const auto& r : rows) check_row(r);
}

// strtod would accept hexadecimal, infinity and NaN, so these rows hold the conversion to plain
// decimals: "0x10" is read as 0 and stops at the x. An exponent without digits is ignored, so
// "3e+x" is 3, and a point without digits, as in "-.e5", is no number at all.
TEST_F(ValueTest, MessageToFloatReadsOnlyADecimalNumber) {
    const Row rows[] = {
        {TT_MESSAGE, tv_msg("0x10"), TT_FLOAT, 0.0, nullptr},
        {TT_MESSAGE, tv_msg("-0X1p4"), TT_FLOAT, -0.0, nullptr},
        {TT_MESSAGE, tv_msg("inf"), TT_FLOAT, 0.0, nullptr},
        {TT_MESSAGE, tv_msg("-Infinity"), TT_FLOAT, 0.0, nullptr},
        {TT_MESSAGE, tv_msg("infinity"), TT_FLOAT, 0.0, nullptr},
        {TT_MESSAGE, tv_msg("nan"), TT_FLOAT, 0.0, nullptr},
        {TT_MESSAGE, tv_msg(" NAN(1)"), TT_FLOAT, 0.0, nullptr},
        {TT_MESSAGE, tv_msg("-.e5"), TT_FLOAT, 0.0, nullptr},
        {TT_MESSAGE, tv_msg(" +2.5e2xyz"), TT_FLOAT, 250.0, nullptr},
        {TT_MESSAGE, tv_msg(".5"), TT_FLOAT, 0.5, nullptr},
        {TT_MESSAGE, tv_msg("7.e"), TT_FLOAT, 7.0, nullptr},
        {TT_MESSAGE, tv_msg("3e+x"), TT_FLOAT, 3.0, nullptr},
        {TT_MESSAGE, tv_msg("12e-1"), TT_FLOAT, 1.2, nullptr},
    };
    for (const auto& r : rows) check_row(r);
}

// The digital result looks at all 32 bits, so 65536 is 1 although its low half is zero. The
// smallest long is written as a subtraction because 2147483648 does not fit an int.
TEST_F(ValueTest, FromLong) {
    const Row rows[] = {
        {TT_LONG, tv_i32(65536), TT_DIGITAL, 1, nullptr},
        {TT_LONG, tv_i32(0), TT_DIGITAL, 0, nullptr},
        {TT_LONG, tv_i32(70000), TT_ANALOG, 4464, nullptr},
        {TT_LONG, tv_i32(-2147483647), TT_FLOAT, -2147483647.0, nullptr},
        {TT_LONG, tv_i32(-2147483647 - 1), TT_MESSAGE, 0, "-2147483648"},
        {TT_LONG, tv_i32(42), TT_LONG, 42, nullptr},
    };
    for (const auto& r : rows) check_row(r);
}

TEST_F(ValueTest, MessageTextMetadata) {
    TagValue src = tv_i16(-2), out{};
    conv_value(task_state().conv, src.bytes, TT_ANALOG, &out, TT_MESSAGE);
    EXPECT_EQ(val_text_len(out.bytes), 2);
    EXPECT_EQ(val_text_max(out.bytes), 80);
    EXPECT_STREQ(val_text(out.bytes), "-2");
}

TEST_F(ValueTest, LongFloatTextIsCutToTheBuffer) {
    // Printed in full, 1e300 has 301 digits before the point. The buffer keeps the first 79
    // characters and the terminator.
    TagValue src = tv_f64(1e300), out{};
    conv_value(task_state().conv, src.bytes, TT_FLOAT, &out, TT_MESSAGE);
    EXPECT_EQ(val_text_len(out.bytes), CONV_TEXT_SIZE - 1);
    EXPECT_EQ(task_state().conv.text[CONV_TEXT_SIZE - 1], '\0');
    EXPECT_EQ(std::string(task_state().conv.text).substr(0, 4), "1000");
}

TEST_F(ValueTest, NumberTextFitsASmallDestination) {
    std::vector<char> buf(4, 'x');
    // Capacity 4 leaves room for three characters and the terminator, so "2.500000" is cut to
    // "2.5".
    TagValue out = tv_text(buf.data(), 4, 0);
    TagValue src = tv_f64(2.5);
    conv_value_kinds(&out, TT_MESSAGE, src.bytes, TT_FLOAT);
    EXPECT_EQ(std::string(buf.data()), "2.5");
    EXPECT_EQ(val_text_len(out.bytes), 3);
    // no text buffer: nothing produced
    TagValue none = tv_text(nullptr, 80, 0);
    conv_value_kinds(&none, TT_MESSAGE, src.bytes, TT_FLOAT);
    EXPECT_EQ(val_text(none.bytes), nullptr);
}

TEST_F(ValueTest, ParsingStopsAtTheCapacity) {
    // No terminator inside the capacity: the sanitizer build catches any read past it.
    std::vector<char> digits{'1', '2', '3', '4'};
    TagValue full = tv_text(digits.data(), 4, 4);
    // The claimed length of 4 exceeds the capacity of 2. The capacity wins, so the digits read are
    // 12 and not 1234.
    TagValue two = tv_text(digits.data(), 2, 4);
    TagValue out{};
    conv_value(task_state().conv, full.bytes, TT_MESSAGE, &out, TT_ANALOG);
    EXPECT_EQ(val_i16(out.bytes), 1234);
    conv_value(task_state().conv, two.bytes, TT_MESSAGE, &out, TT_LONG);
    EXPECT_EQ(val_i32(out.bytes), 12);
    conv_value(task_state().conv, two.bytes, TT_MESSAGE, &out, TT_FLOAT);
    EXPECT_EQ(val_f64(out.bytes), 12.0);
    // A null text pointer reads as 0 despite its length of 10.
    TagValue null_text = tv_text(nullptr, 10, 10);
    conv_value(task_state().conv, null_text.bytes, TT_MESSAGE, &out, TT_ANALOG);
    EXPECT_EQ(val_i16(out.bytes), 0);
}

// Copied text may fill the whole capacity, unlike text made from a number, which keeps a place for
// the terminator. A shorter copy clears the rest, so nothing of "abcdef" remains behind "ab".
TEST_F(ValueTest, MessageCopyRespectsTheCapacity) {
    std::vector<char> dst(6, 'x');
    TagValue out = tv_text(dst.data(), 6, 0);
    TagValue src = tv_msg("abcdefghij");
    conv_value_kinds(&out, TT_MESSAGE, src.bytes, TT_MESSAGE);
    EXPECT_EQ(std::string(dst.data(), 6), "abcdef");  // no room for a terminator
    EXPECT_EQ(val_text_len(out.bytes), 6);
    TagValue shorter = tv_msg("ab");
    conv_value_kinds(&out, TT_MESSAGE, shorter.bytes, TT_MESSAGE);
    // The explicit length keeps the embedded zero bytes in the expected string.
    EXPECT_EQ(std::string(dst.data(), 6), std::string("ab\0\0\0\0", 6));
    EXPECT_EQ(val_text_len(out.bytes), 2);

    // Through conv_value the shared text takes at most 80 characters.
    std::string long_text(100, 'q');
    TagValue big = tv_msg(long_text.c_str());
    TagValue shared{};
    conv_value(task_state().conv, big.bytes, TT_MESSAGE, &shared, TT_MESSAGE);
    EXPECT_EQ(val_text_len(shared.bytes), 80);
}

// 5 is not a kind the conversion knows, either as source or as destination. Had any of the four
// calls written its source, out would hold 9.
TEST_F(ValueTest, NullAndUnknownKindsChangeNothing) {
    TagValue src = tv_i16(9), out = tv_i16(3);
    conv_value_kinds(&out, 5, src.bytes, TT_ANALOG);
    conv_value_kinds(&out, TT_ANALOG, src.bytes, 5);
    conv_value_kinds(&out, TT_ANALOG, nullptr, TT_ANALOG);
    conv_value_kinds(nullptr, TT_ANALOG, src.bytes, TT_ANALOG);
    EXPECT_EQ(val_i16(out.bytes), 3);
}

// With an odd count the middle byte stays where it is; counts of 0 and 1 change nothing.
TEST(ReverseBytes, InPlace) {
    std::vector<uint8_t> odd{1, 2, 3}, even{1, 2, 3, 4}, one{7};
    conv_reverse_bytes(odd.data(), 3);
    conv_reverse_bytes(even.data(), 4);
    conv_reverse_bytes(one.data(), 1);
    conv_reverse_bytes(one.data(), 0);
    EXPECT_EQ(odd, (std::vector<uint8_t>{3, 2, 1}));
    EXPECT_EQ(even, (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(one, (std::vector<uint8_t>{7}));
}

// The top byte is a signed exponent and the low 24 bits a two's complement mantissa in units of
// 2^-23. For 0x07640000 that is 0x640000 / 2^23 = 0.78125, times 2^7 = 100. Zero is encoded as
// 0x80000000. -0.5 can be read from both 0x00C00000 and 0xFF800000, but encoding produces the
// second, normalised form.
TEST(Exp8, Examples) {
    const struct {
        double x;
        uint32_t a;
    } to_exp8[] = {{1.0, 0x01400000}, {0.5, 0x00400000},  {-1.0, 0x00800000},   {-0.5, 0xFF800000},
                   {100.0, 0x07640000}, {-100.0, 0x079C0000}, {0.0, 0x80000000}, {-0.0, 0x80000000},
                   {0.1, 0xFD666666}};
    for (const auto& c : to_exp8) EXPECT_EQ(conv_double_to_exp8(c.x), c.a) << c.x;

    const struct {
        uint32_t a;
        double x;
    } to_double[] = {{0x00C00000, -0.5},  {0xFF400000, 0.25},  {0x01400000, 1.0},  {0x00400000, 0.5},
                     {0x00800000, -1.0},  {0xFF800000, -0.5},  {0x07640000, 100.0}, {0x079C0000, -100.0},
                     {0x80000000, 0.0},   {0x00000000, 0.0},   {0x01000000, 1.0}};
    for (const auto& c : to_double) EXPECT_EQ(conv_exp8_to_double(c.a), c.x) << std::hex << c.a;

    // 0xFD is exponent -3, so the mantissa 0x666666 is scaled by 2^(-3 - 23). The fraction of 0.1
    // was cut off, not rounded, which puts the result just below 0.1.
    double back = conv_exp8_to_double(0xFD666666);
    EXPECT_EQ(back, 0.1f == 0.1f ? 0x666666 * std::ldexp(1.0, -3 - 23) : 0.0);
    EXPECT_NEAR(back, 0.0999999940395, 1e-12);
}

TEST(Exp8, DoubleRoundTripTruncatesTheFraction) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = rng();
        // exponents an 8-bit exponent byte can hold: unbiased -127 .. 126
        uint64_t field = 1023 - 127 + rng() % 254;
        // Keeps the random sign and fraction and replaces only the 11 exponent bits.
        bits = (bits & 0x800FFFFFFFFFFFFFull) | (field << 52);
        double x;
        std::memcpy(&x, &bits, sizeof x);
        // Of a double's 52 fraction bits the format keeps 22, because the sign and the leading one
        // take the other two mantissa bits. Clearing the low 30 bits therefore gives the expected
        // value, cut towards zero for both signs.
        uint64_t kept = bits & ~((1ull << 30) - 1);
        double expected;
        std::memcpy(&expected, &kept, sizeof expected);
        ASSERT_EQ(conv_exp8_to_double(conv_double_to_exp8(x)), expected) << x;
    }
}

TEST(Exp8, NormalisedRawRoundTrips) {
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        uint32_t e = rng() & 0xFF;
        int32_t m;
        switch (rng() % 3) {
        case 0: m = static_cast<int32_t>(0x400000 + rng() % 0x400000); break;
        // Starts at 0x400001 because -0x400000 is not normalised: it would be encoded again as
        // -0x800000 with an exponent one lower, and the raw comparison would fail.
        case 1: m = -static_cast<int32_t>(0x400001 + rng() % 0x3FFFFF); break;
        default: m = -0x800000; break;
        }
        uint32_t a = (e << 24) | (static_cast<uint32_t>(m) & 0xFFFFFF);
        double x = conv_exp8_to_double(a);
        // The exponent byte is read as signed, so 0xFD counts as -3.
        ASSERT_EQ(x, m * std::ldexp(1.0, static_cast<int>(static_cast<int8_t>(e)) - 23)) << std::hex << a;
        ASSERT_EQ(conv_double_to_exp8(x), a) << std::hex << a;
    }
}

}  // namespace

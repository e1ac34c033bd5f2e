// The integers and doubles of their own byte order: the bytes each order
// puts where, on a data set read high byte first and on one read low byte
// first; the edges of every range both ways; values outside a range refused
// with nothing written.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "conv/dtype.h"
#include "conv/dtype_names.h"
#include "conv_fixture.h"

namespace {

TagValue tv_i64(int64_t v) { TagValue t{}; val_set_i64(t.bytes, v); return t; }
TagValue tv_u64(uint64_t v) { TagValue t{}; val_set_u64(t.bytes, v); return t; }

// A Modbus data set: two-byte units, high byte first (0x2100) or low byte
// first (0x2000); byte units: 0x1000.
constexpr uint16_t HIGH_FIRST = 0x2100;
constexpr uint16_t LOW_FIRST = 0x2000;
constexpr uint16_t BYTES = 0x1000;

// Shared by the round trip table and the refusal table; the latter leaves raw empty because no
// bytes are expected.
struct Case {
    uint16_t control;
    uint16_t code;
    uint16_t tag_type;
    TagValue value;
    std::vector<uint8_t> raw;
};

class NumberCodes : public ConvTest {
protected:
    // Encodes into a block of 0xEE and decodes back: the bytes, the bytes
    // around them untouched, the value again.
    void check(const Case& c) {
        SCOPED_TRACE(testing::Message() << conv_dtype_name(c.code) << " control " << std::hex << c.control);
        TestDataSet ds(c.control);
        TestItem it(ds.get(), c.code, c.tag_type);
        // One guard byte before and one after the field, checked once the value has been encoded.
        std::vector<uint8_t> block(c.raw.size() + 2, 0xEE);
        // A refusal is reported in the returned fault and not by the bytes, so the range flag is
        // checked before the contents.
        const ConvFault f = conv_encode_item(task_state().conv, block.data() + 1, &c.value, it.get());
        EXPECT_FALSE(f.range);
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 1, block.end() - 1), c.raw);
        EXPECT_EQ(block.front(), 0xEE);
        EXPECT_EQ(block.back(), 0xEE);
        TagValue out{};
        conv_decode_item(task_state().conv, &out, block.data() + 1, it.get());
        // Just the bytes that the tag type uses are compared: two for an analog, eight for a
        // 64-bit tag.
        EXPECT_EQ(std::memcmp(out.bytes, c.value.bytes, TAG_VALUE_SIZE[c.tag_type]), 0);
    }
};

TEST_F(NumberCodes, EachOrderPutsTheBytesWhereModbusUsersExpectThem) {
    // Each byte holds its own place counted from the most significant, so an expected list reads
    // directly as the order of the bytes.
    const uint64_t v = 0x0102030405060708u;
    // The number added to a 64-bit code picks the order. On a high-first data set, +0 is plain
    // big-endian, +1 reverses the registers, +2 swaps the bytes inside each register, and +3 does
    // both, which reverses all eight. A low-first data set swaps each register once more, so +1
    // there gives the same bytes as +3 on a high-first one. An 8-bit code fills the whole
    // register: -1 as DTYPE_INT8 is extended to 0xFFFF, 200 as DTYPE_UINT8 is 0x00C8.
    const Case cases[] = {
        {HIGH_FIRST, DTYPE_UINT64 + 0, TT_UINT64, tv_u64(v), {1, 2, 3, 4, 5, 6, 7, 8}},
        {HIGH_FIRST, DTYPE_UINT64 + 1, TT_UINT64, tv_u64(v), {7, 8, 5, 6, 3, 4, 1, 2}},
        {HIGH_FIRST, DTYPE_UINT64 + 2, TT_UINT64, tv_u64(v), {2, 1, 4, 3, 6, 5, 8, 7}},
        {HIGH_FIRST, DTYPE_UINT64 + 3, TT_UINT64, tv_u64(v), {8, 7, 6, 5, 4, 3, 2, 1}},
        // Read low byte first, each register's bytes lie the other way round.
        {LOW_FIRST, DTYPE_UINT64 + 0, TT_UINT64, tv_u64(v), {2, 1, 4, 3, 6, 5, 8, 7}},
        {LOW_FIRST, DTYPE_UINT64 + 1, TT_UINT64, tv_u64(v), {8, 7, 6, 5, 4, 3, 2, 1}},
        {LOW_FIRST, DTYPE_UINT64 + 3, TT_UINT64, tv_u64(v), {7, 8, 5, 6, 3, 4, 1, 2}},
        {BYTES, DTYPE_UINT64 + 1, TT_UINT64, tv_u64(v), {7, 8, 5, 6, 3, 4, 1, 2}},
        {HIGH_FIRST, DTYPE_INT64 + 0, TT_INT64, tv_i64(-2), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {HIGH_FIRST, DTYPE_INT64 + 3, TT_INT64, tv_i64(-2), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {HIGH_FIRST, DTYPE_INT32, TT_LONG, tv_i32(0x01020304), {1, 2, 3, 4}},
        {HIGH_FIRST, DTYPE_INT32_CDAB, TT_LONG, tv_i32(0x01020304), {3, 4, 1, 2}},
        {LOW_FIRST, DTYPE_INT32_CDAB, TT_LONG, tv_i32(0x01020304), {4, 3, 2, 1}},
        // The energy counter a long could not hold, the setpoint and status word an analog could not.
        {HIGH_FIRST, DTYPE_UINT32, TT_INT64, tv_i64(3000000000), {0xB2, 0xD0, 0x5E, 0x00}},
        {HIGH_FIRST, DTYPE_UINT32_CDAB, TT_UINT64, tv_u64(3000000000), {0x5E, 0x00, 0xB2, 0xD0}},
        {HIGH_FIRST, DTYPE_UINT16, TT_LONG, tv_i32(40000), {0x9C, 0x40}},
        {HIGH_FIRST, DTYPE_UINT16, TT_LONG, tv_i32(0x8003), {0x80, 0x03}},
        {LOW_FIRST, DTYPE_INT16, TT_ANALOG, tv_i16(-2), {0xFE, 0xFF}},
        // A byte in a register: its low byte, the register the same number.
        {HIGH_FIRST, DTYPE_INT8, TT_ANALOG, tv_i16(-1), {0xFF, 0xFF}},
        {HIGH_FIRST, DTYPE_UINT8, TT_ANALOG, tv_i16(200), {0x00, 0xC8}},
        {BYTES, DTYPE_INT8, TT_ANALOG, tv_i16(-128), {0x80}},
        {HIGH_FIRST, DTYPE_FLOAT64 + 0, TT_FLOAT, tv_f64(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {HIGH_FIRST, DTYPE_FLOAT64 + 1, TT_FLOAT, tv_f64(1.0), {0, 0, 0, 0, 0, 0, 0x3F, 0xF0}},
        {HIGH_FIRST, DTYPE_FLOAT64 + 2, TT_FLOAT, tv_f64(1.0), {0xF0, 0x3F, 0, 0, 0, 0, 0, 0}},
        {HIGH_FIRST, DTYPE_FLOAT64 + 3, TT_FLOAT, tv_f64(1.0), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(NumberCodes, EveryIntegerCodeCarriesTheEdgesOfItsRangeAndRandomValues) {
    // A fixed seed, so a failing value comes back on the next run.
    std::mt19937_64 rng(31);
    int rows = 0;
    for (uint16_t code = DTYPE_INT8; code <= DTYPE_MAX; ++code) {
        const DtypeRow& row = *conv_dtype(code);
        // The doubles share this span of codes but have no integer range, so they are passed over.
        if (row.integer == DtInt::none) continue;
        ++rows;
        const DtRange r = conv_dtype_range(row);
        const bool u = row.integer == DtInt::unsigned_;
        // Both ends of the range come from the row itself. The third value is 1 for unsigned codes
        // and -1 for signed ones, the latter having all bits set and so showing a missing sign
        // extension.
        std::vector<TagValue> values = {u ? tv_u64(0) : tv_i64(r.min), u ? tv_u64(r.max) : tv_i64(static_cast<int64_t>(r.max)),
                                        u ? tv_u64(1) : tv_i64(-1)};
        for (int i = 0; i < 50; ++i) {
            const uint64_t x = rng();
            // The number of surplus bits in a 64-bit random value: 48 for a two-byte code, 0 for
            // an eight-byte one.
            const unsigned shift = 64 - 8 * row.bytes;
            // Unsigned values keep the top bits, so two bytes give 0 to 65535. Signed values are
            // shifted up and back down as a signed number, which copies the sign into the upper
            // bits: low bits 0xFFFE become -2.
            values.push_back(u ? tv_u64(x >> shift) : tv_i64(static_cast<int64_t>(x << shift) >> shift));
        }
        for (uint16_t control : {HIGH_FIRST, LOW_FIRST, BYTES, uint16_t{0x4100}, uint16_t{0x4000}}) {
            TestDataSet ds(control);
            // The tag is 64 bits wide whatever the code's width, so the tag type itself cannot cut
            // a value short.
            TestItem it(ds.get(), code, u ? TT_UINT64 : TT_INT64);
            for (const TagValue& v : values) {
                // Exactly the extent for this unit size, which is the control word shifted right
                // by 12, so that a sanitizer catches an access beyond it.
                std::vector<uint8_t> block(conv_item_extent(it.get(), control >> 12), 0);
                EXPECT_FALSE(conv_encode_item(task_state().conv, block.data(), &v, it.get()).range);
                TagValue out{};
                conv_decode_item(task_state().conv, &out, block.data(), it.get());
                // Signed values are compared as unsigned too; the bit patterns are equal exactly
                // when the numbers are.
                EXPECT_EQ(val_u64(out.bytes), val_u64(v.bytes)) << row.name << " control " << std::hex << control;
            }
        }
    }
    // Guards against the loop skipping rows unnoticed. Adding an integer code in this span means
    // raising the number.
    EXPECT_EQ(rows, 16);
}

TEST_F(NumberCodes, ValuesOutsideTheRangeAreRefusedWithNothingWritten) {
    // Most values lie one step outside: 256 for an unsigned byte, 2^32 for an unsigned 32-bit
    // code, 2^63 for a signed 64-bit one. The float rows matter because the check must come before
    // the cast to an integer: NaN has no integer value, and 2^63 is the nearest double to
    // INT64_MAX, so a comparison with the rounded limit would let it through.
    const Case cases[] = {
        {HIGH_FIRST, DTYPE_UINT16, TT_LONG, tv_i32(70000), {}},
        {HIGH_FIRST, DTYPE_UINT16, TT_LONG, tv_i32(-1), {}},
        {HIGH_FIRST, DTYPE_INT8, TT_ANALOG, tv_i16(-129), {}},
        {HIGH_FIRST, DTYPE_UINT8, TT_ANALOG, tv_i16(256), {}},
        {HIGH_FIRST, DTYPE_INT16, TT_LONG, tv_i32(32768), {}},
        {HIGH_FIRST, DTYPE_INT32, TT_INT64, tv_i64(int64_t{1} << 31), {}},
        {HIGH_FIRST, DTYPE_UINT32, TT_INT64, tv_i64(int64_t{1} << 32), {}},
        {HIGH_FIRST, DTYPE_UINT32, TT_FLOAT, tv_f64(4294967296.0), {}},
        {HIGH_FIRST, DTYPE_UINT32, TT_FLOAT, tv_f64(std::nan("")), {}},
        {HIGH_FIRST, DTYPE_UINT64, TT_INT64, tv_i64(-1), {}},
        {HIGH_FIRST, DTYPE_INT64, TT_UINT64, tv_u64(uint64_t{1} << 63), {}},
        {HIGH_FIRST, DTYPE_INT64, TT_FLOAT, tv_f64(9223372036854775808.0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << conv_dtype_name(c.code) << " tag type " << c.tag_type);
        TestDataSet ds(c.control);
        TestItem it(ds.get(), c.code, c.tag_type);
        // Eight bytes for the widest code plus a guard on each side; the whole block must stay as
        // filled.
        std::vector<uint8_t> block(10, 0xEE);
        EXPECT_TRUE(conv_encode_item(task_state().conv, block.data() + 1, &c.value, it.get()).range);
        EXPECT_EQ(block, std::vector<uint8_t>(10, 0xEE));
    }
    // The last values inside stay in.
    TestDataSet ds(HIGH_FIRST);
    TestItem it(ds.get(), DTYPE_UINT32, TT_FLOAT);
    // 2^32 - 1 is exact in a double, so the accepted value and the refused 4294967296.0 differ by
    // one.
    const TagValue top = tv_f64(4294967295.0);
    std::vector<uint8_t> block(4, 0);
    EXPECT_FALSE(conv_encode_item(task_state().conv, block.data(), &top, it.get()).range);
    EXPECT_EQ(block, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(NumberCodes, SixtyFourBitTagsConvertExactlyToTheOtherKinds) {
    TagValue out{};
    // Needs all 64 bits; a detour through a double would round it to 18446744073709551616 and
    // change the last digits of the text.
    const TagValue top = tv_u64(UINT64_MAX);
    conv_value(task_state().conv, top.bytes, TT_UINT64, &out, TT_MESSAGE);
    EXPECT_EQ(tv_string(out), "18446744073709551615");
    const TagValue bottom = tv_i64(INT64_MIN);
    conv_value(task_state().conv, bottom.bytes, TT_INT64, &out, TT_MESSAGE);
    EXPECT_EQ(tv_string(out), "-9223372036854775808");
    const TagValue l = tv_i32(-5);
    // Destination first here, source first in conv_value: the argument order of the two calls is
    // reversed.
    conv_value_kinds(&out, TT_INT64, l.bytes, TT_LONG);
    EXPECT_EQ(val_i64(out.bytes), -5);
    conv_value_kinds(&out, TT_FLOAT, top.bytes, TT_UINT64);
    // A double cannot hold 2^64 - 1, so both the conversion and this literal round to 2^64 and
    // compare equal.
    EXPECT_EQ(val_f64(out.bytes), 18446744073709551615.0);
}

}  // namespace

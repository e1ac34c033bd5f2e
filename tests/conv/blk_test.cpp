/*
 * Checks the blk functions, which read and write 8, 16, 32 and 64-bit units in raw device bytes.
 * The control word of the data set decides the byte order and how bits are numbered, so each test
 * builds a TestDataSet with the control word it needs and passes it to every call. Bit access is
 * driven by one table through three small helpers that pick the function for the unit width. The
 * last tests cover where the control word is taken from and the reversing copy.
 */
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "conv_fixture.h"

namespace {

std::vector<uint8_t> bytes_of(uint64_t be, int n) {  // most significant byte first
    std::vector<uint8_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(be >> (8 * (n - 1 - i)));
    return v;
}

// One row holds the raw bytes and what each reader must make of them. The get32w value has the two
// 16-bit halves of get32 exchanged, while the bytes within each half keep the device order.
struct ReadCase {
    uint16_t control;
    std::array<uint8_t, 4> raw;
    uint16_t get16;
    uint8_t lo8, hi8;
    uint32_t get32, get32w;
};

TEST(Blk, ReadsUnitsInDeviceOrder) {
    // With control 0x4000 the bytes 01 02 03 04 form the words 0x0201 and 0x0403. get32 takes the
    // first as the low half, giving 0x04030201, and get32w takes it as the high half, giving
    // 0x02010403.
    const ReadCase cases[] = {
        {0x2000, {0x34, 0x12, 0, 0}, 0x1234, 0x34, 0x12, 0x00001234, 0x12340000},
        {0x2100, {0x34, 0x12, 0, 0}, 0x3412, 0x12, 0x34, 0x34120000, 0x00003412},
        {0x4000, {0x01, 0x02, 0x03, 0x04}, 0x0201, 0x01, 0x02, 0x04030201, 0x02010403},
        {0x4100, {0x01, 0x02, 0x03, 0x04}, 0x0102, 0x02, 0x01, 0x01020304, 0x03040102},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        TestDataSet ds(c.control);
        EXPECT_EQ(blk_get16(ds.get(), c.raw.data()), c.get16);
        EXPECT_EQ(blk_get_lo8(ds.get(), c.raw.data()), c.lo8);
        EXPECT_EQ(blk_get_hi8(ds.get(), c.raw.data()), c.hi8);
        EXPECT_EQ(blk_get32(ds.get(), c.raw.data()), c.get32);
        EXPECT_EQ(blk_get32w(ds.get(), c.raw.data()), c.get32w);
    }
}

struct BitCase {
    uint16_t control;
    uint16_t start;
    int width;  // 8, 16 or 32: which reader
    int n;
    uint32_t mask;  // the bit selected, as a unit value (0: none)
};

// The readers return the selected bit in its place within the unit, not 0 or 1, so the result can
// be compared with the mask directly.
uint32_t read_bit(DataSet* ds, const uint8_t* p, int width, int n) {
    switch (width) {
    case 8: return blk_get_bit8(ds, p, n);
    case 16: return blk_get_bit16(ds, p, n);
    default: return blk_get_bit32(ds, p, n);
    }
}

void write_bit(DataSet* ds, uint8_t* p, int width, int n, int16_t v) {
    switch (width) {
    case 8: blk_put_bit8(ds, p, n, &v); break;
    case 16: blk_put_bit16(ds, p, n, &v); break;
    default: blk_put_bit32(ds, p, n, &v); break;
    }
}

// Units wider than a byte are read in device order, which lets one mask serve for both byte
// orders.
uint32_t unit_value(DataSet* ds, const uint8_t* p, int width) {
    switch (width) {
    case 8: return p[0];
    case 16: return blk_get16(ds, p);
    default: return blk_get32(ds, p);
    }
}

// 0x0200 in the control word counts bits from the least significant one, and 0x0800 numbers them
// from one. With 0x2A00, bit 16 is therefore 0x8000 and bit 0 selects nothing. In bit-addressed
// blocks the start is subtracted first and the remainder modulo 8 picks the bit: 108 - 100 = 8
// gives 0x01 again, while 99 lies before the start and selects nothing.
const BitCase kBitCases[] = {
    // 16-bit units, bits counted from the most significant bit
    {0x2000, 0, 16, 0, 0x8000},
    {0x2000, 0, 16, 15, 0x0001},
    {0x2000, 0, 16, 16, 0},
    {0x2000, 0, 16, -1, 0},
    {0x2200, 0, 16, 0, 0x0001},
    {0x2200, 0, 16, 15, 0x8000},
    {0x2300, 0, 16, 0, 0x0001},
    {0x2300, 0, 16, 9, 0x0200},
    {0x2A00, 0, 16, 1, 0x0001},
    {0x2A00, 0, 16, 16, 0x8000},
    {0x2A00, 0, 16, 0, 0},
    {0x2800, 0, 16, 1, 0x8000},
    // 32-bit units
    {0x4000, 0, 32, 0, 0x80000000u},
    {0x4000, 0, 32, 31, 0x00000001u},
    {0x4100, 0, 32, 31, 0x00000001u},
    {0x4200, 0, 32, 31, 0x80000000u},
    {0x4200, 0, 32, 32, 0},
    {0x4A00, 0, 32, 32, 0x80000000u},
    // byte units
    {0x1000, 0, 8, 0, 0x80},
    {0x1000, 0, 8, 7, 0x01},
    {0x1200, 0, 8, 7, 0x80},
    {0x1A00, 0, 8, 1, 0x01},
    {0x1A00, 0, 8, 0, 0},
    {0x1A00, 0, 8, 8, 0x80},
    {0x1A00, 0, 8, 9, 0},
    {0x1200, 0, 8, 8, 0},
    // bit-addressed blocks: device bit addresses from the data set's start
    {0x0200, 100, 8, 107, 0x80},
    {0x0200, 100, 8, 100, 0x01},
    {0x0200, 100, 8, 108, 0x01},
    {0x0200, 100, 8, 99, 0},
    {0x0000, 100, 8, 100, 0x80},
    {0x0000, 100, 8, 107, 0x01},
    {0x0A00, 100, 8, 101, 0x02},  // numbering from one is not applied here
    {0x0800, 0, 8, 0, 0x80},
};

TEST(Blk, BitRule) {
    for (const auto& c : kBitCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.control << " n=" << std::dec << c.n
                                        << " w=" << c.width);
        TestDataSet ds(c.control, c.start);
        uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(read_bit(ds.get(), ones, c.width, c.n), c.mask);

        // Setting the bit in a zero unit gives exactly the mask; clearing it in
        // a full unit gives its complement; a bit outside the unit changes nothing.
        uint8_t zero[4] = {};
        write_bit(ds.get(), zero, c.width, c.n, 1);
        EXPECT_EQ(unit_value(ds.get(), zero, c.width), c.mask);
        write_bit(ds.get(), ones, c.width, c.n, 0);
        // Shifting a 32-bit value by 32 is undefined in C++, so the full mask of that width is
        // written out.
        uint32_t full = c.width == 32 ? 0xFFFFFFFFu : (1u << c.width) - 1;
        EXPECT_EQ(unit_value(ds.get(), ones, c.width), full & ~c.mask);
        EXPECT_EQ(read_bit(ds.get(), ones, c.width, c.n), 0u);
    }
}

// With the most significant byte first, bit 0 counted from the low end lies in the second byte:
// 0x1234 becomes 0x1235 and the first byte stays as it was.
TEST(Blk, PutBitKeepsOtherBitsInDeviceOrder) {
    TestDataSet ds(0x2300);
    uint8_t unit[2] = {0x12, 0x34};
    int16_t one = 1;
    blk_put_bit16(ds.get(), unit, 0, &one);
    EXPECT_EQ(unit[0], 0x12);
    EXPECT_EQ(unit[1], 0x35);
}

TEST(Blk, WritesUnitsInDeviceOrder) {
    struct Case {
        uint16_t control;
        uint32_t value;
        std::array<uint8_t, 4> put16, put32, put32w;
    };
    const Case cases[] = {
        {0x2000, 0x11223344, {0x44, 0x33, 0, 0}, {0x44, 0x33, 0x22, 0x11}, {0x22, 0x11, 0x44, 0x33}},
        {0x2100, 0x11223344, {0x33, 0x44, 0, 0}, {0x11, 0x22, 0x33, 0x44}, {0x33, 0x44, 0x11, 0x22}},
    };
    for (const auto& c : cases) {
        TestDataSet ds(c.control);
        std::array<uint8_t, 4> b{};
        // The value is passed by address and put16 takes two bytes from there. The expected
        // 0x3344, the low half of 0x11223344, therefore assumes a little-endian host.
        blk_put16(ds.get(), b.data(), &c.value);
        EXPECT_EQ(b, c.put16);
        blk_put32(ds.get(), b.data(), &c.value);
        EXPECT_EQ(b, c.put32);
        blk_put32w(ds.get(), b.data(), &c.value);
        EXPECT_EQ(b, c.put32w);
        // the value may live in the unit itself
        blk_put32(ds.get(), b.data(), b.data());
        uint16_t v16 = 0xABCD;
        b = {0x55, 0x66, 0, 0};
        blk_put_lo8(ds.get(), b.data(), &v16);
        // The high-byte writer also stores the low byte of the value, here 0xCD and not 0xAB. It
        // changes only the high byte of the unit.
        blk_put_hi8(ds.get(), b.data() + 2, &v16);
        EXPECT_EQ(blk_get_lo8(ds.get(), b.data()), 0xCD);
        EXPECT_EQ(blk_get_hi8(ds.get(), b.data()), (c.control & CTL_MSB_FIRST) ? 0x55 : 0x66);
        EXPECT_EQ(blk_get_hi8(ds.get(), b.data() + 2), 0xCD);
    }
}

// Writing 0x1234 first to the low and then to the high byte gives 0x3434, since both writers take
// 0x34. In between, the untouched byte must still hold its old value, which is 0xAA or 0xBB
// depending on the byte order.
TEST(Blk, LowAndHighBytesLeaveTheOtherByte) {
    for (uint16_t control : {0x2000, 0x2100}) {
        TestDataSet ds(control);
        uint8_t b[2] = {0xAA, 0xBB};
        uint16_t v = 0x1234;
        blk_put_lo8(ds.get(), b, &v);
        EXPECT_EQ(blk_get16(ds.get(), b) & 0xFF00, (control & CTL_MSB_FIRST) ? 0xAA00 : 0xBB00);
        EXPECT_EQ(blk_get16(ds.get(), b) & 0x00FF, 0x34);
        blk_put_hi8(ds.get(), b, &v);
        EXPECT_EQ(blk_get16(ds.get(), b), 0x3434);
    }
}

// 1.0 is 0x3FF0000000000000 as an IEEE double, so 0x3F is the first byte in one order and the last
// in the other.
TEST(Blk, Doubles) {
    TestDataSet msb(0x8100), lsb(0x8000);
    double one = 1.0;
    uint8_t b[8];
    blk_put64f(msb.get(), b, &one);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), bytes_of(0x3FF0000000000000ull, 8));
    EXPECT_EQ(blk_get64f(msb.get(), b), 1.0);
    blk_put64f(lsb.get(), b, &one);
    EXPECT_EQ(b[7], 0x3F);
    EXPECT_EQ(b[6], 0xF0);
    EXPECT_EQ(blk_get64f(lsb.get(), b), 1.0);
}

TEST(Blk, PutThenGetRoundTrips) {
    // The fixed seed makes every run use the same values, so a failure can be repeated.
    std::mt19937 rng(7);
    for (uint16_t control : {0x2000, 0x2100, 0x4000, 0x4100, 0x1000, 0x8100}) {
        TestDataSet ds(control);
        for (int i = 0; i < 200; ++i) {
            // Nine bytes leave room for a double at offset 1.
            uint8_t b[9] = {};
            uint32_t v = rng();
            auto v16 = static_cast<uint16_t>(v);
            blk_put16(ds.get(), b + 1, &v16);  // unaligned on purpose
            EXPECT_EQ(blk_get16(ds.get(), b + 1), v16);
            blk_put32(ds.get(), b + 1, &v);
            EXPECT_EQ(blk_get32(ds.get(), b + 1), v);
            blk_put32w(ds.get(), b + 1, &v);
            EXPECT_EQ(blk_get32w(ds.get(), b + 1), v);
            // The quotient is always finite, so comparing the doubles for equality is a valid
            // check that all their bits came back.
            double d = static_cast<double>(v) / 7.0;
            blk_put64f(ds.get(), b + 1, &d);
            EXPECT_EQ(blk_get64f(ds.get(), b + 1), d);
        }
    }
}

// The control word comes from the message's data, then from the default buffer, and is 0 if
// neither is there or the data set is null. It is stored low byte first, so the bytes 00 41 read
// as 0x4100.
TEST(Blk, ControlWordSource) {
    TestDataSet ds(0x2345);
    EXPECT_EQ(blk_control(ds.get()), 0x2345);
    uint8_t def[8] = {0x00, 0x41};
    ds->default_buffer.data = def;
    EXPECT_EQ(blk_control(ds.get()), 0x2345);  // the message's data wins
    ds->msg.data = nullptr;
    EXPECT_EQ(blk_control(ds.get()), 0x4100);
    ds->default_buffer.data = nullptr;
    EXPECT_EQ(blk_control(ds.get()), 0);
    EXPECT_EQ(blk_control(nullptr), 0);
}

// The copy returns its destination, and a count of zero or less leaves the destination untouched.
TEST(Blk, ReverseCopy) {
    uint8_t src[5] = {1, 2, 3, 4, 5}, dst[5] = {};
    EXPECT_EQ(blk_reverse_copy(dst, src, 5), dst);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 5), (std::vector<uint8_t>{5, 4, 3, 2, 1}));
    uint8_t keep[2] = {9, 9};
    blk_reverse_copy(keep, src, 0);
    blk_reverse_copy(keep, src, -3);
    EXPECT_EQ(keep[0], 9);
}

}  // namespace

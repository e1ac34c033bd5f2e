// How the link lays Modbus registers and bits into message units, and which
// status a failed call becomes.
#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <vector>

#include "modbus/link.h"

namespace {

TEST(ModbusUnits, RegistersGoOutInTheDataSetsByteOrder) {
    const std::vector<uint16_t> regs = {0x1234, 0xABCD};
    MbDataSet high, low;
    low.low_word_first = true;
    std::vector<uint8_t> out(4);
    mb_put_registers(high, regs, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
    std::vector<uint16_t> back(2);
    mb_get_registers(high, out, back);
    EXPECT_EQ(back, regs);
    mb_put_registers(low, regs, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}));
    mb_get_registers(low, out, back);
    EXPECT_EQ(back, regs);
}

TEST(ModbusUnits, BitsFollowTheGridOfTheDataSet) {
    const std::vector<uint8_t> bits = {1, 0, 0, 1, 0, 0, 0, 0, 1, 1};
    std::vector<uint8_t> out(2), back(bits.size());
    mb_put_bits(bits, 0, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x09, 0x03}));
    mb_get_bits(out, 0, back);
    EXPECT_EQ(back, bits);
    // A message starting three units into the data set: its first unit is bit 3.
    mb_put_bits(std::vector<uint8_t>{1, 1}, 3, out);
    EXPECT_EQ(out[0], 0x18);
    mb_get_bits(out, 3, back);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], 1);
}

TEST(ModbusStatus, EveryFailureHasItsStatus) {
    const std::pair<int, uint16_t> cases[] = {
        {EMBXILFUN, 201}, {EMBXILADD, 202}, {EMBXILVAL, 203}, {EMBXSFAIL, 204}, {EMBXACK, 205},
        {EMBXSBUSY, 206}, {EMBXNACK, 207},  {EMBXMEMPAR, 208}, {EMBXGPATH, 210}, {EMBXGTAR, 211},
        {ETIMEDOUT, MB_ST_TIMEOUT}, {ECONNREFUSED, MB_ST_NO_CONNECTION}, {EHOSTUNREACH, MB_ST_NO_CONNECTION},
        {ECONNRESET, MB_ST_CONNECTION_LOST}, {EPIPE, MB_ST_CONNECTION_LOST}, {EMBBADDATA, MB_ST_BAD_RESPONSE},
        {EMBMDATA, MB_ST_BAD_RESPONSE}, {EMBUNKEXC, MB_ST_BAD_RESPONSE},
        // Exception codes no server may send are no valid answer.
        {MODBUS_ENOBASE, MB_ST_BAD_RESPONSE}, {MODBUS_ENOBASE + 9, MB_ST_BAD_RESPONSE}, {EMBBADEXC, MB_ST_BAD_RESPONSE},
    };
    for (auto [err, status] : cases) EXPECT_EQ(mb_status_of_errno(err), status) << err;
}

}  // namespace

// The Modbus task where devices and descriptions are awkward: bits at any
// start address in both address modes, single-byte field writes, responses
// that do not belong to their request, items that do not fit their data set.
// The real binaries against a pymodbus server, or against a hostile server
// of the tests' own where pymodbus cannot misbehave as a device does.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/modbus_fixture.h"

namespace {

using namespace modbus_e2e;

// --- bits at any start ----------------------------------------------------------

struct BitCase {
    int start;
    int address_mode;
    int exception_write;  // of the block of written items
};

// A coil data set read and written as a block (items at 0, 2 and 7) and
// one whose items 3 and 5 are written on change: every bit lands on its
// coil, whatever the start and the address mode.
TEST_F(ModbusE2eTest, CoilBitsCountFromTheDataSetsStartAtEveryStartInBothAddressModes) {
    for (const BitCase& c : {BitCase{16, 0, 1}, BitCase{13, 0, 2}, BitCase{13, 1, 1}, BitCase{16, 1, 2},
                             BitCase{0, 0, 1}, BitCase{5, 0, 1}}) {
        SCOPED_TRACE(fmt::format("start {}, address mode {}", c.start, c.address_mode));
        const std::vector<int> pattern{0, 1, 1, 0, 1, 0, 0, 1};
        ServerMap m;
        m.values["coil"] = {{c.start, pattern}};
        ModbusServer server(write_map(m));
        ASSERT_TRUE(server.start()) << server.err();
        // Offsets count from the data set's start, or are coil addresses.
        const int base = c.address_mode == 1 ? c.start : 0;
        std::string d = HEAD;
        for (const char* t : {"BITS", "FIELDS", "READ", "RDONE", "WRITE", "WDONE", "XDONE", "R0", "R2", "R7", "X3", "X5"})
            d += tag(t, "digital");
        d += fmt::format(R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "BITS"
read_mode = 1
read_trigger = "READ"
read_done_tag = "RDONE"
write_enable = 1
write_trigger = "WRITE"
write_done_tag = "WDONE"
address_mode = {0}
item = [
  {{ tag = "R0", offset = {1}, data_type = "bit" }},
  {{ tag = "R2", offset = {2}, data_type = "bit" }},
  {{ tag = "R7", offset = {3}, data_type = "bit" }},
]
[[block_table.block]]
name = "FIELDS"
write_enable = 1
exception_write = {4}
write_done_tag = "XDONE"
address_mode = {0}
item = [
  {{ tag = "X3", offset = {5}, data_type = "bit" }},
  {{ tag = "X5", offset = {6}, data_type = "bit" }},
]
)",
                         c.address_mode, base, base + 2, base + 7, c.exception_write, base + 3, base + 5);
        d += MODBUS_TASK + fmt::format(R"(data_set = [
  {{ name = "BITS", table = "coil", start = {0}, count = 8 }},
  {{ name = "FIELDS", table = "coil", start = {0}, count = 8 }},
]
)",
                                       c.start);
        build(d, server.port());
        EXPECT_TRUE(has_lines(run("wait 300\nset READ 1\nuntil RDONE 1\nget R0\nget R2\nget R7\n"
                                  "set X3 1\nuntil XDONE 1\nset XDONE 0\nset X5 1\nuntil XDONE 1\n"),
                              {"R0 = 0", "R2 = 1", "R7 = 1", "XDONE = 1", "XDONE = 1"}));
        EXPECT_EQ(server.coils(c.start, 8), (std::vector<uint8_t>{0, 1, 1, 1, 1, 1, 0, 1}));
        // A block write sends the block's bits, the ones no item covers as 0.
        EXPECT_TRUE(has_lines(run("wait 300\nset R0 1\nset R2 0\nset R7 1\nset WRITE 1\nuntil WDONE 1\n"), {"WDONE = 1"}));
        EXPECT_EQ(server.coils(c.start, 8), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 1}));
    }
}

// --- a byte of a register written on change -----------------------------------------

// A plain exception write of low_byte and high_byte items changes only its
// byte of the register, in both word orders.
TEST_F(ModbusE2eTest, PlainExceptionWriteOfAByteChangesOnlyThatByteInBothWordOrders) {
    for (const char* order : {"high_first", "low_first"}) {
        SCOPED_TRACE(order);
        ServerMap m;
        m.values["holding"] = {{20, {0x1234, 0x1234}}};
        ModbusServer server(write_map(m));
        ASSERT_TRUE(server.start()) << server.err();
        std::string d = HEAD + tag("BYTES", "digital") + tag("DONE", "digital") + tag("LB", "analog") + tag("HB", "analog");
        d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "BYTES"
write_enable = 1
exception_write = 1
write_done_tag = "DONE"
item = [
  { tag = "LB", offset = 0, data_type = "low_byte" },
  { tag = "HB", offset = 1, data_type = "high_byte" },
]
)" + MODBUS_TASK + fmt::format("data_set = [ {{ name = \"BYTES\", table = \"holding\", start = 20, count = 2, word_order = \"{}\" }} ]\n", order);
        build(d, server.port());
        EXPECT_TRUE(has_lines(run("wait 300\nset LB 86\nuntil DONE 1\nset DONE 0\nset HB 171\nuntil DONE 1\n"),
                              {"DONE = 1", "DONE = 1"}));
        EXPECT_EQ(server.registers(20, 2), (std::vector<uint16_t>{0x1256, 0xAB34}));
    }
}

}  // namespace

// The Modbus task where devices and descriptions are awkward: bits at any
// start address in both address modes, single-byte field writes, responses
// that do not belong to their request, items that do not fit their data set.
// The real binaries against a pymodbus server, or against a hostile server
// of the tests' own where pymodbus cannot misbehave as a device does.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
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

// --- items that do not fit their data set ---------------------------------------

struct FitCase {
    const char* data_set;  // the serving section, {} for the block's name
    int address_mode;
    const char* items;
    const char* error;     // "" when it builds
};

// Where the description gives a block's data set, an item that ends outside
// it is refused, naming the place, the block, the item, its offset and the
// data set's size; one at the very edge builds.
TEST_F(ModbusE2eTest, BuildRefusesAnItemBeyondItsDataSet) {
    const std::string partner = "[[partner]]\ntask = \"SIM\"\nmailbox = \"MB_MBX\"\n";
    const std::string modbus = "[[modbus]]\ntask = \"MODBUS\"\nmailbox = \"MB_MBX\"\n[[modbus.server]]\nhost = \"127.0.0.1\"\n";
    const std::vector<FitCase> cases = {
        {"partner data_set = [ { name = \"BLK\", unit_size = 2, unit_count = 3 } ]", 0,
         "{ tag = \"V\", offset = 6, data_type = \"word\" }",
         ": block_table[0].block[0].item[0].offset = 6: item V (word) of block BLK reaches unit 6, outside its data "
         "set's 3 units (partner SIM, data set BLK)"},
        {"partner data_set = [ { name = \"BLK\", unit_size = 2, unit_count = 3 } ]", 0,
         "{ tag = \"T\", offset = 0, length = 7, data_type = \"string\" }",
         "item T (string) of block BLK reaches unit 3, outside its data set's 3 units"},
        {"partner data_set = [ { name = \"BLK\", unit_size = 1, unit_count = 4 } ]", 0,
         "{ tag = \"L\", offset = 0, data_type = \"long\" }", ""},
        {"modbus data_set = [ { name = \"BLK\", table = \"holding\", count = 3 } ]", 0,
         "{ tag = \"L\", offset = 2, data_type = \"long\" }",
         "item L (long) of block BLK reaches unit 3, outside its data set's 3 units (Modbus task MODBUS, server "
         "127.0.0.1, data set BLK)"},
        {"modbus data_set = [ { name = \"BLK\", table = \"holding\", count = 4 } ]", 0,
         "{ tag = \"L\", offset = 2, data_type = \"long\" }", ""},
        {"modbus data_set = [ { name = \"BLK\", table = \"holding\", start = 20, count = 2 } ]", 1,
         "{ tag = \"V\", offset = 19, data_type = \"word\" }",
         "item V (word) of block BLK starts at unit 19, outside its data set's addresses 20 to 21"},
        {"modbus data_set = [ { name = \"BLK\", table = \"holding\", start = 20, count = 2 } ]", 1,
         "{ tag = \"V\", offset = 22, data_type = \"word\" }", "reaches unit 22, outside its data set's addresses 20 to 21"},
        {"modbus data_set = [ { name = \"BLK\", table = \"holding\", start = 20, count = 2 } ]", 1,
         "{ tag = \"V\", offset = 21, data_type = \"word\" }", ""},
        {"modbus data_set = [ { name = \"BLK\", table = \"coil\", start = 13, count = 8 } ]", 0,
         "{ tag = \"B\", offset = 8, data_type = \"bit\" }", "item B (bit) of block BLK reaches unit 8, outside its data set's 8 units"},
        {"modbus data_set = [ { name = \"BLK\", table = \"coil\", start = 13, count = 8 } ]", 0,
         "{ tag = \"B\", offset = 7, data_type = \"bit\" }", ""},
        // Of bits, a wider item takes whole bytes from the data set's start.
        {"modbus data_set = [ { name = \"BLK\", table = \"coil\", start = 13, count = 24 } ]", 1,
         "{ tag = \"V\", offset = 16, data_type = \"word\" }",
         "item V (word) of block BLK starts at unit 16, but in a data set of bits an item wider than a bit must "
         "start a multiple of 8 units from the data set's start"},
        {"modbus data_set = [ { name = \"BLK\", table = \"coil\", start = 13, count = 24 } ]", 1,
         "{ tag = \"V\", offset = 21, data_type = \"word\" }", ""},
        // Elements of an array of longs lie two registers apart.
        {"modbus data_set = [ { name = \"BLK\", table = \"holding\", count = 5 } ]", 0,
         "{ tag = \"LS[0]\", offset = 0, element_count = 3, data_type = \"long\" }",
         "item LS[2] (long) of block BLK reaches unit 5, outside its data set's 5 units"},
        {"modbus data_set = [ { name = \"BLK\", table = \"holding\", count = 6 } ]", 0,
         "{ tag = \"LS[0]\", offset = 0, element_count = 3, data_type = \"long\" }", ""},
        // Bit 20 of a register lies in the register after it.
        {"modbus data_set = [ { name = \"BLK\", table = \"holding\", count = 1 } ]", 0,
         "{ tag = \"B\", offset = 0, bit = 20, data_type = \"bit\" }", "item B (bit) of block BLK reaches unit 1"},
        {"modbus data_set = [ { name = \"BLK\", table = \"holding\", count = 2 } ]", 0,
         "{ tag = \"B\", offset = 0, bit = 20, data_type = \"bit\" }", ""},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(std::string(c.data_set) + " / " + c.items);
        std::string served = c.data_set;
        const bool is_partner = served.rfind("partner ", 0) == 0;
        served = (is_partner ? partner : modbus) + served.substr(served.find(' ') + 1) + "\n";
        std::string d = HEAD + tag("BLK", "digital") + tag("V", "analog") + tag("L", "long") + tag("T", "message") +
                        tag("B", "digital") + tag("LS", "long", "dims = [3]\n");
        d += fmt::format("[[block_table]]\ncomm_mailbox = \"MB_MBX\"\n[[block_table.block]]\nname = \"BLK\"\n"
                         "read_mode = 1\naddress_mode = {}\nitem = [ {} ]\n",
                         c.address_mode, c.items) +
             served;
        std::ofstream(dir / "fit.toml") << d;
        proc::Process ct(proc::bin_path("tesmora-ct"), {"build", (dir / "fit.toml").string(), "--out", app.string()});
        const auto status = ct.wait_exit();
        if (std::string(c.error).empty()) {
            EXPECT_EQ(status, 0) << ct.err();
            continue;
        }
        EXPECT_EQ(status, 1);
        EXPECT_NE(ct.err().find(c.error), std::string::npos) << ct.err();
        EXPECT_NE(ct.err().find((dir / "fit.toml").string() + ":"), std::string::npos) << ct.err();
    }
}

// --- responses that do not belong to their request ---------------------------------

struct ResponseCase {
    const char* mode;  // of hostile_server.py
    int status;
    bool kept;         // the connection serves the next request
};

// A response is data only when it answers the request: an exception code no
// server may send, another unit, another protocol or a length no frame can
// have is refused with 223 and nothing of it reaches the tags. Where the
// response came whole the connection goes on; once the server is mended the
// block reads again.
TEST_F(ModbusE2eTest, ResponsesThatDoNotBelongToTheRequestAreRefused) {
    for (const ResponseCase& c : {ResponseCase{"exception:4", 204, true}, ResponseCase{"exception:0", 223, true},
                                  ResponseCase{"exception:9", 223, true}, ResponseCase{"exception:12", 223, true},
                                  ResponseCase{"unit:7", 223, true}, ResponseCase{"protocol:1", 223, true},
                                  ResponseCase{"protocol:256", 223, true}, ResponseCase{"length:0", 223, false},
                                  ResponseCase{"length:65535", 223, false}, ResponseCase{"length:4", 223, false}}) {
        SCOPED_TRACE(c.mode);
        ModbusServer server = ModbusServer::hostile(c.mode);
        ASSERT_TRUE(server.start()) << server.err();
        build(read_block("status_tag = \"ST\"\n", R"({ name = "BLK", table = "holding", start = 3, count = 1 })"),
              server.port());
        LiveTask t = live();
        EXPECT_TRUE(t.say("set READ 1\nuntil ST " + std::to_string(c.status), "ST = " + std::to_string(c.status)));
        EXPECT_TRUE(t.say("get V", "V = 0"));
        ASSERT_TRUE(server.signal(SIGUSR1));
        EXPECT_TRUE(t.say("set READ 0\nset READ 1\nuntil V 1234", "V = 1234"));
        EXPECT_TRUE(t.say("get ST", "ST = 0"));
        EXPECT_EQ(server.said("CONNECT"), c.kept ? 1u : 2u);
        EXPECT_EQ(t.quit(), 0);
    }
}

}  // namespace

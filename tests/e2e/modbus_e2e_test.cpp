// The Modbus task as a user meets it: tesmora-ct builds an application whose
// blocks a Modbus task serves, tesmora runs it against a pymodbus server
// started on a free loopback port, and the test looks at the server's
// registers and coils with a Modbus client of its own.
#include <gtest/gtest.h>
#include <modbus.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/modbus_fixture.h"
#include "support/redis_server.h"

namespace {

using namespace modbus_e2e;

// --- the description ----------------------------------------------------------

TEST_F(ModbusE2eTest, BuildWritesTheModbusFileAndChecksItsTags) {
    // The errors below state absolute lines, so a line added to HEAD or to this text moves them.
    // The columns follow from the text: `mailbox = ` is 10 characters, which puts its value at
    // column 11, and `data_set = [ { name = ` is 22, which puts the name at 23.
    const std::string good = HEAD + tag("BLK", "digital") + tag("PLC_MBX", "mailbox") + R"([[partner]]
task = "SIM"
mailbox = "PLC_MBX"
data_set = [ { name = "BLK", unit_count = 1 } ]
[[modbus]]
task = "MODBUS"
mailbox = "MB_MBX"
[[modbus.server]]
host = "127.0.0.1"
port = 1502
data_set = [ { name = "BLK", table = "holding", count = 4 } ]
)";
    build(good, 0);
    std::ifstream in(app / "modbus.toml");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("reply_mailbox = 'TESMORA_MBX'"), std::string::npos) << text;
    EXPECT_NE(text.find("port = 1502"), std::string::npos) << text;

    // `from` is replaced in a copy of the good text; `error` is what must follow the file name,
    // beginning with its line and column.
    struct Bad {
        const char* from;
        const char* to;
        const char* error;
    };
    for (const Bad& b : {
             Bad{"mailbox = \"MB_MBX\"", "mailbox = \"BLK\"",
                 ":20:11: modbus[0].mailbox = \"BLK\": 'BLK' is not a mailbox tag"},
             Bad{"mailbox = \"MB_MBX\"", "mailbox = \"PLC_MBX\"",
                 ":20:11: modbus[0].mailbox = \"PLC_MBX\": already the mailbox of partner SIM"},
             Bad{"{ name = \"BLK\", table", "{ name = \"NONE\", table",
                 ":24:23: modbus[0].server[0].data_set[0].name = \"NONE\": unknown tag 'NONE'"},
         }) {
        std::string d = good;
        // The last match is the one in the [[modbus]] section. The partner's data set also names
        // BLK, but with unit_count after it, so the longer pattern with `table` passes it by.
        d.replace(d.rfind(b.from), std::string(b.from).size(), b.to);
        std::ofstream(dir / "bad.toml") << d;
        proc::Process ct(proc::bin_path("tesmora-ct"), {"build", (dir / "bad.toml").string(), "--out", app.string()});
        EXPECT_EQ(ct.wait_exit(), 1) << b.to;
        EXPECT_NE(ct.err().find((dir / "bad.toml").string() + b.error), std::string::npos) << ct.err();
    }
    // Without the section the file goes, so that no old task starts.
    build(HEAD, 0);
    EXPECT_FALSE(fs::exists(app / "modbus.toml"));
}

// --- every register type, both word orders ---------------------------------

// One item per case: the registers that hold the value high word first and
// low word first, and what a block write puts there when they differ.
struct TypeCase {
    // Type of the tag in the tag list; data_type is how the item lies in the registers. The two
    // differ because several register forms end in one tag type, such as word and bcd_word in an
    // analog.
    const char* tag_type;
    const char* data_type;
    std::vector<uint16_t> high_first, low_first;
    const char* value;  // as the console shows and takes it
    // Left empty when a write puts back exactly the registers that were read. Filled in, they need
    // the same length as high_first, because the comparison steps through all of them with one
    // index.
    std::vector<uint16_t> written_high = {}, written_low = {};
    // The bit number of a bit (3 is the mask 0x0008) or the character count of a string (4 is
    // "ABCD", two registers). At 0 the field is left out of the description.
    int bit_or_length = 0;
};

// The values follow from the registers: 70000 is 0x11170, so the words 0x0001 and 0x1170; 0x1234
// has the low byte 0x34, 52, and the high byte 0x12, 18; a word14 keeps the lower 14 bits, so
// 0xC123 reads as 0x0123, 291. These partial types have their own written values, since a write
// into cleared registers cannot bring back the bits the tag never held. The swapped types reverse
// the word order of their data set.
const std::vector<TypeCase> TYPE_CASES = {
    {"analog", "word", {0xFFFE}, {0xFFFE}, "-2"},
    {"analog", "low_byte", {0x1234}, {0x1234}, "52", {0x0034}, {0x0034}},
    {"analog", "high_byte", {0x1234}, {0x1234}, "18", {0x1200}, {0x1200}},
    {"analog", "byte", {0x0700}, {0x0007}, "7"},
    {"digital", "bit", {0x0008}, {0x0008}, "1", {}, {}, 3},
    {"long", "long", {0x0001, 0x1170}, {0x1170, 0x0001}, "70000"},
    {"long", "long_swapped", {0x1170, 0x0001}, {0x0001, 0x1170}, "70000"},
    {"float", "float", {0x3FC0, 0x0000}, {0x0000, 0x3FC0}, "1.5"},
    {"float", "float_swapped", {0x0000, 0x3FC0}, {0x3FC0, 0x0000}, "1.5"},
    {"float", "double", {0x4004, 0, 0, 0}, {0, 0, 0, 0x4004}, "2.5"},
    {"analog", "bcd_word", {0x1234}, {0x1234}, "1234"},
    {"analog", "bcd_word_b", {0x0042}, {0x0042}, "42"},
    {"analog", "bcd_byte", {0x4200}, {0x0042}, "42"},
    {"long", "bcd_long", {0x1234, 0x5678}, {0x5678, 0x1234}, "12345678"},
    {"analog", "word14", {0xC123}, {0xC123}, "291", {0x0123}, {0x0123}},
    {"message", "string", {0x4142, 0x4344}, {0x4142, 0x4344}, "ABCD", {}, {}, 4},
};

// Where the two data sets start on the server and how many registers each has. The description
// below repeats these numbers as literals, so both places must change together.
constexpr int HIGH_START = 0, LOW_START = 100, TYPE_UNITS = 40;

// Builds two blocks with the same items, HR_HIGH with the tags H0, H1 and so on, HR_LOW with L0,
// L1 and so on. They differ in their data set's start and word order, so one table of cases tests
// both orders.
std::string type_description() {
    std::string d = HEAD;
    for (const char* t : {"HR_HIGH", "HR_LOW", "READ", "WRITE", "READ_DONE", "WRITE_DONE"}) d += tag(t, "digital");
    for (const char* t : {"ST_HIGH", "ST_LOW"}) d += tag(t, "analog");
    for (const char* order : {"H", "L"})
        for (size_t i = 0; i < TYPE_CASES.size(); ++i)
            d += tag(fmt::format("{}{}", order, i), TYPE_CASES[i].tag_type);
    d += "[[block_table]]\ncomm_mailbox = \"MB_MBX\"\n";
    for (const char* order : {"H", "L"}) {
        // Both blocks share the triggers and the done tags, so one set starts both, and a done tag
        // at 1 tells only that one of them has finished. The status tags are separate.
        d += fmt::format(R"([[block_table.block]]
name = "HR_{}"
read_mode = 1
read_trigger = "READ"
read_done_tag = "READ_DONE"
write_enable = 1
write_trigger = "WRITE"
write_done_tag = "WRITE_DONE"
status_tag = "ST_{}"
)", order[0] == 'H' ? "HIGH" : "LOW", order[0] == 'H' ? "HIGH" : "LOW");
        // Items lie one after another without gaps: the five cases of one register take 0 to 4,
        // the first long starts at 5 and the next at 7. The test fills the server in the same
        // order, so the offsets match.
        int offset = 0;
        for (size_t i = 0; i < TYPE_CASES.size(); ++i) {
            const TypeCase& c = TYPE_CASES[i];
            d += fmt::format("[[block_table.block.item]]\ntag = \"{}{}\"\noffset = {}\ndata_type = \"{}\"\n", order, i,
                             offset, c.data_type);
            if (c.bit_or_length) d += fmt::format("bit_or_length = {}\n", c.bit_or_length);
            offset += static_cast<int>(c.high_first.size());
        }
    }
    // Item offsets count from the start of the data set, so L0 at offset 0 is register 100 on the
    // server.
    d += R"()" + MODBUS_TASK + R"([[modbus.server.data_set]]
name = "HR_HIGH"
table = "holding"
start = 0
count = 40
[[modbus.server.data_set]]
name = "HR_LOW"
table = "holding"
start = 100
count = 40
word_order = "low_first"
)";
    return d;
}

TEST_F(ModbusE2eTest, EveryRegisterTypeReadsAndWritesInBothWordOrders) {
    // Reads preloaded registers into the tags, then clears the registers and writes the tags back,
    // so each direction is checked against the server and not against the other direction.
    ServerMap m;
    std::vector<int> high, low;
    for (const TypeCase& c : TYPE_CASES) {
        high.insert(high.end(), c.high_first.begin(), c.high_first.end());
        low.insert(low.end(), c.low_first.begin(), c.low_first.end());
    }
    // More registers than the data set has would run past its 40 units; the present cases take 25.
    // A new case must still fit.
    ASSERT_LE(high.size(), size_t{TYPE_UNITS});
    m.values["holding"] = {{HIGH_START, high}, {LOW_START, low}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    build(type_description(), server.port());

    // Read: every item from the preloaded registers.
    std::string commands = "set READ 1\nuntil READ_DONE 1\nset READ_DONE 0\nwait 200\n";
    std::vector<std::string> want;
    for (const char* order : {"H", "L"})
        for (size_t i = 0; i < TYPE_CASES.size(); ++i) {
            commands += fmt::format("get {}{}\n", order, i);
            const std::string v = TYPE_CASES[i].value;
            // The console shows a message tag in quotes but takes it without them, as the set
            // commands further down do.
            want.push_back(fmt::format("{}{} = {}", order, i, std::string(TYPE_CASES[i].tag_type) == "message" ? "\"" + v + "\"" : v));
        }
    commands += "get ST_HIGH\nget ST_LOW\n";
    want.push_back("ST_HIGH = 0");
    want.push_back("ST_LOW = 0");
    EXPECT_TRUE(has_lines(run(commands), want));

    // Write: the registers cleared first, then every value from its tag.
    ASSERT_TRUE(server.set_registers(HIGH_START, std::vector<uint16_t>(TYPE_UNITS, 0)));
    // Without the clearing, the registers would still hold the preloaded values and a write that
    // did nothing would pass for most types.
    ASSERT_TRUE(server.set_registers(LOW_START, std::vector<uint16_t>(TYPE_UNITS, 0)));
    commands.clear();
    for (const char* order : {"H", "L"})
        for (size_t i = 0; i < TYPE_CASES.size(); ++i) commands += fmt::format("set {}{} {}\n", order, i, TYPE_CASES[i].value);
    // The wait after WRITE_DONE gives the second block time, since the first one to finish already
    // sets the shared tag.
    commands += "set WRITE 1\nuntil WRITE_DONE 1\nwait 300\n";
    EXPECT_TRUE(has_lines(run(commands), {"WRITE_DONE = 1"}));
    const auto got_high = server.registers(HIGH_START, static_cast<int>(high.size()));
    const auto got_low = server.registers(LOW_START, static_cast<int>(low.size()));
    ASSERT_EQ(got_high.size(), high.size());
    ASSERT_EQ(got_low.size(), low.size());
    // Index of the current case's first register, kept in step with the offsets of the description
    // by adding each case's register count.
    size_t at = 0;
    for (const TypeCase& c : TYPE_CASES) {
        const auto& wh = c.written_high.empty() ? c.high_first : c.written_high;
        const auto& wl = c.written_low.empty() ? c.low_first : c.written_low;
        for (size_t k = 0; k < wh.size(); ++k) {
            EXPECT_EQ(got_high[at + k], wh[k]) << c.data_type << " high first, register " << k;
            EXPECT_EQ(got_low[at + k], wl[k]) << c.data_type << " low first, register " << k;
        }
        at += wh.size();
    }
}

// --- coils and discrete inputs -----------------------------------------------

TEST_F(ModbusE2eTest, CoilsAndDiscreteInputsAreBits) {
    // The values are irregular on purpose of the check: a shift by one bit or a reversed byte
    // would change what the tags show. Coil 9 and input 10 lie in the second byte of the packed
    // bits.
    ServerMap m;
    m.values["coil"] = {{0, {1, 0, 1, 1, 0, 0, 0, 0, 0, 1}}};
    m.values["discrete"] = {{0, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    std::string d = HEAD;
    for (const char* t : {"COILS", "INPUTS", "READ", "READ_DONE", "WRITE", "WRITE_DONE", "INPUTS_WRITE"}) d += tag(t, "digital");
    d += tag("C", "digital", "dims = [10]\n") + tag("D", "digital", "dims = [11]\n") + tag("D_STATUS", "analog");
    // Only INPUTS has a read done tag, though READ starts both blocks; the script therefore waits
    // a little longer before it looks at C. INPUTS also allows a write, which Modbus has no
    // function for on discrete inputs, to see it end in a status.
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "COILS"
read_mode = 1
read_trigger = "READ"
write_enable = 1
write_trigger = "WRITE"
write_done_tag = "WRITE_DONE"
item = [ { tag = "C[0]", offset = 0, element_count = 10, data_type = "bit" } ]
[[block_table.block]]
name = "INPUTS"
read_mode = 1
read_trigger = "READ"
read_done_tag = "READ_DONE"
write_enable = 1
write_trigger = "INPUTS_WRITE"
status_tag = "D_STATUS"
item = [ { tag = "D[0]", offset = 0, element_count = 11, data_type = "bit" } ]
)" + MODBUS_TASK + R"(data_set = [
  { name = "COILS", table = "coil", start = 0, count = 10 },
  { name = "INPUTS", table = "discrete", start = 0, count = 11 },
]
)";
    build(d, server.port());
    std::string out = run(
        "set READ 1\nuntil READ_DONE 1\nwait 200\n"
        "get C[0]\nget C[1]\nget C[2]\nget C[3]\nget C[9]\nget D[0]\nget D[1]\nget D[10]\n"
        "set C[0] 0\nset C[1] 1\nset C[4] 1\nset WRITE 1\nuntil WRITE_DONE 1\n"
        "set INPUTS_WRITE 1\nuntil D_STATUS 224\n");
    // Status 224 is what the write to the discrete inputs must bring.
    EXPECT_TRUE(has_lines(out, {"C[0] = 1", "C[1] = 0", "C[2] = 1", "C[3] = 1", "C[9] = 1", "D[0] = 0", "D[1] = 1",
                                "D[10] = 1", "WRITE_DONE = 1", "D_STATUS = 224"}));
    // The script changed C[0], C[1] and C[4]. Coils 2, 3 and 9 are 1 because the earlier read put
    // them in the tags and the write sends the whole block.
    EXPECT_EQ(server.coils(0, 10), (std::vector<uint8_t>{0, 1, 1, 1, 1, 0, 0, 0, 0, 1}));
}

// tesmora-ct decode and encode of coils in address mode 1 place each bit as
// the task does: counted from the data set's start, not from a multiple of 8.
TEST_F(ModbusE2eTest, DecodeAndEncodeOfCoilsInAddressModeOneAgreeWithTheTask) {
    // Coils 306 to 313, so 308 and 310 are 1 while 309 and 311 are 0.
    ServerMap m;
    m.values["coil"] = {{306, {0, 0, 1, 0, 1, 0, 0, 0}}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    std::string d = HEAD;
    for (const char* t : {"AT308", "AT306", "READ", "DONE_A", "DONE_B", "WRITE", "WRITTEN"}) d += tag(t, "digital");
    d += tag("A", "digital", "dims = [4]\n") + tag("B", "digital", "dims = [4]\n");
    // In address mode 1 an item's offset is the address on the server. Both items name coil 308,
    // which is bit 0 of the data set that starts at 308 and bit 2 of the one that starts at 306.
    // Counted from 304, the multiple of 8 below, it would be bit 4 in both.
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "AT308"
read_mode = 1
read_trigger = "READ"
read_done_tag = "DONE_A"
address_mode = 1
item = [ { tag = "A[0]", offset = 308, element_count = 4, data_type = "bit" } ]
[[block_table.block]]
name = "AT306"
read_mode = 1
read_trigger = "READ"
read_done_tag = "DONE_B"
write_enable = 1
write_trigger = "WRITE"
write_done_tag = "WRITTEN"
address_mode = 1
item = [ { tag = "B[0]", offset = 308, element_count = 4, data_type = "bit" } ]
)" + MODBUS_TASK + R"(data_set = [
  { name = "AT308", table = "coil", start = 308, count = 4 },
  { name = "AT306", table = "coil", start = 306, count = 8 },
]
)";
    build(d, server.port());
    // Each block has its own done tag, so the two waits cover both reads before the first get.
    const std::string out = run("set READ 1\nuntil DONE_A 1\nuntil DONE_B 1\nget A[0]\nget A[1]\nget A[2]\nget A[3]\n"
                                "get B[0]\nget B[1]\nget B[2]\nget B[3]\nset B[1] 1\nset WRITE 1\nuntil WRITTEN 1\n");
    EXPECT_TRUE(has_lines(out, {"A[0] = 1", "A[1] = 0", "A[2] = 1", "A[3] = 0", "B[0] = 1", "B[1] = 0", "B[2] = 1",
                                "B[3] = 0", "WRITTEN = 1"}));
    // Only coil 309, which is B[1], has changed; the others go back as they were read.
    EXPECT_EQ(server.coils(306, 8), (std::vector<uint8_t>{0, 0, 1, 1, 1, 0, 0, 0}));

    // Runs a subcommand on the built application: the directory goes in right after the
    // subcommand's name, the platform at the end. The list must hold at least the subcommand.
    auto ct = [&](std::vector<std::string> a) {
        a.insert(a.begin() + 1, {app.string()});
        a.insert(a.end(), {"--platform", TESMORA_PLATFORM_DIR});
        proc::Process p(proc::bin_path("tesmora-ct"), a);
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        return p.out();
    };
    // The byte 05 has bits 0 and 2 set, which are A[0] and A[2] in a data set that starts at the
    // item's own address.
    const std::string values = "A[0] bit 1\nA[1] bit 0\nA[2] bit 1\nA[3] bit 0\n";
    // What a read of each data set brings: its bits from its start.
    EXPECT_EQ(ct({"decode", "AT308", "--unit-size", "0", "05"}), values);
    std::string b = values;
    // Each pass removes one "A[", so the search ends when none is left.
    for (size_t at; (at = b.find("A[")) != std::string::npos;) b[at] = 'B';
    // The byte 14 is hexadecimal with bits 2 and 4 set; from 306 these are coils 308 and 310, so
    // B[0] and B[2].
    EXPECT_EQ(ct({"decode", "AT306", "--unit-size", "0", "--offset", "306", "14"}), b);
    // A block write starts at the block's first unit, on the data set's grid.
    EXPECT_EQ(ct({"encode", "AT306", "--unit-size", "0", "--start", "306", "B[0]=1", "B[1]=1", "B[2]=1"}), "1c\n");
    // A[1] and A[3] are not given and come out as 0. In the encode of AT306 above, B[0] to B[2]
    // are bits 2 to 4, hence 1c.
    EXPECT_EQ(ct({"encode", "AT308", "--unit-size", "0", "A[0]=1", "A[2]=1"}), "05\n");
}

// --- field writes ------------------------------------------------------------

// An item written on change as a field: only its bit of the register moves,
// by mask write or, on a server without it, by reading and writing back.
void field_write(ModbusE2eTest& t, std::vector<std::string> server_options) {
    // The register starts with a mixed pattern, so a write of the whole register from the two tags
    // would show: it would clear the bits that no item covers.
    ServerMap m;
    m.values["holding"] = {{5, {0xF0F0}}};
    ModbusServer server(t.write_map(m), std::move(server_options));
    ASSERT_TRUE(server.start()) << server.err();
    std::string d = HEAD + tag("FIELDS", "digital") + tag("LOW_BIT", "digital") + tag("HIGH_BIT", "digital") +
                    tag("STATUS", "analog") + tag("DONE", "digital");
    // Both items lie in the same register, number 5 on the server, at bits 0 and 12. There is no
    // write trigger: the change of an item's tag starts the write.
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "FIELDS"
exception_write = 2
write_enable = 1
status_tag = "STATUS"
write_done_tag = "DONE"
item = [
  { tag = "LOW_BIT", offset = 0, bit = 0, data_type = "bit" },
  { tag = "HIGH_BIT", offset = 0, bit = 12, data_type = "bit" },
]
)" + MODBUS_TASK + R"(data_set = [ { name = "FIELDS", table = "holding", start = 5, count = 1 } ]
)";
    t.build(d, server.port());
    // Each change of an item's tag writes its bit; HIGH_BIT is set first, so
    // that clearing it is a change.
    std::string out = t.run(
        "wait 300\nset LOW_BIT 1\nuntil DONE 1\nset DONE 0\nset HIGH_BIT 1\nuntil DONE 1\nset DONE 0\n"
        "set HIGH_BIT 0\nuntil DONE 1\nget STATUS\n");
    // The script sets DONE back to 0 after each of the first two writes, so each `until` waits for
    // a write of its own.
    EXPECT_TRUE(has_lines(out, {"DONE = 1", "DONE = 1", "DONE = 1", "STATUS = 0"}));
    // 0xF0F0 with bit 0 set is 0xF0F1. Setting bit 12 changes nothing, as it is 1 already, and
    // clearing it gives 0xE0F1.
    EXPECT_EQ(server.registers(5, 1), std::vector<uint16_t>{0xE0F1});
}

TEST_F(ModbusE2eTest, FieldWriteChangesOnlyItsBitsByMaskWrite) { field_write(*this, {}); }

// The same steps and the same final register as with mask write; only the server's option differs,
// so the way taken must not show in the result.
TEST_F(ModbusE2eTest, FieldWriteFallsBackToReadModifyWriteWithoutMaskWrite) {
    field_write(*this, {"--no-mask-write"});
}

// --- a block larger than one request -------------------------------------------

TEST_F(ModbusE2eTest, LargeBlocksTakeSeveralRequests) {
    // One Modbus request reads at most 125 registers or 2000 coils and writes at most 123
    // registers, so 300 registers take at least three requests and 2500 coils two. The marked
    // units 0, 150 and 299 and the coil 2100 are spread so that later requests must land at their
    // right place too.
    ServerMap m;
    m.values["holding"] = {{0, {11}}, {150, {22}}, {299, {33}}};
    // The list covers all 2500 coils with a single 1 at 2100, beyond what a first request can
    // bring.
    std::vector<int> coils(2500, 0);
    coils[2100] = 1;
    m.values["coil"] = {{0, coils}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    std::string d = HEAD + tag("BIG", "digital") + tag("MANY", "digital") + tag("READ", "digital") +
                    tag("DONE", "digital") + tag("WRITE", "digital") + tag("WDONE", "digital") +
                    tag("R", "analog", "dims = [3]\n") + tag("BIT", "digital");
    // DONE belongs to MANY alone, so the script waits a little after it for BIG, which the same
    // trigger reads.
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "BIG"
read_mode = 1
read_trigger = "READ"
write_enable = 1
write_trigger = "WRITE"
write_done_tag = "WDONE"
item = [
  { tag = "R[0]", offset = 0, data_type = "word" },
  { tag = "R[1]", offset = 150, data_type = "word" },
  { tag = "R[2]", offset = 299, data_type = "word" },
]
[[block_table.block]]
name = "MANY"
read_mode = 1
read_trigger = "READ"
read_done_tag = "DONE"
item = [ { tag = "BIT", offset = 2100, data_type = "bit" } ]
)" + MODBUS_TASK + R"(data_set = [
  { name = "BIG", table = "holding", start = 0, count = 300 },
  { name = "MANY", table = "coil", start = 0, count = 2500 },
]
)";
    build(d, server.port());
    std::string out = run(
        "set READ 1\nuntil DONE 1\nwait 300\nget R[0]\nget R[1]\nget R[2]\nget BIT\n"
        "set R[0] -1\nset R[1] 1000\nset R[2] 2000\nset WRITE 1\nuntil WDONE 1\n");
    EXPECT_TRUE(has_lines(out, {"R[0] = 11", "R[1] = 22", "R[2] = 33", "BIT = 1", "WDONE = 1"}));
    // The tag's -1 is 0xFFFF as a 16-bit register.
    EXPECT_EQ(server.registers(0, 1), std::vector<uint16_t>{0xFFFF});
    EXPECT_EQ(server.registers(150, 1), std::vector<uint16_t>{1000});
    EXPECT_EQ(server.registers(299, 1), std::vector<uint16_t>{2000});
}

// --- failures reach the status tag ---------------------------------------------

TEST_F(ModbusE2eTest, FailuresReachTheStatusTagAndASilentServerDelaysNoOther) {
    // Three servers in one task: one that answers, one that accepts the request but stays mute,
    // and one that is not there. Each failure has to reach the status tag of its own block.
    ServerMap m;
    // Registers 0 to 199 exist. The data set OUTSIDE asks for 190 to 209 and so meets an illegal
    // address.
    m.holding = 200;
    m.values["holding"] = {{0, {7}}};
    ModbusServer server(write_map(m));
    ModbusServer mute(write_map(m), {"--mute"});
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(mute.start()) << mute.err();
    // A port nothing listens on (and no test server gets: binding it takes
    // privileges the fixture never uses).
    const uint16_t closed = 1;

    std::string d = HEAD;
    for (const char* t : {"OUTSIDE", "SILENT", "DOWN", "GOOD", "R_OUT", "R_SIL", "R_DOWN", "R_GOOD", "GOOD_DONE"})
        d += tag(t, "digital");
    // All four blocks read into V, but only GOOD can succeed, so V = 7 comes from it.
    for (const char* t : {"S_OUT", "S_SIL", "S_DOWN", "S_GOOD", "V"}) d += tag(t, "analog");
    d += "[[block_table]]\ncomm_mailbox = \"MB_MBX\"\n";
    // The first entry spells out std::tuple, and the braced ones after it take its type. Only GOOD
    // gets a read done tag; the script follows the others by their status.
    for (auto [block, trig, status] : {std::tuple{"OUTSIDE", "R_OUT", "S_OUT"}, {"SILENT", "R_SIL", "S_SIL"},
                                       {"DOWN", "R_DOWN", "S_DOWN"}, {"GOOD", "R_GOOD", "S_GOOD"}})
        d += fmt::format("[[block_table.block]]\nname = \"{}\"\nread_mode = 1\nread_trigger = \"{}\"\nstatus_tag = \"{}\"\n{}"
                         "item = [ {{ tag = \"V\", offset = 0, data_type = \"word\" }} ]\n",
                         block, trig, status, std::string(block) == "GOOD" ? "read_done_tag = \"GOOD_DONE\"\n" : "");
    // The text passes through fmt::format, so the braces of the TOML tables are doubled and the
    // three ports fill the single ones in order.
    d += fmt::format(R"([[modbus]]
task = "MODBUS"
mailbox = "MB_MBX"
[[modbus.server]]
host = "127.0.0.1"
name = "real"
port = {}
data_set = [
  {{ name = "OUTSIDE", table = "holding", start = 190, count = 20 }},
  {{ name = "GOOD", table = "holding", start = 0, count = 1 }},
]
[[modbus.server]]
host = "127.0.0.1"
name = "silent"
port = {}
response_timeout_ms = 3000
data_set = [ {{ name = "SILENT", table = "holding", start = 0, count = 1 }} ]
[[modbus.server]]
host = "127.0.0.1"
name = "gone"
port = {}
data_set = [ {{ name = "DOWN", table = "holding", start = 0, count = 1 }} ]
)", server.port(), mute.port(), closed);
    // The ports already stand in the text, so none is handed over here.
    build(d, 0);
    // The silent server holds its read for three seconds; meanwhile the
    // other server's read completes, and the task goes on.
    std::string out = run(
        "wait 300\nset R_SIL 1\nset R_GOOD 1\nuntil GOOD_DONE 1\nget S_SIL\nget V\n"
        "set R_OUT 1\nuntil S_OUT 202\nset R_DOWN 1\nuntil S_DOWN 221\nuntil S_SIL 220\n");
    // S_SIL = 0 is read right after GOOD_DONE, while the silent server's request is still open;
    // only at the end does it turn to 220, for no answer in time. 202 is the server's own
    // exception and 221 the refused connection.
    EXPECT_TRUE(has_lines(out, {"GOOD_DONE = 1", "S_SIL = 0", "V = 7", "S_OUT = 202", "S_DOWN = 221", "S_SIL = 220"}));
}

// An error line says what its status means, as the web view does; a host
// name that does not resolve is told apart from a refused connection.
TEST_F(ModbusE2eTest, ErrorLinesSayWhatTheStatusMeans) {
    ServerMap m;
    // With registers 0 to 9 only, a read of 10 from register 5 goes past the end and brings
    // exception 2.
    m.holding = 10;
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    struct Case {
        std::string host, data_set;
        int status;
        const char* line;
    };
    // Names below .invalid are reserved never to resolve, so the second case does not depend on
    // the network. It never gets to the running server.
    for (const Case& c : {Case{"127.0.0.1", "{ name = \"BLK\", table = \"holding\", start = 5, count = 10 }", 202,
                               "READ error of block BLK reported by the communication task, status 202 "
                               "(Modbus exception 2: illegal data address)\n"},
                          Case{"nohost.invalid", "{ name = \"BLK\", table = \"holding\", count = 1 }", 231,
                               "READ error of block BLK reported by the communication task, status 231 "
                               "(no connection: the server's host name does not resolve)\n"}}) {
        SCOPED_TRACE(c.host);
        std::string d = read_block("status_tag = \"ST\"\n", c.data_set);
        d.replace(d.find("host = \"127.0.0.1\""), 18, "host = \"" + c.host + "\"");
        build(d, server.port());
        // The option -d brings the task's messages to the standard output, where the line is
        // looked for. The wait before quit leaves time for the line to appear after the status tag
        // has changed.
        proc::Process p(proc::bin_path("tesmora"), args({"-d", "--script", script("set READ 1\nuntil ST " + std::to_string(c.status) + "\nwait 100\nquit\n")}), env());
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        EXPECT_NE(p.out().find(c.line), std::string::npos) << p.out();
    }
}

// --- the server goes away and comes back ----------------------------------------

TEST_F(ModbusE2eTest, ServerStoppedAndStartedAgainWhileTheTaskRuns) {
    ServerMap m;
    m.values["holding"] = {{0, {5}}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    // Kept for the second server, because the built application has this port fixed in its files.
    const uint16_t port = server.port();
    std::string d = HEAD + tag("LOOP", "digital") + tag("POLLED", "digital") + tag("STATUS", "analog") +
                    tag("V", "analog") + tag("P", "analog");
    // LOOP has read mode 1 and no trigger, so it reads again and again without a command and shows
    // the lost connection in STATUS. POLLED receives instead: its data set is polled every 50 ms,
    // and a changed value comes in by itself.
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "LOOP"
read_mode = 1
status_tag = "STATUS"
item = [ { tag = "V", offset = 0, data_type = "word" } ]
[[block_table.block]]
name = "POLLED"
receive_mode = 1
item = [ { tag = "P", offset = 0, data_type = "word" } ]
)" + MODBUS_TASK + R"(reconnect_max_ms = 400
data_set = [
  { name = "LOOP", table = "holding", start = 0, count = 1 },
  { name = "POLLED", table = "holding", start = 0, count = 1, poll_interval_ms = 50 },
]
)";
    build(d, port);
    // The commands go in through the program's input one at a time, since the test has to stop and
    // start the server between them, which a script could not wait for.
    proc::Process p(proc::bin_path("tesmora"), args({}), env(), true);
    // Sends a command and waits for its reply line. The replies below all differ from one another,
    // so a line already printed cannot stand for a later one.
    auto say = [&](const std::string& command, const std::string& reply) {
        EXPECT_TRUE(p.write_input(command + "\n"));
        EXPECT_TRUE(p.wait_for_output(reply + "\n")) << command << "\n" << p.out() << p.err();
    };
    say("until V 5", "V = 5");
    say("until P 5", "P = 5");
    // A change on the server arrives by the poll.
    ASSERT_TRUE(server.set_registers(0, {6}));
    say("until P 6", "P = 6");
    server.stop();
    // The status must change before the new server starts, otherwise the test could pass without
    // the task having noticed the loss.
    say("until STATUS 221", "STATUS = 221");
    // A value neither tag has had yet, so 9 can only come from the new server and not from a tag
    // that kept its old value.
    m.values["holding"] = {{0, {9}}};
    ModbusServer again(write_map(m, "map2.json"));
    ASSERT_TRUE(again.start(port)) << again.err();
    say("until V 9", "V = 9");
    // A successful read has to clear the error status as well, not only bring the value.
    say("until STATUS 0", "STATUS = 0");
    say("until P 9", "P = 9");
    p.write_input("quit\n");
    EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
}

// --- the shipped example -----------------------------------------------------------

// The example's server and description, on a free port instead of 5020: the
// polled values arrive, the batch code reads, the set point reaches the server.
TEST_F(ModbusE2eTest, ShippedModbusExampleRuns) {
    const std::string example = std::string(TESMORA_SOURCE_DIR) + "/examples/modbus/";
    // With port 0 the system picks a free port, and the server prints it as "PORT n" on its first
    // line.
    proc::Process server("/usr/bin/python3", {example + "plant_server.py", "--port", "0", "--period", "0.1"});
    // Waits for the line end, so that the number read below is complete.
    ASSERT_TRUE(server.wait_for_output("\n")) << server.err();
    ASSERT_EQ(server.out().rfind("PORT ", 0), 0u) << server.out();
    // The number starts after the five characters of "PORT ".
    const int port = std::stoi(server.out().substr(5));
    std::ifstream in(example + "plant.toml");
    std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 11 is the length of "port = 5020". The example must keep this exact text: if find gave npos,
    // replace would throw.
    d.replace(d.find("port = 5020"), 11, "port = @PORT@");
    build(d, static_cast<uint16_t>(port));
    std::string out = run(
        "until M_LEVEL 50\nset M_READ 1\nuntil M_BATCH_CODE 2026\n"
        "set M_SETPOINT 750\nset M_WRITE 1\nuntil M_WRITTEN 1\nget M_STATUS\nuntil M_PUMP 1\n");
    EXPECT_TRUE(has_lines(out, {"M_LEVEL = 50", "M_BATCH_CODE = 2026", "M_WRITTEN = 1", "M_STATUS = 0", "M_PUMP = 1"}));
    // The tag holds tenths of a percent, so 750 arrives as 75.0 %. The server's own output
    // confirms that the write got there.
    EXPECT_TRUE(server.wait_for_output("set point = 75.0 %")) << server.out();
    server.signal(SIGTERM);
    // The server must end by itself with status 0 on SIGTERM and not be killed by the signal.
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// --- its own process on a shared kernel ---------------------------------------------

// tesmora-kernel loads the tags into a Redis kernel, tesmora-modbus serves
// the block from the pymodbus server, tesmora runs the task alone.
TEST_F(ModbusE2eTest, OwnProcessServesTheTaskOverARedisKernel) {
    // The order matters: the kernel must hold the tags before the Modbus program attaches to it,
    // and that program must run before the task sets READ.
    redis_test::RedisServer redis;
    ASSERT_TRUE(redis.running()) << redis.error();
    const std::string url = redis.url("PLANT");
    ServerMap m;
    m.values["holding"] = {{0, {321}}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    build(read_block("read_done_tag = \"DONE\"\n", R"({ name = "BLK", table = "holding", count = 1 })"), server.port());
    // A program of its own that loads the tags and ends; they stay in Redis for the two programs
    // that follow.
    proc::Process load(proc::bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", url});
    ASSERT_EQ(load.wait_exit(), 0) << load.out() << load.err();

    proc::Process modbus(proc::bin_path("tesmora-modbus"), {"--app", app.string(), "--kernel", url});
    // Starting up takes time, so the test waits for the program's own report before the task asks
    // it for a block.
    ASSERT_TRUE(modbus.wait_for_output("1 Modbus task runs on")) << modbus.out() << modbus.err();
    // A copy of the fixture's environment, in which the two Redis password variables are set here
    // and not taken over from whoever runs the tests.
    std::map<std::string, std::string> e = env();
    e["TESMORA_REDIS_PASSWORD"] = "";
    e["TESMORA_REDIS_PASSWORD_FILE"] = "";
    proc::Process p(proc::bin_path("tesmora"),
                   args({"--kernel", url, "--script", script("set READ 1\nuntil DONE 1\nget V\nquit\n")}), e);
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    // 321 was preloaded on the Modbus server, so it has passed through the separate program and
    // the shared kernel to reach V.
    EXPECT_TRUE(has_lines(p.out(), {"DONE = 1", "V = 321"}));
    ASSERT_TRUE(modbus.signal(SIGTERM));
    // The program runs until it is told to stop, and a stop by SIGTERM counts as a normal end.
    EXPECT_EQ(modbus.wait_exit(), 0) << modbus.err();

    // No kernel there: status 1; the embedded kernel is no shared one: 2.
    proc::Process none(proc::bin_path("tesmora-modbus"), {"--app", app.string(), "--kernel", "unix:" + dir.string() + "/no.sock/X"});
    EXPECT_EQ(none.wait_exit(), 1) << none.err();
    proc::Process embedded(proc::bin_path("tesmora-modbus"), {"--app", app.string(), "--kernel", "embedded"});
    // The embedded kernel lives inside one process, so a separate Modbus program would share no
    // tags with the task; the choice is refused as a usage error.
    EXPECT_EQ(embedded.wait_exit(), 2) << embedded.err();
}

}  // namespace

// The Modbus task on a serial line (Modbus RTU), as a user meets it: socat
// makes a pair of pseudo-terminals, a pymodbus serial server answers on one
// end for one or more units, and tesmora's Modbus task drives the other.
#include <gtest/gtest.h>
#include <modbus.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/app_fixture.h"
#include "e2e/modbus_fixture.h"
#include "support/process.h"
#include "support/serial_pair.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modbus_e2e::has_lines;

// Runs the built programs over a pair of linked pseudo-terminals instead of TCP. The fixture owns
// two child processes, the cable and the server; the cable has to be up before the server, which
// opens one end of it by path. Most tests compose a TOML description from text helpers, build it,
// feed tesmora a console script and compare the printed lines; a separate client then reads the
// units once tesmora has exited. The outage tests instead follow tesmora's output while it runs
// and stop or start the children at the right line. The last test only builds, checking which
// serial settings are accepted.
const std::string SERIAL_SERVER = std::string(TESMORA_SOURCE_DIR) + "/tests/modbus/modbus_serial_server.py";

class ModbusRtuE2eTest : public AppE2eTest {
protected:
    // Paths of the links to the two terminals. They are set from the base class's directory, which
    // exists by then because a base is constructed before its derived members.
    fs::path server_end = dir / "plc", line = dir / "tty";

    // The server goes before the line it has open. Both calls do nothing for a test that started
    // neither.
    void TearDown() override {
        stop_server();
        stop_line();
    }

    // A pair of pseudo-terminals linked as `server_end` and `line`.
    void start_line() {
        socat_ = std::make_unique<SerialPair>(server_end, line);
        ASSERT_TRUE(socat_->start()) << socat_->err();
    }
    void stop_line() { socat_.reset(); }
    // Units and the holding registers and coils each holds (from 0).
    struct Unit {
        int id;
        std::vector<int> holding, coils;
    };
    void start_server(const std::vector<Unit>& units, bool broadcast = false) {
        std::vector<std::string> args{SERIAL_SERVER, server_end.string()};
        for (const Unit& u : units) {
            const fs::path map = dir / fmt::format("unit{}.json", u.id);
            std::ofstream(map) << fmt::format(
                R"({{"holding": 100, "input": 10, "coil": 100, "discrete": 10, "values": {{"holding": {{"0": [{}]}}, "coil": {{"0": [{}]}}}}}})",
                fmt::join(u.holding, ", "), fmt::join(u.coils, ", "));
            args.push_back("--unit");
            args.push_back(fmt::format("{}={}", u.id, map.string()));
        }
        if (broadcast) args.push_back("--broadcast");
        server_ = std::make_unique<proc::Process>("/usr/bin/python3", args);
        ASSERT_TRUE(server_->wait_for_output("READY\n")) << server_->err();
    }
    void stop_server() {
        if (!server_) return;
        server_->signal(SIGTERM);
        server_->wait_exit();
        server_.reset();
    }
    // Builds the application; "@TTY@" becomes the line's path.
    void build_app(std::string description) {
        for (size_t at; (at = description.find("@TTY@")) != std::string::npos;)
            description.replace(at, 5, line.string());
        std::ofstream(dir / "app.toml") << description;
        build("app.toml");
    }
    std::string run(const std::string& commands) {
        proc::Process p(proc::bin_path("tesmora"), args({"--script", script(commands + "quit\n")}), env());
        auto status = p.wait_exit();
        EXPECT_EQ(status, 0) << p.out() << p.err();
        return p.out();
    }
    // A unit's holding registers, read by a client of the test's own once
    // tesmora has let go of the line.
    std::vector<uint16_t> registers(int unit, int addr, int n) {
        std::vector<uint16_t> regs(static_cast<size_t>(n));
        if (!ask(unit, [&](modbus_t* c) { return modbus_read_registers(c, addr, n, regs.data()) == n; })) regs.clear();
        return regs;
    }
    std::vector<uint8_t> coils(int unit, int addr, int n) {
        std::vector<uint8_t> bits(static_cast<size_t>(n));
        if (!ask(unit, [&](modbus_t* c) { return modbus_read_bits(c, addr, n, bits.data()) == n; })) bits.clear();
        return bits;
    }
    template <class F>
    bool ask(int unit, F request) {
        modbus_t* c = modbus_new_rtu(line.c_str(), 19200, 'N', 8, 1);
        const bool ok = c && modbus_connect(c) == 0 && modbus_set_slave(c, unit) == 0 && request(c);
        if (c) {
            modbus_close(c);
            modbus_free(c);
        }
        return ok;
    }

    std::unique_ptr<SerialPair> socat_;
    std::unique_ptr<proc::Process> server_;
};

// Reads the program's output until `text` stands in it `n` times.
bool wait_for_nth(proc::Process& p, const std::string& text, size_t n) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        // Counts afresh over the whole output on each pass. Counting comes before the deadline
        // check, so text that arrived during the last wait still counts.
        size_t seen = 0;
        for (size_t at = 0; (at = p.out().find(text, at)) != std::string::npos; at += text.size()) ++seen;
        if (seen >= n) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        // The awaited character is not expected in console output, so this serves as a pause of up
        // to 100 ms.
        p.wait_for_output("\x01", 100ms);  // reads what comes meanwhile
    }
}

// Each tag takes exactly three lines after the first line of the description.
// BuildChecksTheSerialFields relies on that layout for the line numbers in its expected errors.
std::string tags(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::string d = "mailbox = \"TESMORA_MBX\"\n";
    for (const char* m : {"TESMORA_MBX", "MB_MBX"}) d += fmt::format("[[tag]]\nname = \"{}\"\ntype = \"mailbox\"\n", m);
    for (const auto& [name, type] : list) d += fmt::format("[[tag]]\nname = \"{}\"\ntype = \"{}\"\n", name, type);
    return d;
}

// A server on the test's line: `unit` and what follows it.
std::string serial_server(int unit, const std::string& rest = "") {
    return fmt::format(R"([[modbus.server]]
device = "@TTY@"
baud = 19200
parity = "none"
unit_id = {}
response_timeout_ms = 300
reconnect_max_ms = 500
{})",
                       unit, rest);
}

// --- two units on one line ---------------------------------------------------

TEST_F(ModbusRtuE2eTest, RegistersAndCoilsOfTwoUnitsOnOneLineReadAndWrite) {
    start_line();
    start_server({{1, {11, 12, 13}, {0}}, {2, {0}, {1, 0, 1, 1}}});
    std::string d = tags({{"REGS", "digital"}, {"COILS", "digital"}, {"R", "analog"}, {"C", "digital"},
                          {"READ", "digital"}, {"REGS_DONE", "digital"}, {"COILS_DONE", "digital"},
                          {"WRITE", "digital"}, {"WRITTEN", "digital"}, {"REGS_ST", "analog"}, {"COILS_ST", "analog"}});
    // The closing quote in the search text keeps "R" from matching REGS or READ, and "C" from
    // matching COILS. The 10 characters replaced are the whole of name = "R", so the dims line
    // lands inside that tag's own table.
    d.replace(d.find("name = \"R\""), 10, "name = \"R\"\ndims = [3]");
    d.replace(d.find("name = \"C\""), 10, "name = \"C\"\ndims = [4]");
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "REGS"
read_mode = 1
read_trigger = "READ"
read_done_tag = "REGS_DONE"
write_enable = 1
write_trigger = "WRITE"
write_done_tag = "WRITTEN"
status_tag = "REGS_ST"
item = [ { tag = "R[0]", offset = 0, element_count = 3, data_type = "word" } ]
[[block_table.block]]
name = "COILS"
read_mode = 1
read_trigger = "READ"
read_done_tag = "COILS_DONE"
write_enable = 1
write_trigger = "WRITE"
status_tag = "COILS_ST"
item = [ { tag = "C[0]", offset = 0, element_count = 4, data_type = "bit" } ]
[[modbus]]
task = "MODBUS"
mailbox = "MB_MBX"
)" + serial_server(1, "data_set = [ { name = \"REGS\", table = \"holding\", start = 0, count = 3 } ]\n") +
         serial_server(2, "data_set = [ { name = \"COILS\", table = \"coil\", start = 0, count = 4 } ]\n");
    build_app(d);
    // The read comes first so that the tags hold the units' values when the blocks are written:
    // 11, 12, 13 becomes 11, 4242, 13, and coils 1, 0, 1, 1 become 1, 1, 1, 0. WRITTEN reports the
    // register block only; the 500 ms pause gives the coil write, which has no done tag, time to
    // finish.
    const std::string out = run(
        "set READ 1\nuntil REGS_DONE 1 15000\nuntil COILS_DONE 1 15000\n"
        "get R[0]\nget R[2]\nget C[0]\nget C[1]\nget C[3]\n"
        "set R[1] 4242\nset C[1] 1\nset C[3] 0\nset WRITE 1\nuntil WRITTEN 1 15000\nwait 500\n"
        "get REGS_ST\nget COILS_ST\n");
    EXPECT_TRUE(has_lines(out, {"R[0] = 11", "R[2] = 13", "C[0] = 1", "C[1] = 0", "C[3] = 1", "WRITTEN = 1",
                                "REGS_ST = 0", "COILS_ST = 0"}));
    // What the units hold now, asked by a client of the test's own.
    EXPECT_EQ(registers(1, 0, 3), (std::vector<uint16_t>{11, 4242, 13}));
    EXPECT_EQ(coils(2, 0, 4), (std::vector<uint8_t>{1, 1, 1, 0}));
    EXPECT_EQ(registers(2, 0, 1), (std::vector<uint16_t>{0}));  // unit 2's registers untouched
}

// A unit that never answers costs the others its response timeout per
// request, no more: the polled unit beside it keeps being read.
TEST_F(ModbusRtuE2eTest, AUnitThatNeverAnswersHoldsUpNoOtherBeyondItsTimeout) {
    start_line();
    // Only unit 1 is served, so requests to unit 7 below get no answer and end in status 220.
    start_server({{1, {5}, {0}}});
    std::string d = tags({{"FAST", "digital"}, {"MUTE", "digital"}, {"V", "analog"}, {"W", "analog"},
                          {"FAST_ST", "analog"}, {"MUTE_ST", "analog"}, {"READ", "digital"}, {"DONE", "digital"}});
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "FAST"
read_mode = 1
read_trigger = "READ"
read_done_tag = "DONE"
status_tag = "FAST_ST"
item = [ { tag = "V", offset = 0, data_type = "word" } ]
[[block_table.block]]
name = "MUTE"
receive_mode = 1
status_tag = "MUTE_ST"
item = [ { tag = "W", offset = 0, data_type = "word" } ]
[[modbus]]
task = "MODBUS"
mailbox = "MB_MBX"
)" + serial_server(1, "data_set = [ { name = \"FAST\", table = \"holding\", start = 0, count = 1 } ]\n") +
         serial_server(7, "data_set = [ { name = \"MUTE\", table = \"holding\", start = 0, count = 1, poll_interval_ms = 50 } ]\n");
    build_app(d);
    // Each of ten triggered reads waits at most for one of the mute unit's
    // polls (300 ms) before its own turn; the bound leaves room for a loaded
    // machine, far below ten polls of the mute unit.
    std::string commands = "until MUTE_ST 220 15000\n";
    // DONE is cleared so that `until` cannot be met by the previous read, and READ goes back to 0
    // so that setting it to 1 is a change again.
    for (int i = 0; i < 10; ++i) commands += "set DONE 0\nset READ 0\nset READ 1\nuntil DONE 1 2500\n";
    commands += "get V\nget FAST_ST\n";
    const std::string out = run(commands);
    EXPECT_TRUE(has_lines(out, {"MUTE_ST = 220"}));
    size_t done = 0;
    // Counting shows that all ten reads finished. The text is not tied to a line start, so a tag
    // whose name ends in DONE would be counted as well.
    for (size_t at = 0; (at = out.find("DONE = 1\n", at)) != std::string::npos; ++at) ++done;
    EXPECT_EQ(done, 10u) << out;
    EXPECT_TRUE(has_lines(out, {"V = 5", "FAST_ST = 0"}));
}

// --- the server and the line go and come back ---------------------------------

std::string polled_app() {
    std::string d = tags({{"IN", "digital"}, {"V", "analog"}, {"ST", "analog"}});
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "IN"
receive_mode = 1
status_tag = "ST"
item = [ { tag = "V", offset = 0, data_type = "word" } ]
[[modbus]]
task = "MODBUS"
mailbox = "MB_MBX"
)" + serial_server(1, "data_set = [ { name = \"IN\", table = \"holding\", start = 0, count = 1, poll_interval_ms = 100 } ]\n");
    return d;
}

TEST_F(ModbusRtuE2eTest, AServerStoppedAndStartedAgainIsReadAgain) {
    start_line();
    start_server({{1, {21}, {0}}});
    build_app(polled_app());
    // The script and the test advance in step: each printed line tells the test when to make the
    // next change. The new value 22 proves a fresh read, as V could still hold 21 from before the
    // stop.
    proc::Process p(proc::bin_path("tesmora"),
                   args({"--script", script("until V 21 15000\nuntil ST 220 15000\nuntil V 22 15000\nget ST\nquit\n")}), env());
    ASSERT_TRUE(p.wait_for_output("V = 21\n")) << p.out() << p.err();
    stop_server();
    // The line stays open while the server is away, so the status is 220, no response in time,
    // rather than the 221 of a missing line.
    ASSERT_TRUE(p.wait_for_output("ST = 220\n")) << p.out() << p.err();
    start_server({{1, {22}, {0}}});
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_TRUE(has_lines(p.out(), {"V = 21", "ST = 220", "V = 22", "ST = 0"}));
}

// A line that is not there gives "no connection" and is tried again with
// back-off; once it appears, and again after it was pulled, reads resume.
TEST_F(ModbusRtuE2eTest, ALineThatCannotBeOpenedOrIsPulledIsRetried) {
    // Built and started before any line exists: the description carries only the device's path.
    build_app(polled_app());
    proc::Process p(proc::bin_path("tesmora"),
                   args({"--script", script("until ST 221 15000\nuntil V 31 15000\nuntil ST 221 15000\nuntil V 32 15000\n"
                                            "get ST\nquit\n")}),
                   env());
    ASSERT_TRUE(p.wait_for_output("ST = 221\n")) << p.out() << p.err();
    start_line();
    start_server({{1, {31}, {0}}});
    ASSERT_TRUE(p.wait_for_output("V = 31\n")) << p.out() << p.err();
    stop_server();
    stop_line();
    // The first "ST = 221" is from the start, before the line was there, so the second has to be
    // counted to know that tesmora noticed the pull.
    ASSERT_TRUE(wait_for_nth(p, "ST = 221\n", 2)) << p.out() << p.err();
    start_line();
    start_server({{1, {32}, {0}}});
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_TRUE(has_lines(p.out(), {"ST = 221", "V = 31", "ST = 221", "V = 32", "ST = 0"}));
}

// A line pulled while it is polled: the request that finds it gone ends
// with 222, those after it with 221 until it is back (as the example's
// README tells).
TEST_F(ModbusRtuE2eTest, APulledLineShowsConnectionLostThenNoConnection) {
    start_line();
    start_server({{1, {41}, {0}}});
    build_app(polled_app());
    proc::Process p(proc::bin_path("tesmora"),
                   args({"--script", script("until V 41 15000\nuntil ST 222 15000\nuntil ST 221 15000\nquit\n")}), env());
    ASSERT_TRUE(p.wait_for_output("V = 41\n")) << p.out() << p.err();
    stop_line();
    stop_server();
    EXPECT_EQ(p.wait_exit(), 0);
    const std::string& out = p.out();
    const size_t lost = out.find("ST = 222\n");
    ASSERT_NE(lost, std::string::npos) << out;
    EXPECT_NE(out.find("ST = 221\n", lost), std::string::npos) << out;
    EXPECT_EQ(out.find("ST = 220\n"), std::string::npos) << out;
}

// --- broadcast -----------------------------------------------------------------

TEST_F(ModbusRtuE2eTest, UnitZeroBroadcastsWritesAndRefusesReads) {
    start_line();
    start_server({{1, {0, 0}, {0}}, {2, {0, 0}, {0}}}, true);
    std::string d = tags({{"ALL", "digital"}, {"V", "analog"}, {"WRITE", "digital"}, {"WRITTEN", "digital"},
                          {"READ", "digital"}, {"ST", "analog"}});
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "ALL"
read_mode = 1
read_trigger = "READ"
write_enable = 1
write_trigger = "WRITE"
write_done_tag = "WRITTEN"
status_tag = "ST"
item = [ { tag = "V", offset = 1, data_type = "word" } ]
[[modbus]]
task = "MODBUS"
mailbox = "MB_MBX"
)" + serial_server(0, "data_set = [ { name = \"ALL\", table = \"holding\", start = 0, count = 2 } ]\n");
    build_app(d);
    // The done tag and status 0 must come for a write that no unit answers, while a read through
    // unit 0 ends in 239.
    const std::string out = run("set V 777\nset WRITE 1\nuntil WRITTEN 1 5000\nget ST\nset READ 1\nuntil ST 239 5000\n");
    EXPECT_TRUE(has_lines(out, {"WRITTEN = 1", "ST = 0", "ST = 239"}));
    // Each unit is asked under its own id. V sits at offset 1, so 777 belongs in register 1 and
    // register 0 stays 0.
    EXPECT_EQ(registers(1, 0, 2), (std::vector<uint16_t>{0, 777}));
    EXPECT_EQ(registers(2, 0, 2), (std::vector<uint16_t>{0, 777}));
}

// A block that only writes to unit 0 asks for no reads: nothing is read,
// and its write's status stays.
TEST_F(ModbusRtuE2eTest, AWriteOnlyBroadcastBlockAsksForNoReads) {
    start_line();
    start_server({{1, {0, 0}, {0}}}, true);
    std::string d = tags({{"ALL", "digital"}, {"V", "analog"}, {"WRITE", "digital"}, {"WRITTEN", "digital"},
                          {"ST", "analog"}});
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "ALL"
read_mode = 0
write_enable = 1
write_trigger = "WRITE"
write_done_tag = "WRITTEN"
status_tag = "ST"
item = [ { tag = "V", offset = 1, data_type = "word" } ]
[[modbus]]
task = "MODBUS"
mailbox = "MB_MBX"
)" + serial_server(0, "data_set = [ { name = \"ALL\", table = \"holding\", start = 0, count = 2 } ]\n");
    build_app(d);
    proc::Process p(proc::bin_path("tesmora"),
                    args({"-d3", "--script", script("set V 5\nset WRITE 1\nuntil WRITTEN 1 5000\nwait 300\nget ST\nquit\n")}),
                    env());
    EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    EXPECT_TRUE(has_lines(p.out(), {"WRITTEN = 1", "ST = 0"})) << p.out();
    EXPECT_EQ(p.out().find("ST = 239"), std::string::npos) << p.out();
    const std::string all = p.out() + p.err();
    EXPECT_EQ(all.find("read requested"), std::string::npos) << all;
    EXPECT_EQ(registers(1, 0, 2), (std::vector<uint16_t>{0, 5}));
}

// --- the description -------------------------------------------------------------

TEST_F(ModbusRtuE2eTest, BuildChecksTheSerialFields) {
    const std::string head = tags({{"A", "digital"}, {"B", "digital"}, {"MB2_MBX", "mailbox"}}) +
                             "[[modbus]]\ntask = \"MODBUS\"\nmailbox = \"MB_MBX\"\n";
    const std::string ds_a = "data_set = [ { name = \"A\", table = \"holding\", count = 1 } ]\n";
    const std::string ds_b = "data_set = [ { name = \"B\", table = \"holding\", count = 1 } ]\n";
    const std::string good = head + "[[modbus.server]]\ndevice = \"/dev/ttyUSB0\"\nbaud = 115200\nparity = \"odd\"\n"
                                    "stop_bits = 2\nunit_id = 3\n" + ds_a;
    std::ofstream(dir / "app.toml") << good;
    build("app.toml");
    std::ifstream in(app / "modbus.toml");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* want : {"device = '/dev/ttyUSB0'", "baud = 115200", "parity = 'odd'", "data_bits = 8",
                             "stop_bits = 2", "unit_id = 3"})
        EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
    EXPECT_EQ(text.find("host"), std::string::npos) << text;
    // What the task's servers are reached by.
    EXPECT_NE(text.find("description = 'Modbus RTU communication task'"), std::string::npos) << text;

    struct Bad {
        std::string server;  // the [[modbus.server]] tables' text
        const char* error;
    };
    const std::string srv = "[[modbus.server]]\n";
    for (const Bad& b : std::vector<Bad>{
             {srv + "device = \"ttyUSB0\"\n" + ds_a,
              ":21:10: modbus[0].server[0].device = \"ttyUSB0\": must be the absolute path of a serial device"},
             {srv + "device = \"/dev/ttyS0\"\nbaud = 12345\n" + ds_a,
              ":22:8: modbus[0].server[0].baud = 12345: a serial line takes 1200,"},
             {srv + "device = \"/dev/ttyS0\"\nparity = \"mark\"\n" + ds_a,
              ":22:10: modbus[0].server[0].parity = \"mark\": must be \"none\", \"even\" or \"odd\""},
             {srv + "device = \"/dev/ttyS0\"\ndata_bits = 9\n" + ds_a, ":22:13: modbus[0].server[0].data_bits = 9:"},
             {srv + "device = \"/dev/ttyS0\"\nhost = \"plc\"\n" + ds_a,
              ":22:8: modbus[0].server[0].host = \"plc\": a server is on a TCP host or a serial device, not both"},
             {srv + "host = \"plc\"\nbaud = 9600\n" + ds_a,
              ":22:8: modbus[0].server[0].baud = 9600: belongs to a serial line (device), not to a TCP host"},
             {srv + "device = \"/dev/ttyS0\"\nunit_id = 248\n" + ds_a, ":22:11: modbus[0].server[0].unit_id = 248:"},
             {srv + "device = \"/dev/ttyS0\"\nunit_id = 0\n"
                    "data_set = [ { name = \"A\", table = \"holding\", count = 1, poll_interval_ms = 100 } ]\n",
              "unit 0 takes broadcast writes only, it cannot be polled"},
             {srv + "device = \"/dev/ttyS0\"\nunit_id = 0\n"
                    "data_set = [ { name = \"A\", table = \"holding\", count = 1, poll_interval_ms = 100 } ]\n",
              ":23:77: modbus[0].server[0].data_set[0].poll_interval_ms = 100: unit 0 takes broadcast writes only"},
             {srv + "device = \"/dev/ttyS0\"\n" + ds_a + srv + "device = \"/dev/ttyS0\"\nbaud = 9600\nunit_id = 2\n" + ds_b,
              ":24:10: modbus[0].server[1].device = \"/dev/ttyS0\": another server on this line has other settings"},
             {srv + "device = \"/dev/ttyS0\"\n" + ds_a +
                  "[[modbus]]\ntask = \"MODBUS2\"\nmailbox = \"MB2_MBX\"\n" + srv + "device = \"/dev/ttyS0\"\n" + ds_b,
              ":27:10: modbus[1].server[0].device = \"/dev/ttyS0\": is the line of Modbus task MODBUS"},
         }) {
        std::ofstream(dir / "bad.toml") << head + b.server;
        proc::Process ct(proc::bin_path("tesmora-ct"), {"build", (dir / "bad.toml").string(), "--out", (dir / "bad").string()});
        EXPECT_EQ(ct.wait_exit(), 1) << b.server;
        EXPECT_NE(ct.err().find(b.error), std::string::npos) << b.server << "\n" << ct.err();
    }
}

}  // namespace

// A Modbus server that goes away, answers slowly, trickles its bytes or
// refuses every read: through each, the real binaries show a status, serve
// the other requests on time, and run again within seconds of the server's
// return, without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e/modbus_fixture.h"

namespace {

using namespace modbus_e2e;

// A triggered read (READ, DONE, ST, V) and a polled data set (POLLED: P,
// PST, polled every `poll_ms`) on one server, whose section gets the fields
// `server`.
std::string two_blocks(const std::string& server, const std::string& poll_ms) {
    std::string d = HEAD;
    for (const char* t : {"REQ", "POLLED", "READ", "DONE"}) d += tag(t, "digital");
    for (const char* t : {"ST", "V", "PST", "P"}) d += tag(t, "analog");
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "REQ"
read_mode = 1
read_trigger = "READ"
read_done_tag = "DONE"
status_tag = "ST"
item = [ { tag = "V", offset = 0, data_type = "word" } ]
[[block_table.block]]
name = "POLLED"
receive_mode = 1
status_tag = "PST"
item = [ { tag = "P", offset = 0, data_type = "word" } ]
)" + MODBUS_TASK + server + fmt::format(R"(
data_set = [
  {{ name = "REQ", table = "holding", start = 0, count = 1 }},
  {{ name = "POLLED", table = "holding", start = 0, count = 1, poll_interval_ms = {} }},
]
)", poll_ms);
    return d;
}

// The next triggered read; the milliseconds its done tag may take follow.
const std::string READ_AGAIN = "set DONE 0\nset READ 0\nset READ 1\nuntil DONE 1 ";

TEST_F(ModbusE2eTest, RequestsToAStoppedServerAreAnsweredWithinTheBackOffWhileItsPollsRun) {
    ServerMap m;
    m.values["holding"] = {{0, {5}}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    const uint16_t port = server.port();
    build(two_blocks("reconnect_max_ms = 1000", "50"), port);
    LiveTask t = live();
    EXPECT_TRUE(t.say("until P 5", "P = 5"));
    EXPECT_TRUE(t.say(READ_AGAIN + "3000", "DONE = 1"));
    server.stop();
    EXPECT_TRUE(t.say("until PST 221", "PST = 221"));
    // Let the back-off grow past the poll interval, as a longer outage does.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(t.say(READ_AGAIN + "2000", "DONE = 1")) << "read " << i;
        EXPECT_TRUE(t.say("get ST", "ST = 221"));
    }
    m.values["holding"] = {{0, {9}}};
    ModbusServer again(write_map(m, "map2.json"));
    ASSERT_TRUE(again.start(port)) << again.err();
    EXPECT_TRUE(t.say("until P 9 5000", "P = 9"));
    EXPECT_TRUE(t.say(READ_AGAIN + "5000", "DONE = 1"));
    EXPECT_TRUE(t.say("get V\nget ST\nget PST", "PST = 0"));
    EXPECT_EQ(t.lines("V = 9"), 1u);
    EXPECT_EQ(t.lines("ST = 0"), 1u);
    EXPECT_EQ(t.quit(), 0);
}

TEST_F(ModbusE2eTest, ASlowServerServesTriggeredReadsBesideAFastPoll) {
    // Every response takes 0.3 s; the poll is due every 0.2 s.
    ModbusServer server = ModbusServer::hostile("slow:0.3");
    ASSERT_TRUE(server.start()) << server.err();
    build(two_blocks("", "200"), server.port());
    LiveTask t = live();
    EXPECT_TRUE(t.say("until P 1234 5000", "P = 1234"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.say(READ_AGAIN + "2000", "DONE = 1")) << "read " << i;
    EXPECT_TRUE(t.say("get V\nget ST", "ST = 0"));
    EXPECT_EQ(t.lines("V = 1234"), 1u);
    EXPECT_EQ(t.quit(), 0);
}

TEST_F(ModbusE2eTest, AResponseThatTricklesInIsBoundedAsAWhole) {
    // One byte every 0.4 s: each byte comes well within the timeout, the
    // whole response (11 bytes) far beyond it.
    ModbusServer server = ModbusServer::hostile("trickle:0.4");
    ASSERT_TRUE(server.start()) << server.err();
    build(two_blocks("response_timeout_ms = 1000", "0"), server.port());
    LiveTask t = live();
    EXPECT_TRUE(t.say("wait 300\nset READ 1\nuntil ST 220 2500", "ST = 220"));
    EXPECT_TRUE(t.say("get V", "V = 0"));
    ASSERT_TRUE(server.signal(SIGUSR1));
    EXPECT_TRUE(t.say(READ_AGAIN + "5000", "DONE = 1"));
    EXPECT_TRUE(t.say("get V\nget ST", "ST = 0"));
    EXPECT_EQ(t.lines("V = 1234"), 1u);
    EXPECT_EQ(t.quit(), 0);
}

TEST_F(ModbusE2eTest, AContinuouslyReadBlockIsNotRetriedFasterThanTheRetryIntervalOnExceptions) {
    ModbusServer server = ModbusServer::hostile("exception:4");
    ASSERT_TRUE(server.start()) << server.err();
    std::string d = HEAD + tag("LOOP", "digital") + tag("ST", "analog") + tag("V", "analog");
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "LOOP"
read_mode = 1
status_tag = "ST"
item = [ { tag = "V", offset = 0, data_type = "word" } ]
)" + MODBUS_TASK + "data_set = [ { name = \"LOOP\", table = \"holding\", start = 0, count = 1 } ]\n";
    build(d, server.port());
    LiveTask t = live();
    EXPECT_TRUE(t.say("until ST 204", "ST = 204"));
    const size_t before = server.said("REQUEST");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // One read a second, and one that may be under way at either end.
    EXPECT_LE(server.said("REQUEST") - before, 5u);
    ASSERT_TRUE(server.signal(SIGUSR1));
    EXPECT_TRUE(t.say("until V 1234 5000", "V = 1234"));
    EXPECT_TRUE(t.say("until ST 0", "ST = 0"));
    EXPECT_EQ(t.quit(), 0);
}

}  // namespace

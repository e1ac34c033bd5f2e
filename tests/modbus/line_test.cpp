// The two ways a register read goes over TCP: libmodbus through the guard's
// relay, and the guard's own read on the link's thread. Both meet the same
// misbehaving server and must come to the same verdict: the same status,
// the same data, and the connection kept or dropped alike.
#include <gtest/gtest.h>
#include <modbus.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modbus/line.h"
#include "support/modbus_server.h"

namespace {

using modbus_test::ModbusServer;

struct Verdict {
    uint16_t status = 0;
    std::vector<uint16_t> regs;
    bool kept = false;  // a second read went on the same connection
};

// Two reads of registers 3 and 4, one after the other, on a line of its own.
Verdict read_twice(ModbusServer& server, bool direct) {
    MbServer s;
    s.port = server.port();
    s.response_timeout_ms = 300;
    MbLine line(s);
    Verdict v;
    // The server prints a connection as it accepts it, before it reads the
    // request: once a read has come back or timed out, its line is there.
    constexpr std::chrono::milliseconds SETTLE{5};
    const size_t connects = server.said("CONNECT", SETTLE);
    for (int round = 0; round < 2; ++round) {
        MbTurn turn(line);
        EXPECT_TRUE(turn);
        if (uint16_t st = line.open(s)) {
            v.status = st;
            return v;
        }
        std::vector<uint16_t> regs(2, 0);
        const int rc = direct ? line.read_registers(false, 3, 2, regs.data())
                              : modbus_read_registers(line.ctx(), 3, 2, regs.data());
        const uint16_t st = line.outcome(rc, 2);
        if (round == 0) {
            v.status = st;
            v.regs = regs;
        }
    }
    v.kept = server.said("CONNECT", SETTLE) - connects == 1;
    return v;
}

struct Case {
    const char* mode;  // of hostile_server.py
    uint16_t status;
    bool kept;
};

// One response: its own server, the relay's reads and the direct ones.
void compare_verdicts(const Case& c) {
    SCOPED_TRACE(c.mode);
    ModbusServer server = ModbusServer::hostile(c.mode);
    ASSERT_TRUE(server.start()) << server.err();
    const Verdict relay = read_twice(server, false);
    const Verdict direct = read_twice(server, true);
    EXPECT_EQ(relay.status, c.status);
    EXPECT_EQ(relay.kept, c.kept);
    EXPECT_EQ(direct.status, relay.status);
    EXPECT_EQ(direct.regs, relay.regs);
    EXPECT_EQ(direct.kept, relay.kept);
    if (c.status == 0) {
        EXPECT_EQ(direct.regs, (std::vector<uint16_t>{1234, 1234}));
    }
}

TEST(ModbusLine, TheDirectReadComesToTheRelaysVerdictOnEveryResponse) {
    // Every response on a thread of its own, so that their servers start and
    // their timeouts run side by side.
    std::vector<std::thread> rows;
    for (const Case& c : {Case{"good", 0, true}, Case{"exception:2", 202, true}, Case{"exception:0", 223, true},
                          Case{"exception:9", 223, true}, Case{"exception:12", 223, true}, Case{"unit:7", 223, true},
                          Case{"protocol:1", 223, true}, Case{"protocol:256", 223, true},
                          Case{"length:0", 223, false}, Case{"length:65535", 223, false},
                          Case{"length:6", 223, false}, Case{"length:8", 220, false}, Case{"count:2", 223, true},
                          Case{"slow:0.6", 220, false}, Case{"trickle:0.1", 220, false}})
        rows.emplace_back(compare_verdicts, c);
    for (std::thread& row : rows) row.join();
}

// A byte count beyond the frame its length field gives: libmodbus waits for
// the bytes the count promises and times out, dropping the connection; the
// direct read has the whole frame and refuses it at once, in step.
TEST(ModbusLine, AByteCountBeyondItsFrameIsRefusedAtOnceByTheDirectRead) {
    ModbusServer server = ModbusServer::hostile("count:6");
    ASSERT_TRUE(server.start()) << server.err();
    const Verdict relay = read_twice(server, false);
    const Verdict direct = read_twice(server, true);
    EXPECT_EQ(relay.status, 220);
    EXPECT_FALSE(relay.kept);
    EXPECT_EQ(direct.status, 223);
    EXPECT_TRUE(direct.kept);
    EXPECT_EQ(direct.regs, relay.regs);
}

}  // namespace

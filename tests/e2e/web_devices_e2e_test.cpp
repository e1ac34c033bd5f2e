// The device view of the real programs: one Modbus task reaching two
// servers, one of them gone. GET /api/devices and /metrics say which one is
// down, per server, not per task mailbox; the simulated partner of the
// example plant is a device of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/modbus_fixture.h"
#include "support/http.h"

namespace {

using namespace modbus_e2e;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Blocks A_IN and B_IN, each polled from a server of its own.
std::string two_servers(uint16_t up_port, uint16_t gone_port) {
    std::string d = HEAD;
    for (const char* t : {"A_IN", "B_IN"}) d += tag(t, "digital");
    for (const char* t : {"AST", "A", "BST", "B"}) d += tag(t, "analog");
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "A_IN"
receive_mode = 1
status_tag = "AST"
item = [ { tag = "A", offset = 0, data_type = "word" } ]
[[block_table.block]]
name = "B_IN"
receive_mode = 1
status_tag = "BST"
item = [ { tag = "B", offset = 0, data_type = "word" } ]
[[modbus]]
task = "MODBUS"
mailbox = "MB_MBX"
)";
    d += fmt::format(R"([[modbus.server]]
name = "meter-a"
host = "127.0.0.1"
port = {}
data_set = [ {{ name = "A_IN", table = "holding", start = 0, count = 1, poll_interval_ms = 50 }} ]
[[modbus.server]]
name = "meter-b"
host = "127.0.0.1"
port = {}
reconnect_max_ms = 500
data_set = [ {{ name = "B_IN", table = "holding", start = 0, count = 1, poll_interval_ms = 50 }} ]
)",
                     up_port, gone_port);
    return d;
}

const json* device(const json& body, const std::string& name) {
    for (const json& d : body["devices"])
        if (d["name"] == name) return &d;
    return nullptr;
}

TEST_F(ModbusE2eTest, TheDeviceViewSaysWhichServerOfATaskIsDown) {
    ServerMap m;
    m.values["holding"] = {{0, {7}}};
    ModbusServer up(write_map(m));
    ASSERT_TRUE(up.start()) << up.err();
    ModbusServer gone(write_map(m, "map2.json"));
    ASSERT_TRUE(gone.start()) << gone.err();
    const uint16_t gone_port = gone.port();
    gone.stop();
    std::string d = two_servers(up.port(), gone_port);
    std::ofstream(dir / "app.toml") << d;
    AppE2eTest::build("app.toml");
    LiveTask t{std::make_unique<proc::Process>(proc::bin_path("tesmora"), args({"--http", "0"}), env(), true)};
    ASSERT_TRUE(t.p->wait_for_output("web view on http://")) << t.p->out() << t.p->err();
    t.p->wait_for_output("/\n");
    const int port = http_test::port_in(t.p->out());
    ASSERT_GT(port, 0);
    // The web view's line ends in a blank one, which LiveTask::say takes for
    // an answer: each reply is waited for by its text.
    for (const auto& [command, reply] : {std::pair{"until A 7", "A = 7\n"}, {"until BST 221", "BST = 221\n"}}) {
        ASSERT_TRUE(t.p->write_input(std::string(command) + "\n"));
        EXPECT_TRUE(t.p->wait_for_output(reply, 10s)) << t.p->out() << t.p->err();
    }

    json body;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        body = json::parse(http_test::request(port, "GET", "/api/devices").body, nullptr, false);
        const json* a = device(body, "meter-a");
        const json* b = device(body, "meter-b");
        if ((a && b && (*a)["state"] == "up" && (*b)["state"] == "down") || std::chrono::steady_clock::now() > until)
            break;
        std::this_thread::sleep_for(50ms);
    }
    const json* a = device(body, "meter-a");
    const json* b = device(body, "meter-b");
    ASSERT_TRUE(a && b) << body;
    EXPECT_EQ((*a)["state"], "up") << body;
    EXPECT_EQ((*a)["kind"], "modbus");
    EXPECT_EQ((*a)["task"], "MODBUS");
    EXPECT_EQ((*a)["address"], "127.0.0.1:" + std::to_string(up.port()));
    EXPECT_EQ((*a)["blocks"], json::array({"A_IN"}));
    EXPECT_TRUE((*a)["last_ok"].is_number_integer()) << *a;
    EXPECT_EQ((*b)["state"], "down") << body;
    EXPECT_TRUE((*b)["last_ok"].is_null()) << *b;
    EXPECT_GT((*b)["errors"].get<long>(), 0) << *b;
    EXPECT_EQ((*b)["blocks"], json::array({"B_IN"}));

    const std::string metrics = http_test::request(port, "GET", "/metrics").body;
    EXPECT_NE(metrics.find("tesmora_connection_up{partner=\"MB_MBX\",device=\"meter-a\"} 1\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("tesmora_connection_up{partner=\"MB_MBX\",device=\"meter-b\"} 0\n"), std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("tesmora_connection_up{partner=\"MB_MBX\"}"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("tesmora_connection_errors_total{partner=\"MB_MBX\",device=\"meter-b\"}"), std::string::npos)
        << metrics;
    EXPECT_EQ(t.quit(), 0);
}

}  // namespace

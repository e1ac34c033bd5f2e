// The quality of a value through the real programs: tesmora with its Modbus
// task, web view and MQTT bridge against a real pymodbus server and a real
// mosquitto. A server down at the start gives no value (no retained
// message, API value null) and bad quality; one lost and back turns the
// kept value bad, then good again; one that stops answering makes it stale.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "e2e/modbus_fixture.h"
#include "support/http.h"
#include "support/mqtt_clients.h"
#include "support/redis_server.h"

namespace {

using namespace modbus_e2e;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string PREFIX = "tesmora/q";

// LOOP is read continuously (V, status ST); TRIG only on READ (W), which
// nobody sets.
std::string description(const std::string& server) {
    std::string d = HEAD;
    for (const char* t : {"LOOP", "TRIG", "READ"}) d += tag(t, "digital");
    for (const char* t : {"ST", "V", "W"}) d += tag(t, "analog");
    d += R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "LOOP"
read_mode = 1
status_tag = "ST"
item = [ { tag = "V", offset = 0, data_type = "word" } ]
[[block_table.block]]
name = "TRIG"
read_mode = 1
read_trigger = "READ"
item = [ { tag = "W", offset = 0, data_type = "word" } ]
)" + MODBUS_TASK + server + R"(
data_set = [
  { name = "LOOP", table = "holding", start = 0, count = 1 },
  { name = "TRIG", table = "holding", start = 1, count = 1 },
]
)";
    return d;
}

class QualityE2eTest : public ModbusE2eTest {
protected:
    mqtt_test::Broker broker;
    int http = 0;

    LiveTask start(std::vector<std::string> extra = {}) {
        std::vector<std::string> a{"--http", "0", "--metrics-tags", "?", "--mqtt", broker.url(), "--mqtt-prefix", PREFIX};
        a.insert(a.end(), extra.begin(), extra.end());
        LiveTask t{std::make_unique<proc::Process>(proc::bin_path("tesmora"), args(a), env(), true)};
        EXPECT_TRUE(t.p->wait_for_output("http://")) << t.p->out() << t.p->err();
        http = http_test::port_in(t.p->out());
        return t;
    }
    json api(const std::string& name) {
        if (http == 0) return json();
        auto r = http_test::request(http, "GET", "/api/tags/" + name);
        return json::parse(r.body, nullptr, false);
    }
    // The API's answer for `name` once `ok` holds of it (or the last one).
    json api_until(const std::string& name, const std::function<bool(const json&)>& ok) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        json j = api(name);
        while (!ok(j) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            j = api(name);
        }
        return j;
    }
    json retained(const std::string& topic) {
        auto r = mqtt_test::retained(broker, topic);
        auto it = r.find(topic);
        return it == r.end() ? json() : json::parse(it->second, nullptr, false);
    }
    json retained_until(const std::string& topic, const std::function<bool(const json&)>& ok) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        json j = retained(topic);
        while (!ok(j) && std::chrono::steady_clock::now() < until) j = retained(topic);
        return j;
    }
    static bool quality_is(const json& j, const char* q) { return j.is_object() && j.value("quality", "") == q; }
};

TEST_F(QualityE2eTest, ADeviceDownAtTheStartGivesNoValueThenItsValuesAreBadKeptAndGoodAgain) {
    ASSERT_TRUE(broker.running()) << broker.error();
    ServerMap m;
    m.values["holding"] = {{0, {5, 6}}};
    ModbusServer probe(write_map(m));
    ASSERT_TRUE(probe.start()) << probe.err();
    const uint16_t port = probe.port();
    probe.stop();
    build(description("reconnect_max_ms = 500"), port);
    LiveTask t = start();

    // Down at the start: bad with the status, and no value anywhere.
    EXPECT_EQ(api_until("ST", [](const json& j) { return j["value"] == 221; })["value"], 221);
    json v = api_until("V", [](const json& j) { return quality_is(j, "bad"); });
    EXPECT_EQ(v.value("quality", ""), "bad") << v.dump();
    EXPECT_EQ(v["status"], 221) << v.dump();
    EXPECT_EQ(v["status_text"], "no connection to the Modbus server") << v.dump();
    EXPECT_TRUE(v["value"].is_null()) << v.dump();
    // Never read: initial, no value.
    json w = api("W");
    EXPECT_EQ(w.value("quality", ""), "initial") << w.dump();
    EXPECT_TRUE(w["value"].is_null()) << w.dump();
    // The bridge is up (its state retained) and has published neither.
    EXPECT_EQ(mqtt_test::retained(broker, PREFIX + "/$state")[PREFIX + "/$state"], "online");
    EXPECT_TRUE(retained(PREFIX + "/V").is_null());
    EXPECT_TRUE(retained(PREFIX + "/W").is_null());
    const std::string metrics = http_test::request(http, "GET", "/metrics").body;
    EXPECT_NE(metrics.find("tesmora_tag_quality{tag=\"V\",quality=\"bad\"} 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("tesmora_tag_quality{tag=\"W\",quality=\"initial\"} 0\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("tesmora_tag_value{tag=\"V\""), std::string::npos) << metrics;

    // The device comes: good, with its value.
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start(port)) << server.err();
    EXPECT_EQ(api_until("V", [](const json& j) { return j["value"] == 5; })["value"], 5);
    v = api_until("V", [](const json& j) { return quality_is(j, "good"); });
    EXPECT_EQ(v["value"], 5) << v.dump();
    EXPECT_FALSE(v.contains("status")) << v.dump();
    json q = retained_until(PREFIX + "/V", [](const json& j) { return quality_is(j, "good"); });
    EXPECT_EQ(q["value"], 5) << q.dump();

    // Lost: the value stays, marked bad with the status, on the API and MQTT.
    server.stop();
    EXPECT_EQ(api_until("ST", [](const json& j) { return j["value"] == 221; })["value"], 221);
    v = api_until("V", [](const json& j) { return quality_is(j, "bad"); });
    EXPECT_EQ(v["value"], 5) << v.dump();
    EXPECT_EQ(v["status"], 221) << v.dump();
    q = retained_until(PREFIX + "/V", [](const json& j) { return quality_is(j, "bad"); });
    EXPECT_EQ(q["value"], 5) << q.dump();
    EXPECT_EQ(q["status"], 221) << q.dump();
    EXPECT_EQ(q["status_text"], "no connection to the Modbus server") << q.dump();

    // Back: good again, without a restart.
    ModbusServer again(write_map(m, "map2.json"));
    ASSERT_TRUE(again.start(port)) << again.err();
    EXPECT_EQ(api_until("ST", [](const json& j) { return j["value"] == 0; })["value"], 0);
    v = api_until("V", [](const json& j) { return quality_is(j, "good"); });
    EXPECT_EQ(v["value"], 5) << v.dump();
    q = retained_until(PREFIX + "/V", [](const json& j) { return quality_is(j, "good"); });
    EXPECT_EQ(q["value"], 5) << q.dump();
    t.p->signal(SIGTERM);
    EXPECT_EQ(t.p->wait_exit(), 0);
}

TEST_F(QualityE2eTest, ABlockNotUpdatedWithinItsBoundIsStaleAndGoodOnceItIsReadAgain) {
    ASSERT_TRUE(broker.running()) << broker.error();
    ServerMap m;
    m.values["holding"] = {{0, {7, 8}}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    // The server answers nothing for longer than the request bound (-RT1)
    // and the Modbus task waits for it longer still.
    build(description("response_timeout_ms = 20000"), server.port());
    LiveTask t = start({"-RT1"});
    EXPECT_EQ(api_until("V", [](const json& j) { return j["value"] == 7; })["value"], 7);
    ASSERT_TRUE(server.signal(SIGSTOP));
    json v = api_until("V", [](const json& j) { return quality_is(j, "stale"); });
    EXPECT_EQ(v.value("quality", ""), "stale") << v.dump();
    EXPECT_EQ(v["status"], 470) << v.dump();
    EXPECT_EQ(v["value"], 7) << v.dump();
    json q = retained_until(PREFIX + "/V", [](const json& j) { return quality_is(j, "stale"); });
    EXPECT_EQ(q["value"], 7) << q.dump();
    EXPECT_EQ(q["status"], 470) << q.dump();
    const std::string metrics = http_test::request(http, "GET", "/metrics").body;
    EXPECT_NE(metrics.find("tesmora_tag_quality{tag=\"V\",quality=\"stale\"} 3\n"), std::string::npos) << metrics;
    ASSERT_TRUE(server.signal(SIGCONT));
    v = api_until("V", [](const json& j) { return quality_is(j, "good"); });
    EXPECT_EQ(v.value("quality", ""), "good") << v.dump();
    t.p->signal(SIGTERM);
    EXPECT_EQ(t.p->wait_exit(), 0);
}

// On a shared kernel: the Modbus task, the task, the web view and the bridge
// each in a process of its own. The quality the task sets travels through
// the Redis server to the other processes; the Modbus task killed is a
// partner gone: the values stay, stale, until it runs again.
TEST_F(QualityE2eTest, OnARedisKernelTheQualityReachesTheOtherProcessesAndAPartnerGoneIsStale) {
    ASSERT_TRUE(broker.running()) << broker.error();
    redis_test::RedisServer redis;
    ASSERT_TRUE(redis.running()) << redis.error();
    const std::string url = redis.url("PLANT");
    ServerMap m;
    m.values["holding"] = {{0, {5, 6}}};
    ModbusServer server(write_map(m));
    ASSERT_TRUE(server.start()) << server.err();
    const uint16_t port = server.port();
    build(description("reconnect_max_ms = 500"), port);
    auto e = env();
    e["TESMORA_REDIS_PASSWORD"] = "";
    e["TESMORA_REDIS_PASSWORD_FILE"] = "";
    proc::Process load(proc::bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", url}, e);
    ASSERT_EQ(load.wait_exit(), 0) << load.out() << load.err();
    auto modbus = std::make_unique<proc::Process>(proc::bin_path("tesmora-modbus"),
                                                  std::vector<std::string>{"--app", app.string(), "--kernel", url}, e);
    ASSERT_TRUE(modbus->wait_for_output("1 Modbus task runs on")) << modbus->out() << modbus->err();
    proc::Process task(proc::bin_path("tesmora"), args({"--kernel", url}), e, true);
    proc::Process web(proc::bin_path("tesmora-web"),
                      {"--app", app.string(), "--kernel", url, "--http", "0", "--metrics-tags", "?"}, e);
    ASSERT_TRUE(web.wait_for_output("http://")) << web.out() << web.err();
    http = http_test::port_in(web.out());
    proc::Process bridge(proc::bin_path("tesmora-mqtt"),
                         {"--app", app.string(), "--kernel", url, "--mqtt", broker.url(), "--mqtt-prefix", PREFIX}, e);

    json v = api_until("V", [](const json& j) { return quality_is(j, "good") && j["value"] == 5; });
    EXPECT_EQ(v["value"], 5) << v.dump();
    EXPECT_EQ(api("W").value("quality", ""), "initial");
    json q = retained_until(PREFIX + "/V", [](const json& j) { return quality_is(j, "good"); });
    EXPECT_EQ(q["value"], 5) << q.dump() << bridge.out() << bridge.err();
    EXPECT_TRUE(retained(PREFIX + "/W").is_null());

    // The device lost: bad, the value kept, in every process.
    server.stop();
    v = api_until("V", [](const json& j) { return quality_is(j, "bad"); });
    EXPECT_EQ(v["status"], 221) << v.dump();
    EXPECT_EQ(v["value"], 5) << v.dump();
    q = retained_until(PREFIX + "/V", [](const json& j) { return quality_is(j, "bad"); });
    EXPECT_EQ(q["value"], 5) << q.dump();
    ModbusServer again(write_map(m, "map2.json"));
    ASSERT_TRUE(again.start(port)) << again.err();
    v = api_until("V", [](const json& j) { return quality_is(j, "good"); });
    EXPECT_EQ(v["value"], 5) << v.dump();

    // The Modbus task gone without a word: its partner is gone, the values old.
    ASSERT_TRUE(modbus->signal(SIGKILL));
    modbus->wait_exit();
    v = api_until("V", [](const json& j) { return quality_is(j, "stale"); });
    EXPECT_EQ(v.value("quality", ""), "stale") << v.dump() << task.out();
    EXPECT_EQ(v["status"], 471) << v.dump();
    EXPECT_EQ(v["value"], 5) << v.dump();
    q = retained_until(PREFIX + "/V", [](const json& j) { return quality_is(j, "stale"); });
    EXPECT_EQ(q["status"], 471) << q.dump();
    modbus = std::make_unique<proc::Process>(proc::bin_path("tesmora-modbus"),
                                             std::vector<std::string>{"--app", app.string(), "--kernel", url}, e);
    ASSERT_TRUE(modbus->wait_for_output("1 Modbus task runs on")) << modbus->out() << modbus->err();
    v = api_until("V", [](const json& j) { return quality_is(j, "good"); });
    EXPECT_EQ(v.value("quality", ""), "good") << v.dump() << task.out();

    for (proc::Process* p : {&bridge, &task, modbus.get()}) {
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait_exit(), 0) << p->out() << p->err();
    }

    // The kernel out of reach: the web view's blocks (what the page's header
    // shows) and metrics say so, and say it is back once it is.
    auto reachable = [&](bool want) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        json b = json::parse(http_test::request(http, "GET", "/api/blocks").body, nullptr, false);
        while (b.value("kernel_reachable", !want) != want && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            b = json::parse(http_test::request(http, "GET", "/api/blocks").body, nullptr, false);
        }
        return b.value("kernel_reachable", !want) == want;
    };
    EXPECT_TRUE(reachable(true));
    redis.stop();
    EXPECT_TRUE(reachable(false));
    EXPECT_NE(http_test::request(http, "GET", "/metrics").body.find("tesmora_kernel_up 0\n"), std::string::npos);
    ASSERT_TRUE(redis.start()) << redis.error();
    EXPECT_TRUE(reachable(true));
    web.signal(SIGTERM);
    EXPECT_EQ(web.wait_exit(), 0) << web.out() << web.err();
}

}  // namespace

// The MQTT bridge through the real programs against a real mosquitto, read
// and written with mosquitto_sub and mosquitto_pub: on the embedded kernel
// (tesmora --mqtt) and on a real redis-server (tesmora-mqtt beside the task,
// the partner in tesmora-partner). A broker stopped and started again, a
// subscriber that reads nothing, a password file and TLS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <sstream>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app_fixture.h"
#include "support/process.h"
#include "support/mqtt_clients.h"
#include "support/redis_server.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;
using proc::Process;
using namespace std::chrono_literals;

// PLANT_IN on PLC1 reads LEVEL (10, -2) on READ_TRIG; PLANT_OUT writes SP
// and SPF on WRITE_TRIG.
const std::string DESCRIPTION = e2e::fixture("mqtt.toml");

const std::string PREFIX = "tesmora/app";

nlohmann::json parse(const std::string& s) { return nlohmann::json::parse(s, nullptr, false); }

// The application on one kernel with the bridge beside it.
class MqttE2e {
public:
    MqttE2e(bool redis, const mqtt_test::Broker& broker) : redis_(redis), broker_(broker) {
        std::ofstream(dir / "app.toml") << DESCRIPTION;
        e2e::build_app(dir / "app.toml", app);
    }

    TempDir tmp{"tesmora_mqtt_e2e"};
    fs::path dir = tmp.path(), app = dir / "app";

    std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
        std::map<std::string, std::string> e = e2e::app_env();
        for (const char* secret : {"TESMORA_MQTT_PASSWORD", "TESMORA_MQTT_PASSWORD_FILE", "TESMORA_REDIS_PASSWORD",
                                   "TESMORA_REDIS_PASSWORD_FILE"})
            e[secret] = "";
        for (auto& [k, v] : more) e[k] = v;
        return e;
    }

    // Starts everything; `mqtt`: the bridge's options; false with a test failure when something did not come up.
    bool start(std::vector<std::string> mqtt, std::map<std::string, std::string> more_env = {},
               const std::string& wait_for = "connected") {
        if (!redis_) {
            std::vector<std::string> args{"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR, "-d"};
            args.insert(args.end(), mqtt.begin(), mqtt.end());
            task_ = std::make_unique<Process>(proc::bin_path("tesmora"), args, env(more_env), true);
            EXPECT_TRUE(task_->wait_for_output("RUN")) << task_->out() << task_->err();
            bridge_ = task_.get();
            console_ = task_.get();
        } else {
            server_ = std::make_unique<redis_test::RedisServer>();
            EXPECT_TRUE(server_->running()) << server_->error();
            url_ = server_->url("PLANT");
            Process load(proc::bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", url_}, env());
            EXPECT_EQ(load.wait_exit(), 0) << load.out() << load.err();
            partner_ = std::make_unique<Process>(proc::bin_path("tesmora-partner"),
                                                 std::vector<std::string>{"--app", app.string(), "--kernel", url_},
                                                 env(), true);
            EXPECT_TRUE(partner_->wait_for_output("runs as task")) << partner_->out() << partner_->err();
            task_ = std::make_unique<Process>(proc::bin_path("tesmora"),
                                              std::vector<std::string>{"--app", app.string(), "--platform",
                                                                       TESMORA_PLATFORM_DIR, "--kernel", url_, "-d"},
                                              env());
            EXPECT_TRUE(task_->wait_for_output("RUN")) << task_->out() << task_->err();
            std::vector<std::string> args{"--app", app.string(), "--kernel", url_};
            args.insert(args.end(), mqtt.begin(), mqtt.end());
            mqtt_ = std::make_unique<Process>(proc::bin_path("tesmora-mqtt"), args, env(more_env));
            bridge_ = mqtt_.get();
            console_ = partner_.get();
        }
        // A trigger set before its block was answered would find the block not ready.
        for (const char* block : {"Block PLANT_IN answered", "Block PLANT_OUT answered"})
            EXPECT_TRUE(task_->wait_for_output(block)) << task_->out() << task_->err();
        bool up = bridge_->wait_for_output(wait_for);
        EXPECT_TRUE(up) << bridge_->out() << bridge_->err();
        return up && !::testing::Test::HasFailure();
    }
    bool start_default(std::vector<std::string> more = {}) {
        std::vector<std::string> mqtt{"--mqtt", broker_.url(), "--mqtt-writable", "SP*", "--mqtt-writable",
                                      "WRITE_TRIG", "--mqtt-writable", "READ_TRIG", "--mqtt-writable", "TEXT"};
        mqtt.insert(mqtt.end(), more.begin(), more.end());
        return start(mqtt);
    }

    // Console commands: tesmora's own on the embedded kernel, the partner
    // program's on Redis (both have the partner's memory).
    bool command(const std::string& line) { return console_->write_input(line + "\n"); }
    Process& console() { return *console_; }
    Process& bridge() { return *bridge_; }

    // Waits until the broker retains `topic` with a value for which `ok` holds; the payload.
    nlohmann::json retained_until(const std::string& topic, const std::function<bool(const nlohmann::json&)>& ok,
                                  const std::string& user = "", const std::string& password = "") {
        const auto until = proc::Clock::now() + proc::DEADLINE;
        nlohmann::json last;
        while (proc::Clock::now() < until) {
            auto r = mqtt_test::retained(broker_, topic, user, password);
            if (auto it = r.find(topic); it != r.end()) {
                last = parse(it->second);
                if (!last.is_discarded() && last.is_object() && ok(last.value("value", nlohmann::json()))) return last;
            }
        }
        ADD_FAILURE() << topic << " never retained the awaited value; last: " << last.dump();
        return last;
    }
    nlohmann::json retained_value(const std::string& topic, const nlohmann::json& want) {
        return retained_until(topic, [&](const nlohmann::json& v) { return v == want; });
    }

    // The console's answer to `get NAME`.
    bool shows(const std::string& name, const std::string& value) {
        command("get " + name);
        return console_->wait_for_output(name + " = " + value + "\n");
    }

    // Stops everything with SIGTERM; the bridge's exit status.
    std::optional<int> stop() {
        std::optional<int> st;
        if (mqtt_) {
            mqtt_->signal(SIGTERM);
            st = mqtt_->wait_exit();
        }
        if (task_) {
            task_->signal(SIGTERM);
            auto t = task_->wait_exit();
            if (!mqtt_) st = t;
        }
        if (partner_) {
            partner_->signal(SIGTERM);
            partner_->wait_exit();
        }
        return st;
    }

private:
    bool redis_;
    const mqtt_test::Broker& broker_;
    std::unique_ptr<redis_test::RedisServer> server_;
    std::string url_;
    std::unique_ptr<Process> task_, partner_, mqtt_;
    Process* bridge_ = nullptr;
    Process* console_ = nullptr;
};

class MqttKernels : public ::testing::TestWithParam<bool> {
protected:
    mqtt_test::Broker broker;
    MqttE2e run{GetParam(), broker};
    void SetUp() override { ASSERT_TRUE(broker.running()) << broker.error(); }
};

INSTANTIATE_TEST_SUITE_P(Kernel, MqttKernels, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Embedded"; });

TEST_P(MqttKernels, ChangesArriveRetainedWithTheDocumentedPayload) {
    ASSERT_TRUE(run.start_default());
    // On connecting, every tag that has a value once; none for a tag not read yet (no 0 as if measured).
    ASSERT_TRUE(run.command("set COUNT 5"));
    EXPECT_EQ(run.retained_value(PREFIX + "/COUNT", 5).value("quality", ""), "good");
    EXPECT_EQ(mqtt_test::retained(broker, PREFIX + "/LEVEL/#").count(PREFIX + "/LEVEL/1"), 0u);
    EXPECT_EQ(mqtt_test::retained(broker, PREFIX + "/$state")[PREFIX + "/$state"], "online");
    ASSERT_TRUE(run.command("set READ_TRIG 1"));
    ASSERT_TRUE(run.shows("READ_TRIG", "1")) << run.console().out();
    ASSERT_TRUE(run.retained_value(PREFIX + "/READ_TRIG", 1).is_object());
    ASSERT_TRUE(run.shows("LEVEL[1]", "-2")) << run.console().out();
    auto level = run.retained_value(PREFIX + "/LEVEL/1", -2);
    EXPECT_EQ(level["type"], "analog");
    EXPECT_EQ(level["writer"], "TESMORA");
    EXPECT_TRUE(mqtt_test::is_iso_time(level.value("time", ""))) << level.dump();
    EXPECT_EQ(run.retained_value(PREFIX + "/LEVEL/0", 10)["writer"], "TESMORA");
    EXPECT_EQ(run.retained_value(PREFIX + "/READ_DONE", 1)["type"], "digital");
    EXPECT_EQ(run.stop(), 0);
    EXPECT_EQ(mqtt_test::retained(broker, PREFIX + "/$state")[PREFIX + "/$state"], "offline");
}

TEST_P(MqttKernels, TheLastWillSaysOfflineWhenTheBridgeDies) {
    ASSERT_TRUE(run.start_default());
    // The retained state, once it is `want` or the deadline passed.
    auto state_becomes = [&](const std::string& want) {
        const auto until = proc::Clock::now() + proc::DEADLINE;
        std::string state;
        while (state != want && proc::Clock::now() < until)
            state = mqtt_test::retained(broker, PREFIX + "/$state")[PREFIX + "/$state"];
        return state;
    };
    // The bridge says it is online once its connection is up, which may come
    // a little after the programs are running.
    ASSERT_EQ(state_becomes("online"), "online");
    ASSERT_TRUE(run.bridge().signal(SIGKILL));
    EXPECT_EQ(state_becomes("offline"), "offline");
    run.stop();
}

TEST_P(MqttKernels, AWriteThroughSetReachesTheTagAndThePartnersBlock) {
    ASSERT_TRUE(run.start_default());
    EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/SP/0/set", "4660"), 0);
    EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/SP/1/set", R"({"value": -1})"), 0);
    EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/SPF/set", "2.5"), 0);
    EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/TEXT/set", R"("  two words ")"), 0);
    EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/WRITE_TRIG/set", "true"), 0);
    EXPECT_EQ(run.retained_value(PREFIX + "/WRITE_DONE", 1)["writer"], "TESMORA");
    ASSERT_TRUE(run.command("mem PLANT_OUT"));
    EXPECT_TRUE(run.console().wait_for_output("mem PLANT_OUT 0 4 = 12 34 FF FF 40 20 00 00\n")) << run.console().out();
    EXPECT_TRUE(run.shows("TEXT", "\"  two words \""));
    auto sp = run.retained_value(PREFIX + "/SP/0", 4660);
    EXPECT_EQ(sp["writer"], "MQTT");
    EXPECT_EQ(run.retained_value(PREFIX + "/SPF", 2.5)["type"], "float");
    EXPECT_EQ(run.stop(), 0);
}

TEST_P(MqttKernels, WritesToOtherTagsAndBadPayloadsAreRefusedAndChangeNothing) {
    ASSERT_TRUE(run.start_default());
    Process errors(mqtt_test::which("mosquitto_sub"), [&] {
        auto a = broker.client_args();
        a.insert(a.end(), {"-t", PREFIX + "/$errors", "-C", "5", "-W", "30", "-F", "%r %p"});
        return a;
    }());
    std::this_thread::sleep_for(300ms);  // subscribed before the refusals
    const std::pair<const char*, const char*> refused[] = {
        {"/LEVEL/0/set", "5"},        {"/SP/0/set", "abc"}, {"/SP/1/set", "[1, 2]"},
        {"/SP/0/set", "40000"},       {"/NOPE/set", "1"},
    };
    for (const auto& [topic, payload] : refused) EXPECT_EQ(mqtt_test::publish(broker, PREFIX + topic, payload), 0);
    ASSERT_EQ(errors.wait_exit(), 0) << errors.out() << errors.err();
    const std::string reasons[] = {"tag LEVEL[0] is not writable", "SP[0]: an analog tag takes an integer, not 'abc'",
                                   "SP[1]: a JSON array is not a value", "SP[0]: '40000' is outside the analog range", "no tag NOPE"};
    std::istringstream lines(errors.out());
    std::string line;
    for (size_t i = 0; i < std::size(reasons); ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << errors.out();
        // Delivered live: not from the broker's retained store, which keeps the last.
        ASSERT_EQ(line.substr(0, 2), "0 ") << line;
        auto j = parse(line.substr(2));
        EXPECT_EQ(j["topic"], PREFIX + refused[i].first) << line;
        EXPECT_NE(j.value("reason", "").find(reasons[i]), std::string::npos) << line;
        EXPECT_TRUE(run.bridge().wait_for_output("write refused on " + PREFIX + refused[i].first + ": " + reasons[i]))
            << run.bridge().out();
    }
    EXPECT_EQ(parse(mqtt_test::retained(broker, PREFIX + "/$errors")[PREFIX + "/$errors"])["topic"],
              PREFIX + "/NOPE/set");
    EXPECT_TRUE(run.shows("LEVEL[0]", "0"));
    EXPECT_TRUE(run.shows("SP[0]", "0"));
    EXPECT_TRUE(run.shows("SP[1]", "0"));
    EXPECT_EQ(run.stop(), 0);
}

// A block's done tags are the task's handshake: no pattern makes them
// writable, on the bridge in the task's process or in its own.
TEST_P(MqttKernels, ABlocksDoneTagsAreNeverWritable) {
    ASSERT_TRUE(run.start({"--mqtt", broker.url(), "--mqtt-writable", "*"}));
    Process errors(mqtt_test::which("mosquitto_sub"), [&] {
        auto a = broker.client_args();
        a.insert(a.end(), {"-t", PREFIX + "/$errors", "-C", "2", "-W", "30", "-F", "%p"});
        return a;
    }());
    std::this_thread::sleep_for(300ms);  // subscribed before the refusals
    for (const char* tag : {"READ_DONE", "WRITE_DONE"})
        EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/" + tag + "/set", "1"), 0);
    ASSERT_EQ(errors.wait_exit(), 0) << errors.out() << errors.err();
    EXPECT_NE(errors.out().find("tag READ_DONE is not writable"), std::string::npos) << errors.out();
    EXPECT_NE(errors.out().find("tag WRITE_DONE is not writable"), std::string::npos) << errors.out();
    EXPECT_TRUE(run.shows("WRITE_DONE", "0"));
    // What the pattern names besides is taken.
    EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/SPF/set", "1.5"), 0);
    EXPECT_EQ(run.retained_value(PREFIX + "/SPF", 1.5)["writer"], "MQTT");
    EXPECT_EQ(run.stop(), 0);
}

TEST_P(MqttKernels, ABrokerStoppedAndStartedAgainGetsTheLatestValuesAndNoneOlder) {
    ASSERT_TRUE(run.start_default());
    ASSERT_TRUE(run.command("set COUNT 1"));
    run.retained_value(PREFIX + "/COUNT", 1);
    broker.stop();
    ASSERT_TRUE(run.bridge().wait_for_output("connection lost")) << run.bridge().out();
    for (int i = 2; i <= 200; ++i) ASSERT_TRUE(run.command("set COUNT " + std::to_string(i)));
    ASSERT_TRUE(run.shows("COUNT", "200"));
    ASSERT_TRUE(broker.start()) << broker.error();
    // Everything on COUNT from the broker's new start on, until the latest.
    auto args = broker.client_args();
    args.insert(args.end(), {"-t", PREFIX + "/COUNT", "-W", "30", "-F", "%p"});
    Process sub(mqtt_test::which("mosquitto_sub"), args);
    ASSERT_TRUE(run.bridge().wait_for_output("connection back")) << run.bridge().out();
    ASSERT_TRUE(sub.wait_for_output("\"value\":200")) << sub.out();
    std::istringstream lines(sub.out());
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(parse(line)["value"], 200) << line;
    const std::string out = run.bridge().out();
    EXPECT_EQ(out.find("connection lost"), out.rfind("connection lost")) << out;
    EXPECT_EQ(out.find("connection back"), out.rfind("connection back")) << out;
    EXPECT_EQ(run.stop(), 0);
}

TEST_P(MqttKernels, ASubscriberThatReadsNothingHoldsNeitherTheTaskNorOthers) {
    ASSERT_TRUE(run.start_default());
    auto args = broker.client_args();
    args.insert(args.end(), {"-t", PREFIX + "/#", "-q", "1"});
    Process stuck(mqtt_test::which("mosquitto_sub"), args);
    ASSERT_TRUE(stuck.wait_for_output("online")) << stuck.err();
    ASSERT_TRUE(stuck.signal(SIGSTOP));
    const std::string text(190, 'x');
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(run.command("set TEXT \"" + std::to_string(i) + text + "\""));
    ASSERT_TRUE(run.command("set COUNT 777"));
    // The task still exchanges with its partner, and another subscriber sees the latest.
    ASSERT_TRUE(run.command("set READ_TRIG 1"));
    run.retained_value(PREFIX + "/READ_DONE", 1);
    run.retained_value(PREFIX + "/COUNT", 777);
    run.retained_until(PREFIX + "/TEXT", [&](const nlohmann::json& v) { return v == "2999" + text; });
    stuck.signal(SIGCONT);
    EXPECT_EQ(run.stop(), 0);
}

TEST(MqttE2eTest, ARetainedWriteWaitingAtTheBrokerIsRefused) {
    mqtt_test::Broker broker;
    ASSERT_TRUE(broker.running()) << broker.error();
    ASSERT_EQ(mqtt_test::publish(broker, PREFIX + "/SP/0/set", "7", true), 0);
    MqttE2e run(false, broker);
    ASSERT_TRUE(run.start_default());
    EXPECT_TRUE(run.bridge().wait_for_output("write refused on " + PREFIX +
                                             "/SP/0/set: a retained write is not taken (it may be old)"))
        << run.bridge().out();
    EXPECT_TRUE(run.shows("SP[0]", "0"));
    EXPECT_EQ(run.stop(), 0);
}

TEST(MqttE2eTest, APasswordFileLetsTheBridgeInAndAWrongPasswordIsRefused) {
    mqtt_test::Broker broker({{{"plant", "s3cret-pw"}}, false});
    ASSERT_TRUE(broker.running()) << broker.error();
    MqttE2e run(false, broker);
    TempDir pw("tesmora_mqtt_pw");
    const std::string file = pw.write("pw", "s3cret-pw\n").string();
    ASSERT_TRUE(run.start({"--mqtt", broker.url("plant")}, {{"TESMORA_MQTT_PASSWORD_FILE", file}}));
    // A value from its source: its first write goes out, the zero it held too.
    ASSERT_TRUE(run.command("set LEVEL[0] 0"));
    auto r = run.retained_until(PREFIX + "/LEVEL/0", [](const nlohmann::json& v) { return v == 0; }, "plant",
                                "s3cret-pw");
    EXPECT_EQ(r["type"], "analog");
    EXPECT_EQ(run.stop(), 0);
    EXPECT_EQ(run.bridge().out().find("s3cret"), std::string::npos);

    MqttE2e wrong(false, broker);
    ASSERT_TRUE(wrong.start({"--mqtt", broker.url("plant")}, {{"TESMORA_MQTT_PASSWORD", "guess"}}, "cannot connect"));
    EXPECT_NE(wrong.bridge().out().find("refused"), std::string::npos) << wrong.bridge().out();
    EXPECT_EQ(wrong.stop(), 0);
}

TEST(MqttE2eTest, ABrokerWithATestCertificateIsReachedOverTls) {
    mqtt_test::Broker broker({{}, true});
    ASSERT_TRUE(broker.running()) << broker.error();
    MqttE2e run(false, broker);
    ASSERT_TRUE(run.start({"--mqtt", broker.url(), "--mqtt-ca", broker.ca(), "--mqtt-writable", "COUNT"}));
    EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/COUNT/set", "-5"), 0);
    EXPECT_EQ(run.retained_value(PREFIX + "/COUNT", -5)["writer"], "MQTT");
    EXPECT_EQ(run.stop(), 0);

    // Without the authority that signed it, the broker's certificate is not trusted.
    MqttE2e untrusted(false, broker);
    ASSERT_TRUE(untrusted.start({"--mqtt", broker.url()}, {}, "cannot connect"));
    EXPECT_EQ(untrusted.stop(), 0);
}

TEST(MqttE2eTest, ATlsRefusalNamesItsCause) {
    struct Case {
        const char* what;
        mqtt_test::BrokerSetup setup;
        bool ca;  // --mqtt-ca names the authority that signed the broker's certificate
        const char* says;
    };
    const Case cases[] = {
        {"untrusted", {{}, true}, false,
         "TLS: the broker's certificate is not trusted: no authority of the system's (/etc/ssl/certs; --mqtt-ca "
         "names others) signed it"},
        {"another host", {{}, true, "DNS:broker.example"}, true,
         "TLS: the broker's certificate does not name the host 127.0.0.1"},
        {"expired", {{}, true, "IP:127.0.0.1", -1}, true, "TLS: the broker's certificate expired on 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mqtt_test::Broker broker(c.setup);
        ASSERT_TRUE(broker.running()) << broker.error();
        MqttE2e run(false, broker);
        std::vector<std::string> args{"--mqtt", broker.url()};
        if (c.ca) args.insert(args.end(), {"--mqtt-ca", broker.ca()});
        ASSERT_TRUE(run.start(args, {}, "cannot connect"));
        EXPECT_TRUE(run.bridge().wait_for_output(c.says)) << run.bridge().out();
        EXPECT_EQ(run.bridge().out().find("A TLS error occurred"), std::string::npos) << run.bridge().out();
        EXPECT_EQ(run.stop(), 0);
    }
}

TEST(MqttE2eTest, BadOptionsEndWithAUsageErrorAndNeverEchoAPassword) {
    TempDir tmp("tesmora_mqtt_usage");
    struct Case {
        const char* program;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"tesmora", {"--mqtt", "mqtt://plant:hunter2@127.0.0.1"}, "does not belong in the broker URL"},
        {"tesmora-mqtt", {"--app", tmp.str(), "--kernel", "unix:/none/X", "--mqtt", "mqtt://plant:hunter2@h"},
         "does not belong in the broker URL"},
        {"tesmora", {"--mqtt-qos", "5"}, "0, 1 or 2"},
        {"tesmora", {"--mqtt", "mqtt://h", "--mqtt-ca", "/etc/hostname"}, "mqtts://"},
        {"tesmora", {"--mqtt-writable", "X"}, "need --mqtt URL"},
        {"tesmora-mqtt", {"--app", tmp.str(), "--kernel", "unix:/none/X"}, "--mqtt URL is required"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--app", tmp.str(), "--platform", TESMORA_PLATFORM_DIR};
        if (std::string(c.program) != "tesmora") args.clear();
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process p(proc::bin_path(c.program), args, {{"TESMORA_MQTT_PASSWORD", ""}, {"TESMORA_MQTT_PASSWORD_FILE", ""}});
        EXPECT_EQ(p.wait_exit(), 2) << c.program << " " << c.args.back() << ": " << p.err();
        EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find("hunter2"), std::string::npos) << p.err();
    }
    for (const char* program : {"tesmora", "tesmora-mqtt"}) {
        Process help(proc::bin_path(program), {"--help"});
        EXPECT_EQ(help.wait_exit(), 0);
        for (const char* option : {"--mqtt URL", "--mqtt-ca", "--mqtt-publish", "--mqtt-writable", "--mqtt-prefix",
                                   "--mqtt-qos", "TESMORA_MQTT_PASSWORD_FILE"})
            EXPECT_NE(help.out().find(option), std::string::npos) << program << " " << option;
    }
}

// Publishes the content of a file with mosquitto_pub (a payload longer than an argument can be); its exit status.
int publish_file(const mqtt_test::Broker& broker, const std::string& topic, const std::string& file) {
    auto args = broker.client_args();
    args.insert(args.end(), {"-t", topic, "-f", file, "-q", "1"});
    Process pub(mqtt_test::which("mosquitto_pub"), args);
    auto rc = pub.wait_exit();
    return rc ? *rc : -1;
}

TEST(MqttE2eTest, RefusedPayloadsAreShownCutAndEscapedAndReadAsTheConsoleReadsThem) {
    mqtt_test::Broker broker;
    ASSERT_TRUE(broker.running()) << broker.error();
    MqttE2e run(false, broker);
    ASSERT_TRUE(run.start_default());
    const std::string refused = "mqtt: write refused on " + PREFIX;
    // 300 000 digits: the line and the retained refusal say how long it was, not all of it.
    const std::string digits = run.tmp.path() / "digits";
    std::ofstream(digits) << std::string(300000, '7');
    ASSERT_EQ(publish_file(broker, PREFIX + "/SP/0/set", digits), 0);
    const std::string cut = "SP[0]: an analog tag takes an integer, not '" + std::string(40, '7') + "... (300000 bytes)'";
    ASSERT_TRUE(run.bridge().wait_for_output(refused + "/SP/0/set: " + cut + "\n")) << run.bridge().out().size();
    // The retained refusal goes out after the line.
    std::string error;
    for (const auto until = proc::Clock::now() + proc::DEADLINE; proc::Clock::now() < until;) {
        error = mqtt_test::retained(broker, PREFIX + "/$errors")[PREFIX + "/$errors"];
        const auto j = parse(error);
        if (j.is_object() && j.value("reason", "").find(cut) != std::string::npos) break;
    }
    EXPECT_LT(error.size(), 400u);
    EXPECT_NE(error.find(cut), std::string::npos) << error;
    // Control characters do not reach the output as they are.
    EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/SP/1/set", "\x1b]0;owned\x07\x1b[2J"), 0);
    EXPECT_TRUE(run.bridge().wait_for_output(refused + "/SP/1/set: SP[1]: an analog tag takes an integer, not "
                                             "'\\x1b]0;owned\\x07\\x1b[2J'\n"))
        << run.bridge().out();
    // A text that is not UTF-8 is not written.
    EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/TEXT/set", "\xff\xfe"), 0);
    EXPECT_TRUE(run.bridge().wait_for_output(refused + "/TEXT/set: TEXT: the payload is not UTF-8 text (byte 0xff at 0)\n"))
        << run.bridge().out();
    // A JSON string is a quoted text, which an analog tag refuses on the console too.
    EXPECT_EQ(mqtt_test::publish(broker, PREFIX + "/SP/0/set", "\"10\""), 0);
    const std::string quoted = "SP[0]: an analog tag takes an integer, not '\"10\"'\n";
    EXPECT_TRUE(run.bridge().wait_for_output(refused + "/SP/0/set: " + quoted)) << run.bridge().out();
    ASSERT_TRUE(run.command("set SP[0] \"10\""));
    EXPECT_TRUE(run.console().wait_for_output("error: " + quoted)) << run.console().out();
    EXPECT_EQ(run.bridge().out().find_first_of("\x1b\x07"), std::string::npos);
    EXPECT_TRUE(run.shows("SP[0]", "0"));
    EXPECT_TRUE(run.shows("SP[1]", "0"));
    EXPECT_TRUE(run.shows("TEXT", "\"\""));
    EXPECT_EQ(run.stop(), 0);
}

TEST(MqttE2eTest, APrefixNoTopicCanCarryAndOptionsWithoutABrokerEndWithAUsageError) {
    TempDir tmp("tesmora_mqtt_prefix");
    const fs::path plus = tmp.path() / "a+b";
    fs::create_directories(plus);
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* says;
    };
    const std::string kernel = "unix:/none/X";
    const Case cases[] = {
        {"tesmora", {"--mqtt", "mqtt://h", "--mqtt-prefix", "pl\tant"}, {}, "'pl\\x09ant' (--mqtt-prefix) holds a control"},
        {"tesmora", {"--mqtt", "mqtt://h", "--mqtt-prefix", "pl\xff" "ant"}, {}, "'pl\\xffant' (--mqtt-prefix) holds"},
        {"tesmora-mqtt", {"--app", tmp.str(), "--kernel", kernel, "--mqtt", "mqtt://h", "--mqtt-prefix", "pl\tant"}, {},
         "'pl\\x09ant' (--mqtt-prefix) holds a control"},
        {"tesmora", {"--mqtt", "mqtt://h"}, {{"FLNAME", "pl\tant"}}, "'tesmora/pl\\x09ant' (the default: tesmora/ and $FLNAME)"},
        {"tesmora-mqtt", {"--app", plus.string(), "--kernel", kernel, "--mqtt", "mqtt://h"}, {},
         "'tesmora/a+b' (the default: tesmora/ and the application directory's name)"},
        {"tesmora", {"--mqtt-qos", "1"}, {}, "--mqtt-qos is given without a broker"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--app", tmp.str(), "--platform", TESMORA_PLATFORM_DIR};
        if (std::string(c.program) != "tesmora") args.clear();
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::map<std::string, std::string> env{{"TESMORA_MQTT_PASSWORD", ""}, {"TESMORA_MQTT_PASSWORD_FILE", ""}};
        env.insert(c.env.begin(), c.env.end());
        Process p(proc::bin_path(c.program), args, env);
        EXPECT_EQ(p.wait_exit(), 2) << c.program << " " << c.args.back() << ": " << p.err();
        EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find('\t'), std::string::npos) << p.err();
    }
}

}  // namespace

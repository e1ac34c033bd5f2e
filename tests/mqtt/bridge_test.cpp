// The bridge in this process on the embedded kernel against a real broker:
// changes made while the broker is away are coalesced per tag and the latest
// goes out once it is back; a stop says offline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

#include "embedded/embedded.h"
#include "mqtt/bridge.h"
#include "support/mqtt_clients.h"

namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

class BridgeTest : public ::testing::Test {
protected:
    EmbeddedKernel k;
    ChangeHub hub{k};
    mqtt_test::Broker broker;
    std::mutex mutex;
    std::vector<std::string> lines;
    TagRef level, total, text;

    void SetUp() override {
        ASSERT_TRUE(broker.running()) << broker.error();
        level = k.add_tag("LEVEL", TT_ANALOG, 2);
        total = k.add_tag("TOTAL", TT_LONG);
        text = k.add_tag("TEXT", TT_MESSAGE, 1, 20);
        k.add_tag("MBX", TT_MAILBOX);
    }

    std::unique_ptr<MqttBridge> bridge(std::vector<std::string> publish = {}) {
        MqttOptions o;
        o.url = broker.url();
        o.publish = std::move(publish);
        std::string why;
        EXPECT_EQ(mqtt_check_options(o, "unit", &why), 0) << why;
        auto b = std::make_unique<MqttBridge>(hub, o, [this](const std::string& line) {
            std::lock_guard lk(mutex);
            lines.push_back(line);
        });
        EXPECT_EQ(b->start(), "");
        return b;
    }
    size_t count_lines(const std::string& part) {
        std::lock_guard lk(mutex);
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    static nlohmann::json value_of(const std::map<std::string, std::string>& r, const std::string& topic) {
        auto it = r.find(topic);
        if (it == r.end()) return nullptr;
        return nlohmann::json::parse(it->second, nullptr, false).value("value", nlohmann::json());
    }
};

TEST_F(BridgeTest, ChangesWhileTheBrokerIsAwayAreCoalescedAndTheLatestGoesOut) {
    auto b = bridge();
    ASSERT_TRUE(eventually([&] { return b->stats().connected; }));
    EXPECT_EQ(b->size(), 4u);  // LEVEL[0], LEVEL[1], TOTAL, TEXT: no mailbox
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 5; }));  // $state and every tag
    broker.stop();
    ASSERT_TRUE(eventually([&] { return count_lines("connection lost") == 1; }));
    const uint64_t before = b->stats().published;
    const TagRef second{TT_ANALOG, static_cast<uint16_t>(level.index + 1)};
    for (int32_t i = 1; i <= 20000; ++i) {
        k.poke(total, KnValue(std::in_place_type<int32_t>, i));
        k.poke(second, KnValue(std::in_place_type<int16_t>, static_cast<int16_t>(i % 1000)));
    }
    // Longer than a few back-off steps: still one report.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(count_lines("connection lost"), 1u);
    ASSERT_TRUE(broker.start()) << broker.error();
    ASSERT_TRUE(eventually([&] { return count_lines("connection back") == 1; }));
    ASSERT_TRUE(eventually([&] { return b->stats().published >= before + 4; }));
    auto r = mqtt_test::retained(broker, "tesmora/unit/#");
    EXPECT_EQ(value_of(r, "tesmora/unit/TOTAL"), 20000);
    EXPECT_EQ(value_of(r, "tesmora/unit/LEVEL/1"), 0);
    EXPECT_EQ(value_of(r, "tesmora/unit/LEVEL/0"), 0);
    EXPECT_EQ(r["tesmora/unit/$state"], "online");
    // Every tag once on the new connection, not a message per change.
    EXPECT_EQ(b->stats().published, before + 4);
    b->stop();
    EXPECT_EQ(mqtt_test::retained(broker, "tesmora/unit/$state")["tesmora/unit/$state"], "offline");
}

TEST_F(BridgeTest, OnlyTheNamedTagsArePublished) {
    auto b = bridge({"LEVEL*"});
    EXPECT_EQ(b->size(), 2u);
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 3; }));
    k.poke(total, KnValue(std::in_place_type<int32_t>, 5));
    k.poke(level, KnValue(std::in_place_type<int16_t>, int16_t{-3}));
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 4; }));
    auto r = mqtt_test::retained(broker, "tesmora/unit/#");
    EXPECT_EQ(value_of(r, "tesmora/unit/LEVEL/0"), -3);
    EXPECT_EQ(r.count("tesmora/unit/TOTAL"), 0u);
}

TEST_F(BridgeTest, NoBrokerAtTheStartIsReportedOnceAndTriedAgain) {
    broker.stop();
    auto b = bridge();
    ASSERT_TRUE(eventually([&] { return count_lines("cannot connect") == 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_lines("cannot connect"), 1u);
    k.poke(text, KnValue(std::string("after")));
    ASSERT_TRUE(broker.start()) << broker.error();
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 5; }));
    EXPECT_EQ(value_of(mqtt_test::retained(broker, "tesmora/unit/TEXT"), "tesmora/unit/TEXT"), "after");
    EXPECT_EQ(count_lines("connection back"), 1u);
}

}  // namespace

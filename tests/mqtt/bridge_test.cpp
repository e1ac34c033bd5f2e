// The bridge in this process on the embedded kernel against a real broker:
// changes made while the broker is away are coalesced per tag and the latest
// goes out once it is back; a stop says offline.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "embedded/embedded.h"
#include "mqtt/bridge.h"
#include "support/mqtt_clients.h"
#include "support/scoped.h"

namespace {

using namespace std::chrono_literals;

// Polls f about every 10 ms until it holds or the limit passes, then asks one last time, so that a
// condition met during the final sleep still counts. f runs many times and should do no more than
// look.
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
    // Built on k and handed to the bridge, so both are declared before it. The bridges themselves
    // are locals of the tests and are gone before these members, which their log callback uses.
    ChangeHub hub{k};
    mqtt_test::Broker broker;
    // Guards lines, which the bridge's callback appends to while a test counts.
    std::mutex mutex;
    std::vector<std::string> lines;
    TagRef level, total, text;

    void SetUp() override {
        ASSERT_TRUE(broker.running()) << broker.error();
        // Two tags under one name: add_tag gives the first, and the second has the next index.
        // That is how the tests reach LEVEL[1].
        level = k.add_tag("LEVEL", TT_ANALOG, 2);
        total = k.add_tag("TOTAL", TT_LONG);
        text = k.add_tag("TEXT", TT_MESSAGE, 1, 20);
        k.add_tag("MBX", TT_MAILBOX);
        // Written once, as by their source: the bridge publishes no tag before it has a value.
        k.poke(level, KnValue(std::in_place_type<int16_t>, int16_t{0}));
        k.poke(TagRef{TT_ANALOG, static_cast<uint16_t>(level.index + 1)}, KnValue(std::in_place_type<int16_t>, int16_t{0}));
        k.poke(total, KnValue(std::in_place_type<int32_t>, 0));
        k.poke(text, KnValue(std::in_place_type<std::string>));
    }

    // An empty list publishes whatever tag can have a topic; otherwise the patterns choose.
    // start() has to succeed even with the broker down, as one test relies on it.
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
    // Counts the log lines that hold the given part, so a test can ask for exactly one report
    // rather than at least one.
    size_t count_lines(const std::string& part) {
        std::lock_guard lk(mutex);
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    // A topic that is not there gives JSON null, as does an object without a value member. Null
    // equals no number, so a missing message shows up as a failed comparison.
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
    // Taken once the loss has been logged and before the pokes, so the difference at the end
    // covers just what the new connection sent.
    const uint64_t before = b->stats().published;
    const TagRef second{TT_ANALOG, static_cast<uint16_t>(level.index + 1)};
    // The last round leaves TOTAL at 20000 and LEVEL[1] at 20000 % 1000 = 0, the value it had
    // before the loss. Its topic is still one of the four sent again after the reconnect.
    for (int32_t i = 1; i <= 20000; ++i) {
        k.poke(total, KnValue(std::in_place_type<int32_t>, i));
        k.poke(second, KnValue(std::in_place_type<int16_t>, static_cast<int16_t>(i % 1000)));
    }
    // Longer than a few back-off steps: still one report.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(count_lines("connection lost"), 1u);
    ASSERT_TRUE(broker.start()) << broker.error();
    ASSERT_TRUE(eventually([&] { return count_lines("connection back") == 1; }));
    // The wait accepts 4 or more, and the check for exactly 4 comes after the retained messages
    // are fetched, which gives surplus messages time to show. The four are LEVEL/0, LEVEL/1, TOTAL
    // and TEXT; $state adds nothing to this count.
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

TEST_F(BridgeTest, ATagWithoutAValueIsNotPublishedUntilItsFirstWriteEvenOfTheZeroItHeld) {
    // Added without a poke, unlike the tags of SetUp, so it has no value yet although it would
    // read as zero.
    const TagRef fresh = k.add_tag("FRESH", TT_ANALOG, 3);
    auto b = bridge({"FRESH*"});
    ASSERT_TRUE(eventually([&] { return b->stats().connected; }));
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 1; }));  // $state
    EXPECT_TRUE(mqtt_test::retained(broker, "tesmora/unit/FRESH/#").empty());
    // A block's write of its three tags, the first two the zero they held.
    const int16_t writer = k.register_task("BLOCK", "", "", "", "");
    const KnTagRun run{fresh, 3};
    // Comparing old and new values would find a change in the third tag alone, yet all three must
    // go out: with $state that makes the 4 acknowledgements awaited below.
    int16_t values[3] = {0, 0, 5};
    ASSERT_EQ(k.write_tag_runs(writer, &run, 1, values), 0);
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 4; }));
    auto r = mqtt_test::retained(broker, "tesmora/unit/FRESH/#");
    EXPECT_EQ(value_of(r, "tesmora/unit/FRESH/0"), 0);
    EXPECT_EQ(value_of(r, "tesmora/unit/FRESH/1"), 0);
    EXPECT_EQ(value_of(r, "tesmora/unit/FRESH/2"), 5);
    // Once sent, a write that changes nothing goes out no more.
    const uint64_t before = b->stats().published;
    ASSERT_EQ(k.write_tag_runs(writer, &run, 1, values), 0);
    // The repeated write should send nothing, which cannot be waited for. This change to 6 gives
    // the test a message to wait for; a repeat of the block would push the count past before + 1.
    k.poke(TagRef{TT_ANALOG, static_cast<uint16_t>(fresh.index + 2)}, KnValue(std::in_place_type<int16_t>, int16_t{6}));
    ASSERT_TRUE(eventually([&] { return b->stats().published >= before + 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b->stats().published, before + 1);
}

TEST_F(BridgeTest, OnlyTheNamedTagsArePublished) {
    auto b = bridge({"LEVEL*"});
    EXPECT_EQ(b->size(), 2u);
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 3; }));
    // Poked ahead of LEVEL[0], so that by the time the fourth acknowledgement arrives a wrongly
    // published TOTAL has had its chance to appear.
    k.poke(total, KnValue(std::in_place_type<int32_t>, 5));
    k.poke(level, KnValue(std::in_place_type<int16_t>, int16_t{-3}));
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 4; }));
    auto r = mqtt_test::retained(broker, "tesmora/unit/#");
    EXPECT_EQ(value_of(r, "tesmora/unit/LEVEL/0"), -3);
    EXPECT_EQ(r.count("tesmora/unit/TOTAL"), 0u);
}

TEST_F(BridgeTest, ABlockWrittenInOneRunIsPublishedAsTheSameTagsWrittenOutOfOrder) {
    // W[1], W[10]..W[19], W[100]..W[199]: published tags with gaps, across
    // words of 64 from an odd start.
    const TagRef w = k.add_tag("W", TT_ANALOG, 200);
    for (uint16_t i = 0; i < 200; ++i)
        k.poke(TagRef{TT_ANALOG, static_cast<uint16_t>(w.index + i)}, KnValue(std::in_place_type<int16_t>, int16_t{0}));
    auto b = bridge({"W[1*]"});
    // 1 + 10 + 100 = 111 tags have an index starting with 1; $state makes it 112 acknowledgements.
    EXPECT_EQ(b->size(), 111u);
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 112; }));
    const int16_t writer = k.register_task("BLOCK", "", "", "", "");
    struct Case {
        const char* name;
        bool in_order;
    };
    for (const Case c : {Case{"one run", true}, Case{"out of order", false}}) {
        SCOPED_TRACE(c.name);
        // A base of its own for each case, so the second cannot pass on values left by the first:
        // W[11] becomes 1011, then 2011.
        const auto round = static_cast<int16_t>(c.in_order ? 1000 : 2000);
        std::vector<TagRef> tags;
        // The write starts at 5 and takes in tags that are not published, so the bridge has to
        // pick its own out of the 195. Reversed, the same tags come as 199 down to 5.
        for (uint16_t i = 5; i < 200; ++i) tags.push_back(TagRef{TT_ANALOG, static_cast<uint16_t>(w.index + i)});
        if (!c.in_order) std::reverse(tags.begin(), tags.end());
        // Every fourth word keeps its value: not published again.
        std::vector<uint8_t> values(2 * tags.size());
        // The acknowledgements to expect: of 10 to 19, 8 are not multiples of 4, and of 100 to
        // 199, 75 are not, so want ends at 83 in both cases.
        uint64_t want = 0;
        for (size_t i = 0; i < tags.size(); ++i) {
            const uint16_t at = static_cast<uint16_t>(tags[i].index - w.index);
            const bool same = at % 4 == 0;
            // An unchanged word is written with the value it holds at present, read back with
            // peek. It is part of the write and still must not be sent.
            val_set_i16(values.data() + 2 * i,
                        same ? std::get<int16_t>(*k.peek(tags[i])) : static_cast<int16_t>(round + at));
            if (!same && (at == 1 || (at >= 10 && at < 20) || at >= 100)) ++want;
        }
        const uint64_t before = b->stats().acknowledged;
        ASSERT_EQ(k.write_tags(writer, tags.data(), static_cast<uint16_t>(tags.size()), values.data(), false), 0);
        ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= before + want; }));
        std::this_thread::sleep_for(200ms);
        // Exactly want after a pause: the wait above would also let through a bridge that sent too
        // much.
        EXPECT_EQ(b->stats().acknowledged, before + want);
        auto r = mqtt_test::retained(broker, "tesmora/unit/W/#");
        EXPECT_EQ(r.size(), 111u);
        for (const auto& [topic, payload] : r) {
            const int at = std::stoi(topic.substr(topic.rfind('/') + 1));
            const auto j = nlohmann::json::parse(payload, nullptr, false);
            // W[1] lies before the start of the write, and multiples of 4 kept their value, so
            // their retained messages still date from the start of the bridge.
            if (at < 5 || at % 4 == 0) continue;
            EXPECT_EQ(j.value("value", nlohmann::json()), round + at) << topic;
            // The payload also names the task that wrote the value, here the one registered as
            // BLOCK.
            EXPECT_EQ(j.value("writer", ""), "BLOCK") << topic;
        }
    }
}

TEST_F(BridgeTest, NoBrokerAtTheStartIsReportedOnceAndTriedAgain) {
    broker.stop();
    auto b = bridge();
    ASSERT_TRUE(eventually([&] { return count_lines("cannot connect") == 1; }));
    // Time for further attempts, which must not add lines to the log.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_lines("cannot connect"), 1u);
    // Written while there is no broker, so the first message for TEXT must already carry this
    // value and not the empty string from SetUp.
    k.poke(text, KnValue(std::string("after")));
    ASSERT_TRUE(broker.start()) << broker.error();
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 5; }));
    EXPECT_EQ(value_of(mqtt_test::retained(broker, "tesmora/unit/TEXT"), "tesmora/unit/TEXT"), "after");
    // The first connection of this bridge is logged as coming back, since a failure to connect was
    // reported before it.
    EXPECT_EQ(count_lines("connection back"), 1u);
}

TEST_F(BridgeTest, ATagNoTopicCanCarryIsLeftOutAndTheOthersGoOn) {
    // Names a description never has, but a kernel's table may.
    for (const char* name : {"BAD\tTAB", "BAD\xff", "BAD\x1b[2J", "A+B"}) k.add_tag(name, TT_ANALOG);
    auto b = bridge();
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 5; }));  // $state and the 4 others
    EXPECT_EQ(b->size(), 4u);
    // The log must show unprintable bytes as escapes: the tab appears as the four characters \x09,
    // so a tag name cannot break up a line or send control sequences to a terminal.
    EXPECT_EQ(count_lines("mqtt: tag BAD\\x09TAB has no topic of its own (its topic would hold a control character"), 1u);
    EXPECT_EQ(count_lines("mqtt: tag BAD\\xff has no topic of its own"), 1u);
    EXPECT_EQ(count_lines("mqtt: tag BAD\\x1b[2J has no topic of its own"), 1u);
    EXPECT_EQ(count_lines("mqtt: tag A+B has no topic of its own (its topic would hold '+' or '#')"), 1u);
    k.poke(total, KnValue(std::in_place_type<int32_t>, 77));
    ASSERT_TRUE(eventually([&] { return value_of(mqtt_test::retained(broker, "tesmora/unit/TOTAL"), "tesmora/unit/TOTAL") == 77; }));
    // MQTT has a broker close the connection on a malformed topic, so a single connect with no
    // loss shows that none of the four names was sent.
    EXPECT_EQ(count_lines("connection lost"), 0u);
    EXPECT_EQ(b->stats().connects, 1u);
}

// The bridge's own topics say its state and its refusals: a tag whose
// topic would be one of them is left out, and they stay the bridge's.
TEST_F(BridgeTest, ATagNamedAsTheBridgesOwnTopicsCannotOverwriteThem) {
    const TagRef state = k.add_tag("$state", TT_ANALOG);
    const TagRef errors = k.add_tag("$errors", TT_ANALOG);
    auto b = bridge();
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= 5; }));  // $state and the 4 others
    EXPECT_EQ(b->size(), 4u);
    EXPECT_EQ(count_lines("mqtt: tag $state has no topic of its own (tesmora/unit/$state is the bridge's own)"), 1u);
    EXPECT_EQ(count_lines("mqtt: tag $errors has no topic of its own (tesmora/unit/$errors is the bridge's own)"), 1u);
    // Both left-out tags are poked before TOTAL, so once 78 has arrived their values have had time
    // to do harm: $state would no longer read online, and $errors would exist.
    k.poke(state, KnValue(std::in_place_type<int16_t>, 5));
    k.poke(errors, KnValue(std::in_place_type<int16_t>, 6));
    k.poke(total, KnValue(std::in_place_type<int32_t>, 78));
    ASSERT_TRUE(eventually([&] { return value_of(mqtt_test::retained(broker, "tesmora/unit/TOTAL"), "tesmora/unit/TOTAL") == 78; }));
    auto r = mqtt_test::retained(broker, "tesmora/unit/#");
    EXPECT_EQ(r["tesmora/unit/$state"], "online");
    EXPECT_EQ(r.count("tesmora/unit/$errors"), 0u);
}

TEST_F(BridgeTest, EachValueIsPublishedOnce) {
    // A block of 64 tags written twice a few microseconds apart, 300 times:
    // the second write lands while the bridge reads the first one's values.
    constexpr uint16_t SIZE = 64;
    const TagRef w = k.add_tag("W", TT_ANALOG, SIZE);
    // Written once, as by their source: the bridge publishes no tag before it has a value.
    for (uint16_t i = 0; i < SIZE; ++i)
        k.poke(TagRef{TT_ANALOG, static_cast<uint16_t>(w.index + i)}, KnValue(std::in_place_type<int16_t>, int16_t{0}));
    auto b = bridge({"W*"});
    ASSERT_TRUE(eventually([&] { return b->stats().acknowledged >= SIZE + 1; }));
    // What it hears goes to a file, so that it never stops reading.
    TempDir tmp("tesmora_mqtt_once");
    const std::string heard = tmp.file("heard");
    const int fd = ::open(heard.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    proc::ProcessOptions po;
    po.stdout_fd = fd;
    auto args = broker.client_args();
    // Prints topic, a space and the payload on one line for each message, the form that heard_all
    // and the loop at the end take apart.
    args.insert(args.end(), {"-t", "tesmora/unit/W/#", "-q", "1", "-F", "%t %p"});
    proc::Process sub(mqtt_test::which("mosquitto_sub"), args, po);
    ::close(fd);
    // Reads the whole file afresh on each call, so eventually() sees what the subscriber has added
    // since.
    auto text = [&] {
        std::ifstream in(heard);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Each tag's value, as heard last.
    auto heard_all = [&](int16_t value) {
        // The space after the index keeps W/1 from matching W/10, and the comma after the value
        // keeps 60 from matching 600. The search also relies on value being the first member of
        // the payload.
        const std::string t = text();
        for (uint16_t i = 0; i < SIZE; ++i)
            if (t.find(fmt::format("W/{} {{\"value\":{},", i, value)) == std::string::npos) return false;
        return true;
    };
    // Hearing all the zeros shows that the subscription stands. Writing earlier could lose
    // messages, and with them the repeats the test looks for.
    ASSERT_TRUE(eventually([&] { return heard_all(0); })) << sub.err();
    const int16_t writer = k.register_task("BLOCK", "", "", "", "");
    std::vector<TagRef> tags;
    for (uint16_t i = 0; i < SIZE; ++i) tags.push_back(TagRef{TT_ANALOG, static_cast<uint16_t>(w.index + i)});
    std::vector<uint8_t> values(2 * SIZE);
    constexpr int16_t LAST = 600;
    for (int16_t v = 1; v <= LAST; ++v) {
        for (uint16_t i = 0; i < SIZE; ++i) val_set_i16(values.data() + 2 * i, v);
        ASSERT_EQ(k.write_tags(writer, tags.data(), SIZE, values.data(), false), 0);
        // An odd v is followed by its partner within 2 to 200 microseconds, 8 for v = 1, so the
        // second write falls at varying points of the bridge's read. After an even v, 3 ms pass
        // before the next pair.
        const auto gap = std::chrono::microseconds(v % 2 == 1 ? 1 + v * 7 % 200 : 3000);
        const auto until = std::chrono::steady_clock::now() + gap;
        // Spins instead of sleeping, as a sleep may overshoot a gap of a few microseconds by far
        // more than the gap.
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    ASSERT_TRUE(eventually([&] { return heard_all(LAST); })) << text().size();
    // Anything published behind the last value has come by then.
    std::this_thread::sleep_for(200ms);
    std::map<std::string, int64_t> last;
    size_t messages = 0, repeats = 0;
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
        const size_t sp = line.find(' ');
        // A payload without a number to read gives -2, below the 0 to 600 written here, so on a
        // topic already heard it fails the order check.
        const auto v = nlohmann::json::parse(line.substr(sp + 1), nullptr, false).value("value", int64_t{-2});
        // emplace leaves an existing entry alone and says so through fresh. The first message of a
        // topic is thus just noted, and later ones are held against the value before them.
        auto [it, fresh] = last.emplace(line.substr(0, sp), v);
        if (!fresh) {
            // Skipped values are fine, since changes may be coalesced: 0, 1, 2, 4 passes. 0, 1, 1
            // counts one repeat, and 2 followed by 1 fails as a step back.
            if (v == it->second) ++repeats;
            EXPECT_GE(v, it->second) << line;
            it->second = v;
        }
        ++messages;
    }
    EXPECT_EQ(repeats, 0u) << "of " << messages << " messages";
}

}  // namespace

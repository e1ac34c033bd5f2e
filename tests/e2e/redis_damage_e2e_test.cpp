// A Redis kernel whose keys someone else changed: damaged definitions,
// counts, values, keys of the wrong kind and mailboxes filled from outside.
// The programs report each damaged key once, naming it, and go on; nothing
// divides by zero or runs for ever on what it read.
#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "e2e/redis_app.h"
#include "support/redis_server.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;
using proc::Process;

// One partner with a read block, as in every shared-kernel application.
const std::string DESCRIPTION = e2e::fixture("redis_damage.toml");

// Times `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class RedisDamageE2eTest : public e2e::RedisAppTest {
protected:
    RedisDamageE2eTest() : RedisAppTest(DESCRIPTION) {}

    std::string prefix = "tesmora:{PLANT}:";
    redisContext* c = nullptr;

    void SetUp() override {
        RedisAppTest::SetUp();
        if (HasFatalFailure()) return;
        c = redisConnectUnix(redis.socket().c_str());
        ASSERT_TRUE(c != nullptr && c->err == 0);
    }
    void TearDown() override {
        if (c) redisFree(c);
    }

    // A command of the server, as someone with access to it gives it.
    std::string cmd(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> len;
        for (const auto& a : args) {
            argv.push_back(a.data());
            len.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), len.data()));
        EXPECT_NE(r, nullptr);
        std::string out;
        if (r && r->type == REDIS_REPLY_STRING) out.assign(r->str, r->len);
        if (r && r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
        if (r) freeReplyObject(r);
        return out;
    }

    std::vector<std::string> task_args(std::vector<std::string> more = {}) const {
        std::vector<std::string> a{"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR, "--kernel", url};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    // A tool's run: its status (nullopt: it did not end in time) and output.
    struct Run {
        std::optional<int> status;
        std::string out, err;
    };
    Run tool(const std::string& program, std::vector<std::string> args) {
        args.push_back("--kernel");
        args.push_back(url);
        Process p(proc::bin_path(program), args, env());
        Run r;
        r.status = p.wait_exit(std::chrono::seconds(20));
        r.out = p.out();
        r.err = p.err();
        return r;
    }
};

TEST_F(RedisDamageE2eTest, ADamagedDefinitionIsReportedOnceAndLeftOutWhereverTagsAreListed) {
    struct Case {
        const char* def;
        const char* why;
    };
    // The first would divide by zero, the second list 4.29 billion elements.
    const Case cases[] = {
        {"1 1 0 65536,2", "has a dimension that is not 1 to 65535"},
        {"1 1 0 65535,65535", "has more than 65535 elements"},
        {"1 1 0 0", "has a dimension that is not 1 to 65535"},
        {"1 65535 0 2", "reaches beyond index 65534"},
        {"8 1 0 2", "has no tag type of 0 to 7"},
        {"1 1 0 2,", "has a dimension that is not 1 to 65535"},
        {"garbage", "has no tag type"},
    };
    const std::string line = "kernel " + url + ": damaged " + prefix + "def SPARE: definition '";
    const std::string sound = cmd({"HGET", prefix + "def", "SPARE"});
    ASSERT_EQ(sound, "1 2 0 3");
    {
        // The task's watch names every tag written, the partner's own status
        // tag among them (one the application's table does not hold).
        Process plc(proc::bin_path("tesmora-partner"), {"--app", app.string(), "--kernel", url}, env());
        ASSERT_TRUE(plc.wait_for_output("runs as task")) << plc.err();
        const std::string status = cmd({"HGET", prefix + "def", "PLC1_STATUS"});
        ASSERT_EQ(status.substr(0, 2), "1 ");
        const std::string damaged = status + "65536,2";
        cmd({"HSET", prefix + "def", "PLC1_STATUS", damaged});
        Process task(proc::bin_path("tesmora"), task_args({"-d", "--watch", "--for", "8"}), env());
        ASSERT_TRUE(task.wait_for_output("Block PLANT_IN answered")) << task.out() << task.err();
        tool("tesmora-tag", {"set", "PLC1_STATUS", "3"});
        tool("tesmora-tag", {"set", "READ_TRIG", "1"});
        EXPECT_TRUE(task.wait_for_output("READ_DONE = 1")) << task.out();
        ASSERT_EQ(task.wait_exit(), 0) << task.out() << task.err();
        EXPECT_EQ(occurrences(task.err(), "kernel " + url + ": damaged " + prefix + "def PLC1_STATUS: definition '" +
                                              damaged + "'"),
                  1u)
            << task.err();
        plc.signal(SIGTERM);
        EXPECT_EQ(plc.wait_exit(), 0);
        cmd({"HSET", prefix + "def", "PLC1_STATUS", status});
    }
    for (const auto& c : cases) {
        cmd({"HSET", prefix + "def", "SPARE", c.def});
        Run list = tool("tesmora-tag", {"list", "*"});
        // A listing that lacks what was damaged fails, after the others.
        ASSERT_EQ(list.status, 1) << c.def << "\n" << list.out << list.err;
        EXPECT_EQ(occurrences(list.err, line + c.def + "' " + c.why), 1u) << c.def << "\n" << list.err;
        EXPECT_NE(list.out.find("READ_TRIG = 1 (digital)\n"), std::string::npos) << c.def << "\n" << list.out;
        EXPECT_NE(list.out.find("LEVEL[1] = -2 (analog)\n"), std::string::npos) << c.def << "\n" << list.out;
        EXPECT_EQ(list.out.find("SPARE"), std::string::npos) << c.def << "\n" << list.out;

        Run status = tool("tesmora-kernel", {"status"});
        ASSERT_EQ(status.status, 1) << c.def << "\n" << status.out << status.err;
        EXPECT_EQ(occurrences(status.err, line + c.def + "'"), 1u) << c.def << "\n" << status.err;
        EXPECT_NE(status.out.find("mailboxes: 2\n  TESMORA_MBX = "), std::string::npos) << c.def << "\n" << status.out;

        // A name the table lacks is no tag: the tool says so and fails.
        Run get = tool("tesmora-tag", {"get", "SPARE[1]"});
        EXPECT_EQ(get.status, 1) << c.def << "\n" << get.err;
        EXPECT_NE(get.err.find("no tag named 'SPARE[1]'"), std::string::npos) << c.def << "\n" << get.err;
    }

    // Mended, the tag is back.
    cmd({"HSET", prefix + "def", "SPARE", sound});
    Run list = tool("tesmora-tag", {"list", "SPARE*"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "SPARE[0] = 0 (analog)\nSPARE[1] = 0 (analog)\nSPARE[2] = 0 (analog)\nlist: 3 tags\n");
}

TEST_F(RedisDamageE2eTest, DamagedCountsAndValuesFailTheCallNamingTheKey) {
    struct Case {
        std::string key, field;  // no field: the key becomes a string
        std::string value;
        std::vector<std::string> call;  // tesmora-tag's arguments
        std::string reported;
    };
    const std::string meta = prefix + "meta", v1 = prefix + "v1";
    const Case cases[] = {
        {meta, "n1", "abc", {"set", "LEVEL[0]", "5"}, "damaged " + meta + " n1: holds 'abc', not a number of 0 to 65535"},
        {meta, "n1", "99999999999", {"set", "LEVEL[1]", "5"},
         "damaged " + meta + " n1: holds '99999999999', not a number of 0 to 65535"},
        {meta, "n0", "-1", {"set", "READ_TRIG", "1"}, "damaged " + meta + " n0: holds '-1'"},
        {v1, "1", "abc", {"get", "LEVEL[1]"}, "damaged " + v1 + " 1: a value of 3 bytes, not 2"},
        {v1, "", "x", {"get", "LEVEL[1]"}, "damaged " + v1 + ": holds another kind of value than the kernel keeps there"},
        {prefix + "tasks", "", "x", {"set", "READ_TRIG", "1"},
         "damaged " + prefix + "tasks: holds a string, not what the kernel keeps there"},
    };
    for (const auto& c : cases) {
        const std::string saved = c.field.empty() ? "" : cmd({"HGET", c.key, c.field});
        if (c.field.empty()) cmd({"SET", c.key, c.value});
        else cmd({"HSET", c.key, c.field, c.value});
        Run r = tool("tesmora-tag", c.call);
        EXPECT_EQ(r.status, 1) << c.reported << "\n" << r.out << r.err;
        EXPECT_EQ(occurrences(r.err, "kernel " + url + ": " + c.reported), 1u) << r.err;
        // None of the server's own words: the report names the key.
        EXPECT_EQ(r.err.find("script:"), std::string::npos) << r.err;
        if (c.field.empty()) cmd({"DEL", c.key});
        else if (saved.empty()) cmd({"HDEL", c.key, c.field});
        else cmd({"HSET", c.key, c.field, saved});
        Run again = tool("tesmora-tag", c.call);
        EXPECT_EQ(again.status, 0) << c.reported << "\n" << again.err;
    }
}

TEST_F(RedisDamageE2eTest, AKeyOfTheWrongKindIsReportedOnceNotOnEveryWait) {
    Process task(proc::bin_path("tesmora"), task_args({"-d"}), env());
    ASSERT_TRUE(task.wait_for_output("RUN")) << task.out() << task.err();
    std::string id;
    for (int i = 0; i < 64 && id.empty(); ++i)
        if (cmd({"HGET", prefix + "tasks", std::to_string(i)}) == "TESMORA") id = std::to_string(i);
    ASSERT_FALSE(id.empty());
    // Its change flags become a string: every wait of the task meets it.
    cmd({"SET", prefix + "chg:" + id, "x"});
    cmd({"RPUSH", prefix + "wake:" + id, "1"});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cmd({"DEL", prefix + "chg:" + id});
    // Mended, the task goes on: a read trigger is served.
    Process plc(proc::bin_path("tesmora-partner"), {"--app", app.string(), "--kernel", url}, env());
    ASSERT_TRUE(plc.wait_for_output("runs as task")) << plc.err();
    Run set = tool("tesmora-tag", {"set", "READ_TRIG", "1"});
    ASSERT_EQ(set.status, 0) << set.err;
    const auto until = proc::Clock::now() + proc::DEADLINE;
    std::string done;
    while (done != "READ_DONE = 1\n" && proc::Clock::now() < until) {
        done = tool("tesmora-tag", {"get", "READ_DONE"}).out;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(done, "READ_DONE = 1\n");
    ASSERT_TRUE(task.signal(SIGTERM));
    EXPECT_EQ(task.wait_exit(), 0) << task.err();
    EXPECT_EQ(occurrences(task.err(), "damaged " + prefix + "chg:" + id + ": holds a string"), 1u) << task.err();
    EXPECT_EQ(task.err().find("WRONGTYPE"), std::string::npos) << task.err();
    // Its waits failed meanwhile, but not in a busy loop.
    EXPECT_LE(occurrences(task.out(), "failed with code 111"), 4u) << task.out();
    plc.signal(SIGTERM);
}

TEST_F(RedisDamageE2eTest, MessagesPushedIntoAMailboxFromOutsideAreServedOrRemovedAndReported) {
    Process task(proc::bin_path("tesmora"), task_args({"-d"}), env());
    ASSERT_TRUE(task.wait_for_output("RUN")) << task.out() << task.err();
    Process plc(proc::bin_path("tesmora-partner"), {"--app", app.string(), "--kernel", url}, env());
    ASSERT_TRUE(plc.wait_for_output("runs as task")) << plc.err();
    ASSERT_TRUE(task.wait_for_output("Block PLANT_IN answered")) << task.out();

    // The task's mailbox filled to its limit with what no kernel wrote: a
    // short one, one whose head claims more data than it has, and junk.
    const std::string mbx = prefix + "mb:0";
    std::string claims(16, '\0');
    claims[0] = 50;
    cmd({"RPUSH", mbx, "abc"});
    cmd({"RPUSH", mbx, claims + "xy"});
    for (int sent = 2; sent < 100000;) {
        std::vector<std::string> push{"RPUSH", mbx};
        for (int i = 0; i < 1000 && sent < 100000; ++i, ++sent) push.emplace_back("junk");
        cmd(push);
    }
    ASSERT_EQ(cmd({"LLEN", mbx}), "100000");
    // The partner's answer to a read finds it full: the task is told and
    // empties it, naming the key once.
    Run set = tool("tesmora-tag", {"set", "READ_TRIG", "1"});
    ASSERT_EQ(set.status, 0) << set.err;
    const std::string reported = "kernel " + url + ": damaged " + mbx + ": a message of ";
    const auto until = proc::Clock::now() + std::chrono::seconds(120);
    while (cmd({"LLEN", mbx}) != "0" && proc::Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(cmd({"LLEN", mbx}), "0");
    // The next read goes through.
    tool("tesmora-tag", {"set", "READ_TRIG", "0"});
    ASSERT_EQ(tool("tesmora-tag", {"set", "READ_TRIG", "1"}).status, 0);
    std::string done;
    const auto read_until = proc::Clock::now() + proc::DEADLINE;
    while (done != "READ_DONE = 1\n" && proc::Clock::now() < read_until) {
        done = tool("tesmora-tag", {"get", "READ_DONE"}).out;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(done, "READ_DONE = 1\n");
    ASSERT_TRUE(task.signal(SIGTERM));
    EXPECT_EQ(task.wait_exit(), 0) << task.err();
    EXPECT_EQ(occurrences(task.err(), reported + "3 bytes, shorter than its 16-byte head"), 1u) << task.err();
    EXPECT_EQ(occurrences(task.err(), reported + "4 bytes, shorter than its 16-byte head"), 1u) << task.err();
    EXPECT_EQ(occurrences(task.err(), "damaged " + mbx + ": a message whose head says 50 bytes of data, not 2"), 1u)
        << task.err();
    plc.signal(SIGTERM);
}

TEST_F(RedisDamageE2eTest, ACountBelowItsDefinitionsIsReportedAndSetBack) {
    const std::string meta = prefix + "meta";
    const std::string sound = cmd({"HGET", meta, "n1"});
    ASSERT_EQ(sound, "5");  // LEVEL[2], SPARE[3]
    // Before the tasks' own tags: a registration would hand out LEVEL's indexes again.
    const std::string reported = "kernel " + url + ": damaged " + meta + " n1: holds '0', fewer than the ";
    cmd({"HSET", meta, "n1", "0"});
    Run first = tool("tesmora-tag", {"set", "READ_TRIG", "0"});
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(occurrences(first.err, reported + "5 analog indexes the definitions hold; set back to 5"), 1u)
        << first.err;
    EXPECT_EQ(cmd({"HGET", meta, "n1"}), "5");
    ASSERT_EQ(tool("tesmora-tag", {"set", "READ_TRIG", "0"}).status, 0);
    EXPECT_EQ(cmd({"HGET", prefix + "def", "CONSOLE_STATUS"}).substr(0, 4), "1 5 ");

    Process plc(proc::bin_path("tesmora-partner"), {"--app", app.string(), "--kernel", url}, env());
    ASSERT_TRUE(plc.wait_for_output("runs as task")) << plc.err();
    Process task(proc::bin_path("tesmora"), task_args({"-d", "--watch", "--for", "8"}), env());
    ASSERT_TRUE(task.wait_for_output("Block PLANT_IN answered")) << task.out() << task.err();
    const std::string count = cmd({"HGET", meta, "n1"});
    // While the task runs: the block's read meets it.
    cmd({"HSET", meta, "n1", "0"});
    ASSERT_EQ(tool("tesmora-tag", {"set", "READ_TRIG", "1"}).status, 0);
    ASSERT_TRUE(task.wait_for_output("READ_DONE = 1")) << task.out() << task.err();
    EXPECT_EQ(cmd({"HGET", meta, "n1"}), count);
    // The next read goes through.
    ASSERT_EQ(tool("tesmora-tag", {"set", "READ_TRIG", "0"}).status, 0);
    ASSERT_EQ(tool("tesmora-tag", {"set", "READ_TRIG", "1"}).status, 0);
    EXPECT_TRUE(task.wait_for_output("LEVEL[0] = 10")) << task.out() << task.err();
    ASSERT_EQ(task.wait_exit(), 0) << task.out() << task.err();
    EXPECT_EQ(occurrences(task.err(), reported + count + " analog indexes the definitions hold; set back to " + count),
              1u)
        << task.err();
    plc.signal(SIGTERM);
    EXPECT_EQ(plc.wait_exit(), 0);
}

TEST_F(RedisDamageE2eTest, GarbageOnTheChangeChannelIsReportedOnceAndTheWatchGoesOn) {
    Process plc(proc::bin_path("tesmora-partner"), {"--app", app.string(), "--kernel", url}, env());
    ASSERT_TRUE(plc.wait_for_output("runs as task")) << plc.err();
    Process task(proc::bin_path("tesmora"), task_args({"-d", "--watch", "--for", "8"}), env());
    ASSERT_TRUE(task.wait_for_output("Block PLANT_IN answered")) << task.out() << task.err();
    Process tag_watch(proc::bin_path("tesmora-tag"), {"watch", "READ_*", "--for", "8", "--kernel", url}, env());
    const auto until = proc::Clock::now() + proc::DEADLINE;
    while (tag_watch.err().find("watching") == std::string::npos && proc::Clock::now() < until)
        tag_watch.wait_for_output("\x01", std::chrono::milliseconds(20));  // reads what is there
    ASSERT_NE(tag_watch.err().find("watching"), std::string::npos) << tag_watch.err();
    const std::string channel = prefix + "changes";
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"garbage", "a change message with no writer ('garbage')"},
        {"X 99999 1,2 N", "a change message whose writer is not -1 to 63 ('X 99999 1,2 N')"},
        {"X 1 0  131072 2 ab", "a change message with a value of 2 bytes, not 8"},
    };
    // Each twice: it is reported once.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) EXPECT_EQ(cmd({"PUBLISH", channel, c.text}), "2");
    ASSERT_EQ(tool("tesmora-tag", {"set", "READ_TRIG", "1"}).status, 0);
    EXPECT_TRUE(task.wait_for_output("READ_DONE = 1")) << task.out() << task.err();
    EXPECT_TRUE(tag_watch.wait_for_output("READ_DONE = 1")) << tag_watch.out() << tag_watch.err();
    ASSERT_EQ(task.wait_exit(), 0) << task.out() << task.err();
    // The tool's watch ends, saying that it met damage.
    EXPECT_EQ(tag_watch.wait_exit(), 1) << tag_watch.err();
    for (const auto& c : cases) {
        const std::string line = "kernel " + url + ": damaged " + channel + ": " + c.why;
        EXPECT_EQ(occurrences(task.err(), line), 1u) << task.err();
        EXPECT_EQ(occurrences(tag_watch.err(), line), 1u) << tag_watch.err();
    }
    plc.signal(SIGTERM);
    EXPECT_EQ(plc.wait_exit(), 0);
}

TEST_F(RedisDamageE2eTest, AStopEndsTheTaskWhateverItsMailboxHolds) {
    Process task(proc::bin_path("tesmora"), task_args({"-d"}), env());
    ASSERT_TRUE(task.wait_for_output("RUN")) << task.out() << task.err();
    Process plc(proc::bin_path("tesmora-partner"), {"--app", app.string(), "--kernel", url}, env());
    ASSERT_TRUE(plc.wait_for_output("runs as task")) << plc.err();
    ASSERT_TRUE(task.wait_for_output("Block PLANT_IN answered")) << task.out();
    const std::string mbx = prefix + "mb:0";
    for (int sent = 0; sent < 100000;) {
        std::vector<std::string> push{"RPUSH", mbx};
        for (int i = 0; i < 1000 && sent < 100000; ++i, ++sent) push.emplace_back("junk");
        cmd(push);
    }
    // The partner's answer finds the mailbox full, and the task is told.
    ASSERT_EQ(tool("tesmora-tag", {"set", "READ_TRIG", "1"}).status, 0);
    const auto until = proc::Clock::now() + proc::DEADLINE;
    while (std::stol(cmd({"LLEN", mbx})) == 100000 && proc::Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(task.signal(SIGTERM));
    const auto status = task.wait_exit(std::chrono::milliseconds(1500));
    ASSERT_TRUE(status.has_value()) << "still running after 1.5 s; " << cmd({"LLEN", mbx}) << " messages left";
    EXPECT_EQ(*status, 0) << task.err();
    // It did not empty the mailbox first.
    EXPECT_GT(std::stol(cmd({"LLEN", mbx})), 0);
    plc.signal(SIGTERM);
}

TEST(RedisE2eUrl, NoProgramShowsASecretThatCameInAUrl) {
    TempDir tmp{"tesmora_redis_url"};
    std::ofstream(tmp.path() / "partners.toml") << "";
    std::ofstream(tmp.path() / "modbus.toml") << "";
    const std::string sock = tmp.str() + "/no.sock";
    // Every form that can carry one; each is refused before anything is reached.
    const std::vector<std::string> urls = {
        "redis://127.0.0.1:1/PLANT?password=s3cr3t",
        "redis://127.0.0.1:1/PLANT#s3cr3t",
        "redis://admin:s3cr3t@127.0.0.1:1/PLANT",
        "redis://:s3cr3t@127.0.0.1:1/PLANT",
        "redis://s3cr3t@127.0.0.1:1/PLANT",
        "redis://admin%3As3cr3t%40127.0.0.1:1/PLANT",
        "unix:user:s3cr3t@" + sock + "/PLANT",
        "unix:" + sock + "/PLANT?password=s3cr3t",
        "rediss://admin:s3cr3t@127.0.0.1/PLANT",
        "admin:s3cr3t@127.0.0.1/PLANT",
        "s3cr3t@127.0.0.1/PLANT",
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {"tesmora", {"--app", tmp.str()}},
        {"tesmora-tag", {"get", "X"}},
        {"tesmora-kernel", {"status"}},
        {"tesmora-partner", {"--app", tmp.str()}},
        {"tesmora-modbus", {"--app", tmp.str()}},
    };
    for (const auto& url : urls) {
        for (const auto& [program, args] : programs) {
            std::vector<std::string> a = args;
            a.push_back("--kernel");
            a.push_back(url);
            Process p(proc::bin_path(program), a, {{"TESMORA_REDIS_PASSWORD", ""}});
            EXPECT_EQ(p.wait_exit(), 2) << program << " " << url << "\n" << p.err();
            EXPECT_EQ((p.out() + p.err()).find("s3cr3t"), std::string::npos) << program << " " << url << "\n" << p.err();
        }
    }
}

}  // namespace

// What only a shared kernel has: kernel URLs and passwords, several
// processes on one application (here: several kernel clients in one
// process), tasks that die, a server that goes away and comes back, and the
// object table load's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <hiredis/hiredis.h>

#include "host/kernel_url.h"
#include "redis/redis_kernel.h"
#include "support/redis_server.h"
#include "support/scoped.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(RedisUrl, Forms) {
    struct Case {
        const char* url;
        bool ok;
        const char* shown;  // or a piece of the error
    };
    const Case cases[] = {
        {"redis://plc-host:6380/PLANT", true, "redis://plc-host:6380/PLANT"},
        {"redis://10.0.0.5/PLANT_2", true, "redis://10.0.0.5:6379/PLANT_2"},
        {"redis://[::1]:7000/A.b-c", true, "redis://[::1]:7000/A.b-c"},
        {"unix:/run/redis/redis.sock/PLANT", true, "unix:/run/redis/redis.sock/PLANT"},
        {"redis://host:0/P", false, "port '0'"},
        {"redis://host:99999/P", false, "port '99999'"},
        {"redis://host/", false, "application name ''"},
        {"redis://host/a{b}", false, "application name 'a{b}'"},
        {"redis://host", false, "names no application"},
        {"redis:///P", false, "names no host"},
        {"unix:/P", false, "names no socket"},
        {"redis://host/x/P", false, "one path part"},
        {"tcp://host/P", false, "unknown kernel 'tcp'"},
        {"redis://user:hunter2@host/P", false, "TESMORA_REDIS_PASSWORD"},
        {"redis://h/P?sync=1", true, "redis://h:6379/P?sync=1"},
        {"unix:/run/r.sock/P?sync=2", true, "unix:/run/r.sock/P?sync=2"},
        {"redis://h/P?sync=0", true, "redis://h:6379/P"},
        {"redis://h/P?sync=17", false, "only option is sync=N"},
        {"redis://h/P?sync=x", false, "only option is sync=N"},
        {"redis://h/P?password=hunter2", false, "only option is sync=N"},
        {"redis-sentinel://s1,s2:26380,[::1]:7/mymaster/PLANT", true,
         "redis-sentinel://s1:26379,s2:26380,[::1]:7/mymaster/PLANT"},
        {"redis-sentinel://10.0.0.5:26379/m.1/PLANT?sync=1", true, "redis-sentinel://10.0.0.5:26379/m.1/PLANT?sync=1"},
        {"redis-sentinel://s1/PLANT", false, "names no master"},
        {"redis-sentinel://s1//PLANT", false, "master name ''"},
        {"redis-sentinel://s1,/m/PLANT", false, "names no host"},
        {"redis-sentinel://s1:hunter2/m/PLANT", false, "not a number"},
        {"redis-sentinel://s1/x/m/PLANT", false, "two path parts"},
        {"redis-sentinel://user:hunter2@s1/m/PLANT", false, "TESMORA_REDIS_PASSWORD"},
    };
    for (const auto& c : cases) {
        RedisTarget t;
        std::string error;
        ASSERT_EQ(redis_parse_url(c.url, t, &error), c.ok) << c.url << ": " << error;
        if (c.ok) EXPECT_EQ(redis_shown_url(t), c.shown) << c.url;
        else EXPECT_NE(error.find(c.shown), std::string::npos) << c.url << ": " << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
}

TEST(RedisUrl, PasswordFromTheEnvironmentOrAFile) {
    TempDir tmp;
    std::string file = tmp.write("pw", "from-file\nignored\n").string();
    struct Case {
        const char* env;
        std::string file;
        bool ok;
        const char* password;
    };
    const Case cases[] = {
        {"from-env", file, true, "from-env"},
        {"", file, true, "from-file"},
        {"", "", true, ""},
        {"", tmp.file("missing"), false, ""},
    };
    for (const auto& c : cases) {
        ScopedEnv pw(REDIS_PASSWORD_ENV, c.env);
        ScopedEnv pf(REDIS_PASSWORD_FILE_ENV, c.file.c_str());
        RedisTarget t;
        std::string error;
        EXPECT_EQ(redis_password_from_env(t, &error), c.ok) << error;
        EXPECT_EQ(t.password, c.password);
    }
}

TEST(RedisUrl, TheSentinelsPasswordComesTheSameWayAndApart) {
    TempDir tmp;
    std::string file = tmp.write("spw", "sentinel-pw\n").string();
    ScopedEnv pw(REDIS_PASSWORD_ENV, "server-pw");
    ScopedEnv pf(REDIS_PASSWORD_FILE_ENV, "");
    ScopedEnv sp(REDIS_SENTINEL_PASSWORD_ENV, "");
    ScopedEnv sf(REDIS_SENTINEL_PASSWORD_FILE_ENV, file.c_str());
    RedisTarget t;
    std::string error;
    ASSERT_TRUE(redis_password_from_env(t, &error)) << error;
    EXPECT_EQ(t.password, "server-pw");
    EXPECT_EQ(t.sentinel_password, "sentinel-pw");
    ScopedEnv missing(REDIS_SENTINEL_PASSWORD_FILE_ENV, tmp.file("missing").c_str());
    EXPECT_FALSE(redis_password_from_env(t, &error));
    EXPECT_NE(error.find(REDIS_SENTINEL_PASSWORD_FILE_ENV), std::string::npos) << error;
}

TEST(RedisAuth, ThePasswordOpensTheKernelAndIsNeverRepeated) {
    redis_test::RedisServer server(false, {"--requirepass", "s3cret-pw"});
    ASSERT_TRUE(server.running()) << server.error();
    const std::string url = server.url("AUTH");
    for (const char* pw : {"", "wrong-pw"}) {
        ScopedEnv env(REDIS_PASSWORD_ENV, pw);
        HostKernel k;
        std::string error;
        EXPECT_EQ(host_open_kernel(url, k, &error), 1) << pw;
        EXPECT_NE(error.find("cannot reach the kernel " + url), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        EXPECT_EQ(error.find("wrong-pw"), std::string::npos) << error;
    }
    ScopedEnv env(REDIS_PASSWORD_ENV, "s3cret-pw");
    HostKernel k;
    std::string error;
    ASSERT_EQ(host_open_kernel(url, k, &error), 0) << error;
    EXPECT_EQ(k.url, url);
    EXPECT_NE(k.redis->add_tag("X", TT_ANALOG), NO_TAG);
}

// Two clients of one application, as two processes would be.
class TwoClients : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.error();
        open(one);
        open(two);
        tag = one.redis->add_tag("LEVEL", TT_ANALOG);
        ASSERT_NE(tag, NO_TAG);
    }
    void open(HostKernel& k) {
        std::string error;
        ASSERT_EQ(host_open_kernel(url, k, &error), 0) << error;
        k.redis->set_log([this](const std::string& line) {
            std::lock_guard lk(log_mutex);
            log += line + "\n";
        });
    }
    std::string logged() {
        std::lock_guard lk(log_mutex);
        return log;
    }
    // Polls `done` for up to `limit`: what a few seconds of liveness take.
    template <typename F>
    static bool within(std::chrono::milliseconds limit, F done) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }

    // Runs `wait` (a change wait answering its error) on a thread of its own
    // and asks `k` to stop: it must end within a second, with KN_ERR_STOP.
    template <typename F>
    static void stop_ends(HostKernel& k, F wait) {
        std::atomic<int> error{0};
        std::thread waiter([&] { error = wait(); });
        std::this_thread::sleep_for(200ms);
        const auto t0 = Clock::now();
        k.directory->request_stop();
        waiter.join();
        EXPECT_LT(Clock::now() - t0, 1s);
        EXPECT_EQ(error.load(), KN_ERR_STOP);
    }

    redis_test::RedisServer server{true};
    std::string url = server.url(redis_test::fresh_name("TWO"));
    HostKernel one, two;
    TagRef tag{};
    std::mutex log_mutex;
    std::string log;
};

TEST_F(TwoClients, AWriteInOneWakesAWaitInTheOtherAndReachesItsObserver) {
    int16_t writer = one.redis->register_task("WRITER", "", "", "", "");
    int16_t waiter = two.redis->register_task("WAITER", "", "", "", "");
    ASSERT_GE(writer, 0);
    ASSERT_GE(waiter, 0);
    std::vector<std::pair<TagRef, std::string>> seen;
    std::mutex m;
    two.directory->set_change_observer(kn_each_change([&](TagRef t, int16_t w, bool, const KnValue&) {
        std::lock_guard lk(m);
        seen.emplace_back(t, two.directory->task_name(w));
    }));
    int rc = -2;
    uint32_t pos = 0;
    TagValue v{};
    std::thread wait([&] { rc = two.redis->change_wait(waiter, &tag, 1, &pos, &v, true); });
    ASSERT_TRUE(within(5s, [&] { return two.redis->blocked_waiters() == 1; }));
    // The observer's subscription is made by a thread of its own: write until it shows.
    int16_t value = 0;
    ASSERT_TRUE(within(5s, [&] {
        uint8_t slot[2];
        val_set_i16(slot, ++value);
        one.redis->write_tags(writer, &tag, 1, slot, false);
        std::lock_guard lk(m);
        return !seen.empty();
    }));
    wait.join();
    two.directory->set_change_observer(nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_GE(val_i16(v.bytes), 1);
    std::lock_guard lk(m);
    EXPECT_EQ(seen.front(), (std::pair<TagRef, std::string>{tag, "WRITER"}));
}

TEST_F(TwoClients, AQualitySetInOneIsHeldForTheOtherAndReachesItsObserver) {
    const int16_t task = one.redis->register_task("READER", "", "", "", "");
    ASSERT_GE(task, 0);
    std::mutex m;
    std::vector<KnChangeBatch> heard;
    two.directory->set_change_observer([&](const KnChangeBatch& b) {
        if (!b.quality_change) return;
        std::lock_guard lk(m);
        heard.push_back(b);
    });
    // The observer's subscription is made by a thread of its own: set until it shows.
    const KnTagRun run{tag, 1};
    int16_t status = 220;
    ASSERT_TRUE(within(5s, [&] {
        EXPECT_EQ(one.redis->set_quality(task, &run, 1, KN_QUALITY_BAD, ++status), 0);
        std::lock_guard lk(m);
        return !heard.empty();
    }));
    two.directory->set_change_observer(nullptr);
    std::lock_guard lk(m);
    EXPECT_EQ(heard.front().first, tag);
    EXPECT_EQ(heard.front().n, 1u);
    EXPECT_EQ(heard.front().writer, task);
    EXPECT_EQ(heard.front().quality.state, KN_QUALITY_BAD);
    const KnQuality q = two.directory->quality(tag);
    EXPECT_EQ(q.state, KN_QUALITY_BAD);
    EXPECT_EQ(q.status, status);
    EXPECT_FALSE(q.valued);
    uint8_t slot[2]{};
    ASSERT_EQ(one.redis->write_tags(task, &tag, 1, slot, false), 0);
    EXPECT_TRUE(two.directory->quality(tag).valued);
}

TEST_F(TwoClients, ATaskWhoseProcessDiedLosesItsRegistrationAndFlags) {
    int16_t alive = two.redis->register_task("ALIVE", "", "", "", "");
    int16_t doomed = one.redis->register_task("DOOMED", "", "", "", "");
    ASSERT_GE(doomed, 0);
    ASSERT_TRUE(two.directory->poke(tag, int16_t{5}));
    ASSERT_TRUE(two.redis->change_flag(doomed, tag));
    one = HostKernel{};  // the process is gone: nothing says goodbye, the heartbeat stops
    ASSERT_TRUE(within(std::chrono::milliseconds(3 * REDIS_TASK_TTL_MS), [&] {
        return two.directory->task_name(doomed).empty();
    }));
    EXPECT_FALSE(two.redis->change_flag(doomed, tag));
    auto tasks = two.redis->tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].id, alive);
    // Its id is free again, but given last: its task may only have been out
    // of reach, and takes it back when it comes.
    std::vector<int16_t> given;
    for (int i = 0; i < REDIS_MAX_TASKS - 1; ++i)
        given.push_back(two.redis->register_task(("T" + std::to_string(i)).c_str(), "", "", "", ""));
    EXPECT_EQ(given.back(), doomed);
    EXPECT_EQ(std::count(given.begin(), given.end(), doomed), 1);
    EXPECT_EQ(std::count(given.begin(), given.end(), int16_t{-1}), 0);
}

TEST_F(TwoClients, ALostServerFailsCallsWithUnreachableUntilItIsBack) {
    int16_t id = one.redis->register_task("TASK", "", "", "", "");
    ASSERT_GE(id, 0);
    server.stop();
    uint8_t slot[2]{};
    EXPECT_EQ(one.redis->read_tags(id, &tag, 1, slot), -1);
    EXPECT_EQ(one.redis->last_error(id), KN_ERR_UNREACHABLE);
    EXPECT_NE(logged().find("kernel " + url + ": connection lost"), std::string::npos) << logged();
    // A wait sleeps until the next attempt, then fails; a stop ends it.
    uint32_t pos = 0;
    TagValue v{};
    EXPECT_EQ(one.redis->change_wait(id, &tag, 1, &pos, &v, true), -1);
    EXPECT_EQ(one.redis->last_error(id), KN_ERR_UNREACHABLE);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        one.directory->request_stop();
    });
    EXPECT_EQ(one.redis->change_wait(id, &tag, 1, &pos, &v, true), -1);
    EXPECT_EQ(one.redis->last_error(id), KN_ERR_STOP);
    stopper.join();

    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_TRUE(within(5s, [&] { return one.redis->read_tags(id, &tag, 1, slot) == 0; }));
    EXPECT_NE(logged().find("kernel " + url + ": connection back"), std::string::npos) << logged();
    val_set_i16(slot, 9);
    EXPECT_EQ(one.redis->write_tags(id, &tag, 1, slot, false), 0);
    EXPECT_EQ(two.directory->peek(tag), KnValue{int16_t{9}});
}

TEST_F(TwoClients, ARegistrationTheServerForgotIsTakenBack) {
    const TagRef mbx = one.redis->add_tag("MBX", TT_MAILBOX);
    ASSERT_NE(mbx, NO_TAG);
    int16_t id = one.redis->register_task("TASK", "", "", "", "");
    int16_t writer = two.redis->register_task("WRITER", "", "", "", "");
    ASSERT_GE(id, 0);
    ASSERT_GE(writer, 0);
    // As after a restart without the data: the server has no registration.
    ASSERT_EQ(two.redis->exit_task(id), 0);
    // A message comes meanwhile: no flag of the absent task marks it.
    MbxMessage m{};
    ASSERT_EQ(two.redis->write_mbx(writer, mbx, &m), 0);
    const std::string restored = "registration of task TASK (id " + std::to_string(id) + ") restored";
    // The heartbeat takes it back, then says so.
    EXPECT_TRUE(within(std::chrono::milliseconds(3 * REDIS_HEARTBEAT_MS), [&] {
        return logged().find(restored) != std::string::npos;
    })) << logged();
    EXPECT_EQ(two.directory->task_name(id), "TASK");
    uint8_t slot[2]{};
    EXPECT_EQ(one.redis->read_tags(id, &tag, 1, slot), 0);
    // The message that waits is news to it: its mailbox flag is set.
    EXPECT_TRUE(one.redis->change_flag(id, mbx));
}

TEST_F(TwoClients, ATaskThatLostItsIdToAnotherStillStopsAtOnce) {
    int16_t id = one.redis->register_task("TASK", "", "", "", "");
    ASSERT_GE(id, 0);
    // Its registration goes (as when paused past its heartbeat) and another takes the id.
    ASSERT_EQ(two.redis->exit_task(id), 0);
    ASSERT_EQ(two.redis->register_task("OTHER", "", "", "", ""), id);
    const std::string lost = "registration of task TASK (id " + std::to_string(id) + ") lost to another task";
    ASSERT_TRUE(within(std::chrono::milliseconds(3 * REDIS_HEARTBEAT_MS), [&] {
        return logged().find(lost) != std::string::npos;
    })) << logged();
    // Its calls no longer act on the other's registration, and a stop ends its waits at once.
    uint8_t slot[2];
    val_set_i16(slot, 3);
    EXPECT_EQ(one.redis->write_tags(id, &tag, 1, slot, false), -1);
    EXPECT_EQ(one.redis->last_error(id), KN_ERR_TASK);
    EXPECT_EQ(two.directory->peek(tag), KnValue{int16_t{0}});
    uint32_t pos = 0;
    TagValue v{};
    EXPECT_EQ(one.redis->change_wait(id, &tag, 1, &pos, &v, true), -1);
    EXPECT_EQ(one.redis->last_error(id), KN_ERR_TASK);
    stop_ends(one, [&] {
        while (one.redis->change_wait(id, &tag, 1, &pos, &v, true) == -1 && one.redis->last_error(id) == KN_ERR_TASK) {
        }
        return one.redis->last_error(id);
    });
    EXPECT_EQ(one.redis->test_term(id), 1);
    // Its exit leaves the other's registration alone.
    EXPECT_EQ(one.redis->exit_task(id), -1);
    EXPECT_EQ(two.directory->task_name(id), "OTHER");
}

TEST_F(TwoClients, AWakeListOfTheWrongTypeNeitherHangsAWaitNorItsStop) {
    int16_t id = one.redis->register_task("TASK", "", "", "", "");
    ASSERT_GE(id, 0);
    redisContext* c = redisConnectUnix(server.socket().c_str());
    ASSERT_TRUE(c != nullptr && !c->err);
    const std::string key = "tesmora:{" + url.substr(url.rfind('/') + 1) + "}:wake:" + std::to_string(id);
    freeReplyObject(redisCommand(c, "SET %s %s", key.c_str(), "not a list"));
    redisFree(c);
    stop_ends(one, [&] {
        uint32_t pos = 0;
        TagValue v{};
        one.redis->change_wait(id, &tag, 1, &pos, &v, true);
        return one.redis->last_error(id);
    });
}

TEST_F(TwoClients, ASecondTaskOfANameIsRefusedNamingTheProcessThatHoldsIt) {
    int16_t id = one.redis->register_task("TESMORA", "", "", "", "");
    ASSERT_GE(id, 0);
    EXPECT_EQ(two.redis->register_task("TESMORA", "", "", "", ""), -1);
    char host[64] = "";
    gethostname(host, sizeof host - 1);
    EXPECT_NE(logged().find("task TESMORA already runs (id " + std::to_string(id) + ", process " +
                            std::to_string(getpid()) + " on " + host + ")"),
              std::string::npos)
        << logged();
    // Once it has gone the name is free.
    ASSERT_EQ(one.redis->exit_task(id), 0);
    EXPECT_GE(two.redis->register_task("TESMORA", "", "", "", ""), 0);
}

TEST_F(TwoClients, AServerThatLostTheApplicationGetsItsTagsAndRegistrationsBack) {
    const TagRef grid = one.redis->add_tag("GRID", TT_LONG, std::vector<uint16_t>{2, 3});
    int16_t id = one.redis->register_task("TASK", "", "", "", "");
    ASSERT_GE(id, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * REDIS_HEARTBEAT_MS));  // the table is cached
    // As a restart without the append-only file: every key is gone.
    ASSERT_EQ(two.redis->drop_application(), "");
    ASSERT_TRUE(within(std::chrono::milliseconds(4 * REDIS_HEARTBEAT_MS), [&] {
        return logged().find("the server lost the application;") != std::string::npos &&
               two.directory->task_name(id) == "TASK";
    })) << logged();
    HostKernel three;
    open(three);
    EXPECT_EQ(three.directory->find_tag("GRID[1][2]"), (TagRef{grid.type, static_cast<uint16_t>(grid.index + 5)}));
    EXPECT_EQ(three.directory->find_tag("LEVEL"), tag);
    uint8_t slot[2]{};
    EXPECT_EQ(one.redis->read_tags(id, &tag, 1, slot), 0);
}

TEST_F(TwoClients, ATagTheOtherDefinedLaterIsKnownAndNoTagNever) {
    // Both hold a copy of the table before the second defines more.
    ASSERT_EQ(one.redis->tag_info(&tag, 1, nullptr, nullptr), 0);
    ASSERT_EQ(two.redis->tag_info(&tag, 1, nullptr, nullptr), 0);
    const TagRef later = two.redis->add_tag("LATER", TT_ANALOG, 3);
    const TagRef text = two.redis->add_tag("NOTE", TT_MESSAGE, 1, 20);
    ASSERT_NE(later, NO_TAG);
    const TagRef last{TT_ANALOG, static_cast<uint16_t>(later.index + 2)};
    const TagRef beyond{TT_ANALOG, static_cast<uint16_t>(later.index + 3)};
    struct Case {
        TagRef tag;
        uint16_t type;  // TAG_NONE: unknown
        const char* name;
    };
    const Case cases[] = {
        {last, TT_ANALOG, "LATER[2]"}, {text, TT_MESSAGE, "NOTE"}, {beyond, TAG_NONE, ""},
        {NO_TAG, TAG_NONE, ""},        {TagRef{TT_COUNT, 0}, TAG_NONE, ""}, {tag, TT_ANALOG, "LEVEL"},
    };
    for (const Case& c : cases) {
        uint16_t type = 0;
        EXPECT_EQ(one.redis->tag_info(&c.tag, 1, &type, nullptr), c.type == TAG_NONE ? -1 : 0) << c.name;
        if (c.type != TAG_NONE) {
            EXPECT_EQ(type, c.type) << c.name;
        }
        EXPECT_EQ(one.directory->tag_type(c.tag), c.type) << c.name;
        EXPECT_EQ(one.directory->tag_name(c.tag), c.name);
    }
    EXPECT_EQ(one.directory->text_capacity(text), 20);
    // A list is known only when each of its tags is.
    const TagRef list[] = {tag, last, NO_TAG};
    EXPECT_EQ(one.redis->tag_info(list, 2, nullptr, nullptr), 0);
    EXPECT_EQ(one.redis->tag_info(list, 3, nullptr, nullptr), -1);
}

TEST_F(TwoClients, DefinitionsAreAllOrNothingAndNameTheConflict) {
    RedisTagDef level{"LEVEL", TT_ANALOG, {}, 0, tag};
    RedisTagDef grid{"GRID", TT_LONG, {2, 3}, 0, TagRef{TT_LONG, 0}};
    RedisTagDef note{"NOTE", TT_MESSAGE, {}, 40, TagRef{TT_MESSAGE, 0}};
    EXPECT_EQ(one.redis->define_tags({level, grid, note}), "");
    EXPECT_EQ(one.redis->define_tags({level, grid, note}), "");  // again: no change
    EXPECT_EQ(two.directory->find_tag("GRID[1][2]"), (TagRef{TT_LONG, 5}));
    EXPECT_EQ(two.directory->text_capacity(*two.directory->find_tag("NOTE")), 40);

    struct Case {
        RedisTagDef def;
        const char* why;
    };
    const Case cases[] = {
        {{"GRID", TT_LONG, {3, 2}, 0, TagRef{TT_LONG, 0}}, "tag GRID is long[2][3] at index 0 in the kernel, not long[3][2] at index 0"},
        {{"NOTE", TT_MESSAGE, {}, 41, TagRef{TT_MESSAGE, 0}}, "tag NOTE is message of 40 characters"},
        {{"NEW", TT_FLOAT, {}, 0, TagRef{TT_FLOAT, 3}}, "tag NEW needs float index 3, but the next free one is 0"},
    };
    RedisTagDef fresh{"FRESH", TT_DIGITAL, {}, 0, TagRef{TT_DIGITAL, 0}};
    for (const auto& c : cases) {
        std::string why = one.redis->define_tags({fresh, c.def});
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(one.directory->find_tag("FRESH"), std::nullopt);  // nothing made
    }
    EXPECT_EQ(one.redis->drop_application(), "");
    EXPECT_EQ(two.redis->add_tag("AFTER", TT_ANALOG), (TagRef{TT_ANALOG, 0}));
}

}  // namespace

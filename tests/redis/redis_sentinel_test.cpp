// The Redis kernel through sentinels, in this process: the passwords of the
// servers and of the sentinels, a planned switchover that moves every call
// to the new master and none to the old one, ?sync=N that no replica set
// can give, and sentinels that do not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel_url.h"
#include "redis/redis_kernel.h"
#include "support/redis_sentinel.h"
#include "support/scoped.h"

namespace {

using Clock = std::chrono::steady_clock;

// The kernel at `url` with the passwords of the environment, its reports kept.
struct Opened {
    HostKernel k;
    std::string why;
    int rc = -1;
    std::mutex m;
    std::string said;

    explicit Opened(const std::string& url) {
        rc = host_open_kernel(url, k, &why);
        if (rc == 0)
            k.redis->set_log([this](const std::string& line) {
                std::lock_guard lk(m);
                said += line + "\n";
            });
    }
    std::string log() {
        std::lock_guard lk(m);
        return said;
    }
};

TEST(RedisSentinel, ThePasswordsOfServersAndSentinelsComeFromTheEnvironmentAndAreNeverShown) {
    redis_test::SentinelCluster cluster("server-pw-1", "sentinel-pw-2");
    ASSERT_TRUE(cluster.running()) << cluster.error();
    const std::string url = cluster.url("PW");
    struct Case {
        const char* server;
        const char* sentinel;
        bool opens;
        const char* says;
    };
    const Case cases[] = {
        {"server-pw-1", "sentinel-pw-2", true, ""},
        {"server-pw-1", "wrong-pw-3", false, "no sentinel named the master mymaster"},
        {"server-pw-1", "", false, "no sentinel named the master mymaster"},
        {"wrong-pw-4", "sentinel-pw-2", false, "authentication refused"},
    };
    for (const auto& c : cases) {
        ScopedEnv pw(REDIS_PASSWORD_ENV, c.server);
        ScopedEnv pf(REDIS_PASSWORD_FILE_ENV, "");
        ScopedEnv sp(REDIS_SENTINEL_PASSWORD_ENV, c.sentinel);
        ScopedEnv sf(REDIS_SENTINEL_PASSWORD_FILE_ENV, "");
        RedisTarget t;
        std::string why;
        ASSERT_TRUE(redis_parse_url(url, t, &why)) << why;
        ASSERT_TRUE(redis_password_from_env(t, &why)) << why;
        auto k = RedisKernel::open(t, &why);
        EXPECT_EQ(k != nullptr, c.opens) << c.server << " " << c.sentinel << ": " << why;
        if (!c.opens) {
            EXPECT_NE(why.find("cannot reach the kernel " + url), std::string::npos) << why;
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        }
        for (const char* secret : {"server-pw-1", "sentinel-pw-2", "wrong-pw-3", "wrong-pw-4"})
            EXPECT_EQ(why.find(secret), std::string::npos) << why;
        if (k) {
            EXPECT_NE(k->add_tag("X", TT_ANALOG), NO_TAG);
        }
    }
}

TEST(RedisSentinel, APlannedSwitchoverMovesEveryCallToTheNewMasterAndNoneToTheOld) {
    redis_test::SentinelCluster cluster;
    ASSERT_TRUE(cluster.running()) << cluster.error();
    Opened o(cluster.url("SWITCH"));
    ASSERT_EQ(o.rc, 0) << o.why;
    kn_set_backend(o.k.backend.get());
    const TagRef tag = o.k.redis->add_tag("V", TT_LONG);
    const int16_t id = kn_register_task("WRITER", "", "", "", "");
    ASSERT_GE(id, 0);
    int32_t n = 0;
    auto write = [&] {
        uint8_t slot[TAG_VALUE_BYTES]{};
        val_set_i32(slot, ++n);
        return kn_write_tags(id, &tag, 1, slot) == 0;
    };
    ASSERT_TRUE(write());

    // The old master stays and is made a replica: the idle connections the
    // process holds to it hear READONLY, or the switch cuts them.
    ASSERT_TRUE(cluster.switch_over());
    std::optional<int> now;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
        write();
        now = cluster.agreed_master();
        if (now && *now != cluster.server_port(0) && cluster.role(0) == "slave") break;
        now.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(now) << "no switchover";
    const long long on_old = cluster.calls(0, "evalsha") + cluster.calls(0, "eval");
    bool written = false;
    for (int i = 0; i < 100 && !written; ++i) {
        written = write();
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(written) << o.log();
    // Every call from here goes to the new master.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(write()) << o.log();
    EXPECT_EQ(cluster.calls(0, "evalsha") + cluster.calls(0, "eval"), on_old);
    auto v = cluster.ask(*now, {"HGET", "tesmora:{SWITCH}:v4", std::to_string(tag.index)});
    ASSERT_TRUE(v && v->type == REDIS_REPLY_STRING && v->len == 4);
    int32_t stored = 0;
    std::memcpy(&stored, v->str, 4);
    EXPECT_EQ(stored, n);
    EXPECT_NE(o.log().find("master mymaster is now " + cluster.ip() + ":" + std::to_string(*now)), std::string::npos) << o.log();
    kn_exit_task(id);
    kn_set_backend(nullptr);
}

TEST(RedisSentinel, AChangeThatFewerReplicasHaveThanAskedForFailsAndSaysSo) {
    redis_test::SentinelCluster cluster;
    ASSERT_TRUE(cluster.running()) << cluster.error();
    // Two replicas: sync=2 is given, sync=3 cannot be.
    Opened two(cluster.url("SYNC", "?sync=2"));
    ASSERT_EQ(two.rc, 0) << two.why;
    EXPECT_NE(two.k.redis->add_tag("A", TT_ANALOG), NO_TAG) << two.log();
    Opened three(cluster.url("SYNC", "?sync=3"));
    ASSERT_EQ(three.rc, 0) << three.why;
    kn_set_backend(three.k.backend.get());
    const int16_t id = kn_register_task("T", "", "", "", "");
    EXPECT_LT(id, 0) << "a registration three replicas never had";
    EXPECT_NE(three.log().find("a change reached 2 of the 3 replicas asked for"), std::string::npos) << three.log();
    // What only reads does not wait.
    EXPECT_TRUE(three.k.directory->find_tag("A").has_value());
    kn_set_backend(nullptr);
}

TEST(RedisSentinel, SentinelsThatDoNotAnswerEndTheOpeningNamingEach) {
    const int a = redis_test::free_loopback_port(), b = redis_test::free_loopback_port();
    const std::string url = "redis-sentinel://127.0.0.1:" + std::to_string(a) + ",127.0.0.1:" + std::to_string(b) +
                            "/mymaster/NONE";
    Opened o(url);
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.why.find("cannot reach the kernel " + url + ": no sentinel named the master mymaster (127.0.0.1:" +
                         std::to_string(a)),
              std::string::npos)
        << o.why;
    EXPECT_NE(o.why.find("127.0.0.1:" + std::to_string(b) + ": "), std::string::npos) << o.why;
}

}  // namespace

// Each kn_* call is at most one round trip (none for what the process knows
// itself, one script for the rest): the server's MONITOR shows what
// each call sent (commands run by the scripts show as "lua" and do not count).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/kernel_url.h"
#include "redis/redis_kernel.h"
#include "support/redis_server.h"

namespace {

// Commands clients sent between two markers, the heartbeat's left out.
class Monitor {
public:
    explicit Monitor(const std::string& socket) : c_(redisConnectUnix(socket.c_str())), socket_(socket) {
        if (c_ && !c_->err) {
            auto* r = static_cast<redisReply*>(redisCommand(c_, "MONITOR"));
            if (r) freeReplyObject(r);
        }
    }
    ~Monitor() {
        if (c_) redisFree(c_);
    }
    bool ok() const { return c_ && !c_->err; }

    // What `call` made clients send.
    std::vector<std::string> sent(const std::function<void()>& call) {
        mark("BEFORE");
        drain("BEFORE");
        call();
        mark("AFTER");
        return drain("AFTER");
    }

private:
    void mark(const char* what) {
        redisContext* m = redisConnectUnix(socket_.c_str());
        auto* r = static_cast<redisReply*>(redisCommand(m, "ECHO %s", what));
        if (r) freeReplyObject(r);
        redisFree(m);
    }
    std::vector<std::string> drain(const std::string& until) {
        std::vector<std::string> lines;
        for (;;) {
            void* raw = nullptr;
            if (redisGetReply(c_, &raw) != REDIS_OK) return lines;
            auto* r = static_cast<redisReply*>(raw);
            std::string line(r->str, r->len);
            freeReplyObject(r);
            if (line.find("\"ECHO\" \"" + until + "\"") != std::string::npos) return lines;
            if (line.find("[0 lua]") != std::string::npos || line.find("\"ECHO\"") != std::string::npos) continue;
            // The heartbeat's script has the process's token right after the
            // key prefix (which ends with ':').
            if (line.find(":\" \"" + heartbeat_token()) != std::string::npos) continue;
            lines.push_back(line);
        }
    }
    static std::string heartbeat_token() {
        char host[64] = "";
        gethostname(host, sizeof host - 1);
        return std::string(host) + ":" + std::to_string(getpid()) + ":";
    }

    redisContext* c_;
    std::string socket_;
};

TEST(RoundTrips, EachCallIsAtMostOne) {
    auto& server = redis_test::shared_server();
    ASSERT_TRUE(server.running()) << server.error();
    HostKernel k;
    std::string error;
    ASSERT_EQ(host_open_kernel(server.url(redis_test::fresh_name("RT")), k, &error), 0) << error;
    kn_set_backend(k.backend.get());
    RedisKernel& r = *k.redis;
    const int16_t a = kn_register_task("A", "", "", "", "");
    ASSERT_GE(a, 0);
    TagRef first = r.add_tag("V", TT_ANALOG, 8);
    TagRef mbx = r.add_tag("M", TT_MAILBOX);
    ASSERT_NE(mbx, NO_TAG);
    std::vector<TagRef> tags;
    for (uint16_t i = 0; i < 8; ++i) tags.push_back(TagRef{TT_ANALOG, static_cast<uint16_t>(first.index + i)});
    uint8_t values[16]{};
    uint8_t data[4] = {1, 2, 3, 4};
    uint32_t pos = 0, count = 0, got = 0;
    TagValue v{};
    AttachRecord rec{};
    MbxMessage m{};
    m.data = data;
    m.length = 4;
    MbxMessage recs[2]{};
    ASSERT_EQ(kn_tag_info(tags.data(), 8, nullptr, nullptr), 0);  // fills the copy of the tag table
    const TagRef beyond{TT_ANALOG, 500};

    Monitor monitor(server.socket());
    ASSERT_TRUE(monitor.ok());
    struct Case {
        const char* what;
        std::function<void()> call;
        size_t sends;
    };
    const Case cases[] = {
        {"write 8 tags", [&] { values[0]++; kn_write_tags(a, tags.data(), 8, values); }, 1},
        {"force-write 8 tags", [&] { kn_force_write_tags(a, tags.data(), 8, values); }, 1},
        {"read 8 tags", [&] { kn_read_tags(a, tags.data(), 8, values); }, 1},
        {"change read", [&] { kn_change_read(a, tags.data(), 8, &pos, &v); }, 1},
        {"change wait with a change there", [&] { kn_change_wait(a, tags.data(), 8, &pos, &v); }, 1},
        {"set change", [&] { kn_set_change(a, tags.data(), 8); }, 1},
        {"clear change", [&] { kn_clear_change(a, tags.data(), 8); }, 1},
        {"write mailbox", [&] { kn_write_mbx(a, a, mbx, &m); }, 1},
        {"count mailbox", [&] { kn_count_mbx(a, mbx, &count); }, 1},
        {"query mailbox", [&] { kn_query_mbx(a, mbx, recs, 0, 2, &got); }, 1},
        {"read mailbox", [&] { kn_read_mbx(a, a, mbx, &m, 0); }, 1},
        {"attach", [&] { kn_attach(a, &rec); }, 1},
        {"tag info", [&] { kn_tag_info(tags.data(), 8, nullptr, nullptr); }, 0},
        // "No tag" is no tag of any kernel; one beyond the table is asked of
        // the server's counts, not by fetching the table again.
        {"tag info of no tag", [&] { kn_tag_info(&NO_TAG, 1, nullptr, nullptr); }, 0},
        {"tag type of no tag", [&] { r.tag_type(NO_TAG); }, 0},
        {"tag info of a tag beyond the table", [&] { kn_tag_info(&beyond, 1, nullptr, nullptr); }, 1},
        {"test term", [&] { kn_test_term(a); }, 0},
        {"last error", [&] { kn_last_error(a); }, 0},
        {"get signal", [&] { kn_get_signal(a); }, 0},
        {"get env", [&] { char buf[8]; kn_get_env("FLNAME", buf, sizeof buf); }, 0},
        {"register", [&] { kn_register_task("B", "", "", "", ""); }, 1},
        {"exit", [&] { kn_exit_task(a); }, 1},
    };
    ASSERT_EQ(kn_set_change(a, tags.data(), 1), 0);
    for (const auto& c : cases) {
        auto lines = monitor.sent(c.call);
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        EXPECT_EQ(lines.size(), c.sends) << c.what << ":\n" << all;
    }
    kn_set_backend(nullptr);
}

}  // namespace

// The web view of the real programs on the shipped example plant: tesmora
// --http on its embedded kernel, tesmora-web beside tesmora on a real Redis
// server. Every endpoint, every error status, writes with and without the
// token, a change reaching an open event stream, and hostile clients that
// neither get through nor stop the task's exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/http.h"
#include "support/redis_server.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;
using proc::Process;
using http_test::request;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "s3cret-token-of-the-test";
const std::string AUTH = std::string("Authorization: Bearer ") + TOKEN + "\r\n";

std::map<std::string, std::string> base_env() {
    return {{"FLAPP", ""},          {"FLPATH", ""},          {"FLDOMAIN", ""},
            {"FLNAME", ""},         {"FLUSER", "tester"},    {"TESMORA_KERNEL_REFUSE", ""},
            {"TESMORA_HTTP_TOKEN", TOKEN}, {"TESMORA_HTTP_TOKEN_FILE", ""}, {"TESMORA_REDIS_PASSWORD", ""},
            {"TESMORA_REDIS_PASSWORD_FILE", ""}};
}

json body_of(const http_test::Response& r) { return json::parse(r.body, nullptr, false); }

// The BLK_IN reads the task counted, as /api/blocks shows them.
long reads_of(int port) {
    json b = body_of(request(port, "GET", "/api/blocks"));
    if (!b.is_object()) return -1;
    for (const json& blk : b["blocks"])
        if (blk["name"] == "BLK_IN") return blk["counts"]["reads"].get<long>();
    return -1;
}

// Waits until BLK_IN has been read more often than `than`.
bool reads_go_on(int port, long than, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (reads_of(port) > than) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

class WebE2eTest : public ::testing::Test {
protected:
    TempDir tmp{"tesmora_web_e2e"};
    fs::path app = tmp.path() / "plant";

    void SetUp() override {
        Process ct(proc::bin_path("tesmora-ct"),
                   {"build", std::string(TESMORA_SOURCE_DIR) + "/examples/plant/plant.toml", "--out", app.string()});
        ASSERT_EQ(ct.wait_exit(), 0) << ct.out() << ct.err();
    }

    // tesmora with its web view; the port it printed.
    std::unique_ptr<Process> tesmora(std::vector<std::string> extra, int* port,
                                     std::map<std::string, std::string> env = base_env()) {
        std::vector<std::string> a = {"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR, "--http", "0"};
        a.insert(a.end(), extra.begin(), extra.end());
        auto p = std::make_unique<Process>(proc::bin_path("tesmora"), a, env);
        EXPECT_TRUE(p->wait_for_output("web view on http://")) << p->out() << p->err();
        p->wait_for_output("/\n");
        *port = http_test::port_in(p->out());
        return p;
    }
};

struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string headers;
    int status;
    const char* contains;  // in the body
};

// Every endpoint and every error status, on a web view with writes allowed
// and P1_* as metrics tags, while the task reads BLK_IN.
void check_endpoints(int port) {
    const Case cases[] = {
        {"GET", "/", "", "", 200, "<canvas"},
        {"GET", "/app.js", "", "", 200, "EventSource"},
        {"GET", "/app.css", "", "", 200, "table"},
        {"GET", "/healthz", "", "", 200, "\"ok\""},
        {"GET", "/api/info", "", "", 200, "\"writes\":true"},
        {"GET", "/api/tags?pattern=P1_C*", "", "", 200, "\"P1_COUNTER\""},
        {"GET", "/api/tags/P1_LEVEL", "", "", 200, "\"float\""},
        {"GET", "/api/tags/NO_SUCH_TAG", "", "", 404, "no tag NO_SUCH_TAG"},
        {"GET", "/api/blocks", "", "", 200, "\"BLK_IN\""},
        {"GET", "/metrics", "", "", 200, "tesmora_block_reads_total{block=\"BLK_IN\",task=\"TESMORA\"}"},
        {"GET", "/metrics", "", "", 200, "tesmora_tag_value{tag=\"P1_COUNTER\",type=\"analog\"}"},
        {"GET", "/metrics", "", "", 200, "tesmora_connection_up{partner=\"PLC1_MBX\"} 1"},
        {"GET", "/no/such/path", "", "", 404, "no such path"},
        {"DELETE", "/api/tags/P1_SETPOINT", "", AUTH, 405, "not allowed"},
        {"POST", "/api/tags", "{}", AUTH, 405, "not allowed"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": 5}", "", 401, "needs the bearer token"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": 5}", "Authorization: Bearer wrong\r\n", 401, "wrong token"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": 5}", std::string("Authorization: Bearer ") + TOKEN + "x\r\n", 401,
         "wrong token"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": ", AUTH, 400, "no JSON"},
        {"PUT", "/api/tags/P1_SETPOINT", "[1]", AUTH, 400, "{\\\"value\\\": ...}"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": \"many\"}", AUTH, 400, "takes an integer"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": 70000}", AUTH, 400, "outside the analog range"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": null}", AUTH, 400, "a number, a string"},
        {"PUT", "/api/tags/NO_SUCH_TAG", "{\"value\": 1}", AUTH, 404, "no tag"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": 750}", AUTH, 200, "\"value\":750"},
        {"PUT", "/api/tags/P1_MODE", "{\"value\": \"AUTO\"}", AUTH, 200, "\"AUTO\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        http_test::Response r = request(port, c.method, c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.head << "\n" << r.body;
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body.substr(0, 400);
        if (c.status >= 400 && std::string(c.path) != "/") {
            json j = body_of(r);
            EXPECT_TRUE(j.is_object() && j["status"] == c.status && j["error"].is_string()) << r.body;
        }
    }
    // The writes took effect, as the web task's.
    // The writer and time come from the change feed's own thread: a moment
    // after the write's answer at most.
    json sp = body_of(request(port, "GET", "/api/tags/P1_SETPOINT"));
    for (int i = 0; i < 100 && sp["writer"].is_null(); ++i) {
        std::this_thread::sleep_for(20ms);
        sp = body_of(request(port, "GET", "/api/tags/P1_SETPOINT"));
    }
    EXPECT_EQ(sp["value"], 750);
    EXPECT_EQ(sp["writer"], "WEB");
    // The refused ones changed nothing: the last write stands.
    EXPECT_EQ(body_of(request(port, "GET", "/api/tags/P1_MODE"))["value"], "AUTO");
    // A text is written as it stands: blanks, quotes and backslashes kept.
    json text = {{"value", "a\"\\ "}};
    EXPECT_EQ(request(port, "PUT", "/api/tags/P1_MODE", text.dump(), AUTH).status, 200);
    EXPECT_EQ(body_of(request(port, "GET", "/api/tags/P1_MODE"))["value"], text["value"]);
    // The tag list holds only what the pattern matches.
    const json listed = body_of(request(port, "GET", "/api/tags?pattern=P1_*"));
    for (const json& t : listed["tags"])
        EXPECT_EQ(t["name"].get<std::string>().rfind("P1_", 0), 0u) << t;
}

TEST_F(WebE2eTest, EveryEndpointAnswersWithItsStatus) {
    int port = 0;
    auto p = tesmora({"--http-writes", "--metrics-tags", "P1_*"}, &port);
    ASSERT_GT(port, 0) << p->out();
    ASSERT_TRUE(reads_go_on(port, 0)) << p->out() << p->err();
    check_endpoints(port);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << p->err();
}

TEST_F(WebE2eTest, ReadOnlyByDefaultAndWritesNeedAToken) {
    int port = 0;
    auto p = tesmora({}, &port);
    ASSERT_GT(port, 0);
    auto r = request(port, "PUT", "/api/tags/P1_SETPOINT", "{\"value\": 5}", AUTH);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(r.body.find("not allowed"), std::string::npos);
    EXPECT_NE(body_of(request(port, "GET", "/api/tags/P1_SETPOINT"))["value"], 5);

    // --http-writes without a token is refused at the start; a token file is read.
    auto env = base_env();
    env["TESMORA_HTTP_TOKEN"] = "";
    Process no_token(proc::bin_path("tesmora"), {"--app", app.string(), "--http", "0", "--http-writes"}, env);
    EXPECT_EQ(no_token.wait_exit(), 2);
    EXPECT_NE(no_token.err().find("TESMORA_HTTP_TOKEN"), std::string::npos) << no_token.err();
    fs::path file = tmp.path() / "token";
    std::ofstream(file) << "from-a-file\n";
    env["TESMORA_HTTP_TOKEN_FILE"] = file.string();
    int port2 = 0;
    auto q = tesmora({"--http-writes"}, &port2, env);
    EXPECT_EQ(request(port2, "PUT", "/api/tags/P1_SETPOINT", "{\"value\": 6}", AUTH).status, 401);
    EXPECT_EQ(request(port2, "PUT", "/api/tags/P1_SETPOINT", "{\"value\": 6}", "Authorization: Bearer from-a-file\r\n")
                  .status,
              200);
    // A bad --http is a usage error naming the value.
    Process bad(proc::bin_path("tesmora"), {"--app", app.string(), "--http", "localhost:http"}, base_env());
    EXPECT_EQ(bad.wait_exit(), 2);
    EXPECT_NE(bad.err().find("localhost:http"), std::string::npos) << bad.err();
}

// Opens an event stream, makes one write and returns how long the event took.
std::chrono::milliseconds event_delay(int port, const std::string& tag, int value) {
    http_test::Connection events(port);
    events.send("GET /api/events?pattern=" + tag + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(events.read_until("retry:", 5s).find("text/event-stream"), std::string::npos) << events.received();
    const std::string want = "\"value\":" + std::to_string(value);
    const auto t0 = std::chrono::steady_clock::now();
    auto w = request(port, "PUT", "/api/tags/" + tag, "{\"value\": " + std::to_string(value) + "}", AUTH);
    EXPECT_EQ(w.status, 200) << w.body;
    events.read_until(want, 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_NE(events.received().find(want), std::string::npos) << events.received();
    EXPECT_NE(events.received().find("\"writer\":\"WEB\""), std::string::npos) << events.received();
    return took;
}

TEST_F(WebE2eTest, AChangeReachesAnOpenEventStreamAtOnce) {
    int port = 0;
    auto p = tesmora({"--http-writes"}, &port);
    ASSERT_GT(port, 0);
    // Includes the write's own round trip.
    EXPECT_LE(event_delay(port, "P1_SETPOINT", 321).count(), 100);
    // The task's own changes arrive too, with their writer.
    http_test::Connection events(port);
    events.send("GET /api/events?pattern=P1_COUNTER HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(events.read_until("\"writer\":\"TESMORA\"", 5s).find("\"name\":\"P1_COUNTER\""), std::string::npos)
        << events.received();
}

TEST_F(WebE2eTest, HostileRequestsGetAClearStatusAndTheExchangeGoesOn) {
    int port = 0;
    auto p = tesmora({"--http-writes"}, &port);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(reads_go_on(port, 0));

    // A client that sends a byte a second holds only its own connection.
    std::atomic<bool> slow_done{false};
    std::string slow_answer;
    std::thread slow([&] {
        http_test::Connection c(port);
        const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        for (char ch : req + std::string(30, 'a')) {
            if (!c.send(std::string(1, ch))) break;
            c.read_until("HTTP/1.1", 1s);
            if (!c.received().empty() || c.closed()) break;
        }
        slow_answer = c.read_all(2s);
        slow_done = true;
    });

    struct Raw {
        std::string bytes;
        int status;
    };
    const Raw raws[] = {
        {"NONSENSE\r\n\r\n", 400},
        {"BREW / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /api/tags/..%2f..%2fetc%2fpasswd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'b') + "\r\nX-Big2: " + std::string(8000, 'b') +
             "\r\nX-Big3: " + std::string(8000, 'b') + "\r\n\r\n",
         431},
        {"PUT /api/tags/P1_SETPOINT HTTP/1.1\r\nHost: x\r\n" + AUTH + "Content-Length: 100000000\r\n\r\n{\"value\":",
         413},
        {"PUT /api/tags/P1_SETPOINT HTTP/1.1\r\nHost: x\r\n" + AUTH + "Content-Length: 5\r\n\r\n" + std::string("\xff\xfe\x00\x01\x02", 5),
         400},
    };
    for (const Raw& r : raws) {
        SCOPED_TRACE(r.bytes.substr(0, 60));
        http_test::Connection c(port);
        c.send(r.bytes);
        http_test::Response a = http_test::parse(c.read_until("\r\n\r\n", 10s));
        EXPECT_EQ(a.status, r.status) << a.head;
        EXPECT_EQ(c.received().find("root:"), std::string::npos);
    }

    // 200 clients at once: each gets a status line, the served ones 200, the
    // rest 503.
    const long reads_before = reads_of(port);
    std::vector<std::thread> crowd;
    std::atomic<int> ok{0}, busy{0}, other{0}, last_other{0};
    for (int i = 0; i < 200; ++i)
        crowd.emplace_back([&, i] {
            auto r = request(port, "GET", i % 2 ? "/api/tags?pattern=P1_*" : "/api/blocks");
            (r.status == 200 ? ok : r.status == 503 ? busy : other)++;
            if (r.status != 200 && r.status != 503) last_other = r.status;
        });
    for (auto& t : crowd) t.join();
    EXPECT_EQ(other.load(), 0) << ok << " ok, " << busy << " busy, another status: " << last_other;
    EXPECT_GT(ok.load(), 0);

    slow.join();
    EXPECT_TRUE(slow_done);
    EXPECT_EQ(http_test::parse(slow_answer).status, 408) << slow_answer;

    // Nothing was written, and the task went on reading.
    EXPECT_NE(body_of(request(port, "GET", "/api/tags/P1_SETPOINT"))["writer"], "WEB");
    EXPECT_TRUE(reads_go_on(port, reads_before));
    EXPECT_EQ(request(port, "GET", "/healthz").status, 200);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << p->err();
}

// tesmora-web in a process of its own, on the kernel the task shares.
TEST_F(WebE2eTest, TesmoraWebServesASharedKernel) {
    redis_test::RedisServer redis;
    ASSERT_TRUE(redis.running()) << redis.error();
    const std::string url = redis.url("PLANT");
    auto env = base_env();
    Process load(proc::bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", url}, env);
    ASSERT_EQ(load.wait_exit(), 0) << load.err();
    Process partner(proc::bin_path("tesmora-partner"), {"--app", app.string(), "--kernel", url}, env, true);
    ASSERT_TRUE(partner.wait_for_output("runs as task")) << partner.err();
    Process task(proc::bin_path("tesmora"), {"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR, "--kernel", url},
                 env);
    Process web(proc::bin_path("tesmora-web"),
                {"--app", app.string(), "--kernel", url, "--http", "127.0.0.1:0", "--http-writes", "--metrics-tags", "P1_*"},
                env);
    ASSERT_TRUE(web.wait_for_output("/\n")) << web.out() << web.err();
    const int port = http_test::port_in(web.out());
    ASSERT_GT(port, 0) << web.out();

    // The task's counts, published beside its heartbeat.
    ASSERT_TRUE(reads_go_on(port, 1, 15s)) << request(port, "GET", "/api/blocks").body;
    json blocks = body_of(request(port, "GET", "/api/blocks"));
    EXPECT_EQ(blocks["blocks"][0]["task"], "TESMORA");
    EXPECT_EQ(blocks["blocks"][0]["status_text"], "ok");
    check_endpoints(port);
    EXPECT_LE(event_delay(port, "P1_SETPOINT", 654).count(), 100);
    // The task sees the write: it is the kernel's value.
    Process get(proc::bin_path("tesmora-tag"), {"get", "P1_SETPOINT", "--kernel", url}, env);
    EXPECT_EQ(get.wait_exit(), 0);
    EXPECT_NE(get.out().find("654"), std::string::npos) << get.out();

    web.signal(SIGTERM);
    EXPECT_EQ(web.wait_exit(), 0) << web.err();
    task.signal(SIGTERM);
    EXPECT_EQ(task.wait_exit(), 0) << task.err();
    partner.signal(SIGTERM);
    EXPECT_EQ(partner.wait_exit(), 0);
}

}  // namespace

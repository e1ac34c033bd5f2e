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

int64_t web_test_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

// Each request on a connection of its own, answered with its status and
// text; a refusal as JSON.
template <size_t N>
void expect_answers(int port, const Case (&cases)[N]) {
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
}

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
    expect_answers(port, cases);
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

// What a client gets on one connection for `bytes`: everything until the
// server closes it.
struct Exchange {
    std::string received;
    bool closed = false;
    int answers = 0;  // status lines
};
Exchange exchange(int port, const std::string& bytes) {
    http_test::Connection c(port);
    c.send(bytes);
    Exchange e;
    e.received = c.read_all(10s);
    e.closed = c.closed();
    for (size_t at = e.received.find("HTTP/1.1 "); at != std::string::npos; at = e.received.find("HTTP/1.1 ", at + 1))
        if (at == 0 || e.received[at - 1] == '\n') ++e.answers;  // a status line, not a text that names it
    return e;
}

long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Clients that break the rules of HTTP/1.1: each request is answered once,
// at once, with its status; a refused one's connection is closed, and what
// came after it on that connection is never taken for a request.
TEST_F(WebE2eTest, HostileConnectionsAreAnsweredOnceAndClosed) {
    int port = 0;
    auto p = tesmora({"--http-writes"}, &port);
    ASSERT_GT(port, 0);
    // A request hidden in what follows a refused one; answered, it would
    // show the version.
    const std::string smuggled = "GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(smuggled.size(), 35u);
    const std::string put = "PUT /api/tags/P1_SETPOINT HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        const char* contains;  // in the answer
    };
    const Case cases[] = {
        {"a long target with a request as its body",
         "GET /" + std::string(9000, 'A') + " HTTP/1.1\r\nHost: x\r\nContent-Length: 35\r\n\r\n" + smuggled, 414,
         "longer than"},
        {"Content-Length beside chunked",
         put + AUTH + "Content-Length: 35\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, 400, "Transfer-Encoding"},
        {"chunked beside Content-Length",
         put + AUTH + "Transfer-Encoding: chunked\r\nContent-Length: 35\r\n\r\n" + smuggled, 400, "malformed"},
        {"two lengths", "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 35\r\n\r\n" + smuggled,
         400, "more than one Content-Length"},
        {"a bad chunk size", put + AUTH + "Transfer-Encoding: chunked\r\n\r\nZZ\r\n{}\r\n0\r\n\r\n" + smuggled, 400,
         "malformed"},
        {"a bad request line", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n" + smuggled, 400, "malformed"},
        {"no request line", "NONSENSE\r\n\r\n" + smuggled, 400, "malformed"},
        {"a head over 16 KiB", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(9000, 'a') + "\r\nX-B: " +
                                   std::string(9000, 'b') + "\r\n\r\n" + smuggled,
         431, "larger than 16384"},
        {"a length over 64 KiB", put + AUTH + "Content-Length: 70000\r\n\r\n" + smuggled, 413, "larger than 65536"},
        {"a negative length", put + AUTH + "Content-Length: -1\r\n\r\n" + smuggled, 400, "malformed"},
        {"a write without body or length", put + AUTH + "\r\n" + smuggled, 411, "Content-Length"},
        {"a blank before the colon", put + AUTH + "Transfer-Encoding : chunked\r\n\r\n" + smuggled, 400, "malformed"},
        {"an unknown coding", put + AUTH + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 501, "chunked"},
        {"a chunked write without the token",
         put + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(60000, 'x'), 401, "bearer token"},
        {"a wrong token before a chunked body",
         put + "Authorization: Bearer wrong\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(60000, 'x'),
         401, "wrong token"},
        {"an unknown method", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, 400, "unknown method"},
        {"a request without Host", "GET /healthz HTTP/1.1\r\n\r\n" + smuggled, 400, "Host"},
        {"a newline in an event pattern", "GET /api/events?pattern=*%0Adata:%20forged HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "control characters"},
        {"a chunked write of a good value",
         put + AUTH + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"val\r\n9\r\nue\": 321}\r\n0\r\n\r\n",
         200, "\"value\":321"},
        {"a header line of 12 KB in a head under 16 KiB",
         "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-A: " + std::string(12000, 'a') + "\r\n\r\n", 200,
         "\"ok\""},
        {"a literal ? in a pattern", "GET /api/tags?pattern=P1_LEVE? HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         200, "\"P1_LEVEL\""},
        {"a pattern's newline in a tag list", "GET /api/tags?pattern=%0A HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "control characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Exchange e = exchange(port, c.bytes);
        const http_test::Response r = http_test::parse(e.received);
        EXPECT_EQ(r.status, c.status) << r.head;
        EXPECT_EQ(e.answers, 1) << e.received.substr(0, 2000);
        EXPECT_TRUE(e.closed);
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
        EXPECT_EQ(e.received.find("\"version\""), std::string::npos) << "a smuggled request was answered";
        EXPECT_EQ(e.received.find("forged"), std::string::npos);
    }

    // A chunked body of 400 MiB is refused at 64 KiB: the process does not
    // grow with what the client sends.
    const long before = resident_kib(p->pid());
    ASSERT_GT(before, 0);
    {
        http_test::Connection c(port);
        c.send(put + AUTH + "Transfer-Encoding: chunked\r\n\r\n");
        const std::string mib = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
        int sent = 0;
        while (sent < 400 && c.send(mib)) ++sent;
        EXPECT_LT(sent, 400) << "the server took the whole body";
        const http_test::Response r = http_test::parse(c.read_all(10s));
        EXPECT_EQ(r.status, 413) << r.head;
        EXPECT_NE(r.body.find("larger than 65536"), std::string::npos) << r.body;
    }
    const long after = resident_kib(p->pid());
    EXPECT_LE(after - before, 10 * 1024) << before << " KiB before, " << after << " KiB after";

    // A kept connection takes its requests one after the other, pipelined
    // or not, and a body read whole is never taken for a request.
    {
        http_test::Connection c(port);
        c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 35\r\n\r\n" + smuggled +
               "GET /api/tags/P1_LEVEL HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string all = c.read_all(10s);
        EXPECT_EQ(all.find("\"version\""), std::string::npos) << all;
        EXPECT_NE(all.find("\"name\":\"P1_LEVEL\""), std::string::npos) << all;
        size_t answers = 0;
        for (size_t at = all.find("HTTP/1.1 200"); at != std::string::npos; at = all.find("HTTP/1.1 200", at + 1)) ++answers;
        EXPECT_EQ(answers, 3u) << all;
        EXPECT_TRUE(c.closed());
    }

    // A stop with every event stream open ends each of them.
    std::vector<std::unique_ptr<http_test::Connection>> streams;
    for (int i = 0; i < 32; ++i) {
        streams.push_back(std::make_unique<http_test::Connection>(port));
        streams.back()->send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
        streams.back()->read_until("retry:", 5s);
        ASSERT_EQ(http_test::parse(streams.back()->received()).status, 200) << i;
    }
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << p->err();
    for (auto& s : streams) {
        s->read_all(5s);
        EXPECT_TRUE(s->closed());
    }
}

// A write takes what the console's `set` takes: a JSON number without a
// fraction for an analog tag, true and false for a digital tag only; a
// text's length is counted in the bytes the tag holds.
TEST_F(WebE2eTest, AWriteTakesWhatTheConsoleTakes) {
    int port = 0;
    // P1_TOTAL is read by BLK_IN: named, so that the table may write it.
    auto p = tesmora({"--http-writes", "--http-writable", "P1_*", "--http-writable", "BLK_*"}, &port);
    ASSERT_GT(port, 0);
    const Case cases[] = {
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": true}", AUTH, 400, "takes an integer, not 'true'"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": false}", AUTH, 400, "takes an integer, not 'false'"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": 1.5}", AUTH, 400, "takes an integer, not '1.5'"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": 1e3}", AUTH, 200, "\"value\":1000"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": -2.0E2}", AUTH, 200, "\"value\":-200"},
        {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": 1e5}", AUTH, 400, "outside the analog range"},
        {"PUT", "/api/tags/P1_TOTAL", "{\"value\": 2e9}", AUTH, 200, "\"value\":2000000000"},
        {"PUT", "/api/tags/P1_TOTAL", "{\"value\": true}", AUTH, 400, "takes an integer, not 'true'"},
        {"PUT", "/api/tags/P1_SPEED", "{\"value\": true}", AUTH, 400, "takes a number, not 'true'"},
        {"PUT", "/api/tags/P1_SPEED", "{\"value\": 2.5e1}", AUTH, 200, "\"value\":25"},
        {"PUT", "/api/tags/P1_MODE", "{\"value\": \"\u00e9\u00e9\u00e9\"}", AUTH, 400,
         "the text has 3 characters, 6 bytes in UTF-8, the tag holds 4 bytes"},
        {"PUT", "/api/tags/P1_MODE", "{\"value\": \"AUTOMATIC\"}", AUTH, 400, "the text has 9 characters, the tag holds 4 bytes"},
        {"PUT", "/api/tags/P1_MODE", "{\"value\": \"\u00e9\u00e9\"}", AUTH, 200, "\"value\":\"\u00e9\u00e9\""},
        {"PUT", "/api/tags/BLK_OUT_READ", "{\"value\": true}", AUTH, 200, "\"value\":1"},
        {"PUT", "/api/tags/BLK_OUT_READ", "{\"value\": 0}", AUTH, 200, "\"value\":0"},
        {"PUT", "/api/tags/BLK_OUT_READ", "{\"value\": 2}", AUTH, 400, "takes 0 or 1"},
    };
    expect_answers(port, cases);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << p->err();
}

// Writes go only where they are taken: not into what a block reads (its
// next read would overwrite it) unless --http-writable names it, never into
// a block's status, done and sync tags; each tag says whether it is
// writable, and the page offers a write only there.
TEST_F(WebE2eTest, WritesGoOnlyWhereABlockDoesNotOverwriteThem) {
    struct Run {
        std::vector<std::string> options;
        std::vector<Case> cases;
        std::vector<std::pair<const char*, bool>> writable;  // as GET /api/tags/NAME says
    };
    const Run runs[] = {
        {{"--http-writes"},
         {{"PUT", "/api/tags/P1_TOTAL", "{\"value\": 5}", AUTH, 403, "P1_TOTAL is not writable (a block reads it"},
          {"PUT", "/api/tags/P1_EVENTS[1]", "{\"value\": 5}", AUTH, 403, "a block reads it"},
          {"PUT", "/api/tags/P1_STATUS", "{\"value\": 0}", AUTH, 403, "a block's status, done or sync tag"},
          {"PUT", "/api/tags/P1_WRITTEN", "{\"value\": 1}", AUTH, 403, "a block's status, done or sync tag"},
          {"PUT", "/api/tags/P1_EVENTS_IN", "{\"value\": 1}", AUTH, 403, "a block's status, done or sync tag"},
          {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": 5}", AUTH, 200, "\"value\":5"},
          {"PUT", "/api/tags/P1_WRITE", "{\"value\": 0}", AUTH, 200, "\"value\":0"}},
         {{"P1_TOTAL", false}, {"P1_STATUS", false}, {"P1_SETPOINT", true}, {"TESMORA_MBX", false}}},
        {{"--http-writes", "--http-writable", "P1_TOTAL", "--http-writable=P1_S*"},
         {{"PUT", "/api/tags/P1_TOTAL", "{\"value\": 5}", AUTH, 200, "\"value\":5"},
          {"PUT", "/api/tags/P1_SETPOINT", "{\"value\": 6}", AUTH, 200, "\"value\":6"},
          {"PUT", "/api/tags/P1_STATUS", "{\"value\": 0}", AUTH, 403, "a block's status, done or sync tag"},
          {"PUT", "/api/tags/P1_MODE", "{\"value\": \"A\"}", AUTH, 403, "--http-writable does not name it"}},
         {{"P1_TOTAL", true}, {"P1_STATUS", false}, {"P1_MODE", false}}},
        {{}, {}, {{"P1_SETPOINT", false}}},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.options.empty() ? "read-only" : r.options.back());
        int port = 0;
        auto p = tesmora(r.options, &port);
        ASSERT_GT(port, 0);
        for (const Case& c : r.cases) {
            SCOPED_TRACE(c.path);
            http_test::Response a = request(port, c.method, c.path, c.body, c.headers);
            EXPECT_EQ(a.status, c.status) << a.body;
            EXPECT_NE(a.body.find(c.contains), std::string::npos) << a.body;
        }
        for (const auto& [name, writable] : r.writable)
            EXPECT_EQ(body_of(request(port, "GET", std::string("/api/tags/") + name))["writable"], writable) << name;
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait_exit(), 0) << p->err();
    }
    // --http-writable says what writes may name: it needs them allowed.
    Process alone(proc::bin_path("tesmora"), {"--app", app.string(), "--http", "0", "--http-writable", "P1_*"},
                  base_env());
    EXPECT_EQ(alone.wait_exit(), 2);
    EXPECT_NE(alone.err().find("--http-writable needs --http-writes"), std::string::npos) << alone.err();
}

// The answer to a write says that write's writer and time; an array's bare
// name names no one element, as in the console.
TEST_F(WebE2eTest, AWriteAnswersForItselfAndAnArrayNeedsAnElement) {
    int port = 0;
    auto p = tesmora({"--http-writes"}, &port);
    ASSERT_GT(port, 0);
    for (int v : {11, 12}) {
        const int64_t before = web_test_now_ms();
        json a = body_of(request(port, "PUT", "/api/tags/P1_SETPOINT", "{\"value\": " + std::to_string(v) + "}", AUTH));
        const int64_t after = web_test_now_ms();
        EXPECT_EQ(a["value"], v);
        EXPECT_EQ(a["writer"], "WEB") << a;
        ASSERT_TRUE(a["time"].is_number_integer()) << a;
        EXPECT_GE(a["time"].get<int64_t>(), before) << a;
        EXPECT_LE(a["time"].get<int64_t>(), after) << a;
    }
    const Case cases[] = {
        {"GET", "/api/tags/P1_EVENTS", "", "", 400, "'P1_EVENTS' is an array: name an element, such as P1_EVENTS[0]"},
        {"PUT", "/api/tags/P1_EVENTS", "{\"value\": 1}", AUTH, 400, "is an array"},
        {"GET", "/api/tags/P1_EVENTS[1]", "", "", 200, "\"P1_EVENTS[1]\""},
    };
    expect_answers(port, cases);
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

// The web room's own parts: its options, the token, and the server's limits
// on an embedded kernel in this process (streams, connections, a client that
// stops reading).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "embedded/embedded.h"
#include "support/http.h"
#include "support/scoped.h"
#include "web/web.h"

namespace {

using namespace std::chrono_literals;

// Checks the option and token functions by calling them directly, then runs a WebServer over an
// embedded kernel and a ChangeHub and talks to it through sockets. The direct tests compare
// results, return codes and pieces of the error texts. The server tests go through start(), which
// returns the port the clients must connect to, and they finish with server->stop() while some of
// their connections are still open.
TEST(WebOptions, Listen) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;  // or a piece of the error
        int port;
    };
    const Case cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:9000", true, "::1", 9000},
        {"127.0.0.2:65535", true, "127.0.0.2", 65535},
        {"65536", false, "0 to 65535", 0},
        {"localhost:80", false, "no IPv4 or IPv6 address", 0},
        {"::1:80", false, "[ADDR]:PORT", 0},
        {"[::1]", false, "[ADDR]:PORT", 0},
        {":80", false, "address is empty", 0},
        {"1.2.3.4:", false, "0 to 65535", 0},
        {"http", false, "0 to 65535", 0},
        {"-1", false, "0 to 65535", 0},
    };
    for (const Case& c : cases) {
        std::string address, error;
        // Starts at -1 because 0 is a valid result: the row "0" passes only if the port was really
        // written.
        int port = -1;
        ASSERT_EQ(web_parse_listen(c.text, &address, &port, &error) == 0, c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_NE(error.find(c.address), std::string::npos) << c.text << ": " << error;
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        }
    }
}

TEST(WebOptions, TakenOutOfTheArguments) {
    // Both spellings are covered, a value in the next argument and one after "=". Everything from
    // "--" on stays in place, so the second --http is kept and the port remains 1234, not 9.
    std::vector<std::string> args = {"--app", "x", "--http", "1234", "-d", "--http-writes", "--metrics-tags=P*",
                                     "--", "--http", "9"};
    WebCliOptions o;
    std::string error;
    ASSERT_EQ(web_take_options(args, &o, &error), 0) << error;
    EXPECT_EQ(args, (std::vector<std::string>{"--app", "x", "-d", "--", "--http", "9"}));
    EXPECT_TRUE(o.http && o.writes);
    EXPECT_EQ(o.port, 1234);
    EXPECT_EQ(o.metrics_pattern, "P*");

    // An argument that is itself an option is not taken as the value, so --http does not swallow
    // --app.
    std::vector<std::string> missing = {"--http", "--app"};
    EXPECT_EQ(web_take_options(missing, &o, &error), 2);
    EXPECT_NE(error.find("needs a value"), std::string::npos);

    // Writes without --http are refused by web_server_options, the step after the arguments have
    // been taken.
    WebCliOptions writes_alone;
    writes_alone.writes = true;
    WebOptions server;
    EXPECT_EQ(web_server_options(writes_alone, &server, &error), 2);
    EXPECT_NE(error.find("need --http"), std::string::npos) << error;
}

TEST(WebToken, FromTheEnvironmentOrAFileAndComparedWhole) {
    TempDir tmp;
    const std::string file = tmp.write("token", "from-file \nsecond line\n").string();
    const std::string empty = tmp.write("empty", "\n").string();
    struct Case {
        const char* env;
        std::string file;
        int rc;
        const char* token;
    };
    // The variable wins over the file when both are given. Of the file only the first line counts,
    // without its trailing blank: "from-file \nsecond line\n" gives "from-file". A file that is
    // missing gives 2, and the error must name the file's variable.
    const Case cases[] = {
        {"direct", "", 0, "direct"},
        {"direct", file, 0, "direct"},
        {"", file, 0, "from-file"},
        {"", empty, 2, ""},
        {"", tmp.file("missing"), 2, ""},
        {"", "", 0, ""},
    };
    for (const Case& c : cases) {
        ScopedEnv e1("TESMORA_HTTP_TOKEN", c.env);
        ScopedEnv e2("TESMORA_HTTP_TOKEN_FILE", c.file.c_str());
        // Filled beforehand, so a call that left the token untouched would fail the comparison, in
        // the error rows as well.
        std::string token = "stale", error;
        EXPECT_EQ(web_token_from_env(&token, &error), c.rc) << c.env << " " << c.file << ": " << error;
        EXPECT_EQ(token, c.token);
        if (c.rc) {
            EXPECT_NE(error.find("TESMORA_HTTP_TOKEN_FILE"), std::string::npos) << error;
        }
    }
    EXPECT_TRUE(web_token_equal("abc", "abc"));
    EXPECT_TRUE(web_token_equal("", ""));
    // Differences at the first and last character, in length both ways and in case alone must all
    // be noticed.
    for (const char* other : {"abd", "ab", "abcd", "", "xbc", "ABC"}) EXPECT_FALSE(web_token_equal("abc", other)) << other;
}

class WebServerTest : public ::testing::Test {
protected:
    EmbeddedKernel kernel;
    ChangeHub hub{kernel};
    TagRef level = kernel.add_tag("LEVEL", TT_ANALOG);
    // Declared last and so destroyed first: the server is gone before the hub and the kernel it
    // was built on.
    std::unique_ptr<WebServer> server;

    // Port 0 lets the system choose a free one, so tests do not collide; the number is known only
    // after start(). The check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    int start(WebOptions o) {
        o.port = 0;
        server = std::make_unique<WebServer>(kernel, hub, o);
        EXPECT_EQ(server->start(), "");
        return server->port();
    }
};

TEST_F(WebServerTest, EventStreamsAndConnectionsAreLimited) {
    WebOptions o;
    o.max_streams = 2;
    o.max_connections = 4;
    const int port = start(o);
    std::vector<std::unique_ptr<http_test::Connection>> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(std::make_unique<http_test::Connection>(port));
        streams.back()->send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
        streams.back()->read_until("\r\n\r\n", 5s);
        EXPECT_EQ(http_test::parse(streams.back()->received()).status, 200);
    }
    auto third = http_test::request(port, "GET", "/api/events");
    EXPECT_EQ(third.status, 503) << third.head;
    EXPECT_NE(third.body.find("too many event streams"), std::string::npos);
    // Two connections left of four: a third idle one is still served, the
    // next one beyond the limit is answered 503 at once. The server uncounts
    // a closed connection a moment after it closed; a connection opened
    // before that goes past the limit itself (and waits there for a request
    // it never gets), so the last step is tried again with a new one.
    http_test::Connection idle(port);
    std::this_thread::sleep_for(100ms);
    http_test::Response r;
    for (int i = 0; i < 50; ++i) {
        r = http_test::request(port, "GET", "/healthz");
        if (r.status == 200) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(r.status, 200) << r.head;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(200ms);
        http_test::Connection idle2(port);
        std::this_thread::sleep_for(100ms);
        r = http_test::request(port, "GET", "/healthz");
        if (r.status == 503) break;
    }
    EXPECT_EQ(r.status, 503) << r.head;
    EXPECT_NE(r.body.find("too many connections"), std::string::npos);
    server->stop();
}

TEST_F(WebServerTest, AStreamThatIsNotReadHoldsNoWriter) {
    const int port = start({});
    http_test::Connection stalled(port);
    stalled.send("GET /api/events?pattern=LEVEL HTTP/1.1\r\nHost: x\r\n\r\n");
    stalled.read_until("retry:", 5s);
    // Far more changes than the socket's buffers and the stream's queue hold;
    // the writer is never held up by the client that reads nothing.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 300000; ++i) kernel.poke(level, KnValue(std::in_place_type<int16_t>, static_cast<int16_t>(i)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // Other clients are served meanwhile.
    EXPECT_EQ(http_test::request(port, "GET", "/api/tags/LEVEL").status, 200);
    // The stream reports what it had to drop.
    stalled.read_until("event: lost", 20s);
    EXPECT_NE(stalled.received().find("event: lost"), std::string::npos);
    // Gone, so that the stop need not wait out a write to it.
    stalled.close();
    server->stop();
}

TEST_F(WebServerTest, SixtyFourBitTagsAreExactJsonNumbers) {
    const TagRef total = kernel.add_tag("TOTAL", TT_UINT64), energy = kernel.add_tag("ENERGY", TT_INT64);
    kernel.poke(total, KnValue(std::in_place_type<uint64_t>, UINT64_MAX));
    kernel.poke(energy, KnValue(std::in_place_type<int64_t>, INT64_MIN));
    WebOptions o;
    o.metrics_pattern = "*";
    const int port = start(o);
    const std::string metrics = http_test::request(port, "GET", "/metrics").body;
    EXPECT_NE(metrics.find("tesmora_tag_value{tag=\"TOTAL\",type=\"uint64\"} 18446744073709551615\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("tesmora_tag_value{tag=\"ENERGY\",type=\"int64\"} -9223372036854775808\n"), std::string::npos)
        << metrics;
    EXPECT_NE(http_test::request(port, "GET", "/api/tags/TOTAL").body.find("\"value\":18446744073709551615"),
              std::string::npos);
    EXPECT_NE(http_test::request(port, "GET", "/api/tags/ENERGY").body.find("\"value\":-9223372036854775808"),
              std::string::npos);
    server->stop();
}

}  // namespace

// The web view's event stream under a steady load: a writer makes 10000 tag
// changes a second, one client reads the stream of that tag, and the figure
// is the events it received per second against the changes made per second;
// the process's resident memory is sampled over the run and its growth kept.
// The run lasts TESMORA_BENCH_WEB_SECONDS (default 20; 60 for the minute).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "embedded/embedded.h"
#include "host/watch.h"
#include "support/http.h"
#include "web/web.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int CHANGES_PER_SECOND = 10000;

// Counts the events of a stream as they arrive, across reads.
struct StreamCounter {
    std::string carry;
    uint64_t events = 0;
    void feed(const std::string& chunk) {
        std::string text = carry + chunk;
        for (size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 6)) ++events;
        carry = text.size() > 5 ? text.substr(text.size() - 5) : text;
    }
};

void FigWebEvents(benchmark::State& state) {
    const char* env = std::getenv("TESMORA_BENCH_WEB_SECONDS");
    const double seconds = env && std::atof(env) > 0 ? std::atof(env) : 20.0;
    for (auto _ : state) {
        EmbeddedKernel kernel;
        const TagRef tag = kernel.add_tag("LEVEL", TT_ANALOG);
        ChangeHub hub(kernel);
        WebServer server(kernel, hub, WebOptions{});
        if (!server.start().empty()) {
            state.SkipWithError("the web view did not start");
            return;
        }
        std::atomic<uint64_t> received{0};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            http_test::Connection c(server.port());
            c.send("GET /api/events?pattern=LEVEL HTTP/1.1\r\nHost: x\r\n\r\n");
            StreamCounter counter;
            while (!done && !c.closed()) {
                counter.feed(c.read_chunk(50ms));
                received = counter.events;
            }
        });
        std::this_thread::sleep_for(200ms);

        // The writer keeps to its rate; warm-up first, then the measured run.
        int16_t value = 0;
        auto write_for = [&](double s, long* rss_max) {
            const auto start = Clock::now();
            const auto end = start + std::chrono::duration<double>(s);
            uint64_t made = 0;
            auto next_sample = start;
            while (Clock::now() < end) {
                const auto due = start + std::chrono::microseconds(static_cast<int64_t>(made * 1e6 / CHANGES_PER_SECOND));
                if (Clock::now() < due) std::this_thread::sleep_until(due);
                kernel.poke(tag, KnValue(std::in_place_type<int16_t>, ++value));
                ++made;
                if (rss_max && Clock::now() >= next_sample) {
                    *rss_max = std::max(*rss_max, resident_bytes());
                    next_sample += 1s;
                }
            }
            return std::pair{made, std::chrono::duration<double>(Clock::now() - start).count()};
        };
        write_for(2.0, nullptr);
        const long rss_start = resident_bytes();
        long rss_max = rss_start;
        const uint64_t got_before = received;
        auto [made, took] = write_for(seconds, &rss_max);
        std::this_thread::sleep_for(200ms);  // the last events on their way
        const uint64_t got = received - got_before;
        done = true;
        reader.join();
        server.stop();
        const double changes_rate = made / took;
        const double events_rate = got / took;
        state.counters["changes_per_s"] = changes_rate;
        state.counters["events_per_s"] = events_rate;
        state.counters["value"] = events_rate / changes_rate;
        state.counters["rss_growth_kib"] = static_cast<double>(rss_max - rss_start) / 1024.0;
    }
}
BENCHMARK(FigWebEvents)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Reads one whole answer (head and Content-Length body) from `c` into `in`,
// from which it then takes it.
bool read_answer(http_test::Connection& c, std::string& in) {
    const auto until = Clock::now() + 5s;
    for (;;) {
        size_t end = in.find("\r\n\r\n");
        size_t len_at = in.find("Content-Length: ");
        if (end != std::string::npos && len_at != std::string::npos && len_at < end) {
            const size_t whole = end + 4 + std::stoul(in.substr(len_at + 16));
            if (in.size() >= whole) {
                in.erase(0, whole);
                return true;
            }
        }
        if (c.closed() || Clock::now() > until) return false;
        in += c.read_chunk(100ms);
    }
}

// 20 requests one after the other on one kept connection, from a client
// that leaves Nagle's algorithm and delayed acknowledgements as they are:
// the median time of the 19 after the first against the first's.
void FigWebKeptAlive(benchmark::State& state) {
    EmbeddedKernel kernel;
    kernel.add_tag("LEVEL", TT_ANALOG);
    ChangeHub hub(kernel);
    WebServer server(kernel, hub, WebOptions{});
    if (!server.start().empty()) {
        state.SkipWithError("the web view did not start");
        return;
    }
    std::vector<double> ratios;
    for (auto _ : state) {
        http_test::Connection c(server.port());
        std::string in;
        std::vector<double> took;
        for (int i = 0; i < 20; ++i) {
            const auto t0 = Clock::now();
            c.send("GET /api/tags/LEVEL HTTP/1.1\r\nHost: x\r\n\r\n");
            if (!read_answer(c, in)) {
                state.SkipWithError("no whole answer");
                return;
            }
            took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        std::vector<double> rest(took.begin() + 1, took.end());
        std::sort(rest.begin(), rest.end());
        ratios.push_back(rest[rest.size() / 2] / took[0]);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["value"] = ratios[ratios.size() / 2];
    server.stop();
}
BENCHMARK(FigWebKeptAlive)->Iterations(50)->UseRealTime();

// The web view's stop with as many event streams open as it serves.
void FigWebStopWithStreams(benchmark::State& state) {
    double longest = 0;
    for (auto _ : state) {
        EmbeddedKernel kernel;
        kernel.add_tag("LEVEL", TT_ANALOG);
        ChangeHub hub(kernel);
        WebOptions o;
        WebServer server(kernel, hub, o);
        if (!server.start().empty()) {
            state.SkipWithError("the web view did not start");
            return;
        }
        std::vector<std::unique_ptr<http_test::Connection>> streams;
        for (size_t i = 0; i < o.max_streams; ++i) {
            streams.push_back(std::make_unique<http_test::Connection>(server.port()));
            streams.back()->send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
            streams.back()->read_until("retry:", 5s);
        }
        const auto t0 = Clock::now();
        server.stop();
        longest = std::max(longest, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.counters["value"] = longest;
}
BENCHMARK(FigWebStopWithStreams)->Iterations(5)->UseRealTime();

}  // namespace

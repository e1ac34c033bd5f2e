// The exchange rate over each kernel: one request into a partner task's
// mailbox, the partner's change wait waking on it, its reply into the task's
// mailbox and the task's change wait taking it, as a block read travels.
// BM_KernelExchange_Embedded and BM_KernelExchange_Redis are the pair to set
// side by side (items per second = exchanges per second); the Redis one runs
// on a redis-server of its own on a Unix socket.
//
// FigRedisExchange is the task's own exchange of a 100-word block (the one
// FigExchange makes on the embedded kernel) over the Redis kernel, with the
// ping round trip of the same server taken beside each exchange;
// FigRedisExchangeSentinel the same through sentinels, with and without
// ?sync=1 (each change waits for a replica).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_app.h"
#include "embedded/embedded.h"
#include "host/kernel_url.h"
#include "redis/redis_kernel.h"
#include "support/redis_sentinel.h"
#include "support/redis_server.h"

namespace {

// Waits for a change of `mailbox` and takes the message; false on a stop.
bool take(int16_t id, TagRef mailbox, std::vector<uint8_t>& buf) {
    uint32_t pos = 0;
    TagValue v{};
    for (;;) {
        uint32_t count = 0;
        if (kn_count_mbx(id, mailbox, &count) == 0 && count > 0) break;
        if (kn_change_wait(id, &mailbox, 1, &pos, &v) != 0) return false;
    }
    MbxMessage r{};
    r.data = buf.data();
    r.capacity = static_cast<uint16_t>(buf.size());
    return kn_read_mbx(id, id, mailbox, &r, 0) == 0;
}

void send(int16_t id, TagRef mailbox, std::vector<uint8_t>& buf) {
    MbxMessage m{};
    m.data = buf.data();
    m.length = static_cast<uint16_t>(buf.size());
    kn_write_mbx(id, id, mailbox, &m);
}

void exchange(benchmark::State& state, HostKernel& k) {
    kn_set_backend(k.backend.get());
    KernelDirectory& d = *k.directory;
    auto add = [&](const char* name) {
        return k.embedded ? k.embedded->add_tag(name, TT_MAILBOX) : k.redis->add_tag(name, TT_MAILBOX);
    };
    const TagRef task_mbx = add("TASK_MBX"), partner_mbx = add("PARTNER_MBX");
    const int16_t task = kn_register_task("TASK", "", "", "", "");
    const int16_t partner = kn_register_task("PARTNER", "", "", "", "");
    const auto bytes = static_cast<size_t>(state.range(0));
    std::thread serve([&] {
        std::vector<uint8_t> buf(bytes, 0x5A);
        while (take(partner, partner_mbx, buf)) send(partner, task_mbx, buf);
    });
    std::vector<uint8_t> buf(bytes, 0xA5);
    for (auto _ : state) {
        send(task, partner_mbx, buf);
        if (!take(task, task_mbx, buf)) state.SkipWithError("the task's wait failed");
    }
    d.request_stop();
    serve.join();
    kn_exit_task(partner);
    kn_exit_task(task);
    kn_set_backend(nullptr);
    state.SetItemsProcessed(state.iterations());
}

void BM_KernelExchange_Embedded(benchmark::State& state) {
    HostKernel k;
    std::string why;
    if (host_open_kernel(HOST_KERNEL_DEFAULT, k, &why) != 0) return state.SkipWithError(why.c_str());
    exchange(state, k);
}

// A fresh application on the benchmarks' own redis-server; false (the
// benchmark skipped) when there is none.
bool open_redis(benchmark::State& state, HostKernel& k, const char* stem) {
    auto& server = redis_test::shared_server();
    std::string why = server.error();
    if (server.running() && host_open_kernel(server.url(redis_test::fresh_name(stem)), k, &why) == 0) return true;
    state.SkipWithError(why.c_str());
    return false;
}

void BM_KernelExchange_Redis(benchmark::State& state) {
    HostKernel k;
    if (open_redis(state, k, "BENCH")) exchange(state, k);
}

// Its "value": the exchange's wall time in ping round trips of the same
// server, less the commands the exchange sent (counted by the kernel), so
// the time it costs beyond one round trip per command. Both times are taken
// in the same iterations, one after the other, so that a loaded machine
// slows both. range(0): tags the application defines besides the block's
// (one name each, each changed once), to show that nothing of the exchange
// grows with them.
// The measurement of FigRedisExchange on an opened kernel, pinging `ping`.
void measure_exchange(benchmark::State& state, HostKernel& k, redisContext* ping, size_t pad_tags) {
    using Clock = std::chrono::steady_clock;
    std::vector<RedisTagDef> pad(pad_tags);
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = RedisTagDef{"PAD" + std::to_string(i), TT_ANALOG, {}, 0, {}};
    if (!pad.empty()) {
        if (std::string e = k.redis->define_tags(pad); !e.empty()) return state.SkipWithError(e.c_str());
    }
    if (ping == nullptr || ping->err) return state.SkipWithError("no connection for the ping");
    {
        bench::App app(bench::AppShape{1, 100, 1, false, true}, k.redis);
        // Each of them changed once: flagged for every task, stored beside the block's.
        std::vector<TagRef> padded(pad.size());
        for (size_t i = 0; i < pad.size(); ++i) padded[i] = TagRef{TT_ANALOG, static_cast<uint16_t>(i)};
        std::vector<uint8_t> ones(2 * pad.size(), 1);
        if (kn_write_tags(app.partner_id, padded.data(), static_cast<uint16_t>(padded.size()), ones.data()) != 0)
            return state.SkipWithError("the other tags could not be written");
        std::vector<uint8_t> reply = app.reply(1);
        Clock::duration exchanging{}, pinging{};
        const uint64_t sent = k.redis->commands_sent();
        for (auto _ : state) {
            const auto t0 = Clock::now();
            if (const char* failed = app.exchange(reply)) {
                state.SkipWithError(failed);
                break;
            }
            const auto t1 = Clock::now();
            auto* r = static_cast<redisReply*>(redisCommand(ping, "PING"));
            const auto t2 = Clock::now();
            if (r == nullptr) {
                state.SkipWithError("the ping failed");
                break;
            }
            freeReplyObject(r);
            exchanging += t1 - t0;
            pinging += t2 - t1;
        }
        const double n = static_cast<double>(state.iterations());
        const double commands = static_cast<double>(k.redis->commands_sent() - sent) / n;
        const double ratio = std::chrono::duration<double>(exchanging) / std::chrono::duration<double>(pinging);
        state.counters["commands"] = commands;
        state.counters["exchange_us"] = std::chrono::duration<double, std::micro>(exchanging).count() / n;
        state.counters["ping_us"] = std::chrono::duration<double, std::micro>(pinging).count() / n;
        state.counters["value"] = ratio - commands;
        if (app.word(0) != 1) state.SkipWithError("the exchange did not reach the tags");
    }
    kn_set_backend(nullptr);
}

// A continuous block read, the partner on a kernel connection of its own (as
// a partner process has): it waits for its mailbox, takes what came and
// answers each read request with the block, with the calls a communication
// task's server core makes (change wait, take, send), straight on its
// backend, since the kn_* calls of this process go to the task's. It
// registers a task of its own, whose id its messages carry.
struct BlockPartner {
    BlockPartner(KernelBackend& k, TagRef own, TagRef to, TagRef tag, std::vector<uint8_t> block)
        : kernel(k), mailbox(own), reply_to(to), remote(tag), reply(std::move(block)) {}
    KernelBackend& kernel;
    TagRef mailbox, reply_to, remote;
    std::vector<uint8_t> reply;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> replies{0};
    std::thread thread;

    void send(int16_t id) {
        MbxMessage m{};
        m.data = reply.data();
        m.capacity = m.length = static_cast<uint16_t>(reply.size());
        m.reserved1 = m.reserved2 = 0xFFFF;
        m.type = static_cast<uint16_t>(MSG_READ_DATA | (bench::REMOTE << 8));
        m.tag = remote;
        if (kernel.write_mbx(id, reply_to, &m) == 0) replies.fetch_add(1, std::memory_order_relaxed);
    }
    void run() {
        const int16_t id = kernel.register_task("PLC2", "partner", "", "", "");
        std::vector<uint8_t> in(65535);
        send(id);  // the first answer unasked: the task's first request was taken at load
        while (!stop.load()) {
            uint32_t pos = 0;
            TagValue v{};
            if (kernel.change_wait_for(id, &mailbox, 1, &pos, &v, 50) != 0) continue;
            for (uint32_t left = 1; left > 0;) {
                MbxMessage m{};
                m.data = in.data();
                m.capacity = static_cast<uint16_t>(in.size());
                if (kernel.take_mbx(id, mailbox, &m, 0, &left) != 0) break;
                if ((m.type & MSG_TYPE_MASK) == MSG_READ) send(id);
            }
        }
        kernel.exit_task(id);
    }
};

// range(0): 0 the embedded kernel, 1 the Redis kernel. Its "value" (Redis):
// the commands both sides sent the server per block read, each a round trip
// of its own.
void FigBlockRead(benchmark::State& state) {
    HostKernel task_kernel, partner_kernel;
    std::string why;
    const bool redis = state.range(0) == 1;
    if (redis) {
        auto& server = redis_test::shared_server();
        const std::string url = server.url(redis_test::fresh_name("READ"));
        if (!server.running()) return state.SkipWithError(server.error().c_str());
        if (host_open_kernel(url, task_kernel, &why) != 0 || host_open_kernel(url, partner_kernel, &why) != 0)
            return state.SkipWithError(why.c_str());
    }
    {
        bench::App app(bench::AppShape{1, 100, 1, false, true}, task_kernel.redis);
        KernelBackend& partner_backend = redis ? *partner_kernel.backend : static_cast<KernelBackend&>(app.kernel);
        BlockPartner partner(partner_backend, app.partner_mailbox, app.mailbox, app.remote, app.reply(1));
        const uint64_t sent = redis ? task_kernel.redis->commands_sent() + partner_kernel.redis->commands_sent() : 0;
        partner.thread = std::thread([&] { partner.run(); });
        TaskContext& ctx = task_state().task;
        const KnBlockCounts* counts = app.ds()->counts;
        if (counts == nullptr) return state.SkipWithError("the block is not counted");
        auto reads = [&] { return kn_counts_load(*counts).count[KN_COUNT_READS]; };
        const uint32_t first = reads();
        for (auto _ : state) {
            // A cycle may end on a wake-up alone: an iteration is one block
            // read the task took.
            const uint32_t before = reads();
            while (reads() == before)
                if (trig_wait_and_dispatch(ctx) != 0) {
                    state.SkipWithError("the dispatch failed");
                    break;
                }
        }
        partner.stop = true;
        partner.thread.join();
        const double n = static_cast<double>(reads() - first);
        if (redis && n > 0) {
            const uint64_t now = task_kernel.redis->commands_sent() + partner_kernel.redis->commands_sent();
            state.counters["value"] = static_cast<double>(now - sent) / n;
        }
        if (app.word(0) != 1) state.SkipWithError("the reads did not reach the tags");
    }
    kn_set_backend(nullptr);
}

void FigRedisExchange(benchmark::State& state) {
    HostKernel k;
    if (!open_redis(state, k, "FIG")) return;
    auto& server = redis_test::shared_server();
    std::unique_ptr<redisContext, void (*)(redisContext*)> ping(redisConnectUnix(server.socket().c_str()), redisFree);
    measure_exchange(state, k, ping.get(), static_cast<size_t>(state.range(0)));
}

// The same through three sentinels that watch a master and two replicas on
// loopback; range(0): the replicas each change waits for (?sync=N), or -1
// for redis:// straight to the same master (what the sentinels' part costs).
// The ping goes to the master, over TCP as the kernel's commands do.
void FigRedisExchangeSentinel(benchmark::State& state) {
    static auto* cluster = new redis_test::SentinelCluster();
    static const bool registered = (std::atexit([] { delete cluster; }), true);
    (void)registered;
    if (!cluster->running()) return state.SkipWithError(cluster->error().c_str());
    const auto master = cluster->agreed_master();
    if (!master) return state.SkipWithError("the sentinels name no master");
    HostKernel k;
    std::string why;
    const std::string options = state.range(0) > 0 ? "?sync=" + std::to_string(state.range(0)) : "";
    const std::string name = redis_test::fresh_name("FIGS");
    const std::string url = state.range(0) < 0 ? "redis://" + cluster->ip() + ":" + std::to_string(*master) + "/" + name
                                               : cluster->url(name, options);
    if (host_open_kernel(url, k, &why) != 0)
        return state.SkipWithError(why.c_str());
    std::unique_ptr<redisContext, void (*)(redisContext*)> ping(redisConnect(cluster->ip().c_str(), *master), redisFree);
    measure_exchange(state, k, ping.get(), 0);
}

// A steady writer across a failover: one task of this process writes a
// rising sequence into the elements of an array in turn while the master is
// killed (range(1) 0) or frozen (1, let go after the failover); afterwards
// every element is read from the new master. Its "value": the acknowledged
// writes lost (an element older than its last acknowledged write), with
// the writes acknowledged and the failover time beside it. range(0):
// ?sync=N. One fresh cluster per run.
void FigSentinelFailoverLoss(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr uint16_t N = 5000;
    for (auto _ : state) {
        redis_test::SentinelCluster cluster;
        if (!cluster.running()) return state.SkipWithError(cluster.error().c_str());
        HostKernel k;
        std::string why;
        const std::string options = state.range(0) > 0 ? "?sync=" + std::to_string(state.range(0)) : "";
        if (host_open_kernel(cluster.url("LOSS", options), k, &why) != 0) return state.SkipWithError(why.c_str());
        k.redis->set_log([](const std::string&) {});
        kn_set_backend(k.backend.get());
        const TagRef seq = k.redis->add_tag("SEQ", TT_LONG, std::vector<uint16_t>{N});
        const int16_t id = kn_register_task("WRITER", "", "", "", "");
        if (seq == NO_TAG || id < 0) return state.SkipWithError("no tag or no registration");
        std::vector<int32_t> acked(N, 0);
        int32_t next = 0;
        long long acknowledged = 0;
        auto write_one = [&] {
            const TagRef t{seq.type, static_cast<uint16_t>(seq.index + next % N)};
            uint8_t slot[TAG_VALUE_BYTES]{};
            val_set_i32(slot, ++next);
            if (kn_write_tags(id, &t, 1, slot) == 0) {
                acked[t.index - seq.index] = next;
                ++acknowledged;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        };
        auto write_for = [&](Clock::duration d) {
            for (const auto until = Clock::now() + d; Clock::now() < until;) write_one();
        };
        write_for(std::chrono::seconds(1));
        const int old_port = cluster.server_port(0);
        const bool frozen = state.range(1) != 0;
        const auto t0 = Clock::now();
        if (frozen) cluster.signal(0, SIGSTOP);
        else cluster.kill(0);
        // Writes go on until the sentinels agree on another master, then for a second more.
        std::optional<int> now_master;
        while (Clock::now() < t0 + std::chrono::seconds(60)) {
            write_one();
            if (auto m = cluster.agreed_master(); m && *m != old_port) {
                now_master = m;
                break;
            }
        }
        const auto t_switch = Clock::now();
        if (frozen) cluster.signal(0, SIGCONT);
        if (!now_master) return state.SkipWithError("no failover");
        write_for(std::chrono::seconds(1));
        const size_t size = TAG_VALUE_SIZE[TT_LONG];  // values come packed by their type's size
        std::vector<uint8_t> values(size_t{N} * size);
        std::vector<TagRef> tags(N);
        for (uint16_t i = 0; i < N; ++i) tags[i] = TagRef{seq.type, static_cast<uint16_t>(seq.index + i)};
        int rc = -1;
        for (int attempt = 0; attempt < 100 && rc != 0; ++attempt) {
            rc = kn_read_tags(id, tags.data(), N, values.data());
            if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (rc != 0) return state.SkipWithError("the new master cannot be read");
        long long lost = 0;
        for (uint16_t i = 0; i < N; ++i)
            if (val_i32(values.data() + size_t{i} * size) < acked[i]) ++lost;
        kn_exit_task(id);
        kn_set_backend(nullptr);
        state.counters["acknowledged"] = static_cast<double>(acknowledged);
        state.counters["failover_ms"] = std::chrono::duration<double, std::milli>(t_switch - t0).count();
        state.counters["value"] = static_cast<double>(lost);
    }
}

}  // namespace

BENCHMARK(FigBlockRead)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FigSentinelFailoverLoss)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FigRedisExchange)->Arg(0)->Arg(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FigRedisExchangeSentinel)->Arg(-1)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_KernelExchange_Embedded)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_KernelExchange_Redis)->Arg(64)->Arg(1024)->UseRealTime();
// The pair of bench/run's table, at the size of a 100-word block's reply.
BENCHMARK(BM_KernelExchange_Embedded)->Name("FigKernelExchangeEmbedded")->Arg(208)->UseRealTime();
BENCHMARK(BM_KernelExchange_Redis)->Name("FigKernelExchangeRedis")->Arg(208)->UseRealTime();

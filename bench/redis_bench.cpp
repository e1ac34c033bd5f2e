// The exchange rate over each kernel: one request into a partner task's
// mailbox, the partner's change wait waking on it, its reply into the task's
// mailbox and the task's change wait taking it, as a block read travels.
// BM_KernelExchange_Embedded and BM_KernelExchange_Redis are the pair to set
// side by side (items per second = exchanges per second); the Redis one runs
// on a redis-server of its own on a Unix socket.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "embedded/embedded.h"
#include "host/kernel_url.h"
#include "redis/redis_kernel.h"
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

void BM_KernelExchange_Redis(benchmark::State& state) {
    auto& server = redis_test::shared_server();
    if (!server.running()) return state.SkipWithError(server.error().c_str());
    HostKernel k;
    std::string why;
    if (host_open_kernel(server.url(redis_test::fresh_name("BENCH")), k, &why) != 0)
        return state.SkipWithError(why.c_str());
    exchange(state, k);
}

}  // namespace

BENCHMARK(BM_KernelExchange_Embedded)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_KernelExchange_Redis)->Arg(64)->Arg(1024)->UseRealTime();
// The pair of bench/run's table, at the size of a 100-word block's reply.
BENCHMARK(BM_KernelExchange_Embedded)->Name("FigKernelExchangeEmbedded")->Arg(208)->UseRealTime();
BENCHMARK(BM_KernelExchange_Redis)->Name("FigKernelExchangeRedis")->Arg(208)->UseRealTime();

// The Modbus figures of bench/run: a block of N holding registers read again
// and again by the Modbus task (a read request into its mailbox, the reply
// out of the task's), against a plain libmodbus client loop reading the same
// registers from the same server. The server is libmodbus itself, on a
// thread of this process on a free loopback port, so that neither side is
// measured against a slow server.
#include <benchmark/benchmark.h>

#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "modbus_reads.h"

namespace {

// Serves one client at a time, the next when it goes; 2000 holding registers.
class LibmodbusServer {
public:
    LibmodbusServer() {
        ctx_ = modbus_new_tcp_pi("127.0.0.1", "0");
        map_ = modbus_mapping_new(0, 0, 2000, 0);
        if (!ctx_ || !map_) return;
        listen_ = modbus_tcp_pi_listen(ctx_, 1);
        if (listen_ < 0) return;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LibmodbusServer() {
        stop_ = true;
        if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
        if (map_) modbus_mapping_free(map_);
        if (ctx_) modbus_free(ctx_);
    }
    uint16_t port() const { return port_; }

private:
    void serve() {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            int l = listen_;
            const int fd = modbus_tcp_pi_accept(ctx_, &l);
            if (fd < 0) break;
            client_ = fd;
            for (;;) {
                const int n = modbus_receive(ctx_, query);
                if (n < 0) break;
                if (n > 0) modbus_reply(ctx_, query, n, map_);
            }
            client_ = -1;
            close(fd);
        }
    }

    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listen_ = -1;
    std::atomic<int> client_{-1};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void FigModbusRead(benchmark::State& state) {
    const auto count = static_cast<uint16_t>(state.range(0));
    LibmodbusServer server;
    if (server.port() == 0) return state.SkipWithError("no libmodbus server");
    MbServer s;
    s.port = server.port();
    bench::modbus_reads(state, s, count);
}
BENCHMARK(FigModbusRead)->Arg(100)->Arg(1000)->UseRealTime();

// A plain libmodbus client connected to `server`, or nullptr.
modbus_t* plain_client(const LibmodbusServer& server) {
    modbus_t* c = modbus_new_tcp("127.0.0.1", server.port());
    if (c && modbus_connect(c) == 0) return c;
    if (c) modbus_free(c);
    return nullptr;
}

// `count` registers from address 0, in requests as large as a request may
// be; false when one failed.
bool plain_read(modbus_t* c, int count, uint16_t* regs) {
    bool ok = true;
    for (int done = 0; done < count;) {
        const int n = std::min(count - done, MODBUS_MAX_READ_REGISTERS);
        if (modbus_read_registers(c, done, n, regs + done) != n) ok = false;
        done += n;
    }
    return ok;
}

// A plain client: the same reads, one after another, on one connection.
void FigModbusReadBaseline(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    LibmodbusServer server;
    if (server.port() == 0) return state.SkipWithError("no libmodbus server");
    modbus_t* c = plain_client(server);
    if (!c) return state.SkipWithError("cannot connect");
    std::vector<uint16_t> regs(static_cast<size_t>(count));
    uint64_t failed = 0;
    const double cpu0 = bench::process_cpu_seconds();
    for (auto _ : state) {
        if (!plain_read(c, count, regs.data())) ++failed;
        benchmark::DoNotOptimize(regs.data());
    }
    bench::cpu_per_1000(state, cpu0);
    if (failed) state.SkipWithError("failed reads");
    modbus_close(c);
    modbus_free(c);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FigModbusReadBaseline)->Arg(100)->Arg(1000)->UseRealTime();

// What a read costs at least when it is asked for through a mailbox, as the
// Modbus task is: the same plain client, on a thread of its own that takes
// each request out of one mailbox of an embedded kernel and puts the
// registers into another. No guard, no checks, no conversion: a floor for
// FigModbusRead, not a target.
void FigModbusReadFloor(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    LibmodbusServer server;
    if (server.port() == 0) return state.SkipWithError("no libmodbus server");
    modbus_t* c = plain_client(server);
    if (!c) return state.SkipWithError("cannot connect");
    EmbeddedKernel k;
    kn_set_backend(&k);
    const TagRef ask = k.add_tag("ASK_MBX", TT_MAILBOX);
    const TagRef answer = k.add_tag("ANSWER_MBX", TT_MAILBOX);
    const int16_t id = kn_register_task("BENCH", "", "", "", "");
    const int16_t client = kn_register_task("CLIENT", "", "", "", "");
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> failed{0};
    std::thread t([&] {
        std::vector<uint16_t> regs(static_cast<size_t>(count));
        uint8_t request[8];
        while (!stop) {
            uint32_t pos = 0, waiting = 0;
            TagValue v{};
            if (kn_count_mbx(client, ask, &waiting) != 0 || waiting == 0) {
                kn_change_wait_for(client, &ask, 1, &pos, &v, 100);
                continue;
            }
            MbxMessage m{};
            m.data = request;
            m.capacity = sizeof request;
            kn_read_mbx(client, client, ask, &m, 0);
            if (!plain_read(c, count, regs.data())) ++failed;
            MbxMessage r{};
            r.data = reinterpret_cast<uint8_t*>(regs.data());
            r.capacity = r.length = static_cast<uint16_t>(regs.size() * 2);
            kn_write_mbx(client, client, answer, &r);
        }
    });
    std::vector<uint8_t> request(8), in(static_cast<size_t>(count) * 2);
    for (auto _ : state) {
        MbxMessage m{};
        m.data = request.data();
        m.capacity = m.length = 8;
        kn_write_mbx(id, id, ask, &m);
        uint32_t pos = 0, waiting = 0;
        TagValue v{};
        while (kn_count_mbx(id, answer, &waiting) == 0 && waiting == 0) kn_change_wait(id, &answer, 1, &pos, &v);
        MbxMessage r{};
        r.data = in.data();
        r.capacity = static_cast<uint16_t>(in.size());
        kn_read_mbx(id, id, answer, &r, 0);
    }
    stop = true;
    t.join();
    kn_set_backend(nullptr);
    modbus_close(c);
    modbus_free(c);
    if (failed) state.SkipWithError("failed reads");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FigModbusReadFloor)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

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

// A plain client: the same reads, one after another, on one connection.
void FigModbusReadBaseline(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    LibmodbusServer server;
    if (server.port() == 0) return state.SkipWithError("no libmodbus server");
    modbus_t* c = modbus_new_tcp("127.0.0.1", server.port());
    if (!c || modbus_connect(c) != 0) {
        if (c) modbus_free(c);
        return state.SkipWithError("cannot connect");
    }
    std::vector<uint16_t> regs(static_cast<size_t>(count));
    uint64_t failed = 0;
    for (auto _ : state) {
        for (int done = 0; done < count;) {
            const int n = std::min(count - done, MODBUS_MAX_READ_REGISTERS);
            if (modbus_read_registers(c, done, n, regs.data() + done) != n) ++failed;
            done += n;
        }
        benchmark::DoNotOptimize(regs.data());
    }
    if (failed) state.SkipWithError("failed reads");
    modbus_close(c);
    modbus_free(c);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FigModbusReadBaseline)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

// The exchange rate of the Modbus task: read requests of a block of N holding
// registers answered from a pymodbus server on loopback, one after another,
// as a block read again and again asks for them. Needs /usr/bin/python3 with
// pymodbus; without it the benchmark says so and skips.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "modbus_reads.h"
#include "support/modbus_server.h"

namespace {

// The test fixture's server, holding registers only.
struct HoldingServer {
    std::string map = "/tmp/tesmora_modbus_bench_" + std::to_string(getpid()) + ".json";
    modbus_test::ModbusServer server{write_map()};
    ~HoldingServer() { std::remove(map.c_str()); }
    std::string write_map() const {
        if (FILE* f = std::fopen(map.c_str(), "w")) {
            std::fputs(R"({"holding": 2000})", f);
            std::fclose(f);
        }
        return map;
    }
    uint16_t port() { return server.port() != 0 || server.start() ? server.port() : 0; }
};

void BM_ModbusReadBlock(benchmark::State& state) {
    const auto count = static_cast<uint16_t>(state.range(0));
    HoldingServer server;
    if (server.port() == 0) {
        state.SkipWithError("no pymodbus server (apt-get install python3-pymodbus)");
        return;
    }
    MbServer s;
    s.port = server.port();
    bench::modbus_reads(state, s, count);
    state.counters["registers"] = count;
}
BENCHMARK(BM_ModbusReadBlock)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

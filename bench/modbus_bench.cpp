// The exchange rate of the Modbus task: read requests of a block of N holding
// registers answered from a pymodbus server on loopback, one after another,
// as a block read again and again asks for them. Needs /usr/bin/python3 with
// pymodbus; without it the benchmark says so and skips.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modbus_reads.h"

namespace {

// The test fixture's server script, started with holding registers only.
class PymodbusServer {
public:
    PymodbusServer() {
        map_ = "/tmp/tesmora_modbus_bench_" + std::to_string(getpid()) + ".json";
        if (FILE* f = std::fopen(map_.c_str(), "w")) {
            std::fputs(R"({"holding": 2000})", f);
            std::fclose(f);
        }
        int out[2];
        if (pipe(out) != 0) return;
        const std::string script = std::string(TESMORA_SOURCE_DIR) + "/tests/modbus/modbus_server.py";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), map_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        if (line.rfind("PORT ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    ~PymodbusServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(map_.c_str());
    }
    uint16_t port() const { return port_; }

private:
    std::string map_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

void BM_ModbusReadBlock(benchmark::State& state) {
    const auto count = static_cast<uint16_t>(state.range(0));
    PymodbusServer server;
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

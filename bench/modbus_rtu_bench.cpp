// Reads of a block of 10 holding registers by the Modbus task over a serial
// line: a pair of pseudo-terminals made by socat, with a libmodbus RTU server
// on one end. A pseudo-terminal has no baud rate, so this is the cost of the
// task and the line discipline alone; on a real line the frames' time on the
// wire comes on top (see the counters). Needs socat; without it the benchmark
// says so and skips.
#include <benchmark/benchmark.h>

#include <modbus.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus_reads.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// A socat pseudo-terminal pair and a libmodbus RTU server (unit 1) on its
// first end, on a thread of its own.
class RtuLine {
public:
    RtuLine() {
        dir_ = fs::temp_directory_path() / ("tesmora_rtu_bench_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        server_end_ = (dir_ / "plc").string();
        line_ = (dir_ / "tty").string();
        socat_ = std::make_unique<proc::Process>(
            "/usr/bin/socat", std::vector<std::string>{"pty,raw,echo=0,ignoreeof,link=" + server_end_,
                                                       "pty,raw,echo=0,ignoreeof,link=" + line_});
        for (int i = 0; i < 500 && !(fs::exists(server_end_) && fs::exists(line_)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(line_)) return;
        map_ = modbus_mapping_new(0, 0, 100, 0);
        ctx_ = modbus_new_rtu(server_end_.c_str(), 19200, 'N', 8, 1);
        if (!ctx_ || !map_ || modbus_connect(ctx_) != 0) return;
        modbus_set_slave(ctx_, 1);
        ready_ = true;
        thread_ = std::thread([this] {
            uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
            while (!stop_) {
                const int n = modbus_receive(ctx_, query);
                if (n > 0) modbus_reply(ctx_, query, n, map_);
                else if (n < 0 && errno != ETIMEDOUT && errno != EMBBADCRC) break;
            }
        });
    }
    ~RtuLine() {
        stop_ = true;
        if (socat_) socat_->stop(SIGTERM);  // the server's reads fail and its thread ends
        if (thread_.joinable()) thread_.join();
        if (ctx_) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
        if (map_) modbus_mapping_free(map_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }
    const std::string& line() const { return line_; }

private:
    fs::path dir_;
    std::string server_end_, line_;
    std::unique_ptr<proc::Process> socat_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The time one read's frames take on a line at `baud` with 11-bit characters
// (start, 8 data, parity, stop) and the 3.5-character silence after each.
double wire_seconds(double baud, uint16_t registers) {
    const double chars = 8 + 5 + 2.0 * registers;  // request of function 3, and its reply
    const double silence = baud > 19200 ? 2 * 1.75e-3 : 2 * 3.5 * 11 / baud;
    return chars * 11 / baud + silence;
}

void BM_ModbusRtuReadBlock(benchmark::State& state) {
    constexpr uint16_t COUNT = 10;
    RtuLine line;
    if (!line.ready()) {
        state.SkipWithError("no socat pseudo-terminal pair (apt-get install socat)");
        return;
    }
    MbServer s;
    s.host.clear();
    s.device = line.line();
    s.parity = 'N';
    bench::modbus_reads(state, s, COUNT);
    // What a real line would allow at most, for comparison.
    state.counters["reads_per_s_at_19200"] = 1 / wire_seconds(19200, COUNT);
    state.counters["reads_per_s_at_115200"] = 1 / wire_seconds(115200, COUNT);
}
BENCHMARK(BM_ModbusRtuReadBlock)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The figure: 100 registers read by the Modbus task over the pty pair,
// against a plain libmodbus RTU client reading them on the same kind of line.
void FigModbusRtuRead(benchmark::State& state) {
    RtuLine line;
    if (!line.ready()) return state.SkipWithError("no socat pseudo-terminal pair (apt-get install socat)");
    MbServer s;
    s.host.clear();
    s.device = line.line();
    s.parity = 'N';
    bench::modbus_reads(state, s, static_cast<uint16_t>(state.range(0)));
}
BENCHMARK(FigModbusRtuRead)->Arg(100)->UseRealTime();

void FigModbusRtuReadBaseline(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    RtuLine line;
    if (!line.ready()) return state.SkipWithError("no socat pseudo-terminal pair (apt-get install socat)");
    modbus_t* c = modbus_new_rtu(line.line().c_str(), 19200, 'N', 8, 1);
    if (!c || modbus_connect(c) != 0) {
        if (c) modbus_free(c);
        return state.SkipWithError("cannot open the line");
    }
    modbus_set_slave(c, 1);
    std::vector<uint16_t> regs(static_cast<size_t>(count));
    uint64_t failed = 0;
    const double cpu0 = bench::process_cpu_seconds();
    for (auto _ : state) {
        if (modbus_read_registers(c, 0, count, regs.data()) != count) ++failed;
        benchmark::DoNotOptimize(regs.data());
    }
    bench::cpu_per_1000(state, cpu0);
    modbus_close(c);
    modbus_free(c);
    if (failed) state.SkipWithError("failed reads");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FigModbusRtuReadBaseline)->Arg(100)->UseRealTime();

}  // namespace

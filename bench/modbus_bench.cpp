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

#include "embedded/embedded.h"
#include "imx/records.h"
#include "modbus/modbus.h"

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
    EmbeddedKernel k;
    kn_set_backend(&k);
    const TagRef reply = k.add_tag("REPLY_MBX", TT_MAILBOX);
    const TagRef mailbox = k.add_tag("MB_MBX", TT_MAILBOX);
    const TagRef block = k.add_tag("BLOCK", TT_DIGITAL);
    MbConfig c;
    c.task_name = "MODBUS";
    c.mailbox = "MB_MBX";
    c.reply_mailbox = "REPLY_MBX";
    MbServer s;
    s.port = server.port();
    MbDataSet ds;
    ds.name = "BLOCK";
    ds.count = count;
    s.data_sets.push_back(ds);
    c.servers.push_back(s);
    {
        ModbusTask task(k, c);
        if (std::string why = task.start(); !why.empty()) {
            state.SkipWithError(why.c_str());
            kn_set_backend(nullptr);
            return;
        }
        const int16_t id = kn_register_task("BENCH", "", "", "", "");
        std::vector<uint8_t> request(DATA_HEADER_SIZE), in(0xFFFF);
        hdr_put(request.data(), DataHeader{0x2103, count, 0, BIT_DESC_WHOLE});
        uint64_t failed = 0;
        for (auto _ : state) {
            MbxMessage m{};
            m.data = request.data();
            m.capacity = m.length = DATA_HEADER_SIZE;
            m.type = MSG_READ;
            m.tag = block;
            m.sender = static_cast<uint16_t>(id);
            kn_write_mbx(id, id, mailbox, &m);
            uint32_t pos = 0;
            TagValue v{};
            uint32_t waiting = 0;
            while (kn_count_mbx(id, reply, &waiting) == 0 && waiting == 0) kn_change_wait(id, &reply, 1, &pos, &v);
            MbxMessage r{};
            r.data = in.data();
            r.capacity = 0xFFFF;
            kn_read_mbx(id, id, reply, &r, 0);
            if ((r.type & MSG_TYPE_MASK) != MSG_READ_DATA) ++failed;
        }
        if (failed) state.SkipWithError("error replies instead of data");
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        state.counters["registers"] = count;
        task.stop();
    }
    kn_set_backend(nullptr);
}
BENCHMARK(BM_ModbusReadBlock)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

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

#include "embedded/embedded.h"
#include "imx/records.h"
#include "modbus/modbus.h"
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

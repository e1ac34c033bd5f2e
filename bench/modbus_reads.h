// What the Modbus benchmarks share: a Modbus task serving one data set of
// `count` holding registers from `server`, on an embedded kernel, asked for
// read after read as a block read again and again asks, each reply taken
// before the next request goes (items per second = reads per second).
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <string>
#include <vector>

#include "embedded/embedded.h"
#include "imx/records.h"
#include "modbus/modbus.h"

namespace bench {

// CPU seconds of this whole process so far: the reader, the task's threads
// and the in-process server alike.
inline double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sets the "cpu_s_per_1000" counter: CPU seconds the process spent per 1000
// iterations since `cpu0`.
inline void cpu_per_1000(benchmark::State& state, double cpu0) {
    const double reads = static_cast<double>(state.iterations());
    if (reads > 0) state.counters["cpu_s_per_1000"] = (process_cpu_seconds() - cpu0) * 1000 / reads;
}

inline void modbus_reads(benchmark::State& state, MbServer server, uint16_t count) {
    EmbeddedKernel k;
    kn_set_backend(&k);
    const TagRef reply = k.add_tag("REPLY_MBX", TT_MAILBOX);
    const TagRef mailbox = k.add_tag("MB_MBX", TT_MAILBOX);
    const TagRef block = k.add_tag("BLOCK", TT_DIGITAL);
    MbConfig c;
    c.task_name = "MODBUS";
    c.mailbox = "MB_MBX";
    c.reply_mailbox = "REPLY_MBX";
    MbDataSet ds;
    ds.name = "BLOCK";
    ds.count = count;
    server.data_sets.assign(1, ds);
    c.servers.push_back(server);
    {
        ModbusTask task(k, c);
        if (std::string why = task.start(); !why.empty()) {
            kn_set_backend(nullptr);
            return state.SkipWithError(why.c_str());
        }
        const int16_t id = kn_register_task("BENCH", "", "", "", "");
        std::vector<uint8_t> request(DATA_HEADER_SIZE), in(0xFFFF);
        hdr_put(request.data(), DataHeader{0x2103, count, 0, BIT_DESC_WHOLE});
        uint64_t failed = 0;
        const double cpu0 = process_cpu_seconds();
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
        cpu_per_1000(state, cpu0);
        if (failed) state.SkipWithError("error replies instead of data");
        task.stop();
    }
    kn_set_backend(nullptr);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace bench

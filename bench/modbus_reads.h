// What the Modbus benchmarks share: a Modbus task serving one data set of
// `count` holding registers from `server`, on an embedded kernel, asked for
// read after read as a block read again and again asks, each reply taken
// before the next request goes (items per second = reads per second).
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "embedded/embedded.h"
#include "imx/records.h"
#include "modbus/modbus.h"

namespace bench {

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
        task.stop();
    }
    kn_set_backend(nullptr);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace bench

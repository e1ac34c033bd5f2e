// A small application on the embedded kernel for the benchmarks: `blocks`
// blocks of `items` word items each (all items of block b are the elements
// b * items ... of the analog array "W"), written as object table and
// tesmora.ct into a temporary directory, the task registered and loaded, and
// a partner task "PLC" with its own mailbox that the benchmark plays.
//
// The block buffer holds 50000 bytes, so with 2-byte units a block carries at
// most 24995 words; larger blocks lay their items over it again (item k at
// unit k mod 24995), which keeps the per-item work and the tag count.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/records.h"
#include "conv/records.h"
#include "describe/ct_writer.h"
#include "embedded/embedded.h"
#include "redis/redis_kernel.h"
#include "imx/ds.h"
#include "imx/imx.h"
#include "imx/records.h"
#include "imx/state.h"
#include "runtime/state.h"
#include "task/cfg.h"
#include "task/task.h"
#include "runtime/trig.h"

namespace bench {

constexpr uint32_t UNITS_MAX = 24995;  // 2-byte units whose block write fits the buffer
constexpr uint8_t REMOTE = 3;

struct AppShape {
    uint32_t blocks = 1;
    uint32_t items = 1000;     // per block
    uint16_t read_mode = 1;    // 1 read, 2 read writing changed items only
    bool msb_first = false;    // the device's byte order
    bool load = true;          // false: files only (start-up benchmarks load themselves)
};

// Registers the task and the partner "PLC" with the installed kernel and
// loads tesmora.ct; the partner's id, or -1 when the load failed.
inline int16_t register_and_load() {
    TaskContext& ctx = task_state().task;
    std::strcpy(ctx.task_name, "TESMORA");
    ctx.task_id = kn_register_task("TESMORA", "bench", "", "", "");
    AttachRecord rec{};
    kn_attach(ctx.task_id, &rec);
    ctx.attach = rec;
    const int16_t partner = kn_register_task("PLC", "partner", "", "", "");
    try {
        cfg_load();
    } catch (const TaskExit&) {
        return -1;
    }
    return partner;
}

class App {
public:
    // `redis`: the kernel the application runs on instead of its own
    // embedded one (kept by the caller, outliving the App).
    explicit App(AppShape s, RedisKernel* redis = nullptr)
        : redis_(redis), shape(s), units(std::min(s.items, UNITS_MAX)),
          control(static_cast<uint16_t>(0x2000 | HDR_FORMAT | (s.msb_first ? CTL_MSB_FIRST : 0))) {
        char tmpl[] = "/tmp/tesmora-bench-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        dir_ = made;
        setenv("FLAPP", made, 1);
        setenv("FLDOMAIN", "SHARED", 1);
        task_state_reset();
        if (redis_) kn_set_backend(redis_);
        else kn_set_backend(&kernel);
        mailbox = add("TESMORA_MBX", TT_MAILBOX);
        partner_mailbox = add("PLC_MBX", TT_MAILBOX);
        remote = add("PLC_BLK", TT_DIGITAL);
        std::vector<TagRef> block_tags;
        for (uint32_t b = 0; b < s.blocks; ++b) block_tags.push_back(add("BLK" + std::to_string(b), TT_DIGITAL));
        first_ = add("W", TT_ANALOG, {static_cast<uint16_t>(s.blocks * s.items)});
        write_files(block_tags);
        if (!s.load) return;
        load();
        for (uint32_t b = 0; b < s.blocks; ++b) answer(b);
        first_request = drain();
    }
    ~App() {
        kn_set_backend(nullptr);
        task_state_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    DataSet* ds(uint32_t b = 0) { return imx_state().registry.data_sets.at(1 + b); }
    const std::string& dir() const { return dir_; }

    // A read reply of block b carrying every unit, each word `seed + unit`,
    // except that only every `every`-th word takes the seed (others stay at
    // their unit number), so that two replies differ in those words only.
    std::vector<uint8_t> reply(uint16_t seed, uint32_t every = 1) const {
        std::vector<uint8_t> d(DATA_HEADER_SIZE + 2u * units);
        hdr_put(d.data(), DataHeader{control, static_cast<uint16_t>(units), 0, BIT_DESC_WHOLE});
        for (uint32_t k = 0; k < units; ++k) {
            auto w = static_cast<uint16_t>((k % every == 0 ? seed : 0) + k);
            const int hi = shape.msb_first ? 0 : 1;
            d[DATA_HEADER_SIZE + 2 * k + hi] = static_cast<uint8_t>(w >> 8);
            d[DATA_HEADER_SIZE + 2 * k + 1 - hi] = static_cast<uint8_t>(w);
        }
        return d;
    }
    void send(uint16_t type, std::vector<uint8_t>& data) {
        MbxMessage m{};
        m.data = data.data();
        m.capacity = static_cast<uint16_t>(data.size());
        m.length = static_cast<uint16_t>(data.size());
        m.type = static_cast<uint16_t>(type | (REMOTE << 8));
        m.tag = remote;
        m.sender = static_cast<uint16_t>(partner_id);
        if (kn_write_mbx(partner_id, partner_id, mailbox, &m) != 0) std::abort();
    }
    // One exchange as the task's run loop makes it: the partner's reply goes
    // in, the task takes it, writes the tags and asks for the next read,
    // which the partner takes. Null, or what failed.
    const char* exchange(std::vector<uint8_t>& reply) {
        send(MSG_READ_DATA, reply);
        if (trig_wait_and_dispatch(task_state().task) != 0) return "the dispatch failed";
        MbxMessage m{};
        m.data = sink_.data();
        m.capacity = static_cast<uint16_t>(sink_.size());
        if (kn_read_mbx(partner_id, partner_id, partner_mailbox, &m, 0) != 0) return "no next read request";
        return nullptr;
    }
    // Takes every message the task sent to the partner; the length of the last.
    uint16_t drain() {
        uint32_t n = 0;
        uint16_t last = 0;
        while (kn_count_mbx(partner_id, partner_mailbox, &n) == 0 && n > 0) {
            MbxMessage m{};
            m.data = sink_.data();
            m.capacity = static_cast<uint16_t>(sink_.size());
            if (kn_read_mbx(partner_id, partner_id, partner_mailbox, &m, 0) != 0) break;
            last = m.length;
        }
        return last;
    }
    int16_t word(uint32_t k) const {
        const KernelDirectory& d = redis_ ? static_cast<const KernelDirectory&>(*redis_) : kernel;
        auto v = d.peek(TagRef{TT_ANALOG, static_cast<uint16_t>(first_.index + k)});
        return v ? std::get<int16_t>(*v) : int16_t(-1);
    }

    // Registers the task and the partner and loads tesmora.ct (the query
    // messages stay in the partner's mailbox).
    void load() {
        partner_id = register_and_load();
        if (partner_id < 0) std::abort();
    }

    void answer(uint32_t b) {
        const std::string name = "BLK" + std::to_string(b);
        std::vector<uint8_t> d(DATA_HEADER_SIZE + name.size());
        hdr_put(d.data(), DataHeader{control, static_cast<uint16_t>(units), 0, BIT_DESC_WHOLE});
        std::memcpy(d.data() + DATA_HEADER_SIZE, name.data(), name.size());
        send(MSG_ANSWER, d);
        imx_dispatch(nullptr, TagValue{});
    }

    RedisKernel* const redis_;
    EmbeddedKernel kernel;
    const AppShape shape;
    TagRef mailbox{}, partner_mailbox{}, remote{};
    int16_t partner_id = -1;
    uint16_t first_request = 0;  // length of the read request the answer caused
    const uint32_t units;
    const uint16_t control;

private:
    TagRef add(const std::string& name, uint16_t type, std::vector<uint16_t> dims = {}) {
        TagRef r = redis_ ? redis_->add_tag(name, type, dims) : kernel.add_tag(name, type, dims);
        objects_.push_back(ObjRecord{name, obj_dims_text(dims), r, 0});
        return r;
    }

    void write_files(const std::vector<TagRef>& block_tags) {
        if (!ct_write_file(dir_ + "/ct/object.ct", ct_write_bytes(obj_build_tables(objects_), 3)).empty())
            std::abort();
        std::vector<CtTable> tables;
        CtTable t0;
        t0.type = 0;
        t0.name = "TASK";
        t0.header.resize(4);
        std::memcpy(t0.header.data(), &mailbox, 4);
        tables.push_back(t0);

        CtTable bt;
        bt.type = CT_TABLE_BLOCKS;
        bt.name = "BLOCKS";
        bt.header.resize(8);
        ct_encode_block_header(CtBlockHeader{partner_mailbox, 10}, bt.header.data());
        bt.record_len = CT_BLOCK_RECORD_LEN;
        for (uint32_t b = 0; b < shape.blocks; ++b) {
            const std::string name = "BLK" + std::to_string(b);
            CtBlockRecord r = ct_block_record(name.c_str(), block_tags[b]);
            r.read_mode = shape.read_mode;
            r.write_enable = 1;
            uint8_t rec[CT_BLOCK_RECORD_LEN] = {};
            ct_encode_block_record(r, rec);
            bt.add_record(rec);
        }
        tables.push_back(bt);

        const uint32_t total = shape.blocks * shape.items;
        const std::string dims = std::to_string(total);
        for (uint32_t b = 0; b < shape.blocks; ++b) {
            CtTable it;
            it.type = 2;
            it.name = "ITEMS" + std::to_string(b);
            it.header.resize(8);
            ct_encode_item_header(CtItemHeader{0, block_tags[b]}, it.header.data());
            it.record_len = CT_ITEM_RECORD_LEN;
            for (uint32_t first = 0; first < shape.items; first += units) {
                const uint32_t e = b * shape.items + first;
                CtItemRecord ir{};
                ir.item_tag = TagRef{TT_ANALOG, static_cast<uint16_t>(first_.index + e)};
                std::string name = "W[" + std::to_string(e) + "]";
                std::strncpy(ir.tag_name, name.c_str(), sizeof ir.tag_name - 1);
                std::strncpy(ir.tag_dims, dims.c_str(), sizeof ir.tag_dims - 1);
                ir.offset = 0;
                ir.element_count = static_cast<uint16_t>(std::min(units, shape.items - first));
                ir.data_type = DTYPE_WORD;
                uint8_t bytes[CT_ITEM_RECORD_LEN] = {};
                ct_encode_item_record(ir, bytes);
                it.add_record(bytes);
            }
            tables.push_back(it);
        }
        if (!ct_write_file(dir_ + "/SHARED/ct/tesmora.ct", ct_write_bytes(tables, 3)).empty())
            std::abort();
    }

    std::string dir_;
    std::vector<ObjRecord> objects_;
    TagRef first_{};
    std::vector<uint8_t> sink_ = std::vector<uint8_t>(65535);
};

}  // namespace bench

// The process's resident memory, in bytes.
inline long resident_bytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

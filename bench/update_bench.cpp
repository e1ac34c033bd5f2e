// Costs of a block of N word items against the embedded kernel: a partner's
// read data through the dispatcher (mailbox, decode, one multi-tag write), the
// tag update alone, and the block write (multi-tag read, encode, send).
//
// The block buffer holds 50000 bytes, so with 2-byte units a block carries at
// most 24995 words; larger blocks lay their items over it again (item k at
// unit k mod 24995), which keeps the per-item work and the tag count.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/cfg.h"
#include "describe/ct_writer.h"
#include "config/records.h"
#include "conv/records.h"
#include "imx/ds.h"
#include "imx/imx.h"
#include "imx/records.h"
#include "embedded/embedded.h"
#include "task/state.h"
#include "task/task.h"

namespace {

constexpr uint32_t UNITS_MAX = 24995;  // 2-byte units whose block write fits the buffer
constexpr uint8_t REMOTE = 3;

class UpdateApp {
public:
    explicit UpdateApp(uint32_t n) : units(std::min(n, UNITS_MAX)) {
        char tmpl[] = "/tmp/tesmora-bench-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        dir_ = made;
        setenv("FLAPP", made, 1);
        setenv("FLDOMAIN", "SHARED", 1);
        task_state_reset();
        kn_set_backend(&kernel);
        mailbox = add("TESMORA_MBX", TT_MAILBOX);
        partner_mailbox = add("PLC_MBX", TT_MAILBOX);
        TagRef blk = add("BLK", TT_DIGITAL);
        remote = add("PLC_BLK", TT_DIGITAL);
        add("W", TT_ANALOG, {static_cast<uint16_t>(n)});
        write_files(blk, n);
        load();
        answer();
        drain();
    }
    ~UpdateApp() {
        kn_set_backend(nullptr);
        task_state_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    UpdateApp(const UpdateApp&) = delete;
    UpdateApp& operator=(const UpdateApp&) = delete;

    DataSet* ds() { return task_state().registry.data_sets.at(1); }

    // A read reply carrying every unit, each word `seed + unit`.
    std::vector<uint8_t> reply(uint16_t seed) const {
        std::vector<uint8_t> d(DATA_HEADER_SIZE + 2u * units);
        hdr_put(d.data(), DataHeader{0x2000 | HDR_FORMAT, static_cast<uint16_t>(units), 0,
                                     BIT_DESC_WHOLE});
        for (uint32_t k = 0; k < units; ++k) {
            auto w = static_cast<uint16_t>(seed + k);
            d[DATA_HEADER_SIZE + 2 * k] = static_cast<uint8_t>(w);
            d[DATA_HEADER_SIZE + 2 * k + 1] = static_cast<uint8_t>(w >> 8);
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
    // Takes every message the task sent to the partner.
    void drain() {
        uint32_t n = 0;
        while (kn_count_mbx(partner_id, partner_mailbox, &n) == 0 && n > 0) {
            MbxMessage m{};
            m.data = sink_.data();
            m.capacity = static_cast<uint16_t>(sink_.size());
            if (kn_read_mbx(partner_id, partner_id, partner_mailbox, &m, 0) != 0) break;
        }
    }
    int16_t word(uint32_t k) const {
        auto v = kernel.peek(TagRef{TT_ANALOG, static_cast<uint16_t>(first_.index + k)});
        return v ? std::get<int16_t>(*v) : int16_t(-1);
    }

    EmbeddedKernel kernel;
    TagRef mailbox{}, partner_mailbox{}, remote{};
    int16_t partner_id = -1;
    const uint32_t units;

private:
    TagRef add(const std::string& name, uint16_t type, std::vector<uint16_t> dims = {}) {
        TagRef r = kernel.add_tag(name, type, dims);
        objects_.push_back(ObjRecord{name, obj_dims_text(dims), r, 0});
        if (name == "W") first_ = r;
        return r;
    }

    void write_files(TagRef blk, uint32_t n) {
        if (!ct_write_file(dir_ + "/ct/object.ct", ct_write_bytes(obj_build_tables(objects_), 3)).empty())
            std::abort();
        std::vector<CtTable> tables;
        CtTable t0;
        t0.type = 0;
        t0.name = "TASK";
        t0.header.resize(4);
        std::memcpy(t0.header.data(), &mailbox, 4);
        tables.push_back(t0);

        CtBlockRecord r = ct_block_record("BLK", blk);
        r.read_mode = 1;
        r.write_enable = 1;
        CtTable bt;
        bt.type = CT_TABLE_BLOCKS;
        bt.name = "BLOCKS";
        bt.header.resize(8);
        ct_encode_block_header(CtBlockHeader{partner_mailbox, 10}, bt.header.data());
        bt.record_len = CT_BLOCK_RECORD_LEN;
        uint8_t rec[CT_BLOCK_RECORD_LEN] = {};
        ct_encode_block_record(r, rec);
        bt.add_record(rec);
        tables.push_back(bt);

        CtTable it;
        it.type = 2;
        it.name = "ITEMS";
        it.header.resize(8);
        ct_encode_item_header(CtItemHeader{0, blk}, it.header.data());
        it.record_len = CT_ITEM_RECORD_LEN;
        const std::string dims = std::to_string(n);
        for (uint32_t first = 0; first < n; first += units) {
            CtItemRecord ir{};
            ir.item_tag = TagRef{TT_ANALOG, static_cast<uint16_t>(first_.index + first)};
            std::string name = "W[" + std::to_string(first) + "]";
            std::strncpy(ir.tag_name, name.c_str(), sizeof ir.tag_name - 1);
            std::strncpy(ir.tag_dims, dims.c_str(), sizeof ir.tag_dims - 1);
            ir.offset = 0;
            ir.element_count = static_cast<uint16_t>(std::min(units, n - first));
            ir.data_type = DTYPE_WORD;
            uint8_t bytes[CT_ITEM_RECORD_LEN] = {};
            ct_encode_item_record(ir, bytes);
            it.add_record(bytes);
        }
        tables.push_back(it);
        if (!ct_write_file(dir_ + "/SHARED/ct/tesmora.ct", ct_write_bytes(tables, 3)).empty())
            std::abort();
    }

    void load() {
        TaskContext& ctx = task_state().task;
        std::strcpy(ctx.task_name, "TESMORA");
        ctx.task_id = kn_register_task("TESMORA", "bench", "", "", "");
        AttachRecord rec{};
        kn_attach(ctx.task_id, &rec);
        ctx.attach = rec;
        partner_id = kn_register_task("PLC", "partner", "", "", "");
        try {
            cfg_load();
        } catch (const TaskExit&) {
            std::abort();
        }
        drain();  // the query
    }

    void answer() {
        std::vector<uint8_t> d(DATA_HEADER_SIZE + 3);
        hdr_put(d.data(), DataHeader{0x2000 | HDR_FORMAT, static_cast<uint16_t>(units), 0,
                                     BIT_DESC_WHOLE});
        std::memcpy(d.data() + DATA_HEADER_SIZE, "BLK", 3);
        send(MSG_ANSWER, d);
        imx_dispatch(nullptr, TagValue{});
    }

    std::string dir_;
    std::vector<ObjRecord> objects_;
    TagRef first_{};
    std::vector<uint8_t> sink_ = std::vector<uint8_t>(65535);
};

TagValue one() {
    TagValue v{};
    val_set_i16(v.bytes, 1);
    return v;
}

// Read data into the task's mailbox, then the dispatcher: the whole path.
void BM_UpdateThroughDispatch(benchmark::State& state) {
    UpdateApp app(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> replies[2] = {app.reply(1), app.reply(2)};
    int i = 0;
    for (auto _ : state) {
        app.send(MSG_READ_DATA, replies[i ^= 1]);
        imx_dispatch(nullptr, TagValue{});
        state.PauseTiming();
        app.drain();  // the next read request of the continuous block
        state.ResumeTiming();
    }
    if (app.word(app.units - 1) != static_cast<int16_t>(1 + i + app.units - 1))
        state.SkipWithError("the update did not reach the tags");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ds_update_tags alone on a received block (decode and multi-tag write).
void BM_UpdateTags(benchmark::State& state) {
    UpdateApp app(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> replies[2] = {app.reply(1), app.reply(2)};
    DataSet* ds = app.ds();
    int i = 0;
    for (auto _ : state) {
        std::vector<uint8_t>& r = replies[i ^= 1];
        ds->msg.data = r.data();
        ds->msg.capacity = static_cast<uint16_t>(r.size());
        ds->msg.length = static_cast<uint16_t>(r.size());
        ds_update_tags(ds);
    }
    ds->msg.data = nullptr;
    if (app.word(0) != static_cast<int16_t>(1 + i)) state.SkipWithError("the update did not reach the tags");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The block write: every item's tag read, encoded, and the block sent.
void BM_BlockWrite(benchmark::State& state) {
    UpdateApp app(static_cast<uint32_t>(state.range(0)));
    DataSet* ds = app.ds();
    const TagValue trigger = one();
    for (auto _ : state) {
        ds_block_write(ds, trigger);
        state.PauseTiming();
        uint32_t n = 0;
        kn_count_mbx(app.partner_id, app.partner_mailbox, &n);
        if (n != 1) state.SkipWithError("the block write sent nothing");
        app.drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_UpdateThroughDispatch)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateTags)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockWrite)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

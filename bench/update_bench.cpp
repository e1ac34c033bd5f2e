// Costs of a block of N word items against the embedded kernel: a partner's
// read data through the dispatcher (mailbox, decode, one multi-tag write), the
// tag update alone, and the block write (multi-tag read, encode, send).
#include <benchmark/benchmark.h>

#include "bench_app.h"

namespace {

using UpdateApp = bench::App;

TagValue one() {
    TagValue v{};
    val_set_i16(v.bytes, 1);
    return v;
}

// Read data into the task's mailbox, then the dispatcher: the whole path.
void BM_UpdateThroughDispatch(benchmark::State& state) {
    UpdateApp app(bench::AppShape{1, static_cast<uint32_t>(state.range(0))});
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
    UpdateApp app(bench::AppShape{1, static_cast<uint32_t>(state.range(0))});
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
    UpdateApp app(bench::AppShape{1, static_cast<uint32_t>(state.range(0))});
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

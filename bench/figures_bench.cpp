// The figures of bench/run: each a benchmark of tesmora's path and one of the
// baseline it is judged against, measured in the same process. bench/run
// pairs them by name (its FIGURES table); the names start with "Fig" so
// that it can run exactly these.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_app.h"
#include "runtime/trig.h"

namespace {

using bench::App;
using bench::AppShape;

constexpr uint32_t FULL_BLOCK = bench::UNITS_MAX;  // words of a full block
constexpr uint32_t EXCHANGE_WORDS = 100;

// A device that sends its words most significant byte first: the plain loop
// must swap each word as tesmora must.
AppShape full_block(uint16_t read_mode = 1) { return AppShape{1, FULL_BLOCK, read_mode, true, true}; }

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// --- resident memory per configured item (first, so that no memory freed by
// another benchmark is reused) -------------------------------------------------
void FigMemoryPerItem(benchmark::State& state) {
    constexpr uint32_t ITEMS = 50000;
    for (auto _ : state) {
        const long before = resident_bytes();
        auto app = std::make_unique<App>(AppShape{1, ITEMS, 1, false, true});
        const long after = resident_bytes();
        state.counters["value"] = static_cast<double>(after - before) / ITEMS;
        benchmark::DoNotOptimize(app.get());
    }
}
BENCHMARK(FigMemoryPerItem)->Iterations(1);

// --- how the block figures time themselves -----------------------------------
// The partner's side of an update (its reply sent, the next read request
// taken) must stay outside the measured time, but pausing the framework's
// timer costs two CPU-clock system calls (about 0.4 us each here), which
// were timed with the work. So the figures time themselves (UseManualTime):
// tesmora's side one round of work between two reads of the monotonic clock
// (a few tens of nanoseconds, from the vDSO), since each round needs the
// partner's set-up before it and batching rounds would only queue messages
// no task sees queued. The byte-swap baselines (a microsecond a pass) time
// BATCH passes between two reads, the batch's time over BATCH, so that they
// carry no clock cost at all; the compare baseline, a round as long as
// tesmora's, is timed per round as tesmora is.
using Clock = std::chrono::steady_clock;
constexpr int BATCH = 8;
constexpr size_t STRETCH = 64;  // bytes the compare baseline compares at once

template <class Work>
void time_round(benchmark::State& state, Work&& work) {
    const Clock::time_point t0 = Clock::now();
    work();
    const Clock::time_point t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
}

template <class Work>
void time_batch(benchmark::State& state, Work&& work) {
    const Clock::time_point t0 = Clock::now();
    for (int b = 0; b < BATCH; ++b) work(b);
    const Clock::time_point t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / BATCH);
}

// --- block update: reply in the mailbox -> all tags written -------------------
void update_through_dispatch(benchmark::State& state, App& app, std::vector<uint8_t> (&replies)[2]) {
    int i = 0;
    for (auto _ : state) {
        app.send(MSG_READ_DATA, replies[i ^= 1]);
        time_round(state, [] { imx_dispatch(nullptr, TagValue{}); });
        app.drain();  // the next read request of the continuous block
    }
}

void FigUpdate(benchmark::State& state) {
    App app(full_block());
    std::vector<uint8_t> replies[2] = {app.reply(1), app.reply(2)};
    update_through_dispatch(state, app, replies);
    const int16_t last = app.word(app.units - 1);
    if (last != static_cast<int16_t>(app.units) && last != static_cast<int16_t>(app.units + 1))
        state.SkipWithError("the update did not reach the tags");
    state.SetItemsProcessed(state.iterations() * app.units);
}
BENCHMARK(FigUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond);

void FigUpdateBaseline(benchmark::State& state) {
    App app(full_block());
    std::vector<uint8_t> reply = app.reply(1);
    std::vector<int16_t> values(app.units);
    // The fastest plain loop: size_t indices, the length known only at run
    // time. GCC vectorises it at -O3 (the swap becomes a byte shuffle):
    // `-fopt-info-vec-optimized` reports "loop vectorized" for this line.
    const size_t n = values.size();
    const uint8_t* p = reply.data() + DATA_HEADER_SIZE;
    int16_t* out = values.data();
    // Nothing to reset between passes, so the library's own timing holds no
    // timer call inside the loop; a batch in a lambda made the pass twice as slow.
    for (auto _ : state) {
        for (size_t k = 0; k < n; ++k) {
            uint16_t w;
            std::memcpy(&w, p + 2 * k, 2);
            out[k] = static_cast<int16_t>(swap16(w));
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * app.units);
}
BENCHMARK(FigUpdateBaseline)->Unit(benchmark::kMicrosecond);

// --- compare mode: 1% of the items changed ------------------------------------
void FigCompareOnePercent(benchmark::State& state) {
    App app(full_block(2));
    std::vector<uint8_t> replies[2] = {app.reply(1, 100), app.reply(2, 100)};
    update_through_dispatch(state, app, replies);
    state.SetItemsProcessed(state.iterations() * app.units);
}
BENCHMARK(FigCompareOnePercent)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The plain loop compare mode is judged against: the new block against its
// previous copy in 64-byte stretches, and in a stretch that differs each
// changed word swapped into its value; then the copy taken. size_t indices,
// lengths known at run time; the stretch comparison and the copy vectorise.
void FigCompareBaseline(benchmark::State& state) {
    App app(full_block(2));
    const std::vector<uint8_t> blocks[2] = {app.reply(1, 100), app.reply(2, 100)};
    const size_t bytes = 2u * app.units;
    std::vector<uint8_t> previous(blocks[0].begin() + DATA_HEADER_SIZE, blocks[0].end());
    std::vector<int16_t> values(app.units);
    std::vector<uint32_t> changed(app.units);

    size_t total = 0;
    int i = 0;
    uint8_t* prev = previous.data();
    int16_t* value = values.data();
    uint32_t* change = changed.data();
    for (auto _ : state) {
        time_round(state, [&] {
            const uint8_t* cur = blocks[i ^= 1].data() + DATA_HEADER_SIZE;
            size_t n_changed = 0;
            for (size_t o = 0; o < bytes; o += STRETCH) {
                const size_t len = std::min(STRETCH, bytes - o);
                if (std::memcmp(cur + o, prev + o, len) == 0) continue;
                for (size_t b = o; b < o + len; b += 2) {
                    uint16_t w, old;
                    std::memcpy(&w, cur + b, 2);
                    std::memcpy(&old, prev + b, 2);
                    if (w == old) continue;
                    value[b / 2] = static_cast<int16_t>(swap16(w));
                    change[n_changed++] = static_cast<uint32_t>(b / 2);
                }
                std::memcpy(prev + o, cur + o, len);
            }
            total += n_changed;
            benchmark::DoNotOptimize(value);
            benchmark::DoNotOptimize(change);
            benchmark::ClobberMemory();
        });
    }
    if (total == 0) state.SkipWithError("nothing changed");
    state.SetItemsProcessed(state.iterations() * app.units);
}
BENCHMARK(FigCompareBaseline)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- block write: all item tags read, encoded and sent ------------------------
void FigBlockWrite(benchmark::State& state) {
    App app(full_block());
    DataSet* ds = app.ds();
    TagValue trigger{};
    val_set_i16(trigger.bytes, 1);
    for (auto _ : state) {
        time_round(state, [ds, trigger] { ds_block_write(ds, trigger); });
        if (app.drain() == 0) state.SkipWithError("the block write sent nothing");
    }
    state.SetItemsProcessed(state.iterations() * app.units);
}
BENCHMARK(FigBlockWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

void FigBlockWriteBaseline(benchmark::State& state) {
    App app(full_block());
    std::vector<int16_t> values(app.units);
    for (uint32_t k = 0; k < app.units; ++k) values[k] = static_cast<int16_t>(k);
    std::vector<uint8_t> out(DATA_HEADER_SIZE + 2u * app.units);
    // As the update's baseline: size_t indices, run-time length, vectorised.
    const size_t n = values.size();
    uint8_t* p = out.data() + DATA_HEADER_SIZE;
    const int16_t* in = values.data();
    for (auto _ : state) {
        time_batch(state, [p, in, n](int) {
            for (size_t k = 0; k < n; ++k) {
                const uint16_t w = swap16(static_cast<uint16_t>(in[k]));
                std::memcpy(p + 2 * k, &w, 2);
            }
            benchmark::DoNotOptimize(p);
            benchmark::ClobberMemory();
        });
    }
    state.SetItemsProcessed(state.iterations() * app.units);
}
BENCHMARK(FigBlockWriteBaseline)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- exchange of a 100-word block: read request -> reply -> tags -> next request
void FigExchange(benchmark::State& state) {
    App app(AppShape{1, EXCHANGE_WORDS, 1, false, true});
    std::vector<uint8_t> reply = app.reply(1);
    for (auto _ : state)
        if (const char* failed = app.exchange(reply)) state.SkipWithError(failed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FigExchange)->Unit(benchmark::kMicrosecond);

// The same messages through the same kernel's mailboxes, and nothing else.
void FigExchangeBaseline(benchmark::State& state) {
    App app(AppShape{1, EXCHANGE_WORDS, 1, false, true});
    std::vector<uint8_t> reply = app.reply(1);
    // The read request the task sent after the answer.
    std::vector<uint8_t> request(65535);
    const uint16_t request_length = app.first_request;
    std::vector<uint8_t> in(65535);
    const int16_t task = task_state().task.task_id;
    for (auto _ : state) {
        MbxMessage out{};
        out.data = request.data();
        out.length = request_length;
        kn_write_mbx(task, task, app.partner_mailbox, &out);
        MbxMessage got{};
        got.data = in.data();
        got.capacity = static_cast<uint16_t>(in.size());
        kn_read_mbx(app.partner_id, app.partner_id, app.partner_mailbox, &got, 0);
        MbxMessage back{};
        back.data = reply.data();
        back.length = static_cast<uint16_t>(reply.size());
        kn_write_mbx(app.partner_id, app.partner_id, app.mailbox, &back);
        got = MbxMessage{};
        got.data = in.data();
        got.capacity = static_cast<uint16_t>(in.size());
        kn_read_mbx(task, task, app.mailbox, &got, 0);
        benchmark::DoNotOptimize(got.length);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FigExchangeBaseline)->Unit(benchmark::kMicrosecond);

// --- one wait-and-dispatch cycle over N registered trigger tags ---------------
int count_call(void* user, TagValue) {
    ++*static_cast<uint64_t*>(user);
    return 0;
}

void FigDispatch(benchmark::State& state) {
    const auto n = static_cast<uint16_t>(state.range(0));
    task_state_reset();
    EmbeddedKernel k;
    kn_set_backend(&k);
    TaskContext& ctx = task_state().task;
    ctx.task_id = kn_register_task("TESMORA", "bench", "", "", "");
    const TagRef first = k.add_tag("T", TT_DIGITAL, n);
    std::vector<TagRef> tags(n);
    for (uint16_t i = 0; i < n; ++i) tags[i] = TagRef{TT_DIGITAL, static_cast<uint16_t>(first.index + i)};
    uint64_t calls = 0;
    std::vector<void*> users(n, &calls);
    trig_register(ctx, tags.data(), users.data(), n, count_call);
    // Another task writes the change, to a tag anywhere in the list, as a
    // partner or console does.
    const int16_t writer = kn_register_task("WRITER", "bench", "", "", "");
    std::mt19937 random(2026);
    std::vector<uint32_t> order(4096);
    for (uint32_t& o : order) o = static_cast<uint32_t>(random() % n);
    size_t step = 0;
    int16_t value = 0;
    for (auto _ : state) {
        const uint32_t at = order[step++ % order.size()];
        TagValue v{};
        val_set_i16(v.bytes, ++value);
        kn_write_tags(writer, &tags[at], 1, v.bytes);
        trig_wait_and_dispatch(ctx);
    }
    kn_exit_task(writer);
    if (calls != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a change was not dispatched once");
    kn_set_backend(nullptr);
    task_state_reset();
}
BENCHMARK(FigDispatch)->Arg(100)->Arg(65000);

// --- start-up: object table and configuration load, per item ------------------
void FigStartup(benchmark::State& state) {
    constexpr uint32_t ITEMS_PER_BLOCK = 50;
    const auto blocks = static_cast<uint32_t>(state.range(0));
    App files(AppShape{blocks, ITEMS_PER_BLOCK, 1, false, false});
    const std::string dir = files.dir();
    kn_set_backend(nullptr);
    // The kernel's teardown after a start-up is not timed.
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        task_state_reset();
        auto k = std::make_unique<EmbeddedKernel>();
        kn_set_backend(k.get());
        if (k->load_object_table(dir + "/ct/object.ct") != 0) state.SkipWithError("object table");
        if (bench::register_and_load() < 0) state.SkipWithError("the load failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        kn_set_backend(nullptr);
        task_state_reset();
        k.reset();
    }
    state.counters["items"] = static_cast<double>(blocks * ITEMS_PER_BLOCK);
    kn_set_backend(&files.kernel);
}
BENCHMARK(FigStartup)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

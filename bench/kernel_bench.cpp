// Costs of the embedded kernel's hot paths: a multi-tag write that changes
// every tag followed by the change reads that collect them, and one mailbox
// round trip.
#include <benchmark/benchmark.h>

#include <vector>

#include "embedded/embedded.h"

static void BM_KernelWriteAndCollectChanges(benchmark::State& state) {
    EmbeddedKernel k;
    kn_set_backend(&k);
    int16_t id = kn_register_task("BENCH", "", "", "", "");
    auto n = static_cast<uint16_t>(state.range(0));
    TagRef first = k.add_tag("A", TT_ANALOG, n);
    std::vector<TagRef> tags(n);
    // The elements of the array tag have consecutive indexes, so element i is addressed as
    // first.index + i.
    for (uint16_t i = 0; i < n; ++i) tags[i] = TagRef{TT_ANALOG, static_cast<uint16_t>(first.index + i)};
    // Values are packed two bytes per tag, in the order of the tag list: tag i at byte 2 * i.
    std::vector<uint8_t> values(2u * n);
    int16_t v = 0;
    for (auto _ : state) {
        // A new value each round makes every tag differ from what it held, so each write is a real
        // change.
        ++v;
        for (uint16_t i = 0; i < n; ++i) val_set_i16(&values[2u * i], v);
        kn_write_tags(id, tags.data(), n, values.data());
        // The scan position is kept between calls. Stepping past the tag just reported lets the
        // next read go on from there, until a nonzero result ends the round.
        uint32_t pos = 0;
        TagValue tv{};
        while (kn_change_read(id, tags.data(), n, &pos, &tv) == 0) ++pos;
    }
    state.SetItemsProcessed(state.iterations() * n);
    // The kernel is a local object, so it is detached before it goes out of scope.
    kn_set_backend(nullptr);
}
BENCHMARK(BM_KernelWriteAndCollectChanges)->Arg(16)->Arg(1024);

static void BM_KernelMailboxRoundTrip(benchmark::State& state) {
    EmbeddedKernel k;
    kn_set_backend(&k);
    int16_t id = kn_register_task("BENCH", "", "", "", "");
    TagRef mbx = k.add_tag("MBX", TT_MAILBOX);
    std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x5A), in(out.size());
    for (auto _ : state) {
        MbxMessage m{};
        m.data = out.data();
        m.length = static_cast<uint16_t>(out.size());
        // The same task writes and then reads, so each message is taken out before the next goes
        // in.
        kn_write_mbx(id, id, mbx, &m);
        MbxMessage r{};
        r.data = in.data();
        // The receive buffer is as large as the message sent, so the whole message fits.
        r.capacity = static_cast<uint16_t>(in.size());
        kn_read_mbx(id, id, mbx, &r, 0);
        benchmark::DoNotOptimize(r.length);
    }
    // Counts the message size once per round trip, though it is both written and read.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    kn_set_backend(nullptr);
}
BENCHMARK(BM_KernelMailboxRoundTrip)->Arg(64)->Arg(8192);

// A multi-tag write of scattered tags (every 100th of 25000), each changed:
// what compare mode passes the kernel.
static void BM_KernelWriteScattered(benchmark::State& state) {
    EmbeddedKernel k;
    kn_set_backend(&k);
    int16_t id = kn_register_task("BENCH", "", "", "", "");
    kn_register_task("OTHER", "", "", "", "");
    TagRef first = k.add_tag("A", TT_ANALOG, 25000);
    std::vector<TagRef> tags;
    // Takes elements 0, 100, ... 24900, which makes 250 tags.
    for (uint16_t i = 0; i < 25000; i += 100) tags.push_back(TagRef{TT_ANALOG, static_cast<uint16_t>(first.index + i)});
    const auto n = static_cast<uint16_t>(tags.size());
    std::vector<uint8_t> values(2u * n);
    int16_t v = 0;
    for (auto _ : state) {
        ++v;
        for (uint16_t i = 0; i < n; ++i) val_set_i16(&values[2u * i], v);
        // Nothing collects these changes, so the loop times the write alone, plus filling the
        // values.
        kn_write_tags(id, tags.data(), n, values.data());
    }
    // Counts the 250 tags written, not the 25000 in the array.
    state.SetItemsProcessed(state.iterations() * n);
    kn_set_backend(nullptr);
}
BENCHMARK(BM_KernelWriteScattered);

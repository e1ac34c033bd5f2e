// Cost of the date/time conversions that every date item of a block pays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "datetime/dt.h"
#include "runtime/state.h"

namespace {

// Counts spread over the whole range, so the year pass varies.
uint32_t count_at(int64_t i) { return static_cast<uint32_t>((static_cast<uint64_t>(i) * 2654435761u) & 0xFFFFFFFFu); }

void BM_SplitJoin(benchmark::State& state) {
    int64_t i = 0;
    for (auto _ : state) {
        BrokenTime bt{};
        // The counter moves on each time, so successive iterations split distant times:
        // count_at(1) is 2654435761 and count_at(2) wraps to 1013904226.
        dt_split_time(&bt, count_at(i++));
        benchmark::DoNotOptimize(dt_join_time(&bt));
    }
}
BENCHMARK(BM_SplitJoin);

void BM_RawBcdBothWays(benchmark::State& state) {
    // Clears whatever an earlier benchmark left before layout 0 is filled in; the reset at the end
    // keeps that layout from reaching the next one.
    task_state_reset();
    TimeLayout& l = task_state().conv.dt.time_layouts[0];
    l = TimeLayout{6, 1, 3, 4, 5, -1, 0, 1, 2, -1, 0, 1, 1};
    uint8_t raw[6] = {};
    int64_t i = 0;
    for (auto _ : state) {
        dt_time_to_raw(task_state().conv.dt, raw, count_at(i++), 0);
        benchmark::DoNotOptimize(dt_raw_to_time(task_state().conv.dt, raw, 6, 0));
    }
    task_state_reset();
}
BENCHMARK(BM_RawBcdBothWays);

void BM_TextBothWays(benchmark::State& state) {
    DateTimeText r{};
    // Offsets into the template copied below: dow at 0, dy at 4, mon at 7, year at 11, hr at 16,
    // mi at 19, sc at 22. Fields the template lacks are -1.
    r.pos_year = 11; r.pos_yr = -1; r.pos_mon = 7; r.pos_mo = -1; r.pos_dy = 4; r.pos_dow = 0;
    r.pos_hr = 16; r.pos_ah = -1; r.pos_mi = 19; r.pos_sc = 22; r.pos_ap = -1;
    std::strcpy(r.template_text, "dow dy-mon-year hr:mi:sc");
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The template spells the month as text, so both directions need these names; each is three
    // letters, as wide as "mon".
    for (int m = 0; m < 12; ++m) std::strcpy(r.month_names[m], months[m]);
    char out[DT_TEXT_SIZE];
    int64_t i = 0;
    for (auto _ : state) {
        dt_time_to_text(out, &r, count_at(i++));
        // Parses the text just written, so an iteration pays for both directions.
        benchmark::DoNotOptimize(dt_text_to_time(out, &r));
    }
}
BENCHMARK(BM_TextBothWays);

}  // namespace

/*
 * Sends each clock reading and pause of the task through one atomic pointer to a ClkSource, which
 * starts at the system's functions and can be swapped at run time. Just the pointer is kept, so a
 * source handed in has to outlive its use.
 */
#include "runtime/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

void system_sleep_ms(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr ClkSource SYSTEM{clk_system_now_ms, clk_system_coarse_now_ms, system_sleep_ms};

std::atomic<const ClkSource*> current{&SYSTEM};

}  // namespace

void clk_set_source(const ClkSource* source) { current.store(source ? source : &SYSTEM); }

int64_t clk_now_ms() { return current.load()->now_ms(); }
int64_t clk_coarse_now_ms() { return current.load()->coarse_now_ms(); }
void clk_sleep_ms(int64_t ms) { current.load()->sleep_ms(ms); }

int64_t clk_system_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t clk_system_coarse_tick_ms() {
    static const int64_t tick_ms = [] {
        timespec r{};
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &r) != 0) return int64_t{0};
        // Rounded up, so that 3333333 ns gives 4 ms and the promised lag is not understated.
        const int64_t ms = int64_t{r.tv_sec} * 1000 + (r.tv_nsec + 999999) / 1000000;
        return ms <= 20 ? ms : int64_t{0};
    }();
    return tick_ms;
}

int64_t clk_system_coarse_now_ms() {
    timespec t{};
    // Both ways out read the same steady clock as clk_now_ms does by default.
    if (clk_system_coarse_tick_ms() == 0 || clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0) return clk_system_now_ms();
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

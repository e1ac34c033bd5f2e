// The task's clock and its pauses: the monotonic time that its bounds and
// timers are measured on, and the pauses of its run loop and of its ends.
// Programs use the system's; a test puts its own in, so that a bound or a
// pause passes without waiting for it in real time.
#pragma once

#include <cstdint>

struct ClkSource {
    int64_t (*now_ms)();           // monotonic, in milliseconds
    int64_t (*coarse_now_ms)();    // the same clock read coarsely: never ahead of now_ms()
    void (*sleep_ms)(int64_t ms);  // a pause of the calling thread
};

// The source every call below goes to from now on; nullptr: the system's.
void clk_set_source(const ClkSource* source);

int64_t clk_now_ms();
int64_t clk_coarse_now_ms();
void clk_sleep_ms(int64_t ms);

// The system's clocks, for a source that builds on them.
int64_t clk_system_now_ms();
// CLOCK_MONOTONIC_COARSE: a fraction of the cost of the precise clock, at
// most clk_system_coarse_tick_ms() behind it (0 where the system has no
// coarse clock of at most 20 ms and the precise one is read).
int64_t clk_system_coarse_now_ms();
int64_t clk_system_coarse_tick_ms();

// The task's clock for a test (runtime/clock.h): the system's monotonic
// clock plus what the test moved it on by, and pauses that move it on
// instead of waiting. A bound of seconds then passes with one advance().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "runtime/clock.h"

class TestClock {
public:
    TestClock() {
        offset().store(0);
        clk_set_source(&SOURCE);
    }
    ~TestClock() { clk_set_source(nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void advance(std::chrono::milliseconds by) { offset() += by.count(); }
    int64_t now_ms() const { return now(); }
    // What the task's pauses have added so far, with the test's advances.
    int64_t moved_ms() const { return offset().load(); }

private:
    static std::atomic<int64_t>& offset() {
        static std::atomic<int64_t> value{0};
        return value;
    }
    static int64_t now() { return clk_system_now_ms() + offset().load(); }
    static void sleep(int64_t ms) {
        if (ms > 0) offset() += ms;
        std::this_thread::yield();
    }
    static constexpr ClkSource SOURCE{now, now, sleep};
};

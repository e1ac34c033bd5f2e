// The exchange's part of the task's state: the channel, the registry of data
// sets and the work areas every block shares. task_state_reset() drops it
// with the rest.
#pragma once

#include <atomic>

#include "imx/records.h"

struct ImxState {
    ImxChannel channel{};
    ImxRegistry registry;
    WorkAreas work;
};

namespace imx_detail {
// The current state once made; asked for on every message, so a load and no call.
extern std::atomic<ImxState*> current;
ImxState& first_state();
}  // namespace imx_detail

inline ImxState& imx_state() {
    if (ImxState* s = imx_detail::current.load(std::memory_order_acquire)) [[likely]]
        return *s;
    return imx_detail::first_state();
}

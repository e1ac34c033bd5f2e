// The exchange's part of the task's state: the channel, the registry of data
// sets and the work areas every block shares. task_state_reset() drops it
// with the rest.
#pragma once

#include "imx/records.h"

struct ImxState {
    ImxChannel channel{};
    ImxRegistry registry;
    WorkAreas work;
};

ImxState& imx_state();

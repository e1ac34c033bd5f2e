// The task's context record: its registration, the tags it was attached to,
// its names and its reporting thresholds and log.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kernel/kernel.h"

struct TaskContext {
    int16_t task_id;       // kernel task id; negative when refused (reporting is then silent)
    int32_t station;       // value of "-LS"; its low byte is the IMX station
    uint16_t version;      // major in the high byte, minor in the low byte
    uint16_t waiting;      // set by every change wait, cleared by task_should_stop
    uint32_t wait_status;  // 1 = stop; otherwise the kernel's error or signal number
    AttachRecord attach;   // run, status and message tags, flapp, flbin, cmdline
    char flname[32];
    char fldomain[8];
    char fluser[16];
    char task_name[32];
    char description[80];
    char log_path[128];
    std::FILE* log_file;
    uint8_t debug_level;
    uint8_t log_level;
    uint8_t level_exact;
};

constexpr int KERNEL_ERROR_OFFSET = 400;

// The task's one context record, its start-up sequence and every way it ends.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kernel/kernel.h"
#include "task/path.h"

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

// Thrown by task_exit after the task has deregistered and closed its files; the
// program's entry catches it and ends the process with `status`.
struct TaskExit {
    int status;
};

// The task's entry: the whole start-up sequence and the run loop. Returns the
// exit status (0 after a requested stop); start-up failures end in TaskExit.
int task_main();
int task_init(TaskContext& ctx);
void task_load_messages(TaskContext& ctx);
void task_banner(TaskContext& ctx);
int task_should_stop(TaskContext& ctx);
// Ends the start-up with status 1 and a report naming it when a file the
// task reads was refused (it is not a regular file).
void task_check_refused(TaskContext& ctx);
// Records a refused file (the first one counts); false for any other result.
bool task_note_refused(const char* path, const OpenedFile& how);
[[noreturn]] void task_exit(TaskContext& ctx, int status);

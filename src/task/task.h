// The task's start-up sequence, its run loop and every way it ends.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kernel/kernel.h"
#include "runtime/context.h"

// Thrown by task_exit after the task has deregistered and closed its files; the
// program's entry catches it and ends the process with `status`.
struct TaskExit {
    int status;
};

// The task's entry: the whole start-up sequence and the run loop. Returns the
// exit status (0 after a requested stop); start-up failures end in TaskExit.
int task_main();
int task_init(TaskContext& ctx);
void task_banner(TaskContext& ctx);
int task_should_stop(TaskContext& ctx);
// Ends the start-up with status 1 and a report naming it when a file the
// task reads was refused (it is not a regular file).
void task_check_refused(TaskContext& ctx);
[[noreturn]] void task_exit(TaskContext& ctx, int status);

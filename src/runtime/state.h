// Everything the task keeps in one static instance, in one place. Each
// subsystem reaches its part through task_state(); tests start from a fresh
// state with task_state_reset().
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "config/records.h"
#include "datetime/records.h"
#include "imx/records.h"
#include "runtime/msg.h"
#include "task/task.h"
#include "runtime/trig.h"

// Message keys compare without regard to ASCII case.
struct MsgKeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using MsgTable = std::map<std::string, std::string, MsgKeyLess>;

constexpr size_t CONV_TEXT_SIZE = 80;

struct TaskState {
    TaskContext task{};
    TriggerList triggers;
    MsgTable messages;
    CodePages code_pages;
    ImxChannel channel{};
    ImxRegistry registry;
    WorkAreas work;
    TimeLayout time_layouts[10]{};
    DateTimeText datetime_text{};
    char conv_text[CONV_TEXT_SIZE]{};
    // Console lines go here when set (the front end's output queue).
    MsgConsoleWrite console_write = nullptr;
    // Records and arrays made while loading (BlockDefs, item arrays, text
    // buffers) live as long as the task; the state owns them so that a reset
    // releases them.
    std::unordered_map<void*, std::unique_ptr<std::byte[]>> owned;
};

TaskState& task_state();
// Drops the whole state (and what it owns) and starts again from zero.
void task_state_reset();

// Zero-filled memory owned by the task state (nullptr when none is left).
void* state_alloc(size_t bytes);
// Releases memory from state_alloc early (a grown array's old copy).
void state_release(void* p);
template <class T>
T* state_new_array(size_t n) {
    return static_cast<T*>(state_alloc(n * sizeof(T)));
}

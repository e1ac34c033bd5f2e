// What the task keeps in one static instance: the runtime services' part and
// the contexts of the conversion engine and the date and time conversions,
// which it owns and passes in. Layers above keep their own parts (the
// exchange's in imx/state.h) and have them dropped by the same reset; tests
// start from a fresh state with task_state_reset().
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include <new>

#include "conv/context.h"
#include "runtime/context.h"
#include "runtime/msg.h"
#include "runtime/trig.h"

// Message keys compare without regard to ASCII case.
struct MsgKeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using MsgTable = std::map<std::string, std::string, MsgKeyLess>;

// Zero-filled memory owned by the task state (nullptr when none is left).
// Large blocks come straight from the system, zero already, so pages a
// configuration never uses are never touched.
void* state_alloc(size_t bytes);
// Releases memory from state_alloc early (a grown array's old copy).
void state_release(void* p);

struct TaskState {
    TaskContext task{};
    TriggerList triggers;
    MsgTable messages;
    CodePages code_pages;
    // Time layouts, the date and time text, the scratch text; plans are
    // allocated from this state.
    ConvContext conv{.alloc = state_alloc, .release = state_release};
    // Console lines go here when set (the front end's output queue).
    MsgConsoleWrite console_write = nullptr;
    // "PATH: why" of the first file of the start-up that was there but was
    // refused (a FIFO, a device, a directory): the start-up ends on it.
    std::string refused_file;
    // Set by task_exit: what the task writes from then on is the end of the
    // run (its stop report), which an output must not drop.
    bool ending = false;
    // Records and arrays made while loading (BlockDefs, item arrays, text
    // buffers) live as long as the task; the state owns them so that a reset
    // releases them.
    // Keyed by the memory a record points at; a kept container (state_keep)
    // is owned through the same map.
    std::unordered_map<void*, std::shared_ptr<void>> owned;
};

TaskState& task_state();
// Drops the whole state (and what it owns), the parts of the layers above
// included, and starts again from zero.
void task_state_reset();
// A layer above registers how its part is dropped (once; it runs on every
// reset from then on).
void state_on_reset(void (*reset)());

struct OpenedFile;
// Records a file of the start-up that was there but refused (the first one
// counts; the start-up ends on it); false for any other result.
bool task_note_refused(const char* path, const OpenedFile& how);
// The same for a refusal another reader described: "<path>: <why>".
void task_note_refused(const std::string& what);

template <class T>
T* state_new_array(size_t n) {
    return static_cast<T*>(state_alloc(n * sizeof(T)));
}

// Hands a filled vector to the task state, which keeps it as long as the
// task; its elements, in place (no copy, no second peak of memory), or null
// for an empty vector or when no memory is left.
template <class T>
T* state_keep(std::vector<T>&& v) {
    if (v.empty()) return nullptr;
    try {
        auto held = std::make_shared<std::vector<T>>(std::move(v));
        T* p = held->data();
        task_state().owned.emplace(p, std::move(held));
        return p;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

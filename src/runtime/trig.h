// The trigger registry: tags registered with callbacks, and the change dispatch
// of the run loop.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "kernel/kernel.h"

struct TaskContext;

// Result 0 = go on; anything else ends the current dispatch.
using TrigCallback = int (*)(void* user_data, TagValue value);

struct TriggerNode {
    TrigCallback callback;
    void* user_data;
    TriggerNode* next;
};

// A check the run loop makes between its waits, for exchanges that must not
// wait for ever: called with the time (ms of a steady clock) and the error of
// the wait that just ended (0 when none), it answers when it wants to be
// called next (0: not until trig_timer_at asks). No wait lasts past that.
using TrigTimer = int64_t (*)(int64_t now_ms, int wait_error);

struct TriggerList {
    std::vector<TagRef> tags;  // sorted ascending, no duplicates; size() == count
    // Parallel to tags: each tag's chain, its first callback held in place
    // (next: the rest), so that a change of a tag with one callback, the
    // common case, reads one entry and no node.
    std::vector<TriggerNode> heads;
    uint16_t count = 0;
    uint32_t pos = 0;
    // Owns every further node, never shrinks; a deque keeps them in chunks
    // that never move.
    std::deque<TriggerNode> nodes;
    TrigTimer timer = nullptr;
    int64_t timer_due = 0;  // 0: no call asked for
};

int trig_register(TaskContext& ctx, const TagRef* tags, void* const* user_data, uint16_t n,
                  TrigCallback callback);
int trig_find(const TagRef* tag, uint16_t* pos);
int trig_wait_and_dispatch(TaskContext& ctx);
int trig_dispatch_tag(TaskContext& ctx, const TagRef* tag);
int trig_read_changes(uint16_t task_id, const TagRef* tags, uint16_t n, uint16_t* changed);
uint16_t trig_tag_type(const TagRef* tag);
void trig_set_timer(TrigTimer timer);
// Asks for a call of the timer no later than at_ms.
void trig_timer_at(int64_t at_ms);
// The task's clock (runtime/clock.h).
int64_t trig_now_ms();
// The same clock read coarsely, a fraction of the cost: never ahead of
// trig_now_ms(), at most trig_coarse_tick_ms() behind it (0 where the
// system has no coarse clock of at most 20 ms and the precise one is read).
int64_t trig_coarse_now_ms();
int64_t trig_coarse_tick_ms();

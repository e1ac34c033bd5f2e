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
    TriggerNode* prev;
};

struct TriggerList {
    std::vector<TagRef> tags;         // sorted ascending, no duplicates; size() == count
    std::vector<TriggerNode*> heads;  // parallel to tags
    uint16_t count = 0;
    uint32_t pos = 0;
    // Owns every node, never shrinks; a deque keeps them in chunks that never move.
    std::deque<TriggerNode> nodes;
};

int trig_register(TaskContext& ctx, const TagRef* tags, void* const* user_data, uint16_t n,
                  TrigCallback callback);
int trig_find(const TagRef* tag, uint16_t* pos);
int trig_wait_and_dispatch(TaskContext& ctx);
int trig_dispatch_tag(TaskContext& ctx, const TagRef* tag);
int trig_read_changes(uint16_t task_id, const TagRef* tags, uint16_t n, uint16_t* changed);
uint16_t trig_tag_type(const TagRef* tag);

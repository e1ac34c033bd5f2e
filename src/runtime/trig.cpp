// The trigger registry and the change dispatch of the run loop.
//
// The sorted tag array is handed to the kernel as the wait list itself, so a
// wait or a scan costs no copying; registration keeps it sorted by bisection
// and insertion, and both arrays always hold exactly `count` entries.
#include "runtime/trig.h"

#include <cstring>
#include <limits>
#include <new>


#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/state.h"

namespace {

constexpr uint16_t TRIG_TEXT_SIZE = 80;
constexpr int TRIG_NO_MEMORY = 2;
constexpr int TRIG_NOT_REGISTERED = 10;
constexpr size_t TRIG_MAX_COUNT = std::numeric_limits<uint16_t>::max();

TriggerList& list() { return task_state().triggers; }

// 1 when `a` sorts after `b`, -1 before, 0 equal: by type word, then index word.
int compare(const TagRef& a, const TagRef& b) {
    if (a.type != b.type) return a.type > b.type ? 1 : -1;
    if (a.index != b.index) return a.index > b.index ? 1 : -1;
    return 0;
}

// The value record of one kernel call: a zeroed record whose message slot
// points at the call's own 80-byte text buffer.
struct ValueRecord {
    TagValue value{};
    char text[TRIG_TEXT_SIZE]{};

    ValueRecord() { rearm(); }
    ValueRecord(const ValueRecord&) = delete;
    ValueRecord& operator=(const ValueRecord&) = delete;

    // Points the slot at the buffer again; the kernel's other bytes stay.
    void rearm() {
        char* p = text;
        std::memcpy(value.bytes + TV_TEXT_PTR, &p, sizeof p);
        uint16_t max = TRIG_TEXT_SIZE;
        std::memcpy(value.bytes + TV_TEXT_MAX, &max, sizeof max);
    }
};

// Runs one chain in order; the first nonzero result ends it and is returned.
// The first entry comes as a copy: a callback that registers more triggers
// may move the array it lies in.
int run_chain(const TriggerNode head, const TagValue& value) {
    for (const TriggerNode* node = &head; node; node = node->next) {
        int r = node->callback(node->user_data, value);
        if (r != 0) return r;
    }
    return 0;
}

// A copy of a chain's first entry, which a new callback takes the place of;
// null when no memory is left.
TriggerNode* new_node(TriggerList& l, const TriggerNode& first) {
    try {
        TriggerNode& node = l.nodes.emplace_back(first);
        return &node;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool resize_arrays(TriggerList& l, size_t cap) {
    try {
        l.tags.resize(cap);
        l.heads.resize(cap);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Leaves the arrays exactly `count` long after an early end of a registration.
int fail_register(TriggerList& l) {
    l.tags.resize(l.count);
    l.heads.resize(l.count);
    return TRIG_NO_MEMORY;
}

// One scan pass: every changed tag in [pos, limit) has its chain run, in
// ascending order. 0 when the pass found no more changes; otherwise a
// callback's result or the kernel's error.
int scan_pass(TaskContext& ctx, TriggerList& l, ValueRecord& rec, uint32_t limit) {
    do {
        rec.rearm();
        if (kn_change_read(ctx.task_id, l.tags.data(), static_cast<uint16_t>(limit), &l.pos,
                           &rec.value) != 0) {
            int err = kn_last_error(ctx.task_id);
            return err == KN_ERR_NO_CHANGE ? 0 : err;
        }
        if (l.pos >= limit) return 0;  // never index past the list, whatever the kernel says
        int r = run_chain(l.heads[l.pos], rec.value);
        if (r != 0) return r;
        ++l.pos;
    } while (l.pos < limit);
    return 0;
}

}  // namespace

int trig_find(const TagRef* tag, uint16_t* pos) {
    const TriggerList& l = list();
    if (l.count == 0) {
        *pos = 0;
        return -1;
    }
    uint16_t lo = 0;
    uint16_t hi = static_cast<uint16_t>(l.count - 1);
    while (hi - lo >= 2) {
        uint16_t mid = static_cast<uint16_t>(lo + (hi - lo) / 2);
        int c = compare(*tag, l.tags[mid]);
        if (c > 0) {
            lo = mid;
        } else if (c < 0) {
            hi = mid;
        } else {
            lo = hi = mid;
        }
    }
    int c = compare(*tag, l.tags[lo]);
    if (c <= 0) {
        *pos = lo;
        return c;
    }
    c = compare(*tag, l.tags[hi]);
    *pos = static_cast<uint16_t>(c > 0 ? hi + 1 : hi);
    return c;
}

int trig_register(TaskContext& ctx, const TagRef* tags, void* const* user_data, uint16_t n,
                  TrigCallback callback) {
    (void)ctx;
    TriggerList& l = list();
    size_t cap = static_cast<size_t>(l.count) + n;
    if (!resize_arrays(l, cap)) return fail_register(l);

    for (uint16_t i = 0; i < n; ++i) {
        void* ud = user_data ? user_data[i] : nullptr;
        uint16_t p = 0;
        if (trig_find(&tags[i], &p) == 0) {
            // The new callback runs first: it takes the first place, the
            // one there moves to a node in front of the rest.
            TriggerNode* node = new_node(l, l.heads[p]);
            if (!node) return fail_register(l);
            l.heads[p] = TriggerNode{callback, ud, node};
            // The slot reserved for this tag is not needed.
            --cap;
            if (!resize_arrays(l, cap)) return fail_register(l);
            continue;
        }
        // The count is 16 bits wide: a list that is full takes no new tag.
        if (l.count >= TRIG_MAX_COUNT) return fail_register(l);
        for (size_t k = l.count; k > p; --k) {
            l.tags[k] = l.tags[k - 1];
            l.heads[k] = l.heads[k - 1];
        }
        l.tags[p] = tags[i];
        l.heads[p] = TriggerNode{callback, ud, nullptr};
        ++l.count;
    }
    return 0;
}

namespace {

int wait_and_dispatch(TaskContext& ctx, TriggerList& l, int& wait_error) {
    ctx.waiting = 1;
    ctx.wait_status = 0;
    ValueRecord rec;

    // A wait is bounded only while the timer asks for a call.
    const bool timed = l.timer != nullptr && l.timer_due != 0;
    const int64_t left = timed ? l.timer_due - trig_coarse_now_ms() : 0;
    const int rc = timed ? kn_change_wait_for(ctx.task_id, l.tags.data(), l.count, &l.pos, &rec.value,
                                              static_cast<uint32_t>(left > 0 ? left : 0))
                         : kn_change_wait(ctx.task_id, l.tags.data(), l.count, &l.pos, &rec.value);
    if (rc != 0) {
        int err = kn_last_error(ctx.task_id);
        if (timed && err == KN_ERR_NO_CHANGE) return 0;  // the timer's time came
        wait_error = err;
        ctx.wait_status = static_cast<uint32_t>(err);
        if (err == KN_ERR_STOP) {
            ctx.wait_status = 1;
            return 0;
        }
        if (err != KN_ERR_INTERRUPTED) return err;
        int sig = kn_get_signal(ctx.task_id);
        ctx.wait_status = static_cast<uint32_t>(sig);
        if (sig == -1) return kn_last_error(ctx.task_id);
        if (sig == 0 || sig == 1 || sig == 16) {
            // A 1 left in wait_status makes task_should_stop end the run loop.
            l.pos = 0;
            return 0;
        }
        // Any other signal: go on at the current position.
    }

    const uint32_t p = l.pos;
    if (p >= l.count) {
        // Nothing registered there (an empty list, or a position the kernel
        // should not have given): nothing to call.
        l.pos = 0;
        return 0;
    }
    if (int r = run_chain(l.heads[p], rec.value); r != 0) return r;

    // Forward pass: the changed tags after the one that ended the wait.
    if (p + 1 < l.count) {
        l.pos = p + 1;
        if (int r = scan_pass(ctx, l, rec, l.count); r != 0) return r;
    }
    // Wrap pass: the kernel is given p as the list length, so only the
    // entries before the one that ended the wait are searched.
    l.pos = 0;
    if (p > 0) {
        if (int r = scan_pass(ctx, l, rec, p); r != 0) return r;
    }
    l.pos = 0;
    return 0;
}

}  // namespace

int trig_wait_and_dispatch(TaskContext& ctx) {
    TriggerList& l = list();
    int wait_error = 0;
    const int r = wait_and_dispatch(ctx, l, wait_error);
    if (l.timer == nullptr || wait_error == KN_ERR_STOP) return r;
    const int64_t now = trig_coarse_now_ms();
    if (wait_error == KN_ERR_UNREACHABLE || (l.timer_due != 0 && now >= l.timer_due)) {
        // What the timer asks for while it runs counts as well.
        l.timer_due = 0;
        const int64_t next = l.timer(now, wait_error);
        if (next != 0 && (l.timer_due == 0 || next < l.timer_due)) l.timer_due = next;
    }
    return r;
}

void trig_set_timer(TrigTimer timer) {
    TriggerList& l = list();
    l.timer = timer;
    l.timer_due = 0;
}

void trig_timer_at(int64_t at_ms) {
    TriggerList& l = list();
    if (l.timer_due == 0 || at_ms < l.timer_due) l.timer_due = at_ms;
}

// On the task's clock (runtime/clock.h), which a test may replace.
int64_t trig_coarse_tick_ms() { return clk_system_coarse_tick_ms(); }
int64_t trig_coarse_now_ms() { return clk_coarse_now_ms(); }
int64_t trig_now_ms() { return clk_now_ms(); }

int trig_dispatch_tag(TaskContext& ctx, const TagRef* tag) {
    TriggerList& l = list();
    uint16_t p = 0;
    if (trig_find(tag, &p) != 0) return TRIG_NOT_REGISTERED;
    ValueRecord rec;
    if (kn_read_tags(ctx.task_id, tag, 1, rec.value.bytes) != 0) return kn_last_error(ctx.task_id);
    // Unlike the change dispatch, a nonzero result does not stop the chain.
    int last = 0;
    const TriggerNode head = l.heads[p];
    for (const TriggerNode* node = &head; node; node = node->next) {
        int r = node->callback(node->user_data, rec.value);
        if (r != 0) last = r;
    }
    return last;
}

int trig_read_changes(uint16_t task_id, const TagRef* tags, uint16_t n, uint16_t* changed) {
    for (uint16_t i = 0; i < n; ++i) changed[i] = 0;
    uint32_t pos = 0;
    ValueRecord rec;
    // The kernel consumes the flag of the tag it reports, so the same position
    // finds the next changed tag.
    for (;;) {
        rec.rearm();
        auto id = static_cast<int16_t>(task_id);
        if (kn_change_read(id, tags, n, &pos, &rec.value) != 0)
            return kn_last_error(id) == KN_ERR_NO_CHANGE ? 0 : -1;
        if (pos < n) changed[pos] = 1;
    }
}

uint16_t trig_tag_type(const TagRef* tag) {
    uint16_t type = 0;
    if (kn_tag_info(tag, 1, &type, nullptr) == 0) return type;
    return TAG_NONE;
}

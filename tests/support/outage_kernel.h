// A kernel that goes out of reach on cue, as a networked kernel does when its
// server restarts: every call goes to another backend until a change wait
// reports a change, then every call fails with KN_ERR_UNREACHABLE until the
// test brings it back. The change that wait consumed is then gone, as it is
// when the connection drops between that wait and what follows it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/backend.h"
#include "kernel/kernel.h"

class OutageKernel : public KernelBackend {
public:
    explicit OutageKernel(KernelBackend& inner) : inner_(inner) {}

    // The next change wait that reports a change takes the kernel away.
    void drop_after_next_change() { state_ = ARMED; }
    void bring_back() { state_ = UP; }
    bool down() const { return state_ == DOWN; }
    // Change waits that failed while it was away.
    int failed_waits() const { return failed_waits_; }
    // Whether a task is inside a change wait that reached the other backend.
    bool waiting() const { return waiting_ > 0; }

    char* get_env(const char* name, char* buf, int size) override { return inner_.get_env(name, buf, size); }
    int16_t register_task(const char* task_name, const char* description, const char* flname, const char* fldomain,
                          const char* fluser) override {
        return inner_.register_task(task_name, description, flname, fldomain, fluser);
    }
    int attach(int16_t id, AttachRecord* record) override { return away(id) ? -1 : inner_.attach(id, record); }
    int test_term(int16_t id) override { return away(id) ? -1 : inner_.test_term(id); }
    int exit_task(int16_t id) override { return inner_.exit_task(id); }
    int last_error(int16_t id) override {
        return slot(id) && slot(id)->load() ? KN_ERR_UNREACHABLE : inner_.last_error(id);
    }
    int read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) override {
        return away(id) ? -1 : inner_.read_tags(id, tags, n, values);
    }
    int write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values, bool force) override {
        return away(id) ? -1 : inner_.write_tags(id, tags, n, values, force);
    }
    int set_change(int16_t id, const TagRef* tags, uint16_t n) override {
        return away(id) ? -1 : inner_.set_change(id, tags, n);
    }
    int clear_change(int16_t id, const TagRef* tags, uint16_t n) override {
        return away(id) ? -1 : inner_.clear_change(id, tags, n);
    }
    int tag_info(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets) override {
        return inner_.tag_info(tags, n, types, offsets);
    }
    int change_wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value,
                    bool block) override {
        if (away_waiting(id, block ? 10 : 0)) return -1;
        ++waiting_;
        const int r = inner_.change_wait(id, tags, n, pos, value, block);
        --waiting_;
        return took(r);
    }
    int change_wait_for(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value,
                        uint32_t timeout_ms) override {
        if (away_waiting(id, std::min<uint32_t>(timeout_ms, 10))) return -1;
        ++waiting_;
        const int r = inner_.change_wait_for(id, tags, n, pos, value, timeout_ms);
        --waiting_;
        return took(r);
    }
    int get_signal(int16_t id) override { return away(id) ? -1 : inner_.get_signal(id); }
    int count_mbx(int16_t id, TagRef mailbox, uint32_t* count) override {
        return away(id) ? -1 : inner_.count_mbx(id, mailbox, count);
    }
    int query_mbx(int16_t id, TagRef mailbox, MbxMessage* records, uint32_t first, uint32_t n,
                  uint32_t* got) override {
        return away(id) ? -1 : inner_.query_mbx(id, mailbox, records, first, n, got);
    }
    int read_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index) override {
        return away(id) ? -1 : inner_.read_mbx(id, mailbox, record, index);
    }
    int write_mbx(int16_t id, TagRef mailbox, const MbxMessage* record) override {
        return away(id) ? -1 : inner_.write_mbx(id, mailbox, record);
    }
    int publish_counts(int16_t id, const KnBlockCounts* counts, uint32_t n) override {
        return away(id) ? -1 : inner_.publish_counts(id, counts, n);
    }

private:
    enum State { UP, ARMED, DOWN };

    std::atomic<bool>* slot(int16_t id) {
        return id >= 0 && static_cast<size_t>(id) < failed_.size() ? &failed_[static_cast<size_t>(id)] : nullptr;
    }
    // Whether the call of task `id` fails; what last_error then tells.
    bool away(int16_t id) {
        const bool out = state_ == DOWN;
        if (auto* s = slot(id)) s->store(out);
        return out;
    }
    // A wait while away takes a little time, as one that cannot reach a server.
    bool away_waiting(int16_t id, uint32_t ms) {
        if (!away(id)) return false;
        ++failed_waits_;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    }
    int took(int r) {
        State armed = ARMED;
        if (r == 0) state_.compare_exchange_strong(armed, DOWN);
        return r;
    }

    KernelBackend& inner_;
    std::atomic<State> state_{UP};
    std::atomic<int> failed_waits_{0};
    std::atomic<int> waiting_{0};
    std::array<std::atomic<bool>, 64> failed_{};
};

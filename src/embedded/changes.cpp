// The embedded kernel's change flags and change waits, with the list index
// that lets a long wait cost in its changes.
#include <optional>

#include "embedded/impl.h"

void EmbeddedKernel::set_change_observer(KnChangeObserver observer) {
    auto p = observer ? std::make_shared<const KnChangeObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(p);
}

int EmbeddedKernel::blocked_waiters() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->blocked;
}

bool EmbeddedKernel::change_flag(int16_t id, TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    if (id < 0 || id >= EMBEDDED_MAX_TASKS || !impl_->tasks[id].used || !impl_->valid(tag)) return false;
    return bit_test(impl_->tasks[id].flags[tag.type], tag.index);
}

int EmbeddedKernel::set_change(int16_t id, const TagRef* tags, uint16_t n) {
    uint64_t wake = 0;
    {
        std::lock_guard lock(impl_->mutex);
        Task* t = impl_->task(id);
        if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
        if (int e = impl_->check_any_tags(tags, n); e != KN_OK) return impl_->fail(id, e);
        for (uint16_t i = 0; i < n; ++i) impl_->set_flag(id, tags[i]);
        wake = impl_->take_wake();
    }
    impl_->notify(wake);
    return 0;
}

int EmbeddedKernel::clear_change(int16_t id, const TagRef* tags, uint16_t n) {
    std::lock_guard lock(impl_->mutex);
    Task* t = impl_->task(id);
    if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (int e = impl_->check_any_tags(tags, n); e != KN_OK) return impl_->fail(id, e);
    for (uint16_t i = 0; i < n; ++i) impl_->clear_flag(id, tags[i]);
    return 0;
}

int EmbeddedKernel::change_wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos,
                                TagValue* value, bool block) {
    return wait_for_change(id, tags, n, pos, value, block, nullptr);
}

int EmbeddedKernel::change_wait_for(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos,
                                    TagValue* value, uint32_t timeout_ms) {
    return wait_for_change(id, tags, n, pos, value, true, &timeout_ms);
}

int EmbeddedKernel::wait_for_change(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos,
                                    TagValue* value, bool block, const uint32_t* timeout_ms) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (n > 0 && tags == nullptr) return impl_->fail(id, KN_ERR_ARG);
    if (pos == nullptr || value == nullptr) return impl_->fail(id, KN_ERR_ARG);
    uint8_t* slot = value->bytes;
    // Hands over the tag at list index i: consumes its flag, fills pos and value.
    auto deliver = [&](uint32_t i) {
        TagRef tag = tags[i];
        if (tag.type == TT_MESSAGE && !slot_readable(slot)) return impl_->fail(id, KN_ERR_ARG);
        impl_->clear_flag(id, tag);
        *pos = i;
        impl_->load(tag, 1, slot);
        return 0;
    };
    // The first changed entry in [from, limit) by the index, or limit. An
    // entry that differs from the indexed list shows that the caller changed
    // the list in place: the index is dropped and the caller scans.
    auto indexed_next = [&](ListIndex*& x, uint32_t from, uint32_t limit) {
        uint32_t i = x->next(from, limit);
        if (i < limit && (!impl_->valid(tags[i]) || !x->has(tags[i], i))) {
            impl_->drop_index(id);
            x = nullptr;
        }
        return i;
    };
    if (!block) {
        ListIndex* x = impl_->index_for(id, tags, n, false);
        if (x != nullptr) {
            uint32_t i = indexed_next(x, *pos, n);
            if (x != nullptr) return i < n ? deliver(i) : impl_->fail(id, KN_ERR_NO_CHANGE);
        }
        // A change read checks only the entries it looks at: callers walk a
        // long list with one read per changed tag, and checking the whole
        // list each time would make that walk quadratic.
        const Task& t = impl_->tasks[id];
        for (uint32_t i = *pos; i < n; ++i) {
            if (!impl_->valid(tags[i])) return impl_->fail(id, KN_ERR_TAG);
            if (bit_test(t.flags[tags[i].type], tags[i].index)) return deliver(i);
        }
        return impl_->fail(id, KN_ERR_NO_CHANGE);
    }
    // A list the task's index covers was checked when it was indexed, and
    // tags are never removed.
    if (impl_->index_for(id, tags, n, false) == nullptr) {
        if (int e = impl_->check_any_tags(tags, n); e != KN_OK) return impl_->fail(id, e);
    }
    uint32_t start = *pos < n ? *pos : 0;
    std::optional<std::chrono::steady_clock::time_point> until;
    for (;;) {
        Task* t = impl_->task(id);
        if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
        if (impl_->stop) return impl_->fail(id, KN_ERR_STOP);
        if (t->signal_pending) {
            t->signal_pending = false;
            return impl_->fail(id, KN_ERR_INTERRUPTED);
        }
        bool scan = true;
        if (ListIndex* x = impl_->index_for(id, tags, n, true); x != nullptr) {
            uint32_t i = indexed_next(x, start, n);
            if (x != nullptr && i == n) {
                const uint32_t j = indexed_next(x, 0, start);
                if (j < start) i = j;
            }
            if (x != nullptr) {
                if (i < n) return deliver(i);
                scan = false;
            } else if (int e = impl_->check_any_tags(tags, n); e != KN_OK) {
                // Dropped: the changed list is checked once more, then scanned.
                return impl_->fail(id, e);
            }
        }
        for (uint32_t k = 0; scan && k < n; ++k) {
            uint32_t i = (start + k) % n;
            if (bit_test(t->flags[tags[i].type], tags[i].index)) return deliver(i);
        }
        if (timeout_ms != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (!until) until = now + std::chrono::milliseconds(*timeout_ms);
            if (now >= *until) return impl_->fail(id, KN_ERR_NO_CHANGE);
        }
        ++impl_->blocked;
        // Two threads waiting with one id (not done, but not refused) are
        // woken on every change.
        const bool alone = impl_->waiters[id]++ == 0;
        impl_->waiting |= uint64_t{1} << id;
        impl_->wait_list[id] = alone ? tags : nullptr;
        impl_->wait_n[id] = alone ? n : INDEX_MIN;
        if (until) impl_->wakeup[id].wait_until(lock, *until);
        else impl_->wakeup[id].wait(lock);
        if (--impl_->waiters[id] == 0) impl_->waiting &= ~(uint64_t{1} << id);
        --impl_->blocked;
    }
}

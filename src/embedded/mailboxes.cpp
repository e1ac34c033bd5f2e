// The embedded kernel's mailboxes.
#include "embedded/impl.h"

namespace {
// Data areas of read messages kept for reuse; each at most 64 KiB, as a
// message's length is 16 bits.
constexpr size_t SPARE_DATA_MAX = 4;
}  // namespace

// A limit below a mailbox's present size drops nothing: its messages stay, and write_mbx refuses
// new ones until reads bring the size under the limit. A limit of 0 refuses every write.
void EmbeddedKernel::set_mailbox_limit(uint32_t limit) {
    std::lock_guard lock(impl_->mutex);
    impl_->mailbox_limit = limit;
}

// A bad reference also gives 0, so the caller cannot tell it from an empty mailbox; count_mbx
// reports the two apart.
uint32_t EmbeddedKernel::mailbox_count(TagRef mailbox) const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->check_mailbox(mailbox) != KN_OK) return 0;
    return static_cast<uint32_t>(impl_->mailboxes[mailbox.index].size());
}

int EmbeddedKernel::count_mbx(int16_t id, TagRef mailbox, uint32_t* count) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (int e = impl_->check_mailbox(mailbox); e != KN_OK) return impl_->fail(id, e);
    if (count == nullptr) return impl_->fail(id, KN_ERR_ARG);
    *count = static_cast<uint32_t>(impl_->mailboxes[mailbox.index].size());
    return 0;
}

int EmbeddedKernel::query_mbx(int16_t id, TagRef mailbox, MbxMessage* records, uint32_t first,
                              uint32_t n, uint32_t* got) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (int e = impl_->check_mailbox(mailbox); e != KN_OK) return impl_->fail(id, e);
    if (got == nullptr || (n > 0 && records == nullptr)) return impl_->fail(id, KN_ERR_ARG);
    const auto& box = impl_->mailboxes[mailbox.index];
    uint32_t k = 0;
    // The test of first against the size comes before the subtraction, which would wrap round
    // otherwise. With 5 messages, first = 3 and n = 10, it copies 2; with first = 5 it copies none
    // and the call still succeeds.
    for (; k < n && first < box.size() && k < box.size() - first; ++k) {
        records[k] = box[first + k].record;
        // The data stays in the kernel: the copy carries no address of it.
        records[k].data = nullptr;
        records[k].capacity = 0;
    }
    *got = k;
    return 0;
}

int EmbeddedKernel::peek_mbx(int16_t id, TagRef mailbox, uint32_t position, MbxMessage* record, uint32_t* count,
                             uint32_t* got) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (int e = impl_->check_mailbox(mailbox); e != KN_OK) return impl_->fail(id, e);
    if (count == nullptr || got == nullptr || record == nullptr) return impl_->fail(id, KN_ERR_ARG);
    const auto& box = impl_->mailboxes[mailbox.index];
    *count = static_cast<uint32_t>(box.size());
    *got = position < box.size() ? 1 : 0;
    if (*got == 1) {
        *record = box[position].record;
        record->data = nullptr;
        record->capacity = 0;
    }
    return 0;
}

int EmbeddedKernel::read_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index) {
    std::lock_guard lock(impl_->mutex);
    return impl_->take(id, mailbox, record, index);
}

int EmbeddedKernel::take_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index, uint32_t* left) {
    std::lock_guard lock(impl_->mutex);
    if (left == nullptr) {
        if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
        if (int e = impl_->check_mailbox(mailbox); e != KN_OK) return impl_->fail(id, e);
        return impl_->fail(id, KN_ERR_ARG);
    }
    if (impl_->take(id, mailbox, record, index) != 0) return -1;
    *left = static_cast<uint32_t>(impl_->mailboxes[mailbox.index].size());
    return 0;
}

int EmbeddedKernel::Impl::take(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index) {
    if (task(id) == nullptr) return fail(id, KN_ERR_TASK);
    if (int e = check_mailbox(mailbox); e != KN_OK) return fail(id, e);
    if (record == nullptr) return fail(id, KN_ERR_ARG);
    auto& box = mailboxes[mailbox.index];
    if (index >= box.size()) return fail(id, KN_ERR_MBX_INDEX);
    StoredMessage m = std::move(box[index]);
    if (index == 0) box.pop_front();
    else box.erase(box.begin() + index);
    uint8_t* data = record->data;
    uint16_t capacity = record->capacity;
    *record = m.record;
    record->data = data;
    record->capacity = capacity;
    size_t n = data == nullptr ? 0 : std::min<size_t>(capacity, m.data.size());
    if (n > 0) std::memcpy(data, m.data.data(), n);
    record->length = static_cast<uint16_t>(n);
    if (spare_data.size() < SPARE_DATA_MAX) spare_data.push_back(std::move(m.data));
    return 0;
}

int EmbeddedKernel::write_mbx(int16_t id, TagRef mailbox, const MbxMessage* record) {
    return write_mbx_within(id, mailbox, record, UINT32_MAX);
}

int EmbeddedKernel::write_mbx_within(int16_t id, TagRef mailbox, const MbxMessage* record, uint32_t most) {
    uint64_t wake = 0;
    Observer obs;
    int32_t count = 0;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
        if (int e = impl_->check_mailbox(mailbox); e != KN_OK) return impl_->fail(id, e);
        if (record == nullptr || (record->data == nullptr && record->length > 0))
            return impl_->fail(id, KN_ERR_ARG);
        auto& box = impl_->mailboxes[mailbox.index];
        if (box.size() > most) return 1;
        if (box.size() >= impl_->mailbox_limit) return impl_->fail(id, KN_ERR_MBX_FULL);
        try {
            StoredMessage m;
            m.record = *record;
            m.record.data = nullptr;
            // The kernel says who sent a message: a task cannot pose as another.
            m.record.sender = static_cast<uint16_t>(id);
            if (!impl_->spare_data.empty()) {
                m.data = std::move(impl_->spare_data.back());
                impl_->spare_data.pop_back();
            }
            m.data.assign(record->data, record->data + record->length);
            box.push_back(std::move(m));
        } catch (const std::bad_alloc&) {
            return impl_->fail(id, KN_ERR_NO_MEMORY);
        }
        impl_->mark_all(mailbox);
        obs = impl_->observer;
        count = static_cast<int32_t>(box.size());
        wake = impl_->take_wake();
    }
    impl_->notify(wake);
    if (obs) {
        const uint64_t bit = 1;
        const KnValue left(std::in_place_type<int32_t>, count);
        (*obs)(KnChangeBatch{&mailbox, 1, id, &bit, &left, nullptr});
    }
    return 0;
}

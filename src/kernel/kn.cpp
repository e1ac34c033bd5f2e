// The kn_* calls: each forwards to the installed backend. Without a backend
// every call fails, so a task started without a kernel cannot mistake silence
// for success.
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "kernel/backend.h"
#include "kernel/kernel.h"
#include "kernel/runs.h"

namespace {
// Holds a plain pointer and nothing here deletes the backend, so its lifetime is the installer's
// concern. Each kn_* call loads the pointer once and stays with that backend to its end; a swap
// does not wait for calls under way, so the old backend must outlive them.
std::atomic<KernelBackend*> g_backend{nullptr};
}  // namespace

// Null uninstalls the backend: from then on the forwarding calls take their failure path.
void kn_set_backend(KernelBackend* backend) { g_backend.store(backend); }

KernelBackend* kn_backend() { return g_backend.load(); }

char* kn_get_env(const char* name, char* buf, int size) {
    if (auto* b = kn_backend()) return b->get_env(name, buf, size);
    // The buffer is emptied even without a backend, so a caller that ignores the null result still
    // reads a terminated text. The size test keeps the terminator out of a buffer of no length.
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return nullptr;
}

int16_t kn_register_task(const char* task_name, const char* description, const char* flname,
                         const char* fldomain, const char* fluser) {
    if (auto* b = kn_backend()) return b->register_task(task_name, description, flname, fldomain, fluser);
    return -1;
}

int kn_attach(int16_t id, AttachRecord* record) {
    if (auto* b = kn_backend()) return b->attach(id, record);
    return -1;
}

int kn_test_term(int16_t id) {
    if (auto* b = kn_backend()) return b->test_term(id);
    return -1;
}

int kn_exit_task(int16_t id) {
    if (auto* b = kn_backend()) return b->exit_task(id);
    return -1;
}

int kn_last_error(int16_t id) {
    // Without a backend there is no stored cause to report; -1 differs from KN_OK and from every
    // KN_ERR_* code.
    if (auto* b = kn_backend()) return b->last_error(id);
    return -1;
}

int kn_read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) {
    if (auto* b = kn_backend()) return b->read_tags(id, tags, n, values);
    return -1;
}

int kn_write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values) {
    // The last argument tells a plain write (false) from a forced one (true); both share one
    // backend method.
    if (auto* b = kn_backend()) return b->write_tags(id, tags, n, values, false);
    return -1;
}

int kn_force_write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values) {
    if (auto* b = kn_backend()) return b->write_tags(id, tags, n, values, true);
    return -1;
}

namespace {

// The list the runs spell out; a tag past index 65535 becomes one that names
// no tag, so that the plain call refuses it as it would refuse the run. False
// when the list would be longer than a plain call takes.
bool spell_out(const KnTagRun* runs, uint32_t n_runs, std::vector<TagRef>& list) {
    // Summed and tested before anything is reserved, so an oversized request costs no memory. The
    // limit is what a uint16_t count can carry: two runs of 40000 make 80000, above 65535, and are
    // turned down.
    size_t total = 0;
    for (uint32_t r = 0; r < n_runs; ++r) total += runs[r].count;
    if (total > 0xFFFF) return false;
    list.reserve(total);
    for (uint32_t r = 0; r < n_runs; ++r)
        for (uint32_t k = 0; k < runs[r].count; ++k) {
            // Computed in 32 bits so that the index cannot wrap: a run of 3 from index 65534 gives
            // 65534, 65535 and 65536, and the third becomes NO_TAG. In 16 bits it would name tag 0
            // instead.
            const uint32_t index = uint32_t{runs[r].first.index} + k;
            list.push_back(index > 0xFFFF ? NO_TAG : TagRef{runs[r].first.type, static_cast<uint16_t>(index)});
        }
    return true;
}

// A list too long, or no runs where some are due: refused as a plain call
// refuses a null list, with the same code.
constexpr TagRef* REFUSED_LIST = nullptr;

}  // namespace

// Expands the runs into one list and hands it to read_tags, so values arrive packed in the order
// of the runs. The list lives only for the duration of the call.
int KernelBackend::read_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, void* values) {
    std::vector<TagRef> list;
    try {
        // The null test must come first, as spell_out reads the runs. Null with n_runs 0 is
        // allowed and ends as an empty list. The count of 1 beside the null list says that a tag
        // is due, so it is not taken for an empty request.
        if ((n_runs > 0 && runs == nullptr) || !spell_out(runs, n_runs, list))
            return read_tags(id, REFUSED_LIST, 1, values);
    } catch (const std::bad_alloc&) {
        // Running out of memory for the list becomes an ordinary refusal through the backend
        // instead of an exception leaving the call.
        return read_tags(id, REFUSED_LIST, 1, values);
    }
    // The cast loses nothing, since spell_out has limited the list to 65535 entries.
    return read_tags(id, list.data(), static_cast<uint16_t>(list.size()), values);
}

int KernelBackend::write_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, const void* values) {
    std::vector<TagRef> list;
    try {
        if ((n_runs > 0 && runs == nullptr) || !spell_out(runs, n_runs, list))
            return write_tags(id, REFUSED_LIST, 1, values, false);
    } catch (const std::bad_alloc&) {
        return write_tags(id, REFUSED_LIST, 1, values, false);
    }
    // One write_tags call covers all the runs, so they stay a single write rather than one per
    // run. It is never forced.
    return write_tags(id, list.data(), static_cast<uint16_t>(list.size()), values, false);
}

int kn_read_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, void* values) {
    if (auto* b = kn_backend()) return b->read_tag_runs(id, runs, n_runs, values);
    return -1;
}

int kn_write_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, const void* values) {
    if (auto* b = kn_backend()) return b->write_tag_runs(id, runs, n_runs, values);
    return -1;
}

int kn_set_change(int16_t id, const TagRef* tags, uint16_t n) {
    if (auto* b = kn_backend()) return b->set_change(id, tags, n);
    return -1;
}

int kn_clear_change(int16_t id, const TagRef* tags, uint16_t n) {
    if (auto* b = kn_backend()) return b->clear_change(id, tags, n);
    return -1;
}

int kn_tag_info(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets) {
    if (auto* b = kn_backend()) return b->tag_info(tags, n, types, offsets);
    return -1;
}

int kn_change_wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value) {
    // True makes the backend block until a change; kn_change_read passes false to the same method
    // and returns at once.
    if (auto* b = kn_backend()) return b->change_wait(id, tags, n, pos, value, true);
    return -1;
}

int kn_change_wait_for(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value,
                       uint32_t timeout_ms) {
    if (auto* b = kn_backend()) return b->change_wait_for(id, tags, n, pos, value, timeout_ms);
    return -1;
}

int kn_change_read(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value) {
    if (auto* b = kn_backend()) return b->change_wait(id, tags, n, pos, value, false);
    return -1;
}

int kn_get_signal(int16_t id) {
    if (auto* b = kn_backend()) return b->get_signal(id);
    return -1;
}

int kn_count_mbx(int16_t id, TagRef mailbox, uint32_t* count) {
    if (auto* b = kn_backend()) return b->count_mbx(id, mailbox, count);
    return -1;
}

int kn_query_mbx(int16_t id, TagRef mailbox, MbxMessage* records, uint32_t first, uint32_t n,
                 uint32_t* got) {
    if (auto* b = kn_backend()) return b->query_mbx(id, mailbox, records, first, n, got);
    return -1;
}

// The second id of the two mailbox transfers is the platform's; one task id
// is all this system needs.
int kn_read_mbx(int16_t id, int16_t /*id2*/, TagRef mailbox, MbxMessage* record, uint32_t index) {
    if (auto* b = kn_backend()) return b->read_mbx(id, mailbox, record, index);
    return -1;
}

int kn_write_mbx(int16_t id, int16_t /*id2*/, TagRef mailbox, const MbxMessage* record) {
    if (auto* b = kn_backend()) return b->write_mbx(id, mailbox, record);
    return -1;
}

int KernelBackend::peek_mbx(int16_t id, TagRef mailbox, uint32_t position, MbxMessage* record, uint32_t* count,
                            uint32_t* got) {
    if (count == nullptr) return count_mbx(id, mailbox, nullptr);
    if (count_mbx(id, mailbox, count) != 0) return -1;
    return query_mbx(id, mailbox, record, position, 1, got);
}

int KernelBackend::take_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index, uint32_t* left) {
    if (left == nullptr) return count_mbx(id, mailbox, nullptr);
    if (read_mbx(id, mailbox, record, index) != 0) return -1;
    // The message is taken: a count that fails leaves the reader to look again.
    if (count_mbx(id, mailbox, left) != 0) *left = 1;
    return 0;
}

int KernelBackend::write_mbx_within(int16_t id, TagRef mailbox, const MbxMessage* record, uint32_t most) {
    uint32_t count = 0;
    if (count_mbx(id, mailbox, &count) != 0) return -1;
    if (count > most) return 1;
    return write_mbx(id, mailbox, record);
}

int kn_write_mbx_within(int16_t id, TagRef mailbox, const MbxMessage* record, uint32_t most) {
    if (auto* b = kn_backend()) return b->write_mbx_within(id, mailbox, record, most);
    return -1;
}

int kn_peek_mbx(int16_t id, TagRef mailbox, uint32_t position, MbxMessage* record, uint32_t* count,
                uint32_t* got) {
    if (auto* b = kn_backend()) return b->peek_mbx(id, mailbox, position, record, count, got);
    return -1;
}

int kn_take_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index, uint32_t* left) {
    if (auto* b = kn_backend()) return b->take_mbx(id, mailbox, record, index, left);
    return -1;
}

int kn_publish_counts(int16_t id, const KnBlockCounts* counts, uint32_t n) {
    if (auto* b = kn_backend()) return b->publish_counts(id, counts, n);
    return -1;
}

int kn_set_quality(int16_t id, const KnTagRun* runs, uint32_t n_runs, uint8_t state, int16_t status) {
    if (state >= KN_QUALITY_COUNT) return -1;
    if (auto* b = kn_backend()) return b->set_quality(id, runs, n_runs, state, status);
    return -1;
}

int kn_set_quality_tags(int16_t id, const TagRef* tags, uint16_t n, uint8_t state, int16_t status) {
    if (n > 0 && tags == nullptr) return -1;
    // Called when a block's quality changes, not per update: the runs of
    // the list are made here.
    std::vector<KnTagRun> runs;
    for (uint32_t i = 0; i < n;) {
        const uint32_t len = kn_tag_run_length(tags, i, n, n);
        runs.push_back(KnTagRun{tags[i], static_cast<uint16_t>(len)});
        i += len;
    }
    return kn_set_quality(id, runs.data(), static_cast<uint32_t>(runs.size()), state, status);
}

// Works on the task's own record without calling the backend, so counting an exchange needs no
// kernel call.
void kn_counts_add(KnBlockCounts& c, int kind, int16_t status, int64_t now_ms) {
    // The kind indexes both arrays, so one out of range is dropped before it can write outside
    // them.
    if (kind < 0 || kind >= KN_COUNT_KINDS) return;
    // One writer: a relaxed load and store, no read-modify-write needed.
    std::atomic_ref<uint32_t> n(c.count[kind]);
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(c.last_ms[kind]).store(now_ms, std::memory_order_relaxed);
    // Shared by all kinds: a good read after a failed write leaves 0 here, while the write's error
    // count and time remain.
    std::atomic_ref<int16_t>(c.last_status).store(status, std::memory_order_relaxed);
}

// Each field is loaded atomically but the record is not locked, so a copy taken during
// kn_counts_add can pair the new count with the previous time or status.
KnBlockCounts kn_counts_load(const KnBlockCounts& c) {
    KnBlockCounts out{};
    std::memcpy(out.name, c.name, sizeof out.name);  // written once before publishing
    // Ends the copied name even if the source fills all 50 bytes, which leaves at most 49
    // characters.
    out.name[sizeof out.name - 1] = '\0';
    // The cast is there because std::atomic_ref is used on a non-const type; only loads follow, so
    // the task's record is not changed.
    auto& m = const_cast<KnBlockCounts&>(c);
    for (int k = 0; k < KN_COUNT_KINDS; ++k) {
        out.count[k] = std::atomic_ref<uint32_t>(m.count[k]).load(std::memory_order_relaxed);
        out.last_ms[k] = std::atomic_ref<int64_t>(m.last_ms[k]).load(std::memory_order_relaxed);
    }
    out.last_status = std::atomic_ref<int16_t>(m.last_status).load(std::memory_order_relaxed);
    return out;
}

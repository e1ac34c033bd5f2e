// The kn_* calls: each forwards to the installed backend. Without a backend
// every call fails, so a task started without a kernel cannot mistake silence
// for success.
#include <atomic>

#include "kernel/backend.h"
#include "kernel/kernel.h"

namespace {
std::atomic<KernelBackend*> g_backend{nullptr};
}  // namespace

void kn_set_backend(KernelBackend* backend) { g_backend.store(backend); }

KernelBackend* kn_backend() { return g_backend.load(); }

char* kn_get_env(const char* name, char* buf, int size) {
    if (auto* b = kn_backend()) return b->get_env(name, buf, size);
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
    if (auto* b = kn_backend()) return b->last_error(id);
    return -1;
}

int kn_read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) {
    if (auto* b = kn_backend()) return b->read_tags(id, tags, n, values);
    return -1;
}

int kn_write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values) {
    if (auto* b = kn_backend()) return b->write_tags(id, tags, n, values, false);
    return -1;
}

int kn_force_write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values) {
    if (auto* b = kn_backend()) return b->write_tags(id, tags, n, values, true);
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

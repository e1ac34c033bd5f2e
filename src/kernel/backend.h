// The backend behind the kn_* calls. Nothing in the task may know which
// backend runs; tests install their own to refuse calls.
#pragma once

#include "kernel/kernel.h"

class KernelBackend {
public:
    virtual ~KernelBackend() = default;

    virtual char* get_env(const char* name, char* buf, int size) = 0;
    virtual int16_t register_task(const char* task_name, const char* description,
                                  const char* flname, const char* fldomain,
                                  const char* fluser) = 0;
    virtual int attach(int16_t id, AttachRecord* record) = 0;
    virtual int test_term(int16_t id) = 0;
    virtual int exit_task(int16_t id) = 0;
    virtual int last_error(int16_t id) = 0;
    virtual int read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) = 0;
    virtual int write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values,
                           bool force) = 0;
    // The runs' calls. By default the runs are spelt out into a tag list for
    // the plain calls; a backend overrides them when it can do better.
    virtual int read_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, void* values);
    virtual int write_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, const void* values);
    virtual int set_change(int16_t id, const TagRef* tags, uint16_t n) = 0;
    virtual int clear_change(int16_t id, const TagRef* tags, uint16_t n) = 0;
    virtual int tag_info(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets) = 0;
    virtual int change_wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos,
                            TagValue* value, bool block) = 0;
    // As a blocking change_wait, ended after timeout_ms with KN_ERR_NO_CHANGE
    // when no listed tag changed.
    virtual int change_wait_for(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos,
                                TagValue* value, uint32_t timeout_ms) = 0;
    virtual int get_signal(int16_t id) = 0;
    virtual int count_mbx(int16_t id, TagRef mailbox, uint32_t* count) = 0;
    virtual int query_mbx(int16_t id, TagRef mailbox, MbxMessage* records, uint32_t first,
                          uint32_t n, uint32_t* got) = 0;
    virtual int read_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index) = 0;
    virtual int write_mbx(int16_t id, TagRef mailbox, const MbxMessage* record) = 0;
    // A backend that keeps no quality accepts it and ignores it.
    virtual int set_quality(int16_t /*id*/, const KnTagRun* /*runs*/, uint32_t /*n_runs*/, uint8_t /*state*/,
                            int16_t /*status*/) {
        return 0;
    }
    // The merged mailbox calls. By default spelt out into the plain calls
    // (count then query; read then count; count then write); a backend overrides them to
    // answer in one step.
    virtual int peek_mbx(int16_t id, TagRef mailbox, uint32_t position, MbxMessage* record, uint32_t* count,
                         uint32_t* got);
    virtual int take_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index, uint32_t* left);
    virtual int write_mbx_within(int16_t id, TagRef mailbox, const MbxMessage* record, uint32_t most);
    // A backend that publishes nothing accepts the records and ignores them.
    virtual int publish_counts(int16_t /*id*/, const KnBlockCounts* /*counts*/, uint32_t /*n*/) { return 0; }
};

// The backend the kn_* calls go to (not owned). Null until one is installed;
// every kn_* call then fails.
void kn_set_backend(KernelBackend* backend);
KernelBackend* kn_backend();

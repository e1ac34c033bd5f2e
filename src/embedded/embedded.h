// The embedded kernel: an in-process, thread-safe kernel substitute that keeps
// typed tags, per-task change flags, mailboxes and task registrations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/backend.h"
#include "kernel/directory.h"

constexpr int EMBEDDED_MAX_TASKS = 64;               // registered tasks at one time
constexpr uint32_t EMBEDDED_MBX_LIMIT = 100000;      // default messages per mailbox
constexpr uint16_t EMBEDDED_TASK_MSG_CAPACITY = 160;  // text capacity of <TASK>_MSG
// load_object_table: a record the kernel cannot create with exactly its
// recorded reference (bad type, name or dimensions, or an index that does not
// follow the tags already there). Apart from the CT reader's codes 1 to 12.
constexpr int EMBEDDED_OBJ_ERR_TAG = 20;

class EmbeddedKernel : public KernelBackend, public KernelDirectory {
public:
    EmbeddedKernel();
    ~EmbeddedKernel() override;
    EmbeddedKernel(const EmbeddedKernel&) = delete;
    EmbeddedKernel& operator=(const EmbeddedKernel&) = delete;

    // --- configuration (thread-safe) ---------------------------------------
    // Creates `count` consecutive tags of one type (an array when count > 1)
    // and returns the reference of the first. Message tags hold up to
    // text_capacity characters.
    TagRef add_tag(const std::string& name, uint16_t type, uint16_t count = 1,
                   uint16_t text_capacity = 255);
    // A multi-dimensional array, elements in row-major order ("NAME[i][j]");
    // empty dims make a plain tag (as count 1 does), a zero dimension gives
    // NO_TAG. For both forms: a name already in use answers its tag when type,
    // shape and capacity agree, NO_TAG otherwise.
    TagRef add_tag(const std::string& name, uint16_t type, const std::vector<uint16_t>& dims,
                   uint16_t text_capacity = 255);
    // "NAME" or an array element "NAME[3]" / "NAME[1][2]" (exactly one
    // subscript per dimension, each below it). "NAME" of an array answers its
    // first element; a subscript on a plain tag answers nothing.
    std::optional<TagRef> find_tag(std::string_view name) const override;
    std::string tag_name(TagRef tag) const override;
    // Every tag's name and reference, in creation order (arrays element by element).
    std::vector<std::pair<std::string, TagRef>> list_tags() const override;
    // Creates the tags listed in an object table file ({FLAPP}/ct/object.ct),
    // each with exactly its recorded TagRef (arrays from their dimension
    // text, message capacities from record bytes 32..33, 0 = 255); 0, a CT
    // reader code (CT_ERR_RANGE for records not of 170 bytes), or
    // EMBEDDED_OBJ_ERR_TAG. Tags made before a failure stay.
    int load_object_table(const std::string& path);

    // Platform variables answered by kn_get_env (FLNAME, FLDOMAIN, FLUSER, ...).
    void set_env(const std::string& name, const std::string& value);
    // What kn_attach puts into the attach record.
    void set_attach(const std::string& flapp, const std::string& flbin, const std::string& cmdline);

    // Asks every task to stop: waits end with error 27, kn_test_term answers 1.
    void request_stop() override;
    bool stop_requested() const override;
    // Interrupts the task's current or next wait with error 34; kn_get_signal
    // then answers `signal`.
    void raise_signal(int16_t id, int signal) override;

    // Test hooks: refuse every registration or attach.
    void refuse_registration(bool refuse);
    void refuse_attach(bool refuse);

    // Called (outside the kernel's lock) after each write that changed a tag or
    // was forced, and after each message queued into a mailbox, with the
    // writing task's id (poke's `writer`).
    void set_change_observer(KnChangeObserver observer) override;
    KnQuality quality(TagRef tag) const override;
    int set_quality(int16_t id, const KnTagRun* runs, uint32_t n_runs, uint8_t state, int16_t status) override;

    // Direct access without a task id (tests, console, partners' set-up).
    std::optional<KnValue> peek(TagRef tag) const override;
    // Writes like kn_write_tags (force: like kn_force_write_tags) on behalf of
    // `writer`; false when the tag or the value's kind does not fit.
    bool poke(TagRef tag, const KnValue& value, int16_t writer = -1, bool force = false) override;
    uint16_t tag_type(TagRef tag) const override;  // TAG_NONE when unknown
    // Characters a message tag holds (0 for other or unknown tags).
    uint16_t text_capacity(TagRef tag) const override;
    // Name of a registered task ("" for an id without one).
    std::string task_name(int16_t id) const override;
    uint32_t mailbox_count(TagRef mailbox) const override;
    // Whether `tag` has task id's change flag set (false for unknown ones);
    // unlike a change read it does not consume the flag.
    bool change_flag(int16_t id, TagRef tag) const;
    // Threads blocked in kn_change_wait right now (lets tests act only once a
    // waiter really sleeps).
    int blocked_waiters() const;
    // Messages a mailbox may hold before kn_write_mbx refuses (KN_ERR_MBX_FULL).
    void set_mailbox_limit(uint32_t limit);

    // --- KernelBackend ---------------------------------------------------------
    char* get_env(const char* name, char* buf, int size) override;
    int16_t register_task(const char* task_name, const char* description, const char* flname,
                          const char* fldomain, const char* fluser) override;
    int attach(int16_t id, AttachRecord* record) override;
    int test_term(int16_t id) override;
    int exit_task(int16_t id) override;
    int last_error(int16_t id) override;
    int read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) override;
    int write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values,
                   bool force) override;
    int read_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, void* values) override;
    int write_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, const void* values) override;
    int set_change(int16_t id, const TagRef* tags, uint16_t n) override;
    int clear_change(int16_t id, const TagRef* tags, uint16_t n) override;
    int tag_info(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets) override;
    int change_wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value,
                    bool block) override;
    int change_wait_for(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value,
                        uint32_t timeout_ms) override;
    int get_signal(int16_t id) override;
    int count_mbx(int16_t id, TagRef mailbox, uint32_t* count) override;
    int query_mbx(int16_t id, TagRef mailbox, MbxMessage* records, uint32_t first, uint32_t n,
                  uint32_t* got) override;
    int read_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index) override;
    int write_mbx(int16_t id, TagRef mailbox, const MbxMessage* record) override;
    int peek_mbx(int16_t id, TagRef mailbox, uint32_t position, MbxMessage* record, uint32_t* count,
                 uint32_t* got) override;
    int take_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index, uint32_t* left) override;
    int write_mbx_within(int16_t id, TagRef mailbox, const MbxMessage* record, uint32_t most) override;
    int publish_counts(int16_t id, const KnBlockCounts* counts, uint32_t n) override;
    std::vector<KnTaskCounts> block_counts() const override;

private:
    // Both waits and the change read; `timeout_ms` null: no bound. The bound
    // counts from the first time the wait would block: a change already there
    // is handed over without reading the clock.
    int wait_for_change(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value,
                        bool block, const uint32_t* timeout_ms);
    // The stores and marks of a checked multi-tag write, in the pieces
    // (consecutive tags, at most one mark's worth) that `pieces` hands out,
    // and the observer's calls after the lock.
    template <class Pieces>
    int store_pieces(int16_t id, Pieces pieces, const uint8_t* values, bool force,
                     std::unique_lock<std::mutex>& lock);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};



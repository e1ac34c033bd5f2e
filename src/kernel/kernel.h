// The kernel interface: tags, change flags, change waits, mailboxes and task
// registration. The task reaches the platform kernel only through the kn_*
// calls below; behind them sits a KernelBackend (the embedded kernel on Linux).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------
// Tag references and tag values
// ---------------------------------------------------------------------------

// 4 bytes: type word, then index word. TAG_NONE in the type word means "no tag".
struct TagRef {
    uint16_t type;
    uint16_t index;
};
static_assert(sizeof(TagRef) == 4);

inline bool operator==(TagRef a, TagRef b) { return a.type == b.type && a.index == b.index; }
inline bool operator!=(TagRef a, TagRef b) { return !(a == b); }

constexpr uint16_t TAG_NONE = 0xFFFD;
constexpr TagRef NO_TAG{TAG_NONE, 0};

constexpr uint16_t TT_DIGITAL = 0;
constexpr uint16_t TT_ANALOG = 1;
constexpr uint16_t TT_FLOAT = 2;
constexpr uint16_t TT_MESSAGE = 3;
constexpr uint16_t TT_LONG = 4;
constexpr uint16_t TT_MAILBOX = 5;
// 64-bit integers, signed and unsigned: counters and device values a long
// cannot hold. An extension of the platform's five value types.
constexpr uint16_t TT_INT64 = 6;
constexpr uint16_t TT_UINT64 = 7;
constexpr uint16_t TT_COUNT = 8;

// Bytes one value takes in a packed value list, by tag type. A message value
// is a native text pointer (8), its maximum length (2) and its length (2).
constexpr uint32_t TAG_VALUE_SIZE[TT_COUNT] = {2, 2, 8, 12, 4, 0, 8, 8};

// A tag type that holds a value (every type but the mailbox).
constexpr bool tt_is_value(uint16_t type) { return type < TT_COUNT && type != TT_MAILBOX; }
constexpr bool tt_is_int64(uint16_t type) { return type == TT_INT64 || type == TT_UINT64; }

// Offsets inside a message value slot.
constexpr size_t TV_TEXT_PTR = 0;
constexpr size_t TV_TEXT_MAX = 8;
constexpr size_t TV_TEXT_LEN = 10;

constexpr size_t TAG_VALUE_BYTES = 22;

// One tag value as it travels to and from the kernel: i16 (digital, analog),
// i32 (long analog), double (float), i64 or u64 (64-bit integers) or a
// message slot, all at offset 0.
struct TagValue {
    uint8_t bytes[TAG_VALUE_BYTES];
};
static_assert(sizeof(TagValue) == TAG_VALUE_BYTES);

// Accessors of a value slot at any byte address (packed lists are unaligned).
inline int16_t val_i16(const void* p) { int16_t v; std::memcpy(&v, p, sizeof v); return v; }
inline int32_t val_i32(const void* p) { int32_t v; std::memcpy(&v, p, sizeof v); return v; }
inline double val_f64(const void* p) { double v; std::memcpy(&v, p, sizeof v); return v; }
inline int64_t val_i64(const void* p) { int64_t v; std::memcpy(&v, p, sizeof v); return v; }
inline uint64_t val_u64(const void* p) { uint64_t v; std::memcpy(&v, p, sizeof v); return v; }
inline char* val_text(const void* p) {
    char* t;
    std::memcpy(&t, static_cast<const uint8_t*>(p) + TV_TEXT_PTR, sizeof t);
    return t;
}
inline uint16_t val_text_max(const void* p) {
    uint16_t v; std::memcpy(&v, static_cast<const uint8_t*>(p) + TV_TEXT_MAX, 2); return v;
}
inline uint16_t val_text_len(const void* p) {
    uint16_t v; std::memcpy(&v, static_cast<const uint8_t*>(p) + TV_TEXT_LEN, 2); return v;
}
inline void val_set_i16(void* p, int16_t v) { std::memcpy(p, &v, sizeof v); }
inline void val_set_i32(void* p, int32_t v) { std::memcpy(p, &v, sizeof v); }
inline void val_set_f64(void* p, double v) { std::memcpy(p, &v, sizeof v); }
inline void val_set_i64(void* p, int64_t v) { std::memcpy(p, &v, sizeof v); }
inline void val_set_u64(void* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }
inline void val_set_text(void* p, char* text, uint16_t max, uint16_t len) {
    auto* b = static_cast<uint8_t*>(p);
    std::memcpy(b + TV_TEXT_PTR, &text, sizeof text);
    std::memcpy(b + TV_TEXT_MAX, &max, 2);
    std::memcpy(b + TV_TEXT_LEN, &len, 2);
}
inline void val_set_text_len(void* p, uint16_t len) {
    std::memcpy(static_cast<uint8_t*>(p) + TV_TEXT_LEN, &len, 2);
}

// ---------------------------------------------------------------------------
// Records shared with the kernel
// ---------------------------------------------------------------------------

// Filled by kn_attach. 268 bytes, packed.
struct AttachRecord {
    TagRef run_tag;
    TagRef status_tag;
    TagRef msg_tag;
    char flapp[64];
    char flbin[64];
    char cmdline[128];
};
static_assert(sizeof(AttachRecord) == 268);

// A mailbox message record. `data` is a native pointer into the sending or
// receiving task's memory; the other fields keep their widths and order.
struct MbxMessage {
    uint8_t* data;
    uint16_t capacity;
    uint16_t length;
    uint16_t reserved1;
    uint16_t reserved2;
    uint16_t type;
    uint16_t origin;
    TagRef tag;
    uint16_t sender;
};

// ---------------------------------------------------------------------------
// Error codes (kn_last_error)
//
// 11, 27 and 34 are the platform's codes that the task tests. The kernel's
// own refusals lie apart from them, from the IMX result codes (2, 50 to 69)
// that share a result with kn_last_error, and above all from 1: the run loop
// keeps a failed wait's code in its wait status, where 1 means "stop".
// ---------------------------------------------------------------------------
constexpr int KN_OK = 0;
constexpr int KN_ERR_TASK = 101;       // no such task id, or the task is not registered
constexpr int KN_ERR_TAG = 102;        // tag reference names no tag (type or index out of range)
constexpr int KN_ERR_TYPE = 103;       // the tag's type does not fit the call (value call on a mailbox, mailbox call on a value tag)
constexpr int KN_ERR_ARG = 104;        // a required pointer is null, or a count is out of range
constexpr int KN_ERR_MBX_INDEX = 105;  // no message at that mailbox position
constexpr int KN_ERR_REFUSED = 106;    // registration refused (task table full, or refused by configuration)
constexpr int KN_ERR_ATTACH = 107;     // attach refused
constexpr int KN_ERR_MBX_FULL = 108;   // mailbox holds its maximum number of messages
constexpr int KN_ERR_NO_MEMORY = 109;  // the kernel could not store the data
constexpr int KN_ERR_NO_CHANGE = 11;  // kn_change_read: no more changed tags
constexpr int KN_ERR_STOP = 27;       // kn_change_wait: the task is asked to stop
constexpr int KN_ERR_INTERRUPTED = 34;  // kn_change_wait: interrupted by a signal (kn_get_signal)
// A kernel shared over the network (the Redis backend) could not be reached:
// the connection is down and being retried. The call did nothing, or, when
// the connection broke while it ran, may have taken effect; a change wait
// ends with it after waiting for one reconnection attempt.
constexpr int KN_ERR_UNREACHABLE = 110;
// A shared kernel holds data it would not have written (a key changed from
// outside, of the wrong kind or beyond the kernel's limits). The kernel
// reports the key once; the call did nothing, or, for a message read,
// removed the damaged message.
constexpr int KN_ERR_DAMAGED = 111;

// ---------------------------------------------------------------------------
// The nineteen operations. Results: 0 (or the documented value) on success,
// -1 on failure with the cause in kn_last_error(id).
// ---------------------------------------------------------------------------

// Value of a platform variable into buf (cut to size - 1 and terminated);
// returns buf, or nullptr when the variable is unknown (buf then holds "").
char* kn_get_env(const char* name, char* buf, int size);
// Task id (>= 0), or a negative value when refused.
int16_t kn_register_task(const char* task_name, const char* description, const char* flname,
                         const char* fldomain, const char* fluser);
int kn_attach(int16_t id, AttachRecord* record);
int kn_test_term(int16_t id);  // 1 = stop requested, 0 = go on
int kn_exit_task(int16_t id);
int kn_last_error(int16_t id);

// Multi-tag value calls; `values` is a packed list (TAG_VALUE_SIZE per type).
int kn_read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values);
int kn_write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values);
int kn_force_write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values);
int kn_set_change(int16_t id, const TagRef* tags, uint16_t n);
int kn_clear_change(int16_t id, const TagRef* tags, uint16_t n);
// A run of tags: `first` and the count - 1 tags after it, of its type.
struct KnTagRun {
    TagRef first;
    uint16_t count;
};
// As kn_read_tags and kn_write_tags of the list the runs spell out, tag by
// tag (at most 65535 tags, a run not past index 65535): the same values, the
// same changes, the same refusals. A list known at load time to be runs of
// consecutive tags goes to the kernel without an entry per tag to check.
// Not one of the platform's operations: this kernel's own.
int kn_read_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, void* values);
int kn_write_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, const void* values);
// 0 when every tag is valid; types[i] and offsets[i] (either may be null) get
// each tag's type and the offset of its value in a packed list. -1 otherwise.
int kn_tag_info(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets);

// Blocks until one of the n tags has its change flag set for this task,
// consumes the flag, sets *pos to its index and *value to its value.
int kn_change_wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value);
// As kn_change_wait, but for at most timeout_ms: then error 11, as a change
// read that found nothing. Not one of the platform's operations: this
// kernel's own, for a task that keeps deadlines of its own.
int kn_change_wait_for(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value,
                       uint32_t timeout_ms);
// Non-blocking: the first changed tag at or after *pos (error 11 when none).
int kn_change_read(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value);
int kn_get_signal(int16_t id);  // -1 = failure, else the signal number

int kn_count_mbx(int16_t id, TagRef mailbox, uint32_t* count);
// Copies up to n records from position `first` without removing them; data = null.
int kn_query_mbx(int16_t id, TagRef mailbox, MbxMessage* records, uint32_t first, uint32_t n,
                 uint32_t* got);
// Removes the message at `index`; copies its data into record->data, at most
// record->capacity bytes, and sets record->length to the bytes copied.
int kn_read_mbx(int16_t id, int16_t id2, TagRef mailbox, MbxMessage* record, uint32_t index);
// Queues a copy of the record and of its `length` data bytes.
int kn_write_mbx(int16_t id, int16_t id2, TagRef mailbox, const MbxMessage* record);
// The mailbox's message count into *count and, when it holds a message at
// `position`, that message's record as kn_query_mbx copies it (*got 1, else
// 0): what a dispatcher asks before it takes a message, in one call.
// Not one of the platform's operations: this kernel's own.
int kn_peek_mbx(int16_t id, TagRef mailbox, uint32_t position, MbxMessage* record, uint32_t* count,
                uint32_t* got);
// As kn_read_mbx, and *left gets the messages the mailbox holds after it: a
// reader that drains a mailbox knows when it is empty without asking again.
// Not one of the platform's operations: this kernel's own.
int kn_take_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index, uint32_t* left);
// As kn_write_mbx while the mailbox holds at most `most` messages; 1 (nothing
// queued, no error) when it holds more: a sender that bounds a partner's
// mailbox checks and sends in one call. Not one of the platform's
// operations: this kernel's own.
int kn_write_mbx_within(int16_t id, TagRef mailbox, const MbxMessage* record, uint32_t most);

// ---------------------------------------------------------------------------
// Block counts: what a task tells the programs around it about its exchanges
// ---------------------------------------------------------------------------

// Kinds of a count: each exchange kind (read, write, receive), done or failed.
constexpr int KN_COUNT_READS = 0;
constexpr int KN_COUNT_READ_ERRORS = 1;
constexpr int KN_COUNT_WRITES = 2;
constexpr int KN_COUNT_WRITE_ERRORS = 3;
constexpr int KN_COUNT_RECEIVES = 4;
constexpr int KN_COUNT_RECEIVE_ERRORS = 5;
constexpr int KN_COUNT_KINDS = 6;

// One block's exchanges since the task started. The task updates its records
// in place (one writer, each field stored as a relaxed atomic); the kernel
// reads them from another thread (kn_counts_load) and publishes them.
struct KnBlockCounts {
    char name[50];                          // the data set's name
    uint32_t count[KN_COUNT_KINDS];
    int64_t last_ms[KN_COUNT_KINDS];        // wall clock of the last, ms since 1970; 0 = never
    int16_t last_status;                    // status of the last exchange that ended
};

// Counts one exchange that ended with `status` (0 = done), at `now_ms`.
void kn_counts_add(KnBlockCounts& c, int kind, int16_t status, int64_t now_ms);
// A consistent-enough copy of a record another thread updates.
KnBlockCounts kn_counts_load(const KnBlockCounts& c);

// ---------------------------------------------------------------------------
// Quality: how good the value a tag holds is
// ---------------------------------------------------------------------------

// A tag's quality as the task sets it for the tags a block writes: good
// after an exchange that ended well, bad with the block's status after one
// that failed, stale when the block was not updated within its bound or its
// partner is gone. KN_QUALITY_INITIAL: never set (the tag is then good once
// written, and has no value before).
constexpr uint8_t KN_QUALITY_INITIAL = 0;
constexpr uint8_t KN_QUALITY_GOOD = 1;
constexpr uint8_t KN_QUALITY_BAD = 2;
constexpr uint8_t KN_QUALITY_STALE = 3;
constexpr uint8_t KN_QUALITY_COUNT = 4;

// Sets the quality of every tag of the runs (or of the list) to `state`
// with `status` (the block's status number, 0 when good). One call per
// change of a block's quality, not per update; the faces hear it as a
// quality change of those tags. Not one of the platform's operations: this
// kernel's own.
int kn_set_quality(int16_t id, const KnTagRun* runs, uint32_t n_runs, uint8_t state, int16_t status);
int kn_set_quality_tags(int16_t id, const TagRef* tags, uint16_t n, uint8_t state, int16_t status);

// Lends the kernel the task's n records until the task exits or publishes
// again; it reads them, never writes, and makes them visible to every
// process that shares the kernel (no call per exchange).
int kn_publish_counts(int16_t id, const KnBlockCounts* counts, uint32_t n);

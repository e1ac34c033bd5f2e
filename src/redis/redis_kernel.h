// The Redis kernel: the tags, change flags, mailboxes and task registrations
// of one application kept in a Redis server, so that the tasks of the
// application can run in separate processes and on separate machines. Same
// results as the embedded kernel, call for call; every kn_* call is at most
// one round trip (a server-side script), a change wait that has to block
// sleeps in BLPOP on the task's wake list.
//
// What stays in the process: the last error of each task id, the stop request
// and raised signals (they concern the tasks of this process only), the
// platform variables and the attach record's texts, and a cache of the tag
// table (tags are only ever added while an application runs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/backend.h"
#include "kernel/directory.h"

struct RedisEndpoint {
    std::string host;
    int port = 0;
};

// Where the kernel lives: a TCP address, a Unix socket, or the master that
// Redis Sentinel names; and the name that keys one application's data in
// that server.
struct RedisTarget {
    bool unix_socket = false;
    std::string host;       // TCP
    int port = 6379;        // TCP
    std::string path;       // Unix socket
    std::string name;       // the application
    std::string password;   // "" = none; never shown
    // Through sentinels: the server is the master they name `master`, and
    // only a server that says it is a master (ROLE) is used.
    std::vector<RedisEndpoint> sentinels;
    std::string master;
    std::string sentinel_password;  // the sentinels' own; "" = none; never shown
    // Replicas each call that changes state waits for (WAIT); 0: none.
    int sync = 0;
};

constexpr int REDIS_DEFAULT_PORT = 6379;
constexpr int REDIS_SENTINEL_DEFAULT_PORT = 26379;
constexpr int REDIS_MAX_SYNC = 16;
// Environment variables a password comes from (never the command line).
constexpr const char* REDIS_PASSWORD_ENV = "TESMORA_REDIS_PASSWORD";
constexpr const char* REDIS_PASSWORD_FILE_ENV = "TESMORA_REDIS_PASSWORD_FILE";
constexpr const char* REDIS_SENTINEL_PASSWORD_ENV = "TESMORA_REDIS_SENTINEL_PASSWORD";
constexpr const char* REDIS_SENTINEL_PASSWORD_FILE_ENV = "TESMORA_REDIS_SENTINEL_PASSWORD_FILE";

// "redis://HOST[:PORT]/NAME", "unix:PATH/NAME" or
// "redis-sentinel://HOST[:PORT][,HOST[:PORT]...]/MASTER/NAME", each with the
// option "?sync=N". NAME and MASTER are letters, digits, '_', '-' and '.'. A
// URL with a user or password part is refused. False with *error (which
// never repeats the URL's secret part) when it does not fit.
bool redis_parse_url(std::string_view url, RedisTarget& out, std::string* error);
// The URL as it may be shown: no password part, whatever was given.
std::string redis_shown_url(const RedisTarget& target);
std::string redis_shown_endpoint(const RedisEndpoint& endpoint);  // HOST:PORT, [V6]:PORT
// Takes the password from $TESMORA_REDIS_PASSWORD, else from the first line
// of the file $TESMORA_REDIS_PASSWORD_FILE names, and the sentinels' from
// $TESMORA_REDIS_SENTINEL_PASSWORD or its _FILE the same way. False with
// *error when a file cannot be read.
bool redis_password_from_env(RedisTarget& target, std::string* error);

// One tag definition as tesmora-kernel load gives it.
struct RedisTagDef {
    std::string name;
    uint16_t type = 0;
    std::vector<uint16_t> dims;     // empty: a plain tag
    uint16_t capacity = 255;        // message tags
    std::optional<TagRef> expect;   // the reference it must get (object table)
};

// A registered task as tesmora-kernel status shows it.
struct RedisTaskInfo {
    int16_t id = -1;
    std::string name;
    std::string description;
    bool alive = false;
};

// Default text capacity and task message capacity, as the embedded kernel's.
constexpr uint16_t REDIS_TEXT_CAPACITY = 255;
constexpr uint16_t REDIS_TASK_MSG_CAPACITY = 160;
constexpr int REDIS_MAX_TASKS = 64;
constexpr uint32_t REDIS_MBX_LIMIT = 100000;
// A task whose process stops refreshing its heartbeat loses its registration
// after this long.
constexpr int REDIS_TASK_TTL_MS = 3000;
constexpr int REDIS_HEARTBEAT_MS = 1000;

class RedisKernel : public KernelBackend, public KernelDirectory {
public:
    // Connects (and authenticates) once to check that the server is there.
    // Null with *error naming the URL when it cannot be reached.
    static std::unique_ptr<RedisKernel> open(const RedisTarget& target, std::string* error);
    ~RedisKernel() override;
    RedisKernel(const RedisKernel&) = delete;
    RedisKernel& operator=(const RedisKernel&) = delete;

    const std::string& shown_url() const;
    // Damaged data met so far (each kind of damage is reported once; see
    // KN_ERR_DAMAGED): a tool whose answer may lack what was damaged fails.
    unsigned damage_count() const;
    // Commands the calls of this process sent the server so far (each a
    // round trip; the heartbeat's and the observer's own are not counted).
    uint64_t commands_sent() const;
    // Where connection losses and recoveries are reported (default: stderr).
    void set_log(std::function<void(const std::string& line)> log);

    // --- tags (thread-safe) ---------------------------------------------------
    // As EmbeddedKernel::add_tag: a name in use answers its tag when type,
    // shape and capacity agree, NO_TAG otherwise.
    TagRef add_tag(const std::string& name, uint16_t type, uint16_t count = 1,
                   uint16_t text_capacity = REDIS_TEXT_CAPACITY);
    TagRef add_tag(const std::string& name, uint16_t type, const std::vector<uint16_t>& dims,
                   uint16_t text_capacity = REDIS_TEXT_CAPACITY);
    // Creates all of the definitions or none: "" on success, else why, naming
    // the first tag that conflicts with the kernel's tags or the list itself.
    // Definitions already there with the same shape are no change.
    std::string define_tags(const std::vector<RedisTagDef>& defs);
    // Removes every key of the application. "" or why not.
    std::string drop_application();
    std::vector<RedisTaskInfo> tasks() const;

    // --- what EmbeddedKernel offers the front end and the tests -------------
    void set_env(const std::string& name, const std::string& value);
    void set_attach(const std::string& flapp, const std::string& flbin, const std::string& cmdline);
    void refuse_registration(bool refuse);
    void refuse_attach(bool refuse);
    bool change_flag(int16_t id, TagRef tag) const;
    // Threads of this process in a change wait that found nothing to deliver.
    int blocked_waiters() const;
    void set_mailbox_limit(uint32_t limit);  // at most REDIS_MBX_LIMIT

    // --- KernelDirectory --------------------------------------------------------
    std::optional<TagRef> find_tag(std::string_view name) const override;
    std::string tag_name(TagRef tag) const override;
    std::vector<std::pair<std::string, TagRef>> list_tags() const override;
    uint16_t tag_type(TagRef tag) const override;
    uint16_t text_capacity(TagRef tag) const override;
    std::string task_name(int16_t id) const override;
    int16_t register_writer(const char* name, const char* description) override;
    uint32_t mailbox_count(TagRef mailbox) const override;
    std::optional<KnValue> peek(TagRef tag) const override;
    bool poke(TagRef tag, const KnValue& value, int16_t writer = -1, bool force = false) override;
    // Stop and signals reach the tasks registered by this process.
    void request_stop() override;
    bool stop_requested() const override;
    void raise_signal(int16_t id, int signal) override;
    // Writes of this process reach the observer as they happen; those of
    // other processes arrive by publish/subscribe, shortly after.
    void set_change_observer(KnChangeObserver observer) override;
    KnQuality quality(TagRef tag) const override;
    bool reachable() const override;

    // --- KernelBackend ---------------------------------------------------------
    char* get_env(const char* name, char* buf, int size) override;
    int16_t register_task(const char* task_name, const char* description, const char* flname,
                          const char* fldomain, const char* fluser) override;
    int set_quality(int16_t id, const KnTagRun* runs, uint32_t n_runs, uint8_t state, int16_t status) override;
    int attach(int16_t id, AttachRecord* record) override;
    int test_term(int16_t id) override;
    int exit_task(int16_t id) override;
    int last_error(int16_t id) override;
    int read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) override;
    int write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values,
                   bool force) override;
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

    struct Impl;

private:
    explicit RedisKernel(std::unique_ptr<Impl> impl);
    // A read of the message at `index`; *left (when not null) the messages after it.
    int take(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index, uint32_t* left);
    std::unique_ptr<Impl> impl_;
};

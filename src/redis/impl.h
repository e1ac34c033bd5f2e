// Private to src/redis: the Redis kernel's state and the helpers its parts share.
// The Redis kernel's client side: connections, the calls, the local state.
//
// Error codes are the embedded kernel's, checked in the same order (the task
// id, then the list, then the values), plus KN_ERR_UNREACHABLE (110) for a
// call that could not reach the server and KN_ERR_DAMAGED (111) for one that
// met data this kernel cannot have written (redis_decode.h; reported once).
// Connections come from a pool, one per concurrent call; a change wait that
// has to block holds one in BLPOP on its wake list until a change, an exit, a
// stop or a signal pushes a token.
// A connection failure is reported once, then retried with a back-off of
// 0.1 s doubling to 2 s; calls fail at once meanwhile, and a change wait
// sleeps until the next attempt before it fails. Through sentinels a
// connection goes to the master they name once ROLE says it is one; a
// loss or a READONLY answer asks them again (back-off at most 0.5 s), and
// a +switch-master they announce cuts every call on the old master. The
// task's heartbeat thread keeps every registration of the process alive,
// and takes an id back after the server forgot it.
#pragma once
#include "redis/redis_kernel.h"
#include "kernel/process_settings.h"
#include "kernel/stop_signals.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "redis/redis_decode.h"
#include "redis/redis_scripts.h"

namespace redis_detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds BACKOFF_FIRST{100};
constexpr milliseconds BACKOFF_MAX{2000};
constexpr timeval CONNECT_TIMEOUT{2, 0};
constexpr timeval COMMAND_TIMEOUT{10, 0};
constexpr timeval NO_TIMEOUT{0, 0};
// Through sentinels: a sentinel's answer, the back-off's longest step, the
// longest a change waits for its replicas (?sync=N), and the watch of
// +switch-master (its poll, the quiet time after which it pings).
constexpr timeval SENTINEL_TIMEOUT{0, 500000};
constexpr milliseconds SENTINEL_BACKOFF_MAX{500};
constexpr milliseconds SYNC_TIMEOUT{2000};
constexpr milliseconds SENTINEL_RETRY{500};
constexpr milliseconds WATCH_POLL{500};
constexpr milliseconds WATCH_PING{5000};
// Longest a change wait blocks in the server at a time.
constexpr milliseconds WAKE_POLL{1000};
constexpr size_t HEAD_BYTES = REDIS_HEAD_BYTES;

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// False on the heartbeat's thread: its commands are no call's.
inline thread_local bool counted = true;

inline void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

// Values travel little-endian, whatever the machines of an application are.
inline std::string le_bytes(uint64_t v, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

inline uint64_t from_le(const std::string& s) {
    uint64_t v = 0;
    for (size_t i = s.size(); i-- > 0;) v = (v << 8) | static_cast<uint8_t>(s[i]);
    return v;
}

inline std::string pack_tags(const TagRef* tags, uint16_t n) {
    std::string s;
    if (tags == nullptr) return s;
    s.reserve(4u * n);
    for (uint16_t i = 0; i < n; ++i) {
        put16(s, tags[i].type);
        put16(s, tags[i].index);
    }
    return s;
}

// The arguments Impl::script puts before a script's own.
constexpr size_t SCRIPT_HEAD = 4;

// Each tag's index in decimal, and with `flags` each one's flag (type *
// 65536 + index), after the arguments: the scripts use them as fields and
// members as they are.
inline void put_fields(std::vector<std::string>& args, const TagRef* tags, uint16_t n, bool flags) {
    for (uint16_t i = 0; i < n; ++i) args.push_back(std::to_string(tags[i].index));
    if (flags)
        for (uint16_t i = 0; i < n; ++i) args.push_back(std::to_string(uint32_t{tags[i].type} * 65536 + tags[i].index));
}

// The stored form of one value from a packed slot.
inline std::string slot_to_bytes(uint16_t type, const uint8_t* slot) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: return le_bytes(static_cast<uint16_t>(val_i16(slot)), 2);
    case TT_LONG: return le_bytes(static_cast<uint32_t>(val_i32(slot)), 4);
    case TT_INT64:
    case TT_UINT64: return le_bytes(val_u64(slot), 8);
    case TT_FLOAT: {
        double d = val_f64(slot);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return le_bytes(bits, 8);
    }
    case TT_MESSAGE: {
        const char* p = val_text(slot);
        if (p == nullptr) return {};
        return std::string(p, strnlen(p, val_text_len(slot)));
    }
    default: return {};
    }
}

inline std::string value_to_bytes(uint16_t type, const KnValue& v) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: return le_bytes(static_cast<uint16_t>(std::get<int16_t>(v)), 2);
    case TT_LONG: return le_bytes(static_cast<uint32_t>(std::get<int32_t>(v)), 4);
    case TT_INT64: return le_bytes(static_cast<uint64_t>(std::get<int64_t>(v)), 8);
    case TT_UINT64: return le_bytes(std::get<uint64_t>(v), 8);
    case TT_FLOAT: {
        double d = std::get<double>(v);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return le_bytes(bits, 8);
    }
    case TT_MESSAGE: {
        const std::string& s = std::get<std::string>(v);
        return s.substr(0, strnlen(s.c_str(), s.size()));
    }
    default: return {};
    }
}

inline KnValue bytes_to_value(uint16_t type, const std::string& b) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: return KnValue(std::in_place_type<int16_t>, static_cast<int16_t>(from_le(b)));
    case TT_LONG: return KnValue(std::in_place_type<int32_t>, static_cast<int32_t>(from_le(b)));
    case TT_INT64: return KnValue(std::in_place_type<int64_t>, static_cast<int64_t>(from_le(b)));
    case TT_UINT64: return KnValue(std::in_place_type<uint64_t>, from_le(b));
    case TT_FLOAT: {
        uint64_t bits = from_le(b);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return KnValue(std::in_place_type<double>, d);
    }
    default: return KnValue(std::in_place_type<std::string>, b);
    }
}

// Writes a stored value into a slot (a message into the slot's text buffer,
// at most its maximum, terminated when there is room).
inline void bytes_to_slot(uint16_t type, const std::string& b, uint8_t* slot) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: val_set_i16(slot, static_cast<int16_t>(from_le(b))); break;
    case TT_LONG: val_set_i32(slot, static_cast<int32_t>(from_le(b))); break;
    case TT_INT64:
    case TT_UINT64: val_set_u64(slot, from_le(b)); break;
    case TT_FLOAT: val_set_f64(slot, std::get<double>(bytes_to_value(TT_FLOAT, b))); break;
    case TT_MESSAGE: {
        char* p = val_text(slot);
        uint16_t max = val_text_max(slot);
        size_t n = std::min<size_t>(b.size(), max);
        if (p != nullptr && n > 0) std::memcpy(p, b.data(), n);
        if (p != nullptr && n < max) p[n] = '\0';
        val_set_text_len(slot, static_cast<uint16_t>(n));
        break;
    }
    default: break;
    }
}

inline bool slot_readable(const uint8_t* slot) { return val_text(slot) != nullptr || val_text_max(slot) == 0; }

inline std::string str(const redisReply* r) {
    if (r == nullptr || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS &&
                         r->type != REDIS_REPLY_ERROR))
        return {};
    return std::string(r->str, r->len);
}

inline long long num(const redisReply* r) {
    if (r == nullptr) return 0;
    if (r->type == REDIS_REPLY_INTEGER) return r->integer;
    if (r->type == REDIS_REPLY_STRING) return std::atoll(std::string(r->str, r->len).c_str());
    return 0;
}

// A tag table entry: one plain tag or one array.
struct Array {
    std::string name;
    uint16_t type = 0;
    uint16_t first = 0;
    uint16_t capacity = 0;
    std::vector<uint16_t> dims;
    uint32_t count = 1;
};

struct TagTable {
    std::vector<Array> arrays;                          // creation order
    std::map<std::string, size_t, std::less<>> by_name;
    std::vector<size_t> by_type[TT_COUNT];              // ascending first index
    uint32_t counts[TT_COUNT]{};
    bool loaded = false;

    bool valid(TagRef t) const { return t.type < TT_COUNT && t.index < counts[t.type]; }

    const Array* owner(TagRef t) const {
        if (!valid(t)) return nullptr;
        const auto& list = by_type[t.type];
        auto it = std::upper_bound(list.begin(), list.end(), t.index,
                                   [this](uint16_t i, size_t a) { return i < arrays[a].first; });
        if (it == list.begin()) return nullptr;
        const Array& a = arrays[*(it - 1)];
        return t.index < a.first + a.count ? &a : nullptr;
    }

    std::string element_name(const Array& a, uint32_t k) const {
        std::string sub;
        for (size_t j = a.dims.size(); j-- > 0;) {
            sub = "[" + std::to_string(k % a.dims[j]) + "]" + sub;
            k /= a.dims[j];
        }
        return a.name + sub;
    }

    std::optional<TagRef> lookup(std::string_view text) const {
        size_t bracket = text.find('[');
        auto it = by_name.find(text.substr(0, bracket));
        if (it == by_name.end()) return std::nullopt;
        const Array& a = arrays[it->second];
        if (bracket == std::string_view::npos) return TagRef{a.type, a.first};
        const auto offset = kn_subscript_offset(text.substr(bracket), a.dims);
        if (!offset) return std::nullopt;
        return TagRef{a.type, static_cast<uint16_t>(a.first + *offset)};
    }
};

inline std::string dims_text(const std::vector<uint16_t>& dims) {
    std::string s;
    for (uint16_t d : dims) s += (s.empty() ? "" : ",") + std::to_string(d);
    return s;
}

struct LocalTask {
    std::string name;
    bool writer = false;  // a writer's registration: its name may be shared
    bool signal_pending = false;
    int signal = 0;
    // The block counts the task lent the kernel (kn_publish_counts); each
    // beat stores a copy in counts:ID beside the heartbeat.
    const KnBlockCounts* counts = nullptr;
    uint32_t count_n = 0;
    uint64_t losses_seen = 0;  // connection losses its waits have told it of
};

using Observer = KnChangeObserver;

// One write as the observer hears it.
struct Written {
    TagRef tag;
    bool changed;
    KnValue value;
};

// A write as the change channel tells it (redis_decode_change checked it;
// a mailbox's value is its message count).
inline Written written_tag(const RedisChangeWrite& w) {
    const std::string bytes(w.bytes);
    if (w.tag.type == TT_MAILBOX)
        return {w.tag, w.changed, KnValue(std::in_place_type<int32_t>, static_cast<int32_t>(std::atol(bytes.c_str())))};
    return {w.tag, w.changed, bytes_to_value(w.tag.type, bytes)};
}

// The writes a WRITE script answers for tags[0..n): after the status, one
// character per tag ('1': it changed), then the text each message tag was
// left with; `value(i)` gives the value written to tag i otherwise. Null
// when the answer is not of this form.
template <typename V>
std::optional<std::vector<Written>> written_tags(const redisReply* r, const TagRef* tags, uint16_t n, V value) {
    if (r->elements < 2 || r->element[1]->type != REDIS_REPLY_STRING || r->element[1]->len != n) return std::nullopt;
    const char* changes = r->element[1]->str;
    std::vector<Written> out;
    out.reserve(n);
    size_t text = 2;
    for (uint16_t i = 0; i < n; ++i) {
        const bool changed = changes[i] == '1';
        if (tags[i].type == TT_MESSAGE) {
            if (text >= r->elements) return std::nullopt;
            out.push_back({tags[i], changed, KnValue(std::in_place_type<std::string>, str(r->element[text++]))});
        } else {
            out.push_back({tags[i], changed, value(i)});
        }
    }
    return out;
}

}  // namespace redis_detail

using namespace redis_detail;

struct RedisKernel::Impl {
    RedisTarget target;
    std::string shown;
    std::string prefix;
    std::string token;  // this process's kernel client, in owners and change messages
    std::string host;   // this machine's name, the token's first part
    std::atomic<bool> table_stale{false};
    std::array<std::string, RS_COUNT> sha;

    std::mutex log_mutex;
    std::function<void(const std::string&)> log;

    // --- connections ---
    std::mutex pool_mutex;
    // Each with the master epoch it was made for (always 0 without sentinels).
    std::vector<std::pair<redisContext*, uint64_t>> idle;
    std::map<redisContext*, uint64_t> busy;  // out of the pool, in a call
    std::mutex state_mutex;
    bool down = false;
    std::atomic<uint64_t> losses{0};  // times the connection went (not each failed attempt)
    std::atomic<uint64_t> sent{0};    // commands_sent()
    Clock::time_point next_attempt{};
    milliseconds delay{BACKOFF_FIRST};

    // --- what stays in the process ---
    mutable std::mutex local_mutex;
    std::condition_variable local_cv;  // back-off sleeps of waits, the heartbeat
    std::map<int16_t, LocalTask> locals;
    // Ids this process registered and lost to another task: their calls
    // fail, and a stop still ends their waits at once.
    std::set<int16_t> lost;
    std::atomic<bool> any_lost{false};
    // Connections in BLPOP by task id: a stop or a signal of this process
    // cuts them, so that it never waits for the server.
    std::map<int16_t, redisContext*> blocking;
    // The writer's name of the latest change told by another process: a
    // short-lived task (tesmora-tag set) may be gone before its change is shown.
    std::map<int16_t, std::string> writer_names;
    std::atomic<int> errors[REDIS_MAX_TASKS]{};
    bool stop = false;
    bool closing = false;
    int blocked = 0;
    bool refuse_registration = false;
    bool refuse_attach = false;
    KnProcessSettings settings;  // platform variables and attach texts
    std::thread heartbeat;
    bool beat_now = false;  // a new master: registrations are looked at at once
    uint64_t beats = 0;     // beats done, for a wait that needs its registration back
    std::mutex beat_mutex;  // a beat and an exit, one at a time

    // --- tag table cache ---
    std::mutex cache_mutex;
    TagTable table;

    // --- change observer ---
    std::mutex observer_mutex;
    std::shared_ptr<const Observer> observer;
    std::thread subscriber;
    redisContext* subscriber_ctx = nullptr;  // guarded by observer_mutex
    uint64_t subscriber_epoch = 0;           // the master it listens to

    // --- through sentinels (target.sentinels) ---
    std::mutex master_mutex;
    std::condition_variable watch_cv;
    RedisEndpoint master_at;     // host "": ask the sentinels
    RedisEndpoint last_master;   // the last one they named
    uint64_t master_epoch = 0;   // counts the masters named after the first
    size_t sentinel_next = 0;    // the one asked first: the last that answered
    std::thread sentinel_watch;
    redisContext* watch_ctx = nullptr;
    bool watch_closing = false;

    ~Impl() {
        for (auto& [c, epoch] : idle) redisFree(c);
    }

    void report(const std::string& line);

    // --- damaged data ---------------------------------------------------------
    // Each damaged key (and field) is reported once for each thing wrong
    // with it: a task that meets it on every call does not repeat it.
    std::mutex damage_mutex;
    std::set<std::string> damage_seen;

    // Reports `line` unless `what` was reported with `why` before.
    void report_once(const std::string& what, const std::string& why, const std::string& line);

    std::atomic<unsigned> damages{0};

    // KN_ERR_DAMAGED, after reporting the key (and field) once.
    int damage(const std::string& key, const std::string& field, const std::string& why);

    // --- connections -----------------------------------------------------------
    // A connection to `at` (the Unix socket when null), authenticated.
    redisContext* open_context(const RedisEndpoint* at, const std::string& password, timeval connect,
                               timeval command, std::string* why);

    // A connection to the kernel's server: through sentinels, to the master
    // they name once it says (ROLE) it is one, with *epoch the master's.
    redisContext* connect_one(std::string* why, uint64_t* epoch = nullptr);

    // Asks the sentinels, the one that answered last first, for the master.
    bool ask_sentinels(std::string* why);
    // The master sentinel `sentinel` named: another than before cuts every
    // call on the old one and ends the back-off.
    void set_master(size_t sentinel, const RedisEndpoint& at);
    // `at` did not answer as the master: the next connection asks again.
    void forget_master(const RedisEndpoint& at);
    // The master answered as a replica: a connection loss, and ask again.
    void master_lost(const std::string& why);
    // The thread that hears the sentinels' +switch-master.
    void watch_sentinels();
    void listen_switches(redisContext* c, size_t sentinel);
    void stop_watch();

    void connection_failed(const std::string& why);

    void connection_ok();

    Clock::time_point retry_time();

    // A connection, or null when the server cannot be reached now.
    redisContext* acquire();

    void release(redisContext* c);
    // Frees a connection acquire() gave, not to be used again.
    void discard(redisContext* c);

    // Runs a command; null with *err when it did not get an answer or got an
    // error (reported, unless it is a script the server does not have:
    // *noscript then). `changes`: with ?sync=N it succeeds only once N
    // replicas have what it did.
    Reply command(const std::vector<std::string>& args, int* err, bool* noscript = nullptr, bool changes = false);

    // Runs a script with the prefix as its first argument: its answer array,
    // or null with *err.
    Reply script(RedisScript s, std::vector<std::string> args, int* err);

    bool load_scripts(std::string* why);

    // --- local state --------------------------------------------------------------
    int fail(int16_t id, int code);

    // The status of a script answer (its first element).
    static long long status(const Reply& r) { return num(r->element[0]); }

    // KN_OK, or KN_ERR_DAMAGED after reporting the value's key.
    int check_value(TagRef tag, std::string_view bytes);

    // --- the tag table ------------------------------------------------------------
    bool refresh();

    // Runs f on the cached table; when it answers nothing (a tag the cache
    // does not know yet), once more on a fresh copy, unless `tags` says
    // that no fresh copy would know more (tags_may_exist).
    template <typename F>
    auto with_table(F f, const TagRef* tags = nullptr, uint16_t n = 0) -> decltype(f(table)) {
        bool loaded;
        {
            std::lock_guard lk(cache_mutex);
            loaded = table.loaded;
            if (loaded)
                if (auto r = f(table)) return r;
        }
        if (tags == nullptr || tags_may_exist(tags, n, loaded)) refresh();
        std::lock_guard lk(cache_mutex);
        return f(table);
    }

    // Whether every one of `tags` may be a tag of the kernel that the cached
    // table does not hold: never one of no kernel type (NO_TAG), never one
    // beyond the counts of its type the server holds (one short command
    // asks, not the whole table); the cache that is not `loaded` yet is
    // fetched for any tag of a kernel type.
    bool tags_may_exist(const TagRef* tags, uint16_t n, bool loaded);

    std::optional<uint16_t> type_of(TagRef tag);

    // --- change observer ----------------------------------------------------------
    void notify(std::vector<Written>&& touched, int16_t writer);

    // Whether an observer listens (what it would hear need not be made otherwise).
    bool observed() {
        std::lock_guard lk(observer_mutex);
        return observer != nullptr;
    }

    void subscribe_loop();
    bool closing_observer = false;

    void on_message(const std::string& text);
    // A quality change, as the batches of its runs.
    void notify_quality(const std::vector<KnTagRun>& runs, uint8_t state, int16_t status, int16_t writer);
    void on_quality_message(const std::string& text);

    void stop_subscriber();

    // --- heartbeat ----------------------------------------------------------------
    void heartbeat_loop();

    // Refreshes every registration of the process. An exit waits for a beat
    // in progress, so that a beat never takes back an id just given up.
    void beat();

    // Stores the counts of every task of the process that lent some, to live
    // as long as its heartbeat.
    void publish_counts();

    // A server that came back without the application (restarted without
    // its append-only file) gets the tags this process knows again, at the
    // indices every process of the application has cached: the tasks' calls
    // then work again, with their values at zero and no messages queued.
    void redefine();

    // An id this process lost to another task: the calls made with it are
    // refused, so that they never act on the other task's registration.
    bool is_lost(int16_t id);

    // Sets or clears the task's own change flags.
    int flags(int16_t id, const char* op, const TagRef* tags, uint16_t n);

    // Waits for a token on the task's wake list, at most `limit` (and never
    // more than WAKE_POLL, so that a token lost with a server restart costs
    // no more than that); false when the connection failed. A stop or signal
    // of this process cuts the wait (true then).
    bool block_on_wake(int16_t id, milliseconds limit);

    // Cuts the BLPOP of these ids (all of this process's when null); the caller holds local_mutex.
    void cut_waits(const int16_t* one);

    void sleep_for_damage(int16_t id);

    // A change wait that cannot reach the server sleeps until the next
    // attempt, or until a stop or a signal: true when one of those came.
    int wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value, bool block,
             std::optional<Clock::time_point> until);
    int unreachable(int16_t id);

    void sleep_until_retry(int16_t id);

    // A task's registration, or with `writer` one whose name others may share.
    int16_t register_as(const char* name, const char* description, bool writer);
};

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
// sleeps until the next attempt before it fails. The task's heartbeat thread
// keeps every registration of the process alive, and takes an id back after
// the server forgot it.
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
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "redis/redis_decode.h"
#include "redis/redis_scripts.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds BACKOFF_FIRST{100};
constexpr milliseconds BACKOFF_MAX{2000};
constexpr timeval CONNECT_TIMEOUT{2, 0};
constexpr timeval COMMAND_TIMEOUT{10, 0};
constexpr timeval NO_TIMEOUT{0, 0};
// Longest a change wait blocks in the server at a time.
constexpr milliseconds WAKE_POLL{1000};
constexpr size_t HEAD_BYTES = REDIS_HEAD_BYTES;

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

// Values travel little-endian, whatever the machines of an application are.
std::string le_bytes(uint64_t v, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

uint64_t from_le(const std::string& s) {
    uint64_t v = 0;
    for (size_t i = s.size(); i-- > 0;) v = (v << 8) | static_cast<uint8_t>(s[i]);
    return v;
}

std::string pack_tags(const TagRef* tags, uint16_t n) {
    std::string s;
    if (tags == nullptr) return s;
    s.reserve(4u * n);
    for (uint16_t i = 0; i < n; ++i) {
        put16(s, tags[i].type);
        put16(s, tags[i].index);
    }
    return s;
}

// The stored form of one value from a packed slot.
std::string slot_to_bytes(uint16_t type, const uint8_t* slot) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: return le_bytes(static_cast<uint16_t>(val_i16(slot)), 2);
    case TT_LONG: return le_bytes(static_cast<uint32_t>(val_i32(slot)), 4);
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

std::string value_to_bytes(uint16_t type, const KnValue& v) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: return le_bytes(static_cast<uint16_t>(std::get<int16_t>(v)), 2);
    case TT_LONG: return le_bytes(static_cast<uint32_t>(std::get<int32_t>(v)), 4);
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

KnValue bytes_to_value(uint16_t type, const std::string& b) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: return KnValue(std::in_place_type<int16_t>, static_cast<int16_t>(from_le(b)));
    case TT_LONG: return KnValue(std::in_place_type<int32_t>, static_cast<int32_t>(from_le(b)));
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
void bytes_to_slot(uint16_t type, const std::string& b, uint8_t* slot) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: val_set_i16(slot, static_cast<int16_t>(from_le(b))); break;
    case TT_LONG: val_set_i32(slot, static_cast<int32_t>(from_le(b))); break;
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

bool slot_readable(const uint8_t* slot) { return val_text(slot) != nullptr || val_text_max(slot) == 0; }

std::string str(const redisReply* r) {
    if (r == nullptr || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS &&
                         r->type != REDIS_REPLY_ERROR))
        return {};
    return std::string(r->str, r->len);
}

long long num(const redisReply* r) {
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
        std::vector<uint32_t> subs;
        std::string_view rest = text.substr(bracket);
        while (!rest.empty()) {
            size_t close = rest.find(']');
            if (rest.front() != '[' || close == std::string_view::npos || close == 1 || close > 6)
                return std::nullopt;
            uint32_t v = 0;
            for (size_t i = 1; i < close; ++i) {
                if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
                v = v * 10 + static_cast<uint32_t>(rest[i] - '0');
            }
            subs.push_back(v);
            rest.remove_prefix(close + 1);
        }
        if (subs.size() != a.dims.size()) return std::nullopt;
        uint32_t offset = 0;
        for (size_t j = 0; j < subs.size(); ++j) {
            if (subs[j] >= a.dims[j]) return std::nullopt;
            offset = offset * a.dims[j] + subs[j];
        }
        return TagRef{a.type, static_cast<uint16_t>(a.first + offset)};
    }
};

std::string dims_text(const std::vector<uint16_t>& dims) {
    std::string s;
    for (uint16_t d : dims) s += (s.empty() ? "" : ",") + std::to_string(d);
    return s;
}

struct LocalTask {
    std::string name;
    bool signal_pending = false;
    int signal = 0;
    uint64_t losses_seen = 0;  // connection losses its waits have told it of
};

using Observer = KnChangeObserver;

// One write as the observer hears it.
struct Written {
    TagRef tag;
    bool changed;
    KnValue value;
};

// A tag as the scripts report a write of it: type << 16 | index, or
// -(that + 1) for a write that changed nothing; with the stored bytes it left
// (a mailbox: its message count in decimal).
Written written_tag(long long m, const std::string& bytes) {
    const bool changed = m >= 0;
    if (!changed) m = -m - 1;
    const TagRef tag{static_cast<uint16_t>(m >> 16), static_cast<uint16_t>(m & 0xFFFF)};
    if (tag.type == TT_MAILBOX)
        return {tag, changed, KnValue(std::in_place_type<int32_t>, static_cast<int32_t>(std::atol(bytes.c_str())))};
    return {tag, changed, bytes_to_value(tag.type, bytes)};
}

// The writes a WRITE script answers: pairs of tag and value after the status.
std::vector<Written> written_tags(const redisReply* r) {
    std::vector<Written> out;
    for (size_t i = 1; i + 1 < r->elements; i += 2) out.push_back(written_tag(num(r->element[i]), str(r->element[i + 1])));
    return out;
}

}  // namespace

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
    std::vector<redisContext*> idle;
    std::mutex state_mutex;
    bool down = false;
    std::atomic<uint64_t> losses{0};  // times the connection went (not each failed attempt)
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
    std::mutex beat_mutex;  // a beat and an exit, one at a time

    // --- tag table cache ---
    std::mutex cache_mutex;
    TagTable table;

    // --- change observer ---
    std::mutex observer_mutex;
    std::shared_ptr<const Observer> observer;
    std::thread subscriber;
    redisContext* subscriber_ctx = nullptr;  // guarded by observer_mutex

    ~Impl() {
        for (redisContext* c : idle) redisFree(c);
    }

    void report(const std::string& line) {
        std::lock_guard lk(log_mutex);
        if (log) log(line);
        else std::fprintf(stderr, "%s\n", line.c_str());
    }

    // --- damaged data ---------------------------------------------------------
    // Each damaged key (and field) is reported once for each thing wrong
    // with it: a task that meets it on every call does not repeat it.
    std::mutex damage_mutex;
    std::set<std::string> damage_seen;

    // Reports `line` unless `what` was reported with `why` before.
    void report_once(const std::string& what, const std::string& why, const std::string& line) {
        {
            std::lock_guard lk(damage_mutex);
            // Keys someone keeps inventing cannot grow this without bound.
            if (damage_seen.size() >= 1000) damage_seen.clear();
            if (!damage_seen.insert(what + '\n' + why).second) return;
        }
        report(line);
    }

    std::atomic<unsigned> damages{0};

    // KN_ERR_DAMAGED, after reporting the key (and field) once.
    int damage(const std::string& key, const std::string& field, const std::string& why) {
        damages.fetch_add(1);
        std::string what = key + (field.empty() ? "" : " " + redis_shown_bytes(field));
        report_once(what, why, "kernel " + shown + ": damaged " + what + ": " + why);
        return KN_ERR_DAMAGED;
    }

    // --- connections -----------------------------------------------------------
    redisContext* connect_one(std::string* why) {
        redisContext* c = target.unix_socket ? redisConnectUnixWithTimeout(target.path.c_str(), CONNECT_TIMEOUT)
                                             : redisConnectWithTimeout(target.host.c_str(), target.port, CONNECT_TIMEOUT);
        if (c == nullptr || c->err) {
            if (why) *why = c ? c->errstr : "out of memory";
            if (c) redisFree(c);
            return nullptr;
        }
        redisSetTimeout(c, COMMAND_TIMEOUT);
        if (!target.unix_socket) redisEnableKeepAlive(c);
        if (!target.password.empty()) {
            const char* argv[] = {"AUTH", target.password.c_str()};
            const size_t len[] = {4, target.password.size()};
            Reply r(static_cast<redisReply*>(redisCommandArgv(c, 2, argv, len)));
            if (!r || r->type == REDIS_REPLY_ERROR) {
                // The server's text names the fault, never the password.
                if (why) *why = r ? "authentication refused: " + str(r.get()) : std::string(c->errstr);
                redisFree(c);
                return nullptr;
            }
        }
        return c;
    }

    void connection_failed(const std::string& why) {
        std::vector<redisContext*> stale;
        {
            std::lock_guard lk(pool_mutex);
            stale.swap(idle);
        }
        for (redisContext* c : stale) redisFree(c);
        bool first;
        {
            std::lock_guard lk(state_mutex);
            first = !down;
            if (first) {
                down = true;
                losses.fetch_add(1);
                delay = BACKOFF_FIRST;
            } else {
                delay = std::min(delay * 2, BACKOFF_MAX);
            }
            next_attempt = Clock::now() + delay;
        }
        if (first) report("kernel " + shown + ": connection lost (" + why + "); retrying");
    }

    void connection_ok() {
        bool was_down;
        {
            std::lock_guard lk(state_mutex);
            was_down = down;
            down = false;
            delay = BACKOFF_FIRST;
        }
        if (was_down) report("kernel " + shown + ": connection back");
    }

    Clock::time_point retry_time() {
        std::lock_guard lk(state_mutex);
        return down ? next_attempt : Clock::time_point{};
    }

    // A connection, or null when the server cannot be reached now.
    redisContext* acquire() {
        for (;;) {
            redisContext* c = nullptr;
            {
                std::lock_guard lk(pool_mutex);
                if (idle.empty()) break;
                c = idle.back();
                idle.pop_back();
            }
            // An idle connection has nothing to read: if it has, the server
            // closed it (a restart), and the command would be lost on it.
            pollfd pfd{c->fd, POLLIN | POLLRDHUP, 0};
            if (poll(&pfd, 1, 0) == 0) return c;
            redisFree(c);
        }
        if (Clock::now() < retry_time()) return nullptr;
        std::string why;
        redisContext* c = connect_one(&why);
        if (c == nullptr) {
            connection_failed(why);
            return nullptr;
        }
        connection_ok();
        return c;
    }

    void release(redisContext* c) {
        if (c->err) {
            std::string why = c->errstr;
            redisFree(c);
            connection_failed(why);
            return;
        }
        std::lock_guard lk(pool_mutex);
        idle.push_back(c);
    }

    // Runs a command; null with *err when it did not get an answer or got an
    // error (reported, unless it is a script the server does not have:
    // *noscript then).
    Reply command(const std::vector<std::string>& args, int* err, bool* noscript = nullptr) {
        redisContext* c = acquire();
        if (c == nullptr) {
            *err = KN_ERR_UNREACHABLE;
            return nullptr;
        }
        std::vector<const char*> argv;
        std::vector<size_t> len;
        for (const auto& a : args) {
            argv.push_back(a.data());
            len.push_back(a.size());
        }
        Reply r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), len.data())));
        release(c);
        if (!r) {
            *err = KN_ERR_UNREACHABLE;
            return nullptr;
        }
        if (r->type == REDIS_REPLY_ERROR) {
            std::string text = str(r.get());
            if (text.rfind("DAMAGED ", 0) == 0) {
                // "DAMAGED key<TAB>field<TAB>why<TAB>", then the server's own words.
                size_t a = text.find('\t'), b = text.find('\t', a + 1), c = text.find('\t', b + 1);
                if (c != std::string::npos) {
                    *err = damage(text.substr(8, a - 8), text.substr(a + 1, b - a - 1), text.substr(b + 1, c - b - 1));
                    return nullptr;
                }
            }
            if (text.rfind("WRONGTYPE", 0) == 0 && args.size() > 1 && args[0] != "EVALSHA" && args[0] != "EVAL") {
                *err = damage(args[1], "", "holds another kind of value than the kernel keeps there");
                return nullptr;
            }
            if (text.rfind("NOSCRIPT", 0) == 0 && noscript) {
                *noscript = true;
            } else {
                // The same refusal on every call is told once, until it changes.
                report_once("", text, "kernel " + shown + ": " + text);
            }
            *err = text.rfind("OOM", 0) == 0 ? KN_ERR_NO_MEMORY : KN_ERR_UNREACHABLE;
            return nullptr;
        }
        return r;
    }

    // Runs a script with the prefix as its first argument: its answer array,
    // or null with *err.
    Reply script(RedisScript s, std::vector<std::string> args, int* err) {
        args.insert(args.begin(), {"EVALSHA", sha[s], "0", prefix});
        bool noscript = false;
        Reply r = command(args, err, &noscript);
        if (noscript) {
            // The server lost its script cache (a restart): EVAL loads it again.
            args[0] = "EVAL";
            args[1] = redis_script_source(s);
            r = command(args, err);
        }
        if (!r) return nullptr;
        if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) {
            report("kernel " + shown + ": unexpected answer");
            *err = KN_ERR_UNREACHABLE;
            return nullptr;
        }
        return r;
    }

    bool load_scripts(std::string* why) {
        redisContext* c = connect_one(why);
        if (c == nullptr) return false;
        for (size_t i = 0; i < RS_COUNT; ++i) {
            const char* src = redis_script_source(static_cast<RedisScript>(i));
            const char* argv[] = {"SCRIPT", "LOAD", src};
            const size_t len[] = {6, 4, std::strlen(src)};
            redisAppendCommandArgv(c, 3, argv, len);
        }
        bool ok = true;
        for (size_t i = 0; i < RS_COUNT; ++i) {
            void* raw = nullptr;
            if (redisGetReply(c, &raw) != REDIS_OK) {
                if (why) *why = c->errstr;
                ok = false;
                break;
            }
            Reply r(static_cast<redisReply*>(raw));
            if (r->type != REDIS_REPLY_STRING) {
                if (why) *why = "the server refused a script: " + str(r.get());
                ok = false;
                break;
            }
            sha[i] = str(r.get());
        }
        if (ok) release(c);
        else redisFree(c);
        return ok;
    }

    // --- local state --------------------------------------------------------------
    int fail(int16_t id, int code) {
        if (id >= 0 && id < REDIS_MAX_TASKS) errors[id].store(code);
        return -1;
    }

    // The status of a script answer (its first element).
    static long long status(const Reply& r) { return num(r->element[0]); }

    // KN_OK, or KN_ERR_DAMAGED after reporting the value's key.
    int check_value(TagRef tag, std::string_view bytes) {
        std::string why;
        if (redis_check_value(tag.type, bytes, why) == KN_OK) return KN_OK;
        return damage(prefix + "v" + std::to_string(tag.type), std::to_string(tag.index), why);
    }

    // --- the tag table ------------------------------------------------------------
    bool refresh() {
        int err = KN_OK;
        Reply r = script(RS_TAGS, {}, &err);
        if (!r) return false;
        TagTable t;
        std::vector<std::pair<std::string, std::string>> entries, damaged;
        for (size_t i = 1; i + 1 < r->elements; i += 2) entries.emplace_back(str(r->element[i]), str(r->element[i + 1]));
        std::vector<RedisDef> defs;
        // A damaged entry is no tag of the table: calls that name it fail as for any unknown tag.
        redis_decode_table(entries, defs, damaged);
        for (const auto& [name, why] : damaged) damage(prefix + "def", name, why);
        for (RedisDef& d : defs) {
            Array a;
            a.name = std::move(d.name);
            a.type = d.type;
            a.first = d.first;
            a.capacity = d.capacity;
            a.dims = std::move(d.dims);
            a.count = d.count;
            t.counts[a.type] = std::max<uint32_t>(t.counts[a.type], a.first + a.count);
            t.by_name.emplace(a.name, t.arrays.size());
            t.by_type[a.type].push_back(t.arrays.size());
            t.arrays.push_back(std::move(a));
        }
        for (auto& list : t.by_type)
            std::sort(list.begin(), list.end(), [&t](size_t x, size_t y) { return t.arrays[x].first < t.arrays[y].first; });
        t.loaded = true;
        std::lock_guard lk(cache_mutex);
        table = std::move(t);
        return true;
    }

    // Runs f on the cached table; when it answers nothing (a tag the cache
    // does not know yet), once more on a fresh copy.
    template <typename F>
    auto with_table(F f) -> decltype(f(table)) {
        {
            std::lock_guard lk(cache_mutex);
            if (table.loaded)
                if (auto r = f(table)) return r;
        }
        refresh();
        std::lock_guard lk(cache_mutex);
        return f(table);
    }

    std::optional<uint16_t> type_of(TagRef tag) {
        return with_table([tag](const TagTable& t) -> std::optional<uint16_t> {
            if (!t.valid(tag)) return std::nullopt;
            return tag.type;
        });
    }

    // --- change observer ----------------------------------------------------------
    void notify(const std::vector<Written>& touched, int16_t writer) {
        std::shared_ptr<const Observer> obs;
        {
            std::lock_guard lk(observer_mutex);
            obs = observer;
        }
        if (obs)
            for (const auto& w : touched) (*obs)(w.tag, writer, w.changed, w.value);
    }

    void subscribe_loop() {
        const std::string channel = prefix + "changes";
        for (;;) {
            {
                std::lock_guard lk(observer_mutex);
                if (!observer || closing_observer) return;
            }
            std::string why;
            redisContext* c = connect_one(&why);
            if (c != nullptr) {
                redisSetTimeout(c, NO_TIMEOUT);
                const char* argv[] = {"SUBSCRIBE", channel.c_str()};
                const size_t len[] = {9, channel.size()};
                redisAppendCommandArgv(c, 2, argv, len);
                {
                    std::lock_guard lk(observer_mutex);
                    if (!observer || closing_observer) {
                        redisFree(c);
                        return;
                    }
                    subscriber_ctx = c;
                }
                void* raw = nullptr;
                while (redisGetReply(c, &raw) == REDIS_OK) {
                    Reply r(static_cast<redisReply*>(raw));
                    if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && str(r->element[0]) == "message")
                        on_message(str(r->element[2]));
                }
                {
                    std::lock_guard lk(observer_mutex);
                    subscriber_ctx = nullptr;
                }
                redisFree(c);
            }
            std::unique_lock lk(observer_mutex);
            if (!observer || closing_observer) return;
            lk.unlock();
            std::this_thread::sleep_for(BACKOFF_MAX / 4);
        }
    }
    bool closing_observer = false;

    void on_message(const std::string& text) {
        // "TOKEN WRITER LEN NAME" and " M LEN VALUE" per write; changes made
        // here were told as they happened.
        size_t at = 0;
        auto word = [&](std::string& out) {
            size_t e = text.find(' ', at);
            if (e == std::string::npos) e = text.size();
            out = text.substr(at, e - at);
            at = e + 1;
        };
        auto bytes = [&](std::string& out) {
            std::string len;
            word(len);
            const size_t n = static_cast<size_t>(std::strtoull(len.c_str(), nullptr, 10));
            if (at > text.size() || n > text.size() - at) return false;
            out = text.substr(at, n);
            at += n + 1;
            return true;
        };
        std::string sender, writer_text, name;
        word(sender);
        if (sender == token) return;
        word(writer_text);
        if (!bytes(name)) return;
        const auto writer = static_cast<int16_t>(std::atoi(writer_text.c_str()));
        if (writer >= 0 && writer < REDIS_MAX_TASKS) {
            std::lock_guard lk(local_mutex);
            writer_names[writer] = name;
        }
        std::vector<Written> touched;
        while (at < text.size()) {
            std::string m, value;
            word(m);
            if (!bytes(value)) break;
            touched.push_back(written_tag(std::strtoll(m.c_str(), nullptr, 10), value));
        }
        notify(touched, writer);
    }

    void stop_subscriber() {
        std::thread t;
        {
            std::lock_guard lk(observer_mutex);
            closing_observer = true;
            if (subscriber_ctx) shutdown(subscriber_ctx->fd, SHUT_RDWR);
            t = std::move(subscriber);
        }
        if (t.joinable()) t.join();
        std::lock_guard lk(observer_mutex);
        closing_observer = false;
    }

    // --- heartbeat ----------------------------------------------------------------
    void heartbeat_loop() {
        std::unique_lock lk(local_mutex);
        while (!closing) {
            local_cv.wait_for(lk, milliseconds(REDIS_HEARTBEAT_MS), [this] { return closing; });
            if (closing) return;
            lk.unlock();
            beat();
            lk.lock();
        }
    }

    // Refreshes every registration of the process. An exit waits for a beat
    // in progress, so that a beat never takes back an id just given up.
    void beat() {
        std::lock_guard b(beat_mutex);
        std::vector<std::string> args{token, std::to_string(REDIS_TASK_TTL_MS)};
        std::vector<int16_t> ids;
        {
            std::lock_guard lk(local_mutex);
            for (const auto& [id, t] : locals) {
                args.push_back(std::to_string(id));
                args.push_back(t.name);
                ids.push_back(id);
            }
        }
        if (ids.empty()) return;
        int err = KN_OK;
        Reply r = script(RS_BEAT, std::move(args), &err);
        if (!r) return;
        if (r->elements == ids.size() + 2 && num(r->element[ids.size() + 1]) == 0) redefine();
        else if (table_stale.exchange(false)) refresh();
        std::lock_guard lk(local_mutex);
        for (size_t i = 0; i < ids.size() && i + 1 < r->elements; ++i) {
            long long st = num(r->element[i + 1]);
            auto it = locals.find(ids[i]);
            if (it == locals.end() || st == 0) continue;
            std::string who = "task " + it->second.name + " (id " + std::to_string(ids[i]) + ")";
            if (st == 1) {
                report("kernel " + shown + ": registration of " + who + " restored");
                local_cv.notify_all();
            } else {
                report("kernel " + shown + ": registration of " + who + " lost to another task");
                lost.insert(ids[i]);
                any_lost = true;
                locals.erase(it);
                local_cv.notify_all();
            }
        }
    }

    // A server that came back without the application (restarted without
    // its append-only file) gets the tags this process knows again, at the
    // indices every process of the application has cached: the tasks' calls
    // then work again, with their values at zero and no messages queued.
    void redefine() {
        std::vector<std::string> args{"all"};
        size_t n = 0;
        {
            std::lock_guard lk(cache_mutex);
            if (!table.loaded || table.arrays.empty()) return;
            for (const auto& list : table.by_type)
                for (size_t k : list) {
                    const Array& a = table.arrays[k];
                    args.insert(args.end(), {a.name, std::to_string(a.type), dims_text(a.dims),
                                             std::to_string(a.capacity), std::to_string(a.first)});
                    ++n;
                }
        }
        int err = KN_OK;
        Reply r = script(RS_DEFINE, std::move(args), &err);
        if (!r) return;
        if (status(r) != 0) {
            report("kernel " + shown + ": the server lost the application; its tags cannot be defined again: " +
                   (r->elements > 1 ? str(r->element[1]) : std::string("refused")));
            return;
        }
        report("kernel " + shown + ": the server lost the application; " + std::to_string(n) +
               " tags and arrays defined again");
    }

    // An id this process lost to another task: the calls made with it are
    // refused, so that they never act on the other task's registration.
    bool is_lost(int16_t id) {
        if (!any_lost.load()) return false;
        std::lock_guard lk(local_mutex);
        return lost.count(id) != 0 && locals.count(id) == 0;
    }

    // Sets or clears the task's own change flags.
    int flags(int16_t id, const char* op, const TagRef* tags, uint16_t n) {
        if (is_lost(id)) return fail(id, KN_ERR_TASK);
        int err = KN_OK;
        int early = n > 0 && tags == nullptr ? KN_ERR_ARG : 0;
        Reply r = script(RS_FLAGS, {std::to_string(id), op, std::to_string(early), pack_tags(tags, n)}, &err);
        if (!r) return fail(id, err);
        if (long long st = status(r); st != 0) return fail(id, static_cast<int>(st));
        return 0;
    }

    // Waits for a token on the task's wake list, at most `limit` (and never
    // more than WAKE_POLL, so that a token lost with a server restart costs
    // no more than that); false when the connection failed. A stop or signal
    // of this process cuts the wait (true then).
    bool block_on_wake(int16_t id, milliseconds limit) {
        redisContext* c = acquire();
        if (c == nullptr) return false;
        {
            std::lock_guard lk(local_mutex);
            auto it = locals.find(id);
            if (stop || it == locals.end() || it->second.signal_pending) {
                release(c);
                return true;
            }
            ++blocked;
            blocking[id] = c;
        }
        limit = std::clamp(limit, milliseconds(1), WAKE_POLL);
        // The server ends the wait by itself; the reply gets the command time on top.
        const std::string seconds = std::to_string(static_cast<double>(limit.count()) / 1000.0);
        std::string key = prefix + "wake:" + std::to_string(id);
        const char* argv[] = {"BLPOP", key.c_str(), seconds.c_str()};
        const size_t len[] = {5, key.size(), seconds.size()};
        Reply r(static_cast<redisReply*>(redisCommandArgv(c, 3, argv, len)));
        bool cut;
        {
            std::lock_guard lk(local_mutex);
            --blocked;
            auto it = blocking.find(id);
            cut = it == blocking.end() || it->second != c;
            if (!cut) blocking.erase(it);
        }
        if (cut) {
            // Cut by this process, not lost: no report.
            redisFree(c);
            return true;
        }
        release(c);
        return r != nullptr;
    }

    // Cuts the BLPOP of these ids (all of this process's when null); the caller holds local_mutex.
    void cut_waits(const int16_t* one) {
        for (auto it = blocking.begin(); it != blocking.end();) {
            if (one == nullptr || it->first == *one) {
                shutdown(it->second->fd, SHUT_RDWR);
                it = blocking.erase(it);
            } else {
                ++it;
            }
        }
    }

    void sleep_for_damage(int16_t id) {
        std::unique_lock lk(local_mutex);
        local_cv.wait_for(lk, BACKOFF_MAX, [&] {
            auto it = locals.find(id);
            return stop || closing || (it != locals.end() && it->second.signal_pending);
        });
    }

    // A change wait that cannot reach the server sleeps until the next
    // attempt, or until a stop or a signal: true when one of those came.
    int wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value, bool block,
             std::optional<Clock::time_point> until);
    int unreachable(int16_t id);

    void sleep_until_retry(int16_t id) {
        auto until = retry_time();
        std::unique_lock lk(local_mutex);
        local_cv.wait_until(lk, until, [&] {
            auto it = locals.find(id);
            return stop || closing || (it != locals.end() && it->second.signal_pending);
        });
    }
};

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------
RedisKernel::RedisKernel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<RedisKernel> RedisKernel::open(const RedisTarget& target, std::string* error) {
    // A write to a server that has gone must fail the call, not end the
    // process: SIGPIPE is ignored unless the program handles it itself.
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
    auto impl = std::make_unique<Impl>();
    impl->target = target;
    impl->shown = redis_shown_url(target);
    impl->prefix = "tesmora:{" + target.name + "}:";
    std::random_device rd;
    char host[64] = "";
    gethostname(host, sizeof host - 1);
    impl->host = host;
    impl->token = std::string(host) + ":" + std::to_string(getpid()) + ":" + std::to_string(rd());
    std::string why;
    if (!impl->load_scripts(&why)) {
        if (error) *error = "cannot reach the kernel " + impl->shown + ": " + why;
        return nullptr;
    }
    auto k = std::unique_ptr<RedisKernel>(new RedisKernel(std::move(impl)));
    k->impl_->heartbeat = std::thread(&Impl::heartbeat_loop, k->impl_.get());
    return k;
}

RedisKernel::~RedisKernel() {
    kn_forget_stop_signals(this);
    {
        std::lock_guard lk(impl_->local_mutex);
        impl_->closing = true;
    }
    impl_->local_cv.notify_all();
    if (impl_->heartbeat.joinable()) impl_->heartbeat.join();
    impl_->stop_subscriber();
}

const std::string& RedisKernel::shown_url() const { return impl_->shown; }

unsigned RedisKernel::damage_count() const { return impl_->damages.load(); }

void RedisKernel::set_log(std::function<void(const std::string&)> log) {
    std::lock_guard lk(impl_->log_mutex);
    impl_->log = std::move(log);
}

// ---------------------------------------------------------------------------
// Tags
// ---------------------------------------------------------------------------
TagRef RedisKernel::add_tag(const std::string& name, uint16_t type, uint16_t count, uint16_t text_capacity) {
    if (count == 0) return NO_TAG;
    return add_tag(name, type, count == 1 ? std::vector<uint16_t>{} : std::vector<uint16_t>{count}, text_capacity);
}

TagRef RedisKernel::add_tag(const std::string& name, uint16_t type, const std::vector<uint16_t>& dims,
                            uint16_t text_capacity) {
    if (type >= TT_COUNT || name.empty()) return NO_TAG;
    int err = KN_OK;
    Reply r = impl_->script(RS_DEFINE, {"one", name, std::to_string(type), dims_text(dims),
                                        std::to_string(text_capacity), "-1"}, &err);
    if (!r || Impl::status(r) != 0 || r->elements < 2 || num(r->element[1]) < 0) return NO_TAG;
    long long m = num(r->element[1]);
    return TagRef{static_cast<uint16_t>(m >> 16), static_cast<uint16_t>(m & 0xFFFF)};
}

std::string RedisKernel::define_tags(const std::vector<RedisTagDef>& defs) {
    std::vector<std::string> args{"all"};
    for (const auto& d : defs) {
        args.push_back(d.name);
        args.push_back(std::to_string(d.type));
        args.push_back(dims_text(d.dims));
        args.push_back(std::to_string(d.capacity));
        args.push_back(d.expect ? std::to_string(d.expect->index) : "-1");
        if (d.expect && d.expect->type != d.type) return "tag " + d.name + ": its reference has another type";
    }
    int err = KN_OK;
    Reply r = impl_->script(RS_DEFINE, std::move(args), &err);
    if (!r && err == KN_ERR_DAMAGED) return "the kernel " + impl_->shown + " holds damaged data (as reported)";
    if (!r) return "the kernel " + impl_->shown + " could not be reached";
    if (Impl::status(r) != 0) return r->elements > 1 ? str(r->element[1]) : "refused";
    return "";
}

std::string RedisKernel::drop_application() {
    std::string cursor = "0";
    do {
        int err = KN_OK;
        Reply r = impl_->command({"SCAN", cursor, "MATCH", impl_->prefix + "*", "COUNT", "1000"}, &err);
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return "the kernel " + impl_->shown + " could not be reached";
        cursor = str(r->element[0]);
        const redisReply* keys = r->element[1];
        if (keys->elements > 0) {
            std::vector<std::string> del{"UNLINK"};
            for (size_t i = 0; i < keys->elements; ++i) del.push_back(str(keys->element[i]));
            if (!impl_->command(del, &err)) return "the kernel " + impl_->shown + " could not be reached";
        }
    } while (cursor != "0");
    std::lock_guard lk(impl_->cache_mutex);
    impl_->table = TagTable{};
    return "";
}

std::vector<RedisTaskInfo> RedisKernel::tasks() const {
    int err = KN_OK;
    Reply r = impl_->script(RS_TASKS, {}, &err);
    std::vector<RedisTaskInfo> out;
    if (!r) return out;
    for (size_t i = 1; i + 4 <= r->elements; i += 4) {
        RedisTaskInfo t;
        std::string why, id = str(r->element[i]);
        if (redis_decode_task(id, str(r->element[i + 1]), REDIS_MAX_TASKS, t.id, why) != KN_OK) {
            impl_->damage(impl_->prefix + "tasks", id, why);
            continue;
        }
        t.name = str(r->element[i + 1]);
        t.description = str(r->element[i + 2]);
        if (redis_check_text(t.description, why) != KN_OK) {
            impl_->damage(impl_->prefix + "desc", id, why);
            t.description.clear();
        }
        t.alive = num(r->element[i + 3]) != 0;
        out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [](const RedisTaskInfo& a, const RedisTaskInfo& b) { return a.id < b.id; });
    return out;
}

std::optional<TagRef> RedisKernel::find_tag(std::string_view name) const {
    return impl_->with_table([name](const TagTable& t) { return t.lookup(name); });
}

std::string RedisKernel::tag_name(TagRef tag) const {
    auto n = impl_->with_table([tag](const TagTable& t) -> std::optional<std::string> {
        const Array* a = t.owner(tag);
        if (a == nullptr) return std::nullopt;
        return t.element_name(*a, tag.index - a->first);
    });
    return n ? *n : std::string();
}

std::vector<std::pair<std::string, TagRef>> RedisKernel::list_tags() const {
    impl_->refresh();
    std::lock_guard lk(impl_->cache_mutex);
    std::vector<std::pair<std::string, TagRef>> out;
    for (const Array& a : impl_->table.arrays)
        for (uint32_t k = 0; k < a.count; ++k)
            out.emplace_back(impl_->table.element_name(a, k), TagRef{a.type, static_cast<uint16_t>(a.first + k)});
    return out;
}

uint16_t RedisKernel::tag_type(TagRef tag) const {
    auto t = impl_->type_of(tag);
    return t ? *t : TAG_NONE;
}

uint16_t RedisKernel::text_capacity(TagRef tag) const {
    auto c = impl_->with_table([tag](const TagTable& t) -> std::optional<uint16_t> {
        const Array* a = t.owner(tag);
        if (a == nullptr) return std::nullopt;
        return a->type == TT_MESSAGE ? a->capacity : uint16_t{0};
    });
    return c ? *c : 0;
}

std::string RedisKernel::task_name(int16_t id) const {
    if (id < 0 || id >= REDIS_MAX_TASKS) return {};
    int err = KN_OK;
    Reply r = impl_->command({"HGET", impl_->prefix + "tasks", std::to_string(id)}, &err);
    std::string name = r ? str(r.get()) : std::string();
    if (std::string why; !name.empty() && redis_check_name(name, why) != KN_OK) {
        impl_->damage(impl_->prefix + "tasks", std::to_string(id), why);
        name.clear();
    }
    if (name.empty()) {
        std::lock_guard lk(impl_->local_mutex);
        if (auto it = impl_->writer_names.find(id); it != impl_->writer_names.end()) name = it->second;
    }
    return name;
}

uint32_t RedisKernel::mailbox_count(TagRef mailbox) const {
    if (tag_type(mailbox) != TT_MAILBOX) return 0;
    int err = KN_OK;
    Reply r = impl_->command({"LLEN", impl_->prefix + "mb:" + std::to_string(mailbox.index)}, &err);
    return r ? static_cast<uint32_t>(num(r.get())) : 0;
}

std::optional<KnValue> RedisKernel::peek(TagRef tag) const {
    auto type = impl_->type_of(tag);
    if (!type || *type == TT_MAILBOX) return std::nullopt;
    int err = KN_OK;
    Reply r = impl_->command({"HGET", impl_->prefix + "v" + std::to_string(tag.type), std::to_string(tag.index)}, &err);
    if (!r) return std::nullopt;
    std::string b = str(r.get());
    if (r->type != REDIS_REPLY_STRING) b.assign(tag.type == TT_MESSAGE ? 0 : tag.type == TT_FLOAT ? 8 : tag.type == TT_LONG ? 4 : 2, '\0');
    if (impl_->check_value(tag, b) != KN_OK) return std::nullopt;
    return bytes_to_value(tag.type, b);
}

bool RedisKernel::poke(TagRef tag, const KnValue& value, int16_t writer, bool force) {
    auto type = impl_->type_of(tag);
    if (!type) return false;
    bool fits = false;
    switch (*type) {
    case TT_DIGITAL:
    case TT_ANALOG: fits = std::holds_alternative<int16_t>(value); break;
    case TT_FLOAT: fits = std::holds_alternative<double>(value); break;
    case TT_MESSAGE: fits = std::holds_alternative<std::string>(value); break;
    case TT_LONG: fits = std::holds_alternative<int32_t>(value); break;
    default: break;
    }
    if (!fits) return false;
    int err = KN_OK;
    Reply r = impl_->script(RS_WRITE, {"-1", "0", "0", "0", force ? "1" : "0", std::to_string(writer), impl_->token,
                                       pack_tags(&tag, 1), value_to_bytes(tag.type, value)}, &err);
    if (!r || Impl::status(r) != 0) return false;
    impl_->notify(written_tags(r.get()), writer);
    return true;
}

// ---------------------------------------------------------------------------
// Local settings, stop and signals
// ---------------------------------------------------------------------------
void RedisKernel::set_env(const std::string& name, const std::string& value) {
    std::lock_guard lk(impl_->local_mutex);
    impl_->settings.env[name] = value;
}

void RedisKernel::set_attach(const std::string& flapp, const std::string& flbin, const std::string& cmdline) {
    std::lock_guard lk(impl_->local_mutex);
    impl_->settings.flapp = flapp;
    impl_->settings.flbin = flbin;
    impl_->settings.cmdline = cmdline;
}

void RedisKernel::refuse_registration(bool refuse) {
    std::lock_guard lk(impl_->local_mutex);
    impl_->refuse_registration = refuse;
}

void RedisKernel::refuse_attach(bool refuse) {
    std::lock_guard lk(impl_->local_mutex);
    impl_->refuse_attach = refuse;
}

bool RedisKernel::change_flag(int16_t id, TagRef tag) const {
    int err = KN_OK;
    Reply r = impl_->command({"SISMEMBER", impl_->prefix + "chg:" + std::to_string(id),
                              std::to_string(uint32_t{tag.type} * 65536 + tag.index)}, &err);
    return r && num(r.get()) == 1;
}

int RedisKernel::blocked_waiters() const {
    std::lock_guard lk(impl_->local_mutex);
    return impl_->blocked;
}

void RedisKernel::set_mailbox_limit(uint32_t limit) {
    int err = KN_OK;
    // A stored limit above the kernel's own reads as damaged.
    limit = std::min(limit, REDIS_MBX_LIMIT);
    impl_->command({"HSET", impl_->prefix + "meta", "limit", std::to_string(limit)}, &err);
}

void RedisKernel::request_stop() {
    // Only the tasks of this process stop, and they wait here: their waits
    // are cut locally, so that a stop never waits for the server.
    {
        std::lock_guard lk(impl_->local_mutex);
        impl_->stop = true;
        impl_->cut_waits(nullptr);
    }
    impl_->local_cv.notify_all();
}

bool RedisKernel::stop_requested() const {
    std::lock_guard lk(impl_->local_mutex);
    return impl_->stop;
}

void RedisKernel::raise_signal(int16_t id, int signal) {
    {
        std::lock_guard lk(impl_->local_mutex);
        auto it = impl_->locals.find(id);
        if (it == impl_->locals.end()) return;
        it->second.signal_pending = true;
        it->second.signal = signal;
        impl_->cut_waits(&id);
    }
    impl_->local_cv.notify_all();
}

void RedisKernel::set_change_observer(KnChangeObserver observer) {
    if (!observer) {
        impl_->stop_subscriber();
        std::lock_guard lk(impl_->observer_mutex);
        impl_->observer = nullptr;
        return;
    }
    std::lock_guard lk(impl_->observer_mutex);
    impl_->observer = std::make_shared<const Observer>(std::move(observer));
    if (!impl_->subscriber.joinable()) impl_->subscriber = std::thread(&Impl::subscribe_loop, impl_.get());
}

// ---------------------------------------------------------------------------
// KernelBackend
// ---------------------------------------------------------------------------
char* RedisKernel::get_env(const char* name, char* buf, int size) {
    std::lock_guard lk(impl_->local_mutex);
    return impl_->settings.get_env(name, buf, size);
}

int16_t RedisKernel::register_task(const char* task_name, const char* description, const char*, const char*,
                                   const char*) {
    {
        std::lock_guard lk(impl_->local_mutex);
        if (impl_->refuse_registration) return -1;
    }
    if (task_name == nullptr || task_name[0] == '\0') return -1;
    std::string dead;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int err = KN_OK;
        Reply r = impl_->script(RS_REGISTER, {task_name, description ? description : "", impl_->token,
                                              std::to_string(REDIS_TASK_TTL_MS), std::to_string(REDIS_MAX_TASKS), dead},
                                &err);
        if (!r || r->elements < 2) return -1;
        if (Impl::status(r) == 0) {
            auto id = static_cast<int16_t>(num(r->element[1]));
            {
                std::lock_guard lk(impl_->local_mutex);
                impl_->locals[id] = LocalTask{task_name};
                impl_->locals[id].losses_seen = impl_->losses.load();
                impl_->lost.erase(id);
            }
            impl_->errors[id].store(KN_OK);
            // The heartbeat fetches the table as it stands now, to define it
            // again should the server lose it.
            impl_->table_stale = true;
            return id;
        }
        if (r->elements < 3) return -1;
        // The name is another process's: "HOST:PID:NONCE" tells which.
        const std::string owner = str(r->element[2]);
        const size_t a = owner.find(':'), b = a == std::string::npos ? a : owner.find(':', a + 1);
        const std::string host = a == std::string::npos ? owner : owner.substr(0, a);
        const std::string pid = b == std::string::npos ? std::string("?") : owner.substr(a + 1, b - a - 1);
        // One on this machine whose process has ended is dead, whatever its heartbeat says.
        const long p = std::atol(pid.c_str());
        if (attempt == 0 && host == impl_->host && p > 0 && kill(static_cast<pid_t>(p), 0) != 0 && errno == ESRCH) {
            impl_->report("kernel " + impl_->shown + ": task " + task_name + " of process " + pid + " on " + host +
                          " is dead; taken over");
            dead = owner;
            continue;
        }
        impl_->report("kernel " + impl_->shown + ": task " + task_name + " already runs (id " +
                      std::to_string(num(r->element[1])) + ", process " + pid + " on " + host + ")");
        return -1;
    }
    return -1;
}

int RedisKernel::attach(int16_t id, AttachRecord* record) {
    int err = KN_OK;
    Reply r = impl_->script(RS_ATTACH, {std::to_string(id)}, &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    if (record == nullptr) return impl_->fail(id, KN_ERR_ARG);
    std::lock_guard lk(impl_->local_mutex);
    if (impl_->refuse_attach) return impl_->fail(id, KN_ERR_ATTACH);
    TagRef* refs[] = {&record->run_tag, &record->status_tag, &record->msg_tag};
    for (size_t i = 0; i < 3; ++i) {
        long long m = i + 1 < r->elements ? num(r->element[i + 1]) : -1;
        *refs[i] = m < 0 ? NO_TAG : TagRef{static_cast<uint16_t>(m >> 16), static_cast<uint16_t>(m & 0xFFFF)};
    }
    impl_->settings.fill_attach(*record);
    return 0;
}

int RedisKernel::test_term(int16_t id) {
    {
        std::lock_guard lk(impl_->local_mutex);
        if (impl_->locals.count(id)) return impl_->stop ? 1 : 0;
        // A task of this process that lost its id still hears its stop.
        if (impl_->lost.count(id)) return impl_->stop ? 1 : impl_->fail(id, KN_ERR_TASK);
    }
    // Not a task of this process: it may be another's.
    int err = KN_OK;
    Reply r = impl_->command({"HEXISTS", impl_->prefix + "tasks", std::to_string(id)}, &err);
    if (!r) return impl_->fail(id, err);
    if (num(r.get()) != 1) return impl_->fail(id, KN_ERR_TASK);
    std::lock_guard lk(impl_->local_mutex);
    return impl_->stop ? 1 : 0;
}

int RedisKernel::exit_task(int16_t id) {
    {
        // An id lost to another task is that task's now.
        std::lock_guard lk(impl_->local_mutex);
        if (impl_->lost.erase(id) > 0 && impl_->locals.count(id) == 0) return impl_->fail(id, KN_ERR_TASK);
    }
    std::lock_guard beat(impl_->beat_mutex);
    int err = KN_OK;
    Reply r = impl_->script(RS_EXIT, {std::to_string(id)}, &err);
    if (!r) {
        // The heartbeat ends, so the server lets the registration go by itself.
        std::lock_guard lk(impl_->local_mutex);
        impl_->locals.erase(id);
        return impl_->fail(id, err);
    }
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    std::lock_guard lk(impl_->local_mutex);
    impl_->locals.erase(id);
    return 0;
}

int RedisKernel::last_error(int16_t id) {
    if (id < 0 || id >= REDIS_MAX_TASKS) return KN_ERR_TASK;
    return impl_->errors[id].load();
}

int RedisKernel::read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    auto* base = static_cast<uint8_t*>(values);
    int early = n > 0 && tags == nullptr ? KN_ERR_ARG : 0;
    int late = n > 0 && values == nullptr ? KN_ERR_ARG : 0;
    if (early == 0 && late == 0) {
        size_t off = 0;
        for (uint16_t i = 0; i < n; ++i) {
            if (tags[i].type == TT_MESSAGE && !slot_readable(base + off)) late = KN_ERR_ARG;
            off += tags[i].type < TT_COUNT ? TAG_VALUE_SIZE[tags[i].type] : 0;
        }
    }
    int err = KN_OK;
    Reply r = impl_->script(RS_READ, {std::to_string(id), std::to_string(early), std::to_string(late),
                                      early ? std::string() : pack_tags(tags, n)}, &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    if (r->elements < n + 1u) return impl_->fail(id, KN_ERR_UNREACHABLE);
    // Every value is checked before any slot is written: a call that fails leaves them all.
    for (uint16_t i = 0; i < n; ++i)
        if (int bad = impl_->check_value(tags[i], str(r->element[i + 1])); bad != KN_OK) return impl_->fail(id, bad);
    size_t off = 0;
    for (uint16_t i = 0; i < n; ++i) {
        bytes_to_slot(tags[i].type, str(r->element[i + 1]), base + off);
        off += TAG_VALUE_SIZE[tags[i].type];
    }
    return 0;
}

int RedisKernel::write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values, bool force) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    const auto* base = static_cast<const uint8_t*>(values);
    int early = n > 0 && tags == nullptr ? KN_ERR_ARG : 0;
    int late = n > 0 && values == nullptr ? KN_ERR_ARG : 0;
    std::vector<std::string> args{std::to_string(id), "1", "", "", force ? "1" : "0", std::to_string(id), impl_->token,
                                  early ? std::string() : pack_tags(tags, n)};
    if (early == 0 && late == 0) {
        size_t off = 0;
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t* slot = base + off;
            uint16_t type = tags[i].type;
            if (type == TT_MESSAGE && val_text(slot) == nullptr && val_text_len(slot) > 0) late = KN_ERR_ARG;
            if (late) break;
            args.push_back(type < TT_COUNT ? slot_to_bytes(type, slot) : std::string());
            off += type < TT_COUNT ? TAG_VALUE_SIZE[type] : 0;
        }
    }
    args[2] = std::to_string(early);
    args[3] = std::to_string(late);
    int err = KN_OK;
    Reply r = impl_->script(RS_WRITE, std::move(args), &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    impl_->notify(written_tags(r.get()), id);
    return 0;
}

int RedisKernel::set_change(int16_t id, const TagRef* tags, uint16_t n) {
    return impl_->flags(id, "set", tags, n);
}

int RedisKernel::clear_change(int16_t id, const TagRef* tags, uint16_t n) {
    return impl_->flags(id, "clear", tags, n);
}

int RedisKernel::tag_info(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets) {
    if (n > 0 && tags == nullptr) return -1;
    bool ok = impl_->with_table([&](const TagTable& t) {
        for (uint16_t i = 0; i < n; ++i)
            if (!t.valid(tags[i])) return false;
        return true;
    });
    if (!ok) return -1;
    uint32_t off = 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (types != nullptr) types[i] = tags[i].type;
        if (offsets != nullptr) offsets[i] = off;
        off += TAG_VALUE_SIZE[tags[i].type];
    }
    return 0;
}

int RedisKernel::change_wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value,
                             bool block) {
    return impl_->wait(id, tags, n, pos, value, block, std::nullopt);
}

int RedisKernel::change_wait_for(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value,
                                 uint32_t timeout_ms) {
    return impl_->wait(id, tags, n, pos, value, true, Clock::now() + milliseconds(timeout_ms));
}

int RedisKernel::Impl::wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value, bool block,
                            std::optional<Clock::time_point> until) {
    int early = (n > 0 && tags == nullptr) || pos == nullptr || value == nullptr ? KN_ERR_ARG : 0;
    const std::string list = early ? std::string() : pack_tags(tags, n);
    const std::string slot_ok = value == nullptr || slot_readable(value->bytes) ? "1" : "0";
    bool retried = false;
    for (;;) {
        bool stop_now = false, signal = false;
        {
            std::unique_lock lk(local_mutex);
            stop_now = stop;
            auto it = locals.find(id);
            if (it == locals.end() && lost.count(id)) {
                // Its id went to another task: it waits on nothing of its
                // own (a second at most, so that it does not spin), and a
                // stop still ends it at once.
                if (block) local_cv.wait_for(lk, WAKE_POLL, [&] { return stop || closing; });
                return fail(id, stop ? KN_ERR_STOP : KN_ERR_TASK);
            }
            signal = it != locals.end() && it->second.signal_pending;
            // A connection lost since its last wait, on any thread of the
            // process, may have taken what the task waits for: it is told
            // once, as by a wait that could not reach the server.
            if (block && it != locals.end() && it->second.losses_seen != losses.load()) {
                it->second.losses_seen = losses.load();
                if (!stop_now && !signal) return fail(id, KN_ERR_UNREACHABLE);
            }
        }
        int err = KN_OK;
        Reply r = script(RS_WAIT, {std::to_string(id), block ? "1" : "0", std::to_string(early ? 0 : *pos),
                                   std::to_string(early), stop_now ? "1" : "0", signal ? "1" : "0", slot_ok, list},
                         &err);
        if (!r && block && err == KN_ERR_DAMAGED) {
            // It stays damaged until someone mends it: the task's next wait
            // comes after a pause, not at once (a stop or a signal ends it).
            sleep_for_damage(id);
            return fail(id, err);
        }
        if (!r) {
            if (!block || err != KN_ERR_UNREACHABLE) return fail(id, err);
            return unreachable(id);
        }
        long long st = status(r);
        if (st == 0 && r->elements >= 3) {
            long long at = num(r->element[1]);
            if (at < 0 || at >= n) return fail(id, KN_ERR_UNREACHABLE);
            const std::string v = str(r->element[2]);
            if (int bad = check_value(tags[at], v); bad != KN_OK) return fail(id, bad);
            *pos = static_cast<uint32_t>(at);
            bytes_to_slot(tags[*pos].type, v, value->bytes);
            return 0;
        }
        if (st == KN_ERR_INTERRUPTED) {
            std::lock_guard lk(local_mutex);
            if (auto it = locals.find(id); it != locals.end()) it->second.signal_pending = false;
            return fail(id, KN_ERR_INTERRUPTED);
        }
        if (st == KN_ERR_TASK && block && !retried) {
            // The server lost the registration of a task of this process (a
            // restart without its data): the heartbeat takes it back within
            // a second, and a stop still ends the wait at once.
            std::unique_lock lk(local_mutex);
            if (locals.count(id) != 0) {
                retried = true;
                local_cv.wait_for(lk, WAKE_POLL, [&] { return stop || closing; });
                continue;
            }
        }
        if (st != -1) return fail(id, static_cast<int>(st));
        {
            // A stop or signal that came after the script took the wake token away.
            std::lock_guard lk(local_mutex);
            auto it = locals.find(id);
            if (stop != stop_now || (it != locals.end() && it->second.signal_pending != signal)) continue;
        }
        milliseconds limit = WAKE_POLL;
        if (until) {
            const auto left = std::chrono::ceil<milliseconds>(*until - Clock::now());
            if (left.count() <= 0) return fail(id, KN_ERR_NO_CHANGE);
            limit = std::min(limit, left);
        }
        // A wait whose connection broke tells the task: what it waited for
        // may have gone with the server.
        if (!block_on_wake(id, limit)) return unreachable(id);
    }
}

// A change wait that cannot reach the server ends with what this process
// knows, after the next connection attempt: a stop, a signal, or the fault.
int RedisKernel::Impl::unreachable(int16_t id) {
    sleep_until_retry(id);
    std::lock_guard lk(local_mutex);
    if (stop) return fail(id, KN_ERR_STOP);
    auto it = locals.find(id);
    if (it != locals.end() && it->second.signal_pending) {
        it->second.signal_pending = false;
        return fail(id, KN_ERR_INTERRUPTED);
    }
    return fail(id, KN_ERR_UNREACHABLE);
}

int RedisKernel::get_signal(int16_t id) {
    {
        std::lock_guard lk(impl_->local_mutex);
        auto it = impl_->locals.find(id);
        if (it != impl_->locals.end()) {
            int s = it->second.signal;
            it->second.signal = 0;
            return s;
        }
    }
    return test_term(id) < 0 ? -1 : 0;
}

int RedisKernel::count_mbx(int16_t id, TagRef mailbox, uint32_t* count) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    int err = KN_OK;
    Reply r = impl_->script(RS_MAILBOX, {std::to_string(id), "count", count ? "0" : std::to_string(KN_ERR_ARG),
                                         std::to_string(mailbox.type), std::to_string(mailbox.index)}, &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    *count = static_cast<uint32_t>(num(r->element[1]));
    return 0;
}

int RedisKernel::query_mbx(int16_t id, TagRef mailbox, MbxMessage* records, uint32_t first, uint32_t n,
                           uint32_t* got) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    int late = got == nullptr || (n > 0 && records == nullptr) ? KN_ERR_ARG : 0;
    int err = KN_OK;
    Reply r = impl_->script(RS_MAILBOX, {std::to_string(id), "query", std::to_string(late), std::to_string(mailbox.type),
                                         std::to_string(mailbox.index), std::to_string(first), std::to_string(n)}, &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    uint32_t k = 0;
    for (size_t e = 1; e + 1 < r->elements && k < n; e += 2, ++k) {
        std::string why;
        MbxMessage m{};
        if (redis_decode_head(str(r->element[e]), static_cast<size_t>(std::max(0LL, num(r->element[e + 1]))), m, why) !=
            KN_OK) {
            // The messages before it are answered; a query that starts with it
            // fails, and the caller removes it (kn_read_mbx) as any it cannot copy.
            int bad = impl_->damage(impl_->prefix + "mb:" + std::to_string(mailbox.index), "", why);
            if (k == 0) return impl_->fail(id, bad);
            break;
        }
        m.data = nullptr;
        m.capacity = 0;
        records[k] = m;
    }
    *got = k;
    return 0;
}

int RedisKernel::read_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    int err = KN_OK;
    Reply r = impl_->script(RS_MAILBOX, {std::to_string(id), "read", record ? "0" : std::to_string(KN_ERR_ARG),
                                         std::to_string(mailbox.type), std::to_string(mailbox.index),
                                         std::to_string(index)}, &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    const std::string e = r->elements > 1 ? str(r->element[1]) : std::string();
    MbxMessage m{};
    std::string_view data;
    std::string why;
    if (redis_decode_message(e, m, data, why) != KN_OK) {
        // Removed all the same. A read without room for data only removes
        // (the dispatcher's way with a message it could not copy): done. One
        // that wanted the data fails, and its reader is told to look again
        // at the messages behind it, which no new change may announce.
        int bad = impl_->damage(impl_->prefix + "mb:" + std::to_string(mailbox.index), "", why);
        if (record->data != nullptr && record->capacity > 0) {
            uint32_t left = 0;
            if (count_mbx(id, mailbox, &left) == 0 && left > 0) set_change(id, &mailbox, 1);
            return impl_->fail(id, bad);
        }
        m = MbxMessage{};
        m.tag = NO_TAG;
        m.sender = 0xFFFF;
        data = {};
    }
    record->reserved1 = m.reserved1;
    record->reserved2 = m.reserved2;
    record->type = m.type;
    record->origin = m.origin;
    record->tag = m.tag;
    record->sender = m.sender;
    size_t copy = record->data == nullptr ? 0 : std::min<size_t>(record->capacity, data.size());
    if (copy > 0) std::memcpy(record->data, data.data(), copy);
    record->length = static_cast<uint16_t>(copy);
    return 0;
}

int RedisKernel::write_mbx(int16_t id, TagRef mailbox, const MbxMessage* record) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    int late = record == nullptr || (record->data == nullptr && record->length > 0) ? KN_ERR_ARG : 0;
    std::string msg;
    if (!late) {
        msg.reserve(HEAD_BYTES + record->length);
        for (uint16_t v : {record->length, record->reserved1, record->reserved2, record->type, record->origin,
                           // The kernel says who sent a message: a task cannot pose as another.
                           record->tag.type, record->tag.index, static_cast<uint16_t>(id)})
            put16(msg, v);
        if (record->length > 0) msg.insert(msg.end(), record->data, record->data + record->length);
    }
    int err = KN_OK;
    Reply r = impl_->script(RS_MAILBOX, {std::to_string(id), "write", std::to_string(late), std::to_string(mailbox.type),
                                         std::to_string(mailbox.index), msg, impl_->token}, &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    const auto queued = static_cast<int32_t>(r->elements > 1 ? num(r->element[1]) : 0);
    impl_->notify({Written{mailbox, true, KnValue(std::in_place_type<int32_t>, queued)}}, id);
    return 0;
}

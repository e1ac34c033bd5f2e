#include "mqtt/bridge.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "host/block_tags.h"
#include "kernel/kernel.h"
#include "mqtt/payload.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto BACKOFF_FIRST = 100ms;
constexpr auto BACKOFF_MAX = 5000ms;
// A connection attempt that has not been answered by then is given up.
constexpr auto CONNECT_LIMIT = 10s;
// How long stop() waits for "offline" to be taken.
constexpr auto OFFLINE_LIMIT = 1s;
constexpr int KEEPALIVE_S = 10;
// After a publication the connection's thread looks for changes every
// NAP_POLL for NAP before it asks the writers to wake it.
constexpr auto NAP = 20ms;
constexpr auto NAP_POLL = 1ms;

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

int64_t coarse_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Who changed a tag and when, in one word: the time in milliseconds above
// the writer's id.
int64_t stamp_of(int16_t writer, int64_t time_ms) { return (time_ms << 16) | static_cast<uint16_t>(writer); }
int16_t stamp_writer(int64_t stamp) { return static_cast<int16_t>(static_cast<uint16_t>(stamp & 0xFFFF)); }
int64_t stamp_time_ms(int64_t stamp) { return stamp >> 16; }

std::string reason_text(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// Bits of a bit array from `pos` on, `w` of them (at most 64); those past
// its end are 0.
uint64_t bits_at(const uint64_t* v, size_t words, uint32_t pos, uint32_t w) {
    const size_t word = pos >> 6;
    const uint32_t shift = pos & 63;
    if (word >= words) return 0;
    uint64_t out = v[word] >> shift;
    if (shift != 0 && word + 1 < words) out |= v[word + 1] << (64 - shift);
    return w == 64 ? out : out & ((uint64_t{1} << w) - 1);
}
uint64_t bits_at(const std::vector<uint64_t>& v, uint32_t pos, uint32_t w) { return bits_at(v.data(), v.size(), pos, w); }
// The same of an array another thread changes (each word read once, relaxed).
uint64_t bits_at(const std::atomic<uint64_t>* v, size_t words, uint32_t pos, uint32_t w) {
    const size_t word = pos >> 6;
    const uint32_t shift = pos & 63;
    if (word >= words) return 0;
    uint64_t out = v[word].load(std::memory_order_relaxed) >> shift;
    if (shift != 0 && word + 1 < words) out |= v[word + 1].load(std::memory_order_relaxed) << (64 - shift);
    return w == 64 ? out : out & ((uint64_t{1} << w) - 1);
}

uint32_t as_word(TagRef t) { return uint32_t{t.type} | (uint32_t{t.index} << 16); }

// Where a TLS context keeps the bridge it checks a broker for.
int tls_owner_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string asn1_time_text(const ASN1_TIME* t) {
    tm when{};
    if (!t || ASN1_TIME_to_tm(t, &when) != 1) return "an unreadable date";
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                       when.tm_hour, when.tm_min, when.tm_sec);
}

// Why the certificate check `store` failed, in words that say what to mend.
std::string certificate_fault(X509_STORE_CTX* store, const std::string& host, const std::string& ca) {
    const int err = X509_STORE_CTX_get_error(store);
    const X509* cert = X509_STORE_CTX_get_current_cert(store);
    const std::string which = X509_STORE_CTX_get_error_depth(store) == 0 ? "the broker's certificate"
                                                                        : "a certificate of the broker's chain";
    const std::string detail = X509_verify_cert_error_string(err);
    switch (err) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "the broker's certificate does not name the host " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return which + " expired on " + asn1_time_text(cert ? X509_get0_notAfter(cert) : nullptr);
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return which + " is not valid before " + asn1_time_text(cert ? X509_get0_notBefore(cert) : nullptr);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "the broker's certificate is not trusted: no authority of " +
               (ca.empty() ? std::string("the system's (/etc/ssl/certs; --mqtt-ca names others)") : ca + " (--mqtt-ca)") +
               " signed it (" + detail + ")";
    default: return which + " is refused (" + detail + ")";
    }
}

}  // namespace

struct MqttBridge::State {
    // One published tag, fixed at start.
    struct Slot {
        TagRef tag{};
        std::string topic;
    };
    // A tag that a set topic may name.
    struct Target {
        TagRef tag;
        bool writable;
    };
    // By tag type, indexed by the tag index: the published tags (fixed at
    // start), those changed since they were last taken for publishing, and
    // the stamp (writer and time) of each one's latest change. A change of a
    // tag that already waits only updates its stamp: memory stays that of
    // the published tags however slow the broker.
    //
    // A stamp is kept per word of 64 tags where it can be: `same` names the
    // tags whose stamp is the word's `word_stamp`, the others have theirs in
    // `stamp`. A block written again and again by one writer within one
    // clock tick then costs a word or two, not a store per tag; a new stamp
    // first moves the word's stamp into the tags that keep it (under the
    // word's `version`, odd meanwhile, so that the thread reads the three
    // alike). Writers change stamps one at a time (`writing`), then set the
    // flags; the connection's thread takes the flags a word at a time, and
    // reads a tag's stamp right after its value.
    struct Marks {
        std::vector<uint64_t> published;
        std::unique_ptr<std::atomic<uint64_t>[]> changed;
        std::unique_ptr<std::atomic<int64_t>[]> stamp;
        std::unique_ptr<std::atomic<int64_t>[]> word_stamp;
        std::unique_ptr<std::atomic<uint64_t>[]> same;
        std::unique_ptr<std::atomic<uint32_t>[]> version;
        // Published tags not sent yet since the start (they had no value):
        // their next write goes out even when it changed nothing, as the
        // first write of a tag that holds the zero it was created with.
        std::unique_ptr<std::atomic<uint64_t>[]> unsent;
        size_t words = 0;
    };

    State(KernelDirectory& k, MqttOptions o, HostLineSink l) : kernel(k), opt(std::move(o)), log(std::move(l)) {}

    KernelDirectory& kernel;
    const MqttOptions opt;
    const HostLineSink log;
    std::string state_topic, errors_topic, shown;

    // Fixed at start, read by every thread without a lock.
    std::vector<Slot> slots;
    std::array<std::vector<int32_t>, TT_COUNT> slot_of;  // by tag type and index: slot or -1
    std::unordered_map<std::string, Target> targets;     // by topic name

    std::array<Marks, TT_COUNT> marks;  // sized at start
    std::atomic<bool> writing{false};   // a writer changes stamps
    // A flag may be set in marks[].changed: set by a writer after its flags
    // when it finds it clear, cleared by the connection's thread before it
    // looks at them all.
    std::atomic<bool> any_changed{false};
    uint16_t scan_type = 0;  // where the last take stopped (the connection's thread)
    size_t scan_word = 0;
    std::mutex mutex;
    bool stopping = false;
    int wake_fd = -1;
    // The connection's thread waits and could publish now: a new change wakes it.
    std::atomic<bool> wanted{false};

    std::atomic<uint64_t> published{0}, acknowledged{0}, written{0}, refused{0}, connects{0};
    std::atomic<bool> connected{false};

    // The connection's thread alone.
    mosquitto* mosq = nullptr;
    // Why the last TLS handshake failed, as the certificate check or the
    // library said it ("" while nothing did).
    std::string tls_failure, tls_said;
    bool drop = false;           // the connection is gone: destroy it and try again
    bool closing = false;        // stop() ends the connection: nothing to report
    bool ever_connected = false;
    bool down_reported = false;
    std::string down_reason;
    uint32_t in_flight = 0;
    int offline_mid = -1;
    bool offline_done = false;
    std::array<int, 3> subscribe_mids{};  // the set topics' subscriptions not yet acknowledged
    size_t subscribes_pending = 0;
    int16_t writer_id = -1;      // registered on the first write
    bool writer_tried = false;
    std::chrono::milliseconds backoff = BACKOFF_FIRST;
    Clock::time_point next_attempt{};
    Clock::time_point connect_deadline{};
    std::unordered_map<int16_t, std::pair<std::string, Clock::time_point>> writer_names;
    Clock::time_point last_published{};
    std::vector<TagRef> batch;  // taken from the marks, published from `at` on
    size_t at = 0;
    // By slot: the value last published on this connection. A write that
    // lands between a tag's take and the read of its value marks it again
    // with the value already sent: that one is not sent twice.
    std::vector<std::optional<KnValue>> sent;
    // And the quality it was published with (state | status << 16).
    std::vector<uint32_t> sent_quality;

    ~State() {
        if (mosq) mosquitto_destroy(mosq);
        if (wake_fd >= 0) close(wake_fd);
    }

    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
    }

    // Sets the flags of `mask` in the word `word`; whether one was clear.
    static bool flag(std::atomic<uint64_t>& word, uint64_t mask) {
        // Read first: while the broker is slow the flags stay set, and a
        // writer then only reads their line.
        if ((word.load(std::memory_order_relaxed) & mask) == mask) return false;
        word.fetch_or(mask);
        return true;
    }

    // Marks the tags of `bits` in word `word` (all published) as changed
    // with `stamp`; whether a flag was clear. The caller holds `writing`.
    bool mark_word(Marks& m, size_t word, uint64_t bits, int64_t stamp) {
        std::atomic<uint64_t>& same = m.same[word];
        const uint64_t were = same.load(std::memory_order_relaxed);
        if (m.word_stamp[word].load(std::memory_order_relaxed) == stamp) {
            if ((were & bits) != bits) same.store(were | bits);
        } else {
            std::atomic<uint32_t>& version = m.version[word];
            const uint32_t v = version.load(std::memory_order_relaxed);
            version.store(v + 1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_release);
            const int64_t old = m.word_stamp[word].load(std::memory_order_relaxed);
            std::atomic<int64_t>* st = m.stamp.get() + word * 64;
            for (uint64_t keep = were & ~bits; keep != 0; keep &= keep - 1)
                st[std::countr_zero(keep)].store(old, std::memory_order_relaxed);
            m.word_stamp[word].store(stamp, std::memory_order_relaxed);
            same.store(bits, std::memory_order_relaxed);
            version.store(v + 2, std::memory_order_release);
        }
        return flag(m.changed[word], bits);
    }

    // The stamp of tag k of word `word`; the connection's thread.
    static int64_t stamp_at(const Marks& m, size_t word, int k) {
        for (;;) {
            const uint32_t v = m.version[word].load(std::memory_order_acquire);
            const bool in_same = ((m.same[word].load(std::memory_order_relaxed) >> k) & 1) != 0;
            const int64_t stamp = in_same ? m.word_stamp[word].load(std::memory_order_relaxed)
                                          : m.stamp[word * 64 + static_cast<size_t>(k)].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((v & 1) == 0 && m.version[word].load(std::memory_order_relaxed) == v) return stamp;
            std::this_thread::yield();
        }
    }

    // Marks `mask` (bits from tag `first` on, all published) as changed with
    // `stamp`; whether a flag was clear.
    bool mark(TagRef first, uint64_t mask, int64_t stamp) {
        Marks& m = marks[first.type];
        const size_t word = first.index >> 6;
        const uint32_t shift = first.index & 63;
        bool fresh = false;
        if ((mask << shift) != 0) fresh = mark_word(m, word, mask << shift, stamp);
        if (shift != 0 && (mask >> (64 - shift)) != 0) fresh = mark_word(m, word + 1, mask >> (64 - shift), stamp) || fresh;
        return fresh;
    }

    // The change hub's listener: runs on the writer's thread, so it only
    // marks the tags (their values are read when they are published: the
    // latest wins), 64 at a time where the write's tags run on in one array,
    // as a block's do. The time is the clock's coarse one, to a tick: it
    // costs a fraction of the precise one.
    void on_changes(const KnChangeBatch& b) {
        if (b.n == 0) return;
        const int64_t stamp = stamp_of(b.writer, coarse_now_ms());
        bool fresh = false;
        // Held for a few stores, never across a wait.
        while (writing.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        for (uint32_t i = 0; i < b.n;) {
            const uint32_t w = std::min<uint32_t>(64, b.n - i);
            const TagRef first = b.tag(i);
            // A quality change publishes each of its tags again, as it stands now.
            const uint64_t all = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
            uint64_t changed = b.quality_change ? all : bits_at(b.changed_bits, (size_t{b.n} + 63) / 64, i, w);
            if (changed != all) changed |= unsent_of(b, i, w);
            if (changed == 0) {
                i += w;
                continue;
            }
            // Whether tags i.. i+w-1 are first, first+1, ...: said by a run,
            // else one pass over the list without a branch (the compiler
            // vectorises it).
            uint32_t off = 0;
            if (b.tags != nullptr) {
                const uint32_t base = as_word(first);
                for (uint32_t k = 0; k < w; ++k) off |= as_word(b.tags[i + k]) ^ (base + (k << 16));
            }
            if (off == 0 && first.type < TT_COUNT && size_t{first.index} + w <= 65536) {
                const uint64_t mask = changed & bits_at(marks[first.type].published, first.index, w);
                if (mask != 0) fresh = mark(first, mask, stamp) || fresh;
            } else {
                for (uint32_t k = 0; k < w; ++k) {
                    const TagRef t = b.tag(i + k);
                    if (((changed >> k) & 1) == 0 || t.type >= TT_COUNT) continue;
                    if (bits_at(marks[t.type].published, t.index, 1) == 0) continue;
                    fresh = mark(t, 1, stamp) || fresh;
                }
            }
            i += w;
        }
        writing.store(false, std::memory_order_release);
        if (fresh) announce();
    }

    // Which of tags i.. i+w-1 of the batch were never sent (bit k: tag i + k).
    uint64_t unsent_of(const KnChangeBatch& b, uint32_t i, uint32_t w) const {
        const TagRef first = b.tag(i);
        if (b.tags == nullptr) {
            if (first.type >= TT_COUNT) return 0;
            const Marks& m = marks[first.type];
            return bits_at(m.unsent.get(), m.words, first.index, w);
        }
        uint64_t out = 0;
        for (uint32_t k = 0; k < w; ++k) {
            const TagRef t = b.tags[i + k];
            if (t.type >= TT_COUNT) continue;
            const Marks& m = marks[t.type];
            out |= bits_at(m.unsent.get(), m.words, t.index, 1) << k;
        }
        return out;
    }

    // After flags were set: says so, and wakes the connection's thread if it
    // waits with room to publish (a system call only then, not for every
    // change it will find anyway).
    void announce() {
        if (!any_changed.load()) any_changed.store(true);
        if (wanted.load() && wanted.exchange(false)) wake();
    }

    // Every published tag once more (a broker may have come back without
    // what it retained).
    void queue_all() {
        bool any = false;
        for (Marks& m : marks)
            for (size_t k = 0; k < m.published.size(); ++k) {
                if (m.published[k] == 0) continue;
                m.changed[k].fetch_or(m.published[k]);
                any = true;
            }
        if (any) announce();
    }

    // Takes at most `room` changed tags into `batch`, going on where the last
    // take stopped, so that a tag changing all the time does not keep others
    // waiting.
    void take(size_t room) {
        // Cleared before the look: a flag set after its word was looked at
        // sets it again.
        if (!any_changed.exchange(false)) return;
        size_t words = 0;
        for (const Marks& m : marks) words += m.words;
        for (size_t seen = 0; seen < words;) {
            Marks& m = marks[scan_type];
            if (scan_word >= m.words) {
                scan_type = static_cast<uint16_t>((scan_type + 1) % TT_COUNT);
                scan_word = 0;
                continue;
            }
            std::atomic<uint64_t>& word = m.changed[scan_word];
            uint64_t bits = word.load(std::memory_order_relaxed) == 0 ? 0 : word.exchange(0);
            while (bits != 0 && batch.size() < room) {
                const int k = std::countr_zero(bits);
                bits &= bits - 1;
                const auto index = static_cast<uint16_t>(scan_word * 64 + static_cast<size_t>(k));
                batch.push_back(TagRef{scan_type, index});
            }
            if (bits != 0) {
                // No more room: the rest of this word goes on next time.
                word.fetch_or(bits);
                any_changed.store(true);
                return;
            }
            ++scan_word;
            ++seen;
            if (batch.size() >= room) {
                any_changed.store(true);
                return;
            }
        }
    }

    // A writer's name, asked of the kernel at most once a second per id (an
    // id may be another task's after a while).
    const std::string& writer_name(int16_t id) {
        static const std::string KERNEL = "kernel", BRIDGE = MQTT_WRITER_TASK;
        if (id < 0) return KERNEL;
        if (id == writer_id) return BRIDGE;
        const auto now = Clock::now();
        auto& [name, asked] = writer_names[id];
        if (asked == Clock::time_point{} || now - asked > 1s) {
            name = kernel.task_name(id);
            if (name.empty()) name = fmt::format("task {}", id);
            asked = now;
        }
        return name;
    }

    void run();
    void connect();
    SSL_CTX* tls_context(std::string& why);
    std::string reason(int rc) const;
    static int on_verify(int ok, X509_STORE_CTX* store);
    void say_ready(mosquitto* m);
    void lost(const std::string& why);
    void publish_some();
    void on_message(const mosquitto_message& m);
    void refuse(const std::string& topic, const std::string& reason);
    void say_offline();
};

// ---------------------------------------------------------------------------
// The connection's thread
// ---------------------------------------------------------------------------

void MqttBridge::State::connect() {
    drop = false;
    in_flight = 0;
    // A new client each time: nothing the last connection left unacknowledged
    // is sent again behind a newer value.
    mosq = mosquitto_new(nullptr, true, this);
    if (!mosq) return lost("out of memory");
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Small messages go out at once, not after the last one was acknowledged.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (!opt.target.user.empty())
        mosquitto_username_pw_set(mosq, opt.target.user.c_str(), opt.password ? opt.password->c_str() : nullptr);
    mosquitto_will_set(mosq, state_topic.c_str(), 7, "offline", 1, true);
    tls_failure.clear();
    tls_said.clear();
    if (opt.target.tls) {
        std::string why;
        SSL_CTX* ctx = tls_context(why);
        if (!ctx) return lost("TLS: " + why);
        mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        const int rc = mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, ctx);
        SSL_CTX_free(ctx);  // the client holds a reference of its own
        if (rc != MOSQ_ERR_SUCCESS) return lost("TLS: " + reason_text(rc));
        // What the library says of a handshake that failed otherwise than
        // over the certificate (a broker that does not speak TLS).
        mosquitto_log_callback_set(mosq, [](mosquitto*, void* obj, int level, const char* text) {
            auto* st = static_cast<State*>(obj);
            constexpr std::string_view OPENSSL = "OpenSSL Error";
            const std::string_view t = text ? text : "";
            if (level != MOSQ_LOG_ERR || t.substr(0, OPENSSL.size()) != OPENSSL || !st->tls_said.empty()) return;
            st->tls_said = std::string(t.substr(t.rfind(':') + 1));
        });
    }
    mosquitto_connect_callback_set(mosq, [](mosquitto* m, void* obj, int rc) {
        auto* st = static_cast<State*>(obj);
        if (rc != 0) return st->lost(std::string("refused: ") + mosquitto_connack_string(rc));
        st->connected = true;
        st->connects.fetch_add(1);
        st->backoff = BACKOFF_FIRST;
        st->subscribes_pending = 0;
        for (const char* filter : {"/+/set", "/+/+/set", "/+/+/+/set"}) {
            int mid = 0;
            if (mosquitto_subscribe(m, &mid, (st->opt.prefix + filter).c_str(), 1) == MOSQ_ERR_SUCCESS)
                st->subscribe_mids[st->subscribes_pending++] = mid;
        }
        if (st->subscribes_pending == 0) st->say_ready(m);
        // Every tag goes out again on a new connection, whatever was sent before.
        std::fill(st->sent.begin(), st->sent.end(), std::nullopt);
        st->queue_all();
    });
    mosquitto_subscribe_callback_set(mosq, [](mosquitto* m, void* obj, int mid, int, const int*) {
        auto* st = static_cast<State*>(obj);
        auto* end = st->subscribe_mids.begin() + st->subscribes_pending;
        auto* it = std::find(st->subscribe_mids.begin(), end, mid);
        if (it == end) return;
        *it = *(end - 1);
        if (--st->subscribes_pending == 0) st->say_ready(m);
    });
    mosquitto_disconnect_callback_set(mosq, [](mosquitto*, void* obj, int rc) {
        auto* st = static_cast<State*>(obj);
        st->lost(rc == 0 ? "disconnected" : st->reason(rc));
    });
    mosquitto_publish_callback_set(mosq, [](mosquitto*, void* obj, int mid) {
        auto* st = static_cast<State*>(obj);
        if (mid == st->offline_mid) st->offline_done = true;
        if (st->in_flight > 0) --st->in_flight;
        if (mid != st->offline_mid) st->acknowledged.fetch_add(1);
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, const mosquitto_message* m) {
        static_cast<State*>(obj)->on_message(*m);
    });
    connect_deadline = Clock::now() + CONNECT_LIMIT;
    int rc = mosquitto_connect_async(mosq, opt.target.host.c_str(), opt.target.port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) lost(reason(rc));
}

// The broker's certificate must chain to the authorities and name the URL's
// host. OpenSSL checks both here (libmosquitto's own check says only "A TLS
// error occurred"), and the callback keeps why a check failed.
SSL_CTX* MqttBridge::State::tls_context(std::string& why) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        why = "cannot make a TLS context";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    const bool loaded = opt.ca.empty() ? SSL_CTX_load_verify_dir(ctx, "/etc/ssl/certs") == 1
                                       : SSL_CTX_load_verify_file(ctx, opt.ca.c_str()) == 1;
    if (!loaded) {
        why = opt.ca.empty() ? "cannot read the system's certificate authorities in /etc/ssl/certs"
                             : "the certificate authority file " + opt.ca + " (--mqtt-ca) holds no certificate";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const std::string& host = opt.target.host;
    unsigned char address[16];
    const bool numeric = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
    if (numeric) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &State::on_verify);
    SSL_CTX_set_ex_data(ctx, tls_owner_index(), this);
    return ctx;
}

int MqttBridge::State::on_verify(int ok, X509_STORE_CTX* store) {
    if (ok) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* st = ssl ? static_cast<State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tls_owner_index())) : nullptr;
    // The first fault is the one to mend.
    if (st && st->tls_failure.empty()) st->tls_failure = certificate_fault(store, st->opt.target.host, st->opt.ca);
    return ok;
}

// A failure of the library's as it is reported: a TLS one with its cause.
std::string MqttBridge::State::reason(int rc) const {
    if (rc == MOSQ_ERR_TLS || (rc == MOSQ_ERR_ERRNO && errno == EPROTO && opt.target.tls)) {
        if (!tls_failure.empty()) return "TLS: " + tls_failure;
        if (!tls_said.empty()) return "TLS: " + tls_said;
    }
    return reason_text(rc);
}

// Said once the broker has taken the set topics' subscriptions: a write
// published after "connected" or "online" reaches the bridge.
void MqttBridge::State::say_ready(mosquitto* m) {
    if (down_reported) log("mqtt " + shown + ": connection back");
    else if (!ever_connected) log("mqtt " + shown + ": connected");
    down_reported = false;
    ever_connected = true;
    if (mosquitto_publish(m, nullptr, state_topic.c_str(), 6, "online", 1, true) == MOSQ_ERR_SUCCESS) ++in_flight;
}

void MqttBridge::State::lost(const std::string& why) {
    if (drop) return;
    drop = true;
    connected = false;
    if (closing) return;
    if (!down_reported) {
        down_reported = true;
        log("mqtt " + shown + (ever_connected ? ": connection lost (" : ": cannot connect (") + why + "); retrying");
    }
}

void MqttBridge::State::publish_some() {
    while (in_flight < IN_FLIGHT_LIMIT && !drop) {
        if (at == batch.size()) {
            batch.clear();
            at = 0;
            // Taken before their values are read: a change from here on marks them again.
            take(IN_FLIGHT_LIMIT - in_flight);
            if (batch.empty()) return;
        }
        const TagRef tag = batch[at];
        ++at;
        // Nothing before the tag has a value from its source: no 0 that looks measured.
        const KnQuality quality = kernel.quality(tag);
        if (!quality.valued) continue;
        auto value = kernel.peek(tag);
        if (!value) continue;
        const auto slot_index = static_cast<size_t>(slot_of[tag.type][tag.index]);
        const uint32_t shown = uint32_t{quality.state} | (uint32_t{static_cast<uint16_t>(quality.status)} << 16);
        if (sent[slot_index] == value && sent_quality[slot_index] == shown) continue;
        // Read right after the value: the stamp of its change (or of one
        // that follows it at once), not of the change that was taken.
        const int64_t stamp = stamp_at(marks[tag.type], tag.index >> 6, tag.index & 63);
        const std::chrono::system_clock::time_point time{
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::milliseconds(stamp_time_ms(stamp)))};
        const Slot& slot = slots[slot_index];
        const std::string payload =
            mqtt_value_payload(*value, tag.type, time, writer_name(stamp_writer(stamp)), quality);
        int rc = mosquitto_publish(mosq, nullptr, slot.topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), opt.qos, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Sent again with the next connection, which queues every tag.
            lost(reason(rc));
            return;
        }
        ++in_flight;
        sent[slot_index] = std::move(value);
        sent_quality[slot_index] = shown;
        published.fetch_add(1);
        last_published = Clock::now();
        std::atomic<uint64_t>& unsent = marks[tag.type].unsent[tag.index >> 6];
        const uint64_t bit = uint64_t{1} << (tag.index & 63);
        if (unsent.load(std::memory_order_relaxed) & bit) unsent.fetch_and(~bit);
    }
}

void MqttBridge::State::refuse(const std::string& topic, const std::string& reason) {
    refused.fetch_add(1);
    // A topic below the prefix may be as long as the broker lets it be.
    const std::string shown_topic = mqtt_shown(topic, opt.prefix.size() + 1 + 4 * MQTT_SHOWN_LIMIT);
    log("mqtt: write refused on " + shown_topic + ": " + reason);
    const std::string payload = mqtt_error_payload(shown_topic, reason, std::chrono::system_clock::now());
    if (mosquitto_publish(mosq, nullptr, errors_topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          true) == MOSQ_ERR_SUCCESS)
        ++in_flight;
}

void MqttBridge::State::on_message(const mosquitto_message& m) {
    const std::string topic = m.topic ? m.topic : "";
    const std::string head = opt.prefix + "/";
    constexpr std::string_view TAIL = "/set";
    if (topic.size() < head.size() + TAIL.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - TAIL.size(), TAIL.size(), TAIL) != 0)
        return;
    // A retained write was made some time before anyone can tell.
    if (m.retain) return refuse(topic, "a retained write is not taken (it may be old)");
    const std::string name = topic.substr(head.size(), topic.size() - head.size() - TAIL.size());
    auto it = targets.find(name);
    if (it == targets.end()) return refuse(topic, "no tag " + mqtt_shown(name));
    const TagRef tag = it->second.tag;
    const std::string tag_name = kernel.tag_name(tag);
    if (!it->second.writable) return refuse(topic, "tag " + tag_name + " is not writable");
    const uint16_t type = kernel.tag_type(tag);
    std::string why;
    auto value = mqtt_parse_payload(type, kernel.text_capacity(tag),
                                    std::string_view(static_cast<const char*>(m.payload),
                                                     m.payload ? static_cast<size_t>(m.payloadlen) : 0),
                                    &why);
    if (!value) return refuse(topic, tag_name + ": " + why);
    if (!writer_tried) {
        // Its own name in the kernel, so that the task and the watch see who wrote.
        writer_tried = true;
        writer_id = kernel.register_writer(MQTT_WRITER_TASK, "MQTT bridge");
    }
    if (!kernel.poke(tag, *value, writer_id)) return refuse(topic, "the kernel refused the write of " + tag_name);
    written.fetch_add(1);
}

void MqttBridge::State::say_offline() {
    if (!mosq || !connected) return;
    offline_done = false;
    if (mosquitto_publish(mosq, &offline_mid, state_topic.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) return;
    const auto until = Clock::now() + OFFLINE_LIMIT;
    while (!offline_done && !drop && Clock::now() < until) {
        if (mosquitto_loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS) break;
    }
    closing = true;
    mosquitto_disconnect(mosq);
    mosquitto_loop_write(mosq, 1);
}

void MqttBridge::State::run() {
    for (;;) {
        {
            std::lock_guard lk(mutex);
            if (stopping) break;
        }
        const auto now = Clock::now();
        if (drop && mosq) {
            mosquitto_destroy(mosq);
            mosq = nullptr;
            next_attempt = now + backoff;
            backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(BACKOFF_MAX));
        }
        if (!mosq && now >= next_attempt) connect();
        if (mosq && !drop && !connected && Clock::now() > connect_deadline) lost("no answer");
        if (mosq && !drop && connected) publish_some();

        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
        nfds_t n = 1;
        int timeout = 1000;
        const int sock = mosq && !drop ? mosquitto_socket(mosq) : -1;
        if (sock >= 0) {
            fds[1] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0};
            n = 2;
        } else if (!mosq) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
        }
        // Only a wait that could publish at once is woken by a change (not one
        // for acknowledgements or a connection), and it says so before its
        // last look at the marks: a change marked after that look finds the
        // flag and wakes it.
        const bool can_publish = mosq && !drop && connected && in_flight < IN_FLIGHT_LIMIT;
        // Changes come one write after another: within a moment of the last
        // publication the thread looks again by itself, so that the writers
        // of a steady stream of changes make no system call to wake it.
        const bool napping = can_publish && Clock::now() - last_published < NAP;
        if (napping) timeout = std::min(timeout, static_cast<int>(NAP_POLL.count()));
        else if (can_publish) wanted.store(true);
        if (can_publish && any_changed.load()) timeout = 0;
        {
            std::lock_guard lk(mutex);
            if (stopping) timeout = 0;
        }
        if (poll(fds, n, timeout) < 0 && errno != EINTR) std::this_thread::sleep_for(10ms);
        wanted.store(false);
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] ssize_t r = read(wake_fd, &v, sizeof v);
        }
        if (n == 2 && mosq && !drop) {
            int rc = MOSQ_ERR_SUCCESS;
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq, 100);
            if (rc == MOSQ_ERR_SUCCESS && !drop && (fds[1].revents & POLLOUT)) rc = mosquitto_loop_write(mosq, 100);
            if (rc == MOSQ_ERR_SUCCESS && !drop) rc = mosquitto_loop_misc(mosq);
            if (rc != MOSQ_ERR_SUCCESS) lost(reason(rc));
        }
    }
    say_offline();
    connected = false;
}

// ---------------------------------------------------------------------------
// MqttBridge
// ---------------------------------------------------------------------------

MqttBridge::MqttBridge(ChangeHub& hub, MqttOptions options, HostLineSink log)
    : state_(std::make_shared<State>(hub.kernel(), std::move(options), std::move(log))), hub_(hub) {}

MqttBridge::~MqttBridge() { stop(); }

std::string MqttBridge::start() {
    if (started_) return "";
    State& st = *state_;
    init_library();
    st.shown = st.opt.target.shown();
    st.state_topic = st.opt.prefix + "/$state";
    st.errors_topic = st.opt.prefix + "/$errors";
    auto matches = [](const std::vector<std::string>& patterns, const std::string& name, bool none) {
        if (patterns.empty()) return none;
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return host_glob_match(p, name); });
    };
    HostBlockTags block_tags;
    if (std::string why = host_read_block_tags(st.opt.app_dir, st.opt.domain, &block_tags); !why.empty())
        return "mqtt: " + why;
    std::vector<std::pair<TagRef, std::string>> published;
    std::array<size_t, TT_COUNT> size{};
    for (const auto& [name, tag] : st.kernel.list_tags()) {
        const uint16_t type = st.kernel.tag_type(tag);
        if (type >= TT_COUNT || type == TT_MAILBOX) continue;
        const std::string topic_name = mqtt_topic_name(name);
        const std::string topic = st.opt.prefix + "/" + topic_name;
        if (const char* why = mqtt_topic_fault(topic)) {
            st.log("mqtt: tag " + mqtt_shown(name) + " has no topic of its own (its topic would hold " + why +
                   "); not bridged");
            continue;
        }
        // The bridge's own topics say its state and its refusals: no tag overwrites them.
        if (topic == st.state_topic || topic == st.errors_topic) {
            st.log("mqtt: tag " + mqtt_shown(name) + " has no topic of its own (" + topic +
                   " is the bridge's own); not bridged");
            continue;
        }
        // A block's status, done and sync tags are the task's handshake.
        const bool writable = matches(st.opt.writable, name, false) && !block_tags.is_control(tag);
        st.targets.emplace(topic_name, State::Target{tag, writable});
        if (!matches(st.opt.publish, name, true)) continue;
        auto& of = st.slot_of[type];
        if (of.size() <= tag.index) of.resize(size_t{tag.index} + 1, -1);
        of[tag.index] = static_cast<int32_t>(published.size());
        size[type] = std::max(size[type], size_t{tag.index} + 1);
        published.emplace_back(tag, topic);
    }
    const int64_t now = coarse_now_ms();
    for (uint16_t type = 0; type < TT_COUNT; ++type) {
        State::Marks& m = st.marks[type];
        m.words = (size[type] + 63) / 64;
        m.published.assign(m.words, 0);
        m.changed = std::make_unique<std::atomic<uint64_t>[]>(m.words);
        // Whole words, so that a word's stamps are at word * 64 on.
        m.stamp = std::make_unique<std::atomic<int64_t>[]>(m.words * 64);
        m.word_stamp = std::make_unique<std::atomic<int64_t>[]>(m.words);
        m.same = std::make_unique<std::atomic<uint64_t>[]>(m.words);
        m.version = std::make_unique<std::atomic<uint32_t>[]>(m.words);
        m.unsent = std::make_unique<std::atomic<uint64_t>[]>(m.words);
        for (size_t k = 0; k < m.words; ++k) {
            m.word_stamp[k].store(stamp_of(-1, now));
            m.same[k].store(~uint64_t{0});
        }
    }
    st.slots = std::vector<State::Slot>(published.size());
    for (size_t i = 0; i < published.size(); ++i) {
        const TagRef tag = published[i].first;
        st.slots[i].tag = tag;
        st.slots[i].topic = std::move(published[i].second);
        st.marks[tag.type].published[tag.index >> 6] |= uint64_t{1} << (tag.index & 63);
        st.marks[tag.type].unsent[tag.index >> 6].fetch_or(uint64_t{1} << (tag.index & 63));
    }
    st.batch.reserve(IN_FLIGHT_LIMIT);
    st.sent.resize(st.slots.size());
    st.sent_quality.resize(st.slots.size());
    st.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st.wake_fd < 0) return std::string("mqtt: cannot make an event descriptor: ") + std::strerror(errno);
    started_ = true;
    std::shared_ptr<State> keep = state_;
    listener_ = hub_.add([keep](const KnChangeBatch& batch) { keep->on_changes(batch); });
    thread_ = std::thread([keep] { keep->run(); });
    return "";
}

void MqttBridge::stop() {
    if (!started_) return;
    started_ = false;
    hub_.remove(listener_);
    {
        std::lock_guard lk(state_->mutex);
        state_->stopping = true;
    }
    state_->wake();
    if (thread_.joinable()) thread_.join();
}

MqttStats MqttBridge::stats() const {
    const State& st = *state_;
    return MqttStats{st.published.load(), st.acknowledged.load(), st.written.load(), st.refused.load(),
                     st.connects.load(), st.connected.load()};
}

size_t MqttBridge::size() const { return state_->slots.size(); }

#include "mqtt/bridge.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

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

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

int64_t coarse_now_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::string reason_text(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

struct MqttBridge::State {
    // One published tag. The writers' threads and the connection's share
    // `queued`, `writer` and `time` without a lock: a change of a tag that
    // already waits only updates them.
    struct Slot {
        TagRef tag{};
        uint16_t type = 0;
        std::string topic;
        // Whether the slot waits to be published (it is then in `pending` or in
        // the thread's batch), and its latest change.
        std::atomic<bool> queued{false};
        std::atomic<int16_t> writer{-1};
        std::atomic<int64_t> time_ns{0};
    };
    // A tag that a set topic may name.
    struct Target {
        TagRef tag;
        bool writable;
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

    std::mutex mutex;
    std::vector<uint32_t> pending;  // slots queued since the thread last looked
    bool stopping = false;
    int wake_fd = -1;
    // The connection's thread is in (or on its way to) its wait: a new change wakes it.
    std::atomic<bool> sleeping{false};

    std::atomic<uint64_t> published{0}, acknowledged{0}, written{0}, refused{0}, connects{0};
    std::atomic<bool> connected{false};

    // The connection's thread alone.
    mosquitto* mosq = nullptr;
    bool drop = false;           // the connection is gone: destroy it and try again
    bool closing = false;        // stop() ends the connection: nothing to report
    bool ever_connected = false;
    bool down_reported = false;
    std::string down_reason;
    uint32_t in_flight = 0;
    int offline_mid = -1;
    bool offline_done = false;
    int16_t writer_id = -1;      // registered on the first write
    bool writer_tried = false;
    std::chrono::milliseconds backoff = BACKOFF_FIRST;
    Clock::time_point next_attempt{};
    Clock::time_point connect_deadline{};
    std::unordered_map<int16_t, std::pair<std::string, Clock::time_point>> writer_names;
    std::vector<uint32_t> batch;  // taken from `pending`, published from `at` on
    size_t at = 0;

    ~State() {
        if (mosq) mosquitto_destroy(mosq);
        if (wake_fd >= 0) close(wake_fd);
    }

    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
    }

    // The change hub's listener: runs on the writer's thread, so it only
    // marks the slot (the value is read when it is published: the latest
    // wins). The time is the clock's coarse one, to a tick: it costs a
    // fraction of the precise one, and this runs for every tag written.
    void on_change(TagRef tag, int16_t writer, bool changed) {
        if (!changed || tag.type >= TT_COUNT) return;
        const auto& of = slot_of[tag.type];
        if (tag.index >= of.size() || of[tag.index] < 0) return;
        const auto s = static_cast<uint32_t>(of[tag.index]);
        Slot& slot = slots[s];
        slot.writer.store(writer, std::memory_order_relaxed);
        slot.time_ns.store(coarse_now_ns(), std::memory_order_relaxed);
        if (slot.queued.load(std::memory_order_relaxed) || slot.queued.exchange(true)) return;
        {
            std::lock_guard lk(mutex);
            pending.push_back(s);
        }
        // A system call only when the thread sleeps (or is about to), not
        // for every change it will find anyway.
        if (sleeping.exchange(false)) wake();
    }

    // Every published tag once more (a broker may have come back without
    // what it retained).
    void queue_all() {
        bool any = false;
        {
            std::lock_guard lk(mutex);
            for (uint32_t s = 0; s < slots.size(); ++s) {
                if (slots[s].queued.exchange(true)) continue;
                pending.push_back(s);
                any = true;
            }
        }
        if (any && sleeping.exchange(false)) wake();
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
    if (opt.target.tls) {
        int rc = mosquitto_tls_set(mosq, opt.ca.empty() ? nullptr : opt.ca.c_str(),
                                   opt.ca.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return lost("TLS: " + reason_text(rc));
    }
    mosquitto_connect_callback_set(mosq, [](mosquitto* m, void* obj, int rc) {
        auto* st = static_cast<State*>(obj);
        if (rc != 0) return st->lost(std::string("refused: ") + mosquitto_connack_string(rc));
        st->connected = true;
        st->connects.fetch_add(1);
        st->backoff = BACKOFF_FIRST;
        if (st->down_reported) st->log("mqtt " + st->shown + ": connection back");
        else if (!st->ever_connected) st->log("mqtt " + st->shown + ": connected");
        st->down_reported = false;
        st->ever_connected = true;
        if (mosquitto_publish(m, nullptr, st->state_topic.c_str(), 6, "online", 1, true) == MOSQ_ERR_SUCCESS)
            ++st->in_flight;
        for (const char* filter : {"/+/set", "/+/+/set", "/+/+/+/set"})
            mosquitto_subscribe(m, nullptr, (st->opt.prefix + filter).c_str(), 1);
        st->queue_all();
    });
    mosquitto_disconnect_callback_set(mosq, [](mosquitto*, void* obj, int rc) {
        static_cast<State*>(obj)->lost(rc == 0 ? "disconnected" : reason_text(rc));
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
    if (rc != MOSQ_ERR_SUCCESS) lost(reason_text(rc));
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
            std::lock_guard lk(mutex);
            if (pending.empty()) return;
            batch.swap(pending);
        }
        Slot& slot = slots[batch[at]];
        ++at;
        // Taken before its change is read: a change from here on queues it again.
        slot.queued.store(false);
        const int16_t writer = slot.writer.load(std::memory_order_relaxed);
        const std::chrono::system_clock::time_point time{
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(slot.time_ns.load(std::memory_order_relaxed)))};
        auto value = kernel.peek(slot.tag);
        if (!value) continue;
        const std::string payload = mqtt_value_payload(*value, slot.type, time, writer_name(writer));
        int rc = mosquitto_publish(mosq, nullptr, slot.topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), opt.qos, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Sent again with the next connection, which queues every tag.
            lost(reason_text(rc));
            return;
        }
        ++in_flight;
        published.fetch_add(1);
    }
}

void MqttBridge::State::refuse(const std::string& topic, const std::string& reason) {
    refused.fetch_add(1);
    log("mqtt: write refused on " + topic + ": " + reason);
    const std::string payload = mqtt_error_payload(topic, reason, std::chrono::system_clock::now());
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
    if (it == targets.end()) return refuse(topic, "no tag " + name);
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
        writer_id = kn_register_task(MQTT_WRITER_TASK, "MQTT bridge", "", "", "");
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
        // Announced before the last look at `pending`: a change queued after
        // that look finds the flag and wakes the wait.
        sleeping.store(true);
        {
            std::lock_guard lk(mutex);
            if ((!pending.empty() && connected && in_flight < IN_FLIGHT_LIMIT) || stopping) timeout = 0;
        }
        if (poll(fds, n, timeout) < 0 && errno != EINTR) std::this_thread::sleep_for(10ms);
        sleeping.store(false);
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] ssize_t r = read(wake_fd, &v, sizeof v);
        }
        if (n == 2 && mosq && !drop) {
            int rc = MOSQ_ERR_SUCCESS;
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq, 100);
            if (rc == MOSQ_ERR_SUCCESS && !drop && (fds[1].revents & POLLOUT)) rc = mosquitto_loop_write(mosq, 100);
            if (rc == MOSQ_ERR_SUCCESS && !drop) rc = mosquitto_loop_misc(mosq);
            if (rc != MOSQ_ERR_SUCCESS) lost(reason_text(rc));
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
    std::vector<std::pair<TagRef, std::string>> published;
    for (const auto& [name, tag] : st.kernel.list_tags()) {
        const uint16_t type = st.kernel.tag_type(tag);
        if (type >= TT_COUNT || type == TT_MAILBOX) continue;
        const std::string topic_name = mqtt_topic_name(name);
        const std::string topic = st.opt.prefix + "/" + topic_name;
        if (mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS) {
            st.log("mqtt: tag " + name + " has no topic of its own ('+' or '#' in its name); not bridged");
            continue;
        }
        st.targets.emplace(topic_name, State::Target{tag, matches(st.opt.writable, name, false)});
        if (!matches(st.opt.publish, name, true)) continue;
        auto& of = st.slot_of[type];
        if (of.size() <= tag.index) of.resize(size_t{tag.index} + 1, -1);
        of[tag.index] = static_cast<int32_t>(published.size());
        published.emplace_back(tag, topic);
    }
    st.slots = std::vector<State::Slot>(published.size());
    for (size_t i = 0; i < published.size(); ++i) {
        st.slots[i].tag = published[i].first;
        st.slots[i].type = published[i].first.type;
        st.slots[i].topic = std::move(published[i].second);
        st.slots[i].time_ns = coarse_now_ns();
    }
    st.pending.reserve(st.slots.size());
    st.batch.reserve(st.slots.size());
    st.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st.wake_fd < 0) return std::string("mqtt: cannot make an event descriptor: ") + std::strerror(errno);
    started_ = true;
    std::shared_ptr<State> keep = state_;
    listener_ = hub_.add(
        [keep](TagRef tag, int16_t writer, bool changed, const KnValue&) { keep->on_change(tag, writer, changed); });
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

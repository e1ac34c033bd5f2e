// The web view's one listener on the change hub: every change becomes an
// event (name, value, writer, time) for the open event streams, and the last
// writer and time of each tag are kept for the tag table. The hub's listener
// only queues the change with the value it carries (the writer, often the
// task, never waits); a thread of the feed's own makes the event and hands it
// to the streams, each of which holds a bounded queue of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/watch.h"
#include "kernel/directory.h"

// One change as the streams send it: its JSON text (without the "data: "
// framing) and the tag's name, which a stream's pattern is matched against.
struct WebEvent {
    std::string name;
    std::string json;
};

// The receiving end of one event stream. Events beyond LIMIT are dropped and
// counted, so that a stalled client costs a bounded amount of memory.
class WebStream {
public:
    static constexpr size_t LIMIT = 20000;
    explicit WebStream(std::string pattern) : pattern_(std::move(pattern)) {}
    const std::string& pattern() const { return pattern_; }

    void push(const std::shared_ptr<const WebEvent>& e);
    // Changes the feed itself could not keep, told to the client as lost.
    void add_lost(uint64_t n);
    // Waits up to `ms` for events; moves them into *out. The count of
    // events dropped since the last take goes to *lost.
    void take(std::vector<std::shared_ptr<const WebEvent>>* out, uint64_t* lost, int ms);
    void close();
    bool closed() const;

private:
    const std::string pattern_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<const WebEvent>> queue_;
    uint64_t lost_ = 0;
    bool closed_ = false;
};

class WebFeed {
public:
    // Changes queued for the feed's thread before new ones are counted as lost.
    static constexpr size_t QUEUE_LIMIT = 100000;

    WebFeed(KernelDirectory& kernel, ChangeHub& hub);
    ~WebFeed();
    WebFeed(const WebFeed&) = delete;
    WebFeed& operator=(const WebFeed&) = delete;

    void start();
    void stop();

    std::shared_ptr<WebStream> open_stream(std::string pattern);
    void close_stream(const std::shared_ptr<WebStream>& s);
    size_t streams() const;

    struct Last {
        std::string writer;
        int64_t time_ms = 0;
    };
    // The last change of a tag seen since the feed started.
    std::optional<Last> last(TagRef tag) const;
    // A change the caller made itself, kept as the tag's last at once.
    void note(TagRef tag, std::string writer, int64_t time_ms);
    // Events handed to streams and changes lost, since the start.
    uint64_t delivered() const;
    uint64_t lost() const;

    // A change's JSON object: name, type, value (the one the write left),
    // text, writer and time (none when time_ms is 0: a change of quality
    // alone), quality.
    static std::string event_json(KernelDirectory& kernel, const std::string& name, TagRef tag, const KnValue& value,
                                  const std::string& writer, int64_t time_ms);

private:
    struct Shared;
    void run();

    KernelDirectory& kernel_;
    ChangeHub& hub_;
    std::shared_ptr<Shared> shared_;
    uint64_t listener_ = 0;
    bool started_ = false;
    std::thread thread_;
};

// A tag's quality into a JSON object: "quality", and where it is bad or
// stale "status" and "status_text".
void web_quality_json(const KnQuality& quality, nlohmann::json& j);
// The JSON form of a tag's value: a number, a string, or null (a mailbox,
// an unknown tag, a float that is not finite).
std::string web_value_json(KernelDirectory& kernel, TagRef tag);
// Wall clock in ms since 1970.
int64_t web_now_ms();

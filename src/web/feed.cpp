/*
 * Carries kernel changes from the hub to the open event streams in two steps. The hub's listener
 * queues changes under one mutex, and the feed's thread takes the whole queue, looks up names,
 * records the last writer and gives each matching stream a shared JSON event. Both the feed's
 * queue and the streams' queues are bounded, and what they drop is counted and reported to the
 * clients. Queue, stream list and last writers have a mutex each, so a slow step in one does not
 * hold up the others.
 */
#include "web/feed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "web/blocks.h"

using json = nlohmann::json;

int64_t web_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

json value_of(const KnValue& v) {
    if (auto* i = std::get_if<int16_t>(&v)) return *i;
    if (auto* l = std::get_if<int32_t>(&v)) return *l;
    if (auto* l = std::get_if<int64_t>(&v)) return *l;
    if (auto* l = std::get_if<uint64_t>(&v)) return *l;
    // JSON has no form for NaN or infinity.
    if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? json(*d) : json(nullptr);
    // Message texts may hold any byte: invalid UTF-8 is replaced, not refused.
    return std::get<std::string>(v);
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Packs a tag into one map key, the type above the index: type 2, index 5 gives 0x20005.
uint32_t key_of(TagRef t) { return (uint32_t{t.type} << 16) | t.index; }

}  // namespace

void web_quality_json(const KnQuality& q, nlohmann::json& j) {
    j["quality"] = kn_quality_name(q.state);
    if (q.state == KN_QUALITY_BAD || q.state == KN_QUALITY_STALE) {
        j["status"] = q.status;
        j["status_text"] = web_status_text(q.status);
    }
}

std::string web_value_json(KernelDirectory& kernel, TagRef tag) {
    // A mailbox is sorted out before the peek and ends as null, like a tag whose peek gives
    // nothing.
    auto v = kernel.tag_type(tag) == TT_MAILBOX ? std::nullopt : kernel.peek(tag);
    return v ? dump(value_of(*v)) : "null";
}

std::string WebFeed::event_json(KernelDirectory& kernel, const std::string& name, TagRef tag, const KnValue& value,
                                const std::string& writer, int64_t time_ms) {
    const uint16_t type = kernel.tag_type(tag);
    json j;
    j["name"] = name;
    j["type"] = host_tag_type_name(type);
    j["value"] = value_of(value);
    // A mailbox's value is its message count, shown as the console shows it.
    j["text"] = type == TT_MAILBOX ? host_value_text(kernel, tag) : host_value_text(value);
    // Time 0 marks a change of quality alone, which has no writer of its own to show.
    if (time_ms != 0) {
        j["writer"] = writer;
        j["time"] = time_ms;
    }
    if (type != TT_MAILBOX) web_quality_json(kernel.quality(tag), j);
    return dump(j);
}

// ---------------------------------------------------------------------------
// WebStream
// ---------------------------------------------------------------------------

void WebStream::push(const std::shared_ptr<const WebEvent>& e) {
    {
        std::lock_guard lk(mutex_);
        if (closed_) return;
        // A full queue drops the newest event and keeps the older ones in order. No wake-up is
        // needed, since the reader already has events to fetch.
        if (queue_.size() >= LIMIT) {
            ++lost_;
            return;
        }
        queue_.push_back(e);
    }
    cv_.notify_one();
}

void WebStream::add_lost(uint64_t n) {
    {
        std::lock_guard lk(mutex_);
        lost_ += n;
    }
    cv_.notify_one();
}

void WebStream::take(std::vector<std::shared_ptr<const WebEvent>>* out, uint64_t* lost, int ms) {
    std::unique_lock lk(mutex_);
    // The predicate is tested before waiting, so the call returns at once when something is there.
    // A loss alone also ends the wait, and so does close(), which lets a reader leave early.
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return closed_ || !queue_.empty() || lost_ != 0; });
    out->assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    *lost = lost_;
    // Cleared under the same lock that took the events, so each loss is reported once.
    lost_ = 0;
}

void WebStream::close() {
    {
        std::lock_guard lk(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool WebStream::closed() const {
    std::lock_guard lk(mutex_);
    return closed_;
}

// ---------------------------------------------------------------------------
// WebFeed
// ---------------------------------------------------------------------------

struct WebFeed::Shared {
    struct Change {
        TagRef tag;
        int16_t writer;
        int64_t time_ms;
        KnValue value;  // as the write left it
        bool quality = false;  // a change of the tag's quality: its value is read when it is sent
    };
    // Guards queue, lost and stopped, the part shared with the writers' threads. It is held
    // briefly on both sides.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Change> queue;
    uint64_t lost = 0;
    bool stopped = false;

    mutable std::mutex streams_mutex;
    std::vector<std::shared_ptr<WebStream>> streams;

    mutable std::mutex last_mutex;
    std::unordered_map<uint32_t, Last> last;
    // Atomic, so that delivered() and lost() can read the totals without taking a lock.
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> lost_total{0};
};

// Shared is held by a shared_ptr because the hub's listener keeps its own reference to it.
WebFeed::WebFeed(KernelDirectory& kernel, ChangeHub& hub)
    : kernel_(kernel), hub_(hub), shared_(std::make_shared<Shared>()) {}

WebFeed::~WebFeed() { stop(); }

void WebFeed::start() {
    if (started_) return;
    started_ = true;
    thread_ = std::thread(&WebFeed::run, this);
    // The one place the web view listens to the hub.
    std::shared_ptr<Shared> sh = shared_;
    // The listener captures the shared state and not `this`, so it touches nothing of the WebFeed
    // object itself.
    listener_ = hub_.add([sh](const KnChangeBatch& batch) {
        // One time for the whole batch, taken before the lock.
        const int64_t now = web_now_ms();
        bool any = false;
        {
            std::lock_guard lk(sh->mutex);
            if (sh->stopped) return;
            auto queue = [&](TagRef tag, int16_t writer, const KnValue& value, bool quality) {
                // Setting no flag here is enough: a full queue means that the feed's thread
                // already has work waiting.
                if (sh->queue.size() >= QUEUE_LIMIT) {
                    ++sh->lost;
                    return;
                }
                sh->queue.push_back({tag, writer, now, value, quality});
                any = true;
            };
            if (batch.quality_change) {
                // The value is read on the feed's thread, not the writer's.
                for (uint32_t i = 0; i < batch.n; ++i) queue(batch.tag(i), batch.writer, KnValue{}, true);
            } else {
                batch.for_each([&](TagRef tag, int16_t writer, bool changed, const KnValue& value) {
                    // Writes that left the value as it was make no event.
                    if (changed) queue(tag, writer, value, false);
                });
            }
        }
        if (any) sh->cv.notify_one();
    });
}

void WebFeed::stop() {
    if (!started_) return;
    started_ = false;
    // The order matters. The listener goes first so that no new changes come in, then the thread
    // is told to end and joined, and the streams are closed last, when nobody pushes to them any
    // more.
    hub_.remove(listener_);
    {
        std::lock_guard lk(shared_->mutex);
        shared_->stopped = true;
    }
    shared_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(shared_->streams_mutex);
    for (auto& s : shared_->streams) s->close();
    shared_->streams.clear();
}

std::shared_ptr<WebStream> WebFeed::open_stream(std::string pattern) {
    auto s = std::make_shared<WebStream>(std::move(pattern));
    {
        std::lock_guard lk(shared_->mutex);
        // After a stop the caller still gets a stream, but a closed one, so it needs no null test.
        if (shared_->stopped) {
            s->close();
            return s;
        }
    }
    std::lock_guard lk(shared_->streams_mutex);
    shared_->streams.push_back(s);
    return s;
}

void WebFeed::close_stream(const std::shared_ptr<WebStream>& s) {
    // Closed before it leaves the list: this wakes a reader in take(), and the feed's thread,
    // which may still hold it in its copy of the list, has its pushes ignored.
    s->close();
    std::lock_guard lk(shared_->streams_mutex);
    std::erase(shared_->streams, s);
}

size_t WebFeed::streams() const {
    std::lock_guard lk(shared_->streams_mutex);
    return shared_->streams.size();
}

std::optional<WebFeed::Last> WebFeed::last(TagRef tag) const {
    std::lock_guard lk(shared_->last_mutex);
    auto it = shared_->last.find(key_of(tag));
    if (it == shared_->last.end()) return std::nullopt;
    return it->second;
}

// Without this, last() would show the older writer until the feed's thread reaches the queued
// change, which then replaces this entry.
void WebFeed::note(TagRef tag, std::string writer, int64_t time_ms) {
    std::lock_guard lk(shared_->last_mutex);
    shared_->last[key_of(tag)] = Last{std::move(writer), time_ms};
}

uint64_t WebFeed::delivered() const { return shared_->delivered.load(); }
uint64_t WebFeed::lost() const { return shared_->lost_total.load(); }

// The thread's loop. The mutex is held while waiting and while emptying the queue, and released
// for the kernel lookups and the JSON work, which would otherwise stall the writers.
void WebFeed::run() {
    Shared& sh = *shared_;
    std::unordered_map<uint32_t, std::string> names;  // tags are never renamed
    struct Writer {
        std::string name;
        std::chrono::steady_clock::time_point seen;
    };
    std::unordered_map<int16_t, Writer> writers;  // ids are reused: looked up again after a second
    std::unique_lock lk(sh.mutex);
    for (;;) {
        sh.cv.wait(lk, [&] { return sh.stopped || !sh.queue.empty() || sh.lost != 0; });
        if (sh.stopped) return;
        std::deque<Shared::Change> batch;
        // Swapping takes the whole queue in one short step, however long it is.
        batch.swap(sh.queue);
        const uint64_t lost = sh.lost;
        sh.lost_total += lost;
        sh.lost = 0;
        lk.unlock();
        std::vector<std::shared_ptr<WebStream>> streams;
        {
            std::lock_guard s(sh.streams_mutex);
            // A copy of the list, so that streams can be opened and closed while this batch is
            // sent.
            streams = sh.streams;
        }
        // A dropped change left no name to match, so each stream is told, whatever its pattern.
        if (lost)
            for (const auto& s : streams) s->add_lost(lost);
        const auto now = std::chrono::steady_clock::now();
        for (const Shared::Change& c : batch) {
            auto n = names.find(key_of(c.tag));
            if (n == names.end()) n = names.emplace(key_of(c.tag), kernel_.tag_name(c.tag)).first;
            auto w = writers.find(c.writer);
            // `seen` is the time of the lookup and is not renewed by use, so even a busy writer is
            // looked up again once a second has passed.
            if (w == writers.end() || now - w->second.seen > std::chrono::seconds(1)) {
                std::string name = kernel_.task_name(c.writer);
                // A writer without a name shows by its id: -1 gives "kernel", 7 gives "task 7".
                if (name.empty()) name = c.writer < 0 ? "kernel" : "task " + std::to_string(c.writer);
                w = writers.insert_or_assign(c.writer, Writer{std::move(name), now}).first;
            }
            // A change of quality is no write and must not replace the last writer.
            if (!c.quality) {
                std::lock_guard l(sh.last_mutex);
                sh.last[key_of(c.tag)] = Last{w->second.name, c.time_ms};
            }
            std::shared_ptr<const WebEvent> event;
            for (const auto& s : streams) {
                if (!host_glob_match(s->pattern(), n->second)) continue;
                // Made at the first matching stream and shared by the rest; when no pattern
                // matches, no JSON is built at all.
                if (!event) {
                    std::string text;
                    if (!c.quality) {
                        text = event_json(kernel_, n->second, c.tag, c.value, w->second.name, c.time_ms);
                    } else if (auto v = kernel_.peek(c.tag)) {
                        // The writer and time stay those of the value.
                        text = event_json(kernel_, n->second, c.tag, *v, "", 0);
                    } else {
                        // The tag gives no value, so this change is skipped for all streams; the
                        // loop over the batch goes on.
                        break;
                    }
                    event = std::make_shared<const WebEvent>(WebEvent{n->second, std::move(text)});
                }
                s->push(event);
                ++sh.delivered;
            }
        }
        lk.lock();
    }
}

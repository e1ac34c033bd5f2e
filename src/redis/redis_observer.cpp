// The Redis kernel's change observer: local writes as they happen, those of
// other processes from the change channel's subscriber.
#include "redis/impl.h"

#include <climits>
#include <cstdint>
#include <sstream>

// Hands tag and quality changes to a single observer, from the threads that write here and from a
// subscriber thread with its own connection. subscribe_loop sorts published messages by channel
// into on_message and on_quality_message, which check them, drop those with this kernel's token
// and pass the rest to notify or notify_quality. Both of these copy the shared pointer under
// observer_mutex and call the observer without the lock, so it can run on several threads at once
// and may still be running when it is replaced. The batch points into local vectors that end with
// the call.
void RedisKernel::Impl::notify(std::vector<Written>&& touched, int16_t writer) {
    std::shared_ptr<const Observer> obs;
    {
        std::lock_guard lk(observer_mutex);
        obs = observer;
    }
    if (!obs || touched.empty()) return;
    // One call for the whole write, its tags in order.
    const size_t n = touched.size();
    std::vector<TagRef> tags(n);
    // One bit per tag, rounded up to whole words: 70 tags need 2, and tag 65 is bit 1 of the
    // second.
    std::vector<uint64_t> bits((n + 63) / 64);
    std::vector<KnValue> values(n);
    for (size_t i = 0; i < n; ++i) {
        tags[i] = touched[i].tag;
        if (touched[i].changed) bits[i >> 6] |= uint64_t{1} << (i & 63);
        values[i] = std::move(touched[i].value);
    }
    (*obs)(KnChangeBatch{tags.data(), static_cast<uint32_t>(n), writer, bits.data(), values.data(), nullptr});
}

void RedisKernel::Impl::subscribe_loop() {
    const std::string channel = prefix + "changes", quality_channel = prefix + "quality";
    for (;;) {
        {
            std::lock_guard lk(observer_mutex);
            if (!observer || closing_observer) return;
        }
        std::string why;
        uint64_t epoch = 0;
        redisContext* c = connect_one(&why, &epoch);
        if (c != nullptr) {
            // A subscriber may hear nothing for hours; a read timeout would look like a lost
            // connection.
            redisSetTimeout(c, NO_TIMEOUT);
            const char* argv[] = {"SUBSCRIBE", channel.c_str(), quality_channel.c_str()};
            const size_t len[] = {9, channel.size(), quality_channel.size()};
            // This only queues the command; the first redisGetReply below sends it.
            redisAppendCommandArgv(c, 3, argv, len);
            {
                std::lock_guard lk(observer_mutex);
                // Checked again because a stop during the connect found no subscriber_ctx to shut
                // down. Without this the thread would block in its read and stop_subscriber would
                // wait for it in join.
                if (!observer || closing_observer) {
                    redisFree(c);
                    return;
                }
                subscriber_ctx = c;
                subscriber_epoch = epoch;
            }
            void* raw = nullptr;
            while (redisGetReply(c, &raw) == REDIS_OK) {
                Reply r(static_cast<redisReply*>(raw));
                // The confirmations of SUBSCRIBE are arrays of 3 as well; their first element is
                // not "message".
                if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && str(r->element[0]) == "message") {
                    if (str(r->element[1]) == quality_channel) on_quality_message(str(r->element[2]));
                    else on_message(str(r->element[2]));
                }
            }
            {
                std::lock_guard lk(observer_mutex);
                // Cleared under the lock before the free, so that stop_subscriber cannot use a
                // context that is gone.
                subscriber_ctx = nullptr;
            }
            redisFree(c);
        }
        std::unique_lock lk(observer_mutex);
        if (!observer || closing_observer) return;
        // Released before the pause, which follows a failed connect as well as a lost connection,
        // so that writers calling notify are not held up.
        lk.unlock();
        std::this_thread::sleep_for(BACKOFF_MAX / 4);
    }
}

void RedisKernel::Impl::on_message(const std::string& text) {
    // Anyone who reaches the server can publish here: a message is taken
    // only as the scripts make it, and changes made here were told as they
    // happened.
    RedisChange change;
    std::string why;
    if (redis_decode_change(text, REDIS_MAX_TASKS, change, why) != KN_OK) {
        damages.fetch_add(1);
        const std::string channel = prefix + "changes";
        report_once(channel, why,
                    "kernel " + shown + ": damaged " + channel + ": " + why + " ('" + redis_shown_bytes(text) +
                        "'); left out");
        return;
    }
    if (change.sender == token) return;
    // The decoder has bounded writer below REDIS_MAX_TASKS, so it can index writer_names; -1 has
    // no name to keep. The name is copied because it is a view into text.
    if (change.writer >= 0) {
        std::lock_guard lk(local_mutex);
        writer_names[change.writer] = std::string(change.name);
    }
    std::vector<Written> touched;
    touched.reserve(change.writes.size());
    for (const RedisChangeWrite& w : change.writes) touched.push_back(written_tag(w));
    notify(std::move(touched), change.writer);
}

void RedisKernel::Impl::notify_quality(const std::vector<KnTagRun>& runs, uint8_t state, int16_t status,
                                       int16_t writer) {
    std::shared_ptr<const Observer> obs;
    {
        std::lock_guard lk(observer_mutex);
        obs = observer;
    }
    if (!obs) return;
    for (const KnTagRun& run : runs) {
        if (run.count == 0) continue;
        // A quality batch lists no tags: first and n stand for a run, so first index 10 with n 3
        // means 10, 11 and 12.
        KnChangeBatch b{};
        b.n = run.count;
        b.writer = writer;
        b.first = run.first;
        b.quality_change = true;
        b.quality = KnQuality{state, status, true};
        (*obs)(b);
    }
}

void RedisKernel::Impl::on_quality_message(const std::string& text) {
    // "TOKEN WRITER STATE STATUS" and " TYPE FIRST COUNT" per run; those of
    // this process were told as they happened.
    std::istringstream in(text);
    std::string sender;
    long writer = 0, state = 0, status = 0;
    if (!(in >> sender >> writer >> state >> status) || sender == token) return;
    // Tested as long, before the casts below: a writer of 65536 cast to 16 bits would pass as task
    // 0.
    if (state < 0 || state >= KN_QUALITY_COUNT || writer < -1 || writer >= REDIS_MAX_TASKS || status < INT16_MIN ||
        status > INT16_MAX)
        return;
    // Runs are gathered first and told after the loop, so one refused run drops the whole message.
    std::vector<KnTagRun> runs;
    long t = 0, x = 0, c = 0;
    while (in >> t >> x >> c) {
        if (t < 0 || t >= TT_COUNT || t == TT_MAILBOX || x < 0 || c <= 0 || x + c > 0x10000) return;
        runs.push_back(KnTagRun{TagRef{static_cast<uint16_t>(t), static_cast<uint16_t>(x)}, static_cast<uint16_t>(c)});
    }
    notify_quality(runs, static_cast<uint8_t>(state), static_cast<int16_t>(status), static_cast<int16_t>(writer));
}

void RedisKernel::Impl::stop_subscriber() {
    std::thread t;
    {
        std::lock_guard lk(observer_mutex);
        closing_observer = true;
        // Wakes the subscriber from its blocking read. The context is not freed here, as that
        // thread still uses it and frees it itself.
        if (subscriber_ctx) shutdown(subscriber_ctx->fd, SHUT_RDWR);
        t = std::move(subscriber);
    }
    // Joined without the lock, which the loop needs on its way out. A thread cannot join itself,
    // so the observer must not be removed from inside a call that the subscriber thread makes.
    if (t.joinable()) t.join();
    std::lock_guard lk(observer_mutex);
    // Reset so that a subscriber started later does not end at its first check.
    closing_observer = false;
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
    // A running subscriber is kept when the observer is replaced; it picks up the new one at its
    // next message. A new thread waits at its first lock until this call returns.
    if (!impl_->subscriber.joinable()) impl_->subscriber = std::thread(&Impl::subscribe_loop, impl_.get());
}

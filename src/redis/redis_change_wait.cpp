// The Redis kernel's change flags and change waits: blocking on the wake
// list, cutting waits, sleeping out a lost connection.
#include "redis/impl.h"

int RedisKernel::Impl::flags(int16_t id, const char* op, const TagRef* tags, uint16_t n) {
    if (is_lost(id)) return fail(id, KN_ERR_TASK);
    int err = KN_OK;
    int early = n > 0 && tags == nullptr ? KN_ERR_ARG : 0;
    Reply r = script(RS_FLAGS, {std::to_string(id), op, std::to_string(early), pack_tags(tags, n)}, &err);
    if (!r) return fail(id, err);
    if (long long st = status(r); st != 0) return fail(id, static_cast<int>(st));
    return 0;
}

bool RedisKernel::Impl::block_on_wake(int16_t id, milliseconds limit) {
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
    if (counted) sent.fetch_add(1, std::memory_order_relaxed);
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
        discard(c);
        return true;
    }
    release(c);
    return r != nullptr;
}

void RedisKernel::Impl::cut_waits(const int16_t* one) {
    for (auto it = blocking.begin(); it != blocking.end();) {
        if (one == nullptr || it->first == *one) {
            shutdown(it->second->fd, SHUT_RDWR);
            it = blocking.erase(it);
        } else {
            ++it;
        }
    }
}

void RedisKernel::Impl::sleep_for_damage(int16_t id) {
    std::unique_lock lk(local_mutex);
    local_cv.wait_for(lk, BACKOFF_MAX, [&] {
        auto it = locals.find(id);
        return stop || closing || (it != locals.end() && it->second.signal_pending);
    });
}

void RedisKernel::Impl::sleep_until_retry(int16_t id) {
    auto until = retry_time();
    std::unique_lock lk(local_mutex);
    local_cv.wait_until(lk, until, [&] {
        auto it = locals.find(id);
        // A new master ends the back-off early.
        return stop || closing || (it != locals.end() && it->second.signal_pending) || Clock::now() >= retry_time();
    });
}

int RedisKernel::set_change(int16_t id, const TagRef* tags, uint16_t n) {
    return impl_->flags(id, "set", tags, n);
}

int RedisKernel::clear_change(int16_t id, const TagRef* tags, uint16_t n) {
    return impl_->flags(id, "clear", tags, n);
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
                const uint64_t seen = beats;
                local_cv.wait_for(lk, 2 * WAKE_POLL, [&] { return stop || closing || beats != seen; });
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

// The Redis kernel's connections: the pool, reconnection with back-off,
// commands and scripts, and the reports of damaged data.
#include "redis/impl.h"

// Holding log_mutex across the callback keeps lines from different threads from running into each
// other, but a slow log callback also holds up every other thread that reports.
void RedisKernel::Impl::report(const std::string& line) {
    std::lock_guard lk(log_mutex);
    if (log) log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
}

// The pair of what and why is the key, so the same key damaged in a new way is told again. The
// lock ends before report(), so writing the line never blocks threads that only look up a pair.
void RedisKernel::Impl::report_once(const std::string& what, const std::string& why, const std::string& line) {
    {
        std::lock_guard lk(damage_mutex);
        // Keys someone keeps inventing cannot grow this without bound.
        if (damage_seen.size() >= 1000) damage_seen.clear();
        // insert() tests and records in one step under the lock: of two threads finding the same
        // fault together, only one goes on to report it.
        if (!damage_seen.insert(what + '\n' + why).second) return;
    }
    report(line);
}

// The counter rises on every call, while the line is logged only for a new pair. The fixed return
// value lets callers hand the result straight on as their error.
int RedisKernel::Impl::damage(const std::string& key, const std::string& field, const std::string& why) {
    damages.fetch_add(1);
    std::string what = key + (field.empty() ? "" : " " + redis_shown_bytes(field));
    report_once(what, why, "kernel " + shown + ": damaged " + what + ": " + why);
    return KN_ERR_DAMAGED;
}

// Gives back a connected and, where a password is set, authenticated context that the caller owns,
// or null. It touches neither the pool nor the back-off state; acquire() does that around it.
redisContext* RedisKernel::Impl::connect_one(std::string* why) {
    redisContext* c = target.unix_socket ? redisConnectUnixWithTimeout(target.path.c_str(), CONNECT_TIMEOUT)
                                         : redisConnectWithTimeout(target.host.c_str(), target.port, CONNECT_TIMEOUT);
    if (c == nullptr || c->err) {
        if (why) *why = c ? c->errstr : "out of memory";
        if (c) redisFree(c);
        return nullptr;
    }
    // This limit covers AUTH and every later command on the context. block_on_wake() lets the
    // server hold a reply for up to WAKE_POLL, so COMMAND_TIMEOUT has to stay above that, or quiet
    // waits would end as lost connections.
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

// One broken connection condemns all idle ones, since they lead to the same server. They are
// swapped out under the lock and freed after it.
void RedisKernel::Impl::connection_failed(const std::string& why) {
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
        // Only the step from up to down counts as a loss, which is what wait() compares with
        // losses_seen to tell each task once. Further failures just double the pause: first,
        // twice, four times BACKOFF_FIRST, up to BACKOFF_MAX.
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

void RedisKernel::Impl::connection_ok() {
    bool was_down;
    {
        std::lock_guard lk(state_mutex);
        was_down = down;
        down = false;
        delay = BACKOFF_FIRST;
    }
    if (was_down) report("kernel " + shown + ": connection back");
}

// While the connection is up this is the clock's epoch, a time already past, so acquire() may
// connect and sleep_until_retry() returns at once.
Clock::time_point RedisKernel::Impl::retry_time() {
    std::lock_guard lk(state_mutex);
    return down ? next_attempt : Clock::time_point{};
}

// The caller has the context to itself until it passes it to release() or frees it. Null means
// that a connection attempt just failed or that the next one is not due yet.
redisContext* RedisKernel::Impl::acquire() {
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
        // A zero timeout makes this a check without waiting. Hang-ups and errors are reported by
        // poll() even though they are not asked for, so any result but 0 drops the context and
        // tries the next.
        if (poll(&pfd, 1, 0) == 0) return c;
        redisFree(c);
    }
    // During back-off callers fail at once instead of each sitting through a connect timeout.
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

void RedisKernel::Impl::release(redisContext* c) {
    // hiredis sets err for a broken connection, not for an error reply, so a refused command still
    // returns its context to the pool. The text is copied first because it lives inside the
    // context.
    if (c->err) {
        std::string why = c->errstr;
        redisFree(c);
        connection_failed(why);
        return;
    }
    std::lock_guard lk(pool_mutex);
    idle.push_back(c);
}

// *err has meaning only when the reply is null; on success it is left as it was.
Reply RedisKernel::Impl::command(const std::vector<std::string>& args, int* err, bool* noscript) {
    redisContext* c = acquire();
    if (c == nullptr) {
        *err = KN_ERR_UNREACHABLE;
        return nullptr;
    }
    std::vector<const char*> argv;
    std::vector<size_t> len;
    // argv points into the strings of args, and the lengths go along, so arguments may hold any
    // bytes, NUL included.
    for (const auto& a : args) {
        argv.push_back(a.data());
        len.push_back(a.size());
    }
    if (counted) sent.fetch_add(1, std::memory_order_relaxed);
    Reply r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), len.data())));
    // The reply has its own memory and outlives the hand-back. Releasing before the null check
    // also lets a broken connection start the back-off.
    release(c);
    if (!r) {
        *err = KN_ERR_UNREACHABLE;
        return nullptr;
    }
    if (r->type == REDIS_REPLY_ERROR) {
        std::string text = str(r.get());
        // With "DAMAGED k<TAB>f<TAB>w<TAB>" the tabs stand at 9, 11 and 13, which gives key "k",
        // field "f" and why "w".
        if (text.rfind("DAMAGED ", 0) == 0) {
            // "DAMAGED key<TAB>field<TAB>why<TAB>", then the server's own words.
            size_t a = text.find('\t'), b = text.find('\t', a + 1), c = text.find('\t', b + 1);
            if (c != std::string::npos) {
                *err = damage(text.substr(8, a - 8), text.substr(a + 1, b - a - 1), text.substr(b + 1, c - b - 1));
                return nullptr;
            }
        }
        // In a plain command args[1] is the key. For EVALSHA and EVAL it is the hash or the
        // source, so those are left out.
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

// The "0" declares no keys, so a script sees prefix as ARGV[1] and the caller's arguments from
// ARGV[2] on. load_scripts() must have filled sha before.
Reply RedisKernel::Impl::script(RedisScript s, std::vector<std::string> args, int* err) {
    args.insert(args.begin(), {"EVALSHA", sha[s], "0", prefix});
    bool noscript = false;
    Reply r = command(args, err, &noscript);
    if (noscript) {
        // The server lost its script cache (a restart): EVAL loads it again.
        args[0] = "EVAL";
        args[1] = redis_script_source(s);
        // A successful second try leaves *err at the value the first one set, so callers must test
        // the reply, not the error. Without the noscript pointer, a second NOSCRIPT is reported
        // like any other refusal.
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

bool RedisKernel::Impl::load_scripts(std::string* why) {
    redisContext* c = connect_one(why);
    if (c == nullptr) return false;
    // All scripts are queued before any reply is read. Replies come in the order of the commands,
    // so reply i belongs to script i.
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
    // After a failure, replies may still be unread on this connection, and a later command would
    // take them for its own; it is therefore freed, not pooled.
    if (ok) release(c);
    else redisFree(c);
    return ok;
}

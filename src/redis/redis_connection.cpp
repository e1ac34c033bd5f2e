// The Redis kernel's connections: the pool, reconnection with back-off,
// commands and scripts, and the reports of damaged data.
#include "redis/impl.h"

#include <sstream>

// The callback runs with log_mutex held, so lines from several threads come out one at a time. The
// mutex is not recursive: a callback that led back into report on the same thread would lock it
// twice.
void RedisKernel::Impl::report(const std::string& line) {
    std::lock_guard lk(log_mutex);
    if (log) log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
}

// The memory is one set of strings made of `what`, a newline and `why`, so the same key with
// another fault is told again, and an empty `what` makes the text alone decide. The insert both
// tests and records, which lets just one of two threads with the same fault go on.
void RedisKernel::Impl::report_once(const std::string& what, const std::string& why, const std::string& line) {
    {
        std::lock_guard lk(damage_mutex);
        // Keys someone keeps inventing cannot grow this without bound.
        if (damage_seen.size() >= 1000) damage_seen.clear();
        if (!damage_seen.insert(what + '\n' + why).second) return;
    }
    // damage_mutex is free again here, so a slow log callback does not hold up threads that meet
    // other damage.
    report(line);
}

int RedisKernel::Impl::damage(const std::string& key, const std::string& field, const std::string& why) {
    // Counts each meeting with damaged data, also those report_once keeps quiet about.
    damages.fetch_add(1);
    std::string what = key + (field.empty() ? "" : " " + redis_shown_bytes(field));
    report_once(what, why, "kernel " + shown + ": damaged " + what + ": " + why);
    return KN_ERR_DAMAGED;
}

// On success the caller owns the context and must free it or hand it on to release or discard. On
// failure the result is null, nothing is left open, and *why, when given, holds the reason.
// `command` bounds the AUTH exchange too and stays in force until another redisSetTimeout.
redisContext* RedisKernel::Impl::open_context(const RedisEndpoint* at, const std::string& password, timeval connect,
                                              timeval command, std::string* why) {
    redisContext* c = at == nullptr ? redisConnectUnixWithTimeout(target.path.c_str(), connect)
                                    : redisConnectWithTimeout(at->host.c_str(), at->port, connect);
    // hiredis gives null when it cannot allocate; other failures come back as a context with err
    // set, which still has to be freed, after its text was copied.
    if (c == nullptr || c->err) {
        if (why) *why = c ? c->errstr : "out of memory";
        if (c) redisFree(c);
        return nullptr;
    }
    redisSetTimeout(c, command);
    // Keep-alive is a TCP matter, so the Unix socket goes without it.
    if (at != nullptr) redisEnableKeepAlive(c);
    if (!password.empty()) {
        const char* argv[] = {"AUTH", password.c_str()};
        const size_t len[] = {4, password.size()};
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

// The context returned is in neither `idle` nor `busy`; the caller enters it in `busy` with
// *epoch. Without sentinels *epoch is left as it was, which is why callers start it at 0, the
// epoch that then stays in force.
redisContext* RedisKernel::Impl::connect_one(std::string* why, uint64_t* epoch) {
    if (target.sentinels.empty()) {
        const RedisEndpoint at{target.host, target.port};
        return open_context(target.unix_socket ? nullptr : &at, target.password, CONNECT_TIMEOUT, COMMAND_TIMEOUT, why);
    }
    // The master the sentinels name, once it says it is one; one that does
    // not answer as such sends the next question to the next sentinel. Two
    // tries at most: a frozen one costs the connect time each.
    for (int tries = 0; tries < 2; ++tries) {
        RedisEndpoint at;
        uint64_t now_epoch;
        // At most two looks at master_at: when the first finds no host, the sentinels are asked
        // and the second reads what set_master stored. Address and epoch are copied under one
        // lock, so they belong together. Another thread may forget the master between the two
        // looks; the host is then empty again and this try is over.
        for (bool asked = false;; asked = true) {
            {
                std::lock_guard lk(master_mutex);
                at = master_at;
                now_epoch = master_epoch;
            }
            if (!at.host.empty() || asked) break;
            if (!ask_sentinels(why)) return nullptr;
        }
        if (at.host.empty()) continue;
        std::string fault;
        // A frozen server accepts connections: it is given the connect time to answer ROLE.
        redisContext* c = open_context(&at, target.password, CONNECT_TIMEOUT, CONNECT_TIMEOUT, &fault);
        if (c != nullptr) {
            // Cut like a call when another master is named meanwhile.
            {
                std::lock_guard lk(pool_mutex);
                // Entering `busy` comes before the epoch is compared below. set_master raises the
                // epoch first and walks `busy` afterwards, so a switch is either seen by the
                // comparison or finds this connection and shuts it down. With the steps the other
                // way round, a switch between them would leave ROLE waiting for its whole timeout.
                busy[c] = now_epoch;
            }
            bool still;
            {
                std::lock_guard lk(master_mutex);
                still = master_epoch == now_epoch;
            }
            const char* argv[] = {"ROLE"};
            const size_t len[] = {4};
            Reply r(still ? static_cast<redisReply*>(redisCommandArgv(c, 1, argv, len)) : nullptr);
            {
                std::lock_guard lk(pool_mutex);
                // Out of `busy` before it may be freed, so that set_master does not touch a freed
                // context. If the master moves before the caller enters it again, release notices
                // by the epoch.
                busy.erase(c);
            }
            if (r && r->type == REDIS_REPLY_ARRAY && r->elements > 0 && str(r->element[0]) == "master") {
                // The short time was for ROLE; ordinary commands get the longer one.
                redisSetTimeout(c, COMMAND_TIMEOUT);
                if (epoch) *epoch = now_epoch;
                return c;
            }
            if (!r) fault = still ? std::string(c->errstr) : "another master was named";
            else if (r->type == REDIS_REPLY_ERROR) fault = str(r.get());
            else fault = "it is no master (" + redis_shown_bytes(r->type == REDIS_REPLY_ARRAY && r->elements > 0
                                                                     ? str(r->element[0])
                                                                     : std::string("?")) + ")";
            redisFree(c);
        }
        if (why) *why = "master " + target.master + " at " + redis_shown_endpoint(at) + ": " + fault;
        // Clears master_at if it still holds this address, so that the second try asks the
        // sentinels anew.
        forget_master(at);
    }
    return nullptr;
}

namespace {

// An address as a sentinel gives it: a host name or an IP address, nothing
// that could do more than name a host (it goes into messages too).
bool endpoint_ok(const RedisEndpoint& e) {
    // 253 is the longest a DNS name can be in text. A default endpoint, left by an answer of
    // another form, fails on its empty host, and a port that was no number arrives as 0 and fails
    // the range.
    if (e.host.empty() || e.host.size() > 253 || e.port < 1 || e.port > 65535) return false;
    for (char c : e.host)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == ':'))
            return false;
    return true;
}

}  // namespace

// Goes once round the list from sentinel_next: with three sentinels and first = 2 the order is 2,
// 0, 1. The first usable address goes through set_master and ends the search; otherwise *why
// collects one fault per sentinel. master_mutex is not held during the network calls, so other
// threads can go on reading the master.
bool RedisKernel::Impl::ask_sentinels(std::string* why) {
    size_t first;
    {
        std::lock_guard lk(master_mutex);
        first = sentinel_next;
    }
    std::string faults;
    const size_t n = target.sentinels.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (first + k) % n;
        const RedisEndpoint& s = target.sentinels[i];
        std::string fault;
        if (redisContext* c = open_context(&s, target.sentinel_password, SENTINEL_TIMEOUT, SENTINEL_TIMEOUT, &fault)) {
            const char* argv[] = {"SENTINEL", "get-master-addr-by-name", target.master.c_str()};
            const size_t len[] = {8, 23, target.master.size()};
            Reply r(static_cast<redisReply*>(redisCommandArgv(c, 3, argv, len)));
            RedisEndpoint at;
            if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
                at.host = str(r->element[0]);
                at.port = static_cast<int>(num(r->element[1]));
            }
            // set_master may report and cut connections, so the sentinel's own connection is
            // closed first.
            if (endpoint_ok(at)) {
                redisFree(c);
                set_master(i, at);
                return true;
            }
            // Taken before redisFree, since errstr lives inside the context.
            fault = !r                              ? std::string(c->errstr)
                    : r->type == REDIS_REPLY_ERROR  ? str(r.get())
                    : r->type == REDIS_REPLY_NIL    ? "it knows no master " + target.master
                                                    : std::string("unexpected answer");
            redisFree(c);
        }
        faults += (faults.empty() ? "" : "; ") + redis_shown_endpoint(s) + ": " + fault;
    }
    if (why) *why = "no sentinel named the master " + target.master + " (" + faults + ")";
    return false;
}

// Called by connecting threads through ask_sentinels and by the watch thread. The mutexes are
// taken one after the other, not nested, so it adds no lock order to keep; the caller must hold
// none of them.
void RedisKernel::Impl::set_master(size_t sentinel, const RedisEndpoint& at) {
    bool moved = false;
    uint64_t epoch;
    {
        std::lock_guard lk(master_mutex);
        sentinel_next = sentinel;
        // last_master outlives forget_master and master_lost, so hearing the same address again is
        // no move. For example A is named (epoch 0), forgotten, named again (still 0), then B is
        // named: epoch 1, and connections marked 0 are stale.
        moved = !last_master.host.empty() && (last_master.host != at.host || last_master.port != at.port);
        if (moved) ++master_epoch;
        last_master = at;
        master_at = at;
        epoch = master_epoch;
    }
    if (!moved) return;
    report("kernel " + shown + ": master " + target.master + " is now " + redis_shown_endpoint(at));
    // What runs on the old master is cut: a frozen one would hold it for
    // the whole command time, a living one is no master any more.
    std::vector<std::pair<redisContext*, uint64_t>> stale;
    {
        // Idle connections have no user and can be freed here. One in `busy` belongs to the thread
        // using it, so it is just shut down: that thread's read ends, and it frees the context
        // itself.
        std::lock_guard lk(pool_mutex);
        stale.swap(idle);
        for (auto& [c, e] : busy)
            if (e != epoch) shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& [c, e] : stale) redisFree(c);
    {
        std::lock_guard lk(observer_mutex);
        if (subscriber_ctx && subscriber_epoch != epoch) shutdown(subscriber_ctx->fd, SHUT_RDWR);
    }
    {
        // The new master is worth trying at once.
        std::lock_guard lk(state_mutex);
        // sleep_until_retry looks at this time again whenever it is woken, so the notify below
        // ends its sleep. local_mutex is taken after this change: a sleeper that still saw the old
        // time is already waiting when the notify comes.
        next_attempt = Clock::now();
        delay = BACKOFF_FIRST;
    }
    {
        // Registrations that expired meanwhile come back with the next beat.
        std::lock_guard lk(local_mutex);
        beat_now = true;
    }
    local_cv.notify_all();
}

// Clears the address whatever it is, and leaves sentinel_next alone, unlike forget_master: the
// sentinel that answered last is asked first again. master_mutex is released before
// connection_failed takes its own locks.
void RedisKernel::Impl::master_lost(const std::string& why) {
    {
        std::lock_guard lk(master_mutex);
        master_at = RedisEndpoint{};
    }
    connection_failed(why);
}

void RedisKernel::Impl::forget_master(const RedisEndpoint& at) {
    std::lock_guard lk(master_mutex);
    // Another thread may have stored a newer master since `at` was tried; that one must stay.
    if (master_at.host != at.host || master_at.port != at.port) return;
    master_at = RedisEndpoint{};
    // The sentinel that named a master which did not answer as one goes to the back of the round.
    // The division needs at least one sentinel, which holds on the path in connect_one that leads
    // here.
    sentinel_next = (sentinel_next + 1) % target.sentinels.size();
}

// Listens to one sentinel at a time and moves to the next when listen_switches gives up, round and
// round until stop_watch. With a single sentinel the index stays 0 and the same one is tried again
// after the pause.
void RedisKernel::Impl::watch_sentinels() {
    counted = false;
    const size_t n = target.sentinels.size();
    for (size_t i = 0;; i = (i + 1) % n) {
        {
            std::unique_lock lk(master_mutex);
            if (watch_closing) return;
        }
        std::string fault;
        redisContext* c = open_context(&target.sentinels[i], target.sentinel_password, SENTINEL_TIMEOUT, SENTINEL_TIMEOUT, &fault);
        if (c != nullptr) {
            const char* argv[] = {"SUBSCRIBE", "+switch-master"};
            const size_t len[] = {9, 14};
            // This only fills the output buffer; listen_switches sends it.
            redisAppendCommandArgv(c, 2, argv, len);
            {
                std::lock_guard lk(master_mutex);
                // Looking at watch_closing and publishing watch_ctx happen under one lock.
                // stop_watch therefore either finds the context and shuts it down, or has set the
                // flag this test sees.
                if (watch_closing) {
                    redisFree(c);
                    return;
                }
                watch_ctx = c;
            }
            listen_switches(c, i);
            {
                std::lock_guard lk(master_mutex);
                // Withdrawn before it is freed, so that stop_watch cannot shut down a socket that
                // is already closed.
                watch_ctx = nullptr;
            }
            redisFree(c);
        }
        std::unique_lock lk(master_mutex);
        watch_cv.wait_for(lk, SENTINEL_RETRY, [this] { return watch_closing; });
    }
}

// Returns when the connection fails, the sentinel stays silent or the watch is closing; the caller
// keeps ownership of the context. Switches heard go straight to set_master on this thread.
void RedisKernel::Impl::listen_switches(redisContext* c, size_t sentinel) {
    // Its own poll, so that a sentinel that stops answering is noticed (a
    // PING every few seconds) and left for the next one.
    int done = 0;
    if (redisBufferWrite(c, &done) != REDIS_OK) return;
    auto last_heard = Clock::now();
    bool pinged = false;
    for (;;) {
        {
            std::lock_guard lk(master_mutex);
            if (watch_closing) return;
        }
        pollfd pfd{c->fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(WATCH_POLL.count()));
        // An interrupted poll counts as a quiet one and goes on to the silence check.
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0) {
            if (redisBufferRead(c) != REDIS_OK) return;
            last_heard = Clock::now();
            pinged = false;
            // One read can bring several messages or part of one. The reader is emptied until it
            // gives null; an unfinished message stays in it for the next read.
            for (;;) {
                void* raw = nullptr;
                if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return;
                if (raw == nullptr) break;
                Reply r(static_cast<redisReply*>(raw));
                // "message", "+switch-master", "NAME OLD-IP OLD-PORT NEW-IP NEW-PORT"
                if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 || str(r->element[0]) != "message") continue;
                // For example "m old 6379 new 6380" gives the host new and the port 6380. A
                // sentinel can watch several masters, so the name has to match, and a port that is
                // no number stops the extraction and drops the message.
                std::istringstream words(str(r->element[2]));
                std::string name, old_host, old_port, host;
                int port = 0;
                if ((words >> name >> old_host >> old_port >> host >> port) && name == target.master &&
                    endpoint_ok({host, port}))
                    set_master(sentinel, RedisEndpoint{host, port});
            }
            continue;
        }
        const auto quiet = Clock::now() - last_heard;
        // Silence is measured from the last bytes of any kind. Past 5 s one PING goes out, and
        // `pinged` holds back further ones; an answer resets both, while silence past 10 s gives
        // this sentinel up.
        if (quiet > 2 * WATCH_PING) return;
        if (quiet > WATCH_PING && !pinged) {
            const char* argv[] = {"PING"};
            const size_t len[] = {4};
            redisAppendCommandArgv(c, 1, argv, len);
            if (redisBufferWrite(c, &done) != REDIS_OK) return;
            pinged = true;
        }
    }
}

// The thread is moved out under the lock, so a second call finds nothing to join. The shutdown
// wakes its poll, the notify its pause. The join has to come after the lock is released, because
// the watcher needs master_mutex to see the flag and leave.
void RedisKernel::Impl::stop_watch() {
    std::thread t;
    {
        std::lock_guard lk(master_mutex);
        watch_closing = true;
        if (watch_ctx) shutdown(watch_ctx->fd, SHUT_RDWR);
        t = std::move(sentinel_watch);
    }
    watch_cv.notify_all();
    if (t.joinable()) t.join();
}

void RedisKernel::Impl::connection_failed(const std::string& why) {
    std::vector<std::pair<redisContext*, uint64_t>> stale;
    {
        std::lock_guard lk(pool_mutex);
        // One broken connection condemns the idle ones too: they went to the same server. Those in
        // a call find out by themselves.
        stale.swap(idle);
    }
    for (auto& [c, epoch] : stale) redisFree(c);
    bool first;
    {
        std::lock_guard lk(state_mutex);
        // The first failure after a good connection counts a loss, reports and waits 100 ms.
        // Further ones double the wait: 200, 400, 800, 1600, then 2000 ms, or with sentinels 200,
        // 400, then 500 ms.
        first = !down;
        if (first) {
            down = true;
            losses.fetch_add(1);
            delay = BACKOFF_FIRST;
        } else {
            // Asking sentinels is cheap, and a failover is worth finding soon.
            delay = std::min(delay * 2, target.sentinels.empty() ? BACKOFF_MAX : SENTINEL_BACKOFF_MAX);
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

Clock::time_point RedisKernel::Impl::retry_time() {
    std::lock_guard lk(state_mutex);
    // While the connection is up, the clock's zero point is returned, a time already past, so
    // callers can compare with it without asking whether the server is down.
    return down ? next_attempt : Clock::time_point{};
}

// Hands out an idle connection if a live one is left, else makes a new one, on the caller's thread
// and without a lock. What it gives is listed in `busy` and must go back through release or
// discard exactly once.
redisContext* RedisKernel::Impl::acquire() {
    for (;;) {
        redisContext* c = nullptr;
        {
            std::lock_guard lk(pool_mutex);
            if (idle.empty()) break;
            c = idle.back().first;
            const uint64_t epoch = idle.back().second;
            idle.pop_back();
            // An idle connection has nothing to read: if it has, the server
            // closed it (a restart), and the command would be lost on it.
            pollfd pfd{c->fd, POLLIN | POLLRDHUP, 0};
            // A zero timeout makes this a mere look, short enough to do under the lock. Any event,
            // a hang-up or an error included, fails the test; the connection is freed and the next
            // idle one tried.
            if (poll(&pfd, 1, 0) == 0) {
                // Done under the same lock as the pop, so set_master finds the connection in one
                // of the two lists.
                busy[c] = epoch;
                return c;
            }
        }
        redisFree(c);
    }
    // Within the back-off no attempt is made, and the caller fails at once.
    if (Clock::now() < retry_time()) return nullptr;
    std::string why;
    uint64_t epoch = 0;
    redisContext* c = connect_one(&why, &epoch);
    if (c == nullptr) {
        connection_failed(why);
        return nullptr;
    }
    connection_ok();
    std::lock_guard lk(pool_mutex);
    busy[c] = epoch;
    return c;
}

void RedisKernel::Impl::release(redisContext* c) {
    uint64_t epoch = 0;
    {
        std::lock_guard lk(pool_mutex);
        if (auto it = busy.find(c); it != busy.end()) {
            epoch = it->second;
            busy.erase(it);
        }
    }
    // hiredis sets err for failures of the connection or the protocol, after which a context
    // cannot be used again. An error reply from the server does not set it, and such a connection
    // returns to the pool.
    if (c->err) {
        std::string why = c->errstr;
        redisFree(c);
        connection_failed(why);
        return;
    }
    if (!target.sentinels.empty()) {
        std::lock_guard lk(master_mutex);
        if (epoch != master_epoch) {
            // Made for a master that is no longer one.
            redisFree(c);
            return;
        }
    }
    std::lock_guard lk(pool_mutex);
    idle.emplace_back(c, epoch);
}

void RedisKernel::Impl::discard(redisContext* c) {
    {
        std::lock_guard lk(pool_mutex);
        busy.erase(c);
    }
    redisFree(c);
}

// Takes one connection for one call and gives it back on every path. Sizes go with the arguments,
// so they may hold any bytes, and argv points into `args`, which must stay unchanged until the
// answer is in.
Reply RedisKernel::Impl::command(const std::vector<std::string>& args, int* err, bool* noscript, bool changes) {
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
    if (counted) sent.fetch_add(1, std::memory_order_relaxed);
    const bool sync = changes && target.sync > 0;
    Reply r;
    long long replicas = -1;
    if (!sync) {
        r.reset(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), len.data())));
    } else {
        // WAIT goes with the call, in the same round trip: the call is told
        // it succeeded only once that many replicas have what it did.
        const std::string n = std::to_string(target.sync), ms = std::to_string(SYNC_TIMEOUT.count());
        const char* wait_argv[] = {"WAIT", n.c_str(), ms.c_str()};
        const size_t wait_len[] = {4, n.size(), ms.size()};
        // Both commands are queued; the first redisGetReply sends them together, and the answers
        // come in the same order.
        redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), len.data());
        redisAppendCommandArgv(c, 3, wait_argv, wait_len);
        void* raw = nullptr;
        if (redisGetReply(c, &raw) == REDIS_OK) {
            r.reset(static_cast<redisReply*>(raw));
            raw = nullptr;
            if (redisGetReply(c, &raw) == REDIS_OK) {
                Reply w(static_cast<redisReply*>(raw));
                if (w && w->type == REDIS_REPLY_INTEGER) replicas = w->integer;
            } else {
                // Without WAIT's answer nobody knows whether the replicas have the change, so the
                // call's own answer is dropped and it fails as unreachable.
                r.reset();
            }
        }
    }
    if (r && r->type == REDIS_REPLY_ERROR && !target.sentinels.empty() && str(r.get()).rfind("READONLY", 0) == 0) {
        // A master turned replica: ask the sentinels again, never write here.
        discard(c);
        master_lost(redis_shown_bytes(str(r.get())));
        *err = KN_ERR_UNREACHABLE;
        return nullptr;
    }
    // Given back before the answer is judged: an error reply leaves the connection sound, and if
    // it broke, release reports the loss, so the null case below needs no report of its own.
    release(c);
    // With sync = 2 and one replica the call fails. The count is part of the key, so 0 and 1 are
    // each told once. It is still -1 if WAIT did not answer with a number, and is then shown as 0.
    if (r && sync && r->type != REDIS_REPLY_ERROR && replicas < target.sync) {
        report_once("", "sync " + std::to_string(replicas),
                    "kernel " + shown + ": a change reached " + std::to_string(std::max(replicas, 0LL)) + " of the " +
                        std::to_string(target.sync) + " replicas asked for within " +
                        std::to_string(SYNC_TIMEOUT.count()) + " ms; the call fails (its change may stay)");
        *err = KN_ERR_UNREACHABLE;
        return nullptr;
    }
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
        // In a plain command args[1] is taken as the key to name. In a script call it is the hash
        // or the source, so those go on to the general report.
        if (text.rfind("WRONGTYPE", 0) == 0 && args.size() > 1 && args[0] != "EVALSHA" && args[0] != "EVAL") {
            *err = damage(args[1], "", "holds another kind of value than the kernel keeps there");
            return nullptr;
        }
        // The caller passes `noscript` when it can send the source instead; without it this is a
        // refusal like any other.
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

// A non-null result is an array with at least one element, which status() relies on when it reads
// the first without looking.
Reply RedisKernel::Impl::script(RedisScript s, std::vector<std::string> args, int* err) {
    // What a task, a tool or a bridge is told it has changed. Not what only
    // takes (a change wait, a mailbox read): failing that after it took
    // would lose what it took, where a replica without it hands it out again.
    const bool changes = counted && (s == RS_DEFINE || s == RS_REGISTER || s == RS_EXIT || s == RS_WRITE ||
                                     s == RS_FLAGS || (s == RS_MAILBOX && args.size() > 1 && args[1] == "write"));
    // The 0 says that no argument is a key, so the script sees all of them as ARGV, the prefix as
    // ARGV[1]. These are the SCRIPT_HEAD = 4 arguments that come before the script's own.
    args.insert(args.begin(), {"EVALSHA", sha[s], "0", prefix});
    bool noscript = false;
    Reply r = command(args, err, &noscript, changes);
    if (noscript) {
        // The server lost its script cache (a restart, a new master): EVAL loads it again.
        args[0] = "EVAL";
        args[1] = redis_script_source(s);
        // NOSCRIPT means nothing was run, so sending the call again cannot make its change twice.
        // The arguments from the 0 on are the same.
        r = command(args, err, nullptr, changes);
    }
    if (!r) return nullptr;
    if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) {
        report("kernel " + shown + ": unexpected answer");
        *err = KN_ERR_UNREACHABLE;
        return nullptr;
    }
    return r;
}

// Goes to connect_one directly and not through acquire: the back-off is not asked, and a failed
// connection is told to the caller in *why.
bool RedisKernel::Impl::load_scripts(std::string* why) {
    uint64_t epoch = 0;
    redisContext* c = connect_one(why, &epoch);
    if (c == nullptr) return false;
    {
        std::lock_guard lk(pool_mutex);
        busy[c] = epoch;
    }
    for (size_t i = 0; i < RS_COUNT; ++i) {
        const char* src = redis_script_source(static_cast<RedisScript>(i));
        const char* argv[] = {"SCRIPT", "LOAD", src};
        const size_t len[] = {6, 4, std::strlen(src)};
        // All scripts are queued and sent together, which costs one round trip instead of
        // RS_COUNT.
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
        // Answers come in the order of the commands, so the i-th is the hash of script i, which
        // script() sends with EVALSHA.
        sha[i] = str(r.get());
    }
    // After an early end, answers may still be unread on the connection, and the next call would
    // take them for its own; it is then closed and not pooled.
    if (ok) release(c);
    else discard(c);
    return ok;
}

// Opening and closing the Redis kernel, and what stays in the process: the
// platform variables, the last errors, the stop request and signals.
#include "redis/impl.h"

// Builds the kernel object with its background threads, takes it down again, and answers from
// memory what concerns only the tasks of this process. open loads the scripts as its test that the
// server answers, and only then starts threads on a raw Impl pointer, so the destructor has to
// stop them before impl_ is freed. The settings, the stop request and the signals are guarded by
// local_mutex; a change that must wake a waiter is made under it and followed by a notify on
// local_cv. Failures go through fail, whose -1 the caller returns, and last_error reads the code
// back by task id.
int RedisKernel::Impl::fail(int16_t id, int code) {
    if (id >= 0 && id < REDIS_MAX_TASKS) errors[id].store(code);
    return -1;
}

RedisKernel::RedisKernel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<RedisKernel> RedisKernel::open(const RedisTarget& target, std::string* error) {
    // A write to a server that has gone must fail the call, not end the
    // process: SIGPIPE is ignored unless the program handles it itself.
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
    auto impl = std::make_unique<Impl>();
    impl->target = target;
    impl->shown = redis_shown_url(target);
    // In a Redis Cluster only the part in braces is hashed, so all keys of one application share a
    // slot. With the name plant, mailbox 3 is tesmora:{plant}:mb:3.
    impl->prefix = "tesmora:{" + target.name + "}:";
    std::random_device rd;
    char host[64] = "";
    // One byte is held back so that the zeroed buffer stays terminated when a long host name is
    // cut.
    gethostname(host, sizeof host - 1);
    impl->host = host;
    // Identifies this kernel as a sender: on_message drops changes that carry its own token. The
    // random part tells apart two kernels opened by one process, or a process id used again.
    impl->token = std::string(host) + ":" + std::to_string(getpid()) + ":" + std::to_string(rd());
    std::string why;
    if (!impl->load_scripts(&why)) {
        if (error) *error = "cannot reach the kernel " + impl->shown + ": " + why;
        return nullptr;
    }
    auto k = std::unique_ptr<RedisKernel>(new RedisKernel(std::move(impl)));
    k->impl_->heartbeat = std::thread(&Impl::heartbeat_loop, k->impl_.get());
    if (!target.sentinels.empty()) k->impl_->sentinel_watch = std::thread(&Impl::watch_sentinels, k->impl_.get());
    return k;
}

RedisKernel::~RedisKernel() {
    kn_forget_stop_signals(this);
    {
        // Set under the mutex, so that a thread which tests closing and then waits on local_cv
        // cannot miss the notify between the two steps.
        std::lock_guard lk(impl_->local_mutex);
        impl_->closing = true;
    }
    impl_->local_cv.notify_all();
    if (impl_->heartbeat.joinable()) impl_->heartbeat.join();
    impl_->stop_watch();
    impl_->stop_subscriber();
}

const std::string& RedisKernel::shown_url() const { return impl_->shown; }

unsigned RedisKernel::damage_count() const { return impl_->damages.load(); }

uint64_t RedisKernel::commands_sent() const { return impl_->sent.load(); }

void RedisKernel::set_log(std::function<void(const std::string&)> log) {
    std::lock_guard lk(impl_->log_mutex);
    impl_->log = std::move(log);
}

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
    // A flagged tag is one member of the set, type * 65536 + index: type 2, index 5 is 131077. No
    // reply reads as not flagged.
    Reply r = impl_->command({"SISMEMBER", impl_->prefix + "chg:" + std::to_string(id),
                              std::to_string(uint32_t{tag.type} * 65536 + tag.index)}, &err);
    return r && num(r.get()) == 1;
}

int RedisKernel::blocked_waiters() const {
    std::lock_guard lk(impl_->local_mutex);
    return impl_->blocked;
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
        // A signal raised before the last one was fetched replaces it; there is no queue.
        it->second.signal_pending = true;
        it->second.signal = signal;
        impl_->cut_waits(&id);
    }
    impl_->local_cv.notify_all();
}

char* RedisKernel::get_env(const char* name, char* buf, int size) {
    std::lock_guard lk(impl_->local_mutex);
    return impl_->settings.get_env(name, buf, size);
}

int RedisKernel::last_error(int16_t id) {
    // Keeps the index within errors, and answers for the ids whose codes fail drops.
    if (id < 0 || id >= REDIS_MAX_TASKS) return KN_ERR_TASK;
    return impl_->errors[id].load();
}

int RedisKernel::get_signal(int16_t id) {
    {
        std::lock_guard lk(impl_->local_mutex);
        auto it = impl_->locals.find(id);
        if (it != impl_->locals.end()) {
            // Fetching takes the signal: the next call gets 0 until another is raised.
            int s = it->second.signal;
            it->second.signal = 0;
            return s;
        }
    }
    return test_term(id) < 0 ? -1 : 0;
}

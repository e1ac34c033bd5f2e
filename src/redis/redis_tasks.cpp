// The Redis kernel's task registrations: register, attach, exit, the
// heartbeat that keeps them alive and takes lost ids back, block counts.
#include "redis/impl.h"

void RedisKernel::Impl::heartbeat_loop() {
    counted = false;
    std::unique_lock lk(local_mutex);
    while (!closing) {
        local_cv.wait_for(lk, milliseconds(REDIS_HEARTBEAT_MS), [this] { return closing || beat_now; });
        if (closing) return;
        beat_now = false;
        lk.unlock();
        beat();
        lk.lock();
        ++beats;
        local_cv.notify_all();
    }
}

void RedisKernel::Impl::beat() {
    std::lock_guard b(beat_mutex);
    std::vector<std::string> args{token, std::to_string(REDIS_TASK_TTL_MS)};
    std::vector<int16_t> ids;
    {
        std::lock_guard lk(local_mutex);
        for (const auto& [id, t] : locals) {
            args.push_back(std::to_string(id));
            args.push_back(t.name);
            args.push_back(t.writer ? "1" : "0");
            ids.push_back(id);
        }
    }
    if (ids.empty()) return;
    int err = KN_OK;
    Reply r = script(RS_BEAT, std::move(args), &err);
    if (!r) return;
    if (r->elements == ids.size() + 2 && num(r->element[ids.size() + 1]) == 0) redefine();
    else if (table_stale.exchange(false)) refresh();
    publish_counts();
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

// Callers hold beat_mutex. The counters are read and turned into text under local_mutex, which
// keeps their owner from withdrawing the pointer halfway; the slow SET calls follow without the
// lock.
void RedisKernel::Impl::publish_counts() {
    std::vector<std::pair<int16_t, std::string>> texts;
    {
        std::lock_guard lk(local_mutex);
        for (const auto& [id, t] : locals) {
            if (t.counts == nullptr) continue;
            std::vector<KnBlockCounts> list;
            list.reserve(t.count_n);
            for (uint32_t i = 0; i < t.count_n; ++i) list.push_back(kn_counts_load(t.counts[i]));
            texts.emplace_back(id, redis_counts_text(list));
        }
    }
    for (auto& [id, text] : texts) {
        int err = KN_OK;
        // The key expires like a registration, so the counts of a process that stops beating
        // vanish by themselves. A failed SET is ignored because the next beat writes again.
        command({"SET", prefix + "counts:" + std::to_string(id), text, "PX", std::to_string(REDIS_TASK_TTL_MS)}, &err);
    }
}

// Rebuilds the server's tag table from the cached one. Arguments are collected under cache_mutex
// and sent after its release; each array adds five: name, type, dimensions, capacity and first.
// With no table loaded, or an empty one, there is nothing to send.
void RedisKernel::Impl::redefine() {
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

bool RedisKernel::Impl::is_lost(int16_t id) {
    // The atomic flag spares callers the lock as long as no id has ever been lost.
    if (!any_lost.load()) return false;
    std::lock_guard lk(local_mutex);
    // An id can be in both sets if it was registered here again; locals then wins.
    return lost.count(id) != 0 && locals.count(id) == 0;
}

std::vector<RedisTaskInfo> RedisKernel::tasks() const {
    int err = KN_OK;
    Reply r = impl_->script(RS_TASKS, {}, &err);
    std::vector<RedisTaskInfo> out;
    if (!r) return out;
    // Element 0 is the status, then come four elements per task: id, name, description, alive.
    // With 9 elements, i takes 1 and 5, and the bound drops an incomplete last group.
    for (size_t i = 1; i + 4 <= r->elements; i += 4) {
        RedisTaskInfo t;
        std::string why, id = str(r->element[i]);
        // A record with a bad id or name is reported and left out, whereas a bad description below
        // only empties that field.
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

std::string RedisKernel::task_name(int16_t id) const {
    if (id < 0 || id >= REDIS_MAX_TASKS) return {};
    int err = KN_OK;
    Reply r = impl_->command({"HGET", impl_->prefix + "tasks", std::to_string(id)}, &err);
    std::string name = r ? str(r.get()) : std::string();
    if (std::string why; !name.empty() && redis_check_name(name, why) != KN_OK) {
        impl_->damage(impl_->prefix + "tasks", std::to_string(id), why);
        name.clear();
    }
    // With no usable name on the server, or no reply at all, the name remembered in writer_names
    // is the fallback; if that is missing too, the result is empty.
    if (name.empty()) {
        std::lock_guard lk(impl_->local_mutex);
        if (auto it = impl_->writer_names.find(id); it != impl_->writer_names.end()) name = it->second;
    }
    return name;
}

int16_t RedisKernel::register_task(const char* task_name, const char* description, const char*, const char*,
                                   const char*) {
    return impl_->register_as(task_name, description, false);
}

int16_t RedisKernel::register_writer(const char* name, const char* description) {
    return impl_->register_as(name, description, true);
}

int16_t RedisKernel::Impl::register_as(const char* task_name, const char* description, bool writer) {
    {
        std::lock_guard lk(local_mutex);
        if (refuse_registration) return -1;
    }
    if (task_name == nullptr || task_name[0] == '\0') return -1;
    std::string dead;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int err = KN_OK;
        Reply r = script(RS_REGISTER, {task_name, description ? description : "", token,
                                       std::to_string(REDIS_TASK_TTL_MS), std::to_string(REDIS_MAX_TASKS), dead,
                                       writer ? "1" : "0"},
                         &err);
        if (!r || r->elements < 2) return -1;
        if (status(r) == 0) {
            auto id = static_cast<int16_t>(num(r->element[1]));
            {
                std::lock_guard lk(local_mutex);
                locals[id] = LocalTask{task_name, writer};
                locals[id].losses_seen = losses.load();
                lost.erase(id);
            }
            errors[id].store(KN_OK);
            // The heartbeat fetches the table as it stands now, to define it
            // again should the server lose it.
            table_stale = true;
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
        if (attempt == 0 && this->host == host && p > 0 && kill(static_cast<pid_t>(p), 0) != 0 && errno == ESRCH) {
            report("kernel " + shown + ": task " + task_name + " of process " + pid + " on " + host +
                   " is dead; taken over");
            dead = owner;
            continue;
        }
        report("kernel " + shown + ": task " + task_name + " already runs (id " + std::to_string(num(r->element[1])) +
               ", process " + pid + " on " + host + ")");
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
        // One number carries both halves of a tag reference: 131077 is 2 * 65536 + 5 and gives {2,
        // 5}. A negative or absent element becomes NO_TAG.
        long long m = i + 1 < r->elements ? num(r->element[i + 1]) : -1;
        *refs[i] = m < 0 ? NO_TAG : TagRef{static_cast<uint16_t>(m >> 16), static_cast<uint16_t>(m & 0xFFFF)};
    }
    impl_->settings.fill_attach(*record);
    return 0;
}

int RedisKernel::test_term(int16_t id) {
    {
        std::lock_guard lk(impl_->local_mutex);
        // Tasks of this process are answered from memory, without a server call, so polling stays
        // cheap and works while the server is away.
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
    // Holding off the beat matters: one already under way has this id in its snapshot and could
    // restore the registration just after RS_EXIT removed it.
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

// Stores the caller's pointer, not a copy, and every later beat reads through it. The array must
// therefore outlive the registration or be replaced by another call; a null pointer with n 0 stops
// the publishing.
int RedisKernel::publish_counts(int16_t id, const KnBlockCounts* counts, uint32_t n) {
    if (n > 0 && counts == nullptr) return impl_->fail(id, KN_ERR_ARG);
    {
        std::lock_guard b(impl_->beat_mutex);
        std::lock_guard lk(impl_->local_mutex);
        auto it = impl_->locals.find(id);
        if (it == impl_->locals.end()) return impl_->fail(id, KN_ERR_TASK);
        it->second.counts = counts;
        it->second.count_n = n;
    }
    // Seen at once, not only after the next beat.
    std::lock_guard b(impl_->beat_mutex);
    impl_->publish_counts();
    return 0;
}

std::vector<KnTaskCounts> RedisKernel::block_counts() const {
    std::vector<KnTaskCounts> out;
    std::vector<RedisTaskInfo> live = tasks();
    std::vector<std::string> args{"MGET"};
    std::vector<std::string> names;
    for (const RedisTaskInfo& t : live) {
        if (!t.alive) continue;
        args.push_back(impl_->prefix + "counts:" + std::to_string(t.id));
        // names runs parallel to the keys, as MGET answers in key order. A task without published
        // counts comes back as nil and is skipped by the string test below.
        names.push_back(t.name);
    }
    if (names.empty()) return out;
    int err = KN_OK;
    Reply r = impl_->command(args, &err);
    if (!r || r->type != REDIS_REPLY_ARRAY) return out;
    for (size_t i = 0; i < r->elements && i < names.size(); ++i) {
        if (r->element[i]->type != REDIS_REPLY_STRING) continue;
        for (const KnBlockCounts& c : redis_decode_counts(str(r->element[i]))) out.push_back({names[i], c});
    }
    return out;
}

// The embedded kernel's tasks: registration, attach, signals, stop and the
// published block counts.
#include "embedded/impl.h"

EmbeddedKernel::EmbeddedKernel() : impl_(std::make_unique<Impl>()) {}

EmbeddedKernel::~EmbeddedKernel() { kn_forget_stop_signals(this); }

void EmbeddedKernel::set_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(impl_->mutex);
    impl_->settings.env[name] = value;
}

void EmbeddedKernel::set_attach(const std::string& flapp, const std::string& flbin,
                                const std::string& cmdline) {
    std::lock_guard lock(impl_->mutex);
    impl_->settings.flapp = flapp;
    impl_->settings.flbin = flbin;
    impl_->settings.cmdline = cmdline;
}

// The wake set is gathered while the mutex is held but handed to notify() after it is released, so
// woken threads do not run straight into a lock this thread still holds.
void EmbeddedKernel::request_stop() {
    uint64_t wake = 0;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop = true;
        impl_->wake_all();
        wake = impl_->take_wake();
    }
    impl_->notify(wake);
}

bool EmbeddedKernel::stop_requested() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stop;
}

// One slot holds the signal, so a second signal raised before get_signal() replaces the first. The
// early return also keeps an id without a task from indexing wakeup.
void EmbeddedKernel::raise_signal(int16_t id, int signal) {
    {
        std::lock_guard lock(impl_->mutex);
        Task* t = impl_->task(id);
        if (t == nullptr) return;
        t->signal_pending = true;
        t->signal = signal;
    }
    impl_->wakeup[id].notify_all();
}

void EmbeddedKernel::refuse_registration(bool refuse) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_registration = refuse;
}

void EmbeddedKernel::refuse_attach(bool refuse) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_attach = refuse;
}

std::string EmbeddedKernel::task_name(int16_t id) const {
    std::lock_guard lock(impl_->mutex);
    if (id < 0 || id >= EMBEDDED_MAX_TASKS || !impl_->tasks[id].used) return {};
    return impl_->tasks[id].name;
}

char* EmbeddedKernel::get_env(const char* name, char* buf, int size) {
    std::lock_guard lock(impl_->mutex);
    return impl_->settings.get_env(name, buf, size);
}

int16_t EmbeddedKernel::register_task(const char* task_name, const char* description,
                                      const char* /*flname*/, const char* /*fldomain*/,
                                      const char* /*fluser*/) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->refuse_registration || task_name == nullptr || task_name[0] == '\0') return -1;
    int16_t id = -1;
    // The lowest free slot wins, so the id of a task that has exited is given out again. A full
    // table returns -1 and creates no tags.
    for (int16_t i = 0; i < EMBEDDED_MAX_TASKS; ++i) {
        if (!impl_->tasks[i].used) {
            id = i;
            break;
        }
    }
    if (id < 0) return -1;
    std::string name = task_name;
    // The task's standard tags; an application may have declared them itself.
    impl_->create(name + "_RUN", TT_DIGITAL, {}, 0);
    impl_->create(name + "_STATUS", TT_ANALOG, {}, 0);
    impl_->create(name + "_MSG", TT_MESSAGE, {}, EMBEDDED_TASK_MSG_CAPACITY);
    Task& t = impl_->tasks[id];
    // Clears what an earlier task left in the slot, including the error that exit_task() keeps
    // there.
    t = Task{};
    t.used = true;
    t.name = std::move(name);
    t.description = description != nullptr ? description : "";
    // Must follow the three create() calls above: the flag words are sized from the current tag
    // counts, which by then cover the standard tags.
    for (uint16_t ty = 0; ty < TT_COUNT; ++ty) t.flags[ty].assign(words_for(impl_->count[ty]), 0);
    // One bit per id in a 64-bit mask, so EMBEDDED_MAX_TASKS must not exceed 64. The 64-bit one
    // matters, as a plain int could not be shifted that far.
    impl_->registered |= uint64_t{1} << id;
    return id;
}

int EmbeddedKernel::attach(int16_t id, AttachRecord* record) {
    std::lock_guard lock(impl_->mutex);
    Task* t = impl_->task(id);
    if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (record == nullptr) return impl_->fail(id, KN_ERR_ARG);
    if (impl_->refuse_attach) return impl_->fail(id, KN_ERR_ATTACH);
    // An application may have declared such a name with another type. The record then gets NO_TAG
    // for it, and the attach still succeeds.
    auto standard = [&](const char* suffix, uint16_t type) {
        auto ref = impl_->lookup(t->name + suffix);
        return ref && ref->type == type ? *ref : NO_TAG;
    };
    record->run_tag = standard("_RUN", TT_DIGITAL);
    record->status_tag = standard("_STATUS", TT_ANALOG);
    record->msg_tag = standard("_MSG", TT_MESSAGE);
    impl_->settings.fill_attach(*record);
    return 0;
}

int EmbeddedKernel::test_term(int16_t id) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    return impl_->stop ? 1 : 0;
}

int EmbeddedKernel::exit_task(int16_t id) {
    {
        std::lock_guard lock(impl_->mutex);
        Task* t = impl_->task(id);
        if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
        // The error outlives the reset, so last_error() can still report it for an id that has
        // exited.
        int error = t->error;
        *t = Task{};
        t->error = error;
        impl_->registered &= ~(uint64_t{1} << id);
        impl_->indexed &= ~(uint64_t{1} << id);
    }
    // A wait of that id still blocked ends with KN_ERR_TASK.
    impl_->wakeup[id].notify_all();
    return 0;
}

// Keeps the pointer, not a copy: the caller's array must stay alive until the task publishes
// another one or exits. Null with n = 0 withdraws the counts.
int EmbeddedKernel::publish_counts(int16_t id, const KnBlockCounts* counts, uint32_t n) {
    std::lock_guard lock(impl_->mutex);
    Task* t = impl_->task(id);
    if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (n > 0 && counts == nullptr) return impl_->fail(id, KN_ERR_ARG);
    t->counts = counts;
    t->count_n = n;
    return 0;
}

// Holding the mutex throughout keeps exit_task() and publish_counts() from changing a task's
// pointer or length while its array is read.
std::vector<KnTaskCounts> EmbeddedKernel::block_counts() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<KnTaskCounts> out;
    for (const Task& t : impl_->tasks)
        if (t.used)
            for (uint32_t i = 0; i < t.count_n; ++i) out.push_back({t.name, kn_counts_load(t.counts[i])});
    return out;
}

int EmbeddedKernel::last_error(int16_t id) {
    std::lock_guard lock(impl_->mutex);
    // Checks the range alone, not whether the slot is in use, so that an exited task's error stays
    // readable.
    if (id < 0 || id >= EMBEDDED_MAX_TASKS) return KN_ERR_TASK;
    return impl_->tasks[id].error;
}

// Reading takes the signal: a second call returns 0 until another one is raised.
int EmbeddedKernel::get_signal(int16_t id) {
    std::lock_guard lock(impl_->mutex);
    Task* t = impl_->task(id);
    if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
    int s = t->signal;
    t->signal = 0;
    return s;
}

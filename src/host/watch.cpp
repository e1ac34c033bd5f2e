#include "host/watch.h"

#include <fmt/format.h>

#include <atomic>

#include "host/output.h"

namespace {

constexpr const char* TYPE_NAMES[TT_COUNT] = {"digital", "analog", "float", "message", "long", "mailbox", "int64", "uint64"};

std::string quote_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string mailbox_text(uint32_t n) { return fmt::format("{} message{}", n, n == 1 ? "" : "s"); }

}  // namespace

bool host_glob_match(std::string_view p, std::string_view s) {
    // Iterative matching with one backtrack point: linear in practice, never
    // exponential on patterns with many stars.
    size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
            ++pi;
            ++si;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

const char* host_tag_type_name(uint16_t type) { return type < TT_COUNT ? TYPE_NAMES[type] : "?"; }

std::string host_value_text(const KnValue& v) {
    if (auto* i = std::get_if<int16_t>(&v)) return std::to_string(*i);
    if (auto* l = std::get_if<int32_t>(&v)) return std::to_string(*l);
    if (auto* l = std::get_if<int64_t>(&v)) return std::to_string(*l);
    if (auto* l = std::get_if<uint64_t>(&v)) return std::to_string(*l);
    if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    return quote_text(std::get<std::string>(v));
}

std::string host_value_text(const KernelDirectory& kernel, TagRef tag) {
    uint16_t type = kernel.tag_type(tag);
    if (type == TAG_NONE) return "";
    if (type == TT_MAILBOX) return mailbox_text(kernel.mailbox_count(tag));
    auto v = kernel.peek(tag);
    return v ? host_value_text(*v) : "";
}

HostLineSink host_stdout_sink() {
    return [](const std::string& line) { host_stdout().line(line); };
}

HostLineSink host_stdout_answers(std::function<bool()> give_up) {
    return [give_up = std::move(give_up)](const std::string& line) { host_stdout().line_waiting(line, give_up); };
}

// ---------------------------------------------------------------------------
// ChangeHub
// ---------------------------------------------------------------------------

struct ChangeHub::State {
    using Entry = std::pair<uint64_t, std::shared_ptr<const Listener>>;
    using List = std::vector<Entry>;
    // Installing and removing the kernel's observer, one at a time. Removing
    // waits for the kernel's thread to leave the observer, so the observer
    // takes no lock at all: a write reads the current list with one atomic
    // load, and counts itself in `calls` while it uses it.
    std::mutex install;
    // Replaced, never changed in place; a list replaced is freed once no
    // write is seen under way (guarded by install).
    std::atomic<const List*> listeners;
    std::unique_ptr<const List> current = std::make_unique<const List>();
    std::vector<std::unique_ptr<const List>> retired;
    std::atomic<uint32_t> calls{0};
    uint64_t next = 1;
    bool installed = false;  // guarded by install

    State() { listeners.store(current.get()); }

    void hear(const KnChangeBatch& batch) {
        calls.fetch_add(1);
        const List* list = listeners.load();
        for (const auto& e : *list) (*e.second)(batch);
        calls.fetch_sub(1);
    }

    // Puts `next` in place of the current list; the caller holds install.
    void replace(std::unique_ptr<const List> next) {
        listeners.store(next.get());
        retired.push_back(std::move(current));
        current = std::move(next);
        // A write that counted itself after the store reads the new list; when
        // none is counted, none still holds an old one.
        if (calls.load() == 0) retired.clear();
    }
};

ChangeHub::ChangeHub(KernelDirectory& kernel) : kernel_(kernel), state_(std::make_shared<State>()) {}

ChangeHub::~ChangeHub() {
    std::lock_guard in(state_->install);
    if (state_->installed) kernel_.set_change_observer(nullptr);
    state_->installed = false;
}

uint64_t ChangeHub::add(Listener listener) {
    std::lock_guard in(state_->install);
    auto next = std::make_unique<State::List>(*state_->current);
    const uint64_t id = state_->next++;
    next->emplace_back(id, std::make_shared<const Listener>(std::move(listener)));
    state_->replace(std::move(next));
    if (!state_->installed) {
        state_->installed = true;
        // The observer holds the state: a write under way may outlive the hub.
        kernel_.set_change_observer([st = state_](const KnChangeBatch& batch) { st->hear(batch); });
    }
    return id;
}

void ChangeHub::remove(uint64_t id) {
    std::lock_guard in(state_->install);
    auto next = std::make_unique<State::List>();
    for (const auto& e : *state_->current)
        if (e.first != id) next->push_back(e);
    if (next->size() == state_->current->size()) return;
    const bool empty = next->empty();
    state_->replace(std::move(next));
    // The kernel waits here for its thread, which may be inside the observer:
    // the observer takes no lock, so it leaves.
    if (empty && state_->installed) {
        state_->installed = false;
        kernel_.set_change_observer(nullptr);
    }
}

// ---------------------------------------------------------------------------
// Watch
// ---------------------------------------------------------------------------

struct Watch::State {
    struct Change {
        std::string name;
        std::string value;
        std::string writer;
        bool changed = true;
    };
    State(KernelDirectory& k, std::string p, HostLineSink s, bool w)
        : kernel(k), pattern(std::move(p)), sink(std::move(s)), writes(w) {}
    KernelDirectory& kernel;
    const std::string pattern;
    const HostLineSink sink;
    const bool writes;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Change> queue;
    std::unordered_map<uint32_t, bool> matches;  // by (type << 16 | index)
    uint64_t lost = 0;
    bool stopped = false;
};

Watch::Watch(ChangeHub& hub, std::string pattern, HostLineSink sink, bool writes)
    : hub_(hub), state_(std::make_shared<State>(hub.kernel(), std::move(pattern), std::move(sink), writes)) {}

Watch::Watch(KernelDirectory& kernel, std::string pattern, HostLineSink sink, bool writes)
    : own_hub_(std::make_unique<ChangeHub>(kernel)), hub_(*own_hub_),
      state_(std::make_shared<State>(kernel, std::move(pattern), std::move(sink), writes)) {}

Watch::~Watch() { stop(); }

void Watch::start() {
    if (started_) return;
    started_ = true;
    thread_ = std::thread(&Watch::run, state_);
    std::shared_ptr<State> st = state_;
    listener_ = hub_.add([st](TagRef tag, int16_t writer, bool changed, const KnValue& value) {
        observe(st, tag, writer, changed, value);
    });
}

void Watch::stop() {
    if (!started_) return;
    started_ = false;
    hub_.remove(listener_);
    {
        std::lock_guard lk(state_->mutex);
        state_->stopped = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Watch::observe(const std::shared_ptr<State>& st, TagRef tag, int16_t writer, bool changed,
                    const KnValue& value) {
    if (!changed && !st->writes) return;
    const uint32_t key = (uint32_t{tag.type} << 16) | tag.index;
    bool match;
    {
        std::lock_guard lk(st->mutex);
        if (st->stopped) return;
        auto it = st->matches.find(key);
        if (it != st->matches.end()) {
            match = it->second;
        } else {
            match = host_glob_match(st->pattern, st->kernel.tag_name(tag));
            st->matches.emplace(key, match);
        }
    }
    if (!match) return;
    // The value this write left, as the kernel took it with the write: a
    // later write does not show in its place.
    std::string text;
    if (tag.type == TT_MAILBOX)
        text = mailbox_text(std::holds_alternative<int32_t>(value) ? static_cast<uint32_t>(std::get<int32_t>(value)) : 0);
    else
        text = host_value_text(value);
    State::Change c{st->kernel.tag_name(tag), std::move(text), st->kernel.task_name(writer), changed};
    if (c.writer.empty()) c.writer = writer < 0 ? "kernel" : fmt::format("task {}", writer);
    {
        std::lock_guard lk(st->mutex);
        if (st->stopped) return;
        if (st->queue.size() >= QUEUE_LIMIT) {
            ++st->lost;
            return;
        }
        st->queue.push_back(std::move(c));
    }
    st->cv.notify_one();
}

void Watch::run(const std::shared_ptr<State>& st) {
    std::unique_lock lk(st->mutex);
    for (;;) {
        st->cv.wait(lk, [&] { return st->stopped || !st->queue.empty() || st->lost != 0; });
        std::deque<State::Change> batch;
        batch.swap(st->queue);
        uint64_t lost = st->lost;
        st->lost = 0;
        bool done = st->stopped;
        lk.unlock();
        for (const auto& c : batch)
            st->sink("watch " + c.name + " = " + c.value + " (by " + c.writer + (c.changed ? ")" : ", unchanged)"));
        if (lost != 0) st->sink(fmt::format("watch: {} more changes not shown (output too slow)", lost));
        lk.lock();
        if (done && st->queue.empty()) return;
    }
}

#include "host/watch.h"

#include <cstdio>

#include <fmt/format.h>

namespace {

constexpr const char* TYPE_NAMES[TT_COUNT] = {"digital", "analog", "float", "message", "long", "mailbox"};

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

bool kn_glob_match(std::string_view p, std::string_view s) {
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

const char* kn_tag_type_name(uint16_t type) { return type < TT_COUNT ? TYPE_NAMES[type] : "?"; }

std::string kn_value_text(const KnValue& v) {
    if (auto* i = std::get_if<int16_t>(&v)) return std::to_string(*i);
    if (auto* l = std::get_if<int32_t>(&v)) return std::to_string(*l);
    if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    return quote_text(std::get<std::string>(v));
}

std::string kn_value_text(const KernelDirectory& kernel, TagRef tag) {
    uint16_t type = kernel.tag_type(tag);
    if (type == TAG_NONE) return "";
    if (type == TT_MAILBOX) return mailbox_text(kernel.mailbox_count(tag));
    auto v = kernel.peek(tag);
    return v ? kn_value_text(*v) : "";
}

KnLineSink kn_stdout_sink() {
    return [](const std::string& line) {
        std::string l = line + "\n";
        // One call per line: lines of several threads never mix.
        std::fwrite(l.data(), 1, l.size(), stdout);
        std::fflush(stdout);
    };
}

struct Watch::State {
    struct Change {
        std::string name;
        std::string value;
        std::string writer;
    };
    State(KernelDirectory& k, std::string p, KnLineSink s)
        : kernel(k), pattern(std::move(p)), sink(std::move(s)) {}
    KernelDirectory& kernel;
    const std::string pattern;
    const KnLineSink sink;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Change> queue;
    std::unordered_map<uint32_t, bool> matches;  // by (type << 16 | index)
    uint64_t lost = 0;
    bool stopped = false;
};

Watch::Watch(KernelDirectory& kernel, std::string pattern, KnLineSink sink)
    : kernel_(kernel), state_(std::make_shared<State>(kernel, std::move(pattern), std::move(sink))) {}

Watch::~Watch() { stop(); }

void Watch::start() {
    if (started_) return;
    started_ = true;
    thread_ = std::thread(&Watch::run, state_);
    std::shared_ptr<State> st = state_;
    kernel_.set_change_observer([st](TagRef tag, int16_t writer) { observe(st, tag, writer); });
}

void Watch::stop() {
    if (!started_) return;
    kernel_.set_change_observer(nullptr);
    {
        std::lock_guard lk(state_->mutex);
        state_->stopped = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Watch::observe(const std::shared_ptr<State>& st, TagRef tag, int16_t writer) {
    const uint32_t key = (uint32_t{tag.type} << 16) | tag.index;
    bool match;
    {
        std::lock_guard lk(st->mutex);
        if (st->stopped) return;
        auto it = st->matches.find(key);
        if (it != st->matches.end()) {
            match = it->second;
        } else {
            match = kn_glob_match(st->pattern, st->kernel.tag_name(tag));
            st->matches.emplace(key, match);
        }
    }
    if (!match) return;
    // The value right after the write, taken here so that a later write does
    // not hide this one.
    State::Change c{st->kernel.tag_name(tag), kn_value_text(st->kernel, tag), st->kernel.task_name(writer)};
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
        for (const auto& c : batch) st->sink("watch " + c.name + " = " + c.value + " (by " + c.writer + ")");
        if (lost != 0) st->sink(fmt::format("watch: {} more changes not shown (output too slow)", lost));
        lk.lock();
        if (done && st->queue.empty()) return;
    }
}

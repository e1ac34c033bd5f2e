#include "host/output.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

struct LineOutput::State {
    State(int f, size_t l) : fd(f), limit(l == 0 ? 1 : l) {}
    const int fd;
    const size_t limit;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> queue;
    uint64_t queued = 0;       // lines queued so far
    uint64_t written = 0;      // of those, lines the writer is done with
    uint64_t dropped = 0;      // lines dropped so far
    uint64_t unreported = 0;   // dropped lines not yet reported
    bool stop = false;
    bool gone = false;         // the output failed: nothing more is written
    bool exited = false;
    bool writing = false;      // a batch (maybe with the count of dropped lines) is being written
    std::function<void()> before, after;
    std::timed_mutex batch;    // held while a batch is written
};

LineOutput::LineOutput(int fd, size_t limit) : state_(std::make_shared<State>(fd, limit)) {
    // Detached: a writer blocked on an output nobody reads must not hold up
    // the end of the program. It keeps the state alive while it runs.
    std::thread(&LineOutput::run, state_).detach();
}

LineOutput::~LineOutput() {
    flush(FLUSH_LIMIT);
    {
        std::lock_guard lk(state_->mutex);
        state_->stop = true;
    }
    state_->cv.notify_all();
}

LineOutput::Push LineOutput::push(std::string_view text, size_t limit) {
    {
        std::lock_guard lk(state_->mutex);
        if (state_->gone || state_->stop) return Push::closed;
        if (state_->queue.size() >= limit) return Push::full;
        std::string l;
        l.reserve(text.size() + 1);
        l.append(text);
        l += '\n';
        state_->queue.push_back(std::move(l));
        ++state_->queued;
    }
    state_->cv.notify_all();
    return Push::queued;
}

void LineOutput::line(std::string_view text) {
    if (push(text, state_->limit) != Push::full) return;
    std::lock_guard lk(state_->mutex);
    ++state_->dropped;
    ++state_->unreported;
}

void LineOutput::last_line(std::string_view text) {
    if (push(text, state_->limit + LAST_RESERVE) != Push::full) return;
    std::lock_guard lk(state_->mutex);
    ++state_->dropped;
    ++state_->unreported;
}

bool LineOutput::line_waiting(std::string_view text, const std::function<bool()>& give_up) {
    constexpr std::chrono::milliseconds ASK_EVERY{20};
    for (;;) {
        Push p = push(text, state_->limit);
        if (p != Push::full) return p == Push::queued;
        {
            // Woken by each batch the writer takes.
            std::unique_lock lk(state_->mutex);
            state_->cv.wait_for(lk, ASK_EVERY, [&] {
                return state_->queue.size() < state_->limit || state_->gone || state_->stop;
            });
        }
        if (give_up()) {
            std::lock_guard lk(state_->mutex);
            ++state_->dropped;
            ++state_->unreported;
            return false;
        }
    }
}

bool LineOutput::flush(std::chrono::milliseconds limit) {
    std::unique_lock lk(state_->mutex);
    const uint64_t target = state_->queued;
    return state_->cv.wait_for(lk, limit, [&] {
        return (state_->written >= target && state_->unreported == 0 && !state_->writing) || state_->gone ||
               state_->exited;
    });
}

uint64_t LineOutput::dropped() const {
    std::lock_guard lk(state_->mutex);
    return state_->dropped;
}

bool LineOutput::set_batch_hooks(std::function<void()> before, std::function<void()> after,
                                 std::chrono::milliseconds limit) {
    std::unique_lock batch(state_->batch, std::defer_lock);
    if (!batch.try_lock_for(limit)) return false;
    state_->before = std::move(before);
    state_->after = std::move(after);
    return true;
}

bool LineOutput::guard(std::chrono::milliseconds limit, const std::function<void()>& f) {
    std::unique_lock batch(state_->batch, std::defer_lock);
    if (!batch.try_lock_for(limit)) return false;
    f();
    return true;
}

namespace {
// Writes all of `text`; false when the output failed.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}
}  // namespace

void LineOutput::run(const std::shared_ptr<State>& st) {
    // A closed pipe must fail the write, not end the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::unique_lock lk(st->mutex);
    for (;;) {
        st->cv.wait(lk, [&] { return st->stop || !st->queue.empty() || st->unreported != 0; });
        if (st->queue.empty() && st->unreported == 0) break;
        std::deque<std::string> batch;
        batch.swap(st->queue);
        const uint64_t lost = st->unreported;
        st->unreported = 0;
        const uint64_t done = st->queued;
        st->writing = true;
        lk.unlock();
        // The lines dropped came after those of the batch (the queue was full).
        std::string text;
        for (const std::string& l : batch) text += l;
        if (lost != 0)
            text += fmt::format("output: {} line{} dropped (the output was not read)\n", lost, lost == 1 ? "" : "s");
        bool ok;
        {
            std::lock_guard guard(st->batch);
            if (st->before) st->before();
            ok = write_all(st->fd, text);
            if (st->after) st->after();
        }
        lk.lock();
        st->written = done;
        st->writing = false;
        if (!ok) {
            st->gone = true;
            st->queue.clear();
        }
        st->cv.notify_all();
        if (st->gone) break;
    }
    st->exited = true;
    st->cv.notify_all();
}

LineOutput& host_stdout() {
    // Never destroyed: its writer may still be blocked when the process ends.
    // What is queued when a program returns from main or calls exit is still
    // written (within FLUSH_LIMIT), whichever program it is.
    static LineOutput* const out = [] {
        auto* o = new LineOutput(STDOUT_FILENO);
        std::atexit([] { host_stdout().flush(LineOutput::FLUSH_LIMIT); });
        return o;
    }();
    return *out;
}

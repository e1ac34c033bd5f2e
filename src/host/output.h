// The console's output: every line of the task, the watch and the console
// goes through one bounded queue that a thread of its own writes to a file
// descriptor (standard output). The task and the watch never wait for the
// output: when nobody reads it the queue fills, their further lines are
// dropped and counted, and their number is reported once the output moves
// again. The console's answers wait for room instead, and the last lines of
// a run are kept past the limit. An output that is gone (a closed pipe)
// drops everything quietly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class LineOutput {
public:
    // Lines queued and not yet written before new ones are dropped.
    static constexpr size_t QUEUE_LIMIT = 4096;
    // Lines a full queue still takes with last_line.
    static constexpr size_t LAST_RESERVE = 64;

    explicit LineOutput(int fd, size_t limit = QUEUE_LIMIT);
    // Writes what is queued for at most FLUSH_LIMIT; a writer still blocked
    // then is left behind (it ends when the output moves or the process ends).
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    static constexpr std::chrono::milliseconds FLUSH_LIMIT{500};
    // How long the end of a run waits for a slow reader to take its last lines.
    static constexpr std::chrono::milliseconds END_LIMIT{5000};

    // Queues one line; its line end is added. Never blocks on the output;
    // dropped and counted when the queue is full.
    void line(std::string_view text);
    // The same for a line that must not be lost (the report of a run's
    // end) from a thread that must not wait: a full queue takes up to
    // LAST_RESERVE such lines more.
    void last_line(std::string_view text);
    // Queues a line once the queue has room (a console's answer), waiting as
    // long as the output takes; false, the line dropped, when `give_up` says
    // so first (asked every few milliseconds).
    bool line_waiting(std::string_view text, const std::function<bool()>& give_up);
    // Waits until everything queued so far, and the count of what was
    // dropped, is written, at most `limit`; false when the output did not
    // take it in time.
    bool flush(std::chrono::milliseconds limit);
    // Lines dropped so far because the queue was full.
    uint64_t dropped() const;

    // Called on the writing thread around each batch of lines (a terminal's
    // line editor hides and redraws its prompt there); both run under one
    // lock that `guard` lets other threads take. False (nothing changed)
    // when a batch did not end within `limit`.
    bool set_batch_hooks(std::function<void()> before, std::function<void()> after,
                         std::chrono::milliseconds limit = std::chrono::seconds(1));
    // Runs `f` while no batch is being written; false (f not run) when no
    // batch ended within `limit`.
    bool guard(std::chrono::milliseconds limit, const std::function<void()>& f);

private:
    struct State;
    static void run(const std::shared_ptr<State>& st);
    enum class Push { queued, full, closed };
    // Queues the line unless `limit` lines are queued already.
    Push push(std::string_view text, size_t limit);
    std::shared_ptr<State> state_;
};

// The process's standard output as one LineOutput, made on first use and
// kept to the end of the process.
LineOutput& host_stdout();

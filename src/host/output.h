// The console's output: every line of the task, the watch and the console
// goes through one bounded queue that a thread of its own writes to a file
// descriptor (standard output). Whoever adds a line never waits for the
// output: when nobody reads it the queue fills, further lines are dropped and
// counted, and their number is reported once the output moves again. An
// output that is gone (a closed pipe) drops everything quietly.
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

    explicit LineOutput(int fd, size_t limit = QUEUE_LIMIT);
    // Writes what is queued for at most FLUSH_LIMIT; a writer still blocked
    // then is left behind (it ends when the output moves or the process ends).
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    static constexpr std::chrono::milliseconds FLUSH_LIMIT{500};

    // Queues one line; its line end is added. Never blocks on the output.
    void line(std::string_view text);
    // Waits until everything queued so far is written, at most `limit`;
    // false when the output did not take it in time.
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
    std::shared_ptr<State> state_;
};

// The process's standard output as one LineOutput, made on first use and
// kept to the end of the process.
LineOutput& host_stdout();

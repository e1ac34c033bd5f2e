// The front end's console: commands that read and change tags while the task
// runs (get, set, list, until), show a partner's device memory (mem), wait,
// and stop the task (quit), from a script file and from standard input; the
// --watch and --for options. Everything here runs on threads of its own,
// never on the task's: a change made here reaches the task through the
// kernel as a change by another task ("CONSOLE").
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/directory.h"
#include "partner/partner.h"
#include "host/watch.h"

struct ConsoleOptions {
    bool watch = false;
    std::string watch_pattern = "*";
    std::string script;              // "" = none
    std::optional<double> run_for;   // --for SECONDS
};

// Name under which console writes reach the kernel.
constexpr const char* KN_CONSOLE_TASK = "CONSOLE";

// Takes --watch [PATTERN], --watch=PATTERN, --script FILE, --for SECONDS
// (and their =VALUE forms) out of `args`, leaving everything else in order;
// nothing after "--" is looked at. 0, or 2 with a one-line *error.
int kn_console_take_options(std::vector<std::string>& args, ConsoleOptions& out, std::string* error);
// The options' lines for --help.
std::string kn_console_usage();

// Parses a value for a tag of `type` as `set` takes it: digital 0 or 1,
// analog -32768..32767, long a 32-bit integer, float a number, message the
// text (surrounding quotes optional) of at most `capacity` characters.
// nullopt with *error when it does not fit.
std::optional<KnValue> kn_console_parse_value(uint16_t type, std::string_view text, uint16_t capacity,
                                              std::string* error);

// The command interpreter. Thread-safe towards the kernel; one caller at a time.
class Console {
public:
    Console(KernelDirectory& kernel, PartnerSet* partners, KnLineSink sink);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Runs one command line; writes its result lines to the sink, an error
    // as one line beginning with "error:". False after `quit` (the kernel is
    // then asked to stop) or when cancel() interrupted a wait.
    bool execute(std::string_view line);
    // Ends a running wait or until at once, and every later one.
    void cancel();
    bool cancelled() const;

private:
    void get(std::string_view args);
    void set(std::string_view args);
    void list(std::string_view args);
    void mem(std::string_view args);
    bool wait(std::string_view args);
    bool until(std::string_view args);
    void help();
    void error(const std::string& text);
    // The tag a name gives, or an error line and nullopt.
    std::optional<TagRef> resolve(std::string_view name);
    // Sleeps up to ms; false when cancelled meanwhile.
    bool sleep_ms(uint64_t ms);
    int16_t task_id();

    KernelDirectory& kernel_;
    PartnerSet* partners_;
    KnLineSink sink_;
    int16_t id_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

// What the front end runs beside the task: the application's partners (from
// {FLAPP}/partners.toml), the watch, the console on its own thread (script
// first, then standard input) and the --for timer.
class ConsoleSession {
public:
    // `input_fd`: where commands come from after the script (-1: nowhere).
    // `ready`: whether the task runs (commands wait for it, at most
    // READY_LIMIT); by default the task's status tag shows its RUN report.
    ConsoleSession(KernelDirectory& kernel, ConsoleOptions options, KnLineSink sink = kn_stdout_sink(),
                   int input_fd = 0, std::function<bool()> ready = {});
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    static constexpr int READY_LIMIT_MS = 30000;

    // Starts the partners of the application directory, then the watch,
    // console and timer. "" on success, else what is wrong (nothing runs then).
    std::string start(const std::string& flapp);
    // Ends the console, timer and watch, then the partners. Idempotent.
    void stop();
    PartnerSet& partners() { return partners_; }

private:
    void console_thread(std::vector<std::string> script);
    void timer_thread(double seconds);
    bool wait_ready();
    bool read_input();

    KernelDirectory& kernel_;
    ConsoleOptions options_;
    KnLineSink sink_;
    int input_fd_;
    std::function<bool()> ready_;
    PartnerSet partners_;
    std::unique_ptr<Watch> watch_;
    std::unique_ptr<Console> console_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread console_thread_;
    std::thread timer_thread_;
};

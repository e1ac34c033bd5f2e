// The front end's console: commands that read and change tags while the task
// runs (get, set, list, until), show and play a partner's device (mem, poke,
// receive, fail), wait, and stop the task (quit), from a script file and from
// standard input (with line editing on a terminal); the --watch,
// --watch-writes, --script and --for options. Everything here runs on threads of its own,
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
    bool watch_writes = false;       // the watch also shows writes that changed nothing
    std::string watch_pattern = "*";
    std::string script;              // "" = none
    std::optional<double> run_for;   // --for SECONDS
};

// Name under which console writes reach the kernel.
constexpr const char* HOST_CONSOLE_TASK = "CONSOLE";

// Takes --watch [PATTERN], --watch=PATTERN, --watch-writes, --script FILE,
// --for SECONDS (and their =VALUE forms) out of `args`, leaving everything
// else in order; nothing after "--" is looked at. 0, or 2 with a one-line *error.
int host_console_take_options(std::vector<std::string>& args, ConsoleOptions& out, std::string* error);
// Whether --script names something to read commands from: 0, or 2 (a usage
// error) with *error.
int host_console_check_script(const std::string& path, std::string* error);
// The options' lines for --help.
std::string host_console_usage();

// Parses a value for a tag of `type` as `set` takes it: digital 0 or 1,
// analog -32768..32767, long a 32-bit integer, float a number, message the
// text (surrounding quotes optional) of at most `capacity` characters.
// nullopt with *error when it does not fit.
std::optional<KnValue> host_console_parse_value(uint16_t type, std::string_view text, uint16_t capacity,
                                              std::string* error);

// The command interpreter. Thread-safe towards the kernel; one caller at a time.
class Console {
public:
    // `hub`: where until hears writes (null: a hub of its own, made when needed).
    Console(KernelDirectory& kernel, PartnerSet* partners, HostLineSink sink, ChangeHub* hub = nullptr);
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
    void poke(std::string_view args);
    void receive(std::string_view args);
    void fail(std::string_view args);
    bool wait(std::string_view args);
    bool until(std::string_view args);
    // until NAME changed|written: the next write of the tag (of any kind when `any`).
    bool until_write(TagRef ref, bool any, uint64_t limit);
    // The partner serving a data set and its description, or an error line and false.
    bool data_set(std::string_view name, Partner*& owner, const PartnerDataSet*& ds);
    void show_memory(Partner& owner, const PartnerDataSet& ds, uint16_t start, uint16_t count);
    void help();
    void error(const std::string& text);
    // The tag a name gives, or an error line and nullopt.
    std::optional<TagRef> resolve(std::string_view name);
    // Sleeps up to ms; false when cancelled meanwhile.
    bool sleep_ms(uint64_t ms);
    int16_t task_id();

    KernelDirectory& kernel_;
    PartnerSet* partners_;
    HostLineSink sink_;
    ChangeHub* hub_;
    std::unique_ptr<ChangeHub> own_hub_;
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
    // `input_fd`: where commands come from after the script (-1: nowhere);
    // a terminal gets line editing and history.
    // `ready`: whether the task runs (commands wait for it, at most
    // READY_LIMIT); by default whether the task has reported RUN (written 1
    // to its status tag), whatever the tag holds since.
    // `sink`: where the watch and the console write; by default the standard
    // output, where the console's answers wait for a slow reader (the watch's
    // lines do not).
    ConsoleSession(KernelDirectory& kernel, ConsoleOptions options, HostLineSink sink = {}, int input_fd = 0,
                   std::function<bool()> ready = {});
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
    // The kernel's one change observer, for whatever else listens beside the task.
    ChangeHub& hub() { return hub_; }

private:
    void console_thread(int script_fd);
    void timer_thread(double seconds);
    bool wait_ready();
    // Runs the commands of fd line by line as they come; false when the
    // console ended (quit, stop), true at the end of the input.
    bool read_lines(int fd);
    // The same on a terminal, with line editing and history.
    bool read_terminal();
    bool stopping();

    KernelDirectory& kernel_;
    ConsoleOptions options_;
    HostLineSink sink_;
    HostLineSink answer_sink_;
    int input_fd_;
    std::function<bool()> ready_;
    ChangeHub hub_;
    PartnerSet partners_;
    std::shared_ptr<std::atomic<bool>> ran_ = std::make_shared<std::atomic<bool>>(false);
    uint64_t ran_listener_ = 0;
    std::unique_ptr<Watch> watch_;
    std::unique_ptr<Console> console_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread console_thread_;
    std::thread timer_thread_;
};

#include "host/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "host/output.h"
#include "host/protocols.h"
#include "runtime/path.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t COMMAND_LINE_MAX = 65536;
constexpr int POLL_MS = 50;  // how soon the input thread notices a stop

}  // namespace

// ---------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------

ConsoleSession::ConsoleSession(KernelDirectory& kernel, ConsoleOptions options, HostLineSink sink, int input_fd,
                               std::function<bool()> ready)
    : kernel_(kernel), options_(std::move(options)), sink_(std::move(sink)), input_fd_(input_fd),
      ready_(std::move(ready)), hub_(kernel), partners_(kernel) {
    if (sink_) {
        answer_sink_ = sink_;
        return;
    }
    sink_ = host_stdout_sink();
    answer_sink_ = host_stdout_answers([this] { return stopping(); });
}

ConsoleSession::~ConsoleSession() { stop(); }

namespace {
// The task's status tag: its RUN report writes 1 there.
constexpr const char* TASK_STATUS_TAG = "TESMORA_STATUS";
constexpr int16_t RUN_LEVEL = 1;
}  // namespace

std::string ConsoleSession::start(const std::string& flapp) {
    int script_fd = -1;
    if (!options_.script.empty()) {
        OpenedFile script = path_open_file(options_.script.c_str(), FileUse::stream);
        script_fd = script.fd;
        if (script_fd < 0) return "cannot read the script " + options_.script + ": " + script.why;
    }
    auto fail = [&](std::string why) {
        if (script_fd >= 0) ::close(script_fd);
        partners_.stop();
        return why;
    };
    if (std::string why = protocol_start_partners(partners_, flapp); !why.empty()) return fail(why);
    bool have_input = script_fd >= 0 || input_fd_ >= 0;
    if (have_input && !ready_) {
        // The RUN report is seen as it is written: a report right after it
        // may change the status tag before anyone looks.
        auto ran = ran_;
        KernelDirectory& k = kernel_;
        ran_listener_ = hub_.add([ran, &k](TagRef tag, int16_t, bool, const KnValue& v) {
            if (ran->load() || tag.type != TT_ANALOG || k.tag_name(tag) != TASK_STATUS_TAG) return;
            if (std::holds_alternative<int16_t>(v) && std::get<int16_t>(v) == RUN_LEVEL) ran->store(true);
        });
        ready_ = [ran] { return ran->load(); };
    }
    if (options_.watch) {
        watch_ = std::make_unique<Watch>(hub_, options_.watch_pattern, sink_, options_.watch_writes);
        watch_->start();
    }
    if (have_input) {
        console_ = std::make_unique<Console>(kernel_, &partners_, answer_sink_, &hub_);
        console_thread_ = std::thread(&ConsoleSession::console_thread, this, script_fd);
    }
    if (options_.run_for) timer_thread_ = std::thread(&ConsoleSession::timer_thread, this, *options_.run_for);
    return "";
}

void ConsoleSession::stop() {
    {
        std::lock_guard lk(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (console_) console_->cancel();
    if (console_thread_.joinable()) console_thread_.join();
    if (timer_thread_.joinable()) timer_thread_.join();
    console_.reset();
    if (ran_listener_ != 0) {
        hub_.remove(ran_listener_);
        ran_listener_ = 0;
    }
    if (watch_) watch_->stop();
    partners_.stop();
}

bool ConsoleSession::stopping() {
    std::lock_guard lk(mutex_);
    return stopping_;
}

bool ConsoleSession::wait_ready() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(READY_LIMIT_MS);
    std::unique_lock lk(mutex_);
    while (!stopping_ && !kernel_.stop_requested()) {
        lk.unlock();
        bool ready = ready_();
        lk.lock();
        if (ready || Clock::now() >= deadline) return !stopping_;
        cv_.wait_for(lk, std::chrono::milliseconds(10));
    }
    return false;
}

void ConsoleSession::console_thread(int script_fd) {
    bool go_on = wait_ready();
    if (ran_listener_ != 0) {
        hub_.remove(ran_listener_);
        ran_listener_ = 0;
    }
    if (go_on && script_fd >= 0) go_on = read_lines(script_fd);
    if (script_fd >= 0) ::close(script_fd);
    if (!go_on || input_fd_ < 0) return;
    if (input_fd_ == STDIN_FILENO && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) read_terminal();
    else read_lines(input_fd_);
}

bool ConsoleSession::read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        if (console_->cancelled() || kernel_.stop_requested()) return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, POLL_MS);
        if (r < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (r == 0) continue;
        if (pfd.revents & POLLNVAL) return true;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return true;
        }
        if (got == 0) {
            // The end of the input runs what is left of its last line.
            if (!pending.empty()) return console_->execute(pending);
            return true;
        }
        pending.append(buf, static_cast<size_t>(got));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!console_->execute(line)) return false;
        }
        // An input without line ends (/dev/zero) must not grow without bound.
        if (pending.size() > COMMAND_LINE_MAX) {
            answer_sink_(fmt::format("error: a command line is longer than {} characters; the rest of this input is not read",
                                     COMMAND_LINE_MAX));
            return true;
        }
    }
}

namespace {
// Readline calls back without a context: the lines it completed, for the
// one console that reads the terminal.
std::mutex g_terminal_mutex;
std::vector<std::optional<std::string>>* g_terminal_lines = nullptr;

// The line editor's own output (prompt, echo) goes to the terminal through a
// file description of its own that never blocks: what a terminal that takes
// no output (stopped with Ctrl-S, nobody reading) does not take within
// EDITOR_WRITE_MS is dropped, so that neither the console nor the end of the
// process waits for it. Its settings are changed and put back at once, never
// after waiting for the output to drain.
constexpr int EDITOR_WRITE_MS = 100;
termios g_terminal_saved{};
bool g_terminal_prepped = false;

ssize_t editor_write(void* cookie, const char* data, size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    const auto until = Clock::now() + std::chrono::milliseconds(EDITOR_WRITE_MS);
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || left <= 0) break;
        pollfd pfd{fd, POLLOUT, 0};
        poll(&pfd, 1, static_cast<int>(left));
    }
    return static_cast<ssize_t>(size);
}

int editor_close(void* cookie) { return ::close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }

// A stream on the terminal of standard output for the editor; null when it
// cannot be opened again.
std::FILE* open_editor_stream() {
    const char* name = ttyname(STDOUT_FILENO);
    int fd = name ? ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0) return nullptr;
    cookie_io_functions_t io{nullptr, editor_write, nullptr, editor_close};
    std::FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", io);
    if (!f) ::close(fd);
    return f;
}

// The editor's terminal settings: characters one by one, no echo.
extern "C" void editor_prep_terminal(int) {
    const int fd = fileno(rl_instream);
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    g_terminal_saved = t;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    g_terminal_prepped = tcsetattr(fd, TCSANOW, &t) == 0;
}

extern "C" void editor_deprep_terminal() {
    if (!g_terminal_prepped) return;
    tcsetattr(fileno(rl_instream), TCSANOW, &g_terminal_saved);
    g_terminal_prepped = false;
}

extern "C" void on_terminal_line(char* line) {
    if (!g_terminal_lines) return;
    if (!line) {
        g_terminal_lines->push_back(std::nullopt);  // end of input (Ctrl-D)
        return;
    }
    if (*line) add_history(line);
    g_terminal_lines->push_back(std::string(line));
    std::free(line);
}
}  // namespace

bool ConsoleSession::read_terminal() {
    std::unique_lock terminal(g_terminal_mutex, std::try_to_lock);
    if (!terminal.owns_lock()) return read_lines(input_fd_);
    // Opened once, kept to the end of the process (the writer's hooks may
    // still use it after the console ended).
    static std::FILE* const editor_out = open_editor_stream();
    if (!editor_out) return read_lines(input_fd_);
    std::vector<std::optional<std::string>> lines;
    g_terminal_lines = &lines;
    LineOutput& out = host_stdout();
    // The front end handles the signals; readline only edits the line.
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_prep_term_function = editor_prep_terminal;
    rl_deprep_term_function = editor_deprep_terminal;
    const bool installed = out.guard(std::chrono::seconds(1), [] {
        rl_instream = stdin;
        rl_outstream = editor_out;
        rl_callback_handler_install("> ", on_terminal_line);
    });
    if (!installed) {
        g_terminal_lines = nullptr;
        return read_lines(input_fd_);
    }
    // Lines of the task and the watch go out between the prompt's removal
    // and its redrawing, never into the line being edited.
    out.set_batch_hooks([] { rl_clear_visible_line(); }, [] { rl_forced_update_display(); });
    bool result = true;
    for (bool done = false; !done;) {
        if (console_->cancelled() || kernel_.stop_requested()) {
            result = false;
            break;
        }
        pollfd pfd{input_fd_, POLLIN, 0};
        int r = poll(&pfd, 1, POLL_MS);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (pfd.revents & (POLLNVAL | POLLERR)) break;
        // Not while a batch of output is being written; an output nobody
        // reads must not hold the console from its stop.
        out.guard(std::chrono::milliseconds(POLL_MS), [] { rl_callback_read_char(); });
        std::vector<std::optional<std::string>> ready;
        ready.swap(lines);
        for (auto& l : ready) {
            if (!l) {
                done = true;
                break;
            }
            if (!console_->execute(*l)) {
                result = false;
                done = true;
                break;
            }
        }
    }
    // A terminal that takes no output (stopped with Ctrl-S) keeps the hooks
    // and the editor's state (the writer may still use them): the console's
    // end must not wait for it. Its settings go back all the same.
    if (out.set_batch_hooks(nullptr, nullptr)) rl_callback_handler_remove();
    else editor_deprep_terminal();
    g_terminal_lines = nullptr;
    return result;
}

void ConsoleSession::timer_thread(double seconds) {
    std::unique_lock lk(mutex_);
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (!cv_.wait_until(lk, until, [this] { return stopping_; })) kernel_.request_stop();
}

// The one way tests and benchmarks run a program: a child process with its
// output on pipes (or on a descriptor the test chose), bounded waits for a
// line of its output and for its end, and a stop by its process id. The
// child goes with the test process, however that ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace proc {

using Clock = std::chrono::steady_clock;

// Generous: the sanitizer build on a small machine is slow. A wait that
// reaches it fails the test; no test relies on it passing.
constexpr std::chrono::seconds DEADLINE{30};

#ifdef TESMORA_BIN_DIR
inline std::string bin_path(const std::string& program) {
    return std::string(TESMORA_BIN_DIR) + "/" + program;
}
#endif

struct ProcessOptions {
    // Explicit: a braced list at a call names the environment, not these.
    explicit ProcessOptions() = default;
    // Entries replace or add variables; an empty value removes one.
    std::map<std::string, std::string> env;
    // Standard input is a pipe written with write_input(), else /dev/null (a
    // test never reads the terminal it was started from).
    bool with_input = false;
    // The child's standard output instead of a pipe (the test keeps and
    // closes its own descriptor; out() then stays empty).
    int stdout_fd = -1;
    // The program is looked up on PATH ("redis-server").
    bool search_path = false;
};

class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}, bool with_input = false)
        : Process(program, args, options(env, with_input)) {}

    Process(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& opt) {
        const auto& env = opt.env;
        const bool with_input = opt.with_input;
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            size_t eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v.empty())
                vars.erase(k);
            else
                vars[k] = v;
        }
        std::vector<std::string> env_text;
        for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);

        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv_ptrs, env_ptrs;
        for (auto& s : argv_text) argv_ptrs.push_back(s.data());
        argv_ptrs.push_back(nullptr);
        for (auto& s : env_text) env_ptrs.push_back(s.data());
        env_ptrs.push_back(nullptr);

        int out[2] = {-1, -1}, err[2], in[2] = {-1, -1};
        if (opt.stdout_fd < 0 && pipe2(out, O_CLOEXEC) != 0) return;
        if (pipe2(err, O_CLOEXEC) != 0) return;
        if (with_input && pipe2(in, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int input = with_input ? in[0] : open("/dev/null", O_RDONLY);
            if (input >= 0) dup2(input, 0);
            dup2(opt.stdout_fd >= 0 ? opt.stdout_fd : out[1], 1);
            dup2(err[1], 2);
            if (opt.search_path)
                execvpe(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
            else
                execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
            _exit(127);
        }
        if (out[1] >= 0) close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (with_input) {
            close(in[0]);
            in_fd_ = in[1];
        }
    }
    ~Process() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
        close_input();
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }

    static ProcessOptions options(const std::map<std::string, std::string>& env, bool with_input) {
        ProcessOptions o;
        o.env = env;
        o.with_input = with_input;
        return o;
    }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Reads output until standard output contains `text`; false at the
    // deadline or when the program closed its output first.
    bool wait_for_output(const std::string& text, Clock::duration limit = DEADLINE) {
        auto until = Clock::now() + limit;
        while (out_.find(text) == std::string::npos) {
            if (!pump(until)) return out_.find(text) != std::string::npos;
        }
        return true;
    }

    // Writes to the program's standard input (with_input only).
    bool write_input(const std::string& text) {
        // A program that already ended must fail the write, not kill the test.
        static const bool pipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
        (void)pipe_ignored;
        size_t done = 0;
        while (in_fd_ >= 0 && done < text.size()) {
            ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return in_fd_ >= 0;
    }
    void close_input() {
        if (in_fd_ >= 0) close(in_fd_);
        in_fd_ = -1;
    }

    bool signal(int sig) { return pid_ > 0 && !status_ && kill(pid_, sig) == 0; }

    // False once the program has ended (its status is then kept).
    bool running() {
        if (pid_ <= 0 || status_) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
        status_ = st;
        return false;
    }

    // Asks the program to end with `sig` and waits for its end, as wait_exit.
    std::optional<int> stop(int sig = SIGTERM, Clock::duration limit = DEADLINE) {
        signal(sig);
        return wait_exit(limit);
    }

    // The exit status, or nullopt when it did not end normally in time (it is
    // then killed).
    std::optional<int> wait_exit(Clock::duration limit = DEADLINE) {
        auto until = Clock::now() + limit;
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            if (!pump(until)) break;
        }
        while (!status_) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = st;
                break;
            }
            if (Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

private:
    // Reads what is there, waiting at most until `until`. False when both
    // pipes are closed or the deadline passed.
    bool pump(Clock::time_point until) {
        pollfd fds[2];
        int n = 0;
        if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
        if (n == 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
        if (r <= 0) return r < 0 && errno == EINTR;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            bool is_out = fds[i].fd == out_fd_;
            if (got > 0) {
                (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                (is_out ? out_fd_ : err_fd_) = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

}  // namespace proc

// A real redis-server for a test: started on a Unix socket in a temporary
// directory of its own (no TCP port, nothing saved unless asked for), stopped
// by its process id. Fails the test (never skips it) when it cannot start.
#pragma once

#include <hiredis/hiredis.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace redis_test {

class RedisServer {
public:
    // `persist`: keep the data over a restart (append-only file in the
    // directory); `extra`: more server options ("--requirepass", "pw").
    explicit RedisServer(bool persist = false, std::vector<std::string> extra = {})
        : persist_(persist), extra_(std::move(extra)) {
        char tmpl[] = "/tmp/tesmora-redis-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        socket_ = dir_ + "/redis.sock";
        start();
    }
    ~RedisServer() {
        stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    bool running() const { return process_ != nullptr; }
    const std::string& socket() const { return socket_; }
    const std::string& error() const { return error_; }
    std::string url(const std::string& name) const { return "unix:" + socket_ + "/" + name; }

    // Starts the server (again) and waits until it answers PING.
    bool start() {
        if (process_ || dir_.empty()) return process_ != nullptr;
        std::vector<std::string> args{"redis-server", "--port", "0", "--unixsocket", socket_,
                                      "--unixsocketperm", "700", "--dir", dir_, "--save", "",
                                      "--appendonly", persist_ ? "yes" : "no", "--logfile", dir_ + "/redis.log",
                                      // a stop asked for is taken at the next round of housekeeping: ten times
                                      // a second by default, a hundred here
                                      "--hz", "100"};
        args.insert(args.end(), extra_.begin(), extra_.end());
        proc::ProcessOptions opt;
        opt.search_path = true;
        auto p = std::make_unique<proc::Process>(args[0], std::vector<std::string>(args.begin() + 1, args.end()), opt);
        if (!p->started()) {
            error_ = "fork failed";
            return false;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (ping()) {
                process_ = std::move(p);
                return true;
            }
            if (!p->running()) {
                error_ = "redis-server ended at start (is it installed? scripts/deps.sh installs it)";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        error_ = "redis-server did not answer on " + socket_;
        return false;
    }

    // Ends the server: SIGTERM when it keeps its data (the append-only file
    // is written out first), else SIGKILL, which ends it at once.
    void stop() {
        if (!process_) return;
        process_->stop(persist_ ? SIGTERM : SIGKILL);
        process_.reset();
    }

    // Sends the server a signal (SIGSTOP freezes it, SIGCONT lets it go on).
    bool signal(int sig) const { return process_ && process_->signal(sig); }

    // Whether the server answers (a refusal for want of a password is an answer).
    bool ping() const {
        redisContext* c = redisConnectUnix(socket_.c_str());
        bool ok = false;
        if (c && !c->err) {
            auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
            ok = r && (r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR);
            if (r) freeReplyObject(r);
        }
        if (c) redisFree(c);
        return ok;
    }

private:
    bool persist_;
    std::vector<std::string> extra_;
    std::string dir_;
    std::string socket_;
    std::string error_;
    std::unique_ptr<proc::Process> process_;
};

// One server for every test of a process that needs just one, started on
// first use and ended with the process.
inline RedisServer& shared_server() {
    static RedisServer* server = new RedisServer();
    static const bool registered = (std::atexit([] { delete server; }), true);
    (void)registered;
    return *server;
}

// An application name no other test of the process uses.
inline std::string fresh_name(const std::string& stem) {
    static int n = 0;
    return stem + std::to_string(getpid()) + "_" + std::to_string(++n);
}

}  // namespace redis_test

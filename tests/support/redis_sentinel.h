// Real Redis failover for a test: a master, two replicas and three
// sentinels (redis-server --sentinel), all on free ports of a loopback
// address of their own (127.1xx.y.z: a port a killed server leaves is
// nobody else's while it is down, and no other test's server can answer on
// it), with their files in a temporary directory, started here and stopped
// by their process ids. The sentinels decide quickly (down after 1 s), so
// that a failover takes a few seconds.
#pragma once

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace redis_test {

constexpr const char* SENTINEL_MASTER = "mymaster";
constexpr int SENTINEL_DOWN_AFTER_MS = 1000;

// A port nobody listens on now at the loopback address `ip`.
inline int free_loopback_port(const std::string& ip = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// One command to the server at ip:port; null when it does not answer in time.
using ReplyPtr = std::unique_ptr<redisReply, void (*)(void*)>;
inline ReplyPtr ask(const std::string& ip, int port, const std::vector<std::string>& args, int timeout_ms = 1000,
                    const std::string& password = "") {
    const timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    redisContext* c = redisConnectWithTimeout(ip.c_str(), port, tv);
    ReplyPtr r(nullptr, freeReplyObject);
    if (c && !c->err) {
        redisSetTimeout(c, tv);
        if (!password.empty()) {
            const char* argv[] = {"AUTH", password.c_str()};
            const size_t len[] = {4, password.size()};
            freeReplyObject(redisCommandArgv(c, 2, argv, len));
        }
        std::vector<const char*> argv;
        std::vector<size_t> len;
        for (const auto& a : args) {
            argv.push_back(a.c_str());
            len.push_back(a.size());
        }
        r.reset(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), len.data())));
    }
    if (c) redisFree(c);
    return r;
}

inline std::string reply_text(const redisReply* r) {
    return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string(r->str, r->len) : "";
}

class SentinelCluster {
public:
    static constexpr size_t SERVERS = 3;  // [0] starts as the master
    static constexpr size_t SENTINELS = 3;

    // `password`: the servers' (requirepass, masterauth, the sentinels'
    // auth-pass); `sentinel_password`: the sentinels' own requirepass.
    explicit SentinelCluster(std::string password = "", std::string sentinel_password = "")
        : password_(std::move(password)), sentinel_password_(std::move(sentinel_password)) {
        char tmpl[] = "/tmp/tesmora-sentinel-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            error_ = "no temporary directory";
            return;
        }
        dir_ = tmpl;
        std::random_device rd;
        ip_ = "127." + std::to_string(100 + rd() % 100) + "." + std::to_string(rd() % 256) + "." +
              std::to_string(1 + rd() % 254);
        for (int attempt = 0; attempt < 3 && !up_; ++attempt) up_ = start_all();
    }
    ~SentinelCluster() {
        for (auto& p : sentinels_) p.reset();
        for (auto& p : servers_) p.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    SentinelCluster(const SentinelCluster&) = delete;
    SentinelCluster& operator=(const SentinelCluster&) = delete;

    bool running() const { return up_; }
    const std::string& error() const { return error_; }
    const std::string& ip() const { return ip_; }
    int server_port(size_t i) const { return server_ports_[i]; }

    // One command to a server (or sentinel) of the cluster, with its password.
    ReplyPtr ask(int port, const std::vector<std::string>& args, int timeout_ms = 1000) const {
        for (int p : sentinel_ports_)
            if (p == port) return redis_test::ask(ip_, port, args, timeout_ms, sentinel_password_);
        return redis_test::ask(ip_, port, args, timeout_ms, password_);
    }
    int sentinel_port(size_t i) const { return sentinel_ports_[i]; }

    // redis-sentinel://IP:P1,...,/mymaster/NAME with the options given.
    std::string url(const std::string& name, const std::string& options = "") const {
        std::string list;
        for (int p : sentinel_ports_) list += (list.empty() ? "" : ",") + ip_ + ":" + std::to_string(p);
        return "redis-sentinel://" + list + "/" + SENTINEL_MASTER + "/" + name + options;
    }

    // The port of the master sentinel `i` names; nullopt when it does not answer.
    std::optional<int> named_master(size_t i) const {
        auto r = ask(sentinel_ports_[i], {"SENTINEL", "get-master-addr-by-name", SENTINEL_MASTER});
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return std::nullopt;
        return std::atoi(reply_text(r->element[1]).c_str());
    }

    // The server every sentinel names, once they agree (nullopt otherwise).
    std::optional<int> agreed_master() const {
        std::optional<int> all;
        for (size_t i = 0; i < SENTINELS; ++i) {
            auto m = named_master(i);
            if (!m || (all && *all != *m)) return std::nullopt;
            all = m;
        }
        return all;
    }

    // Which server listens on `port`.
    size_t server_at(int port) const {
        for (size_t i = 0; i < SERVERS; ++i)
            if (server_ports_[i] == port) return i;
        return SERVERS;
    }

    // What ROLE says the server is ("master", "slave"), "" when it does not answer.
    std::string role(size_t i, int timeout_ms = 1000) const {
        auto r = ask(server_ports_[i], {"ROLE"}, timeout_ms);
        return r && r->type == REDIS_REPLY_ARRAY && r->elements > 0 ? reply_text(r->element[0]) : "";
    }

    // How often the server ran `command` (INFO commandstats), 0 if never.
    long long calls(size_t i, const std::string& command) const {
        auto r = ask(server_ports_[i], {"INFO", "commandstats"});
        const std::string info = reply_text(r.get());
        const std::string key = "cmdstat_" + command + ":calls=";
        const size_t at = info.find(key);
        return at == std::string::npos ? 0 : std::atoll(info.c_str() + at + key.size());
    }

    // Asks the sentinels for a failover now (the old master stays, as a replica).
    bool switch_over() const {
        auto r = ask(sentinel_ports_[0], {"SENTINEL", "FAILOVER", SENTINEL_MASTER});
        return r && r->type == REDIS_REPLY_STATUS;
    }

    bool signal(size_t i, int sig) { return servers_[i] && servers_[i]->signal(sig); }

    // SIGKILL, and the process reaped.
    void kill(size_t i) {
        if (!servers_[i]) return;
        servers_[i]->signal(SIGKILL);
        servers_[i]->wait_exit();
        servers_[i].reset();
    }

    // Starts server i again as it was first started (the old master as a
    // master: the sentinels turn it into a replica).
    bool restart(size_t i) { return start_server(i); }

private:
    std::string node_dir(size_t i) const { return dir_ + "/node" + std::to_string(i); }

    bool start_server(size_t i) {
        std::filesystem::create_directories(node_dir(i));
        // A replica announces the address it listens on, not its connection's (127.0.0.1).
        std::vector<std::string> args{"--port", std::to_string(server_ports_[i]), "--bind", ip_,
                                      "--replica-announce-ip", ip_,
                                      "--dir", node_dir(i), "--save", "", "--appendonly", "no",
                                      "--logfile", node_dir(i) + "/redis.log",
                                      "--repl-diskless-sync", "yes", "--repl-diskless-sync-delay", "0"};
        if (i > 0) args.insert(args.end(), {"--replicaof", ip_, std::to_string(server_ports_[0])});
        if (!password_.empty()) args.insert(args.end(), {"--requirepass", password_, "--masterauth", password_});
        proc::ProcessOptions opt;
        opt.search_path = true;
        servers_[i] = std::make_unique<proc::Process>("redis-server", args, opt);
        return wait_answer(server_ports_[i], *servers_[i], "redis-server");
    }

    bool start_sentinel(size_t k) {
        const std::string conf = dir_ + "/sentinel" + std::to_string(k) + ".conf";
        std::ofstream(conf) << "port " << sentinel_ports_[k] << "\nbind " << ip_ << "\nsentinel announce-ip " << ip_
                            << "\ndir " << dir_ << "\nlogfile " << dir_ << "/sentinel" << k << ".log\n"
                            << "sentinel monitor " << SENTINEL_MASTER << " " << ip_ << " " << server_ports_[0] << " 2\n"
                            << "sentinel down-after-milliseconds " << SENTINEL_MASTER << " " << SENTINEL_DOWN_AFTER_MS
                            << "\nsentinel failover-timeout " << SENTINEL_MASTER << " 3000\n"
                            << "sentinel parallel-syncs " << SENTINEL_MASTER << " 2\n";
        std::ofstream more(conf, std::ios::app);
        if (!password_.empty()) more << "sentinel auth-pass " << SENTINEL_MASTER << " " << password_ << "\n";
        // The sentinels' own password, which they also give each other.
        if (!sentinel_password_.empty())
            more << "requirepass " << sentinel_password_ << "\nsentinel sentinel-pass " << sentinel_password_ << "\n";
        more.close();
        proc::ProcessOptions opt;
        opt.search_path = true;
        sentinels_[k] = std::make_unique<proc::Process>("redis-server", std::vector<std::string>{conf, "--sentinel"}, opt);
        return wait_answer(sentinel_ports_[k], *sentinels_[k], "redis-server --sentinel");
    }

    bool wait_answer(int port, proc::Process& p, const char* what) {
        const auto until = proc::Clock::now() + proc::DEADLINE;
        while (proc::Clock::now() < until) {
            auto r = ask(port, {"PING"});
            if (r && r->type == REDIS_REPLY_STATUS) return true;
            if (!p.running()) {
                error_ = std::string(what) + " on port " + std::to_string(port) +
                         " ended at start (is redis-server installed? scripts/deps.sh installs it)";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error_ = std::string(what) + " did not answer on port " + std::to_string(port);
        return false;
    }

    bool start_all() {
        for (auto& p : sentinels_) p.reset();
        for (auto& p : servers_) p.reset();
        for (auto& p : server_ports_) p = free_loopback_port(ip_);
        for (auto& p : sentinel_ports_) p = free_loopback_port(ip_);
        for (size_t i = 0; i < SERVERS; ++i)
            if (!start_server(i)) return false;
        for (size_t k = 0; k < SENTINELS; ++k)
            if (!start_sentinel(k)) return false;
        // Ready when both replicas follow the master and every sentinel
        // knows both replicas and the two other sentinels (a failover needs
        // a majority of them).
        const auto until = proc::Clock::now() + std::chrono::seconds(60);
        while (proc::Clock::now() < until) {
            bool ready = true;
            for (size_t i = 1; i < SERVERS && ready; ++i) {
                auto r = ask(server_ports_[i], {"INFO", "replication"});
                ready = reply_text(r.get()).find("master_link_status:up") != std::string::npos;
            }
            for (size_t k = 0; k < SENTINELS && ready; ++k) {
                auto r = ask(sentinel_ports_[k], {"SENTINEL", "master", SENTINEL_MASTER});
                ready = r && r->type == REDIS_REPLY_ARRAY && field(r.get(), "num-slaves") == "2" &&
                        field(r.get(), "num-other-sentinels") == "2";
            }
            if (ready) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        error_ = "the sentinels did not see the master, both replicas and each other within 60 s";
        return false;
    }

    static std::string field(const redisReply* r, const std::string& name) {
        for (size_t i = 0; i + 1 < r->elements; i += 2)
            if (reply_text(r->element[i]) == name) return reply_text(r->element[i + 1]);
        return "";
    }

    std::string password_;
    std::string sentinel_password_;
    std::string ip_;
    std::string dir_;
    std::string error_;
    bool up_ = false;
    std::array<int, SERVERS> server_ports_{};
    std::array<int, SENTINELS> sentinel_ports_{};
    std::array<std::unique_ptr<proc::Process>, SERVERS> servers_;
    std::array<std::unique_ptr<proc::Process>, SENTINELS> sentinels_;
};

}  // namespace redis_test

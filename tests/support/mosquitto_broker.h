// A real MQTT broker for a test: Debian's mosquitto, run as the current user
// on a free loopback port with a configuration file it writes into a
// temporary directory of its own (nothing persisted), stopped by its process
// id; optionally with a password file or TLS (a certificate authority and a
// server certificate for 127.0.0.1 made with openssl). Started and run like
// every program of the tests (support/process.h). Fails the test (never
// skips it) when it cannot start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace mqtt_test {

// A program of the machine by name, as a shell would find it ("" if none).
inline std::string which(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path p = std::filesystem::path(dirs.substr(at, end - at)) / name;
        if (access(p.c_str(), X_OK) == 0) return p.string();
        at = end + 1;
    }
    return "";
}

// Runs a command found on PATH to its end; its exit status (-1 when it
// could not run or did not end normally).
inline int run(const std::vector<std::string>& args) {
    proc::ProcessOptions opt;
    opt.search_path = true;
    proc::Process p(args[0], std::vector<std::string>(args.begin() + 1, args.end()), opt);
    if (!p.started()) return -1;
    return p.wait_exit().value_or(-1);
}

// A loopback port nobody listens on now.
inline uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

inline bool port_open(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

struct BrokerSetup {
    // user -> password; none: anonymous clients are let in.
    std::vector<std::pair<std::string, std::string>> users;
    bool tls = false;
    // The server certificate's names and days of validity (-1: it expired a day ago).
    std::string names = "IP:127.0.0.1";
    int days = 2;
};

class Broker {
public:
    explicit Broker(BrokerSetup setup = {}) : setup_(std::move(setup)) {
        char tmpl[] = "/tmp/tesmora-mqtt-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        port_ = free_port();
        if (!configure()) return;
        start();
    }
    ~Broker() {
        stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool running() const { return process_ != nullptr; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& user = "") const {
        return std::string(setup_.tls ? "mqtts://" : "mqtt://") + (user.empty() ? "" : user + "@") + "127.0.0.1:" +
               std::to_string(port_);
    }
    // The certificate authority that signed the server's certificate (TLS).
    std::string ca() const { return dir_ + "/ca.pem"; }
    std::string dir() const { return dir_; }

    // Starts the broker (again, on the same port) and waits until it accepts.
    bool start() {
        if (process_ || dir_.empty()) return process_ != nullptr;
        // Its lines go to its log file.
        proc::ProcessOptions opt;
        opt.search_path = true;
        auto p = std::make_unique<proc::Process>("mosquitto", std::vector<std::string>{"-c", dir_ + "/mosquitto.conf"},
                                                 opt);
        if (!p->started()) {
            error_ = "fork failed";
            return false;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (port_open(port_)) {
                process_ = std::move(p);
                return true;
            }
            if (!p->running()) {
                error_ = "mosquitto ended at start (is it installed? scripts/deps.sh installs it); see " + dir_ +
                         "/mosquitto.log";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        error_ = "mosquitto did not listen on port " + std::to_string(port_);
        return false;
    }

    void stop() {
        if (!process_) return;
        process_->stop(SIGTERM);
        process_.reset();
    }

    // Options for mosquitto_sub and mosquitto_pub that reach this broker.
    std::vector<std::string> client_args(const std::string& user = "", const std::string& password = "") const {
        std::vector<std::string> a{"-h", "127.0.0.1", "-p", std::to_string(port_), "-V", "mqttv311"};
        if (setup_.tls) a.insert(a.end(), {"--cafile", ca()});
        if (!user.empty()) a.insert(a.end(), {"-u", user, "-P", password});
        return a;
    }

private:
    bool fail(const std::string& e) {
        error_ = e;
        return false;
    }

    bool configure() {
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n"
             << "persistence false\n"
             << "log_dest file " << dir_ << "/mosquitto.log\n";
        // Without root there is nothing to drop; with it, stay who we are.
        if (const passwd* pw = getpwuid(geteuid())) conf << "user " << pw->pw_name << "\n";
        if (setup_.users.empty()) {
            conf << "allow_anonymous true\n";
        } else {
            conf << "allow_anonymous false\npassword_file " << dir_ << "/passwords\n";
            std::ofstream(dir_ + "/passwords");
            for (const auto& [user, password] : setup_.users)
                if (run({"mosquitto_passwd", "-b", dir_ + "/passwords", user, password}) != 0)
                    return fail("mosquitto_passwd failed");
        }
        if (setup_.tls) {
            const std::string d = dir_ + "/";
            std::ofstream(d + "san.ext") << "subjectAltName=" << setup_.names << "\n";
            const std::vector<std::vector<std::string>> steps = {
                {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=tesmora test CA",
                 "-keyout", d + "ca.key", "-out", d + "ca.pem"},
                {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "server.key",
                 "-out", d + "server.csr"},
                {"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                 "-CAcreateserial", "-days", std::to_string(setup_.days), "-extfile", d + "san.ext", "-out",
                 d + "server.pem"},
            };
            for (const auto& step : steps)
                if (run(step) != 0) return fail("openssl failed to make the test certificates");
            conf << "cafile " << d << "ca.pem\ncertfile " << d << "server.pem\nkeyfile " << d << "server.key\n";
        }
        return true;
    }

    BrokerSetup setup_;
    std::string dir_;
    std::string error_;
    uint16_t port_ = 0;
    std::unique_ptr<proc::Process> process_;
};

}  // namespace mqtt_test

// The broker's own command-line clients, which are not ours: what a broker
// retains (mosquitto_sub) and one message published (mosquitto_pub).
#pragma once

#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/mosquitto_broker.h"

namespace mqtt_test {

// Whether s is a time as the payloads have it: 2026-05-04T10:11:12.345+02:00.
inline bool is_iso_time(const std::string& s) {
    constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
    if (s.size() != SHAPE.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i], want = SHAPE[i];
        const bool ok = want == 'd' ? (c >= '0' && c <= '9') : want == '+' ? (c == '+' || c == '-') : c == want;
        if (!ok) return false;
    }
    return true;
}

// What the broker retains below a topic filter now, by topic, as
// mosquitto_sub sees it. The broker sends what it retains as it takes the
// subscription, ahead of anything published later: a message on a topic of
// the test's own, published until the client has it, ends the wait
// (--retained-only ends at the first message not retained); a second at most.
inline std::map<std::string, std::string> retained(const Broker& broker, const std::string& filter,
                                                   const std::string& user = "", const std::string& password = "") {
    const std::string probe = "tesmora-test/probe/" + std::to_string(getpid());
    std::vector<std::string> args = broker.client_args(user, password);
    args.insert(args.end(), {"-t", filter, "-t", probe, "--retained-only", "-W", "1", "-F", "%t %p"});
    proc::Process sub(which("mosquitto_sub"), args);
    std::vector<std::string> pub_args = broker.client_args(user, password);
    pub_args.insert(pub_args.end(), {"-t", probe, "-m", "probe"});
    const auto until = proc::Clock::now() + std::chrono::seconds(2);
    while (sub.running() && proc::Clock::now() < until) {
        proc::Process pub(which("mosquitto_pub"), pub_args);
        pub.wait_exit();
        sub.wait_for_output("\n\n", std::chrono::milliseconds(10));  // reads what came meanwhile
    }
    sub.wait_exit();
    std::map<std::string, std::string> out;
    const std::string& text = sub.out();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (size_t sp = line.find(' '); sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
        at = end + 1;
    }
    return out;
}

// Publishes one message with mosquitto_pub (`retain`: for the broker to keep); its exit status.
inline int publish(const Broker& broker, const std::string& topic, const std::string& payload, bool retain = false) {
    std::vector<std::string> args = broker.client_args();
    args.insert(args.end(), {"-t", topic, "-m", payload, "-q", "1"});
    if (retain) args.push_back("-r");
    proc::Process pub(which("mosquitto_pub"), args);
    auto rc = pub.wait_exit();
    return rc ? *rc : -1;
}

}  // namespace mqtt_test

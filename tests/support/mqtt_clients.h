// The broker's own command-line clients, which are not ours: what a broker
// retains (mosquitto_sub) and one message published (mosquitto_pub).
#pragma once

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
// mosquitto_sub sees it (it waits a second for them).
inline std::map<std::string, std::string> retained(const Broker& broker, const std::string& filter,
                                                   const std::string& user = "", const std::string& password = "") {
    std::vector<std::string> args = broker.client_args(user, password);
    args.insert(args.end(), {"-t", filter, "--retained-only", "-W", "1", "-F", "%t %p"});
    proc::Process sub(which("mosquitto_sub"), args);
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

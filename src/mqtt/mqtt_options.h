// What the MQTT bridge is told: the broker's URL, where its password comes
// from, which tags it publishes and which take writes, under which topic
// prefix and with which quality of service.
//
//   mqtt://[USER@]HOST[:PORT]    plain TCP (port 1883 by default)
//   mqtts://[USER@]HOST[:PORT]   TLS (port 8883), the broker's certificate
//                                checked against --mqtt-ca FILE or the system's
//
// The password never comes from the command line: $TESMORA_MQTT_PASSWORD, or
// the first line of the file $TESMORA_MQTT_PASSWORD_FILE names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr const char* MQTT_PASSWORD_ENV = "TESMORA_MQTT_PASSWORD";
constexpr const char* MQTT_PASSWORD_FILE_ENV = "TESMORA_MQTT_PASSWORD_FILE";

struct MqttUrl {
    bool tls = false;
    std::string user;  // "" = none
    std::string host;
    uint16_t port = 0;
    // As it may be shown: scheme, user, host and port, never a password.
    std::string shown() const;
};

struct MqttOptions {
    std::string url;                        // --mqtt ("" = no bridge)
    std::string ca;                         // --mqtt-ca FILE ("" = the system's authorities)
    std::vector<std::string> publish;       // --mqtt-publish PATTERN... (none given: every tag)
    std::vector<std::string> writable;      // --mqtt-writable PATTERN... (none given: no tag)
    std::string prefix;                     // --mqtt-prefix ("" = tesmora/APPLICATION)
    int qos = 1;                            // --mqtt-qos 0|1|2
    bool qos_given = false;                 // --mqtt-qos was given (and needs --mqtt)
    // The application's block tables ({app_dir}/{domain}/ct/tesmora.ct):
    // a block's status, done and sync tags are never writable.
    std::string app_dir;                    // "" none
    std::string domain = "SHARED";

    // Filled by mqtt_check_options.
    MqttUrl target;
    std::optional<std::string> password;    // never shown
};

// Exit status of a usage error, as every program has it.
constexpr int MQTT_USAGE_ERROR = 2;

// Parses a broker URL. False with *error when it does not fit; *error never
// repeats a password part (a URL holding one is refused).
bool mqtt_parse_url(std::string_view url, MqttUrl& out, std::string* error);

// Takes --mqtt URL, --mqtt-ca FILE, --mqtt-publish PATTERN, --mqtt-writable
// PATTERN, --mqtt-prefix PREFIX, --mqtt-qos N (and their =VALUE forms) out of
// `args`, leaving everything else in order; nothing after "--" is looked at.
// 0, or MQTT_USAGE_ERROR with a one-line *error.
int mqtt_take_options(std::vector<std::string>& args, MqttOptions& out, std::string* error);

// Checks what was taken (URL, CA file, QoS, prefix, the password's source),
// fills `target` and `password`, and the default prefix from `application`.
// 0, or MQTT_USAGE_ERROR with *error. Options given without --mqtt are an
// error; with no option at all there is nothing to check.
int mqtt_check_options(MqttOptions& options, const std::string& application, std::string* error);

// "tesmora/APPLICATION".
std::string mqtt_default_prefix(const std::string& application);

// The options' lines for --help.
std::string mqtt_usage();

/*
 * Turns the --mqtt options and the password's environment variables into a checked MqttOptions.
 * mqtt_take_options comes first and only stores the raw texts, apart from the QoS, which it checks
 * at once. mqtt_check_options then parses the URL into `target`, settles the prefix and fetches
 * the password, stopping at the first fault, so after an error the options may be partly filled.
 * Faults come back as text through an `error` pointer that may be null in the checks made here.
 */
#include "mqtt/mqtt_options.h"

#include <mosquitto.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "kernel/secret_file.h"

#include "host/options.h"
#include "mqtt/payload.h"

namespace {

// For the functions that answer with a bool: stores the text if the caller wants it and returns
// false, so that a check can fail in one statement.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// The same for functions that answer with an exit status.
int usage(std::string* error, const std::string& text) {
    if (error) *error = text;
    return MQTT_USAGE_ERROR;
}

enum class Field { url, ca, publish, writable, prefix, qos };

struct Option {
    std::string_view name;
    Field field;
};

// The position in this table is what ties an option to its field: mqtt_take_options copies the
// names in this order and looks the field up by the same index.
constexpr Option OPTIONS[] = {
    {"--mqtt", Field::url},           {"--mqtt-ca", Field::ca},         {"--mqtt-publish", Field::publish},
    {"--mqtt-writable", Field::writable}, {"--mqtt-prefix", Field::prefix}, {"--mqtt-qos", Field::qos},
};

// Where the password comes from: the variable, else the first line of the
// file the other variable names; nullopt when neither is set.
bool password_from_env(std::optional<std::string>& out, std::string* error) {
    // Clears an earlier password, so that nullopt reliably means that neither variable gave one.
    out.reset();
    // A variable set to nothing counts as not set, and the file is then still tried.
    if (const char* pw = std::getenv(MQTT_PASSWORD_ENV); pw && *pw) {
        out = pw;
        return true;
    }
    const char* file = std::getenv(MQTT_PASSWORD_FILE_ENV);
    // Having no password is no error: a broker may be used without one.
    if (!file || !*file) return true;
    std::string why;
    auto line = kn_secret_file_line(file, &why);
    if (!line)
        return fail(error,
                    std::string("cannot read the password file ") + file + " (" + MQTT_PASSWORD_FILE_ENV + "): " + why);
    out = std::move(*line);
    return true;
}

}  // namespace

std::string MqttUrl::shown() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(tls ? "mqtts://" : "mqtt://") + (user.empty() ? "" : user + "@") + h + ":" +
           std::to_string(port);
}

bool mqtt_parse_url(std::string_view url, MqttUrl& out, std::string* error) {
    out = MqttUrl{};
    const std::string shape = "a broker URL is mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]";
    constexpr std::string_view PLAIN = "mqtt://", TLS = "mqtts://";
    std::string_view rest;
    if (url.substr(0, PLAIN.size()) == PLAIN) {
        rest = url.substr(PLAIN.size());
    } else if (url.substr(0, TLS.size()) == TLS) {
        rest = url.substr(TLS.size());
        out.tls = true;
    } else {
        // Only the scheme is repeated: the rest might hold a secret.
        return fail(error, "unknown broker URL scheme '" + std::string(url.substr(0, url.find(':'))) + "': " + shape);
    }
    // The last '@' ends the user, so a user may hold one itself: ann@site@plant is user ann@site
    // on host plant.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view user = rest.substr(0, at);
        if (user.find(':') != std::string_view::npos)
            return fail(error, std::string("a password does not belong in the broker URL; set ") + MQTT_PASSWORD_ENV +
                                   " or " + MQTT_PASSWORD_FILE_ENV);
        if (user.empty()) return fail(error, "the broker URL has an empty user before '@'");
        out.user = std::string(user);
        rest = rest.substr(at + 1);
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find('/') != std::string_view::npos) return fail(error, "a broker URL has no path: " + shape);
    std::string_view host = rest, port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: [::1]:1884
    // is host ::1, port 1884.
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return fail(error, "unclosed '[' in the broker URL's host");
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') return fail(error, "bad host in the broker URL");
        if (!after.empty()) port = after.substr(1);
    } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) return fail(error, "the broker URL names no host: " + shape);
    out.host = std::string(host);
    // The default depends on the scheme and stays when no port digits follow the host.
    out.port = out.tls ? 8883 : 1883;
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first character that is no digit, so the end is compared too:
        // 18x3 is refused, as are 0, 65536 and a number too large for `value`.
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            return fail(error, "port '" + std::string(port) + "' in the broker URL is not 1 to 65535");
        out.port = static_cast<uint16_t>(value);
    }
    return true;
}

int mqtt_take_options(std::vector<std::string>& args, MqttOptions& out, std::string* error) {
    HostOption names[std::size(OPTIONS)];
    for (size_t k = 0; k < std::size(OPTIONS); ++k) names[k] = {OPTIONS[k].name, true, true};
    // Stores one option's value; "" means taken, any other text is the reason for refusal. A
    // repeated publish or writable pattern is added to the list, while for the others the last
    // value wins.
    auto take = [&](size_t which, const std::string& value) -> std::string {
        switch (OPTIONS[which].field) {
        case Field::url: out.url = value; break;
        case Field::ca: out.ca = value; break;
        case Field::publish: out.publish.push_back(value); break;
        case Field::writable: out.writable.push_back(value); break;
        case Field::prefix: out.prefix = value; break;
        case Field::qos:
            if (value != "0" && value != "1" && value != "2") return "--mqtt-qos takes 0, 1 or 2, not '" + value + "'";
            // The value is exactly one digit here, so '2' - '0' gives 2.
            out.qos = value[0] - '0';
            out.qos_given = true;
            break;
        }
        return "";
    };
    return host_take_options(args, names, take, error) == 0 ? 0 : MQTT_USAGE_ERROR;
}

std::string mqtt_default_prefix(const std::string& application) { return "tesmora/" + application; }

int mqtt_check_options(MqttOptions& o, const std::string& application, std::string* error) {
    // Without a broker the other options would have no effect, so the first one found is reported.
    // A QoS other than 1 counts even if `qos_given` was not set.
    if (o.url.empty()) {
        const std::pair<bool, const char*> given[] = {
            {!o.ca.empty(), "--mqtt-ca"},         {!o.publish.empty(), "--mqtt-publish"},
            {!o.writable.empty(), "--mqtt-writable"}, {!o.prefix.empty(), "--mqtt-prefix"},
            {o.qos_given || o.qos != 1, "--mqtt-qos"},
        };
        for (const auto& [is, name] : given)
            if (is) return usage(error, std::string(name) + " is given without a broker: the --mqtt-* options need --mqtt URL");
        return 0;
    }
    std::string why;
    if (!mqtt_parse_url(o.url, o.target, &why)) return usage(error, why);
    if (!o.ca.empty()) {
        if (!o.target.tls) return usage(error, "--mqtt-ca needs an mqtts:// broker URL");
        // With an error code the file test reports failure as false and does not throw.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(o.ca, ec) || access(o.ca.c_str(), R_OK) != 0)
            return usage(error, "certificate authority file '" + o.ca + "' (--mqtt-ca) cannot be read");
    }
    // Must be noted before the default is filled in, since the message below depends on it.
    const bool prefix_given = !o.prefix.empty();
    if (!prefix_given) o.prefix = mqtt_default_prefix(application);
    std::string fault;
    // The prefix is not empty here, as the default begins with tesmora/, so front() and back() are
    // valid. An empty application name leaves just tesmora/, which the last test refuses.
    if (const char* why = mqtt_topic_fault(o.prefix)) fault = std::string("holds ") + why;
    else if (o.prefix.front() == '$') fault = "begins with '$'";
    else if (o.prefix.back() == '/') fault = "ends with '/'";
    if (!fault.empty()) {
        // The user may not have given it: say where it came from.
        const char* flname = std::getenv("FLNAME");
        // The default came from FLNAME only if the variable is set and equals the application's
        // name; this decides which remedy the message offers.
        const bool from_flname = flname && *flname && application == flname;
        const std::string source = prefix_given  ? "--mqtt-prefix"
                                   : from_flname ? "the default: tesmora/ and $FLNAME"
                                                 : "the default: tesmora/ and the application directory's name";
        // The prefix is cut after 160 characters and its control characters are escaped, which
        // keeps the message on one line.
        return usage(error, "topic prefix '" + mqtt_shown(o.prefix, 4 * MQTT_SHOWN_LIMIT) + "' (" + source + ") " +
                                fault + ": a prefix has no '+', '#', control characters, leading '$' or trailing '/'" +
                                (prefix_given ? "" : from_flname ? "; give --mqtt-prefix PREFIX or another FLNAME"
                                                                 : "; give --mqtt-prefix PREFIX or set FLNAME"));
    }
    if (!password_from_env(o.password, &why)) return usage(error, why);
    // Checked last, as it needs both the parsed URL and the password.
    if (o.password && o.target.user.empty())
        return usage(error, std::string("a password (") + MQTT_PASSWORD_ENV + " or " + MQTT_PASSWORD_FILE_ENV +
                                ") needs a user in the broker URL: " + (o.target.tls ? "mqtts" : "mqtt") +
                                "://USER@HOST");
    return 0;
}

// The defaults named here are set elsewhere, the QoS in MqttOptions and the prefix in
// mqtt_check_options, so a change there needs one in this text.
std::string mqtt_usage() {
    return "MQTT options (tags to and from a broker):\n"
           "  --mqtt URL         publish tag changes to the broker at\n"
           "                     mqtt://[USER@]HOST[:PORT] or, over TLS,\n"
           "                     mqtts://[USER@]HOST[:PORT]; the password comes from\n"
           "                     $TESMORA_MQTT_PASSWORD or the file named by\n"
           "                     $TESMORA_MQTT_PASSWORD_FILE\n"
           "  --mqtt-ca FILE     certificate authorities of an mqtts:// broker (default:\n"
           "                     the system's)\n"
           "  --mqtt-publish PATTERN\n"
           "                     publish the tags whose names match (repeatable;\n"
           "                     default: every tag)\n"
           "  --mqtt-writable PATTERN\n"
           "                     take writes of the matching tags from PREFIX/NAME/set\n"
           "                     (repeatable; default: none)\n"
           "  --mqtt-prefix PREFIX\n"
           "                     topic prefix (default: tesmora/APPLICATION, APPLICATION\n"
           "                     being $FLNAME or the application directory's name)\n"
           "  --mqtt-qos N       quality of service of the values: 0, 1 (default) or 2\n";
}

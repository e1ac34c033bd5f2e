// Kernel URLs of the Redis backend and where its password comes from.
#include <cstdlib>

#include "kernel/secret_file.h"
#include "redis/redis_decode.h"
#include "redis/redis_kernel.h"

namespace {

bool name_ok(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.'))
            return false;
    return true;
}

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A host name or address as a resolver takes it: nothing that could be a
// user, a password or an encoded one.
bool host_ok(std::string_view host, bool bracketed) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || (bracketed && c == ':')))
            return false;
    return true;
}

bool scheme_ok(std::string_view scheme) {
    if (scheme.empty() || scheme.size() > 16) return false;
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

}  // namespace

bool redis_parse_url(std::string_view url, RedisTarget& out, std::string* error) {
    out = RedisTarget{};
    constexpr std::string_view TCP = "redis://";
    constexpr std::string_view UNIX = "unix:";
    const std::string shape = "a kernel URL is embedded, redis://HOST[:PORT]/NAME or unix:SOCKET/NAME";
    std::string_view rest;
    if (url.substr(0, TCP.size()) == TCP) {
        rest = url.substr(TCP.size());
    } else if (url.substr(0, UNIX.size()) == UNIX) {
        rest = url.substr(UNIX.size());
        out.unix_socket = true;
    } else {
        // Only a scheme is repeated, never the rest: it might hold a secret.
        size_t colon = url.find(':');
        std::string_view scheme = url.substr(0, colon);
        if (!scheme_ok(scheme)) return fail(error, "unknown kernel: " + shape);
        return fail(error, "unknown kernel '" + std::string(scheme) + "': " + shape);
    }
    // A user, a password, a query or a fragment: nothing of it is repeated.
    if (rest.find_first_of("@?#") != std::string_view::npos)
        return fail(error, std::string("the kernel URL holds '@', '?' or '#': it takes no user, password or options; a "
                                       "password comes from ") +
                               REDIS_PASSWORD_ENV + " or the file named by " + REDIS_PASSWORD_FILE_ENV);
    size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return fail(error, "the kernel URL names no application: " + shape);
    std::string_view where = rest.substr(0, slash);
    std::string_view name = rest.substr(slash + 1);
    if (!name_ok(name))
        return fail(error, "application name '" + redis_shown_bytes(name) +
                               "' in the kernel URL: 1 to 64 letters, digits, '_', '-' or '.'");
    out.name = std::string(name);
    if (out.unix_socket) {
        if (where.empty()) return fail(error, "the kernel URL names no socket: " + shape);
        out.path = std::string(where);
        return true;
    }
    if (where.find('/') != std::string_view::npos) return fail(error, "a Redis URL has one path part, the application name");
    std::string_view host = where, port;
    if (!where.empty() && where.front() == '[') {
        size_t close = where.find(']');
        if (close == std::string_view::npos) return fail(error, "unclosed '[' in the kernel URL's host");
        host = where.substr(1, close - 1);
        if (!host_ok(host, true)) return fail(error, "bad host in the kernel URL: " + shape);
        std::string_view after = where.substr(close + 1);
        if (!after.empty() && after.front() != ':') return fail(error, "bad host in the kernel URL");
        if (!after.empty()) port = after.substr(1);
    } else if (size_t colon = where.rfind(':'); colon != std::string_view::npos) {
        host = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
    if (host.empty()) return fail(error, "the kernel URL names no host: " + shape);
    if (!host_ok(host, where.front() == '[')) return fail(error, "bad host in the kernel URL: " + shape);
    out.host = std::string(host);
    out.port = REDIS_DEFAULT_PORT;
    if (!port.empty()) {
        int v = 0;
        for (char c : port) {
            // Not a number: not repeated either (it could be a misplaced password).
            if (c < '0' || c > '9') return fail(error, "the port in the kernel URL is not a number of 1 to 65535");
            if (v > 65535) return fail(error, "port '" + redis_shown_bytes(port) + "' in the kernel URL: 1 to 65535");
            v = v * 10 + (c - '0');
        }
        if (v < 1 || v > 65535) return fail(error, "port '" + redis_shown_bytes(port) + "' in the kernel URL: 1 to 65535");
        out.port = v;
    }
    return true;
}

std::string redis_shown_url(const RedisTarget& t) {
    if (t.unix_socket) return "unix:" + t.path + "/" + t.name;
    bool v6 = t.host.find(':') != std::string::npos;
    return "redis://" + (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port) + "/" + t.name;
}

bool redis_password_from_env(RedisTarget& target, std::string* error) {
    if (const char* pw = std::getenv(REDIS_PASSWORD_ENV); pw && *pw) {
        target.password = pw;
        return true;
    }
    const char* file = std::getenv(REDIS_PASSWORD_FILE_ENV);
    if (!file || !*file) return true;
    std::string why;
    auto line = kn_secret_file_line(file, &why);
    if (!line)
        return fail(error,
                    std::string("cannot read the password file ") + file + " (" + REDIS_PASSWORD_FILE_ENV + "): " + why);
    target.password = std::move(*line);
    return true;
}

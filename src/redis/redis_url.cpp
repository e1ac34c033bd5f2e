// Kernel URLs of the Redis backend and where its password comes from.
#include <cstdlib>
#include <fstream>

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
        // Only the scheme is repeated: the rest might hold a secret.
        return fail(error, "unknown kernel '" + std::string(url.substr(0, url.find(':'))) + "': " + shape);
    }
    size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return fail(error, "the kernel URL names no application: " + shape);
    std::string_view where = rest.substr(0, slash);
    std::string_view name = rest.substr(slash + 1);
    if (!out.unix_socket && where.find('@') != std::string_view::npos)
        return fail(error, std::string("a password does not belong in the kernel URL; set ") + REDIS_PASSWORD_ENV +
                               " or " + REDIS_PASSWORD_FILE_ENV);
    if (!name_ok(name))
        return fail(error, "application name '" + std::string(name) +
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
        std::string_view after = where.substr(close + 1);
        if (!after.empty() && after.front() != ':') return fail(error, "bad host in the kernel URL");
        if (!after.empty()) port = after.substr(1);
    } else if (size_t colon = where.rfind(':'); colon != std::string_view::npos) {
        host = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
    if (host.empty()) return fail(error, "the kernel URL names no host: " + shape);
    out.host = std::string(host);
    out.port = REDIS_DEFAULT_PORT;
    if (!port.empty()) {
        int v = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || v > 65535) return fail(error, "port '" + std::string(port) + "' in the kernel URL");
            v = v * 10 + (c - '0');
        }
        if (v < 1 || v > 65535) return fail(error, "port '" + std::string(port) + "' in the kernel URL");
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
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return fail(error, std::string("cannot read the password file ") + file + " (" + REDIS_PASSWORD_FILE_ENV + ")");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    target.password = line;
    return true;
}

// Kernel URLs of the Redis backend and where its password comes from.
#include <cstdlib>

#include "kernel/secret_file.h"
#include "redis/redis_decode.h"
#include "redis/redis_kernel.h"

namespace {

// Application and master names both pass through here. The ranges are spelled out so that the
// locale plays no part, and neither name can hold a '/' or ':' that would change how a shown URL
// is split.
bool name_ok(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// Returns false so that a caller can set the text and leave in one statement; a null `error` drops
// the text.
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

// Decides whether the text before the ':' may be quoted in an error. What fails here gets the
// message without it.
bool scheme_ok(std::string_view scheme) {
    if (scheme.empty() || scheme.size() > 16) return false;
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

// HOST[:PORT] or [V6]:PORT into `out`.
bool parse_endpoint(std::string_view where, int default_port, RedisEndpoint& out, const std::string& shape,
                    std::string* error) {
    // Without a ':' the whole text is the host and the port stays empty. An IPv6 address needs its
    // brackets: a bare "::1" is split at its last ':' into ":" and "1", and host_ok then refuses
    // the ':'.
    std::string_view host = where, port;
    if (!where.empty() && where.front() == '[') {
        size_t close = where.find(']');
        if (close == std::string_view::npos) return fail(error, "unclosed '[' in the kernel URL's host");
        // "[::1]:6380" gives the host "::1" and the port "6380". The brackets are not stored;
        // shown_endpoint puts them back.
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
    out.port = default_port;
    // No port, or a ':' with nothing behind it, keeps the default set above.
    if (!port.empty()) {
        int v = 0;
        for (char c : port) {
            // Not a number: not repeated either (it could be a misplaced password).
            if (c < '0' || c > '9') return fail(error, "the port in the kernel URL is not a number of 1 to 65535");
            // Tested before the next digit is added, so v stays at or below 655359 however many
            // digits follow, and the int cannot overflow.
            if (v > 65535) return fail(error, "port '" + redis_shown_bytes(port) + "' in the kernel URL: 1 to 65535");
            v = v * 10 + (c - '0');
        }
        // The last digit is judged here: "70000" passes the loop's test at 7000 and has become
        // 70000 only now. Zero is refused too.
        if (v < 1 || v > 65535) return fail(error, "port '" + redis_shown_bytes(port) + "' in the kernel URL: 1 to 65535");
        out.port = v;
    }
    return true;
}

std::string shown_endpoint(const RedisEndpoint& e) {
    bool v6 = e.host.find(':') != std::string::npos;
    return (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

// The one option a kernel URL takes: "sync=N". Nothing else is repeated.
bool parse_options(std::string_view query, RedisTarget& out, std::string* error) {
    constexpr std::string_view SYNC = "sync=";
    const std::string what = "the kernel URL's only option is sync=N, the replicas (0 to " +
                             std::to_string(REDIS_MAX_SYNC) + ") each change waits for";
    if (query.substr(0, SYNC.size()) != SYNC) return fail(error, what);
    std::string_view n = query.substr(SYNC.size());
    // At most two digits, so v cannot pass 99. A second option is refused along with the first:
    // "sync=1&a=2" leaves "1&a=2", which is too long.
    if (n.empty() || n.size() > 2) return fail(error, what);
    int v = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return fail(error, what);
        v = v * 10 + (c - '0');
    }
    if (v > REDIS_MAX_SYNC) return fail(error, what);
    out.sync = v;
    return true;
}

}  // namespace

bool redis_parse_url(std::string_view url, RedisTarget& out, std::string* error) {
    out = RedisTarget{};
    constexpr std::string_view TCP = "redis://";
    constexpr std::string_view UNIX = "unix:";
    constexpr std::string_view SENTINEL = "redis-sentinel://";
    const std::string shape = "a kernel URL is embedded, redis://HOST[:PORT]/NAME, unix:SOCKET/NAME or "
                              "redis-sentinel://HOST[:PORT][,HOST[:PORT]...]/MASTER/NAME";
    std::string_view rest;
    bool sentinel = false;
    if (url.substr(0, TCP.size()) == TCP) {
        rest = url.substr(TCP.size());
    } else if (url.substr(0, SENTINEL.size()) == SENTINEL) {
        rest = url.substr(SENTINEL.size());
        sentinel = true;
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
    // A user, a password or a fragment: nothing of it is repeated.
    if (rest.find_first_of("@#") != std::string_view::npos)
        return fail(error, std::string("the kernel URL holds '@' or '#': it takes no user or password; a "
                                       "password comes from ") +
                               REDIS_PASSWORD_ENV + " or the file named by " + REDIS_PASSWORD_FILE_ENV);
    // The options go before the '/' is looked for, since a '/' behind the '?' would otherwise be
    // taken for the one before the name. The first '?' counts, so a socket path cannot hold one.
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        if (!parse_options(rest.substr(q + 1), out, error)) return false;
        rest = rest.substr(0, q);
    }
    // The last '/' is taken because a socket path has its own: "unix:/run/r.sock/app" is the
    // socket "/run/r.sock" and the name "app".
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
    if (sentinel) {
        size_t m = where.rfind('/');
        if (m == std::string_view::npos) return fail(error, "the kernel URL names no master: " + shape);
        std::string_view master = where.substr(m + 1);
        if (!name_ok(master))
            return fail(error, "master name '" + redis_shown_bytes(master) +
                                   "' in the kernel URL: 1 to 64 letters, digits, '_', '-' or '.'");
        out.master = std::string(master);
        where = where.substr(0, m);
        if (where.find('/') != std::string_view::npos)
            return fail(error, "a sentinel URL has two path parts, the master and the application");
        // An empty entry, as in "a,,b" or after a trailing ',', reaches parse_endpoint as empty
        // text and fails the whole URL, so on success the list has at least one endpoint. Order
        // and repeats are kept.
        for (size_t at = 0;;) {
            size_t comma = where.find(',', at);
            RedisEndpoint e;
            if (!parse_endpoint(where.substr(at, comma == std::string_view::npos ? comma : comma - at),
                                REDIS_SENTINEL_DEFAULT_PORT, e, shape, error))
                return false;
            out.sentinels.push_back(std::move(e));
            if (comma == std::string_view::npos) break;
            at = comma + 1;
        }
        return true;
    }
    if (where.find('/') != std::string_view::npos) return fail(error, "a Redis URL has one path part, the application name");
    RedisEndpoint e;
    if (!parse_endpoint(where, REDIS_DEFAULT_PORT, e, shape, error)) return false;
    out.host = std::move(e.host);
    out.port = e.port;
    return true;
}

// Writes the URL from the parsed fields and reads neither password. The result can differ from the
// text that was given: the port is written even when it was left out, and sync=0 disappears.
std::string redis_shown_url(const RedisTarget& t) {
    const std::string options = t.sync > 0 ? "?sync=" + std::to_string(t.sync) : "";
    if (t.unix_socket) return "unix:" + t.path + "/" + t.name + options;
    if (!t.sentinels.empty()) {
        std::string list;
        for (const auto& e : t.sentinels) list += (list.empty() ? "" : ",") + shown_endpoint(e);
        return "redis-sentinel://" + list + "/" + t.master + "/" + t.name + options;
    }
    return "redis://" + shown_endpoint({t.host, t.port}) + "/" + t.name + options;
}

std::string redis_shown_endpoint(const RedisEndpoint& e) { return shown_endpoint(e); }

namespace {

// The password of `env`, else the first line of the file `file_env` names.
bool password_from(const char* env, const char* file_env, std::string& out, std::string* error) {
    // A variable that is set but empty counts as not set, so the file gets its turn.
    if (const char* pw = std::getenv(env); pw && *pw) {
        out = pw;
        return true;
    }
    const char* file = std::getenv(file_env);
    // Neither source given is no error: `out` keeps what it held.
    if (!file || !*file) return true;
    std::string why;
    auto line = kn_secret_file_line(file, &why);
    if (!line)
        return fail(error, std::string("cannot read the password file ") + file + " (" + file_env + "): " + why);
    out = std::move(*line);
    return true;
}

}  // namespace

// The server and the sentinels have separate variables. The second lookup is skipped when the
// first fails, so `error` holds the first reason.
bool redis_password_from_env(RedisTarget& target, std::string* error) {
    return password_from(REDIS_PASSWORD_ENV, REDIS_PASSWORD_FILE_ENV, target.password, error) &&
           password_from(REDIS_SENTINEL_PASSWORD_ENV, REDIS_SENTINEL_PASSWORD_FILE_ENV, target.sentinel_password,
                         error);
}

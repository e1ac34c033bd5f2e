/*
 * Turns the command line and the environment into the options the web server runs with.
 * web_take_options() takes the web flags out of the arguments and notes them in a WebCliOptions;
 * web_server_options() then checks that they go together, copies them and adds the token from the
 * environment. Splitting the two lets rules between flags hold whatever order they were given in.
 * The parsing functions return 0, or 2 with a message in `error`.
 */
#include "web/web_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

#include "host/options.h"
#include "kernel/secret_file.h"

// Takes PORT, ADDR:PORT or [ADDR]:PORT. The outputs are set only after the whole text has passed,
// so a failure leaves them as they were.
int web_parse_listen(std::string_view text, std::string* address, int* port, std::string* error) {
    auto fail = [&](const std::string& e) {
        if (error) *error = e;
        return 2;
    };
    // A port alone listens on the loopback address, so other machines reach the view only if an
    // address is given.
    std::string addr = "127.0.0.1";
    std::string_view p = text;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        // "[::1]:80" has its bracket at index 4 and needs the colon at 5; the address is then
        // "::1" and the port "80".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail("--http '" + std::string(text) + "': write an IPv6 address as [ADDR]:PORT");
        addr = std::string(text.substr(1, close - 1));
        p = text.substr(close + 2);
    } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        addr = std::string(text.substr(0, colon));
        p = text.substr(colon + 1);
        // Split at the last colon, "::1:80" leaves "::1", which still holds one. It could also be
        // an address without a port, so brackets are asked for.
        if (addr.find(':') != std::string::npos)
            return fail("--http '" + std::string(text) + "': write an IPv6 address as [ADDR]:PORT");
    }
    if (addr.empty()) return fail("--http '" + std::string(text) + "': the address is empty");
    // Digits only, so a sign or a blank is refused, and at most five of them, so stoi() cannot
    // overflow: the largest it sees is 99999.
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("--http '" + std::string(text) + "': the port must be a number from 0 to 65535");
    int n = std::stoi(std::string(p));
    if (n > 65535) return fail("--http '" + std::string(text) + "': the port must be a number from 0 to 65535");
    in6_addr v6{};
    in_addr v4{};
    // Accepts numeric addresses and looks up no names: "localhost" is refused.
    if (::inet_pton(AF_INET, addr.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, addr.c_str(), &v6) != 1)
        return fail("--http '" + std::string(text) + "': '" + addr + "' is no IPv4 or IPv6 address");
    *address = addr;
    *port = n;
    return 0;
}

// The variable wins over the file. With neither set this succeeds and leaves the token empty;
// whether one is needed is for web_server_options() to decide.
int web_token_from_env(std::string* token, std::string* error) {
    token->clear();
    if (const char* v = std::getenv("TESMORA_HTTP_TOKEN"); v && *v) {
        *token = v;
        return 0;
    }
    const char* file = std::getenv("TESMORA_HTTP_TOKEN_FILE");
    if (!file || !*file) return 0;
    std::string why;
    auto first = kn_secret_file_line(file, &why);
    if (!first) {
        if (error) *error = std::string("TESMORA_HTTP_TOKEN_FILE: cannot read a token from ") + file + ": " + why;
        return 2;
    }
    // Blanks and a carriage return at the end go, as an editor may leave them there; those in
    // front stay part of the token.
    std::string line = std::move(*first);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) {
        if (error) *error = std::string("TESMORA_HTTP_TOKEN_FILE: the first line of ") + file + " is empty";
        return 2;
    }
    *token = line;
    return 0;
}

bool web_token_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever differs first.
    const size_t n = std::max(a.size(), b.size());
    // The length counts as a difference of its own. The shorter text is padded with zeros below,
    // so without this "ab" would equal "ab" followed by a zero byte.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

int web_take_options(std::vector<std::string>& args, WebCliOptions* out, std::string* error) {
    // The position in this table is the `which` of the switch below, so both must change together.
    // The `false` marks a flag that takes no value.
    static constexpr HostOption OPTIONS[] = {{"--http"}, {"--metrics-tags"}, {"--http-writes", false},
                                                 {"--http-writable"}};
    auto take = [&](size_t which, const std::string& v) -> std::string {
        std::string why;
        switch (which) {
        case 0:
            if (web_parse_listen(v, &out->address, &out->port, &why) != 0) return why;
            out->http = true;
            break;
        case 1:
            if (v.empty()) return "option '--metrics-tags' needs a non-empty pattern";
            out->metrics_pattern = v;
            break;
        case 2: out->writes = true; break;
        default:
            if (v.empty()) return "option '--http-writable' needs a non-empty pattern";
            // Each use adds a pattern, while a repeated --http or --metrics-tags replaces the
            // earlier one.
            out->writable.push_back(v);
            break;
        }
        return "";
    };
    return host_take_options(args, OPTIONS, take, error);
}

// Call it after web_take_options(), when all flags are known. On failure `out` may already be
// partly filled.
int web_server_options(const WebCliOptions& cli, WebOptions* out, std::string* error) {
    if (!cli.http && (cli.writes || !cli.metrics_pattern.empty())) {
        if (error) *error = "--http-writes and --metrics-tags need --http [ADDR:]PORT";
        return 2;
    }
    // --http-writable without --http ends here too: it needs --http-writes, which the check above
    // ties to --http.
    if (!cli.writable.empty() && !cli.writes) {
        if (error) *error = "--http-writable needs --http-writes";
        return 2;
    }
    out->address = cli.address;
    out->port = cli.port;
    out->writes = cli.writes;
    out->writable = cli.writable;
    out->metrics_pattern = cli.metrics_pattern;
    // Read even when writes are off, so a token file that is named but unreadable stops a
    // read-only view as well.
    if (web_token_from_env(&out->token, error) != 0) return 2;
    if (cli.writes && out->token.empty()) {
        if (error) *error = "--http-writes needs a token in TESMORA_HTTP_TOKEN or TESMORA_HTTP_TOKEN_FILE";
        return 2;
    }
    return 0;
}

// Restates the default address, the token's sources and the rules on writable tags that the code
// enforces, so a change to those needs one here.
std::string web_usage() {
    // As help2man reads it: a description beside its entry, or below it from
    // column 21.
    return "Web view and HTTP API:\n"
           "  --http [ADDR:]PORT\n"
           "                     serve the page, the API, /metrics and /healthz on ADDR\n"
           "                     (default 127.0.0.1; [::1] for IPv6); PORT 0 takes a free\n"
           "                     port; the URL is printed\n"
           "  --http-writes      allow writes (PUT /api/tags/NAME) with the bearer token\n"
           "                     of $TESMORA_HTTP_TOKEN or of the first line of the file\n"
           "                     named by $TESMORA_HTTP_TOKEN_FILE; read-only otherwise\n"
           "  --http-writable PATTERN\n"
           "                     tags a write may name (again for more); without it every\n"
           "                     tag but those a block reads; a block's status, done and\n"
           "                     sync tags never\n"
           "  --metrics-tags PATTERN\n"
           "                     numeric tags whose values /metrics shows\n";
}


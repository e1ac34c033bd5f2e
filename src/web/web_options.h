// What the web view is told: where it listens, whether it takes writes and
// with which token, which tags /metrics shows, and the limits it keeps for
// each client; the --http options that say so and the token's source.
//
// The token never comes from the command line: $TESMORA_HTTP_TOKEN, or the
// first line of the file $TESMORA_HTTP_TOKEN_FILE names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct WebOptions {
    std::string address = "127.0.0.1";  // loopback unless told otherwise
    int port = 0;                        // 0: a free port
    bool writes = false;                 // PUT /api/tags/NAME allowed (with the token)
    // The tags a write may name (--http-writable); none given: every tag
    // but those a block reads. A block's status, done and sync tags never.
    std::vector<std::string> writable;
    std::string token;                   // the bearer token writes need
    std::string metrics_pattern;         // tags whose values /metrics shows ("" none)
    std::string app_dir;                 // for the block tables ("" none)
    std::string domain = "SHARED";
    std::string kernel_url;              // as it may be shown
    // Limits: a request's head and body, connections served at once (one
    // more is answered 503 at once), event streams among them, and the time
    // a client has to send a whole request.
    size_t max_header_bytes = 16 * 1024;
    size_t max_body_bytes = 64 * 1024;
    size_t max_target_bytes = 8 * 1024;
    size_t max_connections = 64;
    size_t max_streams = 32;
    int request_timeout_ms = 5000;
    int write_timeout_ms = 5000;
};

// "[ADDR:]PORT", "[::1]:PORT": 0, or 2 with *error.
int web_parse_listen(std::string_view text, std::string* address, int* port, std::string* error);

// The token from $TESMORA_HTTP_TOKEN, or the first line of the file named by
// $TESMORA_HTTP_TOKEN_FILE: "" in *token when neither is set. 0, or 2 with
// *error (an unreadable file, an empty token).
int web_token_from_env(std::string* token, std::string* error);

// Equal texts, in a time that does not depend on where they differ.
bool web_token_equal(std::string_view a, std::string_view b);

// The --http options of a program: --http [ADDR:]PORT, --http-writes,
// --http-writable PATTERN (again for more), --metrics-tags PATTERN (and
// their =VALUE forms), taken out of `args` (nothing after "--"). 0, or 2
// with *error.
struct WebCliOptions {
    bool http = false;
    std::string address = "127.0.0.1";
    int port = 0;
    bool writes = false;
    std::vector<std::string> writable;
    std::string metrics_pattern;
};
int web_take_options(std::vector<std::string>& args, WebCliOptions* out, std::string* error);
// Checks the options together and fills the server's options from them and
// the environment (the token). 0, or 2 with *error.
int web_server_options(const WebCliOptions& cli, WebOptions* out, std::string* error);
// The options' lines for --help.
std::string web_usage();

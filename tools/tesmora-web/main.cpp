// tesmora-web: the web view and HTTP API of an application on a shared
// kernel, in a process of its own, until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "host/kernel_url.h"
#include "host/watch.h"
#include "web/web.h"
#include "common/tool_cli.h"

namespace {
constexpr const char* PROGRAM = "tesmora-web";
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves the web view, the HTTP API and the metrics of a tesmora application on a shared kernel.",
                 PROGRAM};
    tool_cli_setup(app, PROGRAM);
    app.footer("The page shows the tags live, the blocks with their status and counts, and a plot;\n"
               "the API: GET /api/tags[?pattern=P], GET|PUT /api/tags/NAME, GET /api/blocks,\n"
               "GET /api/events[?pattern=P] (server-sent events), GET /metrics, GET /healthz.\n"
               "Writes need --http-writes and the bearer token of $TESMORA_HTTP_TOKEN or of the\n"
               "file named by $TESMORA_HTTP_TOKEN_FILE; never a token on the command line.\n"
               "Exit status: 0 after SIGINT, SIGTERM or --for; 1 when it cannot serve (no kernel,\n"
               "the address taken, an unreadable block table); 2 after a usage error.");
    std::string url, dir, domain = "SHARED", listen, metrics;
    bool writes = false;
    // Zero means no time limit. The PositiveNumber check refuses an explicit --for 0, so the value
    // stays zero only when the option is absent.
    double seconds = 0;
    app.add_option("--app", dir, "Application directory (its block tables: DOMAIN/ct/tesmora.ct)")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option("--kernel", url, "redis://HOST[:PORT]/NAME, unix:SOCKET/NAME or redis-sentinel://HOST[:PORT][,...]/MASTER/NAME")->required();
    app.add_option("--http", listen, "[ADDR:]PORT to serve on (ADDR default 127.0.0.1; port 0: a free one)")
        ->required();
    app.add_option("--domain", domain, "Domain (FLDOMAIN) of the block tables")->capture_default_str();
    app.add_flag("--http-writes", writes, "Allow writes with the token (read-only otherwise)");
    std::vector<std::string> writable;
    // With extra arguments off, each --http-writable takes exactly one tag, so two tags need the
    // option twice and a following word is not swallowed as another tag.
    app.add_option("--http-writable", writable,
                   "Tags a write may name (again for more; default every tag but those a block reads)")
        ->allow_extra_args(false);
    app.add_option("--metrics-tags", metrics, "Numeric tags whose values /metrics shows");
    app.add_option("--for", seconds, "Stop after that many seconds")->check(CLI::PositiveNumber);
    if (auto status = tool_cli_parse(app, argc, argv)) return *status;
    // Line buffering sends the address line out at once even into a pipe or log file; with full
    // buffering it could sit unseen while the loop below runs.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    WebCliOptions cli;
    cli.http = true;
    cli.writes = writes;
    cli.writable = writable;
    cli.metrics_pattern = metrics;
    std::string error;
    WebOptions options;
    // The order matters: the first call fills the address and port in cli, which the second then
    // turns into server options. A failure in the first skips the second, so error holds the
    // message of the one that failed. Both run before the kernel is opened, so a bad option ends
    // with status 2 without touching it.
    if (web_parse_listen(listen, &cli.address, &cli.port, &error) != 0 ||
        web_server_options(cli, &options, &error) != 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
        return 2;
    }
    // Static storage keeps the kernel handle alive until after main returns, so the hub and the
    // server, which are built on its directory, are destroyed first.
    static HostKernel k;
    if (int rc = host_open_shared_kernel(PROGRAM, url, k); rc != 0) return rc;
    options.app_dir = dir;
    options.domain = domain;
    options.kernel_url = k.url;
    // Declared before the server that uses it, the hub is destroyed after it.
    ChangeHub hub(*k.directory);
    WebServer server(*k.directory, hub, options);
    // An empty string from start means success; other text is the reason for the failure.
    if (std::string why = server.start(); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
        return 1;
    }
    std::printf("%s: web view of %s on %s\n", PROGRAM, k.url.c_str(), server.url().c_str());
    // The duration in double keeps fractions of a second, and the steady clock ignores changes to
    // the wall clock. Without --for this is already past, hence the seconds <= 0 test in the loop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Both conditions are polled about every 20 ms, so an end can come that much late: --for 0.05
    // passes the checks near 0, 20 and 40 ms and leaves at about 60 ms.
    while (!k.directory->stop_requested() && (seconds <= 0 || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.stop();
    return 0;
}

// tesmora-partner: the simulated communication partners of an application
// (DIR/partners.toml) in a process of their own, on a shared kernel, until
// SIGINT, SIGTERM, SIGHUP or the console's quit. They start as the front end starts
// them beside the task on the embedded kernel, and the console reads
// commands from standard input (mem shows a partner's device memory).
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "describe/toml_read.h"
#include "host/console.h"
#include "host/kernel_url.h"
#include "host/protocols.h"
#include "common/tool_cli.h"

namespace {
constexpr const char* PROGRAM = "tesmora-partner";
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs the simulated partners of a tesmora application on a shared kernel.", PROGRAM};
    tool_cli_setup(app, PROGRAM);
    app.footer("Console commands on standard input: get, set, list, mem, wait, quit (help).\n"
               "Exit status: 0 after SIGINT, SIGTERM, SIGHUP, quit or --for; 1 when the\n"
               "partners cannot start (no partner file, tags missing: run tesmora-kernel load\n"
               "first, no kernel); 2 after a usage error.");
    std::string url, dir;
    ConsoleOptions options;
    double seconds = 0;
    app.add_option("--app", dir, "Application directory (with partners.toml)")->required()->check(CLI::ExistingDirectory);
    app.add_option("--kernel", url, "redis://HOST[:PORT]/NAME, unix:SOCKET/NAME or redis-sentinel://HOST[:PORT][,...]/MASTER/NAME")->required();
    app.add_option("--watch", options.watch_pattern, "Print every change of a matching tag");
    app.add_option("--for", seconds, "Stop after that many seconds")->check(tool_seconds());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int r = app.exit(e);
        return r == 0 ? 0 : 2;
    }
    options.watch = app.count("--watch") > 0;
    if (seconds > 0) options.run_for = seconds;
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    std::filesystem::path file = std::filesystem::path(dir) / PROTOCOLS[PROTOCOL_PARTNER].file;
    if (!TomlReader::present(file.string(), nullptr)) {
        std::fprintf(stderr, "%s: no partner file %s\n", PROGRAM, file.c_str());
        return 1;
    }
    static HostKernel k;
    if (int rc = host_open_shared_kernel(PROGRAM, url, k); rc != 0) return rc;
    // The front end's session: the partners, the watch, the timer, and the
    // console on standard input at once (there is no task to wait for).
    ConsoleSession session(*k.directory, options, {}, 0, [] { return true; });
    if (std::string why = session.start(dir); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
        return 1;
    }
    for (const auto& p : session.partners().partners())
        std::printf("partner %s runs as task %d on %s\n", p->config().task_name.c_str(), p->task_id(), k.url.c_str());
    while (!k.directory->stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    session.stop();
    return 0;
}

// tesmora-mqtt: the MQTT bridge of an application in a process of its own,
// beside a shared kernel, until SIGINT, SIGTERM or --for. It bridges as
// `tesmora --mqtt` does in the task's process.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "host/kernel_url.h"
#include "host/output.h"
#include "mqtt/bridge.h"
#include "common/tool_cli.h"

namespace {
// Bridges the tags of a shared kernel to an MQTT broker until a stop request or the end of --for.
// The command line is read in two passes, first for the MQTT options and then by CLI11 for the
// rest, and both are checked before the kernel is opened. A change hub on the kernel's directory
// feeds the bridge, and main just waits while they work.
constexpr const char* PROGRAM = "tesmora-mqtt";

// The application's name as tesmora takes it: $FLNAME, else the directory's name.
std::string application_name(const std::string& dir) {
    // An empty FLNAME counts as unset.
    if (const char* v = std::getenv("FLNAME"); v && *v) return v;
    std::error_code ec;
    // Making the path absolute gives "." a name too. Run in /srv/plant, it becomes "/srv/plant/."
    // and normalises to "/srv/plant/", which has no file name, so the parent "/srv/plant" is taken
    // and yields "plant".
    std::filesystem::path p = std::filesystem::absolute(dir, ec).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Publishes the tags of a tesmora application on a shared kernel to an MQTT broker and takes writes from it.",
                 PROGRAM};
    tool_cli_setup(app, PROGRAM);
    app.footer(mqtt_usage() +
               "\nExit status: 0 after SIGINT, SIGTERM or --for; 1 when the kernel cannot be\n"
               "reached; 2 after a usage error. A broker that is not there is tried again\n"
               "(0.1 s doubling to 5 s) and does not end the program.");
    std::vector<std::string> args(argv + 1, argv + argc);
    MqttOptions options;
    std::string error;
    // Has to run before app.parse: the MQTT options are not declared to CLI11, which would refuse
    // them as unknown.
    if (mqtt_take_options(args, options, &error) != 0) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", PROGRAM, error.c_str(), PROGRAM);
        return 2;
    }
    std::string url, dir, domain = "SHARED";
    double seconds = 0;
    app.add_option("--app", dir, "Application directory (its name is the default topic prefix's)")
        ->required()->check(CLI::ExistingDirectory);
    app.add_option("--domain", domain, "Domain (FLDOMAIN) of the block tables")->capture_default_str();
    app.add_option("--kernel", url, "redis://HOST[:PORT]/NAME, unix:SOCKET/NAME or redis-sentinel://HOST[:PORT][,...]/MASTER/NAME")->required();
    app.add_option("--for", seconds, "Stop after that many seconds")->check(CLI::PositiveNumber);
    try {
        // CLI11 takes a vector of arguments from its back, so they go in reversed: "--app DIR" is
        // passed as DIR, "--app".
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        int r = app.exit(e);
        return r == 0 ? 0 : 2;
    }
    // Tested after parsing, so that --help works without --mqtt.
    if (options.url.empty()) {
        std::fprintf(stderr, "%s: --mqtt URL is required\nTry '%s --help' for more information.\n", PROGRAM, PROGRAM);
        return 2;
    }
    if (mqtt_check_options(options, application_name(dir), &error) != 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
        return 2;
    }
    options.app_dir = dir;
    options.domain = domain;
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    static HostKernel k;
    if (int rc = host_open_shared_kernel(PROGRAM, url, k); rc != 0) return rc;
    // The bridge is built on the hub and the hub on the directory. Locals are destroyed in reverse
    // order, so keep this order of declaration.
    ChangeHub hub(*k.directory);
    MqttBridge bridge(hub, options, host_stdout_sink());
    if (std::string why = bridge.start(); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
        return 1;
    }
    std::printf("%zu tag%s published to %s under %s\n", bridge.size(), bridge.size() == 1 ? "" : "s",
                options.target.shown().c_str(), options.prefix.c_str());
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!k.directory->stop_requested() && (seconds == 0 || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Stop first, then flush, so that lines written while the bridge stops are flushed too.
    bridge.stop();
    host_stdout().flush(LineOutput::FLUSH_LIMIT);
    return 0;
}

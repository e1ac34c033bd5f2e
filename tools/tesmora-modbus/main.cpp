// tesmora-modbus: the Modbus communication tasks (TCP and serial lines) of an application
// (DIR/modbus.toml) in a process of their own, on a shared kernel, until
// SIGINT, SIGTERM, SIGHUP or --for. They start as tesmora starts them beside
// the task on the embedded kernel.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "describe/toml_read.h"
#include "host/kernel_url.h"
#include "host/protocols.h"
#include "common/tool_cli.h"

namespace {
// Checks that the application has a Modbus file, opens the shared kernel, starts the Modbus tasks
// on its directory and then merely waits. The work goes on in the tasks while main polls for a
// stop request or the end of --for, and stops them before it returns.
constexpr const char* PROGRAM = "tesmora-modbus";
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs the Modbus communication tasks (TCP and serial lines) of a tesmora application on a shared kernel.", PROGRAM};
    tool_cli_setup(app, PROGRAM);
    app.footer("Exit status: 0 after SIGINT, SIGTERM, SIGHUP or --for; 1 when the tasks cannot\n"
               "start (no modbus.toml, tags missing: run tesmora-kernel load first, no kernel);\n"
               "2 after a usage error.");
    std::string url, dir;
    double seconds = 0;
    app.add_option("--app", dir, "Application directory (with modbus.toml)")->required()->check(CLI::ExistingDirectory);
    app.add_option("--kernel", url, "redis://HOST[:PORT]/NAME, unix:SOCKET/NAME or redis-sentinel://HOST[:PORT][,...]/MASTER/NAME")->required();
    app.add_option("--for", seconds, "Stop after that many seconds")->check(tool_seconds());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int r = app.exit(e);
        return r == 0 ? 0 : 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    // The file name comes from the protocol table, and its presence is checked before the kernel
    // is opened, so a wrong directory fails without a connection.
    const std::filesystem::path file = std::filesystem::path(dir) / PROTOCOLS[PROTOCOL_MODBUS].file;
    if (!TomlReader::present(file.string(), nullptr)) {
        std::fprintf(stderr, "%s: no Modbus file %s\n", PROGRAM, file.c_str());
        return 1;
    }
    // Static, so it is destroyed after main's locals, among them `tasks`, which works on its
    // directory.
    static HostKernel k;
    if (int rc = host_open_shared_kernel(PROGRAM, url, k); rc != 0) return rc;
    ModbusSet tasks(*k.directory);
    if (std::string why = protocol_start_modbus(tasks, dir); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
        return 1;
    }
    std::printf("%zu Modbus task%s run%s on %s\n", tasks.size(), tasks.size() == 1 ? "" : "s",
                tasks.size() == 1 ? "s" : "", k.url.c_str());
    // The steady clock keeps the duration right when the system time is set. With 0 seconds the
    // deadline has already passed, so the loop tests for 0 first and runs until a stop is
    // requested.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Sleeping 20 ms a round, the loop notices a stop or the deadline about that much late at
    // worst.
    while (!k.directory->stop_requested() && (seconds == 0 || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tasks.stop();
    return 0;
}

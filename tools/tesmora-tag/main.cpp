// tesmora-tag: the console's get, set and list, and the watch, on a shared
// kernel from the shell. Lines and syntax are the console's; its error lines
// go to stderr and end the program with status 1.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "host/console.h"
#include "host/kernel_url.h"
#include "host/watch.h"
#include "redis/redis_kernel.h"
#include "common/tool_cli.h"

namespace {

// Turns a subcommand into one console command line, or into a watch, on the shared kernel that
// --kernel names. get, set and list go through the same console code as typed commands, so a
// failure shows as an error line, which is caught on its way out and becomes status 1. A watch
// runs until a stop request or the end of --for. Damage the kernel counted turns a status of 0
// into 1.
constexpr const char* PROGRAM = "tesmora-tag";

// Runs one console command; 1 when it printed an error.
int run(HostKernel& k, const std::string& line) {
    // Set by the sink below, which is how a failure is learned here: execute's own result is not
    // used.
    bool failed = false;
    KernelDirectory& d = *k.directory;
    HostLineSink out = host_stdout_answers([&d] { return d.stop_requested(); });
    Console console(*k.directory, nullptr, [&](const std::string& l) {
        // rfind from position 0 tests for the prefix alone. Its 7 characters are replaced by the
        // program's name: "error: no tag X" is printed as "tesmora-tag: no tag X".
        if (l.rfind("error: ", 0) == 0) {
            failed = true;
            std::fprintf(stderr, "%s: %s\n", PROGRAM, l.substr(7).c_str());
        } else {
            out(l);
        }
    });
    console.execute(line);
    return failed ? 1 : 0;
}

int watch(HostKernel& k, const std::string& pattern, double seconds) {
    Watch w(*k.directory, pattern, host_stdout_sink());
    w.start();
    // Changes show from here on: scripts wait for this line.
    std::fprintf(stderr, "%s: watching %s on %s\n", PROGRAM, pattern.c_str(), k.url.c_str());
    std::fflush(stderr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Zero seconds, the default without --for, means no time limit.
    while (!k.directory->stop_requested() && (seconds <= 0 || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Reads, writes, lists and watches the tags of a running tesmora application.", PROGRAM};
    tool_cli_setup(app, PROGRAM);
    app.require_subcommand(1);
    app.footer("Values as the console takes them: digital 0/1, analog, long, float, message text\n"
               "(surrounding quotes optional). A write comes from task CONSOLE. Exit status:\n"
               "0 ok, 1 failure (no such tag, a value that does not fit, no kernel), 2 usage error.");
    // The subcommands share these variables, as one runs at a time. The pattern stays "*", which
    // matches any name, when list or watch is given none.
    std::string url, name, pattern = "*";
    std::vector<std::string> value;
    double seconds = 0;
    CLI::App* get = app.add_subcommand("get", "Print a tag's value");
    get->add_option("name", name, "Tag name (an array element as NAME[3])")->required();
    CLI::App* set = app.add_subcommand("set", "Write a tag");
    set->add_option("name", name, "Tag name")->required();
    set->add_option("value", value, "Value (a message: the rest of the line)")->required();
    CLI::App* list = app.add_subcommand("list", "Tags whose names match, with value and type");
    list->add_option("pattern", pattern, "Pattern (* and ? as in file names)");
    CLI::App* w = app.add_subcommand("watch", "Print every change of a matching tag until SIGINT");
    w->add_option("pattern", pattern, "Pattern (* and ? as in file names)");
    w->add_option("--for", seconds, "Stop after that many seconds")->check(tool_seconds());
    for (CLI::App* c : {get, set, list, w})
        c->add_option("--kernel", url, "redis://HOST[:PORT]/NAME, unix:SOCKET/NAME or redis-sentinel://HOST[:PORT][,...]/MASTER/NAME")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int r = app.exit(e);
        return r == 0 ? 0 : 2;
    }
    HostKernel k;
    if (int rc = host_open_shared_kernel(PROGRAM, url, k); rc != 0) return rc;
    int rc = 0;
    if (*get) {
        rc = run(k, "get " + name);
    } else if (*list) {
        rc = run(k, "list " + pattern);
    } else if (*w) {
        // watch takes the pattern directly and does not pass through the console.
        rc = watch(k, pattern, seconds);
    } else {
        // The one subcommand left is set. The shell has split the value into words, which are
        // joined again with single spaces: `set TEXT pump on` becomes "set TEXT pump on". Wider
        // gaps survive only inside an argument quoted for the shell.
        std::string text;
        for (const auto& v : value) text += (text.empty() ? "" : " ") + v;
        rc = run(k, "set " + name + " " + text);
    }
    // The kernel said what it found damaged; what was printed may lack it.
    return rc == 0 && k.redis->damage_count() > 0 ? 1 : rc;
}

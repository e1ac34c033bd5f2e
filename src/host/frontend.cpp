#include "host/frontend.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "host/console.h"
#include "host/kernel_url.h"
#include "host/output.h"
#include "embedded/embedded.h"
#include "host/protocols.h"
#include "redis/redis_kernel.h"
#include "runtime/state.h"
#include "task/task.h"

namespace fs = std::filesystem;

namespace {

struct LongOption {
    std::string_view name;
    std::string FrontendOptions::*field;
};

constexpr LongOption LONG_OPTIONS[] = {
    {"--app", &FrontendOptions::app},
    {"--platform", &FrontendOptions::platform},
    {"--domain", &FrontendOptions::domain},
    {"--kernel", &FrontendOptions::kernel},
};

// Where the platform files lie relative to the directory of the program: the
// installed layout (PREFIX/bin, PREFIX/share/tesmora/platform), which the
// build tree mirrors with a link to the source's platform/.
constexpr const char* PLATFORM_FROM_BIN = "../share/tesmora/platform";

// Field sizes of the attach record and the task context (terminator excluded).
constexpr size_t FLAPP_MAX = sizeof(AttachRecord::flapp) - 1;
constexpr size_t CMDLINE_MAX = sizeof(AttachRecord::cmdline) - 1;
constexpr size_t FLDOMAIN_MAX = sizeof(TaskContext::fldomain) - 1;

const char* env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::string login_name() {
    for (const char* name : {"USER", "LOGNAME"})
        if (const char* v = env_or_null(name)) return v;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name)
        return pw->pw_name;
    return "USER";
}

std::string program_dir(const std::string& program) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) exe = fs::absolute(program, ec);
    std::string dir = exe.parent_path().string();
    return dir.empty() ? "." : dir;
}

// A directory as an absolute, lexically normal path without a trailing "/".
std::string normal_dir(const std::string& dir) {
    std::error_code ec;
    fs::path p = fs::absolute(dir, ec);
    if (ec) p = dir;
    p = p.lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

enum class Refusal { none, register_task, attach, unknown };

Refusal refusal_from_env() {
    const char* v = env_or_null("TESMORA_KERNEL_REFUSE");
    if (!v) return Refusal::none;
    std::string_view s = v;
    if (s == "register") return Refusal::register_task;
    if (s == "attach") return Refusal::attach;
    return Refusal::unknown;
}

// A closed standard output must fail a write, not end the process (a
// hang-up stops the task as SIGTERM does, as in every program).
void take_console_signals() { signal(SIGPIPE, SIG_IGN); }

int usage_error(const std::string& program, const std::string& error) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.c_str(),
                 error.c_str(), program.c_str());
    return FRONTEND_USAGE_ERROR;
}

// A start-up failure names its cause on standard error whatever the debug
// level: the task's last report, which its message tag still holds.
void report_failure(const std::string& program, const KernelDirectory& directory) {
    const TaskContext& ctx = task_state().task;
    if (ctx.task_id < 0 || ctx.attach.msg_tag.type == TAG_NONE) return;
    std::optional<KnValue> text = directory.peek(ctx.attach.msg_tag);
    if (!text) return;
    if (const auto* s = std::get_if<std::string>(&*text); s && !s->empty())
        std::fprintf(stderr, "%s: %s\n", program.c_str(), s->c_str());
}

}  // namespace

int frontend_parse(const std::vector<std::string>& args, FrontendOptions& out, std::string* error) {
    out = FrontendOptions{};
    auto add_task_option = [&out](const std::string& a) {
        if (!out.cmdline.empty()) out.cmdline += ' ';
        out.cmdline += a;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // Everything after "--" belongs to the task, even text that looks
            // like a long option.
            for (++i; i < args.size(); ++i) add_task_option(args[i]);
            break;
        }
        if (a.rfind("--", 0) != 0) {
            add_task_option(a);
            // An argument may hold several options split by blanks.
            for (size_t at = 0; at < a.size();) {
                const size_t end = std::min(a.find(' ', at), a.size());
                if (end > at) out.task_words.push_back(a.substr(at, end - at));
                at = end + 1;
            }
            continue;
        }
        if (a == "--help") {
            out.help = true;
            continue;
        }
        if (a == "--version") {
            out.version = true;
            continue;
        }
        std::string_view name = a;
        std::string value;
        bool has_value = false;
        if (size_t eq = a.find('='); eq != std::string::npos) {
            name = std::string_view(a).substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        const LongOption* opt = nullptr;
        for (const LongOption& o : LONG_OPTIONS)
            if (o.name == name) opt = &o;
        if (!opt) {
            if (error) *error = "unknown option '" + std::string(name) + "'";
            return FRONTEND_USAGE_ERROR;
        }
        if (!has_value) {
            // A following long option is a forgotten value, not a value.
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
                if (error) *error = "option '" + std::string(name) + "' needs a value";
                return FRONTEND_USAGE_ERROR;
            }
            value = args[++i];
        }
        if (value.empty()) {
            if (error) *error = "option '" + std::string(name) + "' needs a non-empty value";
            return FRONTEND_USAGE_ERROR;
        }
        out.*(opt->field) = value;
    }
    return 0;
}

namespace {

// The paragraph on the communication tasks and the exit status, from the
// registry of protocol kinds, in lines of at most 79 characters.
std::string protocols_usage() {
    std::string files, tools;
    for (size_t i = 0; i < PROTOCOL_COUNT; ++i) {
        const char* sep = i == 0 ? "" : i + 1 == PROTOCOL_COUNT ? " and " : ", ";
        files += sep + std::string("{FLAPP}/") + PROTOCOLS[i].file;
        tools += sep + std::string(PROTOCOLS[i].tool);
    }
    const std::string text = "On the embedded kernel it first creates the tags of {FLAPP}/ct/object.ct and starts the "
                             "communication tasks of " + files + "; on a shared kernel the task runs alone "
                             "(tesmora-kernel load creates the tags, " + tools + " run the communication tasks). "
                             "Exit status: 0 after a requested stop, 1 after a start-up or configuration failure "
                             "(a kernel that cannot be reached included), 2 after a usage error.";
    std::string out, line;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > 79) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    return out + line + "\n";
}

}  // namespace

bool frontend_task_option(std::string_view word) {
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto level = [](std::string_view s) { return s.empty() || (s.size() == 1 && s[0] >= '1' && s[0] <= '9'); };
    if (word == "-x") return true;
    if (word.starts_with("-LS")) return digits(word.substr(3));
    if (word.starts_with("-RT")) return digits(word.substr(3));
    if (word.starts_with("-d") || word.starts_with("-l")) return level(word.substr(2));
    return false;
}

std::string frontend_usage(const std::string& program, const std::string& services) {
    // Entries as help2man reads them (the manual page is made from this
    // text): a description beside its entry after two blanks, or on the
    // lines below it from column 21.
    return "Usage: " + program + " [OPTION]... [TASK OPTION]...\n"
           "Runs the tesmora task, which translates device data blocks to and from typed\n"
           "tags. It runs until SIGINT, SIGTERM or SIGHUP asks it to stop.\n"
           "\n"
           + protocols_usage() +
           "\n"
           "Options:\n"
           "  --app DIR          application directory (FLAPP); default: $FLAPP, else the\n"
           "                     current directory\n"
           "  --platform DIR     platform directory with msg/ and install/ (FLPATH);\n"
           "                     default: $FLPATH, else ../share/tesmora/platform seen\n"
           "                     from the program's own directory\n"
           "  --domain NAME      domain (FLDOMAIN, at most 7 characters); default:\n"
           "                     $FLDOMAIN, else SHARED\n" +
           host_kernel_usage() +
           "  --help             show this text and exit\n"
           "  --version          show the version and exit\n"
           "  --                 pass every following argument to the task\n"
           "\n"
           "Task options (passed on joined by blanks; any other argument before \"--\" is\n"
           "refused):\n"
           "  -LS<n>             IMX station number\n"
           "  -d[1-9]            debug lines on the console up to that level (default 1)\n"
           "  -l[1-9]            log file up to that level (default 1):\n"
           "                     {FLAPP}/{FLNAME}/{FLDOMAIN}/{FLUSER}/log/TESMORA.log\n"
           "  -x                 debug and log lines of exactly the given level only\n"
           "  -RT<n>             a request without reply ends after n seconds with status\n"
           "                     470 (default 10; 0: never)\n"
           "\n" +
           host_console_usage() + services +
           "\n"
           "Environment:\n"
           "  FLNAME, FLUSER     platform variables; defaults: the application\n"
           "                     directory's name, and the login name\n"
           "  TESMORA_KERNEL_REFUSE=register|attach\n"
           "                     testing aid: the kernel refuses the task's registration\n"
           "                     or its attach, and the task ends with status 1\n";
}

std::string frontend_default_platform(const std::string& program_dir) {
    return normal_dir((fs::path(program_dir) / PLATFORM_FROM_BIN).string());
}

int frontend_env(const FrontendOptions& opts, const std::string& program, FrontendEnv& out,
                 std::string* error) {
    auto fail = [error](const std::string& e) {
        if (error) *error = e;
        return FRONTEND_USAGE_ERROR;
    };

    std::string app = !opts.app.empty() ? opts.app
                      : env_or_null("FLAPP") ? std::string(env_or_null("FLAPP"))
                                             : std::string(".");
    std::error_code ec;
    if (!fs::is_directory(app, ec)) return fail("application directory '" + app + "' not found");
    out.flapp = normal_dir(app);
    if (out.flapp.size() > FLAPP_MAX) {
        // The attach record holds 63 characters; a relative form may fit.
        std::string rel = fs::path(out.flapp).lexically_relative(fs::current_path(ec)).string();
        if (ec || rel.empty() || rel.size() > FLAPP_MAX)
            return fail("application directory '" + app + "' is longer than " +
                        std::to_string(FLAPP_MAX) + " characters");
        out.flapp = rel;
    }

    if (!opts.platform.empty()) {
        out.flpath = normal_dir(opts.platform);
    } else if (const char* v = env_or_null("FLPATH")) {
        out.flpath = v;
    } else {
        out.flpath = frontend_default_platform(program_dir(program));
        if (!fs::is_directory(out.flpath, ec))
            return fail("platform directory '" + out.flpath +
                        "' not found; name one with --platform DIR or FLPATH");
    }

    out.fldomain = !opts.domain.empty() ? opts.domain
                   : env_or_null("FLDOMAIN") ? std::string(env_or_null("FLDOMAIN"))
                                             : std::string("SHARED");
    if (out.fldomain.size() > FLDOMAIN_MAX)
        return fail("domain '" + out.fldomain + "' is longer than " +
                    std::to_string(FLDOMAIN_MAX) + " characters");

    if (const char* v = env_or_null("FLNAME")) {
        out.flname = v;
    } else {
        out.flname = fs::path(normal_dir(app)).filename().string();
        if (out.flname.empty()) out.flname = "TESMORA";
    }

    const char* user = env_or_null("FLUSER");
    out.fluser = user ? user : login_name();
    out.flbin = program_dir(program);
    return 0;
}

namespace {

// A failure after the options were taken: its cause on standard error, status 1.
int failed(const std::string& program, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 1;
}

// What the options and the environment settled.
struct FrontendRun {
    std::string program;  // as called
    std::string shown;    // its name in messages
    FrontendOptions opts;
    ConsoleOptions console;
    FrontendEnv env;
    Refusal refusal = Refusal::none;
};

// -1 when the program goes on, else the exit status (help, version, usage errors).
int take_arguments(int argc, char** argv, std::span<FrontendService* const> services, FrontendRun& run) {
    run.program = argc > 0 && argv[0] ? argv[0] : "tesmora";
    run.shown = fs::path(run.program).filename().string();
    const std::string& shown = run.shown;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string error;
    if (host_console_take_options(args, run.console, &error) != 0) return usage_error(shown, error);
    for (FrontendService* s : services)
        if (s->take_options(args, &error) != 0) return usage_error(shown, error);
    if (frontend_parse(args, run.opts, &error) != 0) return usage_error(shown, error);
    const FrontendOptions& opts = run.opts;
    if (opts.help) {
        std::string more;
        for (FrontendService* s : services) more += "\n" + s->usage();
        std::fputs(frontend_usage(shown, more).c_str(), stdout);
        return 0;
    }
    if (opts.version) {
        std::printf("%s %s\n", shown.c_str(), TESMORA_VERSION);
        return 0;
    }
    for (const std::string& w : opts.task_words) {
        if (frontend_task_option(w)) continue;
        return usage_error(shown, w.front() == '-' ? "unknown task option '" + w + "'"
                                                   : "unexpected argument '" + w + "'");
    }
    if (opts.cmdline.size() > CMDLINE_MAX)
        return usage_error(shown, "task options are longer than " + std::to_string(CMDLINE_MAX) + " characters");
    run.refusal = refusal_from_env();
    if (run.refusal == Refusal::unknown)
        return usage_error(shown, "TESMORA_KERNEL_REFUSE must be 'register' or 'attach'");
    if (frontend_env(opts, run.program, run.env, &error) != 0) return usage_error(shown, error);
    if (!run.console.script.empty() && host_console_check_script(run.console.script, &error) != 0)
        return usage_error(shown, error);
    for (FrontendService* s : services)
        if (s->check(run.env, &error) != 0) return usage_error(shown, error);
    return -1;
}

// Opens the kernel with the platform variables and loads or checks the
// application's tags; -1 when the program goes on, else the exit status.
int open_kernel(const FrontendRun& run, HostKernel& kernel) {
    const FrontendEnv& env = run.env;
    // The task reads some variables from the process environment and the rest
    // through the kernel: both get the same values.
    const std::pair<const char*, const std::string*> vars[] = {
        {"FLAPP", &env.flapp},   {"FLPATH", &env.flpath}, {"FLDOMAIN", &env.fldomain},
        {"FLNAME", &env.flname}, {"FLUSER", &env.fluser}, {"FLBIN", &env.flbin},
    };
    for (const auto& [name, value] : vars) setenv(name, value->c_str(), 1);

    std::string error;
    if (int rc = host_open_kernel(run.opts.kernel.empty() ? HOST_KERNEL_DEFAULT : run.opts.kernel, kernel, &error);
        rc != 0)
        return rc == FRONTEND_USAGE_ERROR ? usage_error(run.shown, error) : failed(run.shown, error);
    // Both kernels take the same settings.
    auto set_up = [&](auto& k) {
        for (const auto& [name, value] : vars) k.set_env(name, *value);
        k.set_attach(env.flapp, env.flbin, run.opts.cmdline);
        k.refuse_registration(run.refusal == Refusal::register_task);
        k.refuse_attach(run.refusal == Refusal::attach);
    };
    if (kernel.embedded) set_up(*kernel.embedded);
    else set_up(*kernel.redis);
    kn_set_backend(kernel.backend.get());
    host_install_stop_signals(kernel);
    take_console_signals();
    // Task lines reach the standard output through the queue the watch and
    // the console use: nothing the task does waits for a reader.
    // Only the lines of the run's end are kept when the output lags.
    task_state().console_write = [](std::string_view line) {
        if (task_state().ending) host_stdout().last_line(line);
        else host_stdout().line(line);
    };

    std::error_code ec;
    const fs::path object_table = fs::path(env.flapp) / "ct" / "object.ct";
    // The embedded kernel makes the application's tags; a shared one must
    // hold them already, or the task's registration would take their places.
    if (fs::exists(object_table, ec)) {
        if (std::string why = kernel.embedded ? host_load_object_table(kernel, object_table.string())
                                              : host_check_loaded(kernel, env.flapp, object_table.string());
            !why.empty())
            return failed(run.shown, why);
    }
    return -1;
}

// The task's status; a start-up failure the task reported is also named on
// standard error, with a hint where the application has not been built.
int run_task(const FrontendRun& run, const KernelDirectory& directory) {
    int status = 1;
    bool task_failed = false;  // the task ended itself with status 1, after its report
    try {
        status = task_main();
    } catch (const TaskExit& e) {
        status = e.status;
        task_failed = e.status == 1;
    } catch (const std::exception& e) {
        failed(run.shown, e.what());
        status = 1;
    }
    if (!task_failed) return status;
    // A slow reader still gets the stop report; one that reads nothing
    // holds the end no longer than this.
    host_stdout().flush(LineOutput::END_LIMIT);
    report_failure(run.shown, directory);
    std::error_code ec;
    const fs::path config = fs::path(run.env.flapp) / run.env.fldomain / "ct" / "tesmora.ct";
    if (!fs::exists(config, ec))
        std::fprintf(stderr,
                     "%s: %s holds no built application: name the application directory with --app DIR, "
                     "or build one there from its description with 'tesmora-ct build APP.toml --out %s'\n",
                     run.shown.c_str(), run.env.flapp.c_str(), run.env.flapp.c_str());
    return status;
}

}  // namespace

int frontend_main(int argc, char** argv, std::span<FrontendService* const> services) {
    // Console lines reach a pipe as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    FrontendRun run;
    if (int rc = take_arguments(argc, argv, services, run); rc >= 0) return rc;

    // Lives until the process ends: the stop signals reach it to the last.
    static HostKernel kernel;
    if (int rc = open_kernel(run, kernel); rc >= 0) return rc;
    KernelDirectory& directory = *kernel.directory;

    // The communication tasks of the application (embedded kernel only: on a
    // shared kernel each kind's tool runs them in a process of its own), the
    // watch and console, and what the program brings besides (the web view,
    // the MQTT bridge) run beside the task until it ends.
    ConsoleSession session(directory, run.console);
    const ProtocolRun protocols{directory, session, kernel.embedded ? run.env.flapp : std::string()};
    std::vector<std::unique_ptr<FrontendService>> own;
    for (const ProtocolKind& kind : PROTOCOLS) own.push_back(kind.service(protocols));
    std::vector<FrontendService*> all;
    for (auto& s : own) all.push_back(s.get());
    all.insert(all.end(), services.begin(), services.end());
    size_t started = 0;
    auto stop_all = [&] {
        for (size_t i = started; i-- > 0;) all[i]->stop();
        session.stop();
    };
    auto start_to = [&](size_t end) {
        for (; started < end; ++started)
            if (std::string why = all[started]->start(session.hub()); !why.empty()) return why;
        return std::string();
    };
    std::string why = start_to(own.size());
    if (why.empty()) why = session.start("");
    if (why.empty()) why = start_to(all.size());
    if (!why.empty()) {
        stop_all();
        return failed(run.shown, why);
    }

    const int status = run_task(run, directory);
    stop_all();
    host_stdout().flush(LineOutput::END_LIMIT);
    return status;
}

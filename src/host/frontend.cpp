#include "host/frontend.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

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
#include "modbus/modbus.h"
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

std::string frontend_usage(const std::string& program, const std::string& services) {
    // Entries as help2man reads them (the manual page is made from this
    // text): a description beside its entry after two blanks, or on the
    // lines below it from column 21.
    return "Usage: " + program + " [OPTION]... [TASK OPTION]...\n"
           "Runs the tesmora task, which translates device data blocks to and from typed\n"
           "tags. It runs until SIGINT, SIGTERM or SIGHUP asks it to stop.\n"
           "\n"
           "On the embedded kernel it first creates the tags of {FLAPP}/ct/object.ct and\n"
           "starts the partners of {FLAPP}/partners.toml; on a shared kernel the task\n"
           "runs alone (tesmora-kernel load creates the tags, tesmora-partner runs the\n"
           "partners). Exit status: 0 after a requested stop, 1 after a start-up or\n"
           "configuration failure (a kernel that cannot be reached included), 2 after a\n"
           "usage error.\n"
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
           "Task options (every other argument, passed on joined by blanks):\n"
           "  -LS<n>             IMX station number\n"
           "  -d[1-9]            debug lines on the console up to that level (default 1)\n"
           "  -l[1-9]            log file up to that level (default 1):\n"
           "                     {FLAPP}/{FLNAME}/{FLDOMAIN}/{FLUSER}/log/TESMORA.log\n"
           "  -x                 debug and log lines of exactly the given level only\n"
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

int frontend_main(int argc, char** argv, std::span<FrontendService* const> services) {
    // Console lines reach a pipe as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    std::string program = argc > 0 && argv[0] ? argv[0] : "tesmora";
    std::string shown = fs::path(program).filename().string();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    FrontendOptions opts;
    ConsoleOptions console;
    std::string error;
    if (host_console_take_options(args, console, &error) != 0) return usage_error(shown, error);
    for (FrontendService* s : services)
        if (s->take_options(args, &error) != 0) return usage_error(shown, error);
    if (frontend_parse(args, opts, &error) != 0) return usage_error(shown, error);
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
    if (opts.cmdline.size() > CMDLINE_MAX)
        return usage_error(shown, "task options are longer than " + std::to_string(CMDLINE_MAX) +
                                      " characters");
    Refusal refusal = refusal_from_env();
    if (refusal == Refusal::unknown)
        return usage_error(shown, "TESMORA_KERNEL_REFUSE must be 'register' or 'attach'");

    FrontendEnv env;
    if (frontend_env(opts, program, env, &error) != 0) return usage_error(shown, error);
    if (!console.script.empty() && host_console_check_script(console.script, &error) != 0)
        return usage_error(shown, error);
    for (FrontendService* s : services)
        if (s->check(env, &error) != 0) return usage_error(shown, error);

    // The task reads some variables from the process environment and the rest
    // through the kernel: both get the same values.
    const std::pair<const char*, const std::string*> vars[] = {
        {"FLAPP", &env.flapp},   {"FLPATH", &env.flpath}, {"FLDOMAIN", &env.fldomain},
        {"FLNAME", &env.flname}, {"FLUSER", &env.fluser}, {"FLBIN", &env.flbin},
    };
    for (const auto& [name, value] : vars) setenv(name, value->c_str(), 1);

    // Lives until the process ends: the stop signals reach it to the last.
    static HostKernel kernel;
    if (int rc = host_open_kernel(opts.kernel.empty() ? HOST_KERNEL_DEFAULT : opts.kernel, kernel, &error); rc != 0) {
        if (rc == FRONTEND_USAGE_ERROR) return usage_error(shown, error);
        std::fprintf(stderr, "%s: %s\n", shown.c_str(), error.c_str());
        return 1;
    }
    KernelDirectory& directory = *kernel.directory;
    // Both kernels take the same settings.
    auto set_up = [&](auto& k) {
        for (const auto& [name, value] : vars) k.set_env(name, *value);
        k.set_attach(env.flapp, env.flbin, opts.cmdline);
        k.refuse_registration(refusal == Refusal::register_task);
        k.refuse_attach(refusal == Refusal::attach);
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
    fs::path object_table = fs::path(env.flapp) / "ct" / "object.ct";
    // The embedded kernel makes the application's tags; a shared one must
    // hold them already, or the task's registration would take their places.
    if (fs::exists(object_table, ec)) {
        if (std::string why = kernel.embedded ? host_load_object_table(kernel, object_table.string())
                                              : host_check_loaded(kernel, env.flapp, object_table.string());
            !why.empty()) {
            std::fprintf(stderr, "%s: %s\n", shown.c_str(), why.c_str());
            return 1;
        }
    }

    // The partners (embedded kernel only: on a shared kernel they run in
    // processes of their own), watch and console run beside the task until
    // it ends.
    ConsoleSession session(directory, console);
    if (std::string why = session.start(kernel.embedded ? env.flapp : std::string()); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", shown.c_str(), why.c_str());
        return 1;
    }

    // The Modbus tasks of {FLAPP}/modbus.toml, too (on a shared kernel
    // tesmora-modbus runs them in a process of their own).
    ModbusSet modbus(directory);
    if (std::string why = modbus.start_app(kernel.embedded ? env.flapp : std::string()); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", shown.c_str(), why.c_str());
        return 1;
    }

    // What the program brings besides (the MQTT bridge), on the session's hub.
    size_t started = 0;
    for (; started < services.size(); ++started) {
        if (std::string why = services[started]->start(session.hub()); !why.empty()) {
            std::fprintf(stderr, "%s: %s\n", shown.c_str(), why.c_str());
            for (size_t i = started; i-- > 0;) services[i]->stop();
            modbus.stop();
            session.stop();
            return 1;
        }
    }

    int status = 1;
    bool task_failed = false;  // the task ended itself with status 1, after its report
    try {
        status = task_main();
    } catch (const TaskExit& e) {
        status = e.status;
        task_failed = e.status == 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", shown.c_str(), e.what());
        status = 1;
    }
    modbus.stop();
    for (size_t i = services.size(); i-- > 0;) services[i]->stop();
    session.stop();
    // A slow reader still gets the stop report; one that reads nothing
    // holds the end no longer than this.
    host_stdout().flush(LineOutput::END_LIMIT);
    if (task_failed) report_failure(shown, directory);
    return status;
}

// The real programs with something other than a file where a file belongs
// (a FIFO nobody writes, a directory, a device, a broken link), with
// scripts that never end a line or cannot be read, and with hang-ups.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app_fixture.h"
#include "support/redis_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the whole file: SetUp writes it as app.toml, and the hang-up test writes it again with
// MODBUS appended as hup.toml.
const std::string APP = e2e::fixture("start_files.toml");

// A program that waited for good would reach this; one that refuses ends at once.
constexpr auto ENDS_WITHIN = 15s;

// Every test gets a freshly built application and its own copy of the platform files, so it may
// spoil both trees. The usual path is that instead_of swaps one file for something else, a program
// is started with task_args on the spoiled trees, and expect_refused checks how it ended.
// `platform` is initialised from `dir`, which works because the base class is constructed first.
class StartFilesE2eTest : public AppE2eTest {
protected:
    // A copy of the platform files: the test puts things in their place.
    fs::path platform = dir / "platform";

    void SetUp() override {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before build() runs.
        std::ofstream(dir / "app.toml") << APP;
        build();
        // Without `recursive` the files below msg/en and install would not be copied, and those
        // are the ones the tests replace.
        fs::copy(TESMORA_PLATFORM_DIR, platform, fs::copy_options::recursive);
    }
    // Names the application and the copied platform tree first, so that the task reads the paths
    // instead_of changes, and then adds the arguments of the single test.
    std::vector<std::string> task_args(std::vector<std::string> extra) const {
        std::vector<std::string> a = {"--app", app.string(), "--platform", platform.string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Puts `make` in the place of `file` for the scope of `run`, then
    // brings the file back.
    template <class Make, class Run>
    void instead_of(const fs::path& file, Make make, Run run) {
        // Failures inside `make` and `run` carry the path too, which tells the rounds of a loop
        // apart.
        SCOPED_TRACE(file.string());
        // Some of the paths, such as the log directory of a user, need not exist yet. Directories
        // made here stay behind; only `file` itself is taken away again.
        fs::create_directories(file.parent_path());
        const fs::path saved = file.string() + ".saved";
        const bool had = fs::exists(file);
        if (had) fs::rename(file, saved);
        make(file);
        run();
        // Has to come before the rename, because a regular file cannot be renamed onto a
        // directory. For a symbolic link remove_all deletes the link and not its target, so
        // /dev/zero and /dev/null are left alone.
        fs::remove_all(file);
        if (had) fs::rename(saved, file);
    }
    // Returns void because ASSERT_EQ needs that, and is static so that it can be handed over as a
    // plain function wherever a `make` is wanted.
    static void fifo(const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }
};

// Ends with status 1 soon, naming `file` in its output.
void expect_refused(proc::Process& p, const fs::path& file) {
    // A process still waiting on the file when ENDS_WITHIN is over does not deliver status 1, so
    // hanging and starting in spite of the file both fail here.
    EXPECT_EQ(p.wait_exit(ENDS_WITHIN), 1) << p.out() << p.err();
    // Both streams are searched together: the check is that the user is told the path, not on
    // which stream.
    EXPECT_NE((p.out() + p.err()).find(file.string()), std::string::npos) << p.out() << p.err();
}

TEST_F(StartFilesE2eTest, AFifoWhereTheTaskReadsAFileEndsTheStartUpNamingIt) {
    // One path is spoiled per round while the others are in order, so a refusal has a single
    // possible cause. The last entry is a file the task writes, and it is the reason for -l in the
    // arguments.
    const fs::path files[] = {
        app / "modbus.toml",
        app / "partners.toml",
        app / "ct" / "object.ct",
        app / "SHARED" / "ct" / "tesmora.ct",
        platform / "msg" / "en" / "master.txt",
        platform / "msg" / "en" / "tesmora.txt",
        platform / "install" / "fllang.lst",
        app / "msg" / "TESMORA.txt",
        // -l: {FLAPP}/{FLNAME}/{FLDOMAIN}/{FLUSER}/log/TESMORA.log
        app / "app" / "SHARED" / "tester" / "log" / "TESMORA.log",
    };
    for (const fs::path& file : files) {
        instead_of(file, fifo, [&] {
            // The 5 seconds lie below the 15 of ENDS_WITHIN: a task that started without minding
            // the FIFO would stop by itself and fail on its status instead of running into the
            // time limit.
            proc::Process p(proc::bin_path("tesmora"), task_args({"-d", "-l", "--for", "5"}), env());
            expect_refused(p, file);
        });
    }
    // The same application starts and stops with the files back.
    proc::Process p(proc::bin_path("tesmora"), task_args({"-d", "-l", "--for", "0.3"}), env());
    // The counter-check: with the same arguments but for the time, status 0 shows that the
    // refusals came from the FIFOs and that instead_of put the files back.
    EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
}

TEST_F(StartFilesE2eTest, DevicesAndDirectoriesWhereMessageFilesBelongAreRefusedToo) {
    const fs::path file = platform / "msg" / "en" / "tesmora.txt";
    // The two devices fail in opposite ways if read as files: /dev/zero never comes to an end,
    // while /dev/null ends at once and would pass for an empty message file.
    for (const char* target : {"/dev/zero", "/dev/null"}) {
        instead_of(file, [&](const fs::path& p) { fs::create_symlink(target, p); }, [&] {
            proc::Process p(proc::bin_path("tesmora"), task_args({"-d", "--for", "5"}), env());
            expect_refused(p, file);
        });
    }
    instead_of(file, [](const fs::path& p) { fs::create_directory(p); }, [&] {
        proc::Process p(proc::bin_path("tesmora"), task_args({"-d", "--for", "5"}), env());
        expect_refused(p, file);
    });
}

TEST_F(StartFilesE2eTest, TesmoraCtRefusesAFifoForItsDescriptionAndItsDump) {
    const fs::path description = dir / "fifo.toml", table = dir / "fifo.ct";
    fifo(description);
    fifo(table);
    // Both FIFOs stay in place for the whole test, as they are new names in `dir` and replace
    // nothing. This local `build` hides the fixture's build().
    proc::Process build(proc::bin_path("tesmora-ct"), {"build", description.string(), "--out", (dir / "out").string()});
    expect_refused(build, description);
    proc::Process dump(proc::bin_path("tesmora-ct"), {"dump", table.string()});
    expect_refused(dump, table);
}

// A modbus.toml that is there must be read, as a partners.toml must.
TEST_F(StartFilesE2eTest, AModbusFileThatIsNoFileEndsWithStatusOneNamingIt) {
    redis_test::RedisServer redis;
    ASSERT_TRUE(redis.running()) << redis.error();
    const std::string url = redis.url("APP");
    // Loaded once, while the application is still whole, so that the runs below have a kernel and
    // can be refused over modbus.toml alone.
    proc::Process load(proc::bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", url});
    ASSERT_EQ(load.wait_exit(), 0) << load.out() << load.err();

    const fs::path file = app / "modbus.toml";
    // std::function gives the lambdas and `fifo` one common type for the loop. The dangling link
    // matters because a check that follows links, as fs::exists does, reports it as absent,
    // although something is there under that name.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"a symbolic link loop", [](const fs::path& p) { fs::create_symlink(p, p); }},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".nowhere", p); }},
        {"/dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"/dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
        {"a FIFO", fifo},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        instead_of(file, make, [&] {
            proc::Process task(proc::bin_path("tesmora"), task_args({"-d", "--for", "5"}), env());
            expect_refused(task, file);
            // The same spoiled file is given to both programs that take it, the task and the
            // separate Modbus program, within one scope of instead_of.
            proc::Process modbus(proc::bin_path("tesmora-modbus"), {"--app", app.string(), "--kernel", url, "--for", "5"},
                                env());
            expect_refused(modbus, file);
        });
    }
}

// The files a password or token comes from, as those of the start-up.
TEST_F(StartFilesE2eTest, ASecretFileThatIsNoRegularFileIsRefusedSayingWhy) {
    const fs::path fifo_file = dir / "secret.fifo";
    fifo(fifo_file);
    // Nothing creates this socket, so there is no kernel to reach. The expected message is
    // therefore about the password file and not about a connection.
    const std::string kernel = "unix:" + (dir / "none.sock").string() + "/APP";
    struct Program {
        const char* env;
        std::vector<std::string> argv;  // program first
        const char* refusal;
    };
    // `refusal` is the text that stands directly before the file name in the error. With the three
    // secrets below this makes 4 × 3 = 12 runs.
    const Program programs[] = {
        {"TESMORA_HTTP_TOKEN_FILE", {"tesmora", "--http", "127.0.0.1:0", "--http-writes", "--for", "3"},
         "TESMORA_HTTP_TOKEN_FILE: cannot read a token from "},
        {"TESMORA_MQTT_PASSWORD_FILE", {"tesmora", "--mqtt", "mqtt://plant@127.0.0.1:1", "--for", "3"},
         "cannot read the password file "},
        {"TESMORA_REDIS_PASSWORD_FILE", {"tesmora-tag", "get", "VALUE", "--kernel", kernel},
         "cannot read the password file "},
        {"TESMORA_REDIS_PASSWORD_FILE", {"tesmora-kernel", "status", "--kernel", kernel}, "cannot read the password file "},
    };
    const std::pair<std::string, const char*> secrets[] = {
        {fifo_file.string(), "it is a FIFO"},
        {"/dev/zero", "it is a device"},
        {dir.string(), "it is a directory"},
    };
    for (const Program& p : programs) {
        for (const auto& [file, why] : secrets) {
            SCOPED_TRACE(std::string(p.argv[0]) + " " + p.env + "=" + file);
            std::vector<std::string> args(p.argv.begin() + 1, p.argv.end());
            // Of these programs, the task alone is given the application and platform arguments.
            if (p.argv[0] == std::string("tesmora")) args = task_args(args);
            // A new copy for each run, so the variable set for one program does not reach the
            // next.
            auto e = env();
            // Overrides whatever the surrounding environment holds for the secrets themselves, so
            // the run does not depend on the machine it is started on.
            for (const char* secret : {"TESMORA_HTTP_TOKEN", "TESMORA_MQTT_PASSWORD", "TESMORA_REDIS_PASSWORD"})
                e[secret] = "";
            e[p.env] = file;
            proc::Process run(proc::bin_path(p.argv[0]), args, e);
            // Status 2, where expect_refused wants 1, so that helper cannot be used here.
            EXPECT_EQ(run.wait_exit(ENDS_WITHIN), 2) << run.out() << run.err();
            // The file name must follow the text directly, for example "cannot read the password
            // file /dev/zero".
            EXPECT_NE(run.err().find(p.refusal + file), std::string::npos) << run.err();
            EXPECT_NE(run.err().find(why), std::string::npos) << run.err();
        }
    }
}

TEST_F(StartFilesE2eTest, KernelLoadRefusesAnObjectTableThatIsNoFile) {
    redis_test::RedisServer redis;
    ASSERT_TRUE(redis.running()) << redis.error();
    const fs::path file = app / "ct" / "object.ct";
    instead_of(file, fifo, [&] {
        proc::Process load(proc::bin_path("tesmora-kernel"), {"load", "--app", app.string(), "--kernel", redis.url("APP")},
                          env());
        expect_refused(load, file);
    });
}

TEST_F(StartFilesE2eTest, AScriptWithoutLineEndsOrThatCannotBeReadIsRefused) {
    {
        // /dev/zero delivers bytes without end and without a newline, so only the limit on a
        // line's length stops the reading. That gives up the script but not the task, which runs
        // out its second and ends with status 0.
        proc::Process p(proc::bin_path("tesmora"), task_args({"--script", "/dev/zero", "--for", "1", "-d"}), env());
        EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
        EXPECT_NE(p.out().find("error: a command line is longer than 65536 characters; the rest of this input is not read\n"),
                  std::string::npos)
            << p.out();
    }
    // This file can be opened, but reading it from address 0 fails because nothing is mapped
    // there. It covers an error while reading, as opposed to one on opening.
    proc::Process p(proc::bin_path("tesmora"), task_args({"--script", "/proc/self/mem", "--for", "1", "-d"}), env());
    EXPECT_EQ(p.wait_exit(), 2) << p.out() << p.err();
    EXPECT_NE(p.err().find("cannot read the script '/proc/self/mem': "), std::string::npos) << p.err();
}

TEST_F(StartFilesE2eTest, ForTakesOnlyAFiniteNumberOfSecondsAboveZero) {
    const std::vector<std::vector<std::string>> commands = {
        {"tesmora-tag", "watch", "--kernel", "unix:/nowhere/APP"},
        {"tesmora-partner", "--app", app.string(), "--kernel", "unix:/nowhere/APP"},
        {"tesmora-modbus", "--app", app.string(), "--kernel", "unix:/nowhere/APP"},
        {"tesmora", "--app", app.string(), "--platform", platform.string()},
    };
    for (const auto& c : commands) {
        // Number parsers such as strtod accept "nan" and "inf", so a successful conversion proves
        // nothing. nan also passes a plain `<= 0` test, since each ordering comparison with it is
        // false.
        for (const char* seconds : {"nan", "inf", "-1", "0"}) {
            std::vector<std::string> a(c.begin() + 1, c.end());
            a.insert(a.end(), {"--for", seconds});
            proc::Process p(proc::bin_path(c[0]), a, env());
            EXPECT_EQ(p.wait_exit(), 2) << c[0] << " --for " << seconds << "\n" << p.out() << p.err();
            // The message has to quote the value as it was typed.
            EXPECT_NE(p.err().find(seconds), std::string::npos) << c[0] << " --for " << seconds << "\n" << p.err();
        }
    }
}

}  // namespace

namespace {

// A Modbus task whose server is not there (it keeps trying) beside the partner.
const std::string MODBUS = e2e::fixture("start_files_modbus.toml");

// Whether the process has a handler for `sig` (it is ready for it), waiting
// for it a while.
bool catches(pid_t pid, int sig) {
    for (auto until = proc::Clock::now() + proc::DEADLINE; proc::Clock::now() < until;) {
        // Opened anew in each round, because the kernel writes this text afresh when it is read.
        // If the process is gone the stream yields no lines, and the result is false once the
        // deadline is over.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        // SigCgt is a hexadecimal mask with signal n at bit n - 1. SIGTERM is 15, so its bit is
        // 14: a mask of 4001 shifted right by 14 gives 1, and the handler is there. The 7 skips
        // "SigCgt:", and stoull passes over the blank after it.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST_F(StartFilesE2eTest, AHangUpStopsEveryProgramAsSigtermDoes) {
    redis_test::RedisServer redis;
    ASSERT_TRUE(redis.running()) << redis.error();
    const std::string url = redis.url("APP");
    const fs::path hup = dir / "hup";
    std::ofstream(dir / "hup.toml") << APP << MODBUS;
    proc::Process ct(proc::bin_path("tesmora-ct"), {"build", (dir / "hup.toml").string(), "--out", hup.string()});
    ASSERT_EQ(ct.wait_exit(), 0) << ct.out() << ct.err();
    proc::Process load(proc::bin_path("tesmora-kernel"), {"load", "--app", hup.string(), "--kernel", url});
    ASSERT_EQ(load.wait_exit(), 0) << load.out() << load.err();
    // Returns the status text from "tasks: " on, so that callers can compare its beginning.
    auto tasks = [&] {
        proc::Process status(proc::bin_path("tesmora-kernel"), {"status", "--kernel", url}, env());
        EXPECT_EQ(status.wait_exit(), 0) << status.err();
        return status.out().substr(status.out().find("tasks: "));
    };

    proc::Process partner(proc::bin_path("tesmora-partner"), {"--app", hup.string(), "--kernel", url}, env(), true);
    ASSERT_TRUE(partner.wait_for_output("runs as task")) << partner.out() << partner.err();
    proc::Process modbus(proc::bin_path("tesmora-modbus"), {"--app", hup.string(), "--kernel", url}, env());
    ASSERT_TRUE(modbus.wait_for_output("1 Modbus task runs")) << modbus.out() << modbus.err();
    proc::Process watch(proc::bin_path("tesmora-tag"), {"watch", "--kernel", url}, env());
    // Three programs run but two count as tasks, the partner and the Modbus program; the watch
    // does not register. The newline in the text keeps a count such as 20 from matching.
    EXPECT_EQ(tasks().rfind("tasks: 2\n", 0), 0u) << tasks();
    for (proc::Process* p : {&partner, &modbus, &watch}) {
        // A SIGHUP that arrives before the handlers are set would end the program by the default
        // action. The wait asks for SIGTERM, so a program that catches that signal but not SIGHUP
        // still gets to the exit check and fails there.
        ASSERT_TRUE(catches(p->pid(), SIGTERM));
        ASSERT_TRUE(p->signal(SIGHUP));
        EXPECT_EQ(p->wait_exit(), 0) << p->out() << p->err();
    }
    // They went away as they do on SIGTERM: their registrations with them.
    EXPECT_EQ(tasks().rfind("tasks: 0\n", 0), 0u) << tasks();
}

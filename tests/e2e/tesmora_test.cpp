// The tesmora program as a user runs it: start-up, stop on SIGTERM, the
// front end's options and the failures before registration.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "e2e/app_fixture.h"
#include "support/process.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;

const std::string PLANT = e2e::fixture("tesmora_plant.toml");

// GoogleTest builds a new fixture for each test, so each has its own directory and freshly built
// object table. A test may therefore spoil its files without affecting the next one.
class TesmoraTest : public ::testing::Test {
protected:
    TempDir tmp{"tesmora_e2e"};
    // Members are initialised in the order of declaration, so tmp must stay above app.
    fs::path app = tmp.path();

    void SetUp() override {
        // With an empty path the files below would land in the working directory. A fatal failure
        // here also keeps the test body from running.
        ASSERT_FALSE(app.empty());
        // The application's own texts replace the platform's: the reports
        // read as their keys.
        fs::create_directories(app / "msg");
        // The unnamed stream closes at the end of the statement, so the text is on disk before a
        // child process starts. Each key is its own text, which lets the tests wait for RUN and
        // look for STOP.
        std::ofstream(app / "msg" / "TESMORA.txt") << "START START\nRUN RUN\nSTOP STOP\n";
        // A small application: its tags and one block, built as a user builds them.
        std::ofstream(app / "plant.toml") << PLANT;
        proc::Process ct(proc::bin_path("tesmora-ct"),
                        {"build", (app / "plant.toml").string(), "--out", app.string()});
        auto status = ct.wait_exit();
        // There may be no exit status, so this check has to come before *status is read.
        ASSERT_TRUE(status.has_value()) << ct.err();
        ASSERT_EQ(*status, 0) << ct.out() << ct.err();
        ASSERT_TRUE(fs::exists(app / "ct" / "object.ct"));
    }

    // The platform variables come from the options and these values only.
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> e = {
            {"FLAPP", ""}, {"FLPATH", ""}, {"FLDOMAIN", ""}, {"FLNAME", ""},
            {"FLUSER", "tester"}, {"TESMORA_KERNEL_REFUSE", ""},
        };
        // Assignment lets extra replace a default: {"TESMORA_KERNEL_REFUSE", "register"}
        // overwrites the empty entry, where insert() would keep it.
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // The task's options follow the two front end options, so args({"-d"}) gives --app, its
    // directory, --platform, its directory, -d.
    std::vector<std::string> args(std::vector<std::string> task_options) const {
        std::vector<std::string> a = {"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR};
        a.insert(a.end(), task_options.begin(), task_options.end());
        return a;
    }
};

TEST_F(TesmoraTest, RunsUntilSigtermAndStopsWithStatusZero) {
    proc::Process p(proc::bin_path("tesmora"), args({"-d"}), env());
    ASSERT_TRUE(p.started());
    // A SIGTERM sent before the program handles it would kill it by default, and there would be
    // neither a STOP nor status 0.
    ASSERT_TRUE(p.wait_for_output("RUN")) << p.out() << p.err();
    ASSERT_TRUE(p.signal(SIGTERM));
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << p.out() << p.err();
    EXPECT_EQ(*status, 0) << p.out() << p.err();
    const std::string& out = p.out();
    // Searching backwards from position 0 can match only at the very start, so the result is 0 or
    // npos.
    EXPECT_EQ(out.rfind("\n", 0), 0u) << out;  // the empty line comes first
    EXPECT_NE(out.find("START of TESMORA: Kormintal Basic Tesmora Version 6.0"), std::string::npos)
        << out;
    EXPECT_NE(out.find("FLUSER\t\t<tester>"), std::string::npos) << out;
    // No --domain is passed and FLDOMAIN is empty, so this value comes from PLANT.
    EXPECT_NE(out.find("FLDOMAIN\t<SHARED>"), std::string::npos) << out;
    EXPECT_NE(out.find("STOP"), std::string::npos) << out;
    EXPECT_LT(out.find("RUN"), out.rfind("STOP")) << out;
}

TEST_F(TesmoraTest, SigintStopsItAsWell) {
    proc::Process p(proc::bin_path("tesmora"), args({"-d"}), env());
    ASSERT_TRUE(p.wait_for_output("RUN")) << p.out() << p.err();
    ASSERT_TRUE(p.signal(SIGINT));
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << p.out() << p.err();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.out().find("STOP"), std::string::npos) << p.out();
}

TEST_F(TesmoraTest, WithoutDebugOptionsOnlyTheEmptyLineIsPrinted) {
    proc::Process p(proc::bin_path("tesmora"), args({"-LS3"}), env());
    // The empty line comes after the stop signals are handled.
    ASSERT_TRUE(p.wait_for_output("\n")) << p.err();
    ASSERT_TRUE(p.signal(SIGTERM));
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << p.out() << p.err();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(p.out(), "\n");
    EXPECT_EQ(p.err(), "");
}

TEST_F(TesmoraTest, RefusedRegistrationOrAttachEndsSilentlyWithStatusOne) {
    for (const char* what : {"register", "attach"}) {
        // Debug output and a log file are both asked for, so the empty streams show that the
        // refusal comes before either begins.
        proc::Process p(proc::bin_path("tesmora"), args({"-d9", "-l"}),
                       env({{"TESMORA_KERNEL_REFUSE", what}}));
        auto status = p.wait_exit();
        ASSERT_TRUE(status.has_value()) << what;
        EXPECT_EQ(*status, 1) << what;
        EXPECT_EQ(p.out(), "") << what;
        EXPECT_EQ(p.err(), "") << what;
    }
    // No log directory was made either.
    EXPECT_FALSE(fs::exists(app / fs::path(app).filename()));
}

TEST_F(TesmoraTest, HelpPrintsUsageAndExitsZero) {
    proc::Process p(proc::bin_path("tesmora"), {"--help"}, env());
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.out().find("Usage: tesmora"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("TESMORA_KERNEL_REFUSE"), std::string::npos) << p.out();
}

TEST_F(TesmoraTest, UsageErrorsExitTwo) {
    // In order: an unknown option, an option without its value, the same after a valid --app, a
    // directory that does not exist, and a domain of 13 characters. They are passed without
    // args(), which would add valid options in front.
    const std::vector<std::vector<std::string>> cases = {
        {"--xyz"},
        {"--app"},
        {"--app", app.string(), "--domain"},
        {"--app", (app / "missing").string()},
        {"--app", app.string(), "--domain", "TOOLONGDOMAIN"},
    };
    for (const auto& a : cases) {
        proc::Process p(proc::bin_path("tesmora"), a, env());
        auto status = p.wait_exit();
        ASSERT_TRUE(status.has_value()) << a[0];
        EXPECT_EQ(*status, 2) << a[0];
        EXPECT_EQ(p.out(), "") << a[0];
        EXPECT_NE(p.err().find("--help"), std::string::npos) << p.err();
    }
}

TEST_F(TesmoraTest, UnreadableObjectTableEndsTheFrontEndWithStatusOne) {
    // Replaces the table SetUp built. Unlike a refused registration, this failure has a message on
    // stderr, though the status is 1 as well.
    std::ofstream(app / "ct" / "object.ct", std::ios::trunc) << "not a table";
    proc::Process p(proc::bin_path("tesmora"), args({"-d"}), env());
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_NE(p.err().find("object table"), std::string::npos) << p.err();
}

TEST_F(TesmoraTest, LogFileLiesBelowTheApplicationUnderItsNameDomainAndUser) {
    proc::Process p(proc::bin_path("tesmora"), args({"-d", "-l"}), env());
    ASSERT_TRUE(p.wait_for_output("RUN")) << p.out() << p.err();
    ASSERT_TRUE(p.signal(SIGTERM));
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // FLNAME defaults to the application directory's name.
    fs::path log = app / app.filename() / "SHARED" / "tester" / "log" / "TESMORA.log";
    // Opened only after the program has ended, so the STOP line can be expected in it. Binary mode
    // leaves the \r\n line ends as they were written.
    std::ifstream in(log, std::ios::binary);
    ASSERT_TRUE(in) << log;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("RUN\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("STOP\r\n"), std::string::npos) << text;
}

}  // namespace

TEST_F(TesmoraTest, HelpListsEveryTaskOption) {
    proc::Process p(proc::bin_path("tesmora"), {"--help"}, env());
    ASSERT_EQ(p.wait_exit(), 0);
    for (const char* option : {"-LS<n>", "-d[1-9]", "-l[1-9]", "-x", "-RT<n>"})
        EXPECT_NE(p.out().find("  " + std::string(option) + " "), std::string::npos) << option << "\n" << p.out();
}

TEST_F(TesmoraTest, ArgumentsTheTaskDoesNotKnowAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"-z"}, "unknown task option '-z'"},
        {{"-q"}, "unknown task option '-q'"},
        {{"-d", "watch"}, "unexpected argument 'watch'"},
        {{"-d3x"}, "unknown task option '-d3x'"},
        {{"-LSx"}, "unknown task option '-LSx'"},
        {{"-d -z"}, "unknown task option '-z'"},
    };
    for (const Case& c : cases) {
        proc::Process p(proc::bin_path("tesmora"), args(c.args), env());
        auto status = p.wait_exit();
        ASSERT_TRUE(status.has_value()) << c.says;
        EXPECT_EQ(*status, 2) << c.says;
        EXPECT_EQ(p.out(), "") << c.says;
        EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
        EXPECT_NE(p.err().find("--help"), std::string::npos) << p.err();
    }
}

TEST_F(TesmoraTest, EveryTaskOptionIsTakenAndWhatFollowsTheDoubleDashGoesToTheTask) {
    proc::Process p(proc::bin_path("tesmora"), args({"-d", "-l2", "-x", "-LS3", "-RT5", "--", "anything"}), env());
    ASSERT_TRUE(p.wait_for_output("RUN")) << p.out() << p.err();
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

TEST_F(TesmoraTest, TheConsoleLinesHoldNoCarriageReturn) {
    proc::Process p(proc::bin_path("tesmora"), args({"-d"}), env());
    ASSERT_TRUE(p.wait_for_output("RUN")) << p.out() << p.err();
    ASSERT_TRUE(p.signal(SIGTERM));
    ASSERT_EQ(p.wait_exit(), 0);
    // A carriage return puts a terminal's cursor back over the line's stamp.
    EXPECT_EQ(p.out().find('\r'), std::string::npos) << p.out();
    EXPECT_NE(p.out().find(" FLDOMAIN\t<SHARED>"), std::string::npos) << p.out();
}

TEST(TesmoraEmptyDirectory, TheRefusalPointsAtTheApplicationOptionAndTheBuild) {
    TempDir empty{"tesmora_empty"};
    proc::Process p(proc::bin_path("tesmora"), {"--app", empty.path().string(), "--platform", TESMORA_PLATFORM_DIR},
                    {{"FLAPP", ""}, {"FLPATH", ""}, {"FLDOMAIN", ""}, {"FLNAME", ""}, {"TESMORA_KERNEL_REFUSE", ""}});
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(p.err().find("not a valid CT file"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("--app DIR"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("tesmora-ct build"), std::string::npos) << p.err();
}

// The front end's argument parsing and the platform variables it derives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/frontend.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;

TEST(FrontendParse, LongOptionsAreTakenOutAndTheRestIsTheOptionText) {
    struct Case {
        std::vector<std::string> args;
        // The expected fields. cmdline holds the arguments that were not taken out, in their order
        // and joined by single spaces.
        std::string app, platform, domain, cmdline;
        bool help;
    };
    // A value may follow its option or be joined with "=", and long options may stand anywhere
    // between the others. "--" ends the search and is itself left out, so "--weird" after it stays
    // as text. A repeated option keeps its last value, and --help does not stop the parsing: the
    // --app after it still counts.
    const Case cases[] = {
        {{}, "", "", "", "", false},
        {{"--app", "x", "-d2", "-l"}, "x", "", "", "-d2 -l", false},
        {{"-d2", "--app=x", "-l"}, "x", "", "", "-d2 -l", false},
        {{"--domain", "D1", "-d"}, "", "", "D1", "-d", false},
        {{"-LS7", "--platform", "p", "-x", "--domain=Z"}, "", "p", "Z", "-LS7 -x", false},
        {{"--help"}, "", "", "", "", true},
        {{"-d", "--help", "--app", "a"}, "a", "", "", "-d", true},
        {{"--", "--weird", "-d"}, "", "", "", "--weird -d", false},
        {{"-", "plain", "-d9"}, "", "", "", "- plain -d9", false},
        {{"--app", "a", "--app", "b"}, "b", "", "", "", false},
    };
    for (const Case& c : cases) {
        // New options for each case, as the empty fields expected would otherwise still hold
        // values of the case before.
        FrontendOptions o;
        std::string err;
        ASSERT_EQ(frontend_parse(c.args, o, &err), 0) << err;
        EXPECT_EQ(o.app, c.app);
        EXPECT_EQ(o.platform, c.platform);
        EXPECT_EQ(o.domain, c.domain);
        EXPECT_EQ(o.cmdline, c.cmdline);
        EXPECT_EQ(o.help, c.help);
        // The task's search for "-d" must never see a long option.
        EXPECT_EQ(o.cmdline.find("--domain"), std::string::npos);
    }
}

TEST(FrontendParse, UsageErrorsNameTheOption) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The message names the option without its value, so "--xyz=1" is reported as '--xyz'. A long
    // option is not taken as the value of the one before it: in "--app --domain D" it is --app
    // that lacks a value. A value that is given but empty has a message of its own.
    const Case cases[] = {
        {{"--xyz"}, "unknown option '--xyz'"},
        {{"-d", "--xyz=1"}, "unknown option '--xyz'"},
        {{"--app"}, "'--app' needs a value"},
        {{"--app", "--domain", "D"}, "'--app' needs a value"},
        {{"--domain="}, "'--domain' needs a non-empty value"},
        {{"--platform", ""}, "'--platform' needs a non-empty value"},
    };
    for (const Case& c : cases) {
        FrontendOptions o;
        std::string err;
        EXPECT_EQ(frontend_parse(c.args, o, &err), FRONTEND_USAGE_ERROR);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

TEST(FrontendUsage, ListsTheOptionsAndTheTestingAid) {
    std::string u = frontend_usage("tesmora");
    for (const char* s : {"Usage: tesmora", "--app DIR", "--platform DIR", "--domain NAME",
                          "--help", "-LS", "TESMORA_KERNEL_REFUSE"})
        EXPECT_NE(u.find(s), std::string::npos) << s;
}

// Holds a temporary directory with an application "plant" and guards for the platform variables,
// so that values from the surrounding shell do not reach the tests that expect defaults.
class FrontendEnvTest : public ::testing::Test {
protected:
    TempDir tmp{"tesmora_fe"};
    // Initialized from tmp, so it must stay declared after it.
    fs::path dir = tmp.path();
    ScopedEnv flapp{"FLAPP", nullptr};
    ScopedEnv flpath{"FLPATH", nullptr};
    ScopedEnv fldomain{"FLDOMAIN", nullptr};
    ScopedEnv flname{"FLNAME", nullptr};
    ScopedEnv fluser{"FLUSER", nullptr};

    void SetUp() override { fs::create_directories(dir / "plant"); }
};

TEST_F(FrontendEnvTest, DefaultsFollowTheApplicationDirectory) {
    FrontendOptions o;
    // Gives a path ending in "plant/./". It has to be normalized first: its last component would
    // otherwise not be "plant", and flname is taken from there.
    o.app = (dir / "plant" / ".").string() + "/";
    FrontendEnv env;
    std::string err;
    // The program name passed here lies under /opt, yet the platform expected below is the one
    // beside the test's own binary directory: the running program decides, not this text.
    ASSERT_EQ(frontend_env(o, "/opt/tesmora/bin/tesmora", env, &err), 0) << err;
    EXPECT_EQ(env.flapp, (dir / "plant").string());
    EXPECT_EQ(env.flname, "plant");
    EXPECT_EQ(env.fldomain, "SHARED");
    // Found from the running program: build/bin/../share/tesmora/platform,
    // the build tree's link to the source's platform/.
    EXPECT_EQ(env.flpath, frontend_default_platform(TESMORA_BIN_DIR));
    // Compares the directories themselves, following links, because the two paths are spelled
    // differently.
    EXPECT_TRUE(fs::equivalent(env.flpath, TESMORA_PLATFORM_DIR)) << env.flpath;
    // These two depend on the machine and the user, so only their presence is checked.
    EXPECT_FALSE(env.fluser.empty());
    EXPECT_FALSE(env.flbin.empty());
}

TEST(FrontendDefaultPlatform, LiesBesideTheProgramsDirectory) {
    // The last directory is replaced by share/tesmora/platform, after a trailing slash or a "."
    // has been dropped. The first entry is spelled as std::pair to give the list its element type;
    // the bare braces after it convert to that.
    for (auto [bin, want] : {std::pair{"/usr/bin", "/usr/share/tesmora/platform"},
                             {"/opt/t/bin/", "/opt/t/share/tesmora/platform"},
                             {"/opt/t/./bin", "/opt/t/share/tesmora/platform"},
                             {"/bin", "/share/tesmora/platform"}})
        EXPECT_EQ(frontend_default_platform(bin), want) << bin;
}

TEST_F(FrontendEnvTest, OptionsComeBeforeTheEnvironment) {
    // These guards are destroyed before those of the fixture, so each variable goes back through
    // the fixture's state to its earlier one.
    ScopedEnv p("FLPATH", "/from/env");
    ScopedEnv d("FLDOMAIN", "ENVDOM");
    ScopedEnv u("FLUSER", "envuser");
    ScopedEnv n("FLNAME", "envname");
    FrontendOptions o;
    o.app = (dir / "plant").string();
    FrontendEnv env;
    // A null error pointer is accepted here.
    ASSERT_EQ(frontend_env(o, "tesmora", env, nullptr), 0);
    EXPECT_EQ(env.flpath, "/from/env");
    EXPECT_EQ(env.fldomain, "ENVDOM");
    EXPECT_EQ(env.fluser, "envuser");
    EXPECT_EQ(env.flname, "envname");

    // The environment variables are still set and env still holds their values, so the second call
    // shows that an option replaces both.
    o.platform = dir.string();
    o.domain = "OPT";
    ASSERT_EQ(frontend_env(o, "tesmora", env, nullptr), 0);
    EXPECT_EQ(env.flpath, dir.string());
    EXPECT_EQ(env.fldomain, "OPT");
}

TEST_F(FrontendEnvTest, UnusableValuesAreUsageErrors) {
    FrontendEnv env;
    std::string err;
    FrontendOptions missing;
    missing.app = (dir / "nowhere").string();
    EXPECT_EQ(frontend_env(missing, "tesmora", env, &err), FRONTEND_USAGE_ERROR);
    EXPECT_NE(err.find("not found"), std::string::npos) << err;

    FrontendOptions domain;
    domain.app = dir.string();
    // Eight characters, one more than the limit of 7. The application directory exists this time,
    // so only the domain can be at fault.
    domain.domain = "EIGHTCHR";
    EXPECT_EQ(frontend_env(domain, "tesmora", env, &err), FRONTEND_USAGE_ERROR);
    EXPECT_NE(err.find("longer than 7"), std::string::npos) << err;
}

TEST_F(FrontendEnvTest, LongApplicationPathFallsBackToARelativeForm) {
    // The two names alone make 71 characters with their separator, before the temporary directory
    // is added. Seen from the first of them, the path shrinks to the 30 letters of the second.
    fs::path deep = dir / std::string(40, 'a') / std::string(30, 'b');
    fs::create_directories(deep);
    std::error_code ec;
    fs::path old = fs::current_path();
    fs::current_path(dir / std::string(40, 'a'));
    FrontendOptions o;
    o.app = deep.string();
    FrontendEnv env;
    std::string err;
    int r = frontend_env(o, "tesmora", env, &err);
    // The working directory is restored before the result is checked: a failed ASSERT leaves the
    // function at once, and later tests would then run inside the temporary directory.
    fs::current_path(old);
    ASSERT_EQ(r, 0) << err;
    EXPECT_EQ(env.flapp, std::string(30, 'b'));
    EXPECT_EQ(env.flname, std::string(30, 'b'));
}

}  // namespace

TEST(FrontendTaskOption, TakesTheTaskOptionsAndNothingElse) {
    // The whole word must match. -d takes at most one digit from 1 to 9, so "-d0" and "-d10" are
    // refused below; -LS and -RT need a number, which may have several digits, and nothing may
    // follow it.
    for (const char* word : {"-d", "-d1", "-d9", "-l", "-l5", "-x", "-LS0", "-LS12", "-RT0", "-RT30"})
        EXPECT_TRUE(frontend_task_option(word)) << word;
    for (const char* word : {"-z", "-q", "watch", "-", "-d0", "-d10", "-dx", "-lx", "-xd", "-LS", "-LSx", "-RT", "-RT5s",
                             "d", "-D"})
        EXPECT_FALSE(frontend_task_option(word)) << word;
}

// The tesmora program as a user runs it: start-up, stop on SIGTERM, the
// front end's options and the failures before registration.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace {

namespace fs = std::filesystem;

class TesmoraTest : public ::testing::Test {
protected:
    fs::path app;

    void SetUp() override {
        char tmpl[] = "/tmp/tesmora_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        app = tmpl;
        // The application's own texts replace the platform's: the reports
        // read as their keys.
        fs::create_directories(app / "msg");
        std::ofstream(app / "msg" / "TESMORA.txt") << "START START\nRUN RUN\nSTOP STOP\n";
        // The smallest application that loads: the task's mailbox and two
        // empty block tables.
        std::ofstream(app / "app.toml") << "mailbox = \"TESMORA_MBX\"\n"
                                           "[[tag]]\nname = \"TESMORA_MBX\"\ntype = \"mailbox\"\n"
                                           "[[tag]]\nname = \"PLC_MBX\"\ntype = \"mailbox\"\n"
                                           "[[block_table]]\ncomm_mailbox = \"PLC_MBX\"\n"
                                           "[[block_table]]\ncomm_mailbox = \"PLC_MBX\"\n";
        e2e::Process ct(e2e::bin_path("tesmora-ct"),
                        {"build", (app / "app.toml").string(), "--out", app.string()}, {});
        auto st = ct.wait_exit();
        ASSERT_TRUE(st.has_value() && *st == 0) << ct.out() << ct.err();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(app, ec);
    }

    // The platform variables come from the options and these values only.
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> e = {
            {"FLAPP", ""}, {"FLPATH", ""}, {"FLDOMAIN", ""}, {"FLNAME", ""},
            {"FLUSER", "tester"}, {"TESMORA_KERNEL_REFUSE", ""},
        };
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    std::vector<std::string> args(std::vector<std::string> task_options) const {
        std::vector<std::string> a = {"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR};
        a.insert(a.end(), task_options.begin(), task_options.end());
        return a;
    }
};

TEST_F(TesmoraTest, RunsUntilSigtermAndStopsWithStatusZero) {
    e2e::Process p(e2e::bin_path("tesmora"), args({"-d"}), env());
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_output("RUN")) << p.out() << p.err();
    ASSERT_TRUE(p.signal(SIGTERM));
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << p.out() << p.err();
    EXPECT_EQ(*status, 0) << p.out() << p.err();
    const std::string& out = p.out();
    EXPECT_EQ(out.rfind("\n", 0), 0u) << out;  // the empty line comes first
    EXPECT_NE(out.find("START of TESMORA: Kormintal Basic Tesmora Version 6.0"), std::string::npos)
        << out;
    EXPECT_NE(out.find("FLUSER\t\t<tester>"), std::string::npos) << out;
    EXPECT_NE(out.find("FLDOMAIN\t<SHARED>"), std::string::npos) << out;
    EXPECT_NE(out.find("STOP"), std::string::npos) << out;
    EXPECT_LT(out.find("RUN"), out.rfind("STOP")) << out;
}

TEST_F(TesmoraTest, SigintStopsItAsWell) {
    e2e::Process p(e2e::bin_path("tesmora"), args({"-d"}), env());
    ASSERT_TRUE(p.wait_for_output("RUN")) << p.out() << p.err();
    ASSERT_TRUE(p.signal(SIGINT));
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << p.out() << p.err();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.out().find("STOP"), std::string::npos) << p.out();
}

TEST_F(TesmoraTest, WithoutDebugOptionsOnlyTheEmptyLineIsPrinted) {
    e2e::Process p(e2e::bin_path("tesmora"), args({"-LS3"}), env());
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
        e2e::Process p(e2e::bin_path("tesmora"), args({"-d9", "-l"}),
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
    e2e::Process p(e2e::bin_path("tesmora"), {"--help"}, env());
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.out().find("Usage: tesmora"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("TESMORA_KERNEL_REFUSE"), std::string::npos) << p.out();
}

TEST_F(TesmoraTest, UsageErrorsExitTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--xyz"},
        {"--app"},
        {"--app", app.string(), "--domain"},
        {"--app", (app / "missing").string()},
        {"--app", app.string(), "--domain", "TOOLONGDOMAIN"},
    };
    for (const auto& a : cases) {
        e2e::Process p(e2e::bin_path("tesmora"), a, env());
        auto status = p.wait_exit();
        ASSERT_TRUE(status.has_value()) << a[0];
        EXPECT_EQ(*status, 2) << a[0];
        EXPECT_EQ(p.out(), "") << a[0];
        EXPECT_NE(p.err().find("--help"), std::string::npos) << p.err();
    }
}

}  // namespace

// Start-up, stop decisions and the ends of the task, against the embedded kernel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "embedded/embedded.h"
#include "runtime/state.h"
#include "support/scoped.h"
#include "support/test_clock.h"
#include "task/task.h"

namespace {

// Runs the task's start-up, stop decision and exit in this process, against an embedded kernel set
// as the global backend. The context under test lives in the global task state, so the fixture
// resets it before and after each test. A test that calls init() more than once starts each
// further round with fresh(), and gives back an id it had registered with kn_exit_task() first.
// The test clock takes the task's pauses, so no test waits for them.
class TaskTest : public ::testing::Test {
protected:
    TestClock clock;  // the pause before a failure's end passes at once
    EmbeddedKernel kernel;

    void SetUp() override {
        task_state_reset();
        kn_set_backend(&kernel);
        kernel.set_env("FLUSER", "operator");
        kernel.set_env("FLDOMAIN", "PLANT");
        kernel.set_env("FLNAME", "line1");
        fresh();
    }
    // A fresh state named as the task's entry names it.
    void fresh() {
        // The reset comes first, as it would wipe the names set below.
        task_state_reset();
        std::strcpy(ctx().task_name, "TESMORA");
        std::strcpy(ctx().description, "Kormintal Basic Tesmora");
        // Shown as "Version 6.0" in the banner.
        ctx().version = 0x0600;
    }
    void TearDown() override {
        // Closes only a log that a test left open; task_exit() sets the pointer to null once it
        // has closed the file.
        if (ctx().log_file) std::fclose(ctx().log_file);
        // The backend points at the fixture's kernel member, so it is taken back before that is
        // destroyed.
        kn_set_backend(nullptr);
        task_state_reset();
    }

    TaskContext& ctx() { return task_state().task; }

    // task_init with this option text; the console output in *out.
    int init(const std::string& cmdline, std::string* out = nullptr) {
        // The option text reaches the task through the kernel's attach data, not through program
        // arguments.
        kernel.set_attach("/tmp", "/usr/bin", cmdline);
        testing::internal::CaptureStdout();
        int r = task_init(ctx());
        // The capture ends before the caller checks anything, so a failed expectation still shows
        // on the console.
        std::string text = testing::internal::GetCapturedStdout();
        if (out) *out = text;
        return r;
    }
};

TEST_F(TaskTest, InitRegistersAttachesAndReadsThePlatformVariables) {
    std::string out;
    ASSERT_EQ(init("", &out), 0);
    EXPECT_GE(ctx().task_id, 0);
    EXPECT_STREQ(ctx().fluser, "operator");
    EXPECT_STREQ(ctx().fldomain, "PLANT");
    EXPECT_STREQ(ctx().flname, "line1");
    EXPECT_STREQ(ctx().attach.flapp, "/tmp");
    EXPECT_STREQ(ctx().attach.flbin, "/usr/bin");
    EXPECT_EQ(ctx().waiting, 0);
    EXPECT_EQ(ctx().wait_status, 0u);
    EXPECT_EQ(ctx().station, 0);
    // The kernel handed over the task's standard tags.
    EXPECT_NE(ctx().attach.status_tag.type, TAG_NONE);
    EXPECT_NE(ctx().attach.msg_tag.type, TAG_NONE);
    // Without "-d" or "-l" only the empty line before the banner is written.
    EXPECT_EQ(out, "\n");
}

TEST_F(TaskTest, PlatformVariablesAreCutToTheirFields) {
    kernel.set_env("FLDOMAIN", "AVERYLONGDOMAIN");
    kernel.set_env("FLUSER", "someone-with-a-long-name");
    ASSERT_EQ(init(""), 0);
    // Seven characters are kept here and fifteen of the user name; the rest is dropped without an
    // error.
    EXPECT_STREQ(ctx().fldomain, "AVERYLO");
    EXPECT_STREQ(ctx().fluser, "someone-with-a-");
}

TEST_F(TaskTest, StationFromTheOptionText) {
    struct Case {
        const char* cmdline;
        int32_t station;
    };
    // "-LS" is found anywhere in the text, even glued to another option, but only in capitals. The
    // number may have leading blanks and a sign and ends at the first other character, so "+3x"
    // gives 3. No digits give 0, and a value too large stops at INT32_MAX.
    const Case cases[] = {
        {"-LS7", 7},        {"-x -LS7", 7},    {"-d2-LS12 -l", 12}, {"-LSab", 0},
        {"-LS", 0},         {"-LS  -5", -5},   {"-LS+3x", 3},       {"", 0},
        {"-ls7", 0},        {"-LS99999999999", INT32_MAX},
    };
    for (const Case& c : cases) {
        // Clears the station of the case before, so that an expected 0 cannot be a leftover.
        fresh();
        ASSERT_EQ(init(c.cmdline), 0) << c.cmdline;
        EXPECT_EQ(ctx().station, c.station) << c.cmdline;
        kn_exit_task(ctx().task_id);
    }
}

TEST_F(TaskTest, RefusedRegistrationOrAttachFailsTheInit) {
    kernel.refuse_registration(true);
    std::string out;
    // -1 stands for a refused registration and -2 for a refused attach. Even with "-d" nothing is
    // printed in either case.
    EXPECT_EQ(init("-d", &out), -1);
    EXPECT_LT(ctx().task_id, 0);
    EXPECT_EQ(out, "");

    // Registration has to work again, or the init would end with -1 before it got to the attach.
    kernel.refuse_registration(false);
    kernel.refuse_attach(true);
    fresh();
    EXPECT_EQ(init("-d", &out), -2);
    EXPECT_EQ(out, "");
}

TEST_F(TaskTest, TimeZoneIsSetOnlyWhenMissing) {
    {
        // Also undoes the TZ that task_init() sets, when the block ends.
        ScopedEnv tz("TZ", nullptr);
        ASSERT_EQ(init(""), 0);
        ASSERT_NE(std::getenv("TZ"), nullptr);
        EXPECT_STREQ(std::getenv("TZ"), "GMT0");
        kn_exit_task(ctx().task_id);
    }
    {
        ScopedEnv tz("TZ", "EST5EDT");
        fresh();
        ASSERT_EQ(init(""), 0);
        EXPECT_STREQ(std::getenv("TZ"), "EST5EDT");
    }
}

TEST_F(TaskTest, BannerNamesTheTaskAndItsVariablesWithDebugOutput) {
    std::string out;
    ASSERT_EQ(init("-d", &out), 0);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], '\n');
    EXPECT_NE(out.find("START of TESMORA: Kormintal Basic Tesmora Version 6.0"), std::string::npos);
    EXPECT_NE(out.find("FLDOMAIN\t<PLANT>"), std::string::npos);
    EXPECT_NE(out.find("FLUSER\t\t<operator>"), std::string::npos);
    EXPECT_NE(out.find("FLAPP\t\t</tmp>"), std::string::npos);
    EXPECT_NE(out.find("FLBIN\t\t</usr/bin>"), std::string::npos);
}

TEST_F(TaskTest, ShouldStopAfterAWait) {
    struct Case {
        uint32_t wait_status;
        bool stop_requested;
        int result;
    };
    // After a wait, status 1 means stop and the other values here mean go on, unless the kernel
    // has a stop request: {0, true} stops although the wait itself was fine.
    const Case cases[] = {
        {1, false, 1}, {0, false, 0}, {16, false, 0}, {27, false, 0}, {0, true, 1}, {1, true, 1},
    };
    for (const Case& c : cases) {
        // A kernel of its own for each case, since a stop requested in one must not carry over to
        // the next.
        EmbeddedKernel k;
        kn_set_backend(&k);
        task_state_reset();
        ctx().task_id = kn_register_task("TESMORA", "stop test", "", "", "");
        ASSERT_GE(ctx().task_id, 0);
        if (c.stop_requested) k.request_stop();
        ctx().waiting = 1;
        ctx().wait_status = c.wait_status;
        EXPECT_EQ(task_should_stop(ctx()), c.result) << c.wait_status << " " << c.stop_requested;
        if (c.result == 0) {
            // Going on clears the outcome of the wait.
            EXPECT_EQ(ctx().waiting, 0);
            EXPECT_EQ(ctx().wait_status, 0u);
        }
        // Puts the fixture's kernel back before k goes out of scope, or the backend would point at
        // a dead object.
        kn_set_backend(&kernel);
    }
}

TEST_F(TaskTest, ShouldStopWithoutAWaitAsksTheKernel) {
    ctx().task_id = kn_register_task("TESMORA", "stop test", "", "", "");
    ASSERT_GE(ctx().task_id, 0);
    ctx().waiting = 0;
    ctx().wait_status = 1;  // only a wait's outcome counts
    EXPECT_EQ(task_should_stop(ctx()), 0);
    kernel.request_stop();
    EXPECT_EQ(task_should_stop(ctx()), 1);
}

TEST_F(TaskTest, ExitAfterAStopDeregistersClosesTheLogAndThrows) {
    ASSERT_EQ(init(""), 0);
    // Copied before the exit, so that the id can still be tried afterwards.
    const int16_t id = ctx().task_id;
    ctx().log_file = std::tmpfile();
    ASSERT_NE(ctx().log_file, nullptr);
    try {
        task_exit(ctx(), 0);
        // task_exit() ends by throwing; coming back normally is a failure too.
        FAIL() << "task_exit returned";
    } catch (const TaskExit& e) {
        EXPECT_EQ(e.status, 0);
    }
    EXPECT_EQ(ctx().log_file, nullptr);
    // The id is gone: the kernel refuses it now.
    EXPECT_EQ(kn_attach(id, &ctx().attach), -1);
}

TEST_F(TaskTest, ExitAfterAFailureResetsTheStatusTag) {
    ASSERT_EQ(init(""), 0);
    const TagRef status = ctx().attach.status_tag;
    // A value other than 0, so that the 0 read at the end can only come from the exit.
    ASSERT_TRUE(kernel.poke(status, KnValue{int16_t{2}}));
    // Read from the test clock, which the one-second pause moves on by 1000 ms without real
    // waiting.
    const int64_t before = clock.now_ms();
    try {
        task_exit(ctx(), 1);  // waits one second first
        FAIL() << "task_exit returned";
    } catch (const TaskExit& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_GE(clock.now_ms() - before, 1000);
    auto v = kernel.peek(status);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(std::holds_alternative<int16_t>(*v));
    EXPECT_EQ(std::get<int16_t>(*v), 0);
}

}  // namespace

/*
 * Tests how a task reports: msg_report formats a text, puts it and a status into two kernel tags
 * and echoes it as a debug line, while msg_debug sends lines to the console, the log or both.
 * msg_open_log has to run first for most tests, since it reads the thresholds from the command
 * line and opens the log. The fixture registers and attaches a task on an embedded kernel, whose
 * tags are then peeked. Context, message table and log file are shared through the task state. The
 * last tests call msg_format alone, without a task or a kernel.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "embedded/embedded.h"
#include "kernel/backend.h"
#include "runtime/msg.h"
#include "runtime/state.h"
#include "support/scoped.h"
#include "task/task.h"

namespace {


std::string read_all(const std::filesystem::path& p) {
    // Binary mode keeps CR LF as it is in the file. A file that cannot be opened gives an empty
    // string, which the cases without a log rely on.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when `line` is "MM/DD/YY HH:MM:SS " followed by `rest`, each field
// two digits in its range.
bool stamped(const std::string& line, const std::string& rest) {
    const std::string form = "dd/dd/dd dd:dd:dd ";
    // Comes first because the checks below index the 18 characters of the stamp without testing
    // the length again.
    if (line.size() != form.size() + rest.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        // A 'd' in the form wants a digit; the separators must match exactly.
        if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
    }
    // Reads the two digits at an offset: month at 0, day at 3, hour at 9, minute at 12 and second
    // at 15.
    auto num = [&](size_t at) { return (line[at] - '0') * 10 + (line[at + 1] - '0'); };
    if (num(0) < 1 || num(0) > 12 || num(3) < 1 || num(3) > 31) return false;
    // A second of 60 is allowed because the clock may show a leap second.
    if (num(9) > 23 || num(12) > 59 || num(15) > 60) return false;
    return line.compare(form.size(), std::string::npos, rest) == 0;
}

// A registered and attached task on an embedded kernel, its application
// directory a scratch directory.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        task_state_reset();
        // The kn_ calls below go to this backend, so it must be set before the task is registered.
        kn_set_backend(&kernel);
        TaskContext& c = ctx();
        std::strcpy(c.task_name, "TESMORA");
        std::strcpy(c.flname, "PLANT");
        std::strcpy(c.fldomain, "SHARED");
        std::strcpy(c.fluser, "OPER");
        // Must be set before kn_attach fills c.attach, from which the application directory of the
        // log path is taken.
        kernel.set_attach(app.str(), "/bin", "");
        c.task_id = kn_register_task("TESMORA", "test", "PLANT", "SHARED", "OPER");
        ASSERT_GE(c.task_id, 0);
        ASSERT_GE(kn_attach(c.task_id, &c.attach), 0);
    }
    void TearDown() override {
        // The file is closed while the context still holds its pointer; the reset comes after
        // that.
        if (ctx().log_file) std::fclose(ctx().log_file);
        ctx().log_file = nullptr;
        task_state_reset();
        // The kernel is a member and is destroyed after TearDown, so the global pointer to it must
        // not stay set.
        kn_set_backend(nullptr);
    }

    static TaskContext& ctx() { return task_state().task; }

    void set_cmdline(const char* cmdline) {
        std::snprintf(ctx().attach.cmdline, sizeof ctx().attach.cmdline, "%s", cmdline);
    }
    std::filesystem::path log_path() const {
        return app.path() / "PLANT" / "SHARED" / "OPER" / "log" / "TESMORA.log";
    }
    std::string log_text() {
        // The log is written through a buffered stream but read back through another one, so
        // pending lines must be flushed first.
        if (ctx().log_file) std::fflush(ctx().log_file);
        return read_all(log_path());
    }
    std::string msg_tag_text() {
        auto v = kernel.peek(ctx().attach.msg_tag);
        return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<none>";
    }
    int status_tag_value() {
        auto v = kernel.peek(ctx().attach.status_tag);
        // -999 marks a tag without a 16 bit integer value; the tests report statuses from 0 to 3,
        // so it cannot be mistaken for one.
        return v && std::holds_alternative<int16_t>(*v) ? std::get<int16_t>(*v) : -999;
    }

    EmbeddedKernel kernel;
    TempDir app;
};

TEST_F(ReportTest, ReportSetsMessageAndStatusTags) {
    task_state().messages.emplace("IMX_SEND", "Block %s: request not sent (code %d)");
    msg_report(ctx(), "imx_send", 2, "B1", 405);
    EXPECT_EQ(msg_tag_text(), "Block B1: request not sent (code 405)");
    EXPECT_EQ(status_tag_value(), 2);
    // The table has no START, so the key itself becomes the text.
    msg_report(ctx(), "START", 3);
    EXPECT_EQ(msg_tag_text(), "START");
    EXPECT_EQ(status_tag_value(), 3);
}

TEST_F(ReportTest, AKeyWithoutTextIsTheFormat) {
    msg_report(ctx(), "Block %s at %d", 1, "B7", 12);
    EXPECT_EQ(msg_tag_text(), "Block B7 at 12");
    EXPECT_EQ(status_tag_value(), 1);
}

TEST_F(ReportTest, ReportTextIsCutTo159Characters) {
    std::string text(300, 'm');
    msg_report(ctx(), "%s", 2, text.c_str());
    EXPECT_EQ(msg_tag_text(), text.substr(0, 159));
}

TEST_F(ReportTest, AnUnregisteredTaskStaysSilent) {
    set_cmdline("-d9");
    msg_open_log(ctx());
    msg_report(ctx(), "first", 2);
    ctx().task_id = -1;
    // Capturing starts after the first report, whose echo rightly goes to the console under -d9.
    // From here on the negative task id must keep the console and both tags unchanged.
    testing::internal::CaptureStdout();
    msg_report(ctx(), "second", 1);
    EXPECT_EQ(msg_debug(ctx(), "line", 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(msg_tag_text(), "first");
    EXPECT_EQ(status_tag_value(), 2);
}

TEST_F(ReportTest, EveryReportIsEchoedAsALevelOneDebugLine) {
    set_cmdline("-l");
    ASSERT_EQ(msg_open_log(ctx()), 0);
    // The number passed is the status and not the debug level: all four reports pass the log
    // threshold of 1, whereas the level 2 line below is held back.
    for (int level : {0, 1, 2, 3}) msg_report(ctx(), "report at %d", level, level);
    msg_debug(ctx(), "detail", 2);
    std::string log = log_text();
    for (int level : {0, 1, 2, 3})
        EXPECT_NE(log.find(" report at " + std::to_string(level) + "\r\n"), std::string::npos);
    EXPECT_EQ(log.find("detail"), std::string::npos);
}

struct ThresholdCase {
    const char* cmdline;
    uint8_t debug_level;
    uint8_t log_level;
    uint8_t exact;
    const char* console_levels;  // the levels 0..9 that reach the console
    const char* log_levels;      // ... and the log
};

TEST_F(ReportTest, OptionsSetTheThresholds) {
    // A missing, zero or non-numeric level counts as 1. With -x just the level equal to the
    // threshold passes, wherever the option stands. "-LS7" does not switch the log on.
    const ThresholdCase cases[] = {
        {"", 0, 0, 0, "", ""},
        {"-d3", 3, 0, 0, "0123", ""},
        {"-d3 -x", 3, 0, 1, "3", ""},
        {"-x -d3", 3, 0, 1, "3", ""},
        {"-d", 1, 0, 0, "01", ""},
        {"-d0", 1, 0, 0, "01", ""},
        {"-da", 1, 0, 0, "01", ""},
        {"-l", 0, 1, 0, "", "01"},
        {"-l9", 0, 9, 0, "", "0123456789"},
        {"-l2 -x", 0, 2, 1, "", "2"},
        {"-d2 -l", 2, 1, 0, "012", "01"},
        {"-LS7 -d9", 9, 0, 0, "0123456789", ""},
    };
    for (const auto& c : cases) {
        if (ctx().log_file) std::fclose(ctx().log_file);
        ctx().log_file = nullptr;
        // A case without -l does not open and empty the log, so lines left by the case before
        // would be found again.
        std::filesystem::remove(log_path());
        set_cmdline(c.cmdline);
        EXPECT_EQ(msg_open_log(ctx()), 0) << c.cmdline;
        EXPECT_EQ(ctx().debug_level, c.debug_level) << c.cmdline;
        EXPECT_EQ(ctx().log_level, c.log_level) << c.cmdline;
        EXPECT_EQ(ctx().level_exact, c.exact) << c.cmdline;
        std::string console, log;
        for (int level = 0; level <= 9; ++level) {
            testing::internal::CaptureStdout();
            int r = msg_debug(ctx(), "line %d", level, level);
            bool on_console = !testing::internal::GetCapturedStdout().empty();
            bool in_log = log_text().find("line " + std::to_string(level) + "\r\n") !=
                          std::string::npos;
            if (on_console) console += static_cast<char>('0' + level);
            if (in_log) log += static_cast<char>('0' + level);
            // The result is 0 when the line reached at least one of the two outputs, and
            // msg_debug_passes must say the same in advance.
            EXPECT_EQ(r, on_console || in_log ? 0 : -1) << c.cmdline << " level " << level;
            EXPECT_EQ(msg_debug_passes(ctx(), level), on_console || in_log);
        }
        EXPECT_EQ(console, c.console_levels) << c.cmdline;
        EXPECT_EQ(log, c.log_levels) << c.cmdline;
    }
}

// "MM/DD/YY HH:MM:SS " of the local clock, as the line should begin.
std::string local_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%m/%d/%y", &tm);
    return buf;
}

TEST_F(ReportTest, ALogLineIsDateTimeTextAndCrLf) {
    set_cmdline("-l");
    ASSERT_EQ(msg_open_log(ctx()), 0);
    EXPECT_TRUE(std::filesystem::exists(log_path()));
    EXPECT_EQ(std::string(ctx().log_path), log_path().string());
    // The date is taken before and after the call because midnight may pass in between; either one
    // is accepted.
    std::string before = local_date();
    ASSERT_EQ(msg_debug(ctx(), "Block %s ready", 1, "B1"), 0);
    std::string after = local_date();
    std::string log = log_text();
    ASSERT_TRUE(stamped(log, "Block B1 ready\r\n")) << log;
    std::string date = log.substr(0, 8);
    EXPECT_TRUE(date == before || date == after) << log;
}

TEST_F(ReportTest, AConsoleLineEndsWithALineFeed) {
    set_cmdline("-d");
    msg_open_log(ctx());
    testing::internal::CaptureStdout();
    msg_debug(ctx(), "hello %s", 1, "world");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stamped(out, "hello world\n")) << out;
}

TEST_F(ReportTest, EveryLineEndInTheLogIsCrLf) {
    set_cmdline("-l");
    ASSERT_EQ(msg_open_log(ctx()), 0);
    // Line breaks inside a text, one already CR LF, and a lone CR.
    ASSERT_EQ(msg_debug(ctx(), "one\ntwo\r\nthree\n\n", 1), 0);
    ASSERT_EQ(msg_debug(ctx(), "\r four", 1), 0);
    std::string log = log_text();
    // "three" has 5 characters and the three CR LF pairs behind it have 6, which makes the 11. Two
    // pairs come from the text and the last is the line end; the cut leaves out the second line.
    ASSERT_TRUE(stamped(log.substr(0, log.find("three") + 11), "one\r\ntwo\r\nthree\r\n\r\n\r\n")) << log;
    // A CR without LF is passed through unchanged; it follows the blank that ends the stamp.
    EXPECT_NE(log.find(" \r four\r\n"), std::string::npos) << log;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] == '\n') {
            EXPECT_TRUE(i > 0 && log[i - 1] == '\r') << i << ": " << log;
        }
    }
}

TEST_F(ReportTest, AConsoleLineGoesToTheConsoleWriterInOneCall) {
    // Static, so that the lambda can reach it without a capture. It outlives the test and is
    // therefore cleared first.
    static std::vector<std::string> lines;
    lines.clear();
    task_state().console_write = [](std::string_view line) { lines.emplace_back(line); };
    set_cmdline("-d");
    msg_open_log(ctx());
    testing::internal::CaptureStdout();
    msg_debug(ctx(), "hello %s", 1, "world");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(lines.size(), 1u);
    // The writer gets the line without a line feed, so ending the line is left to it.
    EXPECT_TRUE(stamped(lines[0], "hello world")) << lines[0];
}

TEST_F(ReportTest, OpeningTheLogEmptiesAnOldLog) {
    std::filesystem::create_directories(log_path().parent_path());
    // The temporary stream closes at the end of the statement, so the old text is in the file
    // before the log is opened.
    std::ofstream(log_path()) << "old contents\n";
    set_cmdline("-l");
    ASSERT_EQ(msg_open_log(ctx()), 0);
    EXPECT_EQ(log_text(), "");
}

TEST_F(ReportTest, ALogThatCannotBeOpenedSwitchesTheLogOff) {
    TempDir other;
    auto file = other.write("not-a-dir", "x");
    // The application directory is a plain file here, so no directories can be created below it
    // and the open must fail.
    std::snprintf(ctx().attach.flapp, sizeof ctx().attach.flapp, "%s", file.c_str());
    set_cmdline("-l -d");
    EXPECT_EQ(msg_open_log(ctx()), -1);
    EXPECT_EQ(ctx().log_level, 0);
    EXPECT_EQ(ctx().log_file, nullptr);
    // Losing the log must not touch the console threshold that came from the same command line.
    EXPECT_EQ(ctx().debug_level, 1);
}

TEST_F(ReportTest, ALogPathTooLongForItsFieldIsRefused) {
    std::string deep = app.str() + "/" + std::string(60, 'd');
    std::snprintf(ctx().attach.flapp, sizeof ctx().attach.flapp, "%s", deep.c_str());
    std::strcpy(ctx().flname, std::string(31, 'n').c_str());
    std::strcpy(ctx().fldomain, std::string(7, 'd').c_str());
    std::strcpy(ctx().fluser, std::string(15, 'u').c_str());
    set_cmdline("-l");
    EXPECT_EQ(msg_open_log(ctx()), -1);
    EXPECT_EQ(ctx().log_level, 0);
    EXPECT_EQ(ctx().log_file, nullptr);
    // The field keeps the path cut to its full length, but a cut path would name another file, so
    // no log is opened under it.
    EXPECT_EQ(std::strlen(ctx().log_path), sizeof ctx().log_path - 1);
}

TEST_F(ReportTest, AFailedLogWriteSwitchesTheLogOff) {
    // This device can be opened, but writing to it fails as on a full disk, which brings the error
    // after a successful open.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    ctx().log_file = full;
    ctx().log_level = 1;
    ctx().debug_level = 1;
    testing::internal::CaptureStdout();
    // The lost log line makes the result -1 although the console got it. The log is then off, so
    // the next call is judged by the console alone and returns 0.
    EXPECT_EQ(msg_debug(ctx(), "lost line", 1), -1);
    EXPECT_EQ(ctx().log_level, 0);
    EXPECT_EQ(ctx().log_file, nullptr);
    EXPECT_EQ(msg_debug(ctx(), "console line", 1), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lost line\n"), std::string::npos);
    EXPECT_NE(out.find("console line\n"), std::string::npos);
    // Reports still reach the tags.
    msg_report(ctx(), "after", 2);
    EXPECT_EQ(msg_tag_text(), "after");
}

TEST_F(ReportTest, DebugTextIsCutTo799Characters) {
    set_cmdline("-l");
    ASSERT_EQ(msg_open_log(ctx()), 0);
    std::string text(1000, 'x');
    msg_debug(ctx(), "%s", 1, text.c_str());
    std::string log = log_text();
    ASSERT_GE(log.size(), 20u);
    // The stamp takes 18 characters and does not count towards the limit; the line end is added
    // after the cut.
    EXPECT_EQ(log.substr(18), text.substr(0, 799) + "\r\n");
}

TEST_F(ReportTest, MismatchedConversionsGiveAReadableLine) {
    task_state().messages.emplace("BAD", "Block %d failed with %s");
    msg_report(ctx(), "BAD", 2, "B1", 401);
    // When the conversions do not fit, the text is kept as written and the arguments follow,
    // separated by blanks, so no value is lost. The second call does the same for a missing
    // argument, and the status is still set.
    EXPECT_EQ(msg_tag_text(), "Block %d failed with %s B1 401");
    msg_report(ctx(), "Block %s and %s", 2, "B1");
    EXPECT_EQ(msg_tag_text(), "Block %s and %s B1");
    EXPECT_EQ(status_tag_value(), 2);
}

// --- formatting ---------------------------------------------------------------

TEST(MsgFormat, FormatsFittingTexts) {
    EXPECT_EQ(msg_format("plain"), "plain");
    EXPECT_EQ(msg_format("%s=%d", "a", 5), "a=5");
    // Width 5, a zero fill and one decimal turn 3.14159 into "003.1".
    EXPECT_EQ(msg_format("%5d|%-4s|%05.1f", 42, "ab", 3.14159), "   42|ab  |003.1");
    EXPECT_EQ(msg_format("%u %x %X %o %c", 7u, 255, 255, 8, 'A'), "7 ff FF 10 A");
    EXPECT_EQ(msg_format("100%%"), "100%");
    EXPECT_EQ(msg_format("%ld %hd", 5L, static_cast<short>(3)), "5 3");
    EXPECT_EQ(msg_format("%2$s %1$s", "a", "b"), "b a");
    EXPECT_EQ(msg_format("%s", std::string("str")), "str");
    // The value must keep its unsigned type; read as a signed 16 bit integer it would print as -1.
    EXPECT_EQ(msg_format("%d", static_cast<uint16_t>(65535)), "65535");
    EXPECT_EQ(msg_format("%d extra", 1, 2), "1 extra");  // extra arguments are left out
    // 800 is the largest width accepted; 801 is treated as a mismatch in the next test.
    EXPECT_EQ(msg_format("%800d", 1).size(), 800u);
}

TEST(MsgFormat, MismatchedTextsGiveTheTextAndTheArguments) {
    // A typed variable is needed because a plain nullptr would pass another type than a null text.
    const char* null_text = nullptr;
    struct Case {
        std::string got;
        const char* want;
    };
    // Besides wrong types and counts, mixed numbered and plain conversions and huge widths or
    // precisions are refused, also when the width comes from an argument. A null text is no
    // mismatch and prints as "(null)", while a null format gives an empty string without the
    // arguments.
    const Case cases[] = {
        {msg_format("%d %d", 1), "%d %d 1"},
        {msg_format("%d", "str"), "%d str"},
        {msg_format("%s", 5), "%s 5"},
        {msg_format("%n", 5), "%n 5"},
        {msg_format("%q", 5), "%q 5"},
        {msg_format("ends in %", 5), "ends in % 5"},
        {msg_format("%f", 5), "%f 5"},
        {msg_format("%d", 1.5), "%d 1.5"},
        {msg_format("%s %s"), "%s %s"},
        {msg_format("%1$s %s", "a", "b"), "%1$s %s a b"},
        {msg_format("%*d", 2147483647, 1), "%*d 2147483647 1"},
        {msg_format("%2147483647d", 1), "%2147483647d 1"},
        {msg_format("%.999999999d", 1), "%.999999999d 1"},
        {msg_format("%801s", "a"), "%801s a"},
        {msg_format("%d %s", 1, null_text), "1 (null)"},
        {msg_format(nullptr, 1), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace

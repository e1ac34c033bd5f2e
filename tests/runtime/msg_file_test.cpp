/*
 * Tests how message files are found, parsed and merged into the message table of the task state,
 * and how msg_text turns a key back into its text. A test writes small files under scratch
 * directories, loads them with msg_load, msg_load_all or task_load_messages, and checks the
 * returned count, the table and the texts. The table, the code page record and the task context
 * share one task state, so the fixture resets it before and after a test. The search depends on
 * environment variables and the working directory, which scoped objects set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/msg.h"
#include "runtime/state.h"
#include "support/scoped.h"
#include "task/task.h"

namespace {


// A platform directory in FLPATH, with nothing of the real environment.
class MsgFileTest : public ::testing::Test {
protected:
    void SetUp() override { task_state_reset(); }
    void TearDown() override { task_state_reset(); }

    // Must stay above flpath: members are initialised in the order of declaration, and flpath
    // calls platform.str().
    TempDir platform;
    ScopedEnv flpath{"FLPATH", platform.str()};
    ScopedEnv flink{"FLINK", std::nullopt};
    ScopedEnv codepage{"FLCODEPAGE", std::nullopt};

    // Writes below msg/en, the directory that is searched when install/fllang.lst names no other
    // language.
    void write_msg(const std::string& name, const std::string& content) {
        platform.write("msg/en/" + name, content);
    }
    static size_t table_size() { return task_state().messages.size(); }
};

struct LineCase {
    const char* line;
    const char* key;   // null: the line adds nothing
    const char* text;
};

// Blanks, tabs and bars between key and text count as one separator. Quotes keep outer blanks, and
// an empty quoted text is still an entry, while a key with nothing behind it is none. Known
// escapes are decoded; an unknown one such as \x keeps its backslash, as does a backslash at the
// end.
TEST_F(MsgFileTest, ReadsKeysAndTextsOfALine) {
    const LineCase cases[] = {
        {"KEY text", "KEY", "text"},
        {"KEY\ttext with  blanks \t  ", "KEY", "text with  blanks"},
        {"KEY|text", "KEY", "text"},
        {"KEY | |\t| text", "KEY", "text"},
        {"   KEY text", "KEY", "text"},
        {"KEY \"  quoted  \" tail", "KEY", "  quoted  "},
        {"KEY \"open quote   ", "KEY", "open quote"},
        {"KEY \"\"", "KEY", ""},
        {"KEY a\\nb\\tc\\\\d\\re\\af\\bg", "KEY", "a\nb\tc\\d\re\af\bg"},
        {"KEY a\\xb\\\"c", "KEY", "a\\xb\\\"c"},
        {"KEY end\\", "KEY", "end\\"},
        {"KEY %s is %d\\n", "KEY", "%s is %d\n"},
        {"KEY text\r", "KEY", "text"},
        {"KEY", nullptr, nullptr},
        {"KEY  | |  ", nullptr, nullptr},
        {"* KEY comment", nullptr, nullptr},
        {"# KEY comment", nullptr, nullptr},
        {"     ", nullptr, nullptr},
        {"\t\t", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Without the reset, KEY of the case before would stay in the table, and the size of zero
        // wanted for a line that adds nothing would fail.
        task_state_reset();
        write_msg("line.txt", std::string(c.line) + "\n");
        int added = msg_load("line");
        if (c.key == nullptr) {
            EXPECT_EQ(added, 0) << c.line;
            EXPECT_EQ(table_size(), 0u) << c.line;
            continue;
        }
        EXPECT_EQ(added, 1) << c.line;
        EXPECT_STREQ(msg_text(c.key), c.text) << c.line;
    }
}

TEST_F(MsgFileTest, CutsLongLinesWithoutMakingANewLine) {
    std::string long_text(700, 'a');
    write_msg("long.txt", "K " + long_text + " NOTAKEY x\nNEXT y\n");
    EXPECT_EQ(msg_load("long"), 2);
    // "K " takes 2 characters, so 509 of the 700 remain: 511 characters of a line are used. The
    // rest is skipped up to the line end, which is why NOTAKEY does not become a key.
    EXPECT_EQ(std::string(msg_text("K")), long_text.substr(0, 509));
    EXPECT_STREQ(msg_text("NEXT"), "y");
    EXPECT_STREQ(msg_text("NOTAKEY"), "NOTAKEY");
}

TEST_F(MsgFileTest, LooksKeysUpWithoutRegardToCase) {
    write_msg("keys.txt", "IMX_RECV receive failed\nimx_send send failed\n");
    EXPECT_EQ(msg_load("keys"), 2);
    EXPECT_STREQ(msg_text("IMX_recv"), "receive failed");
    EXPECT_STREQ(msg_text("imx_recv"), "receive failed");
    EXPECT_STREQ(msg_text("IMX_SEND"), "send failed");
}

TEST_F(MsgFileTest, AnUnknownKeyIsItsOwnText) {
    const char* format = "Update %d changed tags of %d total";
    // Compares pointers, not characters: for an unknown key msg_text returns the caller's own
    // pointer, so the result lives no longer than the argument.
    EXPECT_EQ(msg_text(format), format);
    write_msg("some.txt", "A b\n");
    msg_load("some");
    EXPECT_EQ(msg_text(format), format);
    EXPECT_STREQ(msg_text("a"), "b");
}

TEST_F(MsgFileTest, LaterFilesReplaceEarlierTexts) {
    write_msg("master.txt", "A master a\nB master b\n");
    write_msg("tesmora.txt", "b task b\nC task c\n");
    EXPECT_EQ(msg_load_all("TESMORA"), 3);  // B replaced, not added
    EXPECT_STREQ(msg_text("A"), "master a");
    EXPECT_STREQ(msg_text("B"), "task b");
    EXPECT_STREQ(msg_text("C"), "task c");
    EXPECT_EQ(table_size(), 3u);
    // A second load starts from an empty table.
    write_msg("master.txt", "Z only\n");
    // Z from the new master plus B and C from the task file make 3; A is gone because the table
    // was emptied first.
    EXPECT_EQ(msg_load_all("TESMORA"), 3);
    EXPECT_STREQ(msg_text("A"), "A");
}

TEST_F(MsgFileTest, LoadAllCountsWhatLoaded) {
    write_msg("tesmora.txt", "X x\n");
    EXPECT_EQ(msg_load_all("TESMORA"), 1);  // no master
    write_msg("master.txt", "M m\n");
    // The missing task file decides the result, although master was read and its texts can be
    // used.
    EXPECT_EQ(msg_load_all("NOSUCHTASK"), -1);
    EXPECT_STREQ(msg_text("M"), "m");
}

TEST_F(MsgFileTest, AMissingFileLeavesTheTable) {
    write_msg("some.txt", "A b\n");
    ASSERT_EQ(msg_load("some"), 1);
    // -1 means that no file was found; a file that adds no new key gives 0.
    EXPECT_EQ(msg_load("missing"), -1);
    EXPECT_EQ(table_size(), 1u);
    EXPECT_STREQ(msg_text("A"), "b");
}

TEST_F(MsgFileTest, FindsFilesByLanguageAndLowerCaseName) {
    platform.write("install/fllang.lst", "DE deutsch\n");
    platform.write("msg/de/master.txt", "A deutsch\n");
    write_msg("master.txt", "A english\n");
    EXPECT_EQ(msg_load("MASTER"), 1);
    EXPECT_STREQ(msg_text("A"), "deutsch");
    platform.write("install/fllang.lst", "");
    // An empty language list leads back to msg/en. A is already in the table, so nothing is added
    // and the count is 0, yet its text changes.
    EXPECT_EQ(msg_load("master"), 0);
    EXPECT_STREQ(msg_text("A"), "english");
}

TEST_F(MsgFileTest, KeepsANameWithAnExtension) {
    write_msg("own.lst", "A b\n");
    EXPECT_EQ(msg_load("own.lst"), 1);
}

TEST_F(MsgFileTest, SearchesEveryDirectoryOfTheList) {
    TempDir second;
    second.write("msg/en/master.txt", "A second\n");
    // Overrides the fixture's FLPATH. The first directory has no master.txt, so the search has to
    // go on to the second.
    ScopedEnv list("FLPATH", platform.str() + ";" + second.str());
    EXPECT_EQ(msg_load("master"), 1);
    EXPECT_STREQ(msg_text("A"), "second");
}

TEST_F(MsgFileTest, FallsBackToFlinkAndThenToTheParentDirectory) {
    {
        ScopedEnv nopath("FLPATH", std::nullopt);
        ScopedEnv link("FLINK", platform.str());
        write_msg("master.txt", "A link\n");
        EXPECT_EQ(msg_load("master"), 1);
    }
    task_state_reset();
    ScopedEnv nopath("FLPATH", std::nullopt);
    std::filesystem::create_directories(platform.path() / "bin");
    // The file lies in platform/msg/en and the working directory is platform/bin, so with both
    // variables unset it is reached through the parent directory.
    CurrentDir in(platform.path() / "bin");
    write_msg("other.txt", "B parent\n");
    EXPECT_EQ(msg_load("other"), 1);
    EXPECT_STREQ(msg_text("B"), "parent");
}

TEST_F(MsgFileTest, TakesTheNameAsPathWhenNoDirectoryHasIt) {
    TempDir own;
    own.write("app/plain.txt", "P plain\n");
    own.write("app/tesmora.txt", "L lower\n");
    EXPECT_EQ(msg_load((own.str() + "/app/plain").c_str()), 1);
    // There is no plain.lst. A result of 0 and not -1 shows that plain.txt was read in its place
    // and that P, already loaded, was replaced.
    EXPECT_EQ(msg_load((own.str() + "/app/plain.lst").c_str()), 0);
    // Names are matched as the platform did, without regard to case of the
    // file name: an upper-case name finds a lower-case file.
    EXPECT_EQ(msg_load((own.str() + "/app/TESMORA.txt").c_str()), 1);
    EXPECT_STREQ(msg_text("L"), "lower");
    CurrentDir in(own.path() / "app");
    // Again 0 because P is known by now; the bare name was found in the working directory.
    EXPECT_EQ(msg_load("plain"), 0);
}

TEST_F(MsgFileTest, SetsCodePagesOnce) {
    {
        ScopedEnv cp("FLCODEPAGE", "932");
        msg_load_all("TESMORA");
        EXPECT_TRUE(msg_code_pages().checked);
        EXPECT_FALSE(msg_code_pages().set);
        EXPECT_EQ(msg_code_pages().output, 0);
    }
    // The variable is looked at once per task state, so the loops below must reset the state
    // before they try another value.
    msg_load_all("TESMORA");  // once only: the unset variable changes nothing now
    EXPECT_FALSE(msg_code_pages().set);

    for (const char* value : {"936", "949", "950"}) {
        task_state_reset();
        ScopedEnv cp("FLCODEPAGE", value);
        msg_load_all("TESMORA");
        EXPECT_FALSE(msg_code_pages().set) << value;
    }
    // The cast gives the list one element type; with a bare nullptr the deduction would fail. Null
    // stands for an unset variable and is turned into an empty optional below, since a std::string
    // cannot be made from it.
    for (const char* value : {(const char*)nullptr, "1252", "437", "x"}) {
        task_state_reset();
        ScopedEnv cp("FLCODEPAGE", value ? std::optional<std::string>(value) : std::nullopt);
        msg_load_all("TESMORA");
        EXPECT_TRUE(msg_code_pages().set);
        EXPECT_EQ(msg_code_pages().output, 1252);
        EXPECT_EQ(msg_code_pages().input, 1252);
    }
}

TEST_F(MsgFileTest, TaskMessagesEndWithTheApplicationsOwnFile) {
    write_msg("master.txt", "A master\nB master\n");
    write_msg("tesmora.txt", "B platform\nC platform\n");
    TempDir app;
    app.write("msg/TESMORA.txt", "C application\n");
    TaskContext& ctx = task_state().task;
    std::strcpy(ctx.task_name, "TESMORA");
    std::strcpy(ctx.attach.flapp, app.str().c_str());
    // Three layers load in turn, and a later one replaces keys of an earlier one: B passes from
    // master to platform, C from platform to application. The application's file lies directly in
    // msg, without a language directory.
    task_load_messages(ctx);
    EXPECT_STREQ(msg_text("A"), "master");
    EXPECT_STREQ(msg_text("B"), "platform");
    EXPECT_STREQ(msg_text("C"), "application");
}

}  // namespace

// The console, the watch and the simulated partners as a user meets them:
// tesmora-ct builds an application with a partner, tesmora runs it with a
// script or commands on standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/app_fixture.h"

namespace {

namespace fs = std::filesystem;

// Tags, one block read on a trigger, and one partner serving it with a few
// initial values.
const std::string DESCRIPTION = e2e::fixture("console.toml");

// Each test starts with DESCRIPTION saved as app.toml but not yet built, so that a test can check
// the builder's own output or change the description before it calls build().
class ConsoleE2eTest : public AppE2eTest {
protected:
    void SetUp() override {
        // With an empty dir the path below would be relative, and app.toml would land in the
        // working directory.
        ASSERT_FALSE(dir.empty());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before another process reads it.
        std::ofstream(dir / "app.toml") << DESCRIPTION;
    }
};

TEST_F(ConsoleE2eTest, BuildEndsWithAOneLineSummary) {
    proc::Process ct(proc::bin_path("tesmora-ct"), {"build", (dir / "app.toml").string(), "--out", app.string()});
    ASSERT_EQ(ct.wait_exit(), 0) << ct.out() << ct.err();
    // The last line counts what was written.
    const std::string want = "built: 7 tags (10 elements), 1 block, 1 item, 1 partner written\n";
    // Guards the substr below: with output shorter than want the unsigned subtraction would wrap
    // round and substr would throw instead of reporting a failed check.
    ASSERT_GE(ct.out().size(), want.size()) << ct.out();
    EXPECT_EQ(ct.out().substr(ct.out().size() - want.size()), want) << ct.out();
}

TEST_F(ConsoleE2eTest, BuildWritesThePartnerFile) {
    build();
    std::ifstream in(app / "partners.toml");
    // A file that cannot be opened gives an empty text, so a missing partners.toml shows up as
    // failed searches below.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("task = \"PLC1\""), std::string::npos) << text;
    EXPECT_NE(text.find("reply_mailbox = \"TESMORA_MBX\""), std::string::npos) << text;
    EXPECT_NE(text.find("byte_order = \"msb_first\""), std::string::npos) << text;

    // A description without partners removes the file of an earlier build.
    std::string plain = DESCRIPTION;
    // Erases from the first partner table to the end of the text. The fixture must therefore keep
    // its partner tables last, or other tables would be lost with them.
    plain.erase(plain.find("[[partner]]"));
    std::ofstream(dir / "plain.toml") << plain;
    // The output directory still holds partners.toml from the build above, so its absence
    // afterwards shows that this build removed it.
    build("plain.toml");
    EXPECT_FALSE(fs::exists(app / "partners.toml"));
}

TEST_F(ConsoleE2eTest, BuildRefusesPartnersOfUndeclaredOrWrongTags) {
    std::string text = DESCRIPTION;
    // The leading newline ties the match to a key at the start of a line, so that reply_mailbox
    // cannot match; the + 1 then keeps that newline. The 20 is the length of the text mailbox =
    // "PLC1_MBX", quotes included.
    text.replace(text.find("\nmailbox = \"PLC1_MBX\"") + 1, 20, "mailbox = \"LEVEL[0]\"");
    // In TOML a [[partner.data_set]] belongs to the latest [[partner]] above it. The NOPE set thus
    // joins the fixture's partner as data_set[1], and the new table becomes partner[1], which
    // gives the indexes in the messages below.
    text += "\n[[partner.data_set]]\nname = \"NOPE\"\nunit_count = 1\n"
            "\n[[partner]]\ntask = \"PLC2\"\nmailbox = \"OTHER_MBX\"\nreply_mailbox = \"BLK1\"\n"
            "[[partner.data_set]]\nname = \"BLK1\"\nunit_size = 5\nunit_count = 1\n";
    std::ofstream(dir / "bad.toml") << text;
    proc::Process ct(proc::bin_path("tesmora-ct"), {"build", (dir / "bad.toml").string(), "--out", app.string()});
    ASSERT_EQ(ct.wait_exit(), 1) << ct.out() << ct.err();
    const std::string f = (dir / "bad.toml").string();
    // One run has to report all five problems, so the builder must go on checking after the first
    // one.
    for (const std::string want : {
             "partner[0].mailbox = \"LEVEL[0]\": 'LEVEL' is not a mailbox tag",
             "partner[0].data_set[1].name = \"NOPE\": unknown tag 'NOPE'",
             "partner[1].mailbox = \"OTHER_MBX\": unknown tag 'OTHER_MBX'",
             "partner[1].reply_mailbox = \"BLK1\": 'BLK1' is not a mailbox tag",
             "partner[1].data_set[0].unit_size = 5: must be 1, 2, 4 or 8",
         }) {
        EXPECT_NE(ct.err().find(want), std::string::npos) << want << "\n" << ct.err();
    }
    EXPECT_NE(ct.err().find(f + ":"), std::string::npos) << ct.err();
    EXPECT_NE(ct.err().find("nothing written"), std::string::npos) << ct.err();
    EXPECT_FALSE(fs::exists(app / "partners.toml"));
}

TEST_F(ConsoleE2eTest, ScriptGetsSetsShowsMemoryAndQuits) {
    build();
    std::string s = script(
        "get LEVEL[2]\n"
        "set LEVEL[2] -12\n"
        "get LEVEL[2]\n"
        "set NOTE two words\n"
        "mem BLK1\n"
        "mem BLK1 101 1\n"
        "quit\n"
        "get LEVEL[3]\n");
    proc::Process p(proc::bin_path("tesmora"), args({"--script", s, "--watch", "LEVEL*", "-d"}), env());
    auto status = p.wait_exit();
    ASSERT_EQ(status, 0) << p.out() << p.err();
    const std::string& out = p.out();
    // A mem line repeats the first address and the count, then shows the bytes. Four units from
    // 100 print eight bytes, so a unit is two bytes, and address 101 is the second pair, 01 02.
    for (const std::string want : {"LEVEL[2] = 0\n", "LEVEL[2] = -12\n", "NOTE = \"two words\"\n",
                                   "mem BLK1 100 4 = 00 00 01 02 4F 4B 00 00\n", "mem BLK1 101 1 = 01 02\n",
                                   "watch LEVEL[2] = -12 (by CONSOLE)\n", "STOP"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    // Nothing after quit runs, and the watch shows only matching names.
    EXPECT_EQ(out.find("LEVEL[3] ="), std::string::npos) << out;
    // The script does change NOTE, so a missing watch line comes from the LEVEL* pattern and not
    // from a lack of changes.
    EXPECT_EQ(out.find("watch NOTE"), std::string::npos) << out;
    // The script must not start before the task runs. If RUN were missing, find would return npos,
    // the largest size_t, and this check would fail too.
    EXPECT_LT(out.find("RUN"), out.find("LEVEL[2] = 0")) << out;
}

TEST_F(ConsoleE2eTest, BlockWithoutWriteTriggerSaysItsExceptionWritesStayOn) {
    std::string text = DESCRIPTION;
    const std::string trigger = "read_trigger = \"READ_TRIG\"\n";
    // The new keys go right after the trigger line so that they stay in the block's table; at the
    // end of the text they would belong to a partner table.
    text.insert(text.find(trigger) + trigger.size(), "write_enable = 1\nexception_write = 1\n");
    std::ofstream(dir / "app.toml") << text;
    build();
    // The write takes its time on a loaded machine: the memory is looked at
    // again and again, for up to four seconds.
    std::string commands = "set VALUE 77\n";
    // One matching line out of the twenty is enough. 77 is 4D in hexadecimal, so address 101
    // changes from its initial 01 02 to 00 4D.
    for (int i = 0; i < 20; ++i) commands += "wait 200\nmem BLK1 101 1\n";
    std::string s = script(commands + "quit\n");
    proc::Process p(proc::bin_path("tesmora"), args({"--script", s, "-d"}), env());
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    EXPECT_NE(p.out().find("Block BLK1: no write trigger, block writes off, exception writes on\n"),
              std::string::npos)
        << p.out();
    // ... as they do: the item reached the partner's memory.
    EXPECT_NE(p.out().find("mem BLK1 101 1 = 00 4D\n"), std::string::npos) << p.out();
}

TEST_F(ConsoleE2eTest, QuitOnStandardInputStopsWithStatusZero) {
    build();
    proc::Process p(proc::bin_path("tesmora"), args({"-d"}), env(), true);
    ASSERT_TRUE(p.wait_for_output("RUN")) << p.out() << p.err();
    ASSERT_TRUE(p.write_input("set LEVEL[0] 5\n"));
    ASSERT_TRUE(p.wait_for_output("LEVEL[0] = 5\n")) << p.out();
    // A bad command or value: one line, and the tag keeps its value.
    ASSERT_TRUE(p.write_input("set LEVEL[0] 99999\nfly away\nget LEVEL[0]\nget LEVEL[3]\n"));
    // Waiting for the answer to the last of the four commands ensures that the answers to the
    // earlier ones are already in the output.
    ASSERT_TRUE(p.wait_for_output("LEVEL[3] = 0\n")) << p.out();
    // One line each, in order (a line of the task may end between them).
    size_t at = p.out().find("LEVEL[0] = 5\n");
    for (const std::string want : {"error: LEVEL[0]: '99999' is outside the analog range -32768 to 32767\n",
                                   "error: unknown command 'fly' (help lists the commands)\n", "LEVEL[0] = 5\n"}) {
        // Starting one character past the previous match keeps the first LEVEL[0] = 5, the answer
        // to the set, from being found again. The last text wanted must be the later get, which
        // shows the value survived 99999.
        size_t next = p.out().find(want, at + 1);
        ASSERT_NE(next, std::string::npos) << want << "\n" << p.out();
        at = next;
    }
    ASSERT_TRUE(p.write_input("quit\n"));
    auto status = p.wait_exit();
    ASSERT_EQ(status, 0) << p.out() << p.err();
    EXPECT_NE(p.out().find("STOP"), std::string::npos) << p.out();
}

TEST_F(ConsoleE2eTest, ForStopsWithStatusZeroWhileInputStaysOpen) {
    build();
    // Nothing is written to the input and no quit is sent, so the stop has to come from --for.
    proc::Process p(proc::bin_path("tesmora"), args({"--for", "0.2", "-d"}), env(), true);
    auto status = p.wait_exit();
    ASSERT_EQ(status, 0) << p.out() << p.err();
    EXPECT_NE(p.out().find("STOP"), std::string::npos) << p.out();
}

TEST_F(ConsoleE2eTest, BadPartnerFileEndsWithStatusOneNamingIt) {
    build();
    // Replaces the built file with valid TOML that lacks only reply_mailbox, so the error comes
    // from checking the keys, not from parsing.
    std::ofstream(app / "partners.toml") << "[[partner]]\ntask = \"PLC1\"\nmailbox = \"PLC1_MBX\"\n";
    proc::Process p(proc::bin_path("tesmora"), args({"-d"}), env());
    auto status = p.wait_exit();
    ASSERT_EQ(status, 1) << p.out() << p.err();
    EXPECT_NE(p.err().find("bad partner file " + (app / "partners.toml").string()), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("partner[0].reply_mailbox: missing"), std::string::npos) << p.err();
}

TEST_F(ConsoleE2eTest, ConsoleOptionErrorsAreUsageErrors) {
    build();
    // The first element spells out its type because the list's element type is deduced from it; a
    // bare {"--script"} has no type of its own. That second case is the option without its value.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--for", "soon"}, {"--script"}}) {
        proc::Process p(proc::bin_path("tesmora"), args(bad), env());
        EXPECT_EQ(p.wait_exit(), 2) << p.err();
    }
    // A script that is not a readable file is a usage error, named.
    fs::create_directories(dir / "scripts.d");
    // The directory is the harder case: on Linux it exists and can be opened for reading, and only
    // the read itself fails.
    for (const fs::path& bad : {dir / "none.txt", dir / "scripts.d"}) {
        proc::Process p(proc::bin_path("tesmora"), args({"--script", bad.string()}), env());
        EXPECT_EQ(p.wait_exit(), 2) << p.err();
        EXPECT_NE(p.err().find("cannot read the script '" + bad.string() + "'"), std::string::npos) << p.err();
    }
}

}  // namespace

namespace {

// One block read on a trigger (mixed types), one block written on a trigger,
// both served by one partner on the task's station.
const std::string EXCHANGE = e2e::fixture("console_exchange.toml");

class BlockExchangeE2eTest : public ConsoleE2eTest {
protected:
    void SetUp() override {
        // The base version writes DESCRIPTION to app.toml first; the next statement replaces it,
        // and build() must come after that to see EXCHANGE.
        ConsoleE2eTest::SetUp();
        std::ofstream(dir / "app.toml") << EXCHANGE;
        build();
    }
};

TEST_F(BlockExchangeE2eTest, ReadTriggerBringsTheDecodedValues) {
    // The get before the trigger records LEVEL[0] = 0, so the 10 seen later must have come with
    // the block read. The until holds back the other gets until READ_DONE is 1.
    std::string s = script(
        "get LEVEL[0]\n"
        "set READ_TRIG 1\n"
        "until READ_DONE 1\n"
        "get LEVEL[0]\nget LEVEL[1]\nget LEVEL[2]\nget TOTAL\nget TEMP\nget NAME\n"
        "quit\n");
    proc::Process p(proc::bin_path("tesmora"), args({"--script", s, "--watch", "LEVEL[1]", "-d"}), env());
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    const std::string& out = p.out();
    // In this order; the task's own lines and the watch may come between.
    size_t at = 0;
    for (const std::string want : {"LEVEL[0] = 0\n", "READ_TRIG = 1\n", "READ_DONE = 1\n", "LEVEL[0] = 10\n",
                                   "LEVEL[1] = -2\n", "LEVEL[2] = 300\n", "TOTAL = 70000\n", "TEMP = 1.5\n",
                                   "NAME = \"ABCD\"\n"}) {
        // Each search starts where the last match ended, which enforces the order. The newline in
        // the wanted text also keeps a watch line from matching, since that goes on with the
        // writer's name.
        size_t next = out.find(want, at);
        ASSERT_NE(next, std::string::npos) << want << "\n" << out;
        at = next + want.size();
    }
    // The name in brackets is the writer: TESMORA for values from a block read, CONSOLE for a set
    // command.
    EXPECT_NE(out.find("watch LEVEL[1] = -2 (by TESMORA)"), std::string::npos) << out;
    EXPECT_NE(out.find("STOP"), std::string::npos) << out;
}

TEST_F(BlockExchangeE2eTest, WriteTriggerSendsTheEncodedBytes) {
    std::string s = script(
        "mem PLANT_OUT\n"
        "set SP[0] 4660\nset SP[1] -1\nset SPF 2.5\n"
        "set WRITE_TRIG 1\n"
        "until WRITE_DONE 1\n"
        "mem PLANT_OUT\n"
        "mem PLANT_OUT 2 2\n"
        "quit\n");
    proc::Process p(proc::bin_path("tesmora"), args({"--script", s, "-d"}), env());
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    const std::string& out = p.out();
    EXPECT_NE(out.find("mem PLANT_OUT 0 4 = 00 00 00 00 00 00 00 00\n"), std::string::npos) << out;
    size_t done = out.find("WRITE_DONE = 1\n");
    ASSERT_NE(done, std::string::npos) << out;
    // Searching from done skips the memory shown before the write. 4660 is 12 34 in hexadecimal,
    // -1 is FF FF, and 2.5 as a four-byte float is 40 20 00 00, which fills units 2 and 3.
    EXPECT_NE(out.find("mem PLANT_OUT 0 4 = 12 34 FF FF 40 20 00 00\n", done), std::string::npos) << out;
    EXPECT_NE(out.find("mem PLANT_OUT 2 2 = 40 20 00 00\n", done), std::string::npos) << out;
}

}  // namespace

namespace {

// The shipped example builds and runs: its PLC's values arrive, a block
// write reaches the PLC's memory.
TEST_F(ConsoleE2eTest, ShippedPlantExampleRuns) {
    // Builds straight from the source tree and leaves the app.toml from SetUp unused; the output
    // still goes to app, where the run below looks for it.
    proc::Process ct(proc::bin_path("tesmora-ct"),
                    {"build", std::string(TESMORA_SOURCE_DIR) + "/examples/plant/plant.toml", "--out", app.string()});
    ASSERT_EQ(ct.wait_exit(), 0) << ct.out() << ct.err();
    std::string s = script(
        "until P1_NAME \"PUMP-01\" 20000\n"
        "set P1_SETPOINT 750\nset P1_MODE AUTO\n"
        "set P1_WRITE 1\n"
        "until P1_WRITTEN 1 20000\n"
        "mem BLK_OUT 0 1\nmem BLK_OUT 3 2\n"
        "quit\n");
    proc::Process p(proc::bin_path("tesmora"), args({"--script", s, "--watch", "P1_NAME", "-d"}), env());
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    const std::string& out = p.out();
    // 750 is 02 EE in hexadecimal, and 41 55 54 4F is AUTO in ASCII, two characters to a unit from
    // address 3.
    for (const std::string want : {"watch P1_NAME = \"PUMP-01\" (by TESMORA)\n", "P1_WRITTEN = 1\n",
                                   "mem BLK_OUT 0 1 = 02 EE\n", "mem BLK_OUT 3 2 = 41 55 54 4F\n"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

}  // namespace

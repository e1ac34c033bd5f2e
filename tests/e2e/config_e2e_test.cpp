// tesmora on applications whose configuration loads or fails: the process
// ends with status 1 and names the problem, or runs until it is stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "describe/ct_writer.h"
#include "config/records.h"
#include "support/process.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;

// Mailboxes 5:0 (the task's) and 5:1, the block tag 0:0 and a word tag 1:0.
class ConfigE2e : public ::testing::Test {
protected:
    TempDir tmp{"tesmora_cfg"};
    fs::path app = tmp.path();

    // Writes the object table alone. The configuration file is left to each test, so a test that
    // writes none meets a missing file. LEVEL is the single analog object, number 0; an item that
    // points at analog 9 therefore names no object here.
    void SetUp() override {
        ASSERT_FALSE(app.empty());
        std::vector<ObjRecord> objects = {
            {"TESMORA_MBX", "", TagRef{TT_MAILBOX, 0}, 0},
            {"PLC_MBX", "", TagRef{TT_MAILBOX, 1}, 0},
            {"BLK", "", TagRef{TT_DIGITAL, 0}, 0},
            {"LEVEL", "", TagRef{TT_ANALOG, 0}, 0},
        };
        ASSERT_EQ(ct_write_file((app / "ct/object.ct").string(),
                                ct_write_bytes(obj_build_tables(objects))),
                  "");
    }

    // Table 0 keeps its type at the default, and its four header bytes are the raw bytes of the
    // task's mailbox tag, copied as they lie in memory.
    static CtTable table0() {
        CtTable t;
        t.name = "TASK";
        TagRef mbx{TT_MAILBOX, 0};
        t.header.resize(4);
        std::memcpy(t.header.data(), &mbx, 4);
        return t;
    }
    // With `with_block` false the table still has its header and record length but no records,
    // which is enough for a file that fails on its number of tables.
    static CtTable block_table(bool with_block) {
        CtTable t;
        t.type = 1;
        t.name = "BLOCKS";
        t.header.resize(8);
        ct_encode_block_header(CtBlockHeader{TagRef{TT_MAILBOX, 1}, 10}, t.header.data());
        t.record_len = CT_BLOCK_RECORD_LEN;
        if (with_block) {
            CtBlockRecord r = ct_block_record("BLK", TagRef{TT_DIGITAL, 0});
            r.read_mode = 1;
            uint8_t bytes[CT_BLOCK_RECORD_LEN] = {};
            ct_encode_block_record(r, bytes);
            t.add_record(bytes);
        }
        return t;
    }
    // One item, described by two arguments that the tests spoil one at a time: analog 0 with data
    // type 4 loads, analog 9 or type 200 does not. The record's tag name stays LEVEL whatever
    // `tag` is, so the report about analog 9 still says LEVEL.
    static CtTable item_table(TagRef tag, uint16_t data_type) {
        CtTable t;
        t.type = 2;
        t.name = "ITEMS";
        t.header.resize(8);
        ct_encode_item_header(CtItemHeader{0, TagRef{TT_DIGITAL, 0}}, t.header.data());
        t.record_len = CT_ITEM_RECORD_LEN;
        CtItemRecord r{};
        r.item_tag = tag;
        std::strcpy(r.tag_name, "LEVEL");
        r.element_count = 1;
        r.data_type = data_type;
        uint8_t bytes[CT_ITEM_RECORD_LEN] = {};
        ct_encode_item_record(r, bytes);
        t.add_record(bytes);
        return t;
    }
    // The position in `tables` is the table's number in the file: callers pass the task's table
    // first, then the blocks, then the items.
    void write_tesmora(const std::vector<CtTable>& tables) {
        ASSERT_EQ(ct_write_file((app / "SHARED/ct/tesmora.ct").string(), ct_write_bytes(tables)), "");
    }
    // Without `debug` the -d option is left out, and the task's reports do not reach standard
    // output.
    proc::Process run(bool debug = true) {
        std::vector<std::string> args = {"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR};
        if (debug) args.push_back("-d");
        return proc::Process(proc::bin_path("tesmora"), args,
                            {{"FLAPP", ""}, {"FLPATH", ""}, {"FLDOMAIN", ""}, {"FLNAME", ""}});
    }
    // The process ends with status 1 and prints `text`.
    void expect_failure(const std::string& text) {
        auto p = run();
        ASSERT_TRUE(p.started());
        auto status = p.wait_exit();
        // A status without a value means no exit status was obtained; the next check dereferences
        // it, so the helper has to return here.
        ASSERT_TRUE(status.has_value()) << p.out();
        EXPECT_EQ(*status, 1) << p.out();
        EXPECT_NE(p.out().find(text), std::string::npos) << p.out();
        // A late failure would print the wanted text too; the absence of "running" shows that the
        // task gave up during its start.
        EXPECT_EQ(p.out().find("running"), std::string::npos) << p.out();
    }
};

}  // namespace

TEST_F(ConfigE2e, ValidApplicationRunsUntilSigterm) {
    write_tesmora({table0(), block_table(true), item_table(TagRef{TT_ANALOG, 0}, 4)});
    auto p = run();
    // The signal is sent after the running report, so it meets a started task and not one still
    // loading. No --for is given: the end comes from SIGTERM.
    ASSERT_TRUE(p.wait_for_output("Block data translation running")) << p.out() << p.err();
    ASSERT_TRUE(p.signal(SIGTERM));
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p.out();
    EXPECT_NE(p.out().find("Block data translation stopped"), std::string::npos) << p.out();
}

TEST_F(ConfigE2e, MissingConfigurationFile) {
    expect_failure("tesmora.ct missing or not a valid CT file");
}

TEST_F(ConfigE2e, MissingConfigurationFileIsNamedAsItWasLookedFor) {
    expect_failure("Configuration file " + (app / "SHARED/ct/tesmora.ct").string() + " missing");
}

// Without -d nothing reaches the console, yet the cause of a failed start
// must: the task's last report goes to standard error.
TEST_F(ConfigE2e, StartupFailureWithoutDebugNamesItsCauseOnStandardError) {
    struct Case {
        std::vector<CtTable> tables;
        std::string want;
    };
    const Case cases[] = {
        {{}, "tesmora: Configuration file " + (app / "SHARED/ct/tesmora.ct").string() + " missing"},
        {{table0(), block_table(false)}, "tesmora: Configuration file tesmora.ct holds fewer than 3 tables"},
        {{table0(), block_table(true), item_table(TagRef{TT_ANALOG, 9}, 4)}, "tesmora: Tag LEVEL unknown or refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Takes away the file of the case before, so that a case with no tables finds none.
        // Removing a file that is not there is no error.
        fs::remove(app / "SHARED/ct/tesmora.ct");
        if (!c.tables.empty()) write_tesmora(c.tables);
        auto p = run(false);
        ASSERT_EQ(p.wait_exit(), 1) << p.out() << p.err();
        // Standard output holds a single newline and nothing else, so the cause must be found on
        // standard error.
        EXPECT_EQ(p.out(), "\n");
        EXPECT_NE(p.err().find(c.want), std::string::npos) << p.err();
    }
}

TEST_F(ConfigE2e, FileWithTwoTables) {
    write_tesmora({table0(), block_table(false)});
    expect_failure("fewer than 3 tables");
}

TEST_F(ConfigE2e, BadItemDataType) {
    // The tag is sound and 200 replaces the data type 4 of the valid application, so the type
    // alone is refused. The report counts items from 0.
    write_tesmora({table0(), block_table(true), item_table(TagRef{TT_ANALOG, 0}, 200)});
    expect_failure("Block BLK: item 0 has an unknown data type");
}

TEST_F(ConfigE2e, UnknownTag) {
    write_tesmora({table0(), block_table(true), item_table(TagRef{TT_ANALOG, 9}, 4)});
    expect_failure("Tag LEVEL unknown or refused");
}

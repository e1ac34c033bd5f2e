// The Modbus file: what the reader takes, what it refuses and how it says
// so, and that the written file reads back as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/modbus_file.h"
#include "support/scoped.h"

namespace {

// The valid file the tests start from. The expected errors below name its lines and columns, so
// adding or moving a line here shifts them. The second data set leaves out start, word_order and
// poll_interval_ms on purpose of the defaults check.
constexpr const char* GOOD = R"([[modbus]]
task = "MB1"
mailbox = "MB_MBX"
reply_mailbox = "TESMORA_MBX"

[[modbus.server]]
name = "plc"
host = "plc.local"
port = 1502
unit_id = 7
response_timeout_ms = 250

[[modbus.server.data_set]]
name = "IN"
table = "input"
start = 10
count = 20
word_order = "low_first"
poll_interval_ms = 500

[[modbus.server.data_set]]
name = "COILS"
table = "coil"
count = 16
)";

// Writes the text to a temporary file, reads it back through mb_file_read and returns the errors,
// none meaning success. The directory's path is cut from the front of each message so that the
// expected texts can be fixed strings.
std::vector<std::string> parse(const std::string& text, std::vector<MbConfig>& out) {
    TempDir tmp{"tesmora_modbus_file"};
    const std::string file = tmp.write("modbus.toml", text).string();
    std::vector<std::string> errors;
    mb_file_read(file, out, errors);
    for (std::string& e : errors) e = e.substr(file.size());  // ":LINE:COL: ..."
    return errors;
}

TEST(ModbusFile, ReadsEveryFieldAndFillsDefaults) {
    std::vector<MbConfig> tasks;
    ASSERT_TRUE(parse(GOOD, tasks).empty());
    ASSERT_EQ(tasks.size(), 1u);
    const MbConfig& c = tasks[0];
    EXPECT_EQ(c.task_name, "MB1");
    EXPECT_EQ(c.mailbox, "MB_MBX");
    ASSERT_EQ(c.servers.size(), 1u);
    const MbServer& s = c.servers[0];
    EXPECT_EQ(s.host, "plc.local");
    EXPECT_EQ(s.port, 1502);
    EXPECT_EQ(s.unit_id, 7);
    EXPECT_EQ(s.response_timeout_ms, 250u);
    // GOOD does not set this key, so 2000 is the reader's default, as is the start of 0 for COILS
    // below.
    EXPECT_EQ(s.reconnect_max_ms, 2000u);
    ASSERT_EQ(s.data_sets.size(), 2u);
    EXPECT_EQ(s.data_sets[0].table, MbTable::input);
    EXPECT_EQ(s.data_sets[0].start, 10);
    EXPECT_EQ(s.data_sets[0].count, 20);
    EXPECT_TRUE(s.data_sets[0].low_word_first);
    EXPECT_EQ(s.data_sets[0].poll_interval_ms, 500u);
    EXPECT_EQ(s.data_sets[1].table, MbTable::coil);
    EXPECT_EQ(s.data_sets[1].start, 0);
    // What a data set tells the task: registers of 2 bytes, bits as bit units.
    EXPECT_EQ(mb_unit_size(s.data_sets[0]), 2);
    // The low_first word order of IN shows up here as 0x0200.
    EXPECT_EQ(mb_control(s.data_sets[0]), 0x0200);
    EXPECT_EQ(mb_unit_size(s.data_sets[1]), 0);
}

// The two configurations are compared through the text written from them, not field by field. The
// tag check shows where the name key of a data set ends up.
TEST(ModbusFile, WrittenFileReadsBackTheSame) {
    std::vector<MbConfig> first, second;
    ASSERT_TRUE(parse(GOOD, first).empty());
    ASSERT_TRUE(parse(mb_file_text(first, "app.toml"), second).empty());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(mb_file_text(second, "app.toml"), mb_file_text(first, "app.toml"));
    EXPECT_EQ(second[0].servers[0].data_sets[1].tag, "COILS");
}

// One edit that turns GOOD into a file with a problem, and the message it must cause.
struct BadCase {
    const char* from;  // text of GOOD replaced ...
    const char* to;    // ... by this
    const char* error; // the line reported, after the file name
};

TEST(ModbusFile, ReportsEachProblemWithPlaceFieldAndValue) {
    const BadCase cases[] = {
        {"table = \"input\"", "table = \"registers\"",
         ":15:9: modbus[0].server[0].data_set[0].table = \"registers\": must be \"holding\", \"input\", \"coil\" or \"discrete\""},
        {"count = 20", "count = 40000",
         ":17:9: modbus[0].server[0].data_set[0].count = 40000: out of range 1 to 32763"},
        {"start = 10", "start = 65530",
         ":17:9: modbus[0].server[0].data_set[0].count = 20: from start 65530 the addresses pass 65535"},
        {"count = 16", "count = 16\nword_order = \"low_first\"",
         ":25:14: modbus[0].server[0].data_set[1].word_order = \"low_first\": a coil table holds bits, not words"},
        {"word_order = \"low_first\"", "word_order = \"middle\"",
         ":18:14: modbus[0].server[0].data_set[0].word_order = \"middle\": must be \"high_first\" or \"low_first\""},
        {"port = 1502", "port = 0", ":9:8: modbus[0].server[0].port = 0: out of range 1 to 65535"},
        {"unit_id = 7", "unit_id = 300", ":10:11: modbus[0].server[0].unit_id = 300: out of range 0 to 255"},
        {"host = \"plc.local\"", "", ":6:1: modbus[0].server[0].host: missing"},
        {"name = \"COILS\"", "name = \"IN\"", ":22:8: modbus[0].server[0].data_set[1].name = \"IN\": served twice by this Modbus task"},
        {"response_timeout_ms = 250", "response_timeout = 250", ":11:20: modbus[0].server[0].response_timeout: unknown key"},
        {"mailbox = \"MB_MBX\"", "mailbox = \"TESMORA_MBX\"",
         ":3:11: modbus[0].mailbox = \"TESMORA_MBX\": the task cannot serve the mailbox its replies go to (TESMORA_MBX)"},
    };
    for (const BadCase& c : cases) {
        std::string text = GOOD;
        // Only the first match is replaced, and the text must occur in GOOD, since replace throws
        // when find comes back empty-handed.
        text.replace(text.find(c.from), std::string(c.from).size(), c.to);
        std::vector<MbConfig> tasks;
        auto errors = parse(text, tasks);
        ASSERT_FALSE(errors.empty()) << c.to;
        EXPECT_EQ(errors[0], c.error) << c.to;
        // One bad field leaves the whole result empty, even where the rest of the file is valid,
        // so a caller gets no half-read configuration.
        EXPECT_TRUE(tasks.empty()) << c.to;
    }
}

}  // namespace

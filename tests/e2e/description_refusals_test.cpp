// tesmora-ct build refuses what would run wrongly or not at all: two Modbus
// tasks serving one data set, host names that a connection would cut or that
// no host has, and communication tasks named as the application's own tasks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/app_fixture.h"
#include "support/process.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;

// The description that builds; each case alters one spot in a fresh copy of it, so a refusal can
// only come from that spot.
const std::string GOOD = e2e::fixture("description_refusals.toml");

// "LINE:COL" of where `text` has `at`.
std::string place(const std::string& text, size_t at) {
    // Both numbers count from 1 and columns count bytes. In "a\nbc" the c at index 3 gives "2:2":
    // the line end sets 2:1 and the b moves the column on.
    size_t line = 1, col = 1;
    for (size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return std::to_string(line) + ":" + std::to_string(col);
}

TEST(DescriptionRefusals, BuildNamesFileLineColumnFieldAndValueOfEach) {
    TempDir tmp{"tesmora_refusals"};
    const fs::path file = tmp.path() / "app.toml", app = tmp.path() / "app";
    struct Case {
        const char* what;
        std::string from, to;  // the last `from` becomes `to`
        // Searched from the end of the text after the change, it gives the LINE:COL the message
        // must carry.
        std::string value;     // the value's start, its last one in the changed text
        std::string error;     // after "FILE:LINE:COL: "
    };
    // 1 << 20 is 1048576, the length the expected message states; the message quotes only the
    // first 40 characters.
    const std::string long_host(1 << 20, 'h');
    const Case cases[] = {
        {"a data set of another Modbus task", "{ name = \"OTHER\", table", "{ name = \"BLK\", table",
         "\"BLK\", table",
         "modbus[1].server[0].data_set[0].name = \"BLK\": already served by Modbus task MB1"},
        {"a NUL in a host name", "host = \"localhost\"", "host = \"127.0.0.1\\u0000.example\"", "\"127.0.0.1\\u",
         "modbus[1].server[0].host = \"127.0.0.1\\u0000.example\": must name a host or an address"},
        {"a host name of 1 MB", "host = \"localhost\"", "host = \"" + long_host + "\"", "\"hhh",
         "modbus[1].server[0].host = \"" + long_host.substr(0, 40) +
             "...\" (1048576 characters): is longer than the 253 characters of a host name"},
        {"a Modbus task named TESMORA", "task = \"MB2\"", "task = \"TESMORA\"", "\"TESMORA\"",
         "modbus[1].task = \"TESMORA\": is the name of another task of every application"},
        {"a Modbus task named CONSOLE", "task = \"MB1\"", "task = \"CONSOLE\"", "\"CONSOLE\"",
         "modbus[0].task = \"CONSOLE\": is the name of another task of every application"},
        {"a partner named TESMORA", "task = \"SIM\"", "task = \"TESMORA\"", "\"TESMORA\"",
         "partner[0].task = \"TESMORA\": is the name of another task of every application"},
        {"a partner named CONSOLE", "task = \"SIM\"", "task = \"CONSOLE\"", "\"CONSOLE\"",
         "partner[0].task = \"CONSOLE\": is the name of another task of every application"},
    };
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the build reads it.
    std::ofstream(file) << GOOD;
    {
        proc::Process ct(proc::bin_path("tesmora-ct"), {"build", file.string(), "--out", app.string()});
        ASSERT_EQ(ct.wait_exit(), 0) << ct.out() << ct.err();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = GOOD;
        // `from` has to occur in GOOD: with no match, rfind gives npos and replace throws
        // std::out_of_range.
        text.replace(text.rfind(c.from), c.from.size(), c.to);
        std::ofstream(file, std::ios::trunc) << text;
        proc::Process ct(proc::bin_path("tesmora-ct"), {"build", file.string(), "--out", app.string()});
        EXPECT_EQ(ct.wait_exit(), 1) << ct.err();
        // place() walks up to the found index, so npos must stop the test before it gets there.
        ASSERT_NE(text.rfind(c.value), std::string::npos);
        const std::string want = file.string() + ":" + place(text, text.rfind(c.value)) + ": " + c.error + "\n";
        EXPECT_NE(ct.err().find(want), std::string::npos) << want << ct.err().substr(0, 2000);
        // Bounds the whole error output, so that a value of 1 MB is not echoed in full anywhere in
        // it.
        EXPECT_LT(ct.err().size(), 2000u);
    }
}

}  // namespace

// 64-bit integer tags through the real programs: CT files written before
// the tag and data types were added load and are written again byte for
// byte; the console shows and takes the ends of every 64-bit range and
// refuses what lies beyond; tesmora-ct refuses an item whose type's range
// its tag cannot hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/app_fixture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using proc::bin_path;
using proc::Process;

// The stored applications lie in the source tree, whose path the build supplies, so the working
// directory does not matter. The tests only read here: rebuilt and copied files go elsewhere,
// which keeps the reference bytes unchanged by a failing run.
const fs::path STORED = fs::path(TESMORA_SOURCE_DIR) / "tests/data/ct_before";

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, so a file that the new build did not write shows up as a difference from its stored
// content.
std::string bytes_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class WideTags : public AppE2eTest {};

// The stored applications: the plant in both CT formats (object table,
// table 0, block and item tables, partners) and a Modbus plant.
TEST_F(WideTags, CtFilesWrittenBeforeLoadAndAreWrittenAgainByteForByte) {
    struct Stored {
        const char* app;
        const char* description;
        // Arguments added to the build command. plant3 and plant2 come from the same description
        // and differ only in the format asked for.
        std::vector<std::string> options;
    };
    const Stored stored[] = {
        {"plant3", "plant.toml", {}},
        {"plant2", "plant.toml", {"--format", "2"}},
        {"modbus", "modbus_plant.toml", {}},
    };
    for (const Stored& s : stored) {
        SCOPED_TRACE(s.app);
        const fs::path old_app = STORED / s.app;
        const fs::path again = dir / (std::string(s.app) + "-again");
        std::vector<std::string> a = {"build", (STORED / s.description).string(), "--out", again.string()};
        a.insert(a.end(), s.options.begin(), s.options.end());
        Process ct(bin_path("tesmora-ct"), a);
        ASSERT_EQ(ct.wait_exit(), 0) << ct.err();
        size_t files = 0;
        // The walk follows the stored tree, so each stored file needs an equal one under the same
        // relative path in the new build.
        for (const auto& e : fs::recursive_directory_iterator(old_app)) {
            if (!e.is_regular_file()) continue;
            ++files;
            const fs::path rel = fs::relative(e.path(), old_app);
            // A text file's first line names the description's path.
            std::string was = bytes_of(e.path()), now = bytes_of(again / rel);
            if (rel.extension() == ".toml") {
                // The text before the first line end goes, and the line end itself stays on both
                // sides. Without a line end, find gives npos and the whole text is erased.
                was.erase(0, was.find('\n'));
                now.erase(0, now.find('\n'));
            }
            EXPECT_EQ(was, now) << rel;
        }
        // An empty stored directory would compare nothing and pass; this count prevents that.
        EXPECT_GE(files, 2u);
        for (const char* f : {"ct/object.ct", "SHARED/ct/tesmora.ct"}) {
            // The dump reads the stored file, not the rebuilt one, so it shows that today's reader
            // still takes the old bytes.
            Process dump(bin_path("tesmora-ct"), {"dump", (old_app / f).string()});
            EXPECT_EQ(dump.wait_exit(), 0) << f << dump.err();
        }
        // The stored application as it stands: its tags, blocks and items load.
        fs::copy(old_app, app, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // An ofstream creates no directories, so msg must exist before the message file is opened.
        fs::create_directories(app / "msg");
        std::ofstream(app / "msg" / "TESMORA.txt") << "START START\nRUN RUN\nSTOP STOP\n";
        Process p(bin_path("tesmora"), args({"--script", script("list\nquit\n")}), env());
        EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
        EXPECT_NE(p.out().find("tags"), std::string::npos) << p.out();
        // The next stored application is copied to the same place. Overwriting replaces files of
        // the same name only, so leftovers of this one would mix with it.
        fs::remove_all(app);
    }
}

// Each tag has an item of its own 64-bit type, so the whole range fits and the build accepts the
// description.
const std::string WIDE = R"(mailbox = "TESMORA_MBX"
[[tag]]
name = "TESMORA_MBX"
type = "mailbox"
[[tag]]
name = "ENERGY"
type = "int64"
[[tag]]
name = "TOTAL"
type = "uint64"
[[tag]]
name = "BLK"
type = "digital"
[[block_table]]
comm_mailbox = "TESMORA_MBX"
[[block_table.block]]
name = "BLK"
item = [
  { tag = "ENERGY", offset = 0, data_type = "int64" },
  { tag = "TOTAL", offset = 4, data_type = "uint64" },
]
)";

// One console session does everything: the accepted values are set and read first, then the
// refused ones, then both tags are read again to show that a refusal left them alone.
TEST_F(WideTags, TheConsoleShowsAndTakesTheEndsOfEachRangeAndRefusesBeyond) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // build() runs.
    std::ofstream(dir / "app.toml") << WIDE;
    build();
    // 3000000000 is above 2147483647, so a value cut to 32 bits would show. The next two are the
    // lowest int64 and the highest uint64. The three after them each lie one step outside: 2^63
    // for int64, and -1 and 2^64 for uint64.
    Process p(bin_path("tesmora"),
              args({"--script", script("set ENERGY 3000000000\nget ENERGY\n"
                                       "set ENERGY -9223372036854775808\nget ENERGY\n"
                                       "set TOTAL 18446744073709551615\nget TOTAL\n"
                                       "set ENERGY 9223372036854775808\nset TOTAL -1\nset TOTAL 18446744073709551616\n"
                                       "get ENERGY\nget TOTAL\nlist\nquit\n")}),
              env());
    p.wait_exit();
    // Both streams are searched as one text, so it does not matter on which of them a refusal is
    // printed.
    const std::string out = p.out() + p.err();
    for (const char* line : {"ENERGY = 3000000000", "ENERGY = -9223372036854775808", "TOTAL = 18446744073709551615",
                             "outside the int64 range -9223372036854775808 to 9223372036854775807",
                             "outside the uint64 range 0 to 18446744073709551615", "(int64)", "(uint64)"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    // Refused, never wrapped: the last values stand.
    EXPECT_EQ(out.rfind("ENERGY = -9223372036854775808"), out.find("ENERGY = -9223372036854775808 ("))
        << out;
}

TEST_F(WideTags, BuildRefusesAnItemWhoseRangeItsTagCannotHold) {
    struct Case {
        const char* tag_type;
        const char* data_type;
        bool refused;
    };
    // The whole range of the data type must fit the tag. A signed 32-bit long holds uint16, up to
    // 65535, but not uint32, up to 4294967295. A float tag takes uint32 but not int64, as a double
    // is exact for all whole numbers only up to 2^53. A word is accepted for an analog tag where
    // uint16 is not.
    const Case cases[] = {
        {"long", "uint32", true},   {"analog", "uint16", true},  {"long", "uint16", false},
        {"int64", "uint32", false}, {"int64", "uint64", true},   {"uint64", "int64", true},
        {"float", "int64", true},   {"float", "uint32", false},  {"analog", "int8", false},
        {"digital", "uint8", true}, {"message", "uint64", false}, {"analog", "word", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag_type) + " " + c.data_type);
        // The quotes around the inserted types belong to the raw strings: one piece ends with a
        // quote and the next begins with one, which gives type = "long" in the file.
        std::ofstream(dir / "app.toml") << R"(mailbox = "TESMORA_MBX"
[[tag]]
name = "TESMORA_MBX"
type = "mailbox"
[[tag]]
name = "BLK"
type = "digital"
[[tag]]
name = "V"
type = ")" << c.tag_type << R"("
[[block_table]]
comm_mailbox = "TESMORA_MBX"
[[block_table.block]]
name = "BLK"
item = [ { tag = "V", offset = 0, data_type = ")" << c.data_type << R"(" } ]
)";
        Process ct(bin_path("tesmora-ct"), {"build", (dir / "app.toml").string(), "--out", (dir / "out").string()});
        const auto status = ct.wait_exit();
        if (!c.refused) {
            EXPECT_EQ(status, 0) << ct.err();
            continue;
        }
        EXPECT_NE(status, 0);
        // The message must name the block, the item and both types, for example "block BLK, item
        // V: uint32 holds" and "which a long tag cannot hold". The text between the two parts is
        // left open.
        EXPECT_NE(ct.err().find(std::string("block BLK, item V: ") + c.data_type + " holds"), std::string::npos)
            << ct.err();
        EXPECT_NE(ct.err().find(std::string("which a ") + c.tag_type + " tag cannot hold"), std::string::npos)
            << ct.err();
    }
}

}  // namespace

// An installed tesmora: the program finds its platform files beside its own
// directory wherever it lies, and every program has a manual page that shows
// the options of its --help, and a --version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> programs() {
    std::vector<std::string> out;
    std::stringstream list(TESMORA_PROGRAMS);
    for (std::string p; std::getline(list, p, ',');) out.push_back(p);
    return out;
}

// The environment of a run that names no platform directory.
const std::map<std::string, std::string> NO_PLATFORM = {{"FLPATH", ""}, {"FLAPP", ""}, {"FLUSER", "tester"}};

class InstalledLayoutTest : public ::testing::Test {
protected:
    TempDir tmp{"tesmora_layout"};
    fs::path app = tmp.path() / "app";

    void SetUp() override {
        proc::Process ct(proc::bin_path("tesmora-ct"),
                        {"build", std::string(TESMORA_SOURCE_DIR) + "/examples/plant/plant.toml", "--out", app.string()});
        ASSERT_EQ(ct.wait_exit(), 0) << ct.out() << ct.err();
    }
    // A copy of tesmora in PREFIX/bin, as an install puts it there.
    std::string install_program(const fs::path& prefix) {
        fs::create_directories(prefix / "bin");
        fs::copy_file(proc::bin_path("tesmora"), prefix / "bin" / "tesmora");
        return (prefix / "bin" / "tesmora").string();
    }
};

TEST_F(InstalledLayoutTest, ProgramFindsThePlatformBesideItsDirectory) {
    fs::path prefix = tmp.path() / "prefix";
    std::string program = install_program(prefix);
    fs::create_directories(prefix / "share" / "tesmora");
    fs::path platform = prefix / "share" / "tesmora" / "platform";
    fs::copy(TESMORA_PLATFORM_DIR, platform, fs::copy_options::recursive);
    // A text only this copy has shows that the program read it.
    std::ofstream(platform / "msg" / "en" / "tesmora.txt", std::ios::app) << "STOP            Stopped, installed\n";

    proc::Process p(program, {"--app", app.string(), "-d", "--for", "1"}, NO_PLATFORM);
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    EXPECT_NE(p.out().find("Block data translation running"), std::string::npos) << p.out();
    // The task reports the version the programs show.
    EXPECT_NE(p.out().find(std::string("Version ") + TESMORA_VERSION + "\n"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("Stopped, installed"), std::string::npos) << p.out();
}

TEST_F(InstalledLayoutTest, MissingPlatformIsAUsageErrorNamingIt) {
    fs::path prefix = tmp.path() / "bare";
    std::string program = install_program(prefix);
    proc::Process p(program, {"--app", app.string(), "-d", "--for", "1"}, NO_PLATFORM);
    ASSERT_EQ(p.wait_exit(), 2) << p.out() << p.err();
    EXPECT_NE(p.err().find("platform directory '" + (prefix / "share/tesmora/platform").string() + "' not found"),
              std::string::npos)
        << p.err();
    EXPECT_EQ(p.out(), "");
}

// Every option word of a text: "-x", "--name", "-d[1-9]" gives "-d"; a
// word begins a line or follows a blank, a comma, "[" or "(".
std::set<std::string> option_words(const std::string& text) {
    auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    auto word_char = [&](char c) { return letter(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'; };
    std::set<std::string> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-' || (i > 0 && std::string_view(" \t\n,[(").find(text[i - 1]) == std::string_view::npos))
            continue;
        size_t start = i;
        size_t dashes = i + 1 < text.size() && text[i + 1] == '-' ? 2 : 1;
        if (i + dashes >= text.size() || !letter(text[i + dashes])) continue;
        for (i += dashes; i < text.size() && word_char(text[i]); ++i) {}
        out.insert(text.substr(start, i - start));
        --i;
    }
    return out;
}

// What `man -l` shows of a page, as plain text without hyphenation.
std::string man_text(const std::string& page, int* status) {
    std::string cmd = "MANWIDTH=200 LC_ALL=C MANPAGER=cat man --nh --nj -l '" + page + "' 2>&1";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    *status = pclose(f);
    return out;
}

// A program's --help and what `man -l` shows of its page; empty with a
// test failure when either cannot be had.
struct HelpAndPage {
    std::string help, page;
};
HelpAndPage help_and_page(const std::string& prog) {
    proc::Process help(proc::bin_path(prog), {"--help"});
    if (help.wait_exit() != 0) {
        ADD_FAILURE() << prog << " --help: " << help.err();
        return {};
    }
    int status = -1;
    std::string page = man_text(std::string(TESMORA_MAN_DIR) + "/" + prog + ".1", &status);
    if (status != 0) {
        ADD_FAILURE() << prog << ": " << page;
        return {};
    }
    return {help.out(), page};
}

TEST(ManualPages, EachShowsTheOptionsOfItsHelp) {
    ASSERT_FALSE(programs().empty());
    for (const std::string& prog : programs()) {
        SCOPED_TRACE(prog);
        const auto [help, page] = help_and_page(prog);
        EXPECT_NE(page.find("SEE ALSO"), std::string::npos) << page;
        std::set<std::string> in_help = option_words(help);
        EXPECT_GE(in_help.size(), 3u) << help;
        EXPECT_EQ(option_words(page), in_help) << page;
    }
}

// The entries of a help text (options, subcommands, console commands,
// variables): what begins a line indented by 2 to 4 blanks, up to two blanks
// or the line's end.
std::vector<std::string> help_entries(const std::string& help) {
    std::vector<std::string> out;
    std::stringstream in(help);
    for (std::string line; std::getline(in, line);) {
        size_t start = line.find_first_not_of(' ');
        if (start < 2 || start > 4 || start == std::string::npos) continue;
        out.push_back(line.substr(start, line.find("  ", start) - start));
    }
    return out;
}

// The page says what the program is in its NAME line, begins its
// DESCRIPTION with a sentence, and sets every entry of the help apart: its
// own line at the entries' indentation, not run into another's text.
TEST(ManualPages, EachReadsAsAPage) {
    for (const std::string& prog : programs()) {
        SCOPED_TRACE(prog);
        const auto [help, page] = help_and_page(prog);
        std::vector<std::string> lines;
        std::stringstream in(page);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        auto after = [&](const std::string& heading) {
            auto it = std::find(lines.begin(), lines.end(), heading);
            return it != lines.end() && it + 1 != lines.end() ? *(it + 1) : std::string();
        };
        const std::string name = after("NAME");
        EXPECT_EQ(name.rfind("       " + prog + " - ", 0), 0u) << name;
        EXPECT_TRUE(name.size() > 10 + prog.size() && std::islower(static_cast<unsigned char>(name[10 + prog.size()])))
            << name;
        EXPECT_EQ(name.find('['), std::string::npos) << name;
        const std::string description = after("DESCRIPTION");
        EXPECT_TRUE(description.size() > 7 && std::isupper(static_cast<unsigned char>(description[7])))
            << description;
        for (const std::string& entry : help_entries(help)) {
            bool set_apart = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.rfind("       " + entry, 0) == 0 && (l.size() == 7 + entry.size() || l[7 + entry.size()] == ' ');
            });
            EXPECT_TRUE(set_apart) << "entry '" << entry << "'\n" << page;
        }
    }
}

// The manual page of tesmora keeps the options out of its ENVIRONMENT, and
// no page sends a reader to a path of the source tree.
TEST(ManualPages, TheEnvironmentHoldsNoOptionsAndNoPageCitesASourcePath) {
    for (const std::string& prog : programs()) {
        SCOPED_TRACE(prog);
        const auto [help, page] = help_and_page(prog);
        const size_t env = page.find("\nENVIRONMENT\n");
        if (env != std::string::npos) {
            const size_t end = page.find("\nSEE ALSO\n", env);
            EXPECT_EQ(option_words(page.substr(env, end - env)), std::set<std::string>{}) << page;
        }
        for (const char* path : {"docs/", "src/", "tools/", ".cpp"})
            EXPECT_EQ(page.find(path), std::string::npos) << path << "\n" << page;
    }
}

// The text of a source file of the tree.
std::string source(const std::string& rel) {
    std::ifstream in(std::string(TESMORA_SOURCE_DIR) + "/" + rel);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The quoted words of every check_keys(...) list in a source file: the
// fields its reader takes.
std::set<std::string> checked_keys(const std::string& text) {
    std::set<std::string> keys;
    for (size_t at = 0; (at = text.find("check_keys(t, path", at)) != std::string::npos;) {
        const size_t open = text.find('{', at), close = text.find('}', open);
        for (size_t q = text.find('"', open); q < close; q = text.find('"', q + 1)) {
            const size_t e = text.find('"', q + 1);
            keys.insert(text.substr(q + 1, e - q - 1));
            q = e;
        }
        at = close;
    }
    return keys;
}

// The description format has a page: it reads as one, and it names every
// field the description's readers take and every data type.
TEST(ManualPages, TheDescriptionFormatHasAPageNamingEveryField) {
    int status = -1;
    const std::string page = man_text(std::string(TESMORA_MAN5_DIR) + "/tesmora.toml.5", &status);
    ASSERT_EQ(status, 0) << page;
    EXPECT_NE(page.find("NAME\n       tesmora.toml - "), std::string::npos) << page;
    std::set<std::string> keys = {"domain", "mailbox", "[[tag]]", "[[block_table]]", "[[block_table.block]]",
                                  "[[block_table.block.item]]", "[[partner]]", "[[partner.data_set]]",
                                  "[[partner.data_set.value]]", "[[partner.data_set.dynamic]]", "[[modbus]]",
                                  "[[modbus.server]]", "[[modbus.server.data_set]]"};
    for (const char* file : {"tools/tesmora-ct/describe.cpp", "src/partner/partner_file.cpp",
                             "src/modbus/modbus_file.cpp"}) {
        const std::set<std::string> found = checked_keys(source(file));
        EXPECT_GE(found.size(), 10u) << file;
        keys.insert(found.begin(), found.end());
    }
    for (const char* k : {"bit", "low_byte", "bcd_long", "seconds", "time0", "time9", "float_exp8"}) keys.insert(k);
    // A key stands as a word of its own: no letter, digit or '_' beside it.
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    for (const std::string& k : keys) {
        bool named = false;
        for (size_t at = page.find(k); at != std::string::npos && !named; at = page.find(k, at + 1))
            named = (at == 0 || !word(page[at - 1])) && (at + k.size() >= page.size() || !word(page[at + k.size()]));
        EXPECT_TRUE(named) << k << "\n" << page;
    }
}

TEST(ManualPages, EveryProgramTellsItsVersion) {
    for (const std::string& prog : programs()) {
        proc::Process v(proc::bin_path(prog), {"--version"});
        ASSERT_EQ(v.wait_exit(), 0) << prog << ": " << v.err();
        EXPECT_EQ(v.out(), prog + " " + TESMORA_VERSION + "\n");
    }
}

}  // namespace

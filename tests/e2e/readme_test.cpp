// What the README tells a new user holds for the programs as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/process.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;

// The README's text with its lines joined, as a reader reads it.
std::string readme() {
    std::ifstream in(std::string(TESMORA_SOURCE_DIR) + "/README.md");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

// The stop report the README quotes is the one a user sees on the console.
TEST(Readme, QuotesTheStopReportTheConsoleShows) {
    const std::string text = readme();
    const std::string lead = "tesmora reports \"";
    size_t at = text.find(lead);
    ASSERT_NE(at, std::string::npos) << "the README names no stop report";
    at += lead.size();
    const std::string quoted = text.substr(at, text.find('"', at) - at);

    TempDir tmp{"tesmora_readme"};
    const fs::path app = tmp.path() / "plant";
    e2e::Process ct(e2e::bin_path("tesmora-ct"),
                    {"build", std::string(TESMORA_SOURCE_DIR) + "/examples/plant/plant.toml", "--out", app.string()});
    ASSERT_EQ(ct.wait_exit(), 0) << ct.out() << ct.err();
    e2e::Process p(e2e::bin_path("tesmora"), {"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR, "-d", "--for", "0.5"},
                   {{"FLAPP", ""}, {"FLPATH", ""}, {"FLDOMAIN", ""}, {"FLNAME", ""}});
    ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    EXPECT_NE(p.out().find(" " + quoted + "\n"), std::string::npos) << quoted << "\n" << p.out();
}

// The tools work on a shared kernel only, as the README says, and tell why
// when given the embedded one.
TEST(Readme, ToolsRefuseTheEmbeddedKernelSayingWhy) {
    TempDir tmp{"tesmora_readme"};
    const std::pair<std::string, std::vector<std::string>> tools[] = {
        {"tesmora-kernel", {"status"}},
        {"tesmora-tag", {"get", "X"}},
        {"tesmora-partner", {"--app", tmp.str()}},
        {"tesmora-modbus", {"--app", tmp.str()}},
    };
    std::ofstream(tmp.path() / "partners.toml") << "";
    std::ofstream(tmp.path() / "modbus.toml") << "";
    for (auto [tool, args] : tools) {
        SCOPED_TRACE(tool);
        args.insert(args.end(), {"--kernel", "embedded"});
        e2e::Process p(e2e::bin_path(tool), args);
        EXPECT_EQ(p.wait_exit(), 2) << p.err();
        EXPECT_NE(p.err().find(tool + ": --kernel embedded names a kernel inside one tesmora process, which no "
                                      "other program reaches"),
                  std::string::npos)
            << p.err();
    }
    EXPECT_NE(readme().find("work on such a shared kernel only"), std::string::npos);
}

}  // namespace

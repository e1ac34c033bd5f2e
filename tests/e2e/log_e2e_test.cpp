// The task's log file, end to end: the real program with "-l" and the shipped
// platform texts, in an application without a configuration, so that the
// task starts, reports and ends with status 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> logs_below(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".log") found.push_back(e.path());
    return found;
}

TEST(LogEndToEnd, TheLogBelowTheApplicationHoldsBannerAndStart) {
    TempDir app;
    const std::map<std::string, std::string> env = {
        {"FLAPP", ""}, {"FLPATH", ""}, {"FLINK", ""},  {"FLDOMAIN", ""},
        {"FLNAME", ""}, {"FLUSER", "tester"}, {"FLCODEPAGE", ""}, {"TESMORA_KERNEL_REFUSE", ""},
    };
    proc::Process p(proc::bin_path("tesmora"),
                   {"--app", app.str(), "--platform", TESMORA_PLATFORM_DIR, "-l"}, env);
    ASSERT_TRUE(p.started());
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << p.out() << p.err();
    EXPECT_EQ(*status, 1) << p.out() << p.err();
    EXPECT_EQ(p.out(), "\n");  // no "-d": only the empty line before the banner

    auto logs = logs_below(app.path());
    ASSERT_EQ(logs.size(), 1u) << p.out() << p.err();
    EXPECT_EQ(logs[0].filename(), "TESMORA.log");
    EXPECT_EQ(logs[0].parent_path().filename(), "log");
    EXPECT_EQ(logs[0].parent_path().parent_path().filename(), "tester");
    std::string log = read_all(logs[0]);
    const std::string wanted[] = {"START of TESMORA: Kormintal Basic Tesmora Version 6.0",
                                  " FLUSER\t\t<tester>", " Block data translation starting\r\n",
                                  " Configuration file " + app.str() + "/SHARED/ct/tesmora.ct missing or not a"
                                  " valid CT file\r\n"};
    for (const std::string& text : wanted)
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_LT(log.find("START of TESMORA"), log.find("translation starting")) << log;
    EXPECT_LT(log.find("translation starting"), log.find("Configuration file")) << log;
    // Each line begins with the date and the time and ends with CR LF.
    std::istringstream lines(log);
    std::string first;
    std::getline(lines, first);
    ASSERT_GE(first.size(), 18u) << log;
    EXPECT_EQ(first.substr(2, 1) + first.substr(5, 1) + first.substr(8, 1) + first.substr(11, 1) +
                  first.substr(14, 1) + first.substr(17, 1),
              "// :: ");
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    // Every line end is CR LF, those inside the banner's texts included.
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] == '\n') {
            ASSERT_TRUE(i > 0 && log[i - 1] == '\r') << "LF alone at " << i << "\n" << log;
        }
    }
}

}  // namespace

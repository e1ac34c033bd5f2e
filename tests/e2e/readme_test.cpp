// What the README tells a new user holds for the programs as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/process.h"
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
    proc::Process ct(proc::bin_path("tesmora-ct"),
                    {"build", std::string(TESMORA_SOURCE_DIR) + "/examples/plant/plant.toml", "--out", app.string()});
    ASSERT_EQ(ct.wait_exit(), 0) << ct.out() << ct.err();
    proc::Process p(proc::bin_path("tesmora"), {"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR, "-d", "--for", "0.5"},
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
        proc::Process p(proc::bin_path(tool), args);
        EXPECT_EQ(p.wait_exit(), 2) << p.err();
        EXPECT_NE(p.err().find(tool + ": --kernel embedded names a kernel inside one tesmora process, which no "
                                      "other program reaches"),
                  std::string::npos)
            << p.err();
    }
    EXPECT_NE(readme().find("work on such a shared kernel only"), std::string::npos);
}

// What a run script built and ran: a cmake on PATH that notes its arguments
// stands in for the build, and programs that note theirs for what it would
// have built.
struct ScriptRun {
    std::vector<std::string> builds, runs;
};
ScriptRun run_with_noted_build(const std::string& script, const std::vector<std::string>& args,
                               const fs::path& build) {
    TempDir tmp{"tesmora_readme"};
    const fs::path stub = tmp.path() / "stub", log = tmp.path() / "log";
    fs::create_directories(stub);
    // Each notes "NAME ARGUMENTS" in $LOG; the build's cmake also leaves
    // such programs as what it built.
    const std::string note = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >>\"$LOG\"\n";
    std::ofstream(stub / "note") << note;
    std::ofstream(stub / "cmake") << note
                                  << "case \" $* \" in *\" --build \"*)\n"
                                     "  mkdir -p \"$BUILD_DIR/bin\"\n"
                                     "  for p in tesmora tesmora-ct; do cp \"$(dirname \"$0\")/note\" \"$BUILD_DIR/bin/$p\"; done;;\n"
                                     "esac\n";
    fs::permissions(stub / "note", fs::perms::owner_all);
    fs::permissions(stub / "cmake", fs::perms::owner_all);
    std::vector<std::string> all{std::string(TESMORA_SOURCE_DIR) + "/" + script};
    all.insert(all.end(), args.begin(), args.end());
    proc::Process p("/bin/bash", all,
                   {{"PATH", stub.string() + ":" + std::getenv("PATH")}, {"BUILD_DIR", build.string()},
                    {"LOG", log.string()}, {"APP", ""}});
    EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
    std::ifstream in(log);
    ScriptRun r;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("cmake ", 0) == 0 && line.find(" --build ") != std::string::npos) r.builds.push_back(line);
        if (line.rfind("tesmora", 0) == 0) r.runs.push_back(line);
    }
    return r;
}

// The README's first command builds only the two programs it runs, not the
// tests and benchmarks (scripts/test.sh builds those).
TEST(Readme, RunScriptBuildsOnlyTheProgramsItRuns) {
    TempDir tmp{"tesmora_readme"};
    const fs::path build = tmp.path() / "build";
    const ScriptRun r = run_with_noted_build("scripts/run.sh", {"--for", "1"}, build);
    ASSERT_EQ(r.builds.size(), 1u);
    EXPECT_NE(r.builds[0].find(" --target tesmora --target tesmora-ct"), std::string::npos) << r.builds[0];
    const std::string app = (build / "examples/plant").string();
    EXPECT_EQ(r.runs, (std::vector<std::string>{"tesmora-ct build examples/plant/plant.toml --out " + app,
                                                "tesmora --app " + app + " -d --watch P1_* --for 1"}));
}

// So do the Modbus example's scripts, over TCP and on a serial line.
TEST(Readme, ModbusRunScriptsBuildOnlyTheProgramsTheyRun) {
    const std::string here = std::string(TESMORA_SOURCE_DIR) + "/examples/modbus/";
    struct Case {
        const char* script;
        const char* out;    // below the build directory
        std::string built;  // the description tesmora-ct builds
    };
    for (const Case& c : {Case{"examples/modbus/run.sh", "examples/modbus", ""},
                          Case{"examples/modbus/run_serial.sh", "examples/modbus-serial", here + "plant_serial.toml"}}) {
        SCOPED_TRACE(c.script);
        TempDir tmp{"tesmora_readme"};
        const fs::path build = tmp.path() / "build";
        const ScriptRun r = run_with_noted_build(c.script, {"--for", "1"}, build);
        ASSERT_EQ(r.builds.size(), 1u);
        EXPECT_NE(r.builds[0].find(" --target tesmora --target tesmora-ct"), std::string::npos) << r.builds[0];
        const std::string app = (build / c.out).string();
        const std::string built = c.built.empty() ? app + "/plant.toml" : c.built;
        EXPECT_EQ(r.runs, (std::vector<std::string>{"tesmora-ct build " + built + " --out " + app,
                                                    "tesmora --app " + app + " -d --watch M_* --for 1"}));
    }
}

}  // namespace

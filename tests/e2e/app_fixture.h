// An application directory built by the real tesmora-ct from a description
// in a scratch directory, and the arguments and environment that run the
// real tesmora on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scoped.h"

namespace e2e {

using proc::bin_path;
using proc::Process;

// Builds a description into an application directory with the real
// tesmora-ct, with message files whose reports read as their keys; a test
// failure when it does not build.
inline void build_app(const std::filesystem::path& description, const std::filesystem::path& app) {
    Process ct(bin_path("tesmora-ct"), {"build", description.string(), "--out", app.string()});
    auto status = ct.wait_exit();
    ASSERT_EQ(status, 0) << ct.out() << ct.err();
    std::filesystem::create_directories(app / "msg");
    std::ofstream(app / "msg" / "TESMORA.txt") << "START START\nRUN RUN\nSTOP STOP\n";
}

// A description of tests/e2e/fixtures/ as its text ("" and a line on
// stderr when it cannot be read: the test that builds it then fails).
inline std::string fixture(const std::string& name) {
    const std::filesystem::path file = std::filesystem::path(TESMORA_SOURCE_DIR) / "tests/e2e/fixtures" / name;
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return "";
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The environment a test runs the programs with: no platform variable of
// the caller's, a fixed user, no refusal asked for.
inline std::map<std::string, std::string> app_env() {
    return {{"FLAPP", ""}, {"FLPATH", ""}, {"FLDOMAIN", ""}, {"FLNAME", ""}, {"FLUSER", "tester"},
            {"TESMORA_KERNEL_REFUSE", ""}};
}

}  // namespace e2e

class AppE2eTest : public ::testing::Test {
protected:
    TempDir tmp{"tesmora_app_e2e"};
    std::filesystem::path dir = tmp.path(), app = dir / "app";

    // Builds dir/description into the application directory.
    void build(const std::string& description = "app.toml") { e2e::build_app(dir / description, app); }
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> a = {"--app", app.string(), "--platform", TESMORA_PLATFORM_DIR};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::map<std::string, std::string> env() const { return e2e::app_env(); }
    std::string script(const std::string& text) const {
        std::filesystem::path p = dir / "script.txt";
        std::ofstream(p) << text;
        return p.string();
    }
};

// The fixture of the Modbus end-to-end tests: a pymodbus server (or a
// hostile one of the tests' own) on a free loopback port, a client of the
// test's own that looks at its tables, and an application built by the real
// tesmora-ct and run by the real tesmora.
#pragma once

#include <gtest/gtest.h>
#include <modbus.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/app_fixture.h"
#include "support/modbus_server.h"
#include "support/process.h"

namespace modbus_e2e {

namespace fs = std::filesystem;

using modbus_test::HOSTILE_SCRIPT;
using modbus_test::ModbusServer;
using modbus_test::SERVER_SCRIPT;

// Tables and their preloaded values as modbus_server.py reads them.
struct ServerMap {
    int holding = 400, input = 50, coil = 2600, discrete = 50;
    std::map<std::string, std::map<int, std::vector<int>>> values;

    std::string json() const {
        std::string v;
        for (const auto& [table, runs] : values) {
            std::string r;
            for (const auto& [addr, run] : runs)
                r += fmt::format("{}\"{}\": [{}]", r.empty() ? "" : ", ", addr, fmt::join(run, ", "));
            v += fmt::format("{}\"{}\": {{{}}}", v.empty() ? "" : ", ", table, r);
        }
        return fmt::format(R"({{"holding": {}, "input": {}, "coil": {}, "discrete": {}, "values": {{{}}}}})", holding,
                           input, coil, discrete, v);
    }
};

// tesmora with a console the test writes to as it goes.
struct LiveTask {
    std::unique_ptr<proc::Process> p;

    // Sends `commands` and waits, at most `limit`, for one more line `reply`
    // than there was before.
    ::testing::AssertionResult say(const std::string& commands, const std::string& reply,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const size_t before = lines(reply);
        p->write_input(commands + "\n");
        const auto until = std::chrono::steady_clock::now() + limit;
        while (lines(reply) <= before) {
            if (std::chrono::steady_clock::now() >= until)
                return ::testing::AssertionFailure() << "no '" << reply << "' after '" << commands << "' in\n"
                                                     << p->out() << p->err();
            p->wait_for_output("\n\n", std::chrono::milliseconds(20));
        }
        return ::testing::AssertionSuccess();
    }
    size_t lines(const std::string& line) const {
        const std::string out = "\n" + p->out();
        size_t n = 0;
        for (size_t at = 0; (at = out.find("\n" + line + "\n", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    std::optional<int> quit() {
        p->write_input("quit\n");
        return p->wait_exit();
    }
};

class ModbusE2eTest : public AppE2eTest {
public:
    LiveTask live() { return LiveTask{std::make_unique<proc::Process>(proc::bin_path("tesmora"), args({}), env(), true)}; }
    fs::path write_map(const ServerMap& m, const std::string& name = "map.json") {
        std::ofstream(dir / name) << m.json();
        return dir / name;
    }
    // Builds the application from a description; "@PORT@" becomes `port`.
    void build(std::string description, uint16_t port) {
        for (size_t at; (at = description.find("@PORT@")) != std::string::npos;)
            description.replace(at, 6, std::to_string(port));
        std::ofstream(dir / "app.toml") << description;
        AppE2eTest::build("app.toml");
    }
    // Runs tesmora with a console script; its standard output.
    std::string run(const std::string& commands) {
        proc::Process p(proc::bin_path("tesmora"), args({"--script", script(commands + "quit\n")}), env());
        auto status = p.wait_exit();
        EXPECT_EQ(status, 0) << p.out() << p.err();
        return p.out();
    }
};

// Whether `out` holds every line of `want`, in that order.
inline ::testing::AssertionResult has_lines(const std::string& out, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const std::string& w : want) {
        size_t next = out.find(w + "\n", at);
        if (next == std::string::npos) return ::testing::AssertionFailure() << "missing '" << w << "' in\n" << out;
        at = next + w.size();
    }
    return ::testing::AssertionSuccess();
}

const std::string HEAD = R"(mailbox = "TESMORA_MBX"
[[tag]]
name = "TESMORA_MBX"
type = "mailbox"
[[tag]]
name = "MB_MBX"
type = "mailbox"
)";

// A Modbus task with one server on the test's port; its data sets follow.
const std::string MODBUS_TASK = R"([[modbus]]
task = "MODBUS"
mailbox = "MB_MBX"
[[modbus.server]]
host = "127.0.0.1"
port = @PORT@
)";

inline std::string tag(const std::string& name, const std::string& type, const std::string& extra = "") {
    return "[[tag]]\nname = \"" + name + "\"\ntype = \"" + type + "\"\n" + extra;
}

// One block BLK, read on READ, of one word item V, with more of the block's
// `fields` (tags DONE and ST are declared for them); then the Modbus task
// with `data_set` on the test's server.
inline std::string read_block(const std::string& fields, const std::string& data_set) {
    return HEAD + tag("BLK", "digital") + tag("READ", "digital") + tag("DONE", "digital") + tag("ST", "analog") +
           tag("V", "analog") + R"([[block_table]]
comm_mailbox = "MB_MBX"
[[block_table.block]]
name = "BLK"
read_mode = 1
read_trigger = "READ"
item = [ { tag = "V", offset = 0, data_type = "word" } ]
)" + fields + MODBUS_TASK + "data_set = [ " + data_set + " ]\n";
}

}  // namespace modbus_e2e

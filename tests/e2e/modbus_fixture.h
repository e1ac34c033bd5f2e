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
#include "e2e/process.h"

namespace modbus_e2e {

namespace fs = std::filesystem;

const std::string SERVER_SCRIPT = std::string(TESMORA_SOURCE_DIR) + "/tests/modbus/modbus_server.py";
const std::string HOSTILE_SCRIPT = std::string(TESMORA_SOURCE_DIR) + "/tests/modbus/hostile_server.py";

// A pymodbus server holding the tables of a map file (see modbus_server.py),
// or with HOSTILE_SCRIPT one that misbehaves as its mode says (see
// hostile_server.py).
class ModbusServer {
public:
    ModbusServer(fs::path map, std::vector<std::string> options = {}, std::string script = SERVER_SCRIPT)
        : map_(std::move(map)), options_(std::move(options)), script_(std::move(script)) {}
    static ModbusServer hostile(const std::string& mode) { return ModbusServer(mode, {}, HOSTILE_SCRIPT); }

    // Port 0: a free one. True once it listens.
    bool start(uint16_t port = 0) {
        std::vector<std::string> args{script_, map_.string(), "--port", std::to_string(port)};
        args.insert(args.end(), options_.begin(), options_.end());
        process_ = std::make_unique<e2e::Process>("/usr/bin/python3", args);
        if (!process_->wait_for_output("\n")) return false;
        const std::string& out = process_->out();
        if (out.rfind("PORT ", 0) != 0) return false;
        port_ = static_cast<uint16_t>(std::stoi(out.substr(5)));
        return true;
    }
    void stop() {
        if (!process_) return;
        process_->signal(SIGTERM);
        process_->wait_exit();
        process_.reset();
    }
    ~ModbusServer() { stop(); }
    uint16_t port() const { return port_; }
    std::string err() const { return process_ ? process_->err() : ""; }
    bool signal(int sig) { return process_ && process_->signal(sig); }
    // Lines a hostile server has printed so far that begin with `word`
    // ("CONNECT", "REQUEST").
    size_t said(const std::string& word) {
        if (!process_) return 0;
        process_->wait_for_output("\n\n", std::chrono::milliseconds(50));
        size_t n = 0;
        for (size_t at = 0; (at = process_->out().find("\n" + word, at)) != std::string::npos; ++at) ++n;
        return n;
    }

    // The server's holding registers, read by a client of the test's own.
    std::vector<uint16_t> registers(int addr, int n) const {
        std::vector<uint16_t> regs(static_cast<size_t>(n));
        modbus_t* c = client();
        if (!c || modbus_read_registers(c, addr, n, regs.data()) != n) regs.clear();
        release(c);
        return regs;
    }
    std::vector<uint8_t> coils(int addr, int n) const {
        std::vector<uint8_t> bits(static_cast<size_t>(n));
        modbus_t* c = client();
        if (!c || modbus_read_bits(c, addr, n, bits.data()) != n) bits.clear();
        release(c);
        return bits;
    }
    bool set_registers(int addr, std::vector<uint16_t> regs) const {
        modbus_t* c = client();
        bool ok = c && modbus_write_registers(c, addr, static_cast<int>(regs.size()), regs.data()) ==
                           static_cast<int>(regs.size());
        release(c);
        return ok;
    }

private:
    modbus_t* client() const {
        modbus_t* c = modbus_new_tcp("127.0.0.1", port_);
        if (c && modbus_connect(c) != 0) {
            modbus_free(c);
            return nullptr;
        }
        return c;
    }
    static void release(modbus_t* c) {
        if (!c) return;
        modbus_close(c);
        modbus_free(c);
    }

    fs::path map_;
    std::vector<std::string> options_;
    std::string script_;
    std::unique_ptr<e2e::Process> process_;
    uint16_t port_ = 0;
};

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
    std::unique_ptr<e2e::Process> p;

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
    LiveTask live() { return LiveTask{std::make_unique<e2e::Process>(e2e::bin_path("tesmora"), args({}), env(), true)}; }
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
        e2e::Process p(e2e::bin_path("tesmora"), args({"--script", script(commands + "quit\n")}), env());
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

// A pymodbus server for a test or a benchmark: the tables of a map file
// (see tests/modbus/modbus_server.py), or a hostile one of the tests' own,
// started on a free loopback port and stopped by its process id, with a
// Modbus client of its own to look at and set what it holds.
#pragma once

#include <modbus.h>
#include <signal.h>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace modbus_test {

namespace fs = std::filesystem;

inline const std::string SERVER_SCRIPT = std::string(TESMORA_SOURCE_DIR) + "/tests/modbus/modbus_server.py";
inline const std::string HOSTILE_SCRIPT = std::string(TESMORA_SOURCE_DIR) + "/tests/modbus/hostile_server.py";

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
        process_ = std::make_unique<proc::Process>("/usr/bin/python3", args);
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
    // ("CONNECT", "REQUEST"), after waiting `settle` for more.
    size_t said(const std::string& word, std::chrono::milliseconds settle = std::chrono::milliseconds(50)) {
        if (!process_) return 0;
        process_->wait_for_output("\n\n", settle);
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
    std::unique_ptr<proc::Process> process_;
    uint16_t port_ = 0;
};

}  // namespace modbus_test

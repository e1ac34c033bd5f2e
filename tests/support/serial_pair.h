// A serial cable for a test: socat links two pseudo-terminals, one end for
// the device and one for the program under test. Each end outlives a program
// that closes it, as a cable outlives its devices. Stopped by process id.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

class SerialPair {
public:
    SerialPair(std::filesystem::path device_end, std::filesystem::path line)
        : device_end_(std::move(device_end)), line_(std::move(line)) {}
    ~SerialPair() { stop(); }
    SerialPair(const SerialPair&) = delete;
    SerialPair& operator=(const SerialPair&) = delete;

    // True once both ends are there.
    bool start() {
        socat_ = std::make_unique<proc::Process>(
            "/usr/bin/socat", std::vector<std::string>{"pty,raw,echo=0,ignoreeof,link=" + device_end_.string(),
                                                       "pty,raw,echo=0,ignoreeof,link=" + line_.string()});
        for (int i = 0; i < 500 && !(std::filesystem::exists(device_end_) && std::filesystem::exists(line_)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::filesystem::exists(device_end_) && std::filesystem::exists(line_);
    }
    void stop() {
        if (!socat_) return;
        socat_->signal(SIGTERM);
        socat_->wait_exit();
        socat_.reset();
    }
    std::string err() const { return socat_ ? socat_->err() : ""; }
    const std::filesystem::path& device_end() const { return device_end_; }
    const std::filesystem::path& line() const { return line_; }

private:
    std::filesystem::path device_end_, line_;
    std::unique_ptr<proc::Process> socat_;
};

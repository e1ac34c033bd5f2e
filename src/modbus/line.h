// One connection to Modbus servers: a TCP connection to one server, or a
// serial line (Modbus RTU) that the units on it share. A link takes a turn
// on the line for each transaction; turns go in the order they were asked
// for, so a unit that does not answer delays the others by its response
// timeout alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "modbus/guard.h"
#include "modbus/modbus.h"

struct _modbus;

class MbLine {
public:
    using Clock = std::chrono::steady_clock;

    // The line's own settings (host and port, or device and its framing,
    // and the back-off) come from `settings`, its first server.
    explicit MbLine(const MbServer& settings);
    ~MbLine();
    MbLine(const MbLine&) = delete;
    MbLine& operator=(const MbLine&) = delete;

    // Waits for the caller's turn; false once the line is stopping.
    bool acquire();
    void release();
    // With the turn held: connects when needed and addresses `server`'s unit
    // with its response timeout. 0 or a status (MB_ST_NO_CONNECTION, or
    // MB_ST_UNRESOLVED while the host's name does not resolve).
    uint16_t open(const MbServer& server);
    // The library's context of the open line; only with the turn held.
    _modbus* ctx() const { return ctx_; }
    // With the turn held, right before each request: a serial line drops
    // what it received outside an answer (a late or repeated answer, noise),
    // so that only what follows this request is taken for its answer.
    void begin();
    // With the turn held: reads n (up to 125) holding or input registers of
    // the unit open() addressed, as modbus_read_registers does (its result
    // and errno, for outcome()); on TCP without the guard's relay.
    int read_registers(bool input, int addr, int n, uint16_t* dest);
    // With the turn held, after a call that returned `rc` and should have
    // returned `want`: 0, or its status, from errno and from what the guard
    // of a TCP connection found. A connection no longer in step is closed; a
    // serial line only drops what it received. On a serial line an answer
    // must be whole within the response timeout after begin(), and the time
    // the request and the longest answer take on the line at its baud rate.
    uint16_t outcome(int rc, int want);
    // When the next connection attempt may be made (the back-off), and when
    // the last one failed.
    Clock::time_point next_attempt();
    Clock::time_point failed_at();
    bool serial() const { return serial_; }
    const std::string& name() const { return name_; }

    // Breaks a wait for a response and every wait for a turn, for good.
    void stop();

private:
    void disconnect();
    uint16_t failure(int err);

    const MbServer& settings_;
    const bool serial_;
    const std::string name_;

    std::mutex mutex_;  // guards the turns, stop_, socket_, next_connect_
    std::condition_variable cv_;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
    bool stop_ = false;
    int socket_ = -1;  // of an open TCP connection (the guard's side), so that stop() can break a wait on it
    Clock::time_point next_connect_{};
    Clock::time_point failed_at_{};
    uint16_t down_status_ = MB_ST_NO_CONNECTION;  // why the last attempt failed, told until the next

    // Only the holder of the turn touches these.
    _modbus* ctx_ = nullptr;
    MbGuard guard_;  // of a TCP connection
    bool connected_ = false;
    bool direct_ = false;  // the last call went by the guard's own read: no bytes were left behind
    uint8_t unit_ = 0;
    std::chrono::milliseconds backoff_{0};
    Clock::duration answer_bound_{};  // of a serial line, for the unit open() addressed
    Clock::time_point begun_{};       // of the request in flight on a serial line
};

// A turn on a line, given back when it ends.
class MbTurn {
public:
    explicit MbTurn(MbLine& line) : line_(line), held_(line.acquire()) {}
    ~MbTurn() {
        if (held_) line_.release();
    }
    MbTurn(const MbTurn&) = delete;
    MbTurn& operator=(const MbTurn&) = delete;
    explicit operator bool() const { return held_; }

private:
    MbLine& line_;
    bool held_;
};

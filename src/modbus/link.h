// One Modbus server's link: its thread and its queue of requests, on the
// line it shares with the other units of a serial line (a TCP server's line
// is its own). Everything that waits for the network happens here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "imx/records.h"
#include "modbus/line.h"
#include "modbus/modbus.h"


// A read or write request of the task, taken out of the mailbox.
struct MbJob {
    uint16_t type = 0;  // MSG_READ or MSG_WRITE
    size_t set = 0;     // data set of the server
    TagRef tag{NO_TAG}; // the tag the reply carries
    uint16_t origin = 0;
    DataHeader h{};
    std::vector<uint8_t> payload;
    std::chrono::steady_clock::time_point asked{};  // when the link took it
};

// Registers of a data set as message units, 2 bytes each in the data set's
// byte order, and back.
void mb_put_registers(const MbDataSet& ds, std::span<const uint16_t> regs, std::span<uint8_t> out);
void mb_get_registers(const MbDataSet& ds, std::span<const uint8_t> in, std::span<uint16_t> regs);
// Bits (one byte 0/1 each) as message bit units and back. Unit i of a message
// that starts `grid` units after the data set's start lies in byte i / 8, at
// bit (grid + i) mod 8 from the least significant bit, as the task places them.
void mb_put_bits(std::span<const uint8_t> bits, size_t grid, std::span<uint8_t> out);
void mb_get_bits(std::span<const uint8_t> in, size_t grid, std::span<uint8_t> bits);

class MbLink {
public:
    using Clock = std::chrono::steady_clock;

    MbLink(ModbusTask& task, const MbServer& server, MbLine& line);
    ~MbLink();
    MbLink(const MbLink&) = delete;
    MbLink& operator=(const MbLink&) = delete;

    // `tags`: each data set's tag, under which receive messages go, and the
    // station that sends them.
    void start(std::vector<TagRef> tags, uint16_t origin);
    void stop();
    // Queues a request; false when the queue is full.
    bool submit(MbJob job);
    // The task has queried the data set: from now on its polls are sent.
    void answered(size_t set);

private:
    struct Poll {
        Clock::time_point next = Clock::time_point::max();
        bool answered = false;
        bool have_last = false;     // `last` holds what was sent last
        uint16_t failed = 0;        // status of the last failed poll, reported once
        std::vector<uint8_t> last;
    };

    void run();
    void serve(MbJob& job);
    void poll(size_t set);
    // Waits out the line's back-off for a request asked at `asked` (none for
    // a poll); false when stopping.
    bool wait_for_line(std::optional<Clock::time_point> asked);
    // With the turn held: 0 or a status.
    uint16_t connect();
    // The open line's context for the next request, the line made ready for it.
    _modbus* ask();
    // 0 when the call returned `want` with a response that belongs to the
    // request, else the failure's status.
    uint16_t result(int rc, int want);
    // On a serial line, unit 0: every unit takes the request, none answers.
    bool broadcast() const;
    uint16_t read_units(const MbDataSet& ds, uint16_t start, uint16_t count, std::vector<uint8_t>& out);
    uint16_t write_units(const MbDataSet& ds, const DataHeader& h, std::span<const uint8_t> payload);
    uint16_t write_field(const MbDataSet& ds, const DataHeader& h, std::span<const uint8_t> payload);
    uint16_t write_registers(uint16_t addr, std::span<const uint16_t> regs);
    uint16_t read_registers(const MbDataSet& ds, uint16_t addr, std::span<uint16_t> regs);

    ModbusTask& task_;
    const MbServer& server_;
    std::vector<TagRef> tags_;
    uint16_t origin_ = 0;
    std::vector<Poll> polls_;

    MbLine& line_;
    _modbus* ctx_ = nullptr;  // the line's, while a turn is held

    std::mutex mutex_;  // guards queue_, polls_[].answered, stop_
    std::condition_variable cv_;
    std::deque<MbJob> queue_;
    bool stop_ = false;

    bool mask_write_missing_ = false;  // the server answered function 22 with "illegal function"
    std::vector<Clock::time_point> retry_at_;  // per data set: a read after a refused one waits till then
    bool poll_turn_ = false;                   // a due poll and a request take turns
    // Buffers of the link's thread, kept between requests: a block read
    // again and again allocates nothing.
    std::vector<uint8_t> work_;
    std::vector<uint16_t> regs_;
    std::vector<uint8_t> reply_;
    std::thread thread_;
};

// The Modbus communication task, over TCP or serial lines (RTU). It serves the task's data sets from
// Modbus servers over the IMX messages, as any communication task does: it
// answers queries from its description, reads (functions 1 to 4) and writes
// (5, 6, 15, 16; field writes by 22, or read-modify-write where a server
// lacks 22) on request, polls data sets and sends them unasked when they
// changed, and turns every Modbus exception, timeout and connection failure
// into an error reply with one of the statuses below.
//
// Each server has a link of its own: one thread with a queue of requests,
// on a connection (a line) that reconnects with back-off. A TCP server's
// line is its own; the units of one serial line share it, one request at a
// time in order. The task's own thread only answers queries and hands
// requests to the links, so a server that does not answer delays neither the
// task nor the other servers (on a serial line: the other units by its
// response timeout alone).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "imx/comm_server.h"
#include "kernel/directory.h"

// --- statuses of the error replies (the block's status tag shows them) -----
// A Modbus exception code c arrives as MB_ST_EXCEPTION + c: 201 illegal
// function, 202 illegal data address, 203 illegal data value, 204 server
// device failure, 205 acknowledge, 206 server busy, 207 negative
// acknowledge, 208 memory parity error, 210 gateway path unavailable, 211
// gateway target failed to respond.
constexpr uint16_t MB_ST_EXCEPTION = 200;
constexpr uint16_t MB_ST_TIMEOUT = 220;          // no response within the response timeout
constexpr uint16_t MB_ST_NO_CONNECTION = 221;    // the server cannot be reached (refused, unreachable, waiting to retry)
constexpr uint16_t MB_ST_CONNECTION_LOST = 222;  // the connection broke during the request
constexpr uint16_t MB_ST_BAD_RESPONSE = 223;     // a response that is no valid answer to the request
constexpr uint16_t MB_ST_READ_ONLY = 224;        // a write to input registers or discrete inputs
constexpr uint16_t MB_ST_RANGE = 225;            // the request reaches outside the data set
constexpr uint16_t MB_ST_NAME = 226;             // query for a data set the task does not serve
constexpr uint16_t MB_ST_MESSAGE = 227;          // header missing, data short, or units of another size
constexpr uint16_t MB_ST_FIELD = 228;            // the bit descriptor selects no field of the units written
constexpr uint16_t MB_ST_BUSY = 229;             // the server's link already holds MB_QUEUE_LIMIT requests
constexpr uint16_t MB_ST_UNKNOWN = 230;          // request whose tag names no data set of the task
constexpr uint16_t MB_ST_UNRESOLVED = 231;       // no connection: the server's host name does not resolve
constexpr uint16_t MB_ST_BROADCAST = 239;        // a read from unit 0 of a serial line, whose units take broadcasts without answering

// A read of a data set whose last read the server refused (an exception, an
// invalid response) waits this long after it, so that a block read again and
// again does not hammer a failing device. Connection failures are paced by
// the reconnection back-off instead.
constexpr std::chrono::milliseconds MB_RETRY_INTERVAL{1000};

// Requests one link holds before it refuses more with MB_ST_BUSY.
constexpr size_t MB_QUEUE_LIMIT = 64;
// Signal that wakes the task's waiting thread.
constexpr int MB_WAKE_SIGNAL = 14;

enum class MbTable : uint8_t { holding, input, coil, discrete };

// One data set: a range of one Modbus table.
struct MbDataSet {
    std::string name;              // the block's name, as the task queries it
    std::string tag;               // the data set's tag; empty: the tag named like it
    MbTable table = MbTable::holding;
    uint16_t start = 0;            // protocol address of the first register or bit
    uint16_t count = 1;            // registers or bits
    bool low_word_first = false;   // registers sent least significant byte first: 32- and
                                   // 64-bit items then read their low word first
    uint32_t poll_interval_ms = 0; // read every N ms and send it when it changed; 0 = never
};

struct MbServer {
    std::string name;                   // for messages
    std::string host = "127.0.0.1";     // TCP; empty for a server on a serial line
    uint16_t port = 502;
    // A serial line (Modbus RTU) instead of TCP: the servers of a task that
    // name the same device share it, one request at a time.
    std::string device;
    uint32_t baud = 19200;
    char parity = 'E';                  // 'N', 'E' or 'O'
    uint8_t data_bits = 8;
    uint8_t stop_bits = 1;
    uint8_t unit_id = 1;                // on a serial line 0 is the broadcast address: writes only, no reply
    uint32_t response_timeout_ms = 1000;
    uint32_t reconnect_max_ms = 2000;   // the back-off between connection attempts grows to this
    std::vector<MbDataSet> data_sets;
};

struct MbConfig {
    std::string task_name;
    std::string description;
    uint8_t station = 0;        // IMX station; the task's own makes it ask for reads by force-writing the block tag
    std::string mailbox;        // the task's mailbox (a block table's comm_mailbox)
    std::string reply_mailbox;  // where replies go: the tesmora task's mailbox
    std::vector<MbServer> servers;
};

// Unit size and control bits of a data set's answer.
uint8_t mb_unit_size(const MbDataSet& ds);
uint16_t mb_control(const MbDataSet& ds);
bool mb_is_bits(MbTable t);
const char* mb_table_name(MbTable t);
bool mb_is_serial(const MbServer& s);
// Whether a serial line can run at `baud` bits per second.
bool mb_baud_supported(uint32_t baud);
// Why the configuration cannot run ("" when it can). Tags are not looked up here.
std::string mb_check(const MbConfig& config);
// The status of a failed libmodbus call from its errno.
uint16_t mb_status_of_errno(int err);
// Whether libmodbus had taken the whole response when it failed with `err`
// (an exception, valid or not, or a response that does not match the
// request), so that the stream is still in step.
bool mb_errno_in_step(int err);

class MbLine;
class MbLink;

class ModbusTask : private ImxCommDevice {
public:
    ModbusTask(KernelDirectory& kernel, MbConfig config);
    ~ModbusTask() override;
    const MbConfig& config() const { return config_; }

    // Checks the configuration, resolves its tags, registers the task and
    // starts its thread and the links. "" on success, else what is wrong.
    std::string start();
    // Ends the links and the thread, deregisters the task. Idempotent.
    void stop();

    // Sends one message to the reply mailbox; thread-safe (the links reply too).
    void send(uint16_t type, TagRef tag, uint16_t origin, std::span<const uint8_t> data);
    void send_error(uint16_t type, TagRef tag, uint16_t origin, uint16_t status);

private:
    struct Set {
        size_t link;   // index into links_
        size_t index;  // data set index within its server
    };

    // The device's side of the exchange: requests go to the server's link.
    DataHeader describe(size_t set) const override;
    void known(size_t set) override;
    void read(const ImxCommRequest& r) override { submit(r); }
    void write(const ImxCommRequest& r) override { submit(r); }
    ImxCommStatuses statuses() const override;
    void submit(const ImxCommRequest& r);
    const MbDataSet& cfg_of(const Set& s) const;

    MbConfig config_;
    ImxCommServer server_;
    std::vector<Set> sets_;                       // in the order the server has them
    std::vector<std::unique_ptr<MbLine>> lines_;  // before links_: they outlive the links on them
    std::vector<std::unique_ptr<MbLink>> links_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The Modbus tasks of one application.
class ModbusSet : public ImxCommTasks<ModbusTask, MbConfig> {
public:
    explicit ModbusSet(KernelDirectory& kernel) : ImxCommTasks(kernel, "Modbus task") {}
};

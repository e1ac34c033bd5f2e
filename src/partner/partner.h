// Simulated communication partners hosted by the embedded kernel. A partner is
// a task of its own (own task id, station and mailbox) that serves named data
// sets from a simulated device memory over the IMX messages: it answers
// queries, read and write requests (field writes included), answers a forced
// write of a block tag on its own station with the data set's data, sends
// unsolicited receive messages, changes its memory on timers and can be told
// to answer every Nth request with an error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "imx/comm_server.h"
#include "kernel/directory.h"

// Status codes of the partner's own error replies (first payload word).
constexpr uint16_t PARTNER_ERR_NAME = 1;     // query for a data set the partner does not serve
constexpr uint16_t PARTNER_ERR_RANGE = 2;    // request reaches outside the data set
constexpr uint16_t PARTNER_ERR_MESSAGE = 3;  // header missing, or it claims more data than carried
constexpr uint16_t PARTNER_ERR_FIELD = 4;    // bit descriptor selects no field of the units written
constexpr uint16_t PARTNER_ERR_UNKNOWN = 5;  // request whose tag names no data set of the partner

// Signal the partner's alarm raises to wake its waiting thread.
constexpr int PARTNER_WAKE_SIGNAL = 14;

// A value written into the device memory at start-up (or by the console),
// with the device's byte order and bit numbering.
struct PartnerValue {
    uint16_t address = 0;            // device address (unit; bit address in bit units)
    uint16_t data_type = 4;          // DTYPE_* code, see partner_value_supported
    uint16_t bit = 0;                // DTYPE_BIT in units of 1-8 bytes: bit number in device numbering
    uint16_t length = 0;             // DTYPE_STRING: bytes in memory (0 = the text's length)
    double number = 0;               // numeric codes
    std::string text;                // DTYPE_STRING
};

enum class PartnerDynamicKind : uint8_t {
    counter,  // value += step, wrapping at the type's width (BCD: at its digits)
    ramp,     // value += step; past `high` (or below `low` for a negative step) it restarts at the other end
    toggle,   // a bit flips; any other type alternates 0 and 1
    clock,    // the current time: DTYPE_SECONDS Unix seconds, DTYPE_LONG seconds since 1980,
              // DTYPE_BCD_BYTE six BCD bytes YY MM DD hh mm ss (UTC)
};

struct PartnerDynamic {
    PartnerDynamicKind kind = PartnerDynamicKind::counter;
    uint16_t address = 0;
    uint16_t data_type = 4;
    uint16_t bit = 0;
    double step = 1;
    double low = 0;
    double high = 0;
    uint32_t period_ms = 1000;  // 0 = only when step_dynamics() is called
};

// One data set the partner serves.
struct PartnerDataSet {
    std::string name;         // the name the task queries (the block's tag name)
    uint8_t unit_size = 2;    // bytes per unit: 1, 2, 4 or 8; 0 = bit units
    uint16_t control = 0;     // CTL_MSB_FIRST | CTL_BITS_FROM_LSB | CTL_FLAG10 | CTL_BITS_FROM_ONE
    uint16_t start = 0;       // device address of the first unit
    uint16_t unit_count = 1;  // units in the data set
    // The data set's tag. On the task's station this is the block's tag: the
    // task force-writes it to ask for a read, and every message carries it.
    // On another station it is the partner's own tag for the data set. Empty:
    // the tag named like the data set.
    std::string tag;
    std::vector<PartnerValue> initial;
    std::vector<PartnerDynamic> dynamics;
    uint32_t receive_interval_ms = 0;  // MSG_RECEIVE of the whole data set every N ms; 0 = never
    uint32_t error_every = 0;          // every Nth read or write request gets an error reply; 0 = never
    uint16_t error_status = 0;         // status carried by those error replies
    // Time a read takes on the device link before its data is sent; paces a
    // block the task reads without pause (the partner serves nothing else
    // meanwhile, as a device line would not). 0 = at once.
    uint32_t reply_delay_ms = 0;
};

struct PartnerConfig {
    std::string task_name;          // registered with the kernel under this name
    std::string description;
    uint8_t station = 0;            // IMX station of the partner (type bits 8-15 of what it sends)
    std::string mailbox;            // the partner's own mailbox tag (the task's partner mailbox)
    std::string reply_mailbox;      // where replies and receive messages go: the task's own mailbox
    std::vector<PartnerDataSet> data_sets;
};

// --- device memory ---------------------------------------------------------
// Bytes of a data set's memory (units as the device stores them).
size_t partner_memory_size(const PartnerDataSet& ds);
// Whether a value of this data type code can be stored in that data set.
bool partner_value_supported(const PartnerDataSet& ds, uint16_t data_type);
// Stores a value into memory with the data set's conventions; 0, or
// PARTNER_ERR_RANGE when it does not lie inside the memory, PARTNER_ERR_FIELD
// for a type or bit the data set cannot hold.
int partner_put(const PartnerDataSet& ds, std::span<uint8_t> mem, const PartnerValue& v);
// Reads a numeric value back (nullopt when outside or not numeric).
std::optional<double> partner_get(const PartnerDataSet& ds, std::span<const uint8_t> mem,
                                     uint16_t address, uint16_t data_type, uint16_t bit = 0);
// Applies one step of a dynamic to memory; `now_unix` is the time a clock writes.
int partner_step(const PartnerDataSet& ds, std::span<uint8_t> mem, const PartnerDynamic& d,
                    int64_t now_unix);

// Why the configuration cannot run ("" when it can). Tags are not looked up here.
std::string partner_check(const PartnerConfig& config);

// --- the partner task ------------------------------------------------------
class Partner : private ImxCommDevice {
public:
    Partner(KernelDirectory& kernel, PartnerConfig config);
    ~Partner() override;

    // Checks the configuration, resolves its tags, registers the task, fills
    // the memories and starts the thread. "" on success, else what is wrong
    // (nothing runs then).
    std::string start();
    // Ends the thread and deregisters the task; also called by the destructor.
    // A kernel stop request ends the thread by itself.
    void stop();
    bool running() const;

    int16_t task_id() const { return server_.id(); }
    const PartnerConfig& config() const { return config_; }

    // Thread-safe copies of memory: `count` units from device address `start`;
    // bit units give one byte 0/1 per unit. nullopt for an unknown data set or
    // a range outside it.
    std::optional<std::vector<uint8_t>> memory(std::string_view dataset, uint16_t start,
                                               uint16_t count) const;
    // Thread-safe value access (console, tests); results as partner_put/get.
    int set_value(std::string_view dataset, const PartnerValue& v);
    std::optional<double> value(std::string_view dataset, uint16_t address, uint16_t data_type,
                                uint16_t bit = 0) const;
    // Applies every dynamic of every data set once.
    void step_dynamics();

    // The console's part of the device (thread-safe):
    // Raw bytes into memory from device address `start`, as memory() gives
    // them (bit units: one byte 0 or 1 per unit). 0, PARTNER_ERR_UNKNOWN for
    // an unknown data set, PARTNER_ERR_RANGE when they do not fit inside it,
    // PARTNER_ERR_FIELD for a bit unit's byte other than 0 or 1.
    int poke(std::string_view dataset, uint16_t start, std::span<const uint8_t> bytes);
    // Sends the data set's receive message now. "" when sent, else why not.
    std::string send_receive(std::string_view dataset);
    // The next `count` read and write requests on the data set get an error
    // reply carrying `status` (0 = none from now on). "" or why not.
    std::string fail_next(std::string_view dataset, uint16_t status, uint32_t count);

    // Requests served so far (queries, reads, writes, forced reads), replies
    // with errors included.
    uint64_t served() const { return server_.served(); }

private:
    struct Set {
        PartnerDataSet cfg;
        bool answered = false;     // the task knows the data set
        uint32_t requests = 0;     // read and write requests, for error injection
        uint32_t fail_count = 0;   // requests still to fail (console), guarded by mem_mutex_
        uint16_t fail_status = 0;
        std::vector<uint8_t> mem;
        std::chrono::steady_clock::time_point next_receive{};
        std::vector<std::chrono::steady_clock::time_point> next_dynamic;
    };

    // The device's side of the exchange.
    DataHeader describe(size_t set) const override;
    void known(size_t set) override;
    void read(const ImxCommRequest& r) override;
    void write(const ImxCommRequest& r) override;
    void field_write(const ImxCommRequest& r) override;
    ImxCommStatuses statuses() const override;
    void between() override { run_timers(); }

    void run();
    void alarm();
    // The data set of a write that may change the memory, after the checks
    // every write passes; null when an error reply went.
    Set* admit_write(const ImxCommRequest& r);
    void write_done(const ImxCommRequest& r);
    void send_data(size_t set, uint16_t type, TagRef tag, uint16_t origin, uint16_t start, uint16_t count);
    // The status of an error reply this request gets, if any.
    std::optional<uint16_t> inject_error(Set& s);
    Set* find_name(std::string_view name);
    const Set* find_name(std::string_view name) const;
    void run_timers();
    // Waits ms or until stop(); false when stopped.
    bool link_delay(uint32_t ms);

    PartnerConfig config_;
    ImxCommServer server_;
    std::vector<Set> sets_;              // in the order of config_.data_sets, as the server's

    mutable std::mutex mem_mutex_;       // guards every Set::mem, fail_count and answered
    std::mutex alarm_mutex_;
    std::condition_variable alarm_cv_;
    std::chrono::steady_clock::time_point alarm_due_ = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::thread alarm_thread_;
};

// The partners of one application.
class PartnerSet : public ImxCommTasks<Partner, PartnerConfig> {
public:
    explicit PartnerSet(KernelDirectory& kernel) : ImxCommTasks(kernel, "partner") {}
    const std::vector<std::unique_ptr<Partner>>& partners() const { return tasks(); }
};

// The server side of the IMX exchange, written once for every communication
// task (the simulated partners, the Modbus task): the run loop and its
// mailbox drain, the parsing of queries, reads and writes, the data sets a
// request names (learnt from queries, else by tag), the answers to queries,
// the error replies of what cannot be routed, and taking the mailbox again
// after a lost kernel. What a device does with a routed request is its own
// (ImxCommDevice).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imx/comm.h"

// A data set the task serves, as the core routes to it.
struct ImxCommSet {
    std::string name;  // what a query names (the block's tag name)
    std::string tag;   // the data set's tag; empty: the tag named like it
};

// A read or write the core routed to a data set of the device.
struct ImxCommRequest {
    uint16_t type = 0;  // MSG_READ or MSG_WRITE
    size_t set = 0;
    TagRef tag{NO_TAG};  // the tag the reply carries
    uint16_t origin = 0;
    DataHeader h{};
    ImxField field{};                   // what h.bit_desc selects
    std::span<const uint8_t> payload;  // a write's units (after the header)
    bool forced = false;                // the task asked by force-writing the block tag: the whole data set
};

// The device's statuses of the core's own error replies.
struct ImxCommStatuses {
    uint16_t message;  // header missing, or it claims more data than carried
    uint16_t name;     // query for a data set the device does not serve
    uint16_t unknown;  // request whose tag names no data set of the device
};

// What a communication task's device does; called on the serving thread.
class ImxCommDevice {
public:
    ImxCommDevice() = default;
    virtual ~ImxCommDevice() = default;
    // Its server holds on to it, and so do its threads.
    ImxCommDevice(const ImxCommDevice&) = delete;
    ImxCommDevice& operator=(const ImxCommDevice&) = delete;
    // A data set's shape for the answer to a query: its control word (unit
    // size in bits 12-15 and the device's conventions), units and start.
    virtual DataHeader describe(size_t set) const = 0;
    // The task knows the data set now (it was queried, or a request names it
    // after a restart): data sent unasked may go.
    virtual void known(size_t set) = 0;
    virtual void read(const ImxCommRequest& r) = 0;
    // A write of whole units.
    virtual void write(const ImxCommRequest& r) = 0;
    // A write of the field r.field inside units of 1 to 8 bytes.
    virtual void field_write(const ImxCommRequest& r) { write(r); }
    virtual ImxCommStatuses statuses() const = 0;
    // After each message and each wait: the device's own timers.
    virtual void between() {}
};

struct ImxCommSetup {
    std::string who;  // for messages: "partner P1"
    std::string task_name;
    std::string description;
    uint8_t station = 0;        // IMX station; the task's own asks for reads by force-writing the block tag
    std::string mailbox;        // the communication task's own
    std::string reply_mailbox;  // the task's, where replies go
};

class ImxCommServer {
public:
    ImxCommServer(KernelDirectory& kernel, ImxCommDevice& device) : kernel_(kernel), device_(device) {}
    ImxCommServer(const ImxCommServer&) = delete;
    ImxCommServer& operator=(const ImxCommServer&) = delete;

    // Resolves the mailboxes and the data sets' tags, registers the task and
    // clears the changes made before it existed. "" or what is wrong.
    std::string open(const ImxCommSetup& setup, const std::vector<ImxCommSet>& sets);
    // Serves the mailbox and the forced reads until `stop` is set or the
    // kernel asks every task to stop.
    void run(const std::atomic<bool>& stop);
    // Raises `signal` at the task while it is registered (task ids are reused).
    void wake(int signal);
    // Deregisters the task; idempotent.
    void close();

    int16_t id() const { return id_; }
    uint8_t station() const { return setup_.station; }
    TagRef tag(size_t set) const { return tags_[set]; }
    // Requests taken so far: queries, reads, writes, forced reads.
    uint64_t served() const { return served_.load(); }

    // Replies to the task's mailbox; thread-safe. A full or vanished mailbox
    // drops the reply, as a device link would.
    void send(uint16_t type, TagRef tag, uint16_t origin, std::span<const uint8_t> data);
    void send_error(uint16_t type, TagRef tag, uint16_t origin, uint16_t status);

private:
    void drain(const std::atomic<bool>& stop);
    void handle(const MbxMessage& rec, std::span<const uint8_t> data);
    void on_query(const MbxMessage& rec, std::span<const uint8_t> data);
    void on_request(uint16_t type, const MbxMessage& rec, std::span<const uint8_t> data);
    // The data set a request from `station` under `tag` is for; SIZE_MAX when none.
    size_t route(uint8_t station, TagRef tag);

    KernelDirectory& kernel_;
    ImxCommDevice& device_;
    ImxCommSetup setup_;
    std::vector<std::string> names_;
    std::vector<TagRef> tags_;
    int16_t id_ = -1;
    TagRef mailbox_{NO_TAG};
    TagRef reply_{NO_TAG};
    std::map<uint64_t, size_t> learnt_;  // (station << 32 | tag) -> data set, from queries
    std::vector<TagRef> watched_;        // mailbox first, then the data set tags the task force-writes
    std::vector<size_t> watched_set_;    // data set of each watched tag after the first
    std::vector<uint8_t> rx_;            // data of the message being served
    std::atomic<uint64_t> served_{0};
    std::mutex send_mutex_;
    std::mutex reg_mutex_;
    bool registered_ = false;  // guarded by reg_mutex_
};

// The communication tasks of one kind in an application (`Task` has
// start(), stop() and config().task_name), started one by one and stopped
// together (by stop() or on destruction, before the kernel goes away).
template <class Task, class Config>
class ImxCommTasks {
public:
    ImxCommTasks(KernelDirectory& kernel, std::string noun) : kernel_(kernel), noun_(std::move(noun)) {}
    ~ImxCommTasks() { stop(); }
    ImxCommTasks(const ImxCommTasks&) = delete;
    ImxCommTasks& operator=(const ImxCommTasks&) = delete;

    // Starts a task; "" on success, else what is wrong (it is then not kept).
    std::string add(Config config) {
        if (find(config.task_name)) return noun_ + " " + config.task_name + " defined twice";
        auto t = std::make_unique<Task>(kernel_, std::move(config));
        if (std::string err = t->start(); !err.empty()) return err;
        tasks_.push_back(std::move(t));
        return "";
    }
    void stop() {
        for (auto& t : tasks_) t->stop();
    }
    Task* find(std::string_view task_name) {
        for (auto& t : tasks_)
            if (t->config().task_name == task_name) return t.get();
        return nullptr;
    }
    const std::vector<std::unique_ptr<Task>>& tasks() const { return tasks_; }
    size_t size() const { return tasks_.size(); }

private:
    KernelDirectory& kernel_;
    std::string noun_;
    std::vector<std::unique_ptr<Task>> tasks_;
};

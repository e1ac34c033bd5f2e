/*
 * Checks the configuration of a Modbus task and runs it between the message side (server_) and the
 * device side (links_ and lines_). start() numbers the data sets of all servers in one sequence,
 * opens server_ with them, then builds a link per server and starts the thread that runs server_.
 * Requests reach submit(), which queues them on the link of their data set; the links' threads
 * answer through send() and send_error(). stop() ends this in the reverse direction, so that
 * nothing is queued on a link that has ended.
 */
#include "modbus/modbus.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "imx/comm.h"
#include "modbus/line.h"
#include "modbus/link.h"

namespace {

// Largest data area a message can announce (its length is 16-bit).
constexpr size_t MAX_DATA = 0xFFFF;

}  // namespace

bool mb_is_bits(MbTable t) { return t == MbTable::coil || t == MbTable::discrete; }

const char* mb_table_name(MbTable t) {
    switch (t) {
    case MbTable::holding: return "holding";
    case MbTable::input: return "input";
    case MbTable::coil: return "coil";
    case MbTable::discrete: return "discrete";
    }
    return "holding";
}

// The device path alone decides: with one set, mb_check() does not look at host and port.
bool mb_is_serial(const MbServer& s) { return !s.device.empty(); }

bool mb_baud_supported(uint32_t baud) {
    // The rates a Linux serial line takes and the protocol library sets;
    // any other it would quietly replace by 9600.
    static constexpr uint32_t RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    return std::find(std::begin(RATES), std::end(RATES), baud) != std::end(RATES);
}

// 0 stands for bits packed eight to a byte; registers are units of 2 bytes. The size goes into the
// top four bits of a control word, so 2 becomes 0x2000.
uint8_t mb_unit_size(const MbDataSet& ds) { return mb_is_bits(ds.table) ? 0 : 2; }

// Has to agree with the bytes mb_put_registers() lays out: register 0x1234 goes out as 12 34, or
// as 34 12 with low_word_first, and only the first is flagged CTL_MSB_FIRST.
uint16_t mb_control(const MbDataSet& ds) {
    if (mb_is_bits(ds.table)) return CTL_BITS_FROM_LSB;
    return static_cast<uint16_t>(CTL_BITS_FROM_LSB | (ds.low_word_first ? 0 : CTL_MSB_FIRST));
}

// Returns the first problem found, or an empty string for a configuration start() can use.
std::string mb_check(const MbConfig& c) {
    if (c.task_name.empty()) return "Modbus task without task name";
    const std::string who = "Modbus task " + c.task_name;
    if (c.mailbox.empty()) return who + ": no mailbox";
    if (c.reply_mailbox.empty()) return who + ": no reply mailbox";
    if (c.mailbox == c.reply_mailbox) return who + ": it cannot serve the mailbox its replies go to";
    if (c.servers.empty()) return who + ": no servers";
    std::set<std::string> names;
    for (const MbServer& s : c.servers) {
        const std::string at = who + ", server " + s.name;
        if (mb_is_serial(s)) {
            if (s.device.front() != '/' || s.device.find('\0') != std::string::npos) return at + ": device is not a path";
            if (!mb_baud_supported(s.baud)) return at + ": baud rate " + std::to_string(s.baud) + " not supported";
            if (s.parity != 'N' && s.parity != 'E' && s.parity != 'O') return at + ": parity must be none, even or odd";
            if (s.data_bits < 5 || s.data_bits > 8) return at + ": data bits must be 5 to 8";
            if (s.stop_bits != 1 && s.stop_bits != 2) return at + ": stop bits must be 1 or 2";
            if (s.unit_id > 247) return at + ": unit id " + std::to_string(s.unit_id) + " beyond 247";
            if (s.unit_id == 0)
                for (const MbDataSet& ds : s.data_sets)
                    if (ds.poll_interval_ms) return at + ", data set " + ds.name + ": unit 0 takes broadcast writes only, it cannot be polled";
        } else {
            if (s.host.empty()) return at + ": no host";
            if (s.port == 0) return at + ": port 0";
        }
        if (s.response_timeout_ms == 0) return at + ": response timeout 0";
        if (s.data_sets.empty()) return at + ": no data sets";
        for (const MbDataSet& ds : s.data_sets) {
            const std::string where = at + ", data set " + ds.name;
            if (ds.name.empty() || ds.name.size() > 49) return where + ": name of 1 to 49 characters needed";
            // The set spans all servers, so a name may occur once in the whole task.
            if (!names.insert(ds.name).second) return where + ": served twice";
            if (ds.count == 0) return where + ": no units";
            // Start 65535 with count 1 gives 65536 and passes; the sum is taken in 32 bits because
            // 16 would wrap.
            if (uint32_t{ds.start} + ds.count > 0x10000) return where + ": addresses beyond 65535";
            // The 8 is the header; bits take one byte more than count / 8, as read_units() sizes
            // them. At most 32763 registers fit: 2 * 32763 + 8 = 65534.
            const size_t data = mb_is_bits(ds.table) ? ds.count / 8u + 9u : size_t{ds.count} * 2 + 8;
            if (data > MAX_DATA) return where + ": too large for one message";
        }
    }
    return "";
}

// ---------------------------------------------------------------------------

ModbusTask::ModbusTask(KernelDirectory& kernel, MbConfig config)
    : config_(std::move(config)), server_(kernel, *this) {}

// The threads use the members, so they must be joined before those are destroyed.
ModbusTask::~ModbusTask() { stop(); }

const MbDataSet& ModbusTask::cfg_of(const Set& s) const {
    return config_.servers[s.link].data_sets[s.index];
}

std::string ModbusTask::start() {
    if (thread_.joinable()) return "Modbus task " + config_.task_name + " already started";
    if (std::string err = mb_check(config_); !err.empty()) return err;

    sets_.clear();
    std::vector<ImxCommSet> served;
    for (size_t l = 0; l < config_.servers.size(); ++l)
        for (size_t i = 0; i < config_.servers[l].data_sets.size(); ++i) {
            const MbDataSet& ds = config_.servers[l].data_sets[i];
            served.push_back({ds.name, ds.tag});
            // Pushed in step with `served`, so one number means the same data set in both. With
            // two data sets on the first server, set 3 is link 1, index 1.
            sets_.push_back({l, i});
        }
    const ImxCommSetup setup{"Modbus task " + config_.task_name, config_.task_name, config_.description,
                             config_.station, config_.mailbox, config_.reply_mailbox};
    if (std::string e = server_.open(setup, served); !e.empty()) return e;
    std::vector<std::vector<TagRef>> link_tags(config_.servers.size());
    for (size_t k = 0; k < sets_.size(); ++k) link_tags[sets_[k].link].push_back(server_.tag(k));

    // Links go before lines: a link's destructor still calls stop() on its line. Both are built
    // anew at each start because a stopped line stays stopped.
    links_.clear();
    lines_.clear();
    std::map<std::string, MbLine*> serial_lines;
    for (size_t l = 0; l < config_.servers.size(); ++l) {
        // Line and link keep references to this entry, so config_ must not change while they
        // exist.
        const MbServer& server = config_.servers[l];
        MbLine*& line = serial_lines[mb_is_serial(server) ? server.device : std::string()];
        // Serial servers with the same device string share one line. TCP servers all land on the
        // empty key, so each must replace the pointer there with a line of its own.
        if (!mb_is_serial(server) || !line) {
            lines_.push_back(std::make_unique<MbLine>(server));
            line = lines_.back().get();
        }
        links_.push_back(std::make_unique<MbLink>(*this, server, *line));
        links_.back()->start(std::move(link_tags[l]), config_.station);
    }
    stop_ = false;
    // Started last, since the requests it hands on index sets_ and links_, which must be complete
    // by then.
    thread_ = std::thread([this] { server_.run(stop_); });
    return "";
}

void ModbusTask::stop() {
    stop_ = true;
    server_.wake(MB_WAKE_SIGNAL);
    if (thread_.joinable()) thread_.join();
    // All lines are stopped before the first link is joined, so no join waits out a response
    // timeout on another line.
    for (auto& l : lines_) l->stop();
    for (auto& l : links_) l->stop();
    // Closed only after the links' threads have ended, as they send through server_ until then.
    server_.close();
}

DataHeader ModbusTask::describe(size_t set) const {
    const MbDataSet& ds = cfg_of(sets_[set]);
    return DataHeader{static_cast<uint16_t>((mb_unit_size(ds) << 12) | mb_control(ds)), ds.count, ds.start,
                      BIT_DESC_WHOLE};
}

// Makes a polled data set due at once; repeated calls change nothing.
void ModbusTask::known(size_t set) { links_[sets_[set].link]->answered(sets_[set].index); }

ImxCommStatuses ModbusTask::statuses() const { return {MB_ST_MESSAGE, MB_ST_NAME, MB_ST_UNKNOWN}; }

void ModbusTask::submit(const ImxCommRequest& r) {
    const Set& s = sets_[r.set];
    MbJob job;
    job.type = r.type;
    job.set = s.index;
    job.tag = r.tag;
    job.origin = r.origin;
    job.h = r.h;
    // Copied because the link's thread serves the job after this call has returned.
    if (r.type == MSG_WRITE) job.payload.assign(r.payload.begin(), r.payload.end());
    // A full queue is answered here, with the same error type serve() would use; the job has been
    // moved away, so the reply is built from `r`.
    if (!links_[s.link]->submit(std::move(job)))
        send_error(static_cast<uint16_t>((r.type + 1) | MSG_ERROR), r.tag, r.origin, MB_ST_BUSY);
}

// Called by the links' threads as well as by submit().
void ModbusTask::send_error(uint16_t type, TagRef tag, uint16_t origin, uint16_t status) {
    server_.send_error(type, tag, origin, status);
}

void ModbusTask::send(uint16_t type, TagRef tag, uint16_t origin, std::span<const uint8_t> data) {
    server_.send(type, tag, origin, data);
}

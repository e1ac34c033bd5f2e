/*
 * Runs a communication task between an IMX mailbox and Modbus servers. start() checks the
 * configuration, resolves the tags, registers the task and then builds lines, links and the task's
 * own thread, in that order. That thread takes messages from the mailbox, answers queries itself
 * and turns reads, writes and force-written block tags into jobs for the link of the data set's
 * server. Replies leave through send() and send_error(), which the links call as well, so both
 * share one mutex. The set tables are filled before the thread starts and then used by it alone,
 * without a lock. stop() undoes this in an order that keeps the task id valid for the last
 * replies.
 */
#include "modbus/modbus.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "describe/toml_read.h"
#include "imx/comm.h"
#include "modbus/line.h"
#include "modbus/link.h"
#include "modbus/modbus_file.h"

namespace {

// Largest data area a message can announce (its length is 16-bit).
constexpr size_t MAX_DATA = 0xFFFF;

// Packs station, tag type and tag index into separate bit ranges, so equal tags of different
// stations get different keys. Station 2 with type 1 and index 5 gives 0x200010005. Type and index
// must each fit 16 bits, or the ranges would overlap.
uint64_t route_key(uint8_t station, TagRef tag) {
    return (uint64_t{station} << 32) | (uint64_t{tag.type} << 16) | tag.index;
}

std::string tag_name_of(const MbDataSet& ds) { return ds.tag.empty() ? ds.name : ds.tag; }

}  // namespace

bool mb_is_bits(MbTable t) { return t == MbTable::coil || t == MbTable::discrete; }

const char* mb_table_name(MbTable t) {
    switch (t) {
    case MbTable::holding: return "holding";
    case MbTable::input: return "input";
    case MbTable::coil: return "coil";
    case MbTable::discrete: return "discrete";
    }
    // Reached only by a value outside the enumeration, since each named table returns from the
    // switch.
    return "holding";
}

bool mb_is_serial(const MbServer& s) { return !s.device.empty(); }

bool mb_baud_supported(uint32_t baud) {
    // The rates a Linux serial line takes and the protocol library sets;
    // any other it would quietly replace by 9600.
    static constexpr uint32_t RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    return std::find(std::begin(RATES), std::end(RATES), baud) != std::end(RATES);
}

// on_query() shifts this value into the top four bits of the answer's header word, so a result
// above 15 would not fit. Bit tables report 0 and registers report 2 bytes.
uint8_t mb_unit_size(const MbDataSet& ds) { return mb_is_bits(ds.table) ? 0 : 2; }

// Bits are numbered from the least significant one in both cases. The byte order flag applies to
// registers only and is left out when low_word_first is set. The result is ORed with the unit size
// in on_query(), so it must stay clear of the top four bits.
uint16_t mb_control(const MbDataSet& ds) {
    if (mb_is_bits(ds.table)) return CTL_BITS_FROM_LSB;
    return static_cast<uint16_t>(CTL_BITS_FROM_LSB | (ds.low_word_first ? 0 : CTL_MSB_FIRST));
}

// Returns at the first problem, with the task, server and data set named in front of it as far as
// they are known. start() calls it before touching the kernel, so a refused configuration leaves
// nothing to undo.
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
            // This limit holds for serial lines alone; a TCP server may carry any unit id its
            // 8-bit field can hold.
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
            // The set of names spans all servers of the task, not just one. on_query() finds a
            // data set by name alone, so a second one of the same name could never be reached.
            if (!names.insert(ds.name).second) return where + ": served twice";
            if (ds.count == 0) return where + ": no units";
            // The sum is the address just past the last unit, so 65536 itself is allowed: start
            // 65000 with 536 units ends at address 65535, while 537 units are refused.
            if (uint32_t{ds.start} + ds.count > 0x10000) return where + ": addresses beyond 65535";
            // Size of a message carrying the whole data set, header included. Registers take 2
            // bytes each plus 8: 32763 of them make 65534 bytes and pass, 32764 make 65536 and are
            // refused. Bits take one byte per eight, plus one for a remainder, plus 8; even 65535
            // bits need only 8200 bytes.
            const size_t data = mb_is_bits(ds.table) ? ds.count / 8u + 9u : size_t{ds.count} * 2 + 8;
            if (data > MAX_DATA) return where + ": too large for one message";
        }
    }
    return "";
}

// ---------------------------------------------------------------------------

ModbusTask::ModbusTask(KernelDirectory& kernel, MbConfig config) : kernel_(kernel), config_(std::move(config)) {}

ModbusTask::~ModbusTask() { stop(); }

const MbDataSet& ModbusTask::cfg_of(const Set& s) const {
    return config_.servers[s.link].data_sets[s.index];
}

// Can be called again after stop(), because the join there leaves the thread no longer joinable
// and the tables are rebuilt here. Each error return comes before the links and the thread exist,
// and registration is the last step that can fail.
std::string ModbusTask::start() {
    if (thread_.joinable()) return "Modbus task " + config_.task_name + " already started";
    if (std::string err = mb_check(config_); !err.empty()) return err;
    const std::string who = "Modbus task " + config_.task_name;
    if (std::string e = imx_comm_mailbox(kernel_, who, config_.mailbox, mailbox_); !e.empty()) return e;
    if (std::string e = imx_comm_mailbox(kernel_, who, config_.reply_mailbox, reply_); !e.empty()) return e;

    sets_.clear();
    learnt_.clear();
    // The mailbox takes position 0 and data set tags follow, so watched_[k] belongs to
    // watched_set_[k - 1]. run() relies on this offset to find the data set of a changed tag.
    watched_.assign(1, mailbox_);
    watched_set_.clear();
    std::vector<std::vector<TagRef>> link_tags(config_.servers.size());
    for (size_t l = 0; l < config_.servers.size(); ++l) {
        for (size_t i = 0; i < config_.servers[l].data_sets.size(); ++i) {
            const MbDataSet& ds = config_.servers[l].data_sets[i];
            auto tag = kernel_.find_tag(tag_name_of(ds));
            if (!tag) return who + ", data set " + ds.name + ": no tag " + tag_name_of(ds);
            Set s{l, i, *tag, false};
            const uint16_t type = kernel_.tag_type(*tag);
            // Only digital and analog tags can signal a read request by their value. Data sets
            // with other tag types are served through messages alone.
            s.watch = type == TT_DIGITAL || type == TT_ANALOG;
            if (s.watch) {
                watched_.push_back(*tag);
                watched_set_.push_back(sets_.size());
            }
            link_tags[l].push_back(*tag);
            sets_.push_back(s);
        }
    }
    // The waiting call and the clearing of changes take the number of tags as 16 bits; a longer
    // list would be cut short by the cast.
    if (watched_.size() > 0xFFFF) return who + ": too many tags to watch";

    // The links send their replies under this id, so it must be set before they start. The
    // clearing that follows skips position 0: messages already in the mailbox are still wanted,
    // and run() drains them first.
    id_ = imx_comm_register(config_.task_name.c_str(), config_.description.c_str());
    if (id_ < 0) return who + ": registration refused";
    // Changes made before the task existed are not requests to it.
    if (watched_.size() > 1) kn_clear_change(id_, watched_.data() + 1, static_cast<uint16_t>(watched_.size() - 1));

    // The links hold references to lines, so old links go before the lines they use.
    links_.clear();
    lines_.clear();
    std::map<std::string, MbLine*> serial_lines;
    for (size_t l = 0; l < config_.servers.size(); ++l) {
        const MbServer& server = config_.servers[l];
        // Servers naming the same device find the line made for the first of them. TCP servers
        // share the empty key, but the test below gives each a new line regardless. Two servers on
        // one device and one TCP server thus make two lines and three links.
        MbLine*& line = serial_lines[mb_is_serial(server) ? server.device : std::string()];
        if (!mb_is_serial(server) || !line) {
            lines_.push_back(std::make_unique<MbLine>(server));
            line = lines_.back().get();
        }
        links_.push_back(std::make_unique<MbLink>(*this, server, *line));
        links_.back()->start(std::move(link_tags[l]), config_.station);
    }
    stop_ = false;
    {
        // From here on stop() may signal and deregister the id. The flag is set before the thread
        // starts, so the thread can be woken as soon as it runs.
        std::lock_guard lk(signal_mutex_);
        registered_ = true;
    }
    thread_ = std::thread(&ModbusTask::run, this);
    return "";
}

// The task's thread is joined first, so no job is submitted to a link that is being stopped. The
// links end before the task is deregistered, because their replies use its id. A second call finds
// no joinable thread and registered_ false, so it deregisters nothing twice.
void ModbusTask::stop() {
    {
        // Task ids are reused: signal only while the id is still this task's.
        std::lock_guard lk(signal_mutex_);
        stop_ = true;
        if (registered_) kernel_.raise_signal(id_, MB_WAKE_SIGNAL);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& l : lines_) l->stop();
    for (auto& l : links_) l->stop();
    std::lock_guard lk(signal_mutex_);
    if (registered_) {
        kn_exit_task(id_);
        registered_ = false;
    }
}

void ModbusTask::run() {
    // Messages that arrived before the first wait are handled here, without depending on a new
    // change of the mailbox to report them.
    drain_mailbox();
    const auto n = static_cast<uint16_t>(watched_.size());
    ImxCommWait waits;
    while (!stop_) {
        uint32_t pos = 0;
        TagValue value{};
        int rc = waits.wait(id_, watched_.data(), n, &pos, &value);
        if (stop_) break;
        if (rc == 0) {
            // Position 0 is the mailbox; another position is a data set tag. A value of zero is
            // ignored, so resetting the tag does not ask for another read.
            if (pos == 0) {
                drain_mailbox();
            } else if (pos < n && val_i16(value.bytes) != 0) {
                // The task on this station force-writes the block tag to ask for a read.
                const Set& s = sets_[watched_set_[pos - 1]];
                const MbDataSet& ds = cfg_of(s);
                MbJob job;
                job.type = MSG_READ;
                job.set = s.index;
                job.tag = s.tag;
                job.origin = config_.station;
                // Asks for the whole data set: all its units from its configured start, with no
                // bit field selected.
                job.h = DataHeader{0, ds.count, ds.start, BIT_DESC_WHOLE};
                if (!links_[s.link]->submit(std::move(job)))
                    send_error(MSG_READ_ERROR, s.tag, config_.station, MB_ST_BUSY);
            }
        } else {
            int err = kn_last_error(id_);
            // Stop and task errors end the thread. An interruption has its signal fetched, after
            // which the loop looks at stop_ again; a wait that ends without a change simply starts
            // over.
            if (err == KN_ERR_STOP || err == KN_ERR_TASK) break;
            if (err == KN_ERR_INTERRUPTED) kn_get_signal(id_);
            else if (err != KN_ERR_NO_CHANGE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no busy loop on a failing wait
        }
        // Asked after each round, whatever ended the wait, so that mailbox traffic is also served
        // while data set tags keep changing or waits fail.
        if (waits.take_mailbox(id_, mailbox_)) drain_mailbox();
    }
}

void ModbusTask::drain_mailbox() {
    MbxMessage rec{};
    std::span<const uint8_t> data;
    while (!stop_ && imx_comm_take(id_, mailbox_, rx_, rec, data)) handle(rec, data);
}

// Pairs learnt from queries come first, because a tag from another station may equal an unrelated
// tag here. The fallback compares with the data sets' own tags and ignores the station; if two
// data sets share a tag, the first configured wins. Null means the tag is unknown.
ModbusTask::Set* ModbusTask::find_set(uint8_t station, TagRef tag) {
    const uint64_t key = route_key(station, tag);
    for (const auto& [k, i] : learnt_)
        if (k == key) return &sets_[i];
    for (auto& s : sets_)
        if (s.tag == tag) return &s;
    return nullptr;
}

void ModbusTask::handle(const MbxMessage& rec, std::span<const uint8_t> data) {
    const uint16_t type = rec.type & MSG_TYPE_MASK;
    // Replies and receive messages are not meant for a communication task.
    if (type != MSG_QUERY && type != MSG_READ && type != MSG_WRITE) return;
    // Too short for a header, so only the record can be used for the reply. The error type is the
    // request type plus one with the error flag. A known tag from another station is replaced by
    // the data set's own tag, as in on_request().
    if (data.size() < DATA_HEADER_SIZE) {
        const auto station = static_cast<uint8_t>(rec.type >> 8);
        Set* s = find_set(station, rec.tag);
        send_error(static_cast<uint16_t>((type + 1) | MSG_ERROR), s && station != config_.station ? s->tag : rec.tag,
                   rec.origin, MB_ST_MESSAGE);
        return;
    }
    if (type == MSG_QUERY) on_query(rec, data);
    else on_request(type, rec, data);
}

void ModbusTask::on_query(const MbxMessage& rec, std::span<const uint8_t> data) {
    const DataHeader h = imx_comm_header(rec, data);
    const auto payload = data.subspan(DATA_HEADER_SIZE);
    // For a query the unit count is the length of the name in bytes. It comes from the message, so
    // it is checked against the bytes received before the name is read.
    if (h.unit_count > payload.size()) {
        send_error(MSG_QUERY_ERROR, rec.tag, rec.origin, MB_ST_MESSAGE);
        return;
    }
    std::string_view name(reinterpret_cast<const char*>(payload.data()), h.unit_count);
    // The name may be padded: a count of 8 with four letters followed by zero bytes still matches
    // a four-letter data set.
    if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    auto it = std::find_if(sets_.begin(), sets_.end(), [&](const Set& s) { return cfg_of(s).name == name; });
    if (it == sets_.end()) {
        send_error(MSG_QUERY_ERROR, rec.tag, rec.origin, MB_ST_NAME);
        return;
    }
    const auto station = static_cast<uint8_t>(rec.type >> 8);
    const size_t index = static_cast<size_t>(it - sets_.begin());
    // Remembers which data set this station means by the tag, for its later reads and writes. A
    // repeated query replaces the entry, so a key occurs once and the list does not grow with each
    // restart of the asker.
    const uint64_t key = route_key(station, rec.tag);
    auto known = std::find_if(learnt_.begin(), learnt_.end(), [&](const auto& e) { return e.first == key; });
    if (known == learnt_.end()) learnt_.emplace_back(key, index);
    else known->second = index;
    links_[it->link]->answered(it->index);

    const MbDataSet& ds = cfg_of(*it);
    std::vector<uint8_t> out(DATA_HEADER_SIZE + ds.name.size());
    // The header word joins unit size, control bits and format flag. For registers the size part
    // is 2 << 12, or 0x2000; for bits it is 0. Count and start describe the full data set, and its
    // name follows without a closing zero.
    hdr_put(out.data(), DataHeader{static_cast<uint16_t>((mb_unit_size(ds) << 12) | mb_control(ds) | HDR_FORMAT),
                                   ds.count, ds.start, BIT_DESC_WHOLE});
    std::memcpy(out.data() + DATA_HEADER_SIZE, ds.name.data(), ds.name.size());
    // On the task's station the block tag the query carried identifies the
    // data set; from another station this task's own tag does.
    send(MSG_ANSWER, station == config_.station ? rec.tag : it->tag, rec.origin, out);
}

// Resolves only the tag; the header's range goes to the link as received. Success sends nothing
// from here, since the reply comes from the link once the job is done.
void ModbusTask::on_request(uint16_t type, const MbxMessage& rec, std::span<const uint8_t> data) {
    const auto station = static_cast<uint8_t>(rec.type >> 8);
    const uint16_t error_type = static_cast<uint16_t>((type + 1) | MSG_ERROR);
    Set* s = find_set(station, rec.tag);
    if (!s) {
        send_error(error_type, rec.tag, rec.origin, MB_ST_UNKNOWN);
        return;
    }
    MbJob job;
    job.type = type;
    job.set = s->index;
    job.tag = station == config_.station ? rec.tag : s->tag;
    job.origin = rec.origin;
    job.h = imx_comm_header(rec, data);
    // The link runs the job later on its own thread, so the payload is copied out of the received
    // data, which the job does not own.
    if (type == MSG_WRITE) job.payload.assign(data.begin() + DATA_HEADER_SIZE, data.end());
    // Copied because the job is moved into submit() and can no longer be read if the queue turns
    // out to be full.
    const TagRef tag = job.tag;
    if (!links_[s->link]->submit(std::move(job))) send_error(error_type, tag, rec.origin, MB_ST_BUSY);
}

void ModbusTask::send_error(uint16_t type, TagRef tag, uint16_t origin, uint16_t status) {
    std::lock_guard lk(send_mutex_);
    imx_comm_send_error(id_, reply_, config_.station, type, tag, origin, status);
}

void ModbusTask::send(uint16_t type, TagRef tag, uint16_t origin, std::span<const uint8_t> data) {
    std::lock_guard lk(send_mutex_);
    // A full or vanished mailbox drops the reply, as a device link would.
    imx_comm_send(id_, reply_, config_.station, type, tag, origin, data);
}

// ---------------------------------------------------------------------------

std::string ModbusSet::add(MbConfig config) {
    for (const auto& t : tasks_)
        if (t->config().task_name == config.task_name) return "Modbus task " + config.task_name + " defined twice";
    // The task joins the list only once it runs. If start() fails, the object is destroyed here
    // and its destructor cleans up.
    auto t = std::make_unique<ModbusTask>(kernel_, std::move(config));
    if (std::string err = t->start(); !err.empty()) return err;
    tasks_.push_back(std::move(t));
    return "";
}

std::string ModbusSet::start_app(const std::string& flapp) {
    namespace fs = std::filesystem;
    const fs::path file = fs::path(flapp) / MB_FILE;
    // As with the partners: a Modbus file that is there but cannot be read
    // must not leave the application without its Modbus tasks.
    std::string unreadable;
    if (flapp.empty() || !TomlReader::present(file.string(), &unreadable)) return "";
    if (!unreadable.empty()) return "cannot read the Modbus file " + file.string() + ": " + unreadable;
    std::vector<MbConfig> configs;
    std::vector<std::string> errors;
    // The whole file is read, and its errors gathered, before the first task starts, so a bad file
    // starts none.
    if (!mb_file_read(file.string(), configs, errors)) {
        std::string text = "bad Modbus file " + file.string() + ":";
        for (const auto& e : errors) text += "\n  " + e;
        return text;
    }
    for (auto& c : configs) {
        if (std::string why = add(std::move(c)); !why.empty()) {
            // A task that fails to start takes down those started before it, including tasks added
            // to this set by other calls.
            stop();
            return "Modbus file " + file.string() + ": " + why;
        }
    }
    return "";
}

// Also run by the destructor. The tasks stay in the list, which is harmless because stopping one
// twice has no further effect.
void ModbusSet::stop() {
    for (auto& t : tasks_) t->stop();
}

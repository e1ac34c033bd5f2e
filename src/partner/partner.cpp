/*
 * Runs a partner task that plays a device: it keeps data sets in memory and answers the queries,
 * reads and writes that arrive in its mailbox. A serve thread waits on the mailbox and the watched
 * tags, handles requests and runs the timers. A second thread sleeps until the next timer is due
 * and then signals the first one out of its kernel wait. mem_mutex_ guards the device memory, the
 * answered flags and the forced errors, which other threads reach through the public methods.
 * alarm_mutex_ guards the next due time and the registration. The list of data sets is built in
 * start, before the threads exist.
 */
#include "partner/partner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "conv/records.h"
#include "imx/comm.h"
#include "imx/records.h"
#include "partner/memory.h"

using namespace partner_detail;

namespace {

// A data set without a tag of its own uses the tag that bears its name.
std::string tag_name_of(const PartnerDataSet& ds) { return ds.tag.empty() ? ds.name : ds.tag; }

}  // namespace

// ---------------------------------------------------------------------------
// The partner task
// ---------------------------------------------------------------------------

Partner::Partner(KernelDirectory& kernel, PartnerConfig config) : kernel_(kernel), config_(std::move(config)) {}

// Both threads work on this object, so they must be joined before its members go.
Partner::~Partner() { stop(); }

bool Partner::running() const { return running_.load(); }

std::string Partner::start() {
    // Stays true after the serve thread has ended by itself, until stop has joined it.
    if (thread_.joinable()) return "partner " + config_.task_name + " already started";
    // Checked before anything is registered. It also lets the loop below ignore what partner_put
    // returns, as the same values were tried there.
    if (std::string err = partner_check(config_); !err.empty()) return err;
    const std::string who = "partner " + config_.task_name;

    if (std::string e = imx_comm_mailbox(kernel_, who, config_.mailbox, mailbox_); !e.empty()) return e;
    if (std::string e = imx_comm_mailbox(kernel_, who, config_.reply_mailbox, reply_); !e.empty()) return e;

    sets_.clear();
    learnt_.clear();
    // Entry 0 is the mailbox and the block tags follow. The tag at position p belongs to
    // sets_[watched_set_[p - 1]], because watched_set_ has no entry for the mailbox.
    watched_.assign(1, mailbox_);
    watched_set_.clear();
    const auto now = Clock::now();
    for (const auto& cfg : config_.data_sets) {
        Set s;
        s.cfg = cfg;
        auto tag = kernel_.find_tag(tag_name_of(cfg));
        if (!tag) return who + ", data set " + cfg.name + ": no tag " + tag_name_of(cfg);
        s.tag = *tag;
        uint16_t type = kernel_.tag_type(s.tag);
        // Data sets on tags of other types are served through the mailbox but not waited on.
        s.watch = type == TT_DIGITAL || type == TT_ANALOG;
        s.mem.assign(partner_memory_size(cfg), 0);
        for (const auto& v : cfg.initial) partner_put(cfg, s.mem, v);
        if (cfg.receive_interval_ms) s.next_receive = now + std::chrono::milliseconds(cfg.receive_interval_ms);
        // A period of 0 is kept as the latest possible time, so the timers skip this dynamic and
        // step_dynamics alone moves it.
        for (const auto& d : cfg.dynamics)
            s.next_dynamic.push_back(d.period_ms ? now + std::chrono::milliseconds(d.period_ms) : Clock::time_point::max());
        sets_.push_back(std::move(s));
    }
    for (size_t i = 0; i < sets_.size(); ++i)
        if (sets_[i].watch) {
            watched_.push_back(sets_[i].tag);
            watched_set_.push_back(i);
        }
    // The wait takes the number of tags as 16 bits.
    if (watched_.size() > 0xFFFF) return who + ": too many tags to watch";

    id_ = imx_comm_register(config_.task_name.c_str(), config_.description.c_str());
    if (id_ < 0) return who + ": registration refused";
    // Changes made before the partner existed are not requests to it.
    if (watched_.size() > 1)
        kn_clear_change(id_, watched_.data() + 1, static_cast<uint16_t>(watched_.size() - 1));

    // All of this must be set before the threads start. run clears running_ at its end, so setting
    // it afterwards could overwrite that and show a finished partner as running.
    stop_ = false;
    registered_ = true;
    alarm_due_ = Clock::time_point::max();
    running_ = true;
    thread_ = std::thread(&Partner::run, this);
    alarm_thread_ = std::thread(&Partner::alarm, this);
    return "";
}

// Ends both threads and waits for them. The signal gets the serve thread out of its kernel wait,
// the notification gets the alarm thread or a delayed reply out of theirs.
void Partner::stop() {
    {
        // Task ids are reused: signal only while the id is still the partner's.
        std::lock_guard lk(alarm_mutex_);
        // Set under the mutex, so that a thread about to wait on alarm_cv_ either sees it or gets
        // the notification.
        stop_ = true;
        if (registered_) kernel_.raise_signal(id_, PARTNER_WAKE_SIGNAL);
    }
    alarm_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (alarm_thread_.joinable()) alarm_thread_.join();
}

// Body of the alarm thread: it turns the time published by run_timers into a signal for the serve
// thread. After each wait it starts over and reads the time again, since that may have moved and a
// wakeup may be spurious.
void Partner::alarm() {
    std::unique_lock lk(alarm_mutex_);
    while (!stop_) {
        const auto due = alarm_due_;
        if (due == Clock::time_point::max()) {
            alarm_cv_.wait(lk);
            continue;
        }
        if (Clock::now() < due) {
            alarm_cv_.wait_until(lk, due);
            continue;
        }
        // The serve thread publishes the next time after it ran its timers.
        alarm_due_ = Clock::time_point::max();
        // Raised with the mutex held, so run cannot give the id back in between.
        if (registered_) kernel_.raise_signal(id_, PARTNER_WAKE_SIGNAL);
    }
}

void Partner::run() {
    // Takes what already waits in the mailbox. The timer run that follows also publishes the first
    // due time, without which the alarm thread would have nothing to wait for.
    drain_mailbox();
    run_timers();
    const auto n = static_cast<uint16_t>(watched_.size());
    ImxCommWait waits;
    while (!stop_) {
        uint32_t pos = 0;
        TagValue value{};
        int rc = waits.wait(id_, watched_.data(), n, &pos, &value);
        if (stop_) break;
        if (rc == 0) {
            if (pos == 0) {
                drain_mailbox();
            } else if (pos < n && val_i16(value.bytes) != 0) {
                // The task on this station force-writes the block tag to ask for a read.
                Set& s = sets_[watched_set_[pos - 1]];
                // A read without a message: there is no header to name a range, so the whole data
                // set goes to the partner's own station, with the same injected errors and delay
                // as in on_read.
                ++served_;
                const uint16_t origin = config_.station;
                if (auto status = inject_error(s)) send_error(MSG_READ_ERROR, s.tag, origin, *status);
                else if (link_delay(s.cfg.reply_delay_ms))
                    send_data(s, MSG_READ_DATA, s.tag, origin, s.cfg.start, s.cfg.unit_count);
            }
        } else {
            // Apart from a stop, a failed wait falls through to the mailbox and the timers below;
            // this is how the alarm thread's signal gets the timers run.
            int err = kn_last_error(id_);
            if (err == KN_ERR_STOP) break;
            // A registration the kernel lost (a server restarted without its
            // data) comes back with the heartbeat: wait for it.
            if (err == KN_ERR_TASK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            else if (err == KN_ERR_INTERRUPTED) kn_get_signal(id_);
            else if (err != KN_ERR_NO_CHANGE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no busy loop on a failing wait
        }
        if (waits.take_mailbox(id_, mailbox_)) drain_mailbox();
        run_timers();
    }
    {
        // The id is given back and registered_ cleared in one locked step, so neither stop nor
        // alarm can signal a task that got the same id afterwards. Setting stop_ also ends the
        // alarm thread when the kernel stopped this task.
        std::lock_guard lk(alarm_mutex_);
        kn_exit_task(id_);
        registered_ = false;
        stop_ = true;
    }
    alarm_cv_.notify_all();
    running_ = false;
}

// Runs what is due and publishes the earliest time that remains. Called on the serve thread after
// each wait and after each request.
void Partner::run_timers() {
    const auto now = Clock::now();
    auto earliest = Clock::time_point::max();
    const auto unix_now = static_cast<int64_t>(std::time(nullptr));
    for (auto& s : sets_) {
        for (size_t i = 0; i < s.cfg.dynamics.size(); ++i) {
            const auto& d = s.cfg.dynamics[i];
            auto& next = s.next_dynamic[i];
            if (next == Clock::time_point::max()) continue;
            if (now >= next) {
                {
                    // Held for the step alone, as send_data below takes the same mutex itself.
                    std::lock_guard lk(mem_mutex_);
                    partner_step(s.cfg, s.mem, d, unix_now);
                }
                // Adding the period keeps the original beat; when that is already past, the missed
                // steps are dropped. With period 100 and due time 1000, a run at 1030 gives 1100,
                // a run at 1250 gives 1350.
                next += std::chrono::milliseconds(d.period_ms);
                if (next <= now) next = now + std::chrono::milliseconds(d.period_ms);
            }
            earliest = std::min(earliest, next);
        }
        if (s.cfg.receive_interval_ms) {
            const auto period = std::chrono::milliseconds(s.cfg.receive_interval_ms);
            if (now >= s.next_receive) {
                // Until the task has asked for the data set it cannot route the data.
                if (s.answered) send_data(s, MSG_RECEIVE, s.tag, config_.station, s.cfg.start, s.cfg.unit_count);
                // Moves on even when nothing was sent, so no backlog builds up before the first
                // query.
                s.next_receive += period;
                if (s.next_receive <= now) s.next_receive = now + period;
            }
            earliest = std::min(earliest, s.next_receive);
        }
    }
    {
        std::lock_guard lk(alarm_mutex_);
        // The alarm thread may be sleeping towards an older time; the notification makes it read
        // this one.
        alarm_due_ = earliest;
    }
    alarm_cv_.notify_all();
}

// Waits before a reply and returns false when the partner is stopping, in which case the callers
// send nothing. The serve thread itself waits here, so other requests and timers are held up too.
// The predicate ignores notifications that are not a stop.
bool Partner::link_delay(uint32_t ms) {
    if (ms == 0) return !stop_;
    std::unique_lock lk(alarm_mutex_);
    alarm_cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
    return !stop_;
}

void Partner::drain_mailbox() {
    MbxMessage rec{};
    std::span<const uint8_t> data;
    // The memory's timers and receive messages go on while requests keep
    // coming (a mailbox that never empties would hold them back for good).
    while (!stop_ && imx_comm_take(id_, mailbox_, rx_, rec, data)) {
        handle(rec, data);
        run_timers();
    }
}

// Finds the data set a request means: first by what was learnt for this station and tag, then by
// the partner's own tag, last by the name of the tag. Returns null when none of these fits.
Partner::Set* Partner::find_set(uint8_t station, TagRef tag) {
    // Station, tag type and index in one number: station 2, type 1, index 5 give 0x200010005.
    const uint64_t key = (uint64_t{station} << 32) | (uint64_t{tag.type} << 16) | tag.index;
    auto it = learnt_.find(key);
    if (it != learnt_.end()) return &sets_[it->second];
    for (auto& s : sets_)
        if (s.tag == tag) return &s;
    // A request that waited in the mailbox while the partner was away names
    // the task's tag, which a query would have told: the data set of that
    // name is the one (the task queries a data set by its block tag's name).
    const std::string name = kernel_.tag_name(tag);
    if (name.empty()) return nullptr;
    for (auto& s : sets_) {
        if (s.cfg.name != name) continue;
        // Remembered as an index into sets_, so the next request with this tag is found at once.
        learnt_[key] = static_cast<size_t>(&s - sets_.data());
        std::lock_guard lk(mem_mutex_);
        // The task knows the data set: its receive messages can go.
        s.answered = true;
        return &s;
    }
    return nullptr;
}

// partner_check refuses duplicate names, so the first match is the one.
Partner::Set* Partner::find_name(std::string_view name) {
    for (auto& s : sets_)
        if (s.cfg.name == name) return &s;
    return nullptr;
}

const Partner::Set* Partner::find_name(std::string_view name) const {
    for (const auto& s : sets_)
        if (s.cfg.name == name) return &s;
    return nullptr;
}

// Decides whether a read or write is to fail, and with which status. Errors ordered by fail_next
// go first and do not count towards the regular ones.
std::optional<uint16_t> Partner::inject_error(Set& s) {
    {
        std::lock_guard lk(mem_mutex_);
        if (s.fail_count > 0) {
            --s.fail_count;
            return s.fail_status;
        }
    }
    // With error_every at 3, requests 3, 6 and 9 fail. The counter needs no lock, as it is touched
    // by the serve thread alone.
    if (s.cfg.error_every == 0 || ++s.requests % s.cfg.error_every != 0) return std::nullopt;
    return s.cfg.error_status;
}

// Entry for each message taken from the mailbox. The low part of the type names the request, its
// high byte the sending station.
void Partner::handle(MbxMessage& rec, std::span<const uint8_t> data) {
    const uint16_t type = rec.type & MSG_TYPE_MASK;
    // Replies and receive messages are not meant for a partner; drop them.
    if (type != MSG_QUERY && type != MSG_READ && type != MSG_WRITE) return;
    ++served_;
    const auto station = static_cast<uint8_t>(rec.type >> 8);
    // The handlers below cut the header off the data, so a shorter message must be answered here.
    if (data.size() < DATA_HEADER_SIZE) {
        Set* s = find_set(station, rec.tag);
        // The error reply of a request is its reply's type with the error bit.
        send_error(static_cast<uint16_t>((type + 1) | MSG_ERROR), s && station != config_.station ? s->tag : rec.tag, rec.origin, PARTNER_ERR_MESSAGE);
        return;
    }
    if (type == MSG_QUERY) on_query(rec, data);
    else if (type == MSG_READ) on_read(rec, data);
    else on_write(rec, data);
}


// Answers which data set bears a name, and links the asking station's tag to it for the reads and
// writes that follow.
void Partner::on_query(const MbxMessage& rec, std::span<const uint8_t> data) {
    const DataHeader h = imx_comm_header(rec, data);
    const auto payload = data.subspan(DATA_HEADER_SIZE);
    // In a query the unit count is the length of the name, which must lie inside the message.
    if (h.unit_count > payload.size()) {
        send_error(MSG_QUERY_ERROR, rec.tag, rec.origin, PARTNER_ERR_MESSAGE);
        return;
    }
    std::string_view name(reinterpret_cast<const char*>(payload.data()), h.unit_count);
    // A name padded with zeros ends at the first of them.
    if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    Set* s = find_name(name);
    if (!s) {
        send_error(MSG_QUERY_ERROR, rec.tag, rec.origin, PARTNER_ERR_NAME);
        return;
    }
    const auto station = static_cast<uint8_t>(rec.type >> 8);
    // The same key as in find_set; a repeated query replaces the older link.
    learnt_[(uint64_t{station} << 32) | (uint64_t{rec.tag.type} << 16) | rec.tag.index] =
        static_cast<size_t>(s - sets_.data());
    {
        std::lock_guard lk(mem_mutex_);
        // From now on receive messages for this data set may go out.
        s->answered = true;
    }

    const auto& cfg = s->cfg;
    std::vector<uint8_t> out(DATA_HEADER_SIZE + cfg.name.size());
    // Describes the whole data set, with the unit size in the top four bits: size 2 gives 0x2000
    // before the flags are added.
    hdr_put(out.data(), DataHeader{static_cast<uint16_t>((cfg.unit_size << 12) | cfg.control | HDR_FORMAT),
                                   cfg.unit_count, cfg.start, BIT_DESC_WHOLE});
    std::memcpy(out.data() + DATA_HEADER_SIZE, cfg.name.data(), cfg.name.size());
    // On the task's station the block tag the query carried identifies the
    // data set; from another station the partner's own tag does.
    send(MSG_ANSWER, station == config_.station ? rec.tag : s->tag, rec.origin, out);
}

void Partner::on_read(const MbxMessage& rec, std::span<const uint8_t> data) {
    const auto station = static_cast<uint8_t>(rec.type >> 8);
    Set* s = find_set(station, rec.tag);
    if (!s) {
        send_error(MSG_READ_ERROR, rec.tag, rec.origin, PARTNER_ERR_UNKNOWN);
        return;
    }
    // Replies bear the tag by which the receiver knows the data set, chosen as in on_query.
    const TagRef tag = station == config_.station ? rec.tag : s->tag;
    // Comes before the range check, so a read with a bad range also uses up an injected error.
    if (auto status = inject_error(*s)) {
        send_error(MSG_READ_ERROR, tag, rec.origin, *status);
        return;
    }
    const DataHeader h = imx_comm_header(rec, data);
    // Summed in 32 bits so that it cannot wrap. For 10 units from 100, a read of 3 units from 108
    // ends at 111, past 110, and is refused.
    if (h.start < s->cfg.start || uint32_t{h.start} + h.unit_count > uint32_t{s->cfg.start} + s->cfg.unit_count) {
        send_error(MSG_READ_ERROR, tag, rec.origin, PARTNER_ERR_RANGE);
        return;
    }
    if (link_delay(s->cfg.reply_delay_ms)) send_data(*s, MSG_READ_DATA, tag, rec.origin, h.start, h.unit_count);
}


// Stores whole units or a bit field and confirms with a header alone. Each check comes before the
// first change to the memory, so a write answered with an error has altered nothing.
void Partner::on_write(const MbxMessage& rec, std::span<const uint8_t> data) {
    const auto station = static_cast<uint8_t>(rec.type >> 8);
    Set* s = find_set(station, rec.tag);
    if (!s) {
        send_error(MSG_WRITE_ERROR, rec.tag, rec.origin, PARTNER_ERR_UNKNOWN);
        return;
    }
    const TagRef tag = station == config_.station ? rec.tag : s->tag;
    if (auto status = inject_error(*s)) {
        send_error(MSG_WRITE_ERROR, tag, rec.origin, *status);
        return;
    }
    const DataHeader h = imx_comm_header(rec, data);
    const auto& cfg = s->cfg;
    if (h.start < cfg.start || uint32_t{h.start} + h.unit_count > uint32_t{cfg.start} + cfg.unit_count) {
        send_error(MSG_WRITE_ERROR, tag, rec.origin, PARTNER_ERR_RANGE);
        return;
    }
    // Units of another size than the device's cannot be placed.
    if (ctl_unit_size(h.control) != cfg.unit_size) {
        send_error(MSG_WRITE_ERROR, tag, rec.origin, PARTNER_ERR_MESSAGE);
        return;
    }
    const auto payload = data.subspan(DATA_HEADER_SIZE);
    const unsigned u = cfg.unit_size;
    // The first unit written, counted from the start of the data set.
    const size_t rel = static_cast<uint16_t>(h.start - cfg.start);
    const ImxField f = imx_field_of(h.bit_desc);
    {
        std::lock_guard lk(mem_mutex_);
        // Whole units. For bit units the field descriptor plays no part.
        if (u == 0 || f.width == 0) {
            const size_t need = u == 0 ? (size_t{h.unit_count} + 7) / 8 : size_t{u} * h.unit_count;
            if (payload.size() < need) {
                send_error(MSG_WRITE_ERROR, tag, rec.origin, PARTNER_ERR_MESSAGE);
                return;
            }
            if (u == 0) {
                // The payload keeps the data set's bit grid, hence rel as its last argument: with
                // rel 3 and bits from the least significant end, unit 0 is mask 0x08 and unit 5
                // mask 0x01, both in the first byte.
                for (size_t i = 0; i < h.unit_count; ++i)
                    put_area_bit(s->mem, cfg.control, rel + i, get_area_bit(payload, cfg.control, i, rel));
            } else {
                // Copied byte for byte without reordering, so the units must come in the device's
                // own byte order.
                std::memcpy(s->mem.data() + rel * u, payload.data(), need);
            }
        } else if (h.unit_count != 0) {
            // A field inside a group of units, taken as one number.
            const size_t group = size_t{u} * h.unit_count;
            const unsigned bits = static_cast<unsigned>(group * 8);
            // Stays 0, and the write is refused, when the group exceeds the 8 bytes of a 64-bit
            // number or the field reaches beyond the group.
            uint64_t mask = 0;
            if (group <= 8) {
                // A single bit follows the device's numbering; a wider field counts from the least
                // significant bit, so position 4 and width 3 give 0x70. Width 64 is handled apart
                // because a shift by 64 is undefined.
                if (f.single_bit) mask = unit_bit(cfg.control, bits, static_cast<int>(f.pos));
                else if (f.pos + f.width <= bits) mask = (f.width == 64 ? ~uint64_t{0} : (uint64_t{1} << f.width) - 1) << f.pos;
            }
            if (mask == 0) {
                send_error(MSG_WRITE_ERROR, tag, rec.origin, PARTNER_ERR_FIELD);
                return;
            }
            // Message and memory may differ in byte order, so each is read in its own.
            const bool payload_msb = msb_first(h.control);
            const bool mem_msb = msb_first(cfg.control);
            uint64_t cur = load(s->mem, rel * u, static_cast<unsigned>(group), mem_msb);
            if (h.control & CTL_FIELD_WRITE) {
                // The units as the device holds them; only the field's bits count.
                if (payload.size() < group) {
                    send_error(MSG_WRITE_ERROR, tag, rec.origin, PARTNER_ERR_MESSAGE);
                    return;
                }
                const uint64_t p = load(payload, 0, static_cast<unsigned>(group), payload_msb);
                // With mask 0x0070, memory 0x1234 and payload 0x0050 give 0x1254.
                cur = (cur & ~mask) | (p & mask);
            } else {
                // The field's value as a number one unit wide (a double for
                // 8-byte units), to be moved into the field.
                if (payload.size() < u) {
                    send_error(MSG_WRITE_ERROR, tag, rec.origin, PARTNER_ERR_MESSAGE);
                    return;
                }
                uint64_t value = load(payload, 0, u, payload_msb);
                if (u == 8) {
                    double d;
                    std::memcpy(&d, &value, 8);
                    // The double is rounded to the integer that goes into the field.
                    value = static_cast<uint64_t>(to_int(d));
                }
                // Bits beyond the field are cut off: at position 4 and width 3, value 5 gives 0x50
                // and value 9 gives 0x10. The test of the position keeps the shift below 64.
                if (f.single_bit) cur = value != 0 ? (cur | mask) : (cur & ~mask);
                else cur = (cur & ~mask) | ((f.pos < 64 ? value << f.pos : 0) & mask);
            }
            store(s->mem, rel * u, static_cast<unsigned>(group), mem_msb, cur);
        }
    }
    uint8_t out[DATA_HEADER_SIZE];
    // Repeats the range and the field of the request. A field write of zero units changes nothing
    // and is confirmed as well.
    hdr_put(out, DataHeader{static_cast<uint16_t>((u << 12) | cfg.control | HDR_FORMAT), h.unit_count, h.start,
                            h.bit_desc});
    send(MSG_WRITE_DONE, tag, rec.origin, out);
}

// Sends units as a read reply or a receive message. It does not check the range, so the caller
// must pass one inside the data set.
void Partner::send_data(Set& s, uint16_t type, TagRef tag, uint16_t origin, uint16_t start, uint16_t count) {
    const auto& cfg = s.cfg;
    const unsigned u = cfg.unit_size;
    // For bit units there is always one byte more than the full ones: 8 units take 2 bytes.
    const size_t bytes = u == 0 ? size_t{count} / 8 + 1 : size_t{u} * count;
    std::vector<uint8_t> out(DATA_HEADER_SIZE + bytes, 0);
    hdr_put(out.data(), DataHeader{static_cast<uint16_t>((u << 12) | cfg.control | HDR_FORMAT), count, start,
                                   BIT_DESC_WHOLE});
    const size_t rel = static_cast<uint16_t>(start - cfg.start);
    {
        // Covers the copy alone, so the message shows one state of the memory and is sent without
        // holding up others.
        std::lock_guard lk(mem_mutex_);
        auto payload = std::span<uint8_t>(out).subspan(DATA_HEADER_SIZE);
        if (u == 0) {
            // The memory is indexed from rel with grid 0, the payload from 0 with grid rel, so a
            // unit keeps its bit position within the byte.
            for (size_t i = 0; i < count; ++i)
                put_area_bit(payload, cfg.control, i, get_area_bit(s.mem, cfg.control, rel + i), rel);
        } else {
            std::memcpy(payload.data(), s.mem.data() + rel * u, bytes);
        }
    }
    send(type, tag, origin, out);
}

void Partner::send_error(uint16_t type, TagRef tag, uint16_t origin, uint16_t status) {
    imx_comm_send_error(id_, reply_, config_.station, type, tag, origin, status);
}

void Partner::send(uint16_t type, TagRef tag, uint16_t origin, std::span<const uint8_t> data) {
    // A full or vanished mailbox drops the reply, as a device link would.
    imx_comm_send(id_, reply_, config_.station, type, tag, origin, data);
}

// Copies a range of units for a caller on another thread. Bit units come as one byte each, 0 or 1;
// others as raw bytes in device order. Gives nullopt for an unknown data set or a range outside
// it.
std::optional<std::vector<uint8_t>> Partner::memory(std::string_view dataset, uint16_t start, uint16_t count) const {
    const Set* s = find_name(dataset);
    if (!s) return std::nullopt;
    const auto& cfg = s->cfg;
    if (start < cfg.start || uint32_t{start} + count > uint32_t{cfg.start} + cfg.unit_count) return std::nullopt;
    const size_t rel = static_cast<uint16_t>(start - cfg.start);
    std::lock_guard lk(mem_mutex_);
    if (cfg.unit_size == 0) {
        std::vector<uint8_t> out(count);
        for (size_t i = 0; i < count; ++i) out[i] = get_area_bit(s->mem, cfg.control, rel + i) ? 1 : 0;
        return out;
    }
    const size_t off = rel * cfg.unit_size;
    return std::vector<uint8_t>(s->mem.begin() + static_cast<ptrdiff_t>(off),
                                s->mem.begin() + static_cast<ptrdiff_t>(off + size_t{count} * cfg.unit_size));
}

int Partner::set_value(std::string_view dataset, const PartnerValue& v) {
    Set* s = find_name(dataset);
    if (!s) return PARTNER_ERR_UNKNOWN;
    std::lock_guard lk(mem_mutex_);
    return partner_put(s->cfg, s->mem, v);
}

std::optional<double> Partner::value(std::string_view dataset, uint16_t address, uint16_t data_type,
                                     uint16_t bit) const {
    const Set* s = find_name(dataset);
    if (!s) return std::nullopt;
    std::lock_guard lk(mem_mutex_);
    return partner_get(s->cfg, s->mem, address, data_type, bit);
}

// Overwrites memory with raw bytes, in the form that memory returns them. A partly filled last
// unit must still lie inside the data set, so 3 bytes on 2-byte units need room for 2 units, but
// its remaining byte is left alone.
int Partner::poke(std::string_view dataset, uint16_t start, std::span<const uint8_t> bytes) {
    Set* s = find_name(dataset);
    if (!s) return PARTNER_ERR_UNKNOWN;
    const auto& cfg = s->cfg;
    const size_t unit = cfg.unit_size == 0 ? 1 : cfg.unit_size;
    const size_t units = (bytes.size() + unit - 1) / unit;
    if (start < cfg.start || start + units > size_t{cfg.start} + cfg.unit_count) return PARTNER_ERR_RANGE;
    const size_t rel = static_cast<uint16_t>(start - cfg.start);
    std::lock_guard lk(mem_mutex_);
    if (cfg.unit_size == 0) {
        // All bytes are looked at before the first bit is stored, so a refused call changes
        // nothing.
        for (uint8_t b : bytes)
            if (b > 1) return PARTNER_ERR_FIELD;
        for (size_t i = 0; i < bytes.size(); ++i) put_area_bit(s->mem, cfg.control, rel + i, bytes[i] != 0);
    } else {
        std::memcpy(s->mem.data() + rel * cfg.unit_size, bytes.data(), bytes.size());
    }
    return 0;
}

std::string Partner::send_receive(std::string_view dataset) {
    Set* s = find_name(dataset);
    if (!s) return "no data set " + std::string(dataset);
    {
        // Released at the end of this block, because send_data locks the same mutex.
        std::lock_guard lk(mem_mutex_);
        // Until the task has asked for the data set it cannot route the data.
        if (!s->answered) return "the task has not asked for " + std::string(dataset) + " yet";
    }
    if (!running()) return "partner " + config_.task_name + " has stopped";
    send_data(*s, MSG_RECEIVE, s->tag, config_.station, s->cfg.start, s->cfg.unit_count);
    return "";
}

// Makes the next count reads or writes of the data set fail with the given status; queries are not
// affected. A new call replaces what is left of the previous one, and a count of 0 cancels it.
std::string Partner::fail_next(std::string_view dataset, uint16_t status, uint32_t count) {
    Set* s = find_name(dataset);
    if (!s) return "no data set " + std::string(dataset);
    std::lock_guard lk(mem_mutex_);
    s->fail_count = count;
    s->fail_status = status;
    return "";
}

// Moves every dynamic on by one step at once, whatever its period, and leaves the timers' due
// times alone. One lock spans all data sets, so no reader sees some of them stepped and others
// not.
void Partner::step_dynamics() {
    const auto unix_now = static_cast<int64_t>(std::time(nullptr));
    std::lock_guard lk(mem_mutex_);
    for (auto& s : sets_)
        for (const auto& d : s.cfg.dynamics) partner_step(s.cfg, s.mem, d, unix_now);
}

// ---------------------------------------------------------------------------
// PartnerSet
// ---------------------------------------------------------------------------

std::string PartnerSet::add(PartnerConfig config) {
    // Looked up before the config is moved into the new partner.
    for (const auto& p : partners_)
        if (p->config().task_name == config.task_name) return "partner " + config.task_name + " defined twice";
    auto p = std::make_unique<Partner>(kernel_, std::move(config));
    // A partner that fails to start is not kept; it is destroyed on return.
    if (std::string err = p->start(); !err.empty()) return err;
    partners_.push_back(std::move(p));
    return "";
}

void PartnerSet::stop() {
    // Stopped partners stay in the list, so find still returns them and their memory can be read.
    for (auto& p : partners_) p->stop();
}

Partner* PartnerSet::find(std::string_view task_name) {
    // The set keeps ownership; the pointer is good while the set holds the partner.
    for (auto& p : partners_)
        if (p->config().task_name == task_name) return p.get();
    return nullptr;
}

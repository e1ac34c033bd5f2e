/*
 * Simulates a communication device with two threads. The first sits in the server's loop, which
 * calls back into this object for each request and, through between(), runs the timers. The second
 * only sleeps until the next timer is due and then wakes the first with a signal. Requests, timers
 * and console calls meet in the memories held in sets_, whose bytes are read and changed under
 * mem_mutex_, while alarm_mutex_ covers the due time and the stop flag's hand-over. sets_ is built
 * in start() before the threads exist and keeps its order afterwards, so an index means the same
 * data set here and in the server.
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

// ---------------------------------------------------------------------------
// The partner task
// ---------------------------------------------------------------------------

Partner::Partner(KernelDirectory& kernel, PartnerConfig config)
    : config_(std::move(config)), server_(kernel, *this) {}

// Joins both threads first; destroying a std::thread that is still joinable would terminate the
// program.
Partner::~Partner() { stop(); }

bool Partner::running() const { return running_.load(); }

std::string Partner::start() {
    // A thread that has ended by itself stays joinable until joined, so after a kernel stop
    // request stop() must be called before another start().
    if (thread_.joinable()) return "partner " + config_.task_name + " already started";
    if (std::string err = partner_check(config_); !err.empty()) return err;

    std::vector<ImxCommSet> served;
    for (const auto& cfg : config_.data_sets) served.push_back({cfg.name, cfg.tag});
    const ImxCommSetup setup{"partner " + config_.task_name, config_.task_name, config_.description,
                             config_.station, config_.mailbox, config_.reply_mailbox};
    // Cleared before the open, so if that fails no data set from an earlier run can still be found
    // by name.
    sets_.clear();
    if (std::string e = server_.open(setup, served); !e.empty()) return e;

    const auto now = Clock::now();
    for (const auto& cfg : config_.data_sets) {
        Set s;
        s.cfg = cfg;
        s.mem.assign(partner_memory_size(cfg), 0);
        for (const auto& v : cfg.initial) partner_put(cfg, s.mem, v);
        if (cfg.receive_interval_ms) s.next_receive = now + std::chrono::milliseconds(cfg.receive_interval_ms);
        // next_dynamic runs parallel to cfg.dynamics, one entry for each. A period of 0 becomes
        // the largest time point, which run_timers() skips, leaving that dynamic to
        // step_dynamics(). Other dynamics take their first step one period after the start, not at
        // once.
        for (const auto& d : cfg.dynamics)
            s.next_dynamic.push_back(d.period_ms ? now + std::chrono::milliseconds(d.period_ms) : Clock::time_point::max());
        sets_.push_back(std::move(s));
    }

    // An earlier run leaves the flag true, and with it set the new alarm thread would end at once.
    stop_ = false;
    alarm_due_ = Clock::time_point::max();
    // Set before the thread exists, because run() clears it as its last act; setting it afterwards
    // could overwrite that and report a finished partner as running.
    running_ = true;
    thread_ = std::thread(&Partner::run, this);
    alarm_thread_ = std::thread(&Partner::alarm, this);
    return "";
}

void Partner::stop() {
    {
        // The flag changes under the mutex because alarm() and link_delay() test it under the same
        // mutex before they wait. Without the lock the change and the notify could fall between
        // test and wait, and the wake-up would be lost.
        std::lock_guard lk(alarm_mutex_);
        stop_ = true;
    }
    // Two wake-ups are needed: the signal reaches the serve thread waiting in the server, the
    // condition variable reaches the alarm thread and a running link_delay().
    server_.wake(PARTNER_WAKE_SIGNAL);
    alarm_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (alarm_thread_.joinable()) alarm_thread_.join();
}

// Turns the time published in alarm_due_ into a signal for the serve thread. Each wait is followed
// by a fresh look at the flag and the time, which covers both spurious wake-ups and a time that
// was moved while waiting.
void Partner::alarm() {
    std::unique_lock lk(alarm_mutex_);
    while (!stop_) {
        const auto due = alarm_due_;
        // The largest time point means nothing is scheduled, so the wait has no timeout and ends
        // through a notify.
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
        // With the time cleared above, each published time raises one signal. Left in place it
        // would stay overdue, and the loop would signal without pause until the timers had run.
        server_.wake(PARTNER_WAKE_SIGNAL);
    }
}

void Partner::run() {
    server_.run(stop_);
    server_.close();
    {
        // The server's loop can also end without stop() having been called, so the flag is set
        // here too; otherwise the alarm thread would wait on and a later join would hang.
        std::lock_guard lk(alarm_mutex_);
        stop_ = true;
    }
    alarm_cv_.notify_all();
    running_ = false;
}

// Runs what is due, at most one step per timer and call, then publishes the earliest next time for
// the alarm thread.
void Partner::run_timers() {
    const auto now = Clock::now();
    auto earliest = Clock::time_point::max();
    const auto unix_now = static_cast<int64_t>(std::time(nullptr));
    for (size_t k = 0; k < sets_.size(); ++k) {
        Set& s = sets_[k];
        for (size_t i = 0; i < s.cfg.dynamics.size(); ++i) {
            const auto& d = s.cfg.dynamics[i];
            auto& next = s.next_dynamic[i];
            if (next == Clock::time_point::max()) continue;
            if (now >= next) {
                {
                    std::lock_guard lk(mem_mutex_);
                    partner_step(s.cfg, s.mem, d, unix_now);
                }
                // Adding the period to the due time, not to the current time, keeps the rhythm
                // free of drift. If that is still in the past, the missed steps are dropped: with
                // a period of 100 ms and a due time of 1000, running at 1030 gives 1100, but
                // running at 1250 gives 1350.
                next += std::chrono::milliseconds(d.period_ms);
                if (next <= now) next = now + std::chrono::milliseconds(d.period_ms);
            }
            earliest = std::min(earliest, next);
        }
        if (s.cfg.receive_interval_ms) {
            const auto period = std::chrono::milliseconds(s.cfg.receive_interval_ms);
            if (now >= s.next_receive) {
                // Until the task has asked for the data set it cannot route the data.
                if (s.answered)
                    send_data(k, MSG_RECEIVE, server_.tag(k), config_.station, s.cfg.start, s.cfg.unit_count);
                // The schedule moves on even when nothing was sent. Otherwise the published time
                // would stay in the past and the alarm would fire again at once.
                s.next_receive += period;
                if (s.next_receive <= now) s.next_receive = now + period;
            }
            earliest = std::min(earliest, s.next_receive);
        }
    }
    {
        std::lock_guard lk(alarm_mutex_);
        alarm_due_ = earliest;
    }
    alarm_cv_.notify_all();
}

// Waits on the alarm's condition variable, so stop() cuts the delay short. The predicate keeps the
// notifies meant for the alarm thread from ending it early.
bool Partner::link_delay(uint32_t ms) {
    if (ms == 0) return !stop_;
    std::unique_lock lk(alarm_mutex_);
    alarm_cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
    return !stop_;
}

// The pointer leads into sets_ and holds until the next start() rebuilds the vector. With equal
// names the first one wins.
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

// Failures ordered through fail_next() are used up first and do not advance the request counter.
// After them, with error_every at 3, the counted requests 3, 6 and 9 fail.
std::optional<uint16_t> Partner::inject_error(Set& s) {
    {
        std::lock_guard lk(mem_mutex_);
        if (s.fail_count > 0) {
            --s.fail_count;
            return s.fail_status;
        }
    }
    if (s.cfg.error_every == 0 || ++s.requests % s.cfg.error_every != 0) return std::nullopt;
    return s.cfg.error_status;
}

DataHeader Partner::describe(size_t set) const {
    const PartnerDataSet& cfg = sets_[set].cfg;
    // The unit size sits in the top four bits above the control flags: 2-byte units give 0x2000,
    // 8-byte units 0x8000.
    return DataHeader{static_cast<uint16_t>((cfg.unit_size << 12) | cfg.control), cfg.unit_count, cfg.start,
                      BIT_DESC_WHOLE};
}

void Partner::known(size_t set) {
    std::lock_guard lk(mem_mutex_);
    sets_[set].answered = true;
}

ImxCommStatuses Partner::statuses() const { return {PARTNER_ERR_MESSAGE, PARTNER_ERR_NAME, PARTNER_ERR_UNKNOWN}; }

namespace {
bool outside(const DataHeader& h, const PartnerDataSet& cfg) {
    // The sums are taken in 32 bits, since 65535 + 2 would wrap to 1 in 16 bits and pass. For a
    // data set of 10 units from 100, a request for 2 units at 108 ends at 110 and fits, one for 3
    // units does not.
    return h.start < cfg.start || uint32_t{h.start} + h.unit_count > uint32_t{cfg.start} + cfg.unit_count;
}
}  // namespace

void Partner::read(const ImxCommRequest& r) {
    Set& s = sets_[r.set];
    if (auto status = inject_error(s)) {
        server_.send_error(MSG_READ_ERROR, r.tag, r.origin, *status);
        return;
    }
    if (outside(r.h, s.cfg)) {
        server_.send_error(MSG_READ_ERROR, r.tag, r.origin, PARTNER_ERR_RANGE);
        return;
    }
    // A stop during the delay means no reply is sent at all.
    if (link_delay(s.cfg.reply_delay_ms)) send_data(r.set, MSG_READ_DATA, r.tag, r.origin, r.h.start, r.h.unit_count);
}

Partner::Set* Partner::admit_write(const ImxCommRequest& r) {
    Set& s = sets_[r.set];
    uint16_t status = 0;
    if (auto injected = inject_error(s)) status = *injected;
    else if (outside(r.h, s.cfg)) status = PARTNER_ERR_RANGE;
    // Units of another size than the device's cannot be placed.
    else if (ctl_unit_size(r.h.control) != s.cfg.unit_size) status = PARTNER_ERR_MESSAGE;
    if (status == 0) return &s;
    server_.send_error(MSG_WRITE_ERROR, r.tag, r.origin, status);
    return nullptr;
}

void Partner::write_done(const ImxCommRequest& r) {
    const PartnerDataSet& cfg = sets_[r.set].cfg;
    uint8_t out[DATA_HEADER_SIZE];
    hdr_put(out, DataHeader{static_cast<uint16_t>((cfg.unit_size << 12) | cfg.control | HDR_FORMAT), r.h.unit_count,
                            r.h.start, r.h.bit_desc});
    server_.send(MSG_WRITE_DONE, r.tag, r.origin, out);
}

void Partner::write(const ImxCommRequest& r) {
    Set* s = admit_write(r);
    if (!s) return;
    const auto& cfg = s->cfg;
    const unsigned u = cfg.unit_size;
    const size_t rel = static_cast<uint16_t>(r.h.start - cfg.start);
    // Bits are rounded up to whole bytes, so 10 bits need 2 bytes and 3 units of 2 bytes need 6. A
    // longer payload is accepted and its rest ignored.
    const size_t need = u == 0 ? (size_t{r.h.unit_count} + 7) / 8 : size_t{u} * r.h.unit_count;
    if (r.payload.size() < need) {
        server_.send_error(MSG_WRITE_ERROR, r.tag, r.origin, PARTNER_ERR_MESSAGE);
        return;
    }
    {
        std::lock_guard lk(mem_mutex_);
        if (u == 0) {
            for (size_t i = 0; i < r.h.unit_count; ++i)
                put_area_bit(s->mem, cfg.control, rel + i, get_area_bit(r.payload, cfg.control, i, rel));
        } else {
            std::memcpy(s->mem.data() + rel * u, r.payload.data(), need);
        }
    }
    write_done(r);
}

void Partner::field_write(const ImxCommRequest& r) {
    Set* s = admit_write(r);
    if (!s) return;
    // Nothing to change, so the write is confirmed without looking at the field or the payload.
    if (r.h.unit_count == 0) {
        write_done(r);
        return;
    }
    const auto& cfg = s->cfg;
    const unsigned u = cfg.unit_size;
    const size_t rel = static_cast<uint16_t>(r.h.start - cfg.start);
    const ImxField& f = r.field;
    // A field inside a group of units, taken as one number.
    const size_t group = size_t{u} * r.h.unit_count;
    const unsigned bits = static_cast<unsigned>(group * 8);
    uint64_t mask = 0;
    // The group is handled as one 64-bit number, so more than 8 bytes leaves the mask at 0 and is
    // refused below. A field at position 4 with width 3 gives 7 << 4 = 0x70; width 64 has its own
    // case because shifting a 64-bit number by 64 is undefined.
    if (group <= 8) {
        if (f.single_bit) mask = unit_bit(cfg.control, bits, static_cast<int>(f.pos));
        else if (f.pos + f.width <= bits) mask = (f.width == 64 ? ~uint64_t{0} : (uint64_t{1} << f.width) - 1) << f.pos;
    }
    if (mask == 0) {
        server_.send_error(MSG_WRITE_ERROR, r.tag, r.origin, PARTNER_ERR_FIELD);
        return;
    }
    // The units as the device holds them (only the field's bits count), or
    // the field's value as a number one unit wide (a double for 8-byte units).
    const bool whole_units = (r.h.control & CTL_FIELD_WRITE) != 0;
    // For a group of two 2-byte units, the whole-units form needs 4 bytes and the value form 2.
    if (r.payload.size() < (whole_units ? group : u)) {
        server_.send_error(MSG_WRITE_ERROR, r.tag, r.origin, PARTNER_ERR_MESSAGE);
        return;
    }
    const bool payload_msb = msb_first(r.h.control);
    const bool mem_msb = msb_first(cfg.control);
    {
        std::lock_guard lk(mem_mutex_);
        // Load, change and store happen under one lock, so no timer step or console write can slip
        // in between and be overwritten.
        uint64_t cur = load(s->mem, rel * u, static_cast<unsigned>(group), mem_msb);
        if (whole_units) {
            const uint64_t p = load(r.payload, 0, static_cast<unsigned>(group), payload_msb);
            // Bits outside the mask keep the memory's value: 0x1234 with mask 0x00F0 and payload
            // 0xABCD becomes 0x12C4.
            cur = (cur & ~mask) | (p & mask);
        } else {
            uint64_t value = load(r.payload, 0, u, payload_msb);
            if (u == 8) {
                double d;
                std::memcpy(&d, &value, 8);
                value = static_cast<uint64_t>(to_int(d));
            }
            if (f.single_bit) cur = value != 0 ? (cur | mask) : (cur & ~mask);
            else cur = (cur & ~mask) | ((f.pos < 64 ? value << f.pos : 0) & mask);
        }
        store(s->mem, rel * u, static_cast<unsigned>(group), mem_msb, cur);
    }
    write_done(r);
}

// Does not check the range; callers pass either a request that was checked or the whole data set.
// The units are copied under the lock and sent after it is released, so sending does not hold up
// other users of the memory.
void Partner::send_data(size_t set, uint16_t type, TagRef tag, uint16_t origin, uint16_t start, uint16_t count) {
    Set& s = sets_[set];
    const auto& cfg = s.cfg;
    const unsigned u = cfg.unit_size;
    const size_t bytes = u == 0 ? size_t{count} / 8 + 1 : size_t{u} * count;
    std::vector<uint8_t> out(DATA_HEADER_SIZE + bytes, 0);
    hdr_put(out.data(), DataHeader{static_cast<uint16_t>((u << 12) | cfg.control | HDR_FORMAT), count, start,
                                   BIT_DESC_WHOLE});
    const size_t rel = static_cast<uint16_t>(start - cfg.start);
    {
        std::lock_guard lk(mem_mutex_);
        auto payload = std::span<uint8_t>(out).subspan(DATA_HEADER_SIZE);
        if (u == 0) {
            for (size_t i = 0; i < count; ++i)
                put_area_bit(payload, cfg.control, i, get_area_bit(s.mem, cfg.control, rel + i), rel);
        } else {
            std::memcpy(payload.data(), s.mem.data() + rel * u, bytes);
        }
    }
    server_.send(type, tag, origin, out);
}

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

int Partner::poke(std::string_view dataset, uint16_t start, std::span<const uint8_t> bytes) {
    Set* s = find_name(dataset);
    if (!s) return PARTNER_ERR_UNKNOWN;
    const auto& cfg = s->cfg;
    const size_t unit = cfg.unit_size == 0 ? 1 : cfg.unit_size;
    // A started unit counts as a whole one: 3 bytes in 2-byte units must have room for 2 units,
    // though only the 3 bytes are written and the fourth keeps its value.
    const size_t units = (bytes.size() + unit - 1) / unit;
    if (start < cfg.start || start + units > size_t{cfg.start} + cfg.unit_count) return PARTNER_ERR_RANGE;
    const size_t rel = static_cast<uint16_t>(start - cfg.start);
    std::lock_guard lk(mem_mutex_);
    if (cfg.unit_size == 0) {
        // All bytes are checked before the first is stored, so a refused call leaves the memory
        // unchanged.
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
        std::lock_guard lk(mem_mutex_);
        // Until the task has asked for the data set it cannot route the data.
        if (!s->answered) return "the task has not asked for " + std::string(dataset) + " yet";
    }
    if (!running()) return "partner " + config_.task_name + " has stopped";
    // The server and send_data() work with the index, which is the element's distance from the
    // start of the vector.
    const auto set = static_cast<size_t>(s - sets_.data());
    send_data(set, MSG_RECEIVE, server_.tag(set), config_.station, s->cfg.start, s->cfg.unit_count);
    return "";
}

std::string Partner::fail_next(std::string_view dataset, uint16_t status, uint32_t count) {
    Set* s = find_name(dataset);
    if (!s) return "no data set " + std::string(dataset);
    std::lock_guard lk(mem_mutex_);
    // Replaces what is left of an earlier order and does not add to it. Count and status change
    // under one lock, so inject_error() sees them as a pair.
    s->fail_count = count;
    s->fail_status = status;
    return "";
}

// Leaves the due times alone, so timed dynamics take this step in addition to their own. One clock
// reading and one lock cover the whole round, so clocks agree and a reader sees either none or all
// of its steps.
void Partner::step_dynamics() {
    const auto unix_now = static_cast<int64_t>(std::time(nullptr));
    std::lock_guard lk(mem_mutex_);
    for (auto& s : sets_)
        for (const auto& d : s.cfg.dynamics) partner_step(s.cfg, s.mem, d, unix_now);
}

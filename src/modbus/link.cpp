#include "modbus/link.h"

#include "imx/comm.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <modbus.h>

namespace {

using std::chrono::milliseconds;

// A group of registers as one number, the first register most significant
// unless the data set sends its low word first.
uint64_t group_value(const MbDataSet& ds, std::span<const uint16_t> regs) {
    uint64_t v = 0;
    const size_t n = regs.size();
    for (size_t k = 0; k < n; ++k) v |= uint64_t{regs[k]} << (16 * (ds.low_word_first ? k : n - 1 - k));
    return v;
}
uint16_t group_register(const MbDataSet& ds, uint64_t v, size_t k, size_t n) {
    return static_cast<uint16_t>(v >> (16 * (ds.low_word_first ? k : n - 1 - k)));
}

uint64_t load(std::span<const uint8_t> p, size_t n, bool msb) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[msb ? i : n - 1 - i];
    return v;
}

}  // namespace

void mb_put_registers(const MbDataSet& ds, std::span<const uint16_t> regs, std::span<uint8_t> out) {
    for (size_t i = 0; i < regs.size(); ++i) {
        const uint8_t hi = static_cast<uint8_t>(regs[i] >> 8), lo = static_cast<uint8_t>(regs[i]);
        out[2 * i] = ds.low_word_first ? lo : hi;
        out[2 * i + 1] = ds.low_word_first ? hi : lo;
    }
}

void mb_get_registers(const MbDataSet& ds, std::span<const uint8_t> in, std::span<uint16_t> regs) {
    for (size_t i = 0; i < regs.size(); ++i) {
        const uint8_t a = in[2 * i], b = in[2 * i + 1];
        regs[i] = ds.low_word_first ? static_cast<uint16_t>(a | (b << 8)) : static_cast<uint16_t>((a << 8) | b);
    }
}

void mb_put_bits(std::span<const uint8_t> bits, size_t grid, std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << ((grid + i) % 8)));
}

void mb_get_bits(std::span<const uint8_t> in, size_t grid, std::span<uint8_t> bits) {
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = (in[i / 8] >> ((grid + i) % 8)) & 1u;
}

// Exception codes a server may answer with: 1 to 8, 10 and 11. Any other
// code is no valid answer.
bool mb_valid_exception(int err) {
    return err >= EMBXILFUN && err <= EMBXGTAR && err != MODBUS_ENOBASE + 9;
}

bool mb_errno_in_step(int err) {
    return (err >= MODBUS_ENOBASE && err <= EMBXGTAR) || err == EMBBADDATA || err == EMBBADEXC || err == EMBUNKEXC ||
           err == EMBBADSLAVE;
}

uint16_t mb_status_of_errno(int err) {
    if (mb_valid_exception(err)) return static_cast<uint16_t>(MB_ST_EXCEPTION + (err - MODBUS_ENOBASE));
    if (err >= MODBUS_ENOBASE && err <= EMBXGTAR) return MB_ST_BAD_RESPONSE;
    switch (err) {
    case ETIMEDOUT: return MB_ST_TIMEOUT;
    case EMBBADCRC:
    case EMBBADDATA:
    case EMBBADEXC:
    case EMBUNKEXC:
    case EMBMDATA:
    case EMBBADSLAVE: return MB_ST_BAD_RESPONSE;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH: return MB_ST_NO_CONNECTION;
    default: return MB_ST_CONNECTION_LOST;
    }
}

// ---------------------------------------------------------------------------

MbLink::MbLink(ModbusTask& task, const MbServer& server, MbLine& line) : task_(task), server_(server), line_(line) {}

MbLink::~MbLink() { stop(); }

void MbLink::start(std::vector<TagRef> tags, uint16_t origin) {
    tags_ = std::move(tags);
    origin_ = origin;
    polls_.assign(server_.data_sets.size(), Poll{});
    retry_at_.assign(server_.data_sets.size(), Clock::time_point{});
    stop_ = false;
    thread_ = std::thread(&MbLink::run, this);
}

void MbLink::stop() {
    {
        std::lock_guard lk(mutex_);
        stop_ = true;
    }
    // Breaks a wait for a response or for the line at once.
    line_.stop();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool MbLink::submit(MbJob job) {
    {
        std::lock_guard lk(mutex_);
        if (queue_.size() >= MB_QUEUE_LIMIT) return false;
        job.asked = Clock::now();
        queue_.push_back(std::move(job));
    }
    cv_.notify_all();
    return true;
}

void MbLink::answered(size_t set) {
    {
        std::lock_guard lk(mutex_);
        Poll& p = polls_[set];
        if (p.answered) return;
        p.answered = true;
        if (server_.data_sets[set].poll_interval_ms) p.next = Clock::now();
    }
    cv_.notify_all();
}

void MbLink::run() {
    std::unique_lock lk(mutex_);
    while (!stop_) {
        const auto now = Clock::now();
        // The poll due first, and the first request that may go now: a read
        // of a data set whose last read was refused waits for its retry.
        auto due = Clock::time_point::max();
        size_t which = polls_.size();
        for (size_t i = 0; i < polls_.size(); ++i)
            if (polls_[i].next < due) {
                due = polls_[i].next;
                which = i;
            }
        auto job = queue_.end();
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            const auto at = it->type == MSG_READ ? retry_at_[it->set] : Clock::time_point{};
            if (at <= now) {
                job = it;
                break;
            }
            due = std::min(due, at);
        }
        const bool poll_ready = which < polls_.size() && polls_[which].next <= now;
        // A due poll and a waiting request take turns, so that neither a
        // block read again and again nor a fast poll on a slow server
        // starves the other.
        if (poll_ready && (job == queue_.end() || poll_turn_)) {
            poll_turn_ = false;
            Poll& p = polls_[which];
            const auto period = milliseconds(server_.data_sets[which].poll_interval_ms);
            p.next += period;
            if (p.next <= now) p.next = now + period;
            lk.unlock();
            poll(which);
            lk.lock();
            continue;
        }
        if (job != queue_.end()) {
            poll_turn_ = true;
            MbJob taken = std::move(*job);
            queue_.erase(job);
            lk.unlock();
            serve(taken);
            lk.lock();
            continue;
        }
        if (due == Clock::time_point::max()) cv_.wait(lk);
        else cv_.wait_until(lk, due);
    }
}

bool MbLink::wait_for_line(std::optional<Clock::time_point> asked) {
    // Without a connection a request waits for the next attempt, so that a
    // block read again and again is paced by the back-off instead of
    // spinning on error replies; but it is answered by the first attempt
    // after it came, so none waits longer than the back-off. A poll waits
    // for nothing: its turn finds the line closed until the attempt is due.
    const auto next = line_.next_attempt();
    if (!asked || line_.failed_at() >= *asked) return !stop_;
    std::unique_lock lk(mutex_);
    if (Clock::now() < next) cv_.wait_until(lk, next, [this] { return stop_; });
    return !stop_;
}

uint16_t MbLink::connect() {
    const uint16_t st = line_.open(server_);
    ctx_ = st ? nullptr : line_.ctx();
    return st;
}

_modbus* MbLink::ask() {
    line_.begin();
    return ctx_;
}

uint16_t MbLink::result(int rc, int want) {
    // A broadcast is never answered: the wait for an answer ends unanswered.
    if (rc < 0 && broadcast() && errno == ETIMEDOUT) return 0;
    return line_.outcome(rc, want);
}

bool MbLink::broadcast() const { return line_.serial() && server_.unit_id == MODBUS_BROADCAST_ADDRESS; }

uint16_t MbLink::read_registers(const MbDataSet& ds, uint16_t addr, std::span<uint16_t> regs) {
    for (size_t done = 0; done < regs.size();) {
        const int n = static_cast<int>(std::min<size_t>(regs.size() - done, MODBUS_MAX_READ_REGISTERS));
        const int a = addr + static_cast<int>(done);
        const int rc = line_.read_registers(ds.table != MbTable::holding, a, n, regs.data() + done);
        if (uint16_t st = result(rc, n)) return st;
        done += static_cast<size_t>(n);
    }
    return 0;
}

uint16_t MbLink::read_units(const MbDataSet& ds, uint16_t start, uint16_t count, std::vector<uint8_t>& out) {
    if (uint16_t st = connect()) return st;
    if (!mb_is_bits(ds.table)) {
        regs_.resize(count);
        if (uint16_t st = read_registers(ds, start, regs_)) return st;
        out.resize(size_t{count} * 2);
        mb_put_registers(ds, regs_, out);
        return 0;
    }
    std::vector<uint8_t> bits(count);
    for (size_t done = 0; done < count;) {
        const int n = static_cast<int>(std::min<size_t>(count - done, MODBUS_MAX_READ_BITS));
        const int a = start + static_cast<int>(done);
        const int rc = ds.table == MbTable::coil ? modbus_read_bits(ask(), a, n, bits.data() + done)
                                                 : modbus_read_input_bits(ask(), a, n, bits.data() + done);
        if (uint16_t st = result(rc, n)) return st;
        done += static_cast<size_t>(n);
    }
    out.assign(size_t{count} / 8 + 1, 0);
    mb_put_bits(bits, static_cast<uint16_t>(start - ds.start), out);
    return 0;
}

uint16_t MbLink::write_registers(uint16_t addr, std::span<const uint16_t> regs) {
    if (regs.size() == 1) {
        return result(modbus_write_register(ask(), addr, regs[0]), 1);
    }
    for (size_t done = 0; done < regs.size();) {
        const int n = static_cast<int>(std::min<size_t>(regs.size() - done, MODBUS_MAX_WRITE_REGISTERS));
        const int rc = modbus_write_registers(ask(), addr + static_cast<int>(done), n, regs.data() + done);
        if (uint16_t st = result(rc, n)) return st;
        done += static_cast<size_t>(n);
    }
    return 0;
}

uint16_t MbLink::write_units(const MbDataSet& ds, const DataHeader& h, std::span<const uint8_t> payload) {
    const size_t count = h.unit_count;
    if (!mb_is_bits(ds.table)) {
        if (payload.size() < count * 2) return MB_ST_MESSAGE;
        if (uint16_t st = connect()) return st;
        std::vector<uint16_t> regs(count);
        mb_get_registers(ds, payload, regs);
        return write_registers(h.start, regs);
    }
    if (payload.size() < (count + 7) / 8) return MB_ST_MESSAGE;
    if (uint16_t st = connect()) return st;
    std::vector<uint8_t> bits(count);
    mb_get_bits(payload, static_cast<uint16_t>(h.start - ds.start), bits);
    if (count == 1) return result(modbus_write_bit(ask(), h.start, bits[0]), 1);
    for (size_t done = 0; done < count;) {
        const int n = static_cast<int>(std::min<size_t>(count - done, MODBUS_MAX_WRITE_BITS));
        const int rc = modbus_write_bits(ask(), h.start + static_cast<int>(done), n, bits.data() + done);
        if (uint16_t st = result(rc, n)) return st;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// A field inside a group of up to four registers, taken as one number.
uint16_t MbLink::write_field(const MbDataSet& ds, const DataHeader& h, std::span<const uint8_t> payload) {
    const ImxField f = imx_field_of(h.bit_desc);
    const size_t n = h.unit_count;
    const unsigned bits = static_cast<unsigned>(n * 16);
    uint64_t mask = 0;
    if (n >= 1 && n <= 4) {
        if (f.single_bit) mask = f.pos < bits ? uint64_t{1} << f.pos : 0;
        else if (f.pos + f.width <= bits) mask = (f.width == 64 ? ~uint64_t{0} : (uint64_t{1} << f.width) - 1) << f.pos;
    }
    if (mask == 0) return MB_ST_FIELD;
    uint64_t value = 0;
    if (h.control & CTL_FIELD_WRITE) {
        // The units as the device holds them; only the field's bits count.
        if (payload.size() < n * 2) return MB_ST_MESSAGE;
        std::vector<uint16_t> regs(n);
        mb_get_registers(ds, payload, regs);
        value = group_value(ds, regs) & mask;
    } else {
        // The field's value as a number one unit wide, to be moved into the
        // field; it comes in the byte order its header gives, not the device's.
        if (payload.size() < 2) return MB_ST_MESSAGE;
        const uint64_t v = load(payload, 2, (h.control & CTL_MSB_FIRST) != 0);
        value = f.single_bit ? (v != 0 ? mask : 0) : ((v << f.pos) & mask);
    }
    if (uint16_t st = connect()) return st;
    if (!mask_write_missing_) {
        for (size_t k = 0; k < n; ++k) {
            const uint16_t m = group_register(ds, mask, k, n);
            if (m == 0) continue;
            const uint16_t v = group_register(ds, value, k, n);
            const uint16_t st =
                result(modbus_mask_write_register(ask(), h.start + static_cast<int>(k), static_cast<uint16_t>(~m), v), 1);
            if (st == 0) continue;
            if (st != MB_ST_EXCEPTION + 1 || k != 0) return st;
            // Not every server has function 22; it is asked once.
            mask_write_missing_ = true;
            break;
        }
        if (!mask_write_missing_) return 0;
    }
    std::vector<uint16_t> regs(n);
    if (uint16_t st = read_registers(ds, h.start, regs)) return st;
    const uint64_t cur = (group_value(ds, regs) & ~mask) | value;
    for (size_t k = 0; k < n; ++k) regs[k] = group_register(ds, cur, k, n);
    return write_registers(h.start, regs);
}

void MbLink::serve(MbJob& job) {
    const MbDataSet& ds = server_.data_sets[job.set];
    const uint16_t error_type = static_cast<uint16_t>((job.type + 1) | MSG_ERROR);
    const DataHeader& h = job.h;
    if (h.start < ds.start || uint32_t{h.start} + h.unit_count > uint32_t{ds.start} + ds.count) {
        task_.send_error(error_type, job.tag, job.origin, MB_ST_RANGE);
        return;
    }
    if (job.type == MSG_READ && broadcast()) {
        // Refused as an exception is: a block read again and again waits
        // between its refusals.
        retry_at_[job.set] = Clock::now() + MB_RETRY_INTERVAL;
        task_.send_error(error_type, job.tag, job.origin, MB_ST_BROADCAST);
        return;
    }
    if (!wait_for_line(job.asked)) return;
    MbTurn turn(line_);
    if (!turn) return;
    const uint8_t u = mb_unit_size(ds);
    const uint16_t control = static_cast<uint16_t>((u << 12) | mb_control(ds) | HDR_FORMAT);
    if (job.type == MSG_READ) {
        uint16_t st = 0;
        if (h.unit_count != 0) st = read_units(ds, h.start, h.unit_count, work_);
        else work_.assign(u == 0 ? 1 : 0, 0);  // the length a message of no units has
        // A device that answers a read with an exception (or with nonsense)
        // is not asked again at once: a block read again and again would
        // otherwise hammer it. Connection failures are paced by the back-off.
        const bool refused = (st > MB_ST_EXCEPTION && st < MB_ST_TIMEOUT) || st == MB_ST_BAD_RESPONSE;
        retry_at_[job.set] = refused ? Clock::now() + MB_RETRY_INTERVAL : Clock::time_point{};
        if (st) {
            task_.send_error(error_type, job.tag, job.origin, st);
            return;
        }
        reply_.resize(DATA_HEADER_SIZE + work_.size());
        hdr_put(reply_.data(), DataHeader{control, h.unit_count, h.start, BIT_DESC_WHOLE});
        std::copy(work_.begin(), work_.end(), reply_.begin() + DATA_HEADER_SIZE);
        task_.send(MSG_READ_DATA, job.tag, job.origin, reply_);
        return;
    }
    uint16_t st = 0;
    if (ds.table == MbTable::input || ds.table == MbTable::discrete) st = MB_ST_READ_ONLY;
    else if (ctl_unit_size(h.control) != u) st = MB_ST_MESSAGE;
    else if (h.unit_count == 0) st = 0;
    else if (u == 0 || imx_field_of(h.bit_desc).width == 0) st = write_units(ds, h, job.payload);
    else st = write_field(ds, h, job.payload);
    if (st) {
        task_.send_error(error_type, job.tag, job.origin, st);
        return;
    }
    uint8_t out[DATA_HEADER_SIZE];
    hdr_put(out, DataHeader{control, h.unit_count, h.start, h.bit_desc});
    task_.send(MSG_WRITE_DONE, job.tag, job.origin, out);
}

void MbLink::poll(size_t set) {
    const MbDataSet& ds = server_.data_sets[set];
    Poll& p = polls_[set];  // only this thread touches all but `answered`
    if (!wait_for_line(std::nullopt)) return;
    uint16_t st = 0;
    {
        MbTurn turn(line_);
        if (!turn) return;
        st = read_units(ds, ds.start, ds.count, work_);
    }
    if (st) {
        // Said once per failure; the data after it goes out again.
        if (p.failed != st) task_.send_error(MSG_RECEIVE_ERROR, tags_[set], origin_, st);
        p.failed = st;
        p.have_last = false;
        return;
    }
    p.failed = 0;
    if (p.have_last && p.last == work_) return;
    p.last = work_;
    p.have_last = true;
    const uint8_t u = mb_unit_size(ds);
    reply_.resize(DATA_HEADER_SIZE + work_.size());
    hdr_put(reply_.data(), DataHeader{static_cast<uint16_t>((u << 12) | mb_control(ds) | HDR_FORMAT), ds.count,
                                      ds.start, BIT_DESC_WHOLE});
    std::copy(work_.begin(), work_.end(), reply_.begin() + DATA_HEADER_SIZE);
    task_.send(MSG_RECEIVE, tags_[set], origin_, reply_);
}

/*
 * Reads and writes typed values in a byte array that is laid out as a data set describes, moves
 * simulated values on by one step, and checks a partner's configuration. partner_step reads
 * through partner_get and writes through partner_put, except for the BCD clock, which places its
 * six bytes itself. partner_check replays the initial values and one step of each dynamic on
 * scratch memory, so it applies the same rules as the running task. Nothing here locks or keeps
 * state; a caller that shares the memory between threads has to hold its own mutex.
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
// Device memory
// ---------------------------------------------------------------------------

size_t partner_memory_size(const PartnerDataSet& ds) {
    // A unit size of 0 means single bits packed eight to a byte, rounded up: 10 units take 2
    // bytes.
    if (ds.unit_size == 0) return (size_t{ds.unit_count} + 7) / 8;
    return size_t{ds.unit_size} * ds.unit_count;
}

bool partner_value_supported(const PartnerDataSet& ds, uint16_t code) {
    // Bit units hold nothing but bits. Larger units take bits, strings and the codes that have a
    // fixed width.
    if (ds.unit_size == 0) return code == DTYPE_BIT;
    return code == DTYPE_BIT || code == DTYPE_STRING || value_width(code) != 0;
}

// Stores one value and returns 0 or an error code. The memory is changed after the last check has
// passed, so a refused value leaves it as it was. PARTNER_ERR_RANGE means a place outside the data
// set, PARTNER_ERR_FIELD a type or bit that cannot be stored; partner_check words its messages by
// this difference.
int partner_put(const PartnerDataSet& ds, std::span<uint8_t> mem, const PartnerValue& v) {
    if (!partner_value_supported(ds, v.data_type)) return PARTNER_ERR_FIELD;
    const bool msb = msb_first(ds.control);
    if (ds.unit_size == 0) {
        // The end is computed in 32 bits, since a data set that reaches address 65535 ends at
        // 65536.
        if (v.address < ds.start || v.address >= uint32_t{ds.start} + ds.unit_count) return PARTNER_ERR_RANGE;
        size_t i = static_cast<uint16_t>(v.address - ds.start);
        if (i / 8 >= mem.size()) return PARTNER_ERR_RANGE;
        // The number is rounded before the test: 0.4 clears the bit, 0.5 sets it.
        put_area_bit(mem, ds.control, i, to_int(v.number) != 0);
        return 0;
    }
    if (v.data_type == DTYPE_BIT) {
        auto p = place_of(ds, mem.size(), v.address, ds.unit_size);
        if (!p) return PARTNER_ERR_RANGE;
        unsigned w = ds.unit_size * 8u;
        // With numbering from one, bit 1 becomes k = 0, and bit 0 becomes -1, for which unit_bit
        // gives an empty mask.
        int k = int{v.bit} - ((ds.control & CTL_BITS_FROM_ONE) ? 1 : 0);
        // In a 2-byte unit k = 0 gives 0x0001 when bits count from the least significant end,
        // otherwise 0x8000.
        uint64_t mask = unit_bit(ds.control, w, k);
        if (mask == 0) return PARTNER_ERR_FIELD;
        uint64_t unit = load(mem, p->off, ds.unit_size, msb);
        // The whole unit is read, changed and written back, so its other bits keep their values.
        unit = to_int(v.number) != 0 ? (unit | mask) : (unit & ~mask);
        store(mem, p->off, ds.unit_size, msb, unit);
        return 0;
    }
    if (v.data_type == DTYPE_STRING) {
        // A length of 0 takes the text's own. Otherwise longer text is cut and shorter text is
        // filled up with zeros.
        size_t length = v.length ? v.length : v.text.size();
        size_t bytes = string_bytes(ds, length);
        auto p = place_of(ds, mem.size(), v.address, bytes);
        if (!p) return PARTNER_ERR_RANGE;
        // Works on a copy of the whole units, turned into reading order and back. The byte that
        // pads the last unit thereby keeps its old content: "ABC" in reversed 2-byte units is
        // stored as B, A, the old third byte, C.
        std::vector<uint8_t> work(mem.begin() + static_cast<ptrdiff_t>(p->off),
                                  mem.begin() + static_cast<ptrdiff_t>(p->off + bytes));
        const bool rev = string_units_reversed(ds);
        if (rev)
            for (size_t u = 0; u < bytes; u += ds.unit_size) std::reverse(work.begin() + u, work.begin() + u + ds.unit_size);
        for (size_t i = 0; i < length; ++i) work[i] = i < v.text.size() ? static_cast<uint8_t>(v.text[i]) : 0;
        if (rev)
            for (size_t u = 0; u < bytes; u += ds.unit_size) std::reverse(work.begin() + u, work.begin() + u + ds.unit_size);
        std::copy(work.begin(), work.end(), mem.begin() + static_cast<ptrdiff_t>(p->off));
        return 0;
    }
    const unsigned width = value_width(v.data_type);
    auto p = place_of(ds, mem.size(), v.address, width);
    if (!p) return PARTNER_ERR_RANGE;
    const int64_t n = to_int(v.number);
    switch (v.data_type) {
    // The place must have room for the whole 16-bit word, but one of its bytes is changed; the
    // byte order decides which one.
    case DTYPE_LOW_BYTE: mem[p->off + (msb ? 1 : 0)] = static_cast<uint8_t>(n); break;
    case DTYPE_HIGH_BYTE: mem[p->off + (msb ? 0 : 1)] = static_cast<uint8_t>(n); break;
    case DTYPE_BYTE: mem[p->off] = static_cast<uint8_t>(n); break;
    case DTYPE_WORD:
    case DTYPE_LONG:
    // Stores the low bytes of the two's complement: -1 in a word becomes 0xFFFF, and 65537 becomes
    // 1.
    case DTYPE_SECONDS: store(mem, p->off, width, msb, static_cast<uint64_t>(n)); break;
    case DTYPE_LONG_SWAPPED: store32w(mem, p->off, msb, static_cast<uint32_t>(static_cast<uint64_t>(n))); break;
    case DTYPE_FLOAT:
    case DTYPE_FLOAT_SWAPPED: {
        float f = static_cast<float>(v.number);
        uint32_t bits;
        // Copies the bit pattern, so that the float goes through the same byte ordering as an
        // integer.
        std::memcpy(&bits, &f, 4);
        if (v.data_type == DTYPE_FLOAT) store(mem, p->off, 4, msb, bits);
        else store32w(mem, p->off, msb, bits);
        break;
    }
    case DTYPE_DOUBLE: {
        uint64_t bits;
        std::memcpy(&bits, &v.number, 8);
        store(mem, p->off, 8, msb, bits);
        break;
    }
    case DTYPE_BCD_BYTE:
    case DTYPE_BCD_WORD:
    case DTYPE_BCD_WORD_B:
    case DTYPE_BCD_LONG: {
        // BCD holds the magnitude without the sign, and the digits that fit: -12 in a byte gives
        // 0x12, 123 gives 0x23. Negating as unsigned avoids overflow for the smallest int64.
        const uint64_t mag = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
        store(mem, p->off, width, msb, to_bcd(mag, bcd_digits(v.data_type)));
        break;
    }
    default: return PARTNER_ERR_FIELD;
    }
    return 0;
}

// The counterpart of partner_put. Gives nullopt for strings, for types the data set cannot hold
// and for places outside it. Bits come back as 1.0 or 0.0.
std::optional<double> partner_get(const PartnerDataSet& ds, std::span<const uint8_t> mem,
                                     uint16_t address, uint16_t code, uint16_t bit) {
    if (!partner_value_supported(ds, code) || code == DTYPE_STRING) return std::nullopt;
    const bool msb = msb_first(ds.control);
    if (ds.unit_size == 0) {
        if (address < ds.start || address >= uint32_t{ds.start} + ds.unit_count) return std::nullopt;
        size_t i = static_cast<uint16_t>(address - ds.start);
        if (i / 8 >= mem.size()) return std::nullopt;
        return get_area_bit(mem, ds.control, i) ? 1.0 : 0.0;
    }
    if (code == DTYPE_BIT) {
        auto p = place_of(ds, mem.size(), address, ds.unit_size);
        if (!p) return std::nullopt;
        int k = int{bit} - ((ds.control & CTL_BITS_FROM_ONE) ? 1 : 0);
        uint64_t mask = unit_bit(ds.control, ds.unit_size * 8u, k);
        if (mask == 0) return std::nullopt;
        return (load(mem, p->off, ds.unit_size, msb) & mask) ? 1.0 : 0.0;
    }
    const unsigned width = value_width(code);
    auto p = place_of(ds, mem.size(), address, width);
    if (!p) return std::nullopt;
    switch (code) {
    case DTYPE_LOW_BYTE: return mem[p->off + (msb ? 1 : 0)];
    case DTYPE_HIGH_BYTE: return mem[p->off + (msb ? 0 : 1)];
    case DTYPE_BYTE: return mem[p->off];
    // Words and longs are read as signed, so 0xFFFF gives -1; seconds are read as unsigned.
    case DTYPE_WORD: return static_cast<int16_t>(load(mem, p->off, 2, msb));
    case DTYPE_LONG: return static_cast<int32_t>(load(mem, p->off, 4, msb));
    case DTYPE_SECONDS: return static_cast<double>(static_cast<uint32_t>(load(mem, p->off, 4, msb)));
    case DTYPE_LONG_SWAPPED: return static_cast<int32_t>(load32w(mem, p->off, msb));
    case DTYPE_FLOAT:
    case DTYPE_FLOAT_SWAPPED: {
        uint32_t bits = code == DTYPE_FLOAT ? static_cast<uint32_t>(load(mem, p->off, 4, msb))
                                            : load32w(mem, p->off, msb);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    case DTYPE_DOUBLE: {
        uint64_t bits = load(mem, p->off, 8, msb);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    default: {
        unsigned digits = bcd_digits(code);
        if (digits == 0) return std::nullopt;
        // A nibble above 9 counts modulo 10: 0x1A reads as 10.
        return static_cast<double>(from_bcd(load(mem, p->off, width, msb), digits));
    }
    }
}

// Moves one dynamic on by a single step; the caller decides when. A clock is set from now_unix
// alone, while the other kinds start from the value in memory, so a value written in between is
// carried on from.
int partner_step(const PartnerDataSet& ds, std::span<uint8_t> mem, const PartnerDynamic& d,
                    int64_t now_unix) {
    PartnerValue v;
    v.address = d.address;
    v.data_type = d.data_type;
    v.bit = d.bit;
    if (d.kind == PartnerDynamicKind::clock) {
        switch (d.data_type) {
        case DTYPE_SECONDS: v.number = static_cast<double>(static_cast<uint32_t>(now_unix)); break;
        // As a long, the clock counts from 1980: a now_unix of 315532860 is stored as 60.
        case DTYPE_LONG: v.number = static_cast<double>(static_cast<int32_t>(now_unix - SECONDS_1970_TO_1980)); break;
        case DTYPE_BCD_BYTE: {
            std::time_t t = static_cast<std::time_t>(now_unix);
            std::tm tm{};
            if (!gmtime_r(&t, &tm)) return PARTNER_ERR_FIELD;
            // UTC as year, month, day, hour, minute and second. tm_year counts from 1900 and
            // tm_mon from 0, so 126 and 0 become 26 and 1.
            const int fields[6] = {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
            // Check the whole span first so that a clock never writes half a date.
            if (!place_of(ds, mem.size(), d.address, 6)) return PARTNER_ERR_RANGE;
            // The six bytes follow one another whatever the unit size; with 2-byte units they fill
            // three units.
            size_t off = size_t{static_cast<uint16_t>(d.address - ds.start)} * ds.unit_size;
            for (int i = 0; i < 6; ++i) mem[off + static_cast<size_t>(i)] = static_cast<uint8_t>(to_bcd(static_cast<uint64_t>(fields[i]), 2));
            return 0;
        }
        default: return PARTNER_ERR_FIELD;
        }
        return partner_put(ds, mem, v);
    }
    auto cur = partner_get(ds, mem, d.address, d.data_type, d.bit);
    if (!cur) return PARTNER_ERR_RANGE;
    double next = *cur;
    switch (d.kind) {
    case PartnerDynamicKind::counter: {
        // A modulus is needed for bits and BCD. Binary integers wrap when they are stored: a word
        // at 32767 plus 1 is written as 0x8000 and read back as -32768.
        next = *cur + d.step;
        unsigned digits = bcd_digits(d.data_type);
        double modulus = d.data_type == DTYPE_BIT || ds.unit_size == 0 ? 2.0
                         : digits ? std::pow(10.0, digits) : 0.0;
        if (modulus > 0) {
            // fmod keeps the sign of its first operand, hence the correction below. In a BCD byte
            // 98 + 5 gives 3, and 2 - 5 gives 97.
            next = std::fmod(next, modulus);
            if (next < 0) next += modulus;
        }
        break;
    }
    case PartnerDynamicKind::ramp:
        // Past its limit a ramp jumps to the other end: from 0 to 10 in steps of 4 it runs 0, 4,
        // 8, 0.
        next = *cur + d.step;
        if (d.step > 0 && next > d.high) next = d.low;
        if (d.step < 0 && next < d.low) next = d.high;
        break;
    case PartnerDynamicKind::toggle: next = *cur != 0 ? 0 : 1; break;
    case PartnerDynamicKind::clock: break;
    }
    v.number = next;
    return partner_put(ds, mem, v);
}

// Returns the first problem found as text, or an empty string.
std::string partner_check(const PartnerConfig& c) {
    if (c.task_name.empty()) return "partner without task name";
    const std::string who = "partner " + c.task_name;
    if (c.mailbox.empty()) return who + ": no mailbox";
    if (c.reply_mailbox.empty()) return who + ": no reply mailbox";
    if (c.data_sets.empty()) return who + ": no data sets";
    std::set<std::string> names;
    for (const auto& ds : c.data_sets) {
        const std::string where = who + ", data set " + ds.name;
        if (ds.name.empty()) return who + ": data set without name";
        if (ds.name.size() > 49) return where + ": name longer than 49 characters";
        if (!names.insert(ds.name).second) return where + ": served twice";
        if (ds.unit_size != 0 && ds.unit_size != 1 && ds.unit_size != 2 && ds.unit_size != 4 && ds.unit_size != 8)
            return where + fmt::format(": unit size {} (0, 1, 2, 4 or 8)", ds.unit_size);
        // The task ORs these bits into message headers beside the unit size and the format, where
        // a stray bit could change the meaning of the header.
        if (ds.control & ~CONTROL_FLAGS) return where + fmt::format(": control bits 0x{:04X} are no device conventions", ds.control);
        if (ds.unit_count == 0) return where + ": no units";
        // The sum may be exactly 65536: start 65000 with 536 units ends at address 65535.
        if (uint32_t{ds.start} + ds.unit_count > 0x10000) return where + ": addresses beyond 65535";
        // The whole data set must fit one message (16-bit length).
        size_t data = ds.unit_size == 0 ? ds.unit_count / 8 + 9 : size_t{ds.unit_size} * ds.unit_count + 8;
        if (data > MAX_DATA) return where + ": too large for one message";
        if (ds.error_every != 0 && ds.error_status == 0) return where + ": error replies need a nonzero status";
        // Allocated after the size and address checks and filled in the task's order, initial
        // values before dynamics.
        std::vector<uint8_t> scratch(partner_memory_size(ds));
        for (const auto& v : ds.initial) {
            int rc = partner_put(ds, scratch, v);
            if (rc == PARTNER_ERR_RANGE) return where + fmt::format(": value at {} lies outside the data set", v.address);
            if (rc != 0) return where + fmt::format(": value at {} of type {} cannot be stored", v.address, v.data_type);
        }
        for (const auto& d : ds.dynamics) {
            if (d.kind == PartnerDynamicKind::clock && d.data_type != DTYPE_SECONDS && d.data_type != DTYPE_LONG &&
                d.data_type != DTYPE_BCD_BYTE)
                return where + fmt::format(": clock at {} needs type {}, {} or {}", d.address, DTYPE_SECONDS, DTYPE_LONG,
                                           DTYPE_BCD_BYTE);
            // Written as a negation so that a limit that is NaN is refused too.
            if (d.kind == PartnerDynamicKind::ramp && !(d.low <= d.high))
                return where + fmt::format(": ramp at {} runs from {} to {}", d.address, d.low, d.high);
            int rc = partner_step(ds, scratch, d, 0);
            if (rc == PARTNER_ERR_RANGE) return where + fmt::format(": dynamic at {} lies outside the data set", d.address);
            if (rc != 0) return where + fmt::format(": dynamic at {} of type {} cannot be applied", d.address, d.data_type);
        }
    }
    return "";
}


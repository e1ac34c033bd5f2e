// A serial line against a raw device on a socat pair: the device answers
// register reads with frames of its own making, late, twice, trickled, after
// noise, or as another request's, and the line must take nothing but the
// answer to the request it just sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "modbus/line.h"
#include "support/scoped.h"
#include "support/serial_pair.h"

namespace {

using namespace std::chrono_literals;

// What the device does with the first request; later ones it answers plainly.
enum class Act { plain, late, twice, noise, trickle, other_unit, other_count, other_function };

// The checksum of a Modbus RTU frame, bit by bit: the register starts at 0xFFFF, takes a byte into
// its low half, then shifts right 8 times and folds in 0xA001 whenever a 1 falls out.
uint16_t crc16(const std::vector<uint8_t>& f) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : f) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Unit 1; register a holds 1000 + a.
class RawDevice {
public:
    RawDevice(const std::string& path, Act act) : act_(act) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ >= 0) thread_ = std::thread(&RawDevice::run, this);
    }
    // The join must come before the close, since the thread uses fd_ without a lock. An idle
    // thread sees stop_ within one 20 ms poll; one inside answer() finishes its sleeps and writes
    // first.
    ~RawDevice() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    void run() {
        std::vector<uint8_t> req;
        for (int n = 0; !stop_;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[64];
            const ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got <= 0) continue;
            req.insert(req.end(), buf, buf + got);
            // One read may bring part of a request or several, so bytes gather in req and leave it
            // 8 at a time, the length of a register read: unit, function, address, count, checksum
            // (1 + 1 + 2 + 2 + 2).
            while (req.size() >= 8) {
                const std::vector<uint8_t> one(req.begin(), req.begin() + 8);
                req.erase(req.begin(), req.begin() + 8);
                answer(one, n++ == 0 ? act_ : Act::plain);
            }
        }
    }
    void answer(const std::vector<uint8_t>& req, Act act) {
        uint8_t unit = req[0], function = req[1];
        const int addr = (req[2] << 8) | req[3];
        int count = (req[4] << 8) | req[5];
        // These changes come before the checksum is taken, so the frame stays well formed: for
        // other_count it holds 5 registers, a byte count of 10 and a matching checksum. It is
        // wrong just in comparison with the request.
        if (act == Act::other_unit) unit = 2;
        if (act == Act::other_count) --count;
        if (act == Act::other_function) function = 4;
        std::vector<uint8_t> f{unit, function, static_cast<uint8_t>(2 * count)};
        for (int k = 0; k < count; ++k) {
            // Register 15 holds 1015, 0x03F7, sent as 03 F7: high byte first, whereas the checksum
            // below goes low byte first.
            const int v = 1000 + addr + k;
            f.push_back(static_cast<uint8_t>(v >> 8));
            f.push_back(static_cast<uint8_t>(v));
        }
        const uint16_t crc = crc16(f);
        f.push_back(static_cast<uint8_t>(crc));
        f.push_back(static_cast<uint8_t>(crc >> 8));
        if (act == Act::late) std::this_thread::sleep_for(600ms);
        // Six registers make 3 + 12 + 2 = 17 bytes, over a second at 67 ms a byte. The gaps stay
        // far below the 400 ms response timeout while the whole runs past it.
        if (act == Act::trickle) {
            for (uint8_t b : f) {
                put({b});
                std::this_thread::sleep_for(67ms);
            }
            return;
        }
        put(f);
        if (act == Act::twice) put(f);  // a second writer on the line, or an echo
        if (act == Act::noise) put(std::vector<uint8_t>(23, 0x5A));
    }
    void put(const std::vector<uint8_t>& bytes) {
        // A non-blocking write may take part of the bytes or none, so done advances by what was
        // accepted and the rest is tried again.
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (w > 0) done += static_cast<size_t>(w);
            else std::this_thread::sleep_for(1ms);
        }
    }

    Act act_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Read {
    uint16_t status;
    std::vector<uint16_t> regs;
};

Read read_six(MbLine& line, const MbServer& s, int addr) {
    MbTurn turn(line);
    // The device sends no 0xFFFF for the addresses used here, so a register left unfilled fails
    // the comparison with values_at().
    Read r{0, std::vector<uint16_t>(6, 0xFFFF)};
    if (uint16_t st = line.open(s)) return {st, {}};
    const int rc = line.read_registers(false, addr, 6, r.regs.data());
    r.status = line.outcome(rc, 6);
    return r;
}

std::vector<uint16_t> values_at(int addr) {
    std::vector<uint16_t> v;
    for (int k = 0; k < 6; ++k) v.push_back(static_cast<uint16_t>(1000 + addr + k));
    return v;
}

struct Case {
    const char* what;
    Act act;
    uint16_t first;  // status of the first read
};

TEST(ModbusSerialLine, OnlyTheAnswerToTheRequestJustSentIsTaken) {
    for (const Case& c : {Case{"plain", Act::plain, 0}, Case{"late", Act::late, 220}, Case{"twice", Act::twice, 0},
                          Case{"noise after the answer", Act::noise, 0}, Case{"trickled", Act::trickle, 220},
                          Case{"another unit", Act::other_unit, 223}, Case{"another count", Act::other_count, 223},
                          Case{"another function", Act::other_function, 223}}) {
        SCOPED_TRACE(c.what);
        TempDir dir("tesmora-serial");
        SerialPair pair(dir.path() / "dev", dir.path() / "tty");
        ASSERT_TRUE(pair.start()) << pair.err();
        RawDevice device(pair.device_end().string(), c.act);
        ASSERT_TRUE(device.ok());
        MbServer s;
        s.host.clear();
        s.device = pair.line().string();
        s.parity = 'N';
        s.response_timeout_ms = 400;
        MbLine line(s);

        const Read first = read_six(line, s, 0);
        EXPECT_EQ(first.status, c.first);
        if (c.first == 0) {
            EXPECT_EQ(first.regs, values_at(0));
        }
        // Whatever the device sent late has come by now.
        std::this_thread::sleep_for(900ms);
        // Neighbouring reads differ in address, because a leftover answer can match in unit,
        // function and length and differ in its values alone: the second copy from Act::twice
        // carries 1000 to 1005, where address 10 must give 1010 to 1015.
        for (int addr : {10, 0, 10}) {
            const Read r = read_six(line, s, addr);
            EXPECT_EQ(r.status, 0) << addr;
            EXPECT_EQ(r.regs, values_at(addr)) << addr;
        }
    }
}

}  // namespace

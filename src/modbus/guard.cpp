#include "modbus/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <modbus.h>

namespace {

constexpr size_t MBAP_SIZE = 7;  // transaction, protocol, length, unit
// The length field counts the unit id and the PDU: at least a function code
// and one byte, at most what a frame holds.
constexpr size_t LENGTH_MIN = 2;
constexpr size_t LENGTH_MAX = MODBUS_TCP_MAX_ADU_LENGTH - 6;

size_t length_of(const uint8_t* head) { return size_t{head[4]} << 8 | head[5]; }
constexpr size_t BAD_FRAME = SIZE_MAX;

// With `got` bytes of a frame in buf: once its header is in, `need` becomes
// the frame's size; false for a length no frame can have.
bool sized(const uint8_t* buf, size_t got, size_t& need) {
    if (need != MBAP_SIZE || got < MBAP_SIZE) return true;
    const size_t len = length_of(buf);
    if (len < LENGTH_MIN || len > LENGTH_MAX) return false;
    need = MBAP_SIZE + len - 1;
    return true;
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

int MbGuard::open(int wire) {
    close();
    int pair[2];
    // libmodbus leaves its connection non-blocking; the guard's thread waits on it.
    const int flags = ::fcntl(wire, F_GETFL);
    if (flags < 0 || ::fcntl(wire, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    wire_ = wire;
    inner_ = pair[1];
    fault_ = Fault::none;
    timeout_us_ = 0;
    receive_waits_ = false;
    thread_ = std::thread(&MbGuard::run, this);
    return pair[0];
}

void MbGuard::close() {
    if (!thread_.joinable()) return;
    // Both ends: the thread may wait on either.
    ::shutdown(wire_, SHUT_RDWR);
    ::shutdown(inner_, SHUT_RDWR);
    thread_.join();
    ::close(wire_);
    ::close(inner_);
    wire_ = inner_ = -1;
}

void MbGuard::mark(Fault f) {
    Fault none = Fault::none;
    if (!fault_.compare_exchange_strong(none, f) && f == Fault::out_of_step) fault_ = f;
}

size_t MbGuard::read_frame(int fd, uint8_t* buf, size_t& got) {
    got = 0;
    size_t need = MBAP_SIZE;
    while (got < need) {
        // As much as is there: a frame usually comes in one piece.
        const ssize_t n = ::recv(fd, buf + got, MODBUS_TCP_MAX_ADU_LENGTH - got, 0);
        // The connection's receive timeout is read_registers'; the relay
        // waits till libmodbus gives up.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return 0;
        got += static_cast<size_t>(n);
        if (!sized(buf, got, need)) return BAD_FRAME;
    }
    return need;
}

bool MbGuard::write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

void MbGuard::run() {
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH], rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        // A request, as libmodbus built it. Between requests the connection
        // is the caller's (read_registers): what the server sent unasked
        // shows as a response of the wrong transaction.
        size_t got = 0;
        const size_t size = read_frame(inner_, req, got);
        if (size == 0 || size == BAD_FRAME || got != size || !write_all(wire_, req, size)) break;
        // Its response, whole, before libmodbus sees any of it.
        const size_t rsize = read_frame(wire_, rsp, got);
        if (rsize == 0) break;
        // A length no frame can have, another transaction, or more than the
        // response: what follows cannot be matched to requests any more.
        if (rsize == BAD_FRAME || got != rsize || rsp[0] != req[0] || rsp[1] != req[1]) {
            mark(Fault::out_of_step);
            break;
        }
        if (rsp[2] != 0 || rsp[3] != 0 || rsp[6] != req[6]) {
            // Not the answer of this request's unit and protocol. libmodbus
            // gets it under a transaction id not its own, and refuses it as
            // it refuses any stray response.
            mark(Fault::in_step);
            rsp[0] = static_cast<uint8_t>(~req[0]);
        }
        if (!write_all(inner_, rsp, rsize)) break;
    }
    // libmodbus sees the connection end.
    ::shutdown(inner_, SHUT_RDWR);
}

void MbGuard::set_timeout(uint32_t us) {
    if (us == timeout_us_ || wire_ < 0) return;
    timeout_us_ = us;
    // The first wait for a response is the receive itself; the rest of a
    // response that comes in pieces is waited for up to the same deadline.
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    receive_waits_ = ::setsockopt(wire_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

size_t MbGuard::read_response(uint8_t* buf, size_t& got) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::microseconds(timeout_us_);
    got = 0;
    size_t need = MBAP_SIZE;
    bool blocking = receive_waits_;  // the first receive waits itself, as long as the timeout
    while (got < need) {
        if (!blocking) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return 0;
            }
            pollfd fd{wire_, POLLIN, 0};
            const timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            const int ready = ::ppoll(&fd, 1, &ts, nullptr);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return 0;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return 0;
            }
        }
        const ssize_t n = ::recv(wire_, buf + got, MODBUS_TCP_MAX_ADU_LENGTH - got, blocking ? 0 : MSG_DONTWAIT);
        blocking = false;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return 0;
        if (n == 0) {
            errno = ECONNRESET;  // as libmodbus reports a connection the server closed
            return 0;
        }
        got += static_cast<size_t>(n);
        if (!sized(buf, got, need)) return BAD_FRAME;
    }
    return need;
}

int MbGuard::read_registers(uint8_t function, uint8_t unit, uint16_t addr, uint16_t n, uint16_t* dest) {
    uint8_t req[12];
    const uint16_t tid = ++transaction_;
    put16(req, tid);
    put16(req + 2, 0);
    put16(req + 4, 6);
    req[6] = unit;
    req[7] = function;
    put16(req + 8, addr);
    put16(req + 10, n);
    if (!write_all(wire_, req, sizeof req)) return -1;
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    size_t got = 0;
    const size_t size = read_response(rsp, got);
    if (size == 0) return -1;
    // The checks of the relay: another transaction, a length no frame can
    // have or more than the response leave the stream out of step; another
    // unit or protocol is refused whole.
    if (size == BAD_FRAME || got != size || rsp[0] != req[0] || rsp[1] != req[1]) {
        mark(Fault::out_of_step);
        errno = EMBBADDATA;
        return -1;
    }
    if (rsp[2] != 0 || rsp[3] != 0 || rsp[6] != unit) {
        mark(Fault::in_step);
        errno = EMBBADDATA;
        return -1;
    }
    // The checks libmodbus makes of a confirmation, on the whole frame.
    const uint8_t f = rsp[MBAP_SIZE];
    if (f >= 0x80) {
        // Only a whole exception of the request's function carries a code.
        const int code = size == MBAP_SIZE + 2 && f - 0x80 == function ? rsp[MBAP_SIZE + 1] : -1;
        errno = code >= 0 && code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC;
        return -1;
    }
    const size_t want = MBAP_SIZE + 2 + size_t{n} * 2;
    if (f != function || size != want || rsp[MBAP_SIZE + 1] != size_t{n} * 2) {
        errno = EMBBADDATA;
        return -1;
    }
    const uint8_t* p = rsp + MBAP_SIZE + 2;
    for (size_t i = 0; i < n; ++i) dest[i] = static_cast<uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
    return n;
}

#include "modbus/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        got += static_cast<size_t>(n);
        if (need == MBAP_SIZE && got >= MBAP_SIZE) {
            const size_t len = length_of(buf);
            if (len < LENGTH_MIN || len > LENGTH_MAX) return BAD_FRAME;
            need = MBAP_SIZE + len - 1;
        }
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
        pollfd fds[2] = {{inner_, POLLIN, 0}, {wire_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            // The server sent what no request asked for (or closed): what
            // follows cannot be matched to requests any more.
            uint8_t b;
            if (::recv(wire_, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) mark(Fault::out_of_step);
            break;
        }
        if (!fds[0].revents) continue;
        // A request, as libmodbus built it.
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

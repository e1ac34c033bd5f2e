#include "modbus/line.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <modbus.h>

namespace {

using std::chrono::milliseconds;

constexpr milliseconds BACKOFF_FIRST{100};
// A broadcast has no reply; the library still waits for one, this long.
constexpr uint32_t BROADCAST_WAIT_US = 1000;

// Whether the server's host name (or address) resolves.
bool resolves(const MbServer& s) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(s.host.c_str(), std::to_string(s.port).c_str(), &hints, &found);
    if (found) ::freeaddrinfo(found);
    return rc != EAI_NONAME && rc != EAI_FAIL && rc != EAI_NODATA;
}

}  // namespace

MbLine::MbLine(const MbServer& settings)
    : settings_(settings), serial_(mb_is_serial(settings)),
      name_(serial_ ? settings.device : settings.host + ":" + std::to_string(settings.port)) {}

MbLine::~MbLine() {
    disconnect();
    if (ctx_) modbus_free(ctx_);
}

bool MbLine::acquire() {
    std::unique_lock lk(mutex_);
    const uint64_t ticket = next_ticket_++;
    cv_.wait(lk, [&] { return stop_ || serving_ == ticket; });
    return !stop_;
}

void MbLine::release() {
    {
        std::lock_guard lk(mutex_);
        ++serving_;
    }
    cv_.notify_all();
}

void MbLine::stop() {
    {
        std::lock_guard lk(mutex_);
        stop_ = true;
        // Breaks a wait for a TCP response at once; a serial line's wait
        // ends by its response timeout.
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }
    cv_.notify_all();
}

MbLine::Clock::time_point MbLine::next_attempt() {
    std::lock_guard lk(mutex_);
    return connected_ ? Clock::time_point{} : next_connect_;
}

MbLine::Clock::time_point MbLine::failed_at() {
    std::lock_guard lk(mutex_);
    return failed_at_;
}

uint16_t MbLine::open(const MbServer& server) {
    if (!connected_) {
        const auto now = Clock::now();
        {
            std::lock_guard lk(mutex_);
            if (stop_) return MB_ST_NO_CONNECTION;
            if (now < next_connect_) return down_status_;
        }
        if (!ctx_) {
            if (serial_) {
                ctx_ = modbus_new_rtu(settings_.device.c_str(), static_cast<int>(settings_.baud), settings_.parity,
                                      settings_.data_bits, settings_.stop_bits);
            } else {
                const std::string port = std::to_string(settings_.port);
                ctx_ = modbus_new_tcp_pi(settings_.host.c_str(), port.c_str());
            }
            if (!ctx_) return MB_ST_NO_CONNECTION;
        }
        bool up = modbus_connect(ctx_) == 0;
        int wire = -1;
        if (up && !serial_) {
            // libmodbus talks to the server through the guard.
            wire = modbus_get_socket(ctx_);
            const int inner = guard_.open(wire);
            if (inner >= 0) modbus_set_socket(ctx_, inner);
            else modbus_close(ctx_);
            up = inner >= 0;
        }
        if (!up) {
            // A name that does not resolve fails as a refusal would; it is
            // told apart, asked only after a failed attempt.
            const uint16_t why = !serial_ && !resolves(settings_) ? MB_ST_UNRESOLVED : MB_ST_NO_CONNECTION;
            // The first retry comes soon, later ones ever less often.
            backoff_ = backoff_.count() == 0 ? BACKOFF_FIRST
                                             : std::min(backoff_ * 2, milliseconds(settings_.reconnect_max_ms));
            std::lock_guard lk(mutex_);
            failed_at_ = Clock::now();
            next_connect_ = now + backoff_;
            down_status_ = why;
            return why;
        }
        std::lock_guard lk(mutex_);
        if (stop_) {
            modbus_close(ctx_);
            guard_.close();
            return MB_ST_NO_CONNECTION;
        }
        if (!serial_) socket_ = wire;
        connected_ = true;
        backoff_ = milliseconds(0);
    }
    modbus_set_slave(ctx_, server.unit_id);
    unit_ = server.unit_id;
    const uint32_t us = serial_ && server.unit_id == MODBUS_BROADCAST_ADDRESS ? BROADCAST_WAIT_US
                                                                              : server.response_timeout_ms * 1000;
    modbus_set_response_timeout(ctx_, us / 1000000, us % 1000000);
    if (!serial_) guard_.set_timeout(us);
    if (serial_) {
        // A request and its answer, each at most an RTU frame long, at the
        // line's bits per character.
        const uint64_t char_bits = 1u + settings_.data_bits + (settings_.parity == 'N' ? 0u : 1u) + settings_.stop_bits;
        const uint64_t line_us = 2u * MODBUS_RTU_MAX_ADU_LENGTH * char_bits * 1000000u / std::max<uint32_t>(settings_.baud, 1);
        answer_bound_ = std::chrono::microseconds(uint64_t{us} + line_us);
    }
    return 0;
}

void MbLine::begin() {
    if (!serial_ || !connected_) return;
    modbus_flush(ctx_);
    begun_ = Clock::now();
}

int MbLine::read_registers(bool input, int addr, int n, uint16_t* dest) {
    if (serial_) {
        begin();
        return input ? modbus_read_input_registers(ctx_, addr, n, dest) : modbus_read_registers(ctx_, addr, n, dest);
    }
    direct_ = true;
    return guard_.read_registers(input ? MODBUS_FC_READ_INPUT_REGISTERS : MODBUS_FC_READ_HOLDING_REGISTERS, unit_,
                                 static_cast<uint16_t>(addr), static_cast<uint16_t>(n), dest);
}

void MbLine::disconnect() {
    if (!connected_) return;
    {
        std::lock_guard lk(mutex_);
        socket_ = -1;
    }
    modbus_close(ctx_);
    guard_.close();
    connected_ = false;
}

uint16_t MbLine::outcome(int rc, int want) {
    const int err = errno;
    if (!serial_) {
        const MbGuard::Fault fault = guard_.take_fault();
        // A response longer than its function says leaves bytes libmodbus
        // did not take; the guard's own read takes the frame whole.
        uint8_t b;
        const bool extra = !direct_ && connected_ && ::recv(modbus_get_socket(ctx_), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        direct_ = false;
        if (fault == MbGuard::Fault::out_of_step) {
            disconnect();
            return MB_ST_BAD_RESPONSE;
        }
        if (fault == MbGuard::Fault::in_step || extra) {
            modbus_flush(ctx_);
            return MB_ST_BAD_RESPONSE;
        }
    }
    if (serial_ && rc >= 0 && unit_ != MODBUS_BROADCAST_ADDRESS && Clock::now() - begun_ > answer_bound_) {
        // Trickled in past its bound: refused as a TCP response would be.
        modbus_flush(ctx_);
        return MB_ST_TIMEOUT;
    }
    if (rc == want) return 0;
    if (rc >= 0) return MB_ST_BAD_RESPONSE;
    return failure(err);
}

uint16_t MbLine::failure(int err) {
    const uint16_t st = mb_status_of_errno(err);
    // A response that came whole (an exception, valid or not, or one that
    // does not match the request) leaves the stream in step: the
    // connection stays good.
    if (mb_errno_in_step(err)) {
        modbus_flush(ctx_);
        return st;
    }
    if (serial_ && (st == MB_ST_TIMEOUT || st == MB_ST_BAD_RESPONSE)) {
        // The line itself is still there: what a unit sent late or garbled
        // is dropped so that it is not taken for the next answer.
        modbus_flush(ctx_);
        return st;
    }
    // After anything else a late TCP response could be taken for the next
    // one's; start afresh.
    disconnect();
    return st;
}

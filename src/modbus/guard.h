// The guard between libmodbus and a server's connection. libmodbus frames a
// response by its function code and looks neither at the unit id nor at the
// length of the MBAP header (and at the protocol id only in part), so a
// response that does not belong to its request could pass for one. The
// guard relays each request to the server and each response back, whole,
// only once its MBAP header matches the request's: the same transaction id,
// protocol 0, the request's unit id and a length a Modbus frame can have.
// What it refuses, libmodbus never takes for data. Because a response
// reaches libmodbus only once it is complete, libmodbus's response timeout
// bounds the whole response, however slowly its bytes come.
//
// libmodbus works on one end of a socket pair; the guard's thread holds the
// other end and the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

class MbGuard {
public:
    enum class Fault : uint8_t {
        none,
        in_step,      // a whole response that does not belong: refused, the stream goes on
        out_of_step,  // a header no frame can have, or the wrong transaction: the connection is lost
    };

    MbGuard() = default;
    ~MbGuard() { close(); }
    MbGuard(const MbGuard&) = delete;
    MbGuard& operator=(const MbGuard&) = delete;

    // Takes the connected socket `wire`; the socket libmodbus is to use
    // instead, or -1 (then `wire` is left to the caller).
    int open(int wire);
    // Ends the thread and closes both of its sockets. Idempotent.
    void close();

    // What was wrong with the responses since the last take.
    Fault take_fault() { return fault_.exchange(Fault::none); }

private:
    void run();
    // Reads one frame into buf (room for the largest): its size; 0 when the
    // peer is gone, SIZE_MAX for a length no frame can have. `got` tells
    // how much was read, more than the frame when more came.
    static size_t read_frame(int fd, uint8_t* buf, size_t& got);
    // Writes exactly n bytes; false when the peer is gone.
    static bool write_all(int fd, const uint8_t* p, size_t n);
    void mark(Fault f);

    int wire_ = -1;   // the server's connection
    int inner_ = -1;  // the guard's end of libmodbus's socket pair
    std::atomic<Fault> fault_{Fault::none};
    std::thread thread_;
};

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
// other end and relays a request to the connection and its response back.
// Register reads (functions 3 and 4), what a block read again and again
// asks for, take a shorter way: the caller's own thread sends the request
// on the connection and checks the whole response as the relay does, and
// its data as libmodbus would (read_registers), with no thread in between.
// The two never overlap: the relay touches the connection only while
// libmodbus waits for its answer on the caller's thread.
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

    // How long read_registers waits for a whole response.
    void set_timeout(uint32_t us);
    // Reads n (1 to 125) registers at addr of `unit` by `function` (3 or
    // 4) on the caller's thread: n with the values in dest, or -1 with
    // errno as libmodbus sets it for the same response (an exception code,
    // EMBBADDATA, EMBBADEXC, ETIMEDOUT, the socket's error). A response
    // that does not belong to the request is marked as the relay marks it.
    int read_registers(uint8_t function, uint8_t unit, uint16_t addr, uint16_t n, uint16_t* dest);

private:
    void run();
    // Reads one frame into buf (room for the largest): its size; 0 when the
    // peer is gone, SIZE_MAX for a length no frame can have. `got` tells
    // how much was read, more than the frame when more came.
    static size_t read_frame(int fd, uint8_t* buf, size_t& got);
    // As read_frame, on the connection, until the deadline of the timeout
    // (then 0 with errno ETIMEDOUT).
    size_t read_response(uint8_t* buf, size_t& got);
    // Writes exactly n bytes; false when the peer is gone.
    static bool write_all(int fd, const uint8_t* p, size_t n);
    void mark(Fault f);

    int wire_ = -1;   // the server's connection
    int inner_ = -1;  // the guard's end of libmodbus's socket pair
    std::atomic<Fault> fault_{Fault::none};
    uint16_t transaction_ = 0;  // of read_registers' requests
    uint32_t timeout_us_ = 0;
    bool receive_waits_ = false;  // the connection's receive timeout is timeout_us_
    std::thread thread_;
};

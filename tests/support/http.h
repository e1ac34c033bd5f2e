// Plain HTTP/1.1 over a loopback socket for the web view's tests: any bytes
// at any pace (so that a test can send what no well-behaved client would),
// and a reader of a server-sent event stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace http_test {

using Clock = std::chrono::steady_clock;

class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(const std::string& bytes) {
        size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }
    // Reads until `text` arrived, the peer closed, or `limit` passed; the
    // bytes read so far (also kept in received()).
    const std::string& read_until(const std::string& text, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (fd_ >= 0 && (text.empty() || in_.find(text) == std::string::npos)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[8192];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            in_.append(buf, static_cast<size_t>(n));
        }
        return in_;
    }
    // Everything until the peer closes.
    const std::string& read_all(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        return read_until("", limit);
    }
    // What arrives within `limit`, not kept (for a long stream).
    std::string read_chunk(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return {};
        }
        return std::string(buf, static_cast<size_t>(n));
    }
    const std::string& received() const { return in_; }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    std::string in_;
    bool closed_ = false;
};

struct Response {
    int status = 0;  // 0: no status line
    std::string head, body;
};

inline Response parse(const std::string& raw) {
    Response r;
    if (raw.rfind("HTTP/1.1 ", 0) == 0 && raw.size() >= 12) r.status = std::stoi(raw.substr(9, 3));
    size_t end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    return r;
}

// One request on a connection of its own (closed after the answer).
inline Response request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                        const std::string& headers = "") {
    Connection c(port);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "PUT" || method == "POST")
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    c.send(req);
    return parse(c.read_all());
}

// The port of a URL "http://ADDR:PORT/" somewhere in `text` (0 if none).
inline int port_in(const std::string& text) {
    size_t at = text.find("http://");
    if (at == std::string::npos) return 0;
    size_t colon = text.find(':', at + 7);
    size_t slash = text.find('/', at + 7);
    if (colon == std::string::npos || slash == std::string::npos || colon > slash) return 0;
    return std::stoi(text.substr(colon + 1, slash - colon - 1));
}

}  // namespace http_test

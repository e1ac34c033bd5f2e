/*
 * Serves HTTP/1.1 with blocking threads: one thread accepts, and a pool of workers made on demand
 * each serves one connection at a time. A connection passes from the accept loop through a queue
 * to a worker, which parses the head, asks the `check` handler, reads the body, calls the `answer`
 * handler and sends the result, possibly for several requests in turn. Each wait on a connection's
 * socket also watches an eventfd that stop() makes readable, so a stop does not have to sit out
 * the timeouts. Beast does the parsing and writing over a small socket class that adds these
 * limits.
 */
#include "web/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Caps how long one client can hold a worker by reusing its connection.
constexpr size_t KEEP_ALIVE_REQUESTS = 100;
constexpr int KEEP_ALIVE_IDLE_MS = 5000;
// After a refusal, what the client still sends is read and dropped for a
// moment, so that closing does not reset the connection before the client
// has read the answer.
constexpr int LINGER_MS = 500;
// The second bound of the lingering read: a fast sender reaches it before the time is up.
constexpr size_t LINGER_BYTES = 256 * 1024;

// Waits until `fd` is ready for `events`, `until` passes (0) or the stop
// descriptor is set (-1).
int wait_fd(int fd, short events, int stop_fd, Clock::time_point until) {
    // Returns 1 when ready and -2 when poll itself fails. The time left is worked out anew in each
    // round, so signals and the 60-second cap on a single poll do not lengthen the wait.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        int r = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, 60000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -2;
        // Tested before readiness, so a stop wins even while a client keeps sending.
        if (p[1].revents) return -1;
        if (r > 0) return 1;
    }
}

// One connection's socket as Beast reads and writes it: each read bounded by
// the request's deadline, each write by the write timeout, both ended by a
// stop.
class Socket {
public:
    // The descriptor is borrowed; serve() closes it.
    Socket(int fd, int stop_fd, int write_timeout_ms) : fd_(fd), stop_fd_(stop_fd), write_timeout_ms_(write_timeout_ms) {}

    // A point in time and not a span: a client that sends one byte at a time gains nothing by it.
    void set_deadline(Clock::time_point t) { deadline_ = t; }

    template <class Buffers>
    size_t read_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        // Filling just the first buffer is enough, since read_some may return less than was asked
        // for and its callers loop.
        net::mutable_buffer b = *net::buffer_sequence_begin(buffers);
        // Returns early because a recv of zero bytes would give 0, which below means that the peer
        // has closed.
        if (b.size() == 0) return 0;
        for (;;) {
            int w = wait_fd(fd_, POLLIN, stop_fd_, deadline_);
            if (w == 0) {
                ec = beast::error::timeout;
                return 0;
            }
            if (w == -1) {
                ec = net::error::operation_aborted;
                return 0;
            }
            ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) {
                ec = error_code(errno, boost::system::system_category());
                return 0;
            }
            if (n == 0) ec = net::error::eof;
            return static_cast<size_t>(n);
        }
    }
    // The throwing forms the stream concepts ask for.
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        return or_throw([&](error_code& ec) { return read_some(buffers, ec); });
    }

    // All the pieces of one answer in one call.
    template <class Buffers>
    size_t write_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        // At most 64 pieces go out per call. Anything beyond them, or beyond what the kernel
        // takes, is left to the caller's next call, as write_some allows.
        iovec iov[64];
        int count = 0;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < 64; ++it) {
            net::const_buffer b = *it;
            if (b.size() == 0) continue;
            iov[count++] = {const_cast<void*>(b.data()), b.size()};
        }
        if (count == 0) return 0;
        // The time starts anew with each call, so a slow client that keeps taking bytes is served
        // on, while one that takes none for the whole timeout is dropped.
        const auto until = Clock::now() + std::chrono::milliseconds(write_timeout_ms_);
        for (;;) {
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = static_cast<size_t>(count);
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, which would by
            // default end the process. MSG_DONTWAIT keeps a full socket buffer from blocking here,
            // where a stop would go unnoticed; the waiting is done in wait_fd.
            ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec = error_code(errno, boost::system::system_category());
                return 0;
            }
            int w = wait_fd(fd_, POLLOUT, stop_fd_, until);
            if (w != 1) {
                ec = w == 0 ? error_code(beast::error::timeout) : error_code(net::error::operation_aborted);
                return 0;
            }
        }
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers) {
        return or_throw([&](error_code& ec) { return write_some(buffers, ec); });
    }

    int fd() const { return fd_; }

private:
    // Turns the error code form into the throwing form. serve() catches what is thrown and ends
    // that connection.
    template <class Op>
    static size_t or_throw(Op op) {
        error_code ec;
        const size_t n = op(ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    const int fd_;
    const int stop_fd_;
    const int write_timeout_ms_;
    // Already past when the first read comes, so reading without set_deadline() times out at once.
    Clock::time_point deadline_ = Clock::now();
};

// The status and text of a request the parser refused.
std::pair<int, std::string> refusal(const error_code& ec, const WebOptions& o) {
    if (ec == beast::error::timeout) return {408, "the request did not arrive in time"};
    if (ec == net::error::operation_aborted) return {503, "the server stops"};
    // Either error means that the head outgrew its room: the parser's own limit or the buffer's.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return {431, fmt::format("the request's head is larger than {} bytes", o.max_header_bytes)};
    if (ec == bhttp::error::body_limit) return {413, fmt::format("the body is larger than {} bytes", o.max_body_bytes)};
    if (ec == bhttp::error::multiple_content_length) return {400, "the request has more than one Content-Length"};
    if (ec == bhttp::error::bad_transfer_encoding)
        return {400, "the request has a Transfer-Encoding beside a Content-Length, or twice"};
    return {400, "malformed request: " + ec.message()};
}

// Bytes a browser or tool may send unencoded in a target (brackets of an
// array element, bytes of UTF-8) are encoded before the strict parse.
std::string encode_loose(std::string_view target) {
    // The percent sign is kept, so what the client has already encoded is not encoded twice:
    // /a[1]%20 becomes /a%5B1%5D%20.
    static constexpr std::string_view KEEP = "-._~!$&'()*+,;=:@/?%";
    std::string out;
    out.reserve(target.size());
    for (unsigned char c : target) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            KEEP.find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool parse_target(std::string_view target, HttpRequest* req) {
    const std::string text = encode_loose(target);  // the view below points into it
    auto u = boost::urls::parse_origin_form(text);
    if (!u) return false;
    // Path and parameters come out percent-decoded. Parameters keep their order and their repeats.
    req->path = u->path();
    for (auto p : u->params()) req->query.emplace_back(p.key, p.value);
    return true;
}

}  // namespace

const std::string* HttpRequest::param(std::string_view name) const {
    // The first match wins: with ?a=1&a=2, "a" gives 1.
    for (const auto& [k, v] : query)
        if (k == name) return &v;
    return nullptr;
}

const char* http_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

std::string http_error_body(int status, std::string_view text) {
    nlohmann::json j{{"error", std::string(text)}, {"status", status}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Callers get a complete answer whose body repeats the status, so a client that sees the body
// alone still knows it.
HttpResponse http_error(int status, std::string_view text) {
    HttpResponse r;
    r.status = status;
    r.body = http_error_body(status, text);
    return r;
}

// The server's state and threads. Options, handlers and common headers are const and read without
// a lock; the pool's fields below belong to the mutex.
struct HttpServer::Impl {
    Impl(const WebOptions& o, HttpHandlers h, HttpFields f)
        : opts(o), handlers(std::move(h)), headers(std::move(f)) {}

    const WebOptions opts;
    const HttpHandlers handlers;
    const HttpFields headers;
    // -1 means not open, which the destructor goes by.
    int listen_fd = -1;
    int stop_fd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    // Connections waiting for a thread and the threads serving them.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<int> queue;
    std::vector<std::thread> workers;
    // `idle` counts workers waiting for a connection, `busy` those serving one. A thread that has
    // just been made is in neither until it reaches its loop.
    size_t idle = 0, busy = 0;
    bool stopped = false;

    // Threads may still poll these descriptors, so they must have been joined before; ~HttpServer
    // calls stop() first.
    ~Impl() {
        if (listen_fd >= 0) ::close(listen_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    std::string bind_listen() {
        sockaddr_storage a{};
        socklen_t len = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        // Takes numeric addresses alone: a host name fails both tests and ends in the error below.
        // Both pointers view the same storage, and the family set here decides which view counts.
        if (::inet_pton(AF_INET, opts.address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(opts.port));
            len = sizeof *v4;
        } else if (::inet_pton(AF_INET6, opts.address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(opts.port));
            len = sizeof *v6;
        } else {
            return fmt::format("cannot serve HTTP on {}:{}: no IPv4 or IPv6 address", opts.address, opts.port);
        }
        auto fail = [&] {
            // Read before the close, which may change errno. The descriptor is set back to -1 so
            // that the destructor does not close it a second time.
            const std::string why = std::strerror(errno);
            if (listen_fd >= 0) ::close(listen_fd);
            listen_fd = -1;
            return fmt::format("cannot serve HTTP on {}:{}: {}", opts.address, opts.port, why);
        };
        listen_fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd < 0) return fail();
        int one = 1;
        ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return fail();
        // A crowd of clients arriving at once is taken, not left to retry.
        if (::listen(listen_fd, 256) != 0) return fail();
        // With port 0 the system picks a free port, so the real one is read back from the socket
        // for port().
        socklen_t got = sizeof a;
        if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &got) != 0) return fail();
        port = ntohs(a.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
        return "";
    }

    void accept_loop() {
        for (;;) {
            // Waits without a time limit; the stop descriptor is what ends the loop.
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || p[1].revents) return;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors or the like: a moment for them to free.
                if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Small pieces, such as the chunks of a stream, go out at once instead of waiting for
            // earlier data to be acknowledged.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (!hand_over(fd)) refuse_unread(fd);
        }
    }

    // A thread for the connection, if one is left.
    bool hand_over(int fd) {
        {
            std::lock_guard lk(mutex);
            // Queued connections count too, so the limit covers all that were accepted and not yet
            // finished. A false return leaves the descriptor with the caller.
            if (stopped || busy + queue.size() >= opts.max_connections) return false;
            queue.push_back(fd);
            // Workers stay after a connection ends and wait for the next, so a new one is made
            // just when none is idle.
            if (idle == 0) workers.emplace_back([this] { work(); });
        }
        cv.notify_one();
        return true;
    }

    // Beyond the limit: 503 at once, nothing read, the accepting thread
    // never held (the answer fits the socket's buffer).
    void refuse_unread(int fd) {
        const std::string body = http_error_body(503, "too many connections; try again");
        const std::string out = fmt::format(
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            body.size(), body);
        [[maybe_unused]] ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        // Drops what has already arrived, without waiting for more: closing with unread data would
        // reset the connection and could cost the client the answer.
        char drop[4096];
        while (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
        }
        ::close(fd);
    }

    // A worker's loop. The lock is held except while a connection is served.
    void work() {
        std::unique_lock lk(mutex);
        for (;;) {
            ++idle;
            cv.wait(lk, [&] { return stopped || !queue.empty(); });
            --idle;
            // The queue is tested, not `stopped`: connections still queued at a stop are taken
            // out, and serve() closes them without an answer because `stopping` is already set.
            if (queue.empty()) return;  // stopped, nothing left
            const int fd = queue.front();
            queue.pop_front();
            // Changed under the same lock as the pop, so hand_over() never sees the connection
            // missing from both counts.
            ++busy;
            lk.unlock();
            serve(fd);
            lk.lock();
            --busy;
        }
    }

    // Sends the answer; false when it did not go out whole.
    bool send(Socket& s, HttpResponse& res, bool keep, bool head_only) {
        bhttp::response<bhttp::string_body> m;
        m.version(11);
        m.result(static_cast<unsigned>(res.status));
        m.reason(http_reason(res.status));
        // Later settings replace earlier ones of the same name: the server's common headers first,
        // then the answer's own, and the content type last.
        for (const auto& [k, v] : headers) m.set(k, v);
        for (const auto& [k, v] : res.headers) m.set(k, v);
        m.set(bhttp::field::content_type, res.content_type);
        m.keep_alive(keep);
        error_code ec;
        // A stream has no known length, so it goes out in chunks until next() returns false or a
        // write fails.
        if (res.stream) {
            m.chunked(true);
            bhttp::response_serializer<bhttp::string_body> sr(m);
            bhttp::write_header(s, sr, ec);
            std::string piece;
            while (!ec && !head_only) {
                piece.clear();
                if (!res.stream->next(&piece)) break;
                // An empty piece is skipped, because a chunk of length zero marks the end of the
                // body.
                if (!piece.empty()) net::write(s, bhttp::make_chunk(net::buffer(piece)), ec);
            }
            if (!ec && !head_only) net::write(s, bhttp::make_chunk_last(), ec);
            // Runs after a normal end, after a failed write and for HEAD alike, so the stream's
            // owner can release what it holds.
            if (res.stream->end) res.stream->end();
            return false;  // a stream's connection ends with it
        }
        m.body() = std::move(res.body);
        // Sets Content-Length from the body, so the body has to be in place first.
        m.prepare_payload();
        // HEAD gets the same headers as GET, the length of the unsent body included.
        if (head_only) {
            bhttp::response_serializer<bhttp::string_body> sr(m);
            bhttp::write_header(s, sr, ec);
        } else {
            bhttp::write(s, m, ec);
        }
        return !ec;
    }

    // After a refusal: the answer, then the connection ends.
    void refuse(Socket& s, HttpResponse res) {
        // Closing the sending side first tells the client that the answer is complete, while its
        // own data can still be read. If the answer did not go out whole, there is nothing to
        // linger for.
        if (send(s, res, false, false)) {
            ::shutdown(s.fd(), SHUT_WR);
            const auto until = Clock::now() + std::chrono::milliseconds(LINGER_MS);
            char drop[4096];
            // `until` is fixed before the loop, so the whole drain takes at most LINGER_MS,
            // however the bytes trickle in.
            for (size_t dropped = 0; dropped < LINGER_BYTES;) {
                if (wait_fd(s.fd(), POLLIN, stop_fd, until) != 1) break;
                ssize_t n = ::recv(s.fd(), drop, sizeof drop, 0);
                if (n <= 0) break;
                dropped += static_cast<size_t>(n);
            }
        }
    }

    // Owns the descriptor from here on and closes it however the loop ends.
    void serve(int fd) {
        Socket s(fd, stop_fd, opts.write_timeout_ms);
        // The head's limit bounds what waits unparsed; a body goes straight
        // into the request within its own.
        beast::flat_buffer buffer(opts.max_header_bytes + 8192);
        for (size_t n = 0; n < KEEP_ALIVE_REQUESTS && !stopping; ++n) {
            // The first request is bound by its own deadline instead. Later ones get the idle wait
            // just when the buffer is empty: a client may send two requests together, and the
            // second, already in the buffer, would never make the socket readable.
            if (n > 0 && buffer.size() == 0 &&
                wait_fd(fd, POLLIN, stop_fd, Clock::now() + std::chrono::milliseconds(KEEP_ALIVE_IDLE_MS)) != 1)
                break;
            try {
                // The last argument is true for n = 99, the hundredth request, whose answer then
                // announces the close.
                if (!serve_one(s, buffer, n + 1 == KEEP_ALIVE_REQUESTS)) break;
            } catch (const std::exception&) {
                break;  // out of memory or the like: this connection ends, the others go on
            }
        }
        ::close(fd);
    }

    // One request and its answer; false when the connection ends.
    bool serve_one(Socket& s, beast::flat_buffer& buffer, bool last) {
        // Covers head and body together. The handlers are not timed by it, and writes have their
        // own timeout.
        s.set_deadline(Clock::now() + std::chrono::milliseconds(opts.request_timeout_ms));
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<uint32_t>(opts.max_header_bytes));
        parser.body_limit(opts.max_body_bytes);
        HttpRequest req;
        error_code ec;
        // Reads the head alone, so that the tests below can refuse a request before its body is
        // taken in.
        bhttp::read_header(s, buffer, parser, ec);
        // The client closed the connection instead of sending another request, which calls for no
        // answer.
        if (ec == bhttp::error::end_of_stream || ec == net::error::eof) return false;
        if (ec) {
            auto [status, text] = refusal(ec, opts);
            refuse(s, http_error(status, text));
            return false;
        }
        const auto& head = parser.get();
        req.method = std::string(head.method_string());
        req.authorization = std::string(head[bhttp::field::authorization]);
        // True for either way of giving a body's length, so the handlers can tell a missing length
        // from an empty body.
        req.has_length = parser.chunked() || parser.content_length().has_value();
        // The target has a limit of its own within the head's, tested before any work is spent on
        // parsing it.
        if (head.target().size() > opts.max_target_bytes) {
            refuse(s, http_error(414, fmt::format("the request's target is longer than {} bytes", opts.max_target_bytes)));
            return false;
        }
        // HTTP/1.0 clients are let through without a Host.
        if (head.version() == 11 && head.find(bhttp::field::host) == head.end()) {
            refuse(s, http_error(400, "an HTTP/1.1 request names its Host"));
            return false;
        }
        if (head.method() == bhttp::verb::unknown) {
            refuse(s, http_error(400, "unknown method " + req.method));
            return false;
        }
        // With an encoding other than chunked at the end, such as gzip alone, nothing would tell
        // where the body ends.
        if (head.count(bhttp::field::transfer_encoding) && !parser.chunked()) {
            refuse(s, http_error(501, "a body is taken with Content-Length or chunked, nothing else"));
            return false;
        }
        if (!parse_target(head.target(), &req)) {
            refuse(s, http_error(400, "malformed request target"));
            return false;
        }
        // Called with the body still empty, so it must decide by method, path, query and the
        // head's fields.
        if (auto early = handlers.check(req)) {
            refuse(s, std::move(*early));
            return false;
        }
        if (!parser.is_done()) {
            // Such a client holds its body back until it is told to go on. As this comes after the
            // check, a refused request never gets that far.
            if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                net::write(s, net::buffer(CONTINUE.data(), CONTINUE.size()), ec);
                if (ec) return false;
            }
            bhttp::read(s, buffer, parser, ec);
            if (ec) {
                auto [status, text] = refusal(ec, opts);
                refuse(s, http_error(status, text));
                return false;
            }
        }
        // All three must hold: the client wants to go on, this is not the connection's last
        // request, and the server is not stopping.
        const bool keep = parser.get().keep_alive() && !last && !stopping;
        const bool head_only = parser.get().method() == bhttp::verb::head;
        req.body = std::move(parser.get().body());
        HttpResponse res = handlers.answer(req);
        // An error answer ends the connection even where the client asked to keep it.
        if (res.status >= 400) {
            refuse(s, std::move(res));
            return false;
        }
        // The same condition serves twice: as the Connection header sent to the client and as the
        // result that makes serve() go on, so the two agree.
        return send(s, res, keep && !res.stream, head_only) && keep && !res.stream;
    }
};

HttpServer::HttpServer(const WebOptions& options, HttpHandlers handlers, HttpFields headers)
    : impl_(std::make_unique<Impl>(options, std::move(handlers), std::move(headers))) {}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::start() {
    Impl& m = *impl_;
    // Made before the listening socket and the threads, because all of them poll it. If binding
    // fails afterwards, the destructor closes it.
    m.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m.stop_fd < 0) return std::string("cannot serve HTTP: ") + std::strerror(errno);
    if (std::string why = m.bind_listen(); !why.empty()) return why;
    m.acceptor = std::thread([&m] { m.accept_loop(); });
    return "";
}

void HttpServer::stop() {
    Impl& m = *impl_;
    // Does nothing on a server that was never started, and the exchange lets just the first caller
    // through, so the destructor may call it again.
    if (m.stop_fd < 0 || m.stopping.exchange(true)) return;
    const uint64_t one = 1;
    // Nothing reads the eventfd back, so it stays readable and wakes every thread that polls it,
    // now or later.
    [[maybe_unused]] ssize_t n = ::write(m.stop_fd, &one, sizeof one);
    // The acceptor goes first: once it has ended, nobody adds workers or connections, and the
    // worker list can be walked below without the mutex.
    if (m.acceptor.joinable()) m.acceptor.join();
    {
        std::lock_guard lk(m.mutex);
        m.stopped = true;
    }
    m.cv.notify_all();
    // Waits for requests in progress, including a handler or a stream's next() that is still
    // running.
    for (auto& t : m.workers)
        if (t.joinable()) t.join();
    // Closes what no worker took.
    for (int fd : m.queue) ::close(fd);
    m.queue.clear();
}

int HttpServer::port() const { return impl_->port; }

// Set at the very start of stop(), before the joins, so that a long-running handler can see it and
// return.
bool HttpServer::stopping() const { return impl_->stopping; }

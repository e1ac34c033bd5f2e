#include "web/web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "host/console.h"
#include "web/blocks.h"
#include "web/feed.h"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* WEB_TASK = "WEB";
constexpr int STREAM_KEEPALIVE_MS = 15000;
constexpr int STREAM_RETRY_MS = 1000;
constexpr size_t KEEP_ALIVE_REQUESTS = 100;
constexpr int KEEP_ALIVE_IDLE_MS = 5000;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

const char* reason(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

std::string error_body(int status, const std::string& text) {
    return dump(json{{"error", text}, {"status", status}}) + "\n";
}

// A whole response written straight to the socket, for a request the
// library never gets to see (too slow, too large, too many at once).
void send_plain(int fd, int status, const std::string& text, int timeout_ms) {
    const std::string body = error_body(status, text);
    const std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, reason(status), body.size(), body);
    size_t at = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (at < out.size()) {
        pollfd p{fd, POLLOUT, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return;
        ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// One connection as the library reads and writes it, with the limits the
// library itself does not keep: a deadline for each whole request and a
// bound on its head. A client that misses either gets its status and the
// connection ends, so that no client holds a thread for long.
class LimitedStream : public httplib::Stream {
public:
    LimitedStream(int fd, size_t max_head, size_t max_body, int write_timeout_ms, const std::atomic<bool>& stopping)
        : fd_(fd), max_head_(max_head), max_body_(max_body), write_timeout_ms_(write_timeout_ms), stopping_(stopping) {}

    void begin_request(int timeout_ms) {
        deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
        head_ = 0;
        head_text_.clear();
        head_done_ = false;
        crlf_ = 0;
        refused_ = false;
    }
    bool refused() const { return refused_; }
    bool buffered() const { return at_ < len_; }

    // Whether a next request begins within `ms` (looked at in slices, so
    // that a stop does not wait for an idle client).
    template <class Running>
    bool wait_request(int ms, Running running) const {
        for (int waited = 0; waited < ms; waited += 100) {
            if (buffered()) return true;
            if (!running()) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) return true;
        }
        return false;
    }

    bool is_readable() const override {
        if (buffered()) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, left_ms()) > 0;
    }
    bool is_writable() const override {
        pollfd p{fd_, POLLOUT, 0};
        return ::poll(&p, 1, write_timeout_ms_) > 0 && !(p.revents & (POLLERR | POLLHUP));
    }

    ssize_t read(char* ptr, size_t size) override {
        if (refused_) return -1;
        if (!buffered()) {
            for (;;) {
                int left = left_ms();
                if (left <= 0) return refuse(408, "the request did not arrive in time");
                if (stopping_) return refuse(503, "the server stops");
                pollfd p{fd_, POLLIN, 0};
                int r = ::poll(&p, 1, std::min(left, 100));
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) return -1;
                if (r == 0) continue;  // the deadline is checked above
                ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return n;
                at_ = 0;
                len_ = static_cast<size_t>(n);
                break;
            }
        }
        size_t n = std::min(size, len_ - at_);
        // The head ends at the first empty line; everything up to it counts.
        if (!head_done_) {
            size_t in_head = n;
            for (size_t i = 0; i < n; ++i) {
                const char c = buf_[at_ + i];
                crlf_ = (c == '\n') ? crlf_ + 1 : (c == '\r' ? crlf_ : 0);
                if (crlf_ >= 2) {
                    head_done_ = true;
                    in_head = i + 1;
                    break;
                }
            }
            head_ += in_head;
            if (head_ > max_head_) return refuse(431, "the request's head is larger than " + std::to_string(max_head_) + " bytes");
            head_text_.append(buf_ + at_, in_head);
            // A body too large is refused before it is read, not after.
            if (head_done_ && declared_length() > max_body_)
                return refuse(413, "the body is larger than " + std::to_string(max_body_) + " bytes");
        }
        std::memcpy(ptr, buf_ + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            if (!is_writable()) return -1;
            ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // The Content-Length the head declares (0 when none or unreadable).
    uint64_t declared_length() const {
        std::string lower(head_text_.size(), '\0');
        std::transform(head_text_.begin(), head_text_.end(), lower.begin(),
                       [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        size_t at = lower.find("\ncontent-length:");
        if (at == std::string::npos) return 0;
        at += 16;
        while (at < lower.size() && (lower[at] == ' ' || lower[at] == '\t')) ++at;
        uint64_t n = 0;
        for (; at < lower.size() && lower[at] >= '0' && lower[at] <= '9'; ++at) {
            if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
            n = n * 10 + static_cast<uint64_t>(lower[at] - '0');
        }
        return n;
    }
    int left_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1000000));
    }
    ssize_t refuse(int status, const std::string& text) {
        refused_ = true;
        send_plain(fd_, status, text, write_timeout_ms_);
        return -1;
    }
    void address(bool remote, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        int r = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                       : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        ip.clear();
        port = 0;
        if (r != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    const int fd_;
    const size_t max_head_;
    const size_t max_body_;
    const int write_timeout_ms_;
    const std::atomic<bool>& stopping_;
    std::string head_text_;
    Clock::time_point deadline_{};
    size_t head_ = 0;
    bool head_done_ = false;
    int crlf_ = 0;
    bool refused_ = false;
    char buf_[4096];
    size_t at_ = 0, len_ = 0;
};

// Connections beyond the limit run here, on a thread of their own, and are
// answered 503 without being read.
thread_local bool t_overflow = false;

// Threads for the connections: one per connection served, at most `limit`;
// one more thread answers what comes beyond.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(size_t limit) : limit_(limit) {
        overflow_ = std::thread([this] {
            t_overflow = true;
            work(overflow_queue_, false);
        });
    }
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lk(mutex_);
            if (busy_ + queue_.size() >= limit_) {
                overflow_queue_.push_back(std::move(fn));
            } else {
                queue_.push_back(std::move(fn));
                if (idle_ == 0 && workers_.size() < limit_) workers_.emplace_back([this] { work(queue_, true); });
            }
        }
        cv_.notify_all();
    }

    void shutdown() override {
        {
            std::lock_guard lk(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        cv_.notify_all();
        for (auto& t : workers_)
            if (t.joinable()) t.join();
        if (overflow_.joinable()) overflow_.join();
    }

private:
    void work(std::deque<std::function<void()>>& q, bool served) {
        std::unique_lock lk(mutex_);
        for (;;) {
            if (served) ++idle_;
            cv_.wait(lk, [&] { return stopped_ || !q.empty(); });
            if (served) --idle_;
            if (q.empty()) return;  // stopped, nothing left
            auto fn = std::move(q.front());
            q.pop_front();
            if (served) ++busy_;
            lk.unlock();
            fn();
            lk.lock();
            if (served) --busy_;
        }
    }

    const size_t limit_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_, overflow_queue_;
    std::vector<std::thread> workers_;
    std::thread overflow_;
    size_t idle_ = 0, busy_ = 0;
    bool stopped_ = false;
};

class LimitedServer : public httplib::Server {
public:
    explicit LimitedServer(const WebOptions& o) : opts_(o) {
        new_task_queue = [this] { return new ConnectionPool(opts_.max_connections); };
        set_payload_max_length(opts_.max_body_bytes);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        if (t_overflow) {
            send_plain(sock, 503, "too many connections; try again", opts_.write_timeout_ms);
        } else {
            LimitedStream strm(sock, opts_.max_header_bytes, opts_.max_body_bytes, opts_.write_timeout_ms, stopping_);
            bool closed = false;
            for (size_t n = 0; n < KEEP_ALIVE_REQUESTS && !closed; ++n) {
                if (n > 0 && !strm.wait_request(KEEP_ALIVE_IDLE_MS, [this] { return !stopping_; })) break;
                strm.begin_request(opts_.request_timeout_ms);
                const bool last = n + 1 == KEEP_ALIVE_REQUESTS || !is_running();
                bool ok = process_request(strm, last, closed, [&](httplib::Request& req) {
                    strm.get_remote_ip_and_port(req.remote_addr, req.remote_port);
                });
                if (!ok || strm.refused()) break;
            }
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    const WebOptions opts_;

public:
    // Set before stop(): connections still reading a request end at once.
    std::atomic<bool> stopping_{false};
    // The library listens with a backlog of 5: a crowd of clients arriving
    // at once would wait for their connection to be retried.
    void widen_backlog() { ::listen(svr_sock_, 256); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Options and the token
// ---------------------------------------------------------------------------

int web_parse_listen(std::string_view text, std::string* address, int* port, std::string* error) {
    auto fail = [&](const std::string& e) {
        if (error) *error = e;
        return 2;
    };
    std::string addr = "127.0.0.1";
    std::string_view p = text;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail("--http '" + std::string(text) + "': write an IPv6 address as [ADDR]:PORT");
        addr = std::string(text.substr(1, close - 1));
        p = text.substr(close + 2);
    } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        addr = std::string(text.substr(0, colon));
        p = text.substr(colon + 1);
        if (addr.find(':') != std::string::npos)
            return fail("--http '" + std::string(text) + "': write an IPv6 address as [ADDR]:PORT");
    }
    if (addr.empty()) return fail("--http '" + std::string(text) + "': the address is empty");
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("--http '" + std::string(text) + "': the port must be a number from 0 to 65535");
    int n = std::stoi(std::string(p));
    if (n > 65535) return fail("--http '" + std::string(text) + "': the port must be a number from 0 to 65535");
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET, addr.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, addr.c_str(), &v6) != 1)
        return fail("--http '" + std::string(text) + "': '" + addr + "' is no IPv4 or IPv6 address");
    *address = addr;
    *port = n;
    return 0;
}

int web_token_from_env(std::string* token, std::string* error) {
    token->clear();
    if (const char* v = std::getenv("TESMORA_HTTP_TOKEN"); v && *v) {
        *token = v;
        return 0;
    }
    const char* file = std::getenv("TESMORA_HTTP_TOKEN_FILE");
    if (!file || !*file) return 0;
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        if (error) *error = std::string("TESMORA_HTTP_TOKEN_FILE: cannot read a token from ") + file;
        return 2;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) {
        if (error) *error = std::string("TESMORA_HTTP_TOKEN_FILE: the first line of ") + file + " is empty";
        return 2;
    }
    *token = line;
    return 0;
}

bool web_token_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever differs first.
    const size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

int web_take_options(std::vector<std::string>& args, WebCliOptions* out, std::string* error) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        auto value = [&](const char* name, std::string* v) -> int {
            const std::string n = name;
            if (a == n) {
                if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
                    if (error) *error = "option '" + n + "' needs a value";
                    return 2;
                }
                *v = args[++i];
                return 1;
            }
            if (a.rfind(n + "=", 0) == 0) {
                *v = a.substr(n.size() + 1);
                return 1;
            }
            return 0;
        };
        std::string v;
        if (int r = value("--http", &v); r == 2) {
            return 2;
        } else if (r == 1) {
            if (web_parse_listen(v, &out->address, &out->port, error) != 0) return 2;
            out->http = true;
            continue;
        }
        if (int r = value("--metrics-tags", &v); r == 2) {
            return 2;
        } else if (r == 1) {
            if (v.empty()) {
                if (error) *error = "option '--metrics-tags' needs a non-empty pattern";
                return 2;
            }
            out->metrics_pattern = v;
            continue;
        }
        if (a == "--http-writes") {
            out->writes = true;
            continue;
        }
        rest.push_back(a);
    }
    args = std::move(rest);
    return 0;
}

int web_server_options(const WebCliOptions& cli, WebOptions* out, std::string* error) {
    if (!cli.http && (cli.writes || !cli.metrics_pattern.empty())) {
        if (error) *error = "--http-writes and --metrics-tags need --http [ADDR:]PORT";
        return 2;
    }
    out->address = cli.address;
    out->port = cli.port;
    out->writes = cli.writes;
    out->metrics_pattern = cli.metrics_pattern;
    if (web_token_from_env(&out->token, error) != 0) return 2;
    if (cli.writes && out->token.empty()) {
        if (error) *error = "--http-writes needs a token in TESMORA_HTTP_TOKEN or TESMORA_HTTP_TOKEN_FILE";
        return 2;
    }
    return 0;
}

std::string web_usage() {
    // As help2man reads it: a description beside its entry, or below it from
    // column 21.
    return "Web view and HTTP API:\n"
           "  --http [ADDR:]PORT\n"
           "                     serve the page, the API, /metrics and /healthz on ADDR\n"
           "                     (default 127.0.0.1; [::1] for IPv6); PORT 0 takes a free\n"
           "                     port; the URL is printed\n"
           "  --http-writes      allow writes (PUT /api/tags/NAME) with the bearer token\n"
           "                     of $TESMORA_HTTP_TOKEN or of the first line of the file\n"
           "                     named by $TESMORA_HTTP_TOKEN_FILE; read-only otherwise\n"
           "  --metrics-tags PATTERN\n"
           "                     numeric tags whose values /metrics shows\n";
}

// ---------------------------------------------------------------------------
// The server
// ---------------------------------------------------------------------------

struct WebServer::Impl {
    Impl(KernelDirectory& k, ChangeHub& h, WebOptions o) : kernel(k), feed(k, h), opts(std::move(o)) {}

    KernelDirectory& kernel;
    WebFeed feed;
    const WebOptions opts;
    std::vector<WebBlock> blocks;
    std::unique_ptr<LimitedServer> server;
    std::thread thread;
    int port = 0;
    const Clock::time_point started = Clock::now();
    std::mutex writer_mutex;
    int16_t writer_id = -1;
    std::atomic<size_t> streams{0};

    static void reply(httplib::Response& res, int status, const json& body) {
        res.status = status;
        res.set_content(dump(body) + "\n", "application/json");
    }
    static void fail(httplib::Response& res, int status, const std::string& text) {
        res.status = status;
        res.set_content(error_body(status, text), "application/json");
    }

    json tag_json(const std::string& name, TagRef tag) {
        const uint16_t type = kernel.tag_type(tag);
        json j{{"name", name}, {"type", host_tag_type_name(type)}};
        j["value"] = json::parse(type == TT_MAILBOX ? std::to_string(kernel.mailbox_count(tag))
                                                    : web_value_json(kernel, tag));
        j["text"] = host_value_text(kernel, tag);
        if (auto last = feed.last(tag)) {
            j["writer"] = last->writer;
            j["time"] = last->time_ms;
        } else {
            j["writer"] = nullptr;
            j["time"] = nullptr;
        }
        return j;
    }

    std::optional<TagRef> find(const std::string& name) { return name.empty() ? std::nullopt : kernel.find_tag(name); }

    json tag_value_or_null(const std::string& name) {
        auto t = find(name);
        if (!t) return nullptr;
        return json::parse(web_value_json(kernel, *t));
    }

    json blocks_json() {
        std::vector<KnTaskCounts> counts = kernel.block_counts();
        json list = json::array();
        for (const WebBlock& b : blocks) {
            json j{{"name", b.name}, {"partner", b.partner}, {"block_tag", b.block_tag},
                   {"read_mode", b.read_mode}, {"receive_mode", b.receive_mode},
                   {"write_enable", b.write_enable}, {"exception_write", b.exception_write},
                   {"read_trigger", b.read_trigger}, {"write_trigger", b.write_trigger}};
            j["status_tag"] = b.status_tag;
            json status = tag_value_or_null(b.status_tag);
            j["status"] = status;
            j["status_text"] = status.is_number_integer() ? json(web_status_text(status.get<int>())) : json(nullptr);
            static const char* const KINDS[3] = {"read", "write", "receive"};
            json done = json::object(), sync = json::object();
            for (int i = 0; i < 3; ++i) {
                if (!b.done_tags[i].empty())
                    done[KINDS[i]] = {{"tag", b.done_tags[i]}, {"value", tag_value_or_null(b.done_tags[i])}};
                if (!b.sync_tags[i].empty())
                    sync[KINDS[i]] = {{"tag", b.sync_tags[i]}, {"value", tag_value_or_null(b.sync_tags[i])}};
            }
            j["done"] = done;
            j["sync"] = sync;
            const KnTaskCounts* c = nullptr;
            for (const KnTaskCounts& tc : counts)
                if (b.name == tc.counts.name) c = &tc;
            json cj = json::object(), last = json::object();
            for (int k = 0; k < KN_COUNT_KINDS; ++k) {
                cj[WEB_COUNT_NAMES[k]] = c ? c->counts.count[k] : 0;
                last[WEB_COUNT_NAMES[k]] = c && c->counts.last_ms[k] ? json(c->counts.last_ms[k]) : json(nullptr);
            }
            j["counts"] = cj;
            j["last"] = last;
            j["task"] = c ? json(c->task) : json(nullptr);
            list.push_back(std::move(j));
        }
        return json{{"now", web_now_ms()}, {"blocks", std::move(list)}};
    }

    static std::string label(const std::string& v) {
        std::string out;
        for (char c : v) {
            if (c == '\\' || c == '"') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out;
    }

    std::string metrics() {
        std::string out;
        const double uptime = std::chrono::duration<double>(Clock::now() - started).count();
        out += "# HELP tesmora_web_uptime_seconds Time since the web view started.\n"
               "# TYPE tesmora_web_uptime_seconds gauge\n";
        out += fmt::format("tesmora_web_uptime_seconds {:.3f}\n", uptime);
        std::vector<KnTaskCounts> counts = kernel.block_counts();
        static const char* const HELP[KN_COUNT_KINDS] = {
            "Reads of the block done.", "Reads of the block failed.", "Writes of the block done.",
            "Writes of the block failed.", "Receives of the block done.", "Receives of the block failed."};
        for (int k = 0; k < KN_COUNT_KINDS; ++k) {
            out += fmt::format("# HELP tesmora_block_{}_total {}\n# TYPE tesmora_block_{}_total counter\n",
                               WEB_COUNT_NAMES[k], HELP[k], WEB_COUNT_NAMES[k]);
            for (const KnTaskCounts& c : counts)
                out += fmt::format("tesmora_block_{}_total{{block=\"{}\",task=\"{}\"}} {}\n", WEB_COUNT_NAMES[k],
                                   label(c.counts.name), label(c.task), c.counts.count[k]);
        }
        out += "# HELP tesmora_block_status The value of the block's status tag (0 ok).\n"
               "# TYPE tesmora_block_status gauge\n";
        for (const WebBlock& b : blocks) {
            json s = tag_value_or_null(b.status_tag);
            if (s.is_number()) out += fmt::format("tesmora_block_status{{block=\"{}\"}} {}\n", label(b.name), s.dump());
        }
        // A partner's connection is up while the last exchange of its blocks
        // that ended did so without an error.
        std::string up = "# HELP tesmora_connection_up Whether the last exchange with the partner succeeded.\n"
                         "# TYPE tesmora_connection_up gauge\n";
        std::string queued = "# HELP tesmora_connection_queued Messages waiting in the partner's mailbox.\n"
                             "# TYPE tesmora_connection_queued gauge\n";
        std::vector<std::string> partners;
        for (const WebBlock& b : blocks)
            if (!b.partner.empty() && std::find(partners.begin(), partners.end(), b.partner) == partners.end())
                partners.push_back(b.partner);
        for (const std::string& p : partners) {
            int64_t latest = 0;
            int ok = 0;
            for (const WebBlock& b : blocks) {
                if (b.partner != p) continue;
                for (const KnTaskCounts& c : counts) {
                    if (b.name != c.counts.name) continue;
                    for (int k = 0; k < KN_COUNT_KINDS; ++k)
                        if (c.counts.last_ms[k] > latest) {
                            latest = c.counts.last_ms[k];
                            ok = c.counts.last_status == 0 ? 1 : 0;
                        }
                }
            }
            up += fmt::format("tesmora_connection_up{{partner=\"{}\"}} {}\n", label(p), ok);
            if (auto t = kernel.find_tag(p))
                queued += fmt::format("tesmora_connection_queued{{partner=\"{}\"}} {}\n", label(p), kernel.mailbox_count(*t));
        }
        out += up + queued;
        if (!opts.metrics_pattern.empty()) {
            out += "# HELP tesmora_tag_value The value of a numeric tag.\n# TYPE tesmora_tag_value gauge\n";
            for (const auto& [name, tag] : kernel.list_tags()) {
                if (!host_glob_match(opts.metrics_pattern, name)) continue;
                const uint16_t type = kernel.tag_type(tag);
                if (type != TT_DIGITAL && type != TT_ANALOG && type != TT_LONG && type != TT_FLOAT) continue;
                auto v = kernel.peek(tag);
                if (!v) continue;
                std::string text;
                if (auto* d = std::get_if<double>(&*v))
                    text = std::isnan(*d) ? "NaN" : std::isinf(*d) ? (*d > 0 ? "+Inf" : "-Inf") : fmt::format("{}", *d);
                else
                    text = host_value_text(*v);
                out += fmt::format("tesmora_tag_value{{tag=\"{}\",type=\"{}\"}} {}\n", label(name),
                                   host_tag_type_name(type), text);
            }
        }
        return out;
    }

    int16_t writer() {
        std::lock_guard lk(writer_mutex);
        // Registered on the first write, as the console is.
        if (writer_id < 0) writer_id = kn_register_task(WEB_TASK, "web view", "", "", "");
        return writer_id;
    }

    void put_tag(const httplib::Request& req, httplib::Response& res, const std::string& name) {
        if (!opts.writes) return fail(res, 403, "writes are not allowed (start with --http-writes)");
        const std::string auth = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (auth.rfind(prefix, 0) != 0 || !web_token_equal(auth.substr(prefix.size()), opts.token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            return fail(res, 401, auth.empty() ? "a write needs the bearer token" : "wrong token");
        }
        auto tag = find(name);
        if (!tag) return fail(res, 404, "no tag " + name);
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) return fail(res, 400, "the body is no JSON");
        if (!body.is_object() || !body.contains("value")) return fail(res, 400, "the body must be {\"value\": ...}");
        const json& v = body["value"];
        std::string text;
        if (v.is_string()) text = v.get<std::string>();
        else if (v.is_boolean()) text = v.get<bool>() ? "1" : "0";
        else if (v.is_number()) text = v.dump();
        else return fail(res, 400, "the value must be a number, a string or true/false");
        const uint16_t type = kernel.tag_type(*tag);
        // A message's text is taken as it stands: quoted for the console's
        // parser, so that blanks and quotes of its own stay.
        if (type == TT_MESSAGE && v.is_string()) {
            std::string quoted = "\"";
            for (char c : text) {
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            text = quoted + "\"";
        }
        std::string why;
        auto value = host_console_parse_value(type, text, kernel.text_capacity(*tag), &why);
        if (!value) return fail(res, 400, kernel.tag_name(*tag) + ": " + why);
        int16_t id = writer();
        if (id < 0) return fail(res, 503, "the kernel refused the web view's registration; nothing written");
        if (!kernel.poke(*tag, *value, id)) return fail(res, 400, kernel.tag_name(*tag) + ": the value does not fit the tag");
        reply(res, 200, tag_json(kernel.tag_name(*tag), *tag));
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        if (streams.fetch_add(1) >= opts.max_streams) {
            --streams;
            return fail(res, 503, "too many event streams; try again");
        }
        const std::string pattern = req.has_param("pattern") ? req.get_param_value("pattern") : "*";
        auto stream = feed.open_stream(pattern);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        bool first = true;
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream, first](size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    first = false;
                    const std::string hello = fmt::format("retry: {}\n: {} events of tags matching {}\n\n",
                                                          STREAM_RETRY_MS, "tesmora", stream->pattern());
                    return sink.write(hello.data(), hello.size());
                }
                std::vector<std::shared_ptr<const WebEvent>> batch;
                uint64_t lost = 0;
                stream->take(&batch, &lost, STREAM_KEEPALIVE_MS);
                if (stream->closed() || !server || !server->is_running()) return false;
                std::string out;
                for (const auto& e : batch) {
                    out += "data: ";
                    out += e->json;
                    out += "\n\n";
                }
                if (lost) out += "event: lost\ndata: " + dump(json{{"lost", lost}}) + "\n\n";
                if (out.empty()) out = ": keep-alive\n\n";
                return sink.write(out.data(), out.size());
            },
            [this, stream](bool) {
                feed.close_stream(stream);
                --streams;
            });
    }

    void routes() {
        LimitedServer& s = *server;
        s.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                               {"X-Frame-Options", "DENY"},
                               {"Referrer-Policy", "no-referrer"},
                               {"Content-Security-Policy",
                                "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"}});
        s.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(WEB_PAGE_HTML, "text/html; charset=utf-8");
        });
        s.Get("/app.css", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(WEB_PAGE_CSS, "text/css; charset=utf-8");
        });
        s.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(WEB_PAGE_JS, "text/javascript; charset=utf-8");
        });
        s.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            reply(res, 200, {{"status", "ok"}, {"stopping", kernel.stop_requested()}});
        });
        s.Get("/api/info", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            reply(res, 200, {{"version", TESMORA_VERSION}, {"kernel", opts.kernel_url}, {"writes", opts.writes},
                             {"blocks", blocks.size()}});
        });
        s.Get("/api/tags", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string pattern = req.has_param("pattern") ? req.get_param_value("pattern") : "*";
            json list = json::array();
            for (const auto& [name, tag] : kernel.list_tags())
                if (host_glob_match(pattern, name)) list.push_back(tag_json(name, tag));
            res.set_header("Cache-Control", "no-store");
            reply(res, 200, {{"now", web_now_ms()}, {"tags", std::move(list)}});
        });
        s.Get("/api/tags/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            auto tag = find(name);
            if (!tag) return fail(res, 404, "no tag " + name);
            res.set_header("Cache-Control", "no-store");
            reply(res, 200, tag_json(kernel.tag_name(*tag), *tag));
        });
        s.Put("/api/tags/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
            put_tag(req, res, req.matches[1]);
        });
        s.Get("/api/blocks", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            reply(res, 200, blocks_json());
        });
        s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
        s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(metrics(), "text/plain; version=0.0.4; charset=utf-8");
        });
        // Everything else: the path is unknown (404), or known but not for
        // that method (405).
        auto other = [](const httplib::Request& req, httplib::Response& res) {
            const std::string& p = req.path;
            const bool tag = p.rfind("/api/tags/", 0) == 0 && p.size() > 10;
            const bool known = tag || p == "/" || p == "/app.css" || p == "/app.js" || p == "/healthz" ||
                               p == "/api/info" || p == "/api/tags" || p == "/api/blocks" || p == "/api/events" ||
                               p == "/metrics";
            if (!known) return fail(res, 404, "no such path");
            res.set_header("Allow", tag ? "GET, PUT" : "GET");
            fail(res, 405, req.method + " is not allowed here");
        };
        s.Post(".*", other);
        s.Put(".*", other);
        s.Delete(".*", other);
        s.Patch(".*", other);
        s.Options(".*", other);
        s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            // The library's own refusals (unknown method, bad request line,
            // too large a body) and unknown GET paths, as JSON.
            if (res.body.empty() || res.get_header_value("Content-Type") != "application/json") {
                const int st = res.status;
                fail(res, st, st == 404 ? "no such path" : reason(st));
            }
        });
        s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            fail(res, 500, "internal error");
        });
    }
};

WebServer::WebServer(KernelDirectory& kernel, ChangeHub& hub, WebOptions options)
    : impl_(std::make_unique<Impl>(kernel, hub, std::move(options))) {}

WebServer::~WebServer() { stop(); }

std::string WebServer::start() {
    Impl& m = *impl_;
    if (m.server) return "";
    if (!m.opts.app_dir.empty())
        if (std::string why = web_read_blocks(m.opts.app_dir, m.opts.domain, m.kernel, &m.blocks); !why.empty())
            return why;
    m.server = std::make_unique<LimitedServer>(m.opts);
    m.routes();
    int port = m.opts.port;
    if (port == 0) {
        port = m.server->bind_to_any_port(m.opts.address);
        if (port <= 0) port = -1;
    } else if (!m.server->bind_to_port(m.opts.address, port)) {
        port = -1;
    }
    if (port < 0) {
        m.server.reset();
        return fmt::format("cannot serve HTTP on {}:{}: {}", m.opts.address, m.opts.port, std::strerror(errno));
    }
    m.port = port;
    m.server->widen_backlog();
    m.feed.start();
    m.thread = std::thread([&m] { m.server->listen_after_bind(); });
    return "";
}

void WebServer::stop() {
    Impl& m = *impl_;
    if (!m.server) return;
    m.server->stopping_ = true;
    m.feed.stop();  // ends the event streams' waits
    m.server->stop();
    if (m.thread.joinable()) m.thread.join();
    m.server.reset();
    std::lock_guard lk(m.writer_mutex);
    if (m.writer_id >= 0) kn_exit_task(m.writer_id);
    m.writer_id = -1;
}

int WebServer::port() const { return impl_->port; }

std::string WebServer::url() const {
    const std::string& a = impl_->opts.address;
    const bool v6 = a.find(':') != std::string::npos;
    return fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", a, v6 ? "]" : "", impl_->port);
}

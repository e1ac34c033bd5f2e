// HTTP/1.1 connections of the web view, on Boost.Beast's strict parser: one
// thread per connection served (at most WebOptions::max_connections; one
// more is answered 503 at once), every wait bounded and ended at once by
// stop(). A request's head is read and judged before any of its body; a
// body is read only within the limit, chunked or not; every answer goes out
// in one write on a socket without Nagle's delay. A request that is refused
// or cannot be parsed is answered once and its connection closed, so that
// nothing after it on that connection is taken for a request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/web_options.h"

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // as sent: "GET"
    std::string path;    // percent-decoded
    HttpFields query;    // percent-decoded, in order
    std::string authorization;
    bool has_length = false;  // a Content-Length or a chunked body
    std::string body;         // empty until the head is accepted
    int route = -1;           // left for the handler: what the head was found to ask for

    // The first value of a query parameter, or nullptr.
    const std::string* param(std::string_view name) const;
};

// An answer that goes on: after the head, each piece next() gives, until it
// gives false (or the client stops taking them); then end(), once.
struct HttpStream {
    std::function<bool(std::string* piece)> next;
    std::function<void()> end;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    HttpFields headers;
    std::optional<HttpStream> stream;
};

struct HttpHandlers {
    // Judges a request on its head alone: an answer refuses it before its
    // body is read; nullopt has the body read and answer() called.
    std::function<std::optional<HttpResponse>(HttpRequest&)> check;
    std::function<HttpResponse(HttpRequest&)> answer;
};

// The JSON body of a refusal: {"error": text, "status": N}.
std::string http_error_body(int status, std::string_view text);
HttpResponse http_error(int status, std::string_view text);
const char* http_reason(int status);

class HttpServer {
public:
    // `headers` go on every answer.
    HttpServer(const WebOptions& options, HttpHandlers handlers, HttpFields headers);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds options.address:options.port (0: a free port) and serves on a
    // thread of its own. "" or why not.
    std::string start();
    // Ends every connection and wait at once; returns when every thread has.
    void stop();
    int port() const;
    bool stopping() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

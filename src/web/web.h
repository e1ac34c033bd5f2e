// The web view and HTTP API of an application: a page (tags live, blocks,
// a plot, writes when allowed), a JSON API, server-sent events of changes,
// Prometheus metrics and a health check, served on threads of its own
// (web/http.h). It reaches the kernel only through KernelDirectory and the change
// hub, so it serves the embedded kernel of `tesmora --http` as well as a
// shared one from `tesmora-web`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/watch.h"
#include "kernel/directory.h"
#include "web/web_options.h"

class WebServer {
public:
    WebServer(KernelDirectory& kernel, ChangeHub& hub, WebOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Reads the block tables, binds and starts serving. "" or why not.
    std::string start();
    void stop();
    int port() const;
    // http://ADDR:PORT/
    std::string url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The page: its HTML, style and script, compiled in.
extern const char* const WEB_PAGE_HTML;
extern const char* const WEB_PAGE_CSS;
extern const char* const WEB_PAGE_JS;

/*
 * Carries the web view's options from the command line to a running server: take_options parses
 * them, check completes options_, and start hands the result to the server. Since start reads what
 * the other two stored, they have to run first. server_ stays set only from a successful start
 * until stop.
 */
#include "web/service.h"

#include "host/kernel_url.h"
#include "host/output.h"

int WebService::take_options(std::vector<std::string>& args, std::string* error) {
    // The kernel's URL, as the page names it (the front end reads the option).
    options_.kernel_url = HOST_KERNEL_DEFAULT;
    for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        // The last --kernel wins; one with nothing after it is passed over.
        if (args[i] == "--kernel" && i + 1 < args.size()) options_.kernel_url = args[i + 1];
        else if (args[i].rfind("--kernel=", 0) == 0) options_.kernel_url = args[i].substr(9);
    }
    if (web_take_options(args, &cli_, error) != 0) return FRONTEND_USAGE_ERROR;
    return 0;
}

std::string WebService::usage() const { return web_usage(); }

int WebService::check(const FrontendEnv& env, std::string* error) {
    // The call below may fill all of options_, so the URL is held aside and put back.
    const std::string url = options_.kernel_url;
    if (web_server_options(cli_, &options_, error) != 0) return FRONTEND_USAGE_ERROR;
    options_.kernel_url = url;
    options_.app_dir = env.flapp;
    options_.domain = env.fldomain;
    return 0;
}

std::string WebService::start(ChangeHub& hub) {
    if (!cli_.http) return "";
    server_ = std::make_unique<WebServer>(hub.kernel(), hub, options_);
    if (std::string why = server_->start(); !why.empty()) {
        server_.reset();
        return why;
    }
    host_stdout().line("web view on " + server_->url());
    return "";
}

void WebService::stop() {
    if (server_) server_->stop();
    server_.reset();
}

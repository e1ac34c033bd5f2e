#include "web/service.h"

#include "host/kernel_url.h"
#include "host/output.h"

int WebService::take_options(std::vector<std::string>& args, std::string* error) {
    if (web_take_options(args, &cli_, error) != 0) return FRONTEND_USAGE_ERROR;
    return web_server_options(cli_, &options_, error) != 0 ? FRONTEND_USAGE_ERROR : 0;
}

std::string WebService::usage() const { return web_usage(); }

std::string WebService::start(HostKernel& kernel, ChangeHub& hub, const FrontendEnv& env) {
    if (!cli_.http) return "";
    options_.app_dir = env.flapp;
    options_.domain = env.fldomain;
    options_.kernel_url = kernel.url;
    server_ = std::make_unique<WebServer>(*kernel.directory, hub, options_);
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

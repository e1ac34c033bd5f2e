// The web view as a service of the front end: `tesmora --http [ADDR:]PORT`.
#pragma once

#include <memory>

#include "host/frontend.h"
#include "web/web.h"

class WebService : public FrontendService {
public:
    int take_options(std::vector<std::string>& args, std::string* error) override;
    std::string usage() const override;
    // Serves the application's blocks and the kernel's tags; prints
    // "web view on URL".
    std::string start(HostKernel& kernel, ChangeHub& hub, const FrontendEnv& env) override;
    void stop() override;

private:
    WebCliOptions cli_;
    WebOptions options_;
    std::unique_ptr<WebServer> server_;
};

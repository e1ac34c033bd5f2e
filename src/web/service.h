// The web view as a service of the front end: `tesmora --http [ADDR:]PORT`.
#pragma once

#include <memory>

#include "host/frontend.h"
#include "web/web.h"

class WebService : public FrontendService {
public:
    int take_options(std::vector<std::string>& args, std::string* error) override;
    std::string usage() const override;
    int check(const FrontendEnv& env, std::string* error) override;
    // Serves the application's blocks and the hub's kernel's tags; prints
    // "web view on URL".
    std::string start(ChangeHub& hub) override;
    void stop() override;

private:
    WebCliOptions cli_;
    WebOptions options_;
    std::unique_ptr<WebServer> server_;
};

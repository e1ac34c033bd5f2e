// The MQTT bridge as the front end's service: `tesmora --mqtt URL ...` runs
// it in the task's process.
#pragma once

#include <memory>

#include "host/frontend.h"
#include "mqtt/bridge.h"

class MqttService : public FrontendService {
public:
    int take_options(std::vector<std::string>& args, std::string* error) override;
    std::string usage() const override;
    int check(const FrontendEnv& env, std::string* error) override;
    std::string start(ChangeHub& hub) override;
    void stop() override;

private:
    MqttOptions options_;
    std::unique_ptr<MqttBridge> bridge_;
};

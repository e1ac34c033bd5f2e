/*
 * Carries one set of options from the command line to the bridge: take_options and check must fill
 * them before start copies them into it. Without a URL no bridge is made, and stop does nothing.
 */
#include "mqtt/service.h"

int MqttService::take_options(std::vector<std::string>& args, std::string* error) {
    return mqtt_take_options(args, options_, error);
}

std::string MqttService::usage() const { return mqtt_usage(); }

int MqttService::check(const FrontendEnv& env, std::string* error) {
    options_.app_dir = env.flapp;
    options_.domain = env.fldomain;
    return mqtt_check_options(options_, env.flname, error);
}

std::string MqttService::start(ChangeHub& hub) {
    if (options_.url.empty()) return "";
    bridge_ = std::make_unique<MqttBridge>(hub, options_, host_stdout_sink());
    return bridge_->start();
}

void MqttService::stop() {
    if (bridge_) bridge_->stop();
    bridge_.reset();
}

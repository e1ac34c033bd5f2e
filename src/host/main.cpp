// tesmora: the task, on the embedded kernel or a shared one, with the
// services it runs beside it when asked for: the MQTT bridge (--mqtt) and
// the web view (--http).
#include "host/frontend.h"
#include "mqtt/service.h"
#include "web/service.h"

int main(int argc, char** argv) {
    MqttService mqtt;
    WebService web;
    FrontendService* const services[] = {&mqtt, &web};
    return frontend_main(argc, argv, services);
}

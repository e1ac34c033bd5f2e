// tesmora: the task, on the embedded kernel or a shared one, with the MQTT
// bridge when asked for.
#include "host/frontend.h"
#include "mqtt/service.h"

int main(int argc, char** argv) {
    MqttService mqtt;
    FrontendService* const services[] = {&mqtt};
    return frontend_main(argc, argv, services);
}

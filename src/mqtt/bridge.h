// The MQTT bridge: publishes the changes of tags to a broker and writes what
// the broker brings on PREFIX/NAME/set into writable tags, on any kernel, by
// KernelDirectory and the change hub alone (see docs/mqtt.md).
//
// The writers of tags (the task, partners) never wait for the broker: the
// change hub's listener only marks the tags a write changed, a word of flags
// at a time (one flag per published tag, so a slow or absent broker costs no
// more memory than the number of tags; the latest value wins), and one thread of the bridge's own
// reads the values and speaks to the broker (libmosquitto), reconnecting
// with a back-off of 0.1 s doubling to 5 s.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "host/watch.h"
#include "kernel/directory.h"
#include "mqtt/mqtt_options.h"

// Name under which writes from the broker reach the kernel.
constexpr const char* MQTT_WRITER_TASK = "MQTT";

// Counters for tests and benchmarks.
struct MqttStats {
    uint64_t published = 0;   // value messages handed to the broker
    uint64_t acknowledged = 0;  // of every message: values, $state, $errors
    uint64_t written = 0;     // writes from the broker taken
    uint64_t refused = 0;     // writes from the broker refused
    uint64_t connects = 0;    // connections made
    bool connected = false;
};

class MqttBridge {
public:
    // Messages handed to the broker and not yet acknowledged (sent, for QoS
    // 0) before the bridge waits for acknowledgements before it publishes
    // more values: what the client library queues stays bounded too.
    static constexpr uint32_t IN_FLIGHT_LIMIT = 256;

    // `options` checked by mqtt_check_options; `log` takes the bridge's lines
    // (connection lost and back, refused writes).
    MqttBridge(ChangeHub& hub, MqttOptions options, HostLineSink log);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Chooses the published and writable tags among those there now,
    // listens to changes and starts the connection's thread; the broker need
    // not be there yet. "" on success, else why.
    std::string start();
    // Says offline on PREFIX/$state (waiting at most a second for it), ends
    // the connection and the thread. Idempotent.
    void stop();

    MqttStats stats() const;
    // Published tags.
    size_t size() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    ChangeHub& hub_;
    uint64_t listener_ = 0;
    bool started_ = false;
    std::thread thread_;
};

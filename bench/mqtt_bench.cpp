// The MQTT bridge against a real mosquitto of the benchmark's own (the tests'
// helper starts it on a free loopback port):
//   FigMqttPublish / FigMqttPublishRaw: 1000 tag changes published and
//     acknowledged (QoS 1, retained) through the bridge, against a plain
//     libmosquitto client publishing 1000 messages of the same size.
//   FigMqttExchangeOn / FigMqttExchangeOff: the task's exchange of a
//     100-word block whose every word changes, with the bridge publishing
//     every tag and without it.
#include <benchmark/benchmark.h>

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "mqtt/bridge.h"
#include "mqtt/payload.h"
#include "support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;

constexpr int CHANGES = 1000;

mqtt_test::Broker& broker() {
    static auto* b = new mqtt_test::Broker();
    return *b;
}

MqttOptions options(const std::string& prefix) {
    MqttOptions o;
    o.url = broker().url();
    o.prefix = prefix;
    std::string why;
    mqtt_check_options(o, "bench", &why);
    return o;
}

// Waits until `done` holds; false after 10 s.
template <typename F>
bool wait_for(F done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

void FigMqttPublish(benchmark::State& state) {
    if (!broker().running()) return state.SkipWithError(broker().error().c_str());
    EmbeddedKernel k;
    const TagRef first = k.add_tag("A", TT_ANALOG, CHANGES);
    ChangeHub hub(k);
    MqttBridge bridge(hub, options("bench/publish"), [](const std::string&) {});
    if (!bridge.start().empty()) return state.SkipWithError("the bridge did not start");
    // Connected, and the first publication of every tag taken.
    if (!wait_for([&] { return bridge.stats().acknowledged >= CHANGES + 1; }))
        return state.SkipWithError("the bridge did not connect");
    int16_t value = 0;
    for (auto _ : state) {
        ++value;
        const uint64_t before = bridge.stats().acknowledged;
        for (uint16_t i = 0; i < CHANGES; ++i)
            k.poke(TagRef{TT_ANALOG, static_cast<uint16_t>(first.index + i)}, KnValue(std::in_place_type<int16_t>, value));
        if (!wait_for([&] { return bridge.stats().acknowledged >= before + CHANGES; }))
            return state.SkipWithError("changes were not acknowledged");
    }
    state.SetItemsProcessed(state.iterations() * CHANGES);
    bridge.stop();
}
BENCHMARK(FigMqttPublish)->Unit(benchmark::kMillisecond)->UseRealTime();

void FigMqttPublishRaw(benchmark::State& state) {
    if (!broker().running()) return state.SkipWithError(broker().error().c_str());
    mosquitto_lib_init();
    std::atomic<uint64_t> acks{0};
    mosquitto* m = mosquitto_new(nullptr, true, &acks);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);  // as the bridge does
    mosquitto_publish_callback_set(m, [](mosquitto*, void* obj, int) {
        static_cast<std::atomic<uint64_t>*>(obj)->fetch_add(1);
    });
    if (mosquitto_connect(m, "127.0.0.1", broker().port(), 10) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != 0) {
        mosquitto_destroy(m);
        return state.SkipWithError("cannot connect");
    }
    // The bridge's topics and payloads, made beforehand.
    std::vector<std::string> topics, payloads;
    for (int i = 0; i < CHANGES; ++i) {
        topics.push_back("bench/raw/A/" + std::to_string(i));
        payloads.push_back(mqtt_value_payload(KnValue(std::in_place_type<int16_t>, int16_t{1}), TT_ANALOG,
                                              std::chrono::system_clock::now(), "kernel"));
    }
    for (auto _ : state) {
        const uint64_t before = acks.load();
        for (int i = 0; i < CHANGES; ++i)
            mosquitto_publish(m, nullptr, topics[i].c_str(), static_cast<int>(payloads[i].size()), payloads[i].data(),
                              1, true);
        if (!wait_for([&] { return acks.load() >= before + CHANGES; }))
            state.SkipWithError("messages were not acknowledged");
    }
    state.SetItemsProcessed(state.iterations() * CHANGES);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
}
BENCHMARK(FigMqttPublishRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

// The exchange of FigExchange (figures_bench.cpp), with replies that change
// every word each time, the bridge on or off.
void exchange(benchmark::State& state, bool bridged) {
    if (bridged && !broker().running()) return state.SkipWithError(broker().error().c_str());
    bench::App app(bench::AppShape{1, 100, 1, false, true});
    std::vector<uint8_t> replies[2] = {app.reply(1), app.reply(2)};
    std::unique_ptr<ChangeHub> hub;
    std::unique_ptr<MqttBridge> bridge;
    if (bridged) {
        hub = std::make_unique<ChangeHub>(app.kernel);
        bridge = std::make_unique<MqttBridge>(*hub, options("bench/exchange"), [](const std::string&) {});
        if (!bridge->start().empty()) return state.SkipWithError("the bridge did not start");
        if (!wait_for([&] { return bridge->stats().connected; })) return state.SkipWithError("no connection");
    }
    uint64_t n = 0;
    for (auto _ : state)
        if (const char* failed = app.exchange(replies[n++ & 1])) state.SkipWithError(failed);
    state.SetItemsProcessed(state.iterations());
    if (bridge) bridge->stop();
}

void FigMqttExchangeOn(benchmark::State& state) { exchange(state, true); }
void FigMqttExchangeOff(benchmark::State& state) { exchange(state, false); }
BENCHMARK(FigMqttExchangeOn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FigMqttExchangeOff)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

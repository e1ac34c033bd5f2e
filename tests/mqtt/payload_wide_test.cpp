// MQTT payloads of 64-bit integer tags: exact JSON numbers out, exact values
// in, and values beyond the range refused with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "mqtt/payload.h"

namespace {

TEST(MqttWidePayload, TheEndsOfEachRangeGoOutAndComeInExactly) {
    const auto t = std::chrono::system_clock::time_point{};
    const std::string top = mqtt_value_payload(KnValue(std::in_place_type<uint64_t>, UINT64_MAX), TT_UINT64, t, "W");
    EXPECT_NE(top.find("\"value\":18446744073709551615"), std::string::npos) << top;
    EXPECT_NE(top.find("\"type\":\"uint64\""), std::string::npos) << top;
    const std::string bottom = mqtt_value_payload(KnValue(std::in_place_type<int64_t>, INT64_MIN), TT_INT64, t, "W");
    EXPECT_NE(bottom.find("\"value\":-9223372036854775808"), std::string::npos) << bottom;
    const std::string counter = mqtt_value_payload(KnValue(std::in_place_type<int64_t>, 3000000000), TT_INT64, t, "W");
    EXPECT_NE(counter.find("\"value\":3000000000"), std::string::npos) << counter;

    std::string why;
    EXPECT_EQ(mqtt_parse_payload(TT_UINT64, 0, "18446744073709551615", &why), KnValue(std::in_place_type<uint64_t>, UINT64_MAX));
    EXPECT_EQ(mqtt_parse_payload(TT_UINT64, 0, R"({"value": 18446744073709551615})", &why),
              KnValue(std::in_place_type<uint64_t>, UINT64_MAX));
    EXPECT_EQ(mqtt_parse_payload(TT_INT64, 0, "-9223372036854775808", &why), KnValue(std::in_place_type<int64_t>, INT64_MIN));
    struct Refused {
        uint16_t type;
        const char* payload;
        const char* why;
    };
    for (const Refused& r : {Refused{TT_UINT64, "-1", "outside the uint64 range"},
                             Refused{TT_UINT64, "18446744073709551616", "a uint64 tag"},
                             Refused{TT_INT64, "9223372036854775808", "outside the int64 range"},
                             Refused{TT_INT64, "1.5", "takes an integer"}}) {
        why.clear();
        EXPECT_EQ(mqtt_parse_payload(r.type, 0, r.payload, &why), std::nullopt) << r.payload;
        EXPECT_NE(why.find(r.why), std::string::npos) << r.payload << ": " << why;
    }
}

}  // namespace

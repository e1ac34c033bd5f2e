// What travels on the bridge's topics: a tag's topic below the prefix, the
// JSON of a published value, and a written payload made into a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/directory.h"

// "LEVEL" stays "LEVEL"; an array element "LEVEL[3]" is "LEVEL/3", "M[1][2]" "M/1/2".
std::string mqtt_topic_name(std::string_view tag_name);

// {"value": ..., "type": "analog", "time": "2026-05-04T10:11:12.345+02:00", "writer": "TASK",
//  "quality": "good"} (the time in the machine's own zone, as the task's stamps); a bad or stale
// value also carries "status" and "status_text", the block's status and its meaning.
std::string mqtt_value_payload(const KnValue& value, uint16_t type, std::chrono::system_clock::time_point time,
                               const std::string& writer, const KnQuality& quality = {KN_QUALITY_GOOD, 0, true});

// {"topic": ..., "reason": ..., "time": ...}: a write refused.
std::string mqtt_error_payload(std::string_view topic, std::string_view reason,
                               std::chrono::system_clock::time_point time);

// A write's payload as a value for a tag of `type`: a JSON value, an object
// {"value": ...}, or else plain text, each read as the console reads a value
// (a JSON number or true/false as its text, a JSON string as the quoted
// text). nullopt with *error when it does not fit.
std::optional<KnValue> mqtt_parse_payload(uint16_t type, uint16_t capacity, std::string_view payload,
                                          std::string* error);

// What travels on the bridge's topics: a tag's topic below the prefix, the
// JSON of a published value, and a written payload made into a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/directory.h"

// How much of a text from outside (a payload, a topic) a line or a refusal
// repeats.
constexpr size_t MQTT_SHOWN_LIMIT = 40;

// `text` as a line may show it: a control character or a byte that is not
// UTF-8 as \xHH (\u00HH for the controls U+0080 to U+009F), and cut after
// `limit` characters with its length said: "12345... (300000 bytes)".
std::string mqtt_shown(std::string_view text, size_t limit = MQTT_SHOWN_LIMIT);

// Whether `text` is UTF-8 throughout; else the offset of the first byte that
// is not.
std::optional<size_t> mqtt_not_utf8(std::string_view text);

// What `topic` holds that no topic may ("'+' or '#'", "a control character
// or a byte that is not UTF-8", "more than 65535 bytes"), or null: the
// library refuses to publish on it, or the broker ends the connection.
const char* mqtt_topic_fault(std::string_view topic);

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
// text, which only a message tag takes). nullopt with *error when it does
// not fit or is not UTF-8; *error repeats the payload as mqtt_shown shows it.
std::optional<KnValue> mqtt_parse_payload(uint16_t type, uint16_t capacity, std::string_view payload,
                                          std::string* error);

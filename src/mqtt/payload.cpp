#include "mqtt/payload.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "host/console.h"
#include "host/status.h"
#include "host/watch.h"

namespace {

using Json = nlohmann::ordered_json;

// The machine's own zone (/etc/localtime), not TZ, which the task sets for
// the C library; null when it cannot be told (the times are then UTC).
const date::time_zone* machine_zone() {
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::string iso_time(std::chrono::system_clock::time_point t) {
    static const date::time_zone* const zone = machine_zone();
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const seconds offset = zone ? zone->get_info(floor<seconds>(t)).offset : seconds{0};
    const auto local = ms + offset;
    const auto day = floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<milliseconds> tod{local - day};
    const long off_min = static_cast<long>(offset.count() / 60);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count(), tod.subseconds().count(),
                       off_min < 0 ? '-' : '+', std::abs(off_min) / 60, std::abs(off_min) % 60);
}

// Message texts need not be UTF-8: what is not comes out as U+FFFD.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON string as the console's quoted text, so that it arrives as it stands.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

}  // namespace

std::string mqtt_topic_name(std::string_view tag_name) {
    std::string out;
    out.reserve(tag_name.size());
    for (char c : tag_name) {
        if (c == '[') out += '/';
        else if (c != ']') out += c;
    }
    return out;
}

std::string mqtt_value_payload(const KnValue& value, uint16_t type, std::chrono::system_clock::time_point time,
                               const std::string& writer, const KnQuality& quality) {
    Json j;
    std::visit([&j](const auto& v) { j["value"] = v; }, value);
    j["type"] = host_tag_type_name(type);
    j["time"] = iso_time(time);
    j["writer"] = writer;
    j["quality"] = kn_quality_name(quality.state);
    if (quality.state == KN_QUALITY_BAD || quality.state == KN_QUALITY_STALE) {
        j["status"] = quality.status;
        j["status_text"] = host_status_text(quality.status);
    }
    return dump(j);
}

std::string mqtt_error_payload(std::string_view topic, std::string_view reason,
                               std::chrono::system_clock::time_point time) {
    Json j;
    j["topic"] = std::string(topic);
    j["reason"] = std::string(reason);
    j["time"] = iso_time(time);
    return dump(j);
}

std::optional<KnValue> mqtt_parse_payload(uint16_t type, uint16_t capacity, std::string_view payload,
                                          std::string* error) {
    auto fail = [error](const std::string& e) -> std::optional<KnValue> {
        if (error) *error = e;
        return std::nullopt;
    };
    Json j = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (j.is_discarded()) return host_console_parse_value(type, payload, capacity, error);
    if (j.is_object()) {
        auto it = j.find("value");
        if (it == j.end()) return fail("a JSON object without \"value\"");
        Json v = *it;
        j = std::move(v);
    }
    std::string text;
    if (j.is_boolean()) text.push_back(j.get<bool>() ? '1' : '0');
    else if (j.is_number()) text = dump(j);
    else if (j.is_string()) text = type == TT_MESSAGE ? quoted(j.get<std::string>()) : j.get<std::string>();
    else return fail(fmt::format("a JSON {} is not a value", j.type_name()));
    return host_console_parse_value(type, text, capacity, error);
}

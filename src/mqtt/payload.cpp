#include "mqtt/payload.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <mosquitto.h>

#include <nlohmann/json.hpp>

#include "host/console.h"
#include "imx/status.h"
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
    // Looked up once, on the first call, so a zone changed later shows after a restart.
    static const date::time_zone* const zone = machine_zone();
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    // The offset is asked for the instant itself, so summer and winter time each get their own:
    // 08:11:12.345 UTC at 7200 s is written as 10:11:12.345+02:00.
    const seconds offset = zone ? zone->get_info(floor<seconds>(t)).offset : seconds{0};
    const auto local = ms + offset;
    const auto day = floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<milliseconds> tod{local - day};
    // The sign is printed apart from the digits: -210 minutes gives "-03:30".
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

// The length of the UTF-8 sequence at s[at], 0 when none starts there
// (overlong forms, surrogates and code points past U+10FFFF are none).
size_t utf8_sequence(std::string_view s, size_t at, uint32_t* code = nullptr) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = byte(at);
    size_t n = 0;
    uint32_t c = 0, least = 0;
    if (lead < 0x80) n = 1, c = lead;
    else if ((lead & 0xE0) == 0xC0) n = 2, c = lead & 0x1Fu, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) n = 3, c = lead & 0x0Fu, least = 0x800;
    else if ((lead & 0xF8) == 0xF0) n = 4, c = lead & 0x07u, least = 0x10000;
    else return 0;
    if (at + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    if (code) *code = c;
    return n;
}

// As the console trims a value before it repeats it.
std::string_view console_trim(std::string_view s) {
    constexpr std::string_view BLANKS = " \t\r\n";
    const size_t first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

// The console's reading of `text`; its reason repeats the text as
// mqtt_shown shows it, and is itself bounded.
std::optional<KnValue> console_value(uint16_t type, std::string_view text, uint16_t capacity, std::string* error) {
    std::string why;
    auto value = host_console_parse_value(type, text, capacity, &why);
    if (value || !error) return value;
    const std::string_view said = console_trim(text);
    if (const std::string shown = mqtt_shown(said); shown != said && !said.empty())
        if (const size_t at = why.find(said); at != std::string::npos) why.replace(at, said.size(), shown);
    // A reason with no part of the payload stays as it is.
    *error = mqtt_shown(why, 4 * MQTT_SHOWN_LIMIT + 200);
    return value;
}

}  // namespace

std::string mqtt_shown(std::string_view text, size_t limit) {
    std::string out;
    size_t characters = 0, at = 0;
    while (at < text.size() && characters < limit) {
        uint32_t code = 0;
        const size_t n = utf8_sequence(text, at, &code);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[at]));
            ++at;
        } else if (code < 0x20 || code == 0x7F) {
            out += fmt::format("\\x{:02x}", code);
            at += n;
        } else if (code >= 0x80 && code <= 0x9F) {
            out += fmt::format("\\u{:04x}", code);
            at += n;
        } else {
            out.append(text.substr(at, n));
            at += n;
        }
        ++characters;
    }
    if (at < text.size()) out += fmt::format("... ({} bytes)", text.size());
    return out;
}

const char* mqtt_topic_fault(std::string_view topic) {
    // A topic's length is said in two bytes.
    if (topic.size() > 65535) return "more than 65535 bytes";
    if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
        return "a control character or a byte that is not UTF-8";
    const std::string text(topic);
    if (mosquitto_pub_topic_check(text.c_str()) != MOSQ_ERR_SUCCESS) return "'+' or '#'";
    return nullptr;
}

std::optional<size_t> mqtt_not_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t n = utf8_sequence(text, at);
        if (n == 0) return at;
        at += n;
    }
    return std::nullopt;
}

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
        const std::string meaning = imx_status_meaning(quality.status);
        j["status_text"] = meaning.empty() ? "error reported by the partner" : meaning;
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
    // What is published of a message tag is UTF-8: a text that is not would
    // come back otherwise than it was written.
    if (auto bad = mqtt_not_utf8(payload))
        return fail(fmt::format("the payload is not UTF-8 text (byte 0x{:02x} at {})",
                                static_cast<uint8_t>(payload[*bad]), *bad));
    Json j = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (j.is_discarded()) return console_value(type, payload, capacity, error);
    if (j.is_object()) {
        auto it = j.find("value");
        if (it == j.end()) return fail("a JSON object without \"value\"");
        Json v = *it;
        j = std::move(v);
    }
    std::string text;
    if (j.is_boolean()) text.push_back(j.get<bool>() ? '1' : '0');
    else if (j.is_number()) text = dump(j);
    // A string is a quoted text, as `set NAME "10"` is: only a message tag takes it.
    else if (j.is_string()) text = quoted(j.get<std::string>());
    else return fail(fmt::format("a JSON {} is not a value", j.type_name()));
    return console_value(type, text, capacity, error);
}

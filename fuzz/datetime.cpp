// Date and time layouts and the text template, loaded from message texts,
// then conversions through them. The input's lines are, in order: the
// layout text of "TIM0"; the "DATETIME" template; a time text read with the
// template; the month names, weekday names and the morning and afternoon
// texts separated by blanks. What follows the fourth line is a raw device
// field read and written with layout 0.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "datetime/dt.h"
#include "runtime/msg.h"
#include "runtime/state.h"

namespace {

// The next line of `input` (without its line end); the rest stays in `input`.
std::string next_line(std::string_view& input) {
    size_t cut = input.find('\n');
    std::string line(input.substr(0, cut));
    input.remove_prefix(cut == std::string_view::npos ? input.size() : cut + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    task_state_reset();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    MsgTable& messages = task_state().messages;
    messages["TIM0"] = next_line(input);
    messages["DATETIME"] = next_line(input);
    const std::string time_text = next_line(input);
    std::istringstream names(next_line(input));
    std::vector<std::string> keys;
    for (int i = 0; i < 12; ++i) keys.push_back(i < 10 ? "MO" + std::to_string(i) : "M" + std::to_string(i));
    for (int i = 0; i < 7; ++i) keys.push_back("DOW" + std::to_string(i));
    keys.insert(keys.end(), {"DAM", "DPM"});
    for (const std::string& key : keys) {
        std::string name;
        if (!(names >> name)) break;
        messages[key] = name;
    }

    dt_load_layouts(task_state().conv.dt, msg_text);
    DateTimeText& r = task_state().conv.dt.text;
    dt_load_text_format(&r, msg_text("DATETIME"), msg_text);

    // Text to time and back.
    uint32_t t = dt_text_to_time(time_text.c_str(), &r);
    char text[DT_TEXT_SIZE];
    dt_time_to_text(text, &r, t);
    dt_text_to_time(text, &r);
    dt_time_to_text(text, &r, UINT32_MAX);

    // Raw fields of exactly the length the layout asks for, so that any
    // access past them is seen.
    std::vector<uint8_t> raw(input.begin(), input.end());
    uint32_t from_raw = dt_raw_to_time(task_state().conv.dt, raw.data(), static_cast<int>(raw.size()), 0);
    std::vector<uint8_t> field(static_cast<size_t>(task_state().conv.dt.time_layouts[0].field_count));
    dt_time_to_raw(task_state().conv.dt, field.data(), from_raw, 0);
    dt_time_to_raw(task_state().conv.dt, field.data(), t, 0);
    dt_raw_to_time(task_state().conv.dt, field.data(), static_cast<int>(field.size()), 0);
    task_state_reset();
    return 0;
}

// Message texts, operator messages, debug lines and the log.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

struct TaskContext;

// --- message files ---------------------------------------------------------
int msg_load(const char* name);
int msg_load_all(const char* task_name);
const char* msg_text(const char* key);
// The platform's texts and then the application's own file below flapp.
void task_load_messages(TaskContext& ctx);

// Console code pages as the set-up left them (recorded only; nothing else changes).
struct CodePages {
    int output = 0;
    int input = 0;
    bool set = false;      // the set-up changed them to 1252
    bool checked = false;  // the set-up ran (it runs once)
};
const CodePages& msg_code_pages();

// --- formatting ------------------------------------------------------------
// Message texts are outside input: formats go through fmt's printf-style
// formatting, and a format whose conversions do not fit the arguments gives
// the text followed by the arguments instead of failing.

// Widths and precisions beyond this make no sense in a line of at most 800
// characters; a text asking for more (or for a width taken from the
// arguments) is treated as not fitting, so it cannot make the formatter
// build a huge string.
constexpr unsigned MSG_FORMAT_MAX_WIDTH = 800;

// False when a conversion asks for a width or precision from the arguments
// ("*") or for more than MSG_FORMAT_MAX_WIDTH characters.
inline bool msg_format_bounded(std::string_view format) {
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (++i < format.size() && format[i] == '%') continue;
        // Digits here are a position ("%2$d") or a width.
        for (bool dot_seen = false; i < format.size(); ++i) {
            char c = format[i];
            if (c == '*') return false;
            if (c >= '0' && c <= '9') {
                unsigned long n = 0;
                while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                    n = n * 10 + static_cast<unsigned>(format[i] - '0');
                    if (n > MSG_FORMAT_MAX_WIDTH) return false;
                    ++i;
                }
                --i;
                continue;
            }
            if (c == '.' && !dot_seen) {
                dot_seen = true;
                continue;
            }
            if (c == '$' || c == '-' || c == '+' || c == ' ' || c == '#') continue;
            break;  // length modifier or conversion: the directive ends
        }
    }
    return true;
}

// One argument as the fallback line shows it.
template <class T>
std::string msg_format_arg(const T& arg) {
    if constexpr (std::is_convertible_v<const T&, const char*>) {
        const char* s = arg;
        return s ? std::string(s) : std::string("(null)");
    } else {
        try {
            return fmt::format("{}", arg);
        } catch (const std::exception&) {
            return "?";
        }
    }
}

template <class... Args>
std::string msg_format(const char* format, const Args&... args) {
    if (format == nullptr) format = "";
    if (msg_format_bounded(format)) {
        try {
            return fmt::sprintf(format, args...);
        } catch (const std::exception&) {
            // not fitting the arguments: the readable form below
        }
    }
    std::string line = format;
    ((line += ' ', line += msg_format_arg(args)), ...);
    return line;
}

// --- reporting -------------------------------------------------------------
constexpr size_t MSG_REPORT_SIZE = 160;
constexpr size_t MSG_DEBUG_SIZE = 800;

// Where console lines go instead of straight to the standard output (set by
// the program around the task): one call per line, given without its line end.
using MsgConsoleWrite = void (*)(std::string_view line);
// One console line, whatever the levels: to the writer the task state names,
// else to the standard output in one write with its line end.
void msg_console_line(std::string_view text);

void msg_report_text(TaskContext& ctx, int level, std::string_view text);
bool msg_debug_passes(const TaskContext& ctx, int level);
int msg_debug_text(TaskContext& ctx, int level, std::string_view text);
int msg_open_log(TaskContext& ctx);

// Operator message: text to the message tag, level to the status tag, and an
// echo as a level-1 debug line.
template <class... Args>
void msg_report(TaskContext& ctx, const char* key, int level, const Args&... args);

// Debug line to the console and the log, when a threshold passes.
template <class... Args>
int msg_debug(TaskContext& ctx, const char* key, int level, const Args&... args);

// ---------------------------------------------------------------------------
bool msg_task_registered(const TaskContext& ctx);

template <class... Args>
void msg_report(TaskContext& ctx, const char* key, int level, const Args&... args) {
    if (!msg_task_registered(ctx)) return;
    msg_report_text(ctx, level, msg_format(msg_text(key), args...));
}

template <class... Args>
int msg_debug(TaskContext& ctx, const char* key, int level, const Args&... args) {
    if (!msg_task_registered(ctx) || !msg_debug_passes(ctx, level)) return -1;
    return msg_debug_text(ctx, level, msg_format(msg_text(key), args...));
}

// Message texts, operator messages, debug lines and the log.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <string>
#include <string_view>

struct TaskContext;

// --- message files ---------------------------------------------------------
int msg_load(const char* name);
int msg_load_all(const char* task_name);
const char* msg_text(const char* key);

// Console code pages as the set-up left them (recorded only; nothing else changes).
struct CodePages {
    int output = 0;
    int input = 0;
    bool set = false;
};
const CodePages& msg_code_pages();

// --- formatting ------------------------------------------------------------
// Message texts are outside input: formats go through fmt's printf-style
// formatting, and a format whose conversions do not fit the arguments gives
// the text followed by the arguments instead of failing.
template <class... Args>
std::string msg_format(const char* format, const Args&... args) {
    try {
        return fmt::sprintf(format, args...);
    } catch (const fmt::format_error&) {
        std::string line = format;
        ((line += ' ', line += fmt::format("{}", args)), ...);
        return line;
    }
}

// --- reporting -------------------------------------------------------------
constexpr size_t MSG_REPORT_SIZE = 160;
constexpr size_t MSG_DEBUG_SIZE = 800;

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

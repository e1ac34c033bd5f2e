// Operator messages, debug lines and the log file.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "kernel/kernel.h"
#include "runtime/context.h"
#include "runtime/msg.h"
#include "runtime/path.h"
#include "runtime/state.h"
#include "runtime/zone.h"

namespace {

// The machine's own zone (/etc/localtime). The task sets TZ for the C
// library, and the stamps must not follow it; null when the zone cannot be
// told (the stamps are then UTC, as the C library's are without a zone),
// which one line says.
const date::time_zone* system_zone() {
    std::string why;
    const date::time_zone* zone = task_machine_zone(&why);
    if (!zone) msg_console_line(why);
    return zone;
}

// "MM/DD/YY HH:MM:SS" of the machine's local clock.
std::string time_stamp() {
    static const date::time_zone* const zone = system_zone();
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const date::local_seconds local =
        zone ? zone->to_local(now) : date::local_seconds(now.time_since_epoch());
    const auto day = floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<seconds> tod{local - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u/%02u/%02d %02d:%02d:%02d", static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()) % 100,
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return buf;
}

// Every line feed of a log line as CR LF, those inside the text included.
std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

bool passes(uint8_t threshold, bool exact, int level) {
    if (threshold == 0) return false;
    return exact ? level == threshold : level <= threshold;
}

bool console_passes(const TaskContext& ctx, int level) {
    return passes(ctx.debug_level, ctx.level_exact != 0, level);
}

bool log_passes(const TaskContext& ctx, int level) {
    return passes(ctx.log_level, ctx.level_exact != 0, level);
}

// The digit after an option, 1 to 9; 1 for anything else.
uint8_t option_level(const char* at) {
    char c = at[2];
    return c >= '1' && c <= '9' ? static_cast<uint8_t>(c - '0') : 1;
}

std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

bool msg_task_registered(const TaskContext& ctx) { return ctx.task_id >= 0; }

void msg_console_line(std::string_view text) {
    if (MsgConsoleWrite write = task_state().console_write) {
        write(text);
        return;
    }
    // One call with its line end: lines of other threads never land inside it.
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void msg_report_text(TaskContext& ctx, int level, std::string_view text) {
    if (!msg_task_registered(ctx)) return;
    char buf[MSG_REPORT_SIZE];
    size_t n = text.size() < MSG_REPORT_SIZE - 1 ? text.size() : MSG_REPORT_SIZE - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';

    TagValue value{};
    val_set_text(value.bytes, buf, static_cast<uint16_t>(MSG_REPORT_SIZE), static_cast<uint16_t>(n));
    // A failed report cannot be reported: the results are ignored.
    kn_write_tags(ctx.task_id, &ctx.attach.msg_tag, 1, value.bytes);
    TagValue status{};
    val_set_i16(status.bytes, static_cast<int16_t>(level));
    kn_write_tags(ctx.task_id, &ctx.attach.status_tag, 1, status.bytes);

    // Every operator message, whatever its level, is also a level-1 debug line.
    msg_debug_text(ctx, 1, std::string_view(buf, n));
}

bool msg_debug_passes(const TaskContext& ctx, int level) {
    return console_passes(ctx, level) || log_passes(ctx, level);
}

int msg_debug_text(TaskContext& ctx, int level, std::string_view text) {
    if (!msg_task_registered(ctx)) return -1;
    bool to_console = console_passes(ctx, level);
    bool to_log = log_passes(ctx, level);
    if (!to_console && !to_log) return -1;
    if (text.size() > MSG_DEBUG_SIZE - 1) text = text.substr(0, MSG_DEBUG_SIZE - 1);
    std::string line = time_stamp();
    line += ' ';
    line += text;
    if (to_console) {
        // A carriage return would put the cursor back over the stamp on a
        // terminal; the console's lines begin with it already.
        std::string shown = line;
        std::erase(shown, '\r');
        msg_console_line(shown);
    }
    if (to_log && ctx.log_file != nullptr) {
        // Log lines end with CR LF whatever the system's line end.
        line = crlf_lines(line) + "\r\n";
        bool ok = std::fwrite(line.data(), 1, line.size(), ctx.log_file) == line.size();
        ok = std::fflush(ctx.log_file) == 0 && ok;
        if (!ok) {
            std::fclose(ctx.log_file);
            ctx.log_file = nullptr;
            ctx.log_level = 0;
            return -1;
        }
    }
    return 0;
}

int msg_open_log(TaskContext& ctx) {
    const std::string cmdline = field(ctx.attach.cmdline, sizeof ctx.attach.cmdline);
    size_t d = cmdline.find("-d");
    ctx.debug_level = d == std::string::npos ? 0 : option_level(cmdline.c_str() + d);
    ctx.level_exact = cmdline.find("-x") != std::string::npos ? 1 : 0;
    size_t l = cmdline.find("-l");
    if (l == std::string::npos) {
        ctx.log_level = 0;
        return 0;
    }
    std::string path = field(ctx.attach.flapp, sizeof ctx.attach.flapp);
    for (const std::string& part :
         {field(ctx.flname, sizeof ctx.flname), field(ctx.fldomain, sizeof ctx.fldomain),
          field(ctx.fluser, sizeof ctx.fluser), std::string("log")}) {
        path += '/';
        path += part;
        mkdir(path.c_str(), 0777);  // exists already, or the open below fails
    }
    path += '/';
    path += field(ctx.task_name, sizeof ctx.task_name);
    path += ".log";
    ctx.log_level = option_level(cmdline.c_str() + l);
    // A path cut to the field would name another file: no log then.
    if (path.size() >= sizeof ctx.log_path) {
        std::memcpy(ctx.log_path, path.data(), sizeof ctx.log_path - 1);
        ctx.log_path[sizeof ctx.log_path - 1] = '\0';
        ctx.log_level = 0;
        return -1;
    }
    std::memcpy(ctx.log_path, path.c_str(), path.size() + 1);
    if (ctx.log_file != nullptr) std::fclose(ctx.log_file);  // opened once; never leak a second
    OpenedFile how;
    ctx.log_file = path_open_stream(ctx.log_path, FileUse::write, &how);
    if (ctx.log_file == nullptr) {
        task_note_refused(ctx.log_path, how);
        ctx.log_level = 0;
        return -1;
    }
    return 0;
}

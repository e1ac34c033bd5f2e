// Start-up, the run loop and every way the task ends.
#include "task/task.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "datetime/dt.h"
#include "runtime/clock.h"
#include "runtime/msg.h"
#include "runtime/state.h"
#include "runtime/trig.h"
#include "task/cfg.h"

namespace {

constexpr const char* TASK_NAME = "TESMORA";
constexpr const char* TASK_DESCRIPTION = "Kormintal Basic Tesmora";
constexpr uint16_t TASK_VERSION = 0x0600;

void copy_text(char* dst, size_t size, const char* src) {
    std::strncpy(dst, src, size - 1);
    dst[size - 1] = '\0';
}

// The option text as the kernel left it, never read past its field.
std::string_view cmdline_of(const TaskContext& ctx) {
    const char* c = ctx.attach.cmdline;
    return {c, strnlen(c, sizeof ctx.attach.cmdline)};
}

// The decimal number after "-LS", read like the standard text-to-integer
// conversion: leading blanks and a sign accepted, 0 without digits.
int32_t station_of(std::string_view cmdline) {
    size_t at = cmdline.find("-LS");
    if (at == std::string_view::npos) return 0;
    char buf[sizeof(AttachRecord::cmdline) + 1]{};
    std::string_view rest = cmdline.substr(at + 3);
    rest.copy(buf, sizeof buf - 1);
    long v = std::strtol(buf, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

int task_main() {
    TaskContext& ctx = task_state().task;
    copy_text(ctx.task_name, sizeof ctx.task_name, TASK_NAME);
    copy_text(ctx.description, sizeof ctx.description, TASK_DESCRIPTION);
    ctx.version = TASK_VERSION;

    // Without a registration nothing can be reported: end at once.
    if (task_init(ctx) != 0) throw TaskExit{1};

    task_load_messages(ctx);
    task_check_refused(ctx);
    msg_report(ctx, "START", 3);
    clk_sleep_ms(100);

    if (dt_load_layouts(task_state().conv.dt, msg_text) != 0) {
        msg_report(ctx, "TIMER_CONV", 0);
        task_exit(ctx, 1);
    }
    dt_load_text_format(&task_state().conv.dt.text, msg_text("DATETIME"), msg_text);
    // Every failure of the load is reported there and ends the task.
    cfg_load();

    msg_debug(ctx, "DBG_CTLOAD", 1);
    msg_report(ctx, "RUN", 1);

    // A failed cycle is reported and never ends the loop by itself.
    do {
        int r = trig_wait_and_dispatch(ctx);
        if (r != 0) msg_report(ctx, "FL_CHG_WAIT", 2, r);
    } while (task_should_stop(ctx) != 1);

    task_exit(ctx, 0);
}

int task_init(TaskContext& ctx) {
    if (std::getenv("TZ") == nullptr) setenv("TZ", "GMT0", 1);
    tzset();

    ctx.attach.run_tag.type = TAG_NONE;
    ctx.attach.status_tag.type = TAG_NONE;
    ctx.attach.msg_tag.type = TAG_NONE;

    kn_get_env("FLUSER", ctx.fluser, sizeof ctx.fluser);
    kn_get_env("FLDOMAIN", ctx.fldomain, sizeof ctx.fldomain);
    kn_get_env("FLNAME", ctx.flname, sizeof ctx.flname);

    // An unknown variable leaves "" in its field, which is passed on as it is.
    ctx.task_id = kn_register_task(ctx.task_name, ctx.description, ctx.flname, ctx.fldomain,
                                   ctx.fluser);
    if (ctx.task_id < 0) return -1;

    ctx.waiting = 0;
    ctx.wait_status = 0;

    if (kn_attach(ctx.task_id, &ctx.attach) < 0) return -2;

    if (cmdline_of(ctx).find("-LS") != std::string_view::npos)
        ctx.station = station_of(cmdline_of(ctx));

    msg_open_log(ctx);
    task_check_refused(ctx);
    task_banner(ctx);
    return 0;
}

void task_banner(TaskContext& ctx) {
    msg_console_line("");
    msg_debug(ctx, "START of %s: %s Version %d.%d\n\n", 1,
              static_cast<const char*>(ctx.task_name), static_cast<const char*>(ctx.description),
              ctx.version >> 8, ctx.version & 0xFF);
    msg_debug(ctx, "\r FLDOMAIN\t<%s>\n FLNAME\t\t<%s>\n FLUSER\t\t<%s>\n FLAPP\t\t<%s>\n FLBIN\t\t<%s>\n",
              1, static_cast<const char*>(ctx.fldomain), static_cast<const char*>(ctx.flname),
              static_cast<const char*>(ctx.fluser), static_cast<const char*>(ctx.attach.flapp),
              static_cast<const char*>(ctx.attach.flbin));
}

int task_should_stop(TaskContext& ctx) {
    if (ctx.waiting) {
        if (ctx.wait_status == 1 || kn_test_term(ctx.task_id) == 1) return 1;
        ctx.wait_status = 0;
        ctx.waiting = 0;
        return 0;
    }
    if (kn_test_term(ctx.task_id) == 1) return 1;
    clk_sleep_ms(1);
    return 0;
}

void task_check_refused(TaskContext& ctx) {
    const std::string& refused = task_state().refused_file;
    if (refused.empty()) return;
    // A plain format: the message texts may be what was refused.
    msg_report(ctx, "Cannot use %s, the task ends", 0, refused.c_str());
    task_exit(ctx, 1);
}

void task_exit(TaskContext& ctx, int status) {
    task_state().ending = true;
    if (status == 0) {
        msg_report(ctx, "STOP", 0);
    } else {
        // The caller reported the failure; the status tag falls back to 0 a
        // second later.
        clk_sleep_ms(1000);
        uint8_t zero[2]{};
        kn_write_tags(ctx.task_id, &ctx.attach.status_tag, 1, zero);
    }
    kn_exit_task(ctx.task_id);

    if (ctx.log_file) {
        std::fclose(ctx.log_file);
        ctx.log_file = nullptr;
        ctx.log_level = 0;
    }
    // Nothing else is flushed here: console lines are written as they come
    // (or queued by the front end), and a console that takes no output must
    // not hold the end.
    throw TaskExit{status};
}

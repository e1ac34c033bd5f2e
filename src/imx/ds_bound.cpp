// How long a block's exchanges may take. Every request the task sends (a
// query, a read, a block or field write) is given up when no reply came
// within the bound (option -RT, seconds; 10 by default): it ends with status
// 470 on the block's status tag, as after any error, and a continuous read
// asks again. A partner whose registration the kernel dropped ends every
// request to it at once (status 471) and is asked its data sets again, so
// that a partner that comes back is served again. After the kernel itself was
// out of reach, every exchange in flight is ended (status 510) and resumed.

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <string_view>

#include "config/records.h"
#include "imx/ds.h"
#include "imx/imx.h"
#include "imx/state.h"
#include "runtime/msg.h"
#include "runtime/state.h"
#include "runtime/trig.h"

namespace {

// How often known partners are checked, and a read that could not be sent is tried again.
constexpr int64_t CHECK_MS = 1000;
constexpr uint16_t NO_PARTNER_TASK = 0xFFFF;
const char* const KIND_NAMES[4] = {"read", "write", "receive", "query"};

ImxRegistry& bounds() { return imx_state().registry; }

// When the bound of a request sent now starts, on the timer's clock. Read on
// every request, from the kernel's coarse clock, which costs a fraction of
// the precise one; its resolution is added, so that a bound never ends early
// (at most that resolution late, against bounds of seconds).
int64_t bound_start_ms() { return trig_coarse_now_ms() + trig_coarse_tick_ms(); }

TaskContext& ctx() { return task_state().task; }

// Only a block with reads enabled reads, and only its reads count for the
// application.
bool reads(const BlockDef* b) { return (b->flags & BLK_READ) != 0; }

bool on_own_station(const DataSet* ds) {
    return imx_state().registry.partner_stations[ds->index] == imx_state().channel.station;
}

// Whether the partner's mailbox holds nothing: a request given up is then
// known to be gone, and asking again piles nothing up behind it.
bool partner_mailbox_empty(const DataSet* ds) {
    uint32_t n = 0;
    return kn_count_mbx(ctx().task_id, ds->comm_mailbox, &n) == 0 && n == 0;
}

void write_status(DataSet* ds, int16_t status) {
    TagRef tag = ds->block->status_tag;
    if (!(ds->block->report_tags & BLK_REPORT_STATUS)) return;
    uint8_t value[2];
    val_set_i16(value, status);
    if (kn_write_tags(ctx().task_id, &tag, 1, value) != 0)
        msg_report(ctx(), "FL_WRITE", 2, "'status'", ds->name,
                   kn_last_error(ctx().task_id) + KERNEL_ERROR_OFFSET);
}

// The trigger value of a read the task asks for itself.
TagValue asked() {
    TagValue v{};
    val_set_i16(v.bytes, 1);
    return v;
}

void arm(int64_t& due, int64_t at) {
    due = at;
    trig_timer_at(at);
}

// Ends what the data set waits for with `status`; asks again what must be
// asked again. `why`: the message key that tells it.
void end_all(DataSet* ds, int16_t status, const char* why, bool keep_read = false) {
    ImxPending& p = imx_state().registry.pending[ds->index];
    BlockDef* b = ds->block;
    if (p.query_due != 0) {
        p.query_due = 0;
        msg_report(ctx(), why, 1, ds->name, KIND_NAMES[IMX_KIND_QUERY], static_cast<int>(status));
        write_status(ds, status);
    }
    if (p.writes != 0) {
        p.writes = 0;
        p.write_due = 0;
        msg_report(ctx(), why, 1, ds->name, KIND_NAMES[KIND_WRITE], static_cast<int>(status));
        ds_report_done(ds, KIND_WRITE, status);
    }
    if ((b->flags & BLK_READ_BUSY) && !keep_read) {
        b->flags &= static_cast<uint16_t>(~BLK_READ_BUSY);
        p.read_due = 0;
        if (!p.read_reported && reads(b)) {
            msg_report(ctx(), why, 1, ds->name, KIND_NAMES[KIND_READ], static_cast<int>(status));
            ds_report_done(ds, KIND_READ, status);
        }
        p.read_reported = false;
        // Asked again once the partner has answered its query again.
        if (ds_reads_continuously(b)) b->flags |= BLK_READ_AGAIN;
    }
}

// Asks the partner for the data set again (its answer resumes the block).
void query_again(DataSet* ds, int64_t now) {
    ImxPending& p = imx_state().registry.pending[ds->index];
    if (p.query_due != 0) return;
    if (int q = imx_query(ds); q != 0) {
        msg_report(ctx(), "IMX_DS_QUERY", 2, ds->name, q);
        arm(p.query_due, now + CHECK_MS);
    }
}

void check_overdue(DataSet* ds, int64_t now) {
    ImxPending& p = imx_state().registry.pending[ds->index];
    BlockDef* b = ds->block;
    const int64_t bound = bounds().bound_ms;
    if (p.query_due != 0 && now >= p.query_due) {
        p.query_due = 0;
        msg_report(ctx(), "IMX_TIMEOUT", 1, ds->name, KIND_NAMES[IMX_KIND_QUERY], static_cast<int>(IMX_STATUS_TIMEOUT));
        write_status(ds, IMX_STATUS_TIMEOUT);
        // Still queued: the partner answers it when it comes.
        if (partner_mailbox_empty(ds)) query_again(ds, now);
        else arm(p.query_due, now + bound);
    }
    if (p.writes != 0 && now >= p.write_due) {
        msg_report(ctx(), "IMX_TIMEOUT", 1, ds->name, KIND_NAMES[KIND_WRITE], static_cast<int>(IMX_STATUS_TIMEOUT));
        p.writes = 0;
        p.write_due = 0;
        ds_report_done(ds, KIND_WRITE, IMX_STATUS_TIMEOUT);
    }
    if (p.read_due != 0 && now >= p.read_due) {
        p.read_due = 0;
        if (p.read_resend) {
            p.read_resend = false;
            if (ds_reads_continuously(b) && (b->flags & BLK_READ_BUSY) == 0) ds_request_read(ds, asked());
        } else if (b->flags & BLK_READ_BUSY) {
            if (!p.read_reported && reads(b)) {
                msg_report(ctx(), "IMX_TIMEOUT", 1, ds->name, KIND_NAMES[KIND_READ],
                           static_cast<int>(IMX_STATUS_TIMEOUT));
                ds_report_done(ds, KIND_READ, IMX_STATUS_TIMEOUT);
            }
            // A read request still queued is served when the partner takes it;
            // a forced write of the block tag is asked again (it piles nothing up).
            if (!on_own_station(ds) && !partner_mailbox_empty(ds)) {
                p.read_reported = true;
                arm(p.read_due, now + bound);
            } else {
                p.read_reported = false;
                b->flags &= static_cast<uint16_t>(~BLK_READ_BUSY);
                if (ds_reads_continuously(b)) ds_request_read(ds, asked());
            }
        }
    }
}

int64_t next_due() {
    const ImxRegistry& reg = imx_state().registry;
    int64_t next = 0;
    bool partners = false;
    for (uint32_t i = 1; i < reg.count; ++i) {
        const ImxPending& p = reg.pending[i];
        for (int64_t d : {p.query_due, p.read_due, p.writes ? p.write_due : int64_t{0}})
            if (d != 0 && (next == 0 || d < next)) next = d;
        if (reg.partner_tasks[i] != NO_PARTNER_TASK && reg.data_sets[i] && !imx_partner_unknown(reg.data_sets[i]))
            partners = true;
    }
    if (partners) {
        const int64_t check = trig_now_ms() + CHECK_MS;
        if (next == 0 || check < next) next = check;
    }
    return next;
}

}  // namespace

void imx_bound_init(const char* cmdline) {
    const std::string_view c(cmdline, strnlen(cmdline, sizeof(AttachRecord::cmdline)));
    bounds().bound_ms = IMX_DEFAULT_BOUND_MS;
    bounds().kernel_lost = false;
    if (size_t at = c.find("-RT"); at != std::string_view::npos) {
        char buf[sizeof(AttachRecord::cmdline) + 1]{};
        c.substr(at + 3).copy(buf, sizeof buf - 1);
        const long s = std::strtol(buf, nullptr, 10);
        bounds().bound_ms = s <= 0 ? 0 : (s > 86400 ? 86400 : s) * 1000;
    }
    trig_set_timer(imx_bound_check);
}

void imx_bound_sent(DataSet* ds, int kind) {
    ImxRegistry& reg = imx_state().registry;
    if (ds->index >= reg.count || bounds().bound_ms == 0) return;
    ImxPending& p = reg.pending[ds->index];
    const int64_t due = bound_start_ms() + bounds().bound_ms;
    if (kind == IMX_KIND_QUERY) {
        arm(p.query_due, due);
    } else if (kind == KIND_READ) {
        p.read_resend = false;
        p.read_reported = false;
        arm(p.read_due, due);
    } else if (kind == KIND_WRITE) {
        if (p.writes++ == 0) arm(p.write_due, due);
    }
}

void imx_bound_done(DataSet* ds, int kind) {
    ImxRegistry& reg = imx_state().registry;
    if (ds->index >= reg.count) return;
    ImxPending& p = reg.pending[ds->index];
    if (kind == IMX_KIND_QUERY) {
        p.query_due = 0;
    } else if (kind == KIND_READ) {
        p.read_due = 0;
        p.read_reported = false;
    } else if (kind == KIND_WRITE && p.writes != 0) {
        // The next write queued behind it gets a whole bound from now.
        if (--p.writes != 0) arm(p.write_due, trig_now_ms() + bounds().bound_ms);
        else p.write_due = 0;
    }
    // Known partners are watched from the first answer on.
    if (kind == IMX_KIND_QUERY) trig_timer_at(trig_now_ms() + CHECK_MS);
}

void imx_bound_replied(DataSet* ds) {
    ImxRegistry& reg = imx_state().registry;
    if (ds->index < reg.count && reg.partner_tasks[ds->index] == NO_PARTNER_TASK) {
        // The first reply after a loss names the partner that came back.
        reg.partner_tasks[ds->index] = ds->msg.sender;
        trig_timer_at(trig_now_ms() + CHECK_MS);
    }
}

void imx_bound_retry_read(DataSet* ds) {
    ImxRegistry& reg = imx_state().registry;
    if (ds->index >= reg.count) return;
    ImxPending& p = reg.pending[ds->index];
    p.read_resend = true;
    arm(p.read_due, trig_now_ms() + CHECK_MS);
}

int64_t imx_bound_check(int64_t now, int wait_error) {
    ImxRegistry& reg = imx_state().registry;
    if (wait_error == KN_ERR_UNREACHABLE) {
        // Whatever was in flight may have gone with the kernel: ended and
        // asked again once it answers.
        bounds().kernel_lost = true;
        return now + CHECK_MS / 2;
    }
    if (bounds().kernel_lost && wait_error == 0) {
        bounds().kernel_lost = false;
        // A wait that took the change of the task's own mailbox before the
        // kernel went may have left its messages there untold: look again.
        imx_rescan();
        imx_request_pass(imx_channel());
        const auto status = static_cast<int16_t>(KN_ERR_UNREACHABLE + KERNEL_ERROR_OFFSET);
        for (uint32_t i = 1; i < reg.count; ++i) {
            DataSet* ds = reg.data_sets[i];
            if (ds == nullptr) continue;
            ImxPending& p = reg.pending[i];
            const bool had_query = p.query_due != 0;
            const bool keep =
                (ds->block->flags & BLK_READ_BUSY) && !on_own_station(ds) && !partner_mailbox_empty(ds);
            if (keep) {
                // The server may have kept the read request: it stays in
                // flight, so that no second read goes round beside it.
                if (!p.read_reported && reads(ds->block)) {
                    msg_report(ctx(), "IMX_KERNEL_LOST", 1, ds->name, KIND_NAMES[KIND_READ], static_cast<int>(status));
                    ds_report_done(ds, KIND_READ, status);
                }
                // Looked at again in a second: a request the partner took
                // meanwhile and whose reply went with the server is asked again.
                p.read_reported = true;
                arm(p.read_due, now + CHECK_MS);
            }
            end_all(ds, status, "IMX_KERNEL_LOST", keep);
            if (had_query || imx_partner_unknown(ds)) query_again(ds, now);
            else if (ds->block->flags & BLK_READ_AGAIN) {
                ds->block->flags &= static_cast<uint16_t>(~BLK_READ_AGAIN);
                ds_request_read(ds, asked());
            }
        }
    }
    // Partners whose registration went away: every request to them ends now.
    // Each partner is asked about once, however many blocks it serves; not
    // after a failed wait, when the kernel's answers cannot be trusted.
    uint16_t alive[64];
    size_t known = 0;
    for (uint32_t i = 1; wait_error == 0 && i < reg.count; ++i) {
        DataSet* ds = reg.data_sets[i];
        const uint16_t partner = reg.partner_tasks[i];
        if (ds == nullptr || partner == NO_PARTNER_TASK || imx_partner_unknown(ds)) continue;
        if (std::find(alive, alive + known, partner) != alive + known) continue;
        const auto id = static_cast<int16_t>(partner);
        if (kn_test_term(id) >= 0 || kn_last_error(id) != KN_ERR_TASK) {
            if (known < std::size(alive)) alive[known++] = partner;
            continue;
        }
        for (uint32_t k = i; k < reg.count; ++k) {
            DataSet* other = reg.data_sets[k];
            if (other == nullptr || reg.partner_tasks[k] != partner) continue;
            reg.partner_tasks[k] = NO_PARTNER_TASK;
            msg_report(ctx(), "IMX_PARTNER_GONE", 1, other->name, static_cast<int>(partner));
            end_all(other, IMX_STATUS_PARTNER_GONE, "IMX_ENDED");
            // Its values stay, marked as old, until the partner answers again.
            if (reads(other->block) || (other->block->flags & BLK_RECEIVE)) ds_report_quality(other, IMX_STATUS_PARTNER_GONE);
            // A block that runs by itself (continuous reads, receives) or whose
            // partner knows it only from a query asks again: the answer of the
            // partner that comes back resumes it. Requests on the task's own
            // station need no query to be served.
            const BlockDef* b = other->block;
            if (ds_reads_continuously(b) || (b->flags & BLK_RECEIVE) || !on_own_station(other)) query_again(other, now);
        }
    }
    for (uint32_t i = 1; i < reg.count; ++i)
        if (reg.data_sets[i] != nullptr) check_overdue(reg.data_sets[i], now);
    return next_due();
}

// The task's end of the IMX exchange: its mailbox, the registry of data sets
// and the dispatcher that routes arrived messages to them.
#include <cstdint>
#include <new>
#include <vector>

#include "imx/imx.h"
#include "imx/state.h"
#include "runtime/clock.h"
#include "runtime/msg.h"
#include "runtime/state.h"

namespace {

constexpr int64_t ALL_HELD_PAUSE_MS = 10;

constexpr TagRef PARTNER_UNKNOWN{0xFFFF, 0xFFFF};

uint8_t type_station(uint16_t type) { return static_cast<uint8_t>(type >> 8); }

int16_t id_of(const ImxChannel* ch) { return static_cast<int16_t>(ch->task_id); }

// A message whose format says so arrives with its header in the other byte order.
void normalise_header(DataSet* ds) {
    const MbxMessage& m = ds->msg;
    if ((m.type & TYPE_SWAPPED) == 0 || m.length < DATA_HEADER_SIZE) return;
    if ((m.data[0] & 0x0F) >= 3) imx_swap_header(ds);
}

// Index of the registered data set that a request names, either by our own
// tag (partner on this station) or by the partner's tag, and whose partner
// sent it (task and station); 0 when none does. A partner is known only from
// its answer, so a request before that matches nothing.
uint32_t requester_entry(const MbxMessage& m) {
    const ImxRegistry& reg = imx_state().registry;
    for (uint32_t i = 1; i < reg.count; ++i) {
        if (reg.data_sets[i] == nullptr || reg.partner_tags[i] == PARTNER_UNKNOWN) continue;
        if (reg.own_tags[i] != m.tag && reg.partner_tags[i] != m.tag) continue;
        if (reg.partner_tasks[i] == m.sender && reg.partner_stations[i] == type_station(m.type))
            return i;
    }
    return 0;
}

// This task serves no requests. The one who asked is answered with a refusal
// when it is the partner of a data set it names, into that partner's mailbox;
// any other request is only dropped, so that nobody can have refusals sent
// into a partner's mailbox on another task's behalf.
int refuse_request(ImxChannel* ch, DataSet* l) {
    const uint32_t entry = requester_entry(l->msg);
    const MbxMessage request = l->msg;
    if (int r = imx_discard(ch, l); r != 0) return r;
    if (entry == 0) {
        msg_debug(task_state().task, "IMX request of type %d from task %d (tag %d:%d) dropped", 2,
                  request.type & MSG_TYPE_MASK, request.sender, request.tag.type,
                  request.tag.index);
        return 0;
    }
    const ImxRegistry& reg = imx_state().registry;
    DataSet reply{};
    reply.msg = request;
    reply.msg.data = nullptr;
    reply.msg.capacity = 0;
    reply.msg.length = 0;
    reply.msg.tag = reg.own_tags[entry];
    reply.comm_mailbox = reg.data_sets[entry]->comm_mailbox;
    return imx_reply_error(ch, &reply, IMX_ERR_REFUSED);
}

// A pass that ends early on a message it removed leaves the messages behind
// that one unexamined; no mailbox change may come for them, so the run loop
// is asked for another pass.
int end_pass_early(ImxChannel* ch, int code) {
    imx_request_pass(ch);
    return code;
}

}  // namespace

ImxChannel* imx_channel() { return &imx_state().channel; }

int imx_init(ImxChannel* ch) {
    ImxChannel& own = imx_state().channel;
    own = *ch;
    return imx_purge_mailbox(&own);
}

int imx_count(ImxChannel* ch, uint32_t* n) {
    if (kn_count_mbx(id_of(ch), ch->mailbox, n) != 0) return kn_last_error(id_of(ch));
    return 0;
}

int imx_purge_mailbox(ImxChannel* ch) {
    uint32_t n = 0;
    if (int r = imx_count(ch, &n); r != 0) return r;
    if (n == 0) return 0;

    std::vector<MbxMessage> records;
    try {
        records.resize(n);
    } catch (const std::bad_alloc&) {
        return IMX_ERR_MEMORY;
    }
    uint32_t got = 0;
    if (kn_query_mbx(id_of(ch), ch->mailbox, records.data(), 0, n, &got) != 0)
        return kn_last_error(id_of(ch));

    // Replies and data left from an earlier run are dropped; queries of
    // other tasks stay.
    uint32_t p = 0;
    for (uint32_t i = 0; i < got && i < n; ++i) {
        if (kn_test_term(id_of(ch)) == 1) return 0;
        if ((records[i].type & MSG_TYPE_MASK) == MSG_QUERY) {
            ++p;
            continue;
        }
        MbxMessage drop{};
        if (kn_read_mbx(id_of(ch), id_of(ch), ch->mailbox, &drop, p) != 0)
            return kn_last_error(id_of(ch));
    }
    return 0;
}

int imx_peek(ImxChannel* ch, DataSet* ds) {
    uint32_t got = 0;
    if (kn_query_mbx(id_of(ch), ch->mailbox, &ds->msg, ds->position, 1, &got) != 0)
        return kn_last_error(id_of(ch));
    if (got == 0) return IMX_ERR_NO_MESSAGE;
    return 0;
}

int imx_receive_body(ImxChannel* ch, DataSet* ds) {
    ImxRegistry& reg = imx_state().registry;
    if (ds->state == DS_STATE_TAKEN) return 0;
    if (ds->position >= reg.held) return IMX_ERR_POSITION;
    MbxMessage& m = ds->msg;
    if (m.data == nullptr || m.capacity == 0) {
        m.data = ds->default_buffer.data;
        m.capacity = ds->default_buffer.capacity;
        if (m.data == nullptr || m.capacity == 0) return IMX_ERR_NO_BUFFER;
    }
    // The kernel hands the record back as the partner wrote it; the data set
    // keeps the tag the dispatcher mapped to its own.
    const TagRef routed = m.tag;
    if (kn_read_mbx(id_of(ch), id_of(ch), ch->mailbox, &m, ds->position) != 0)
        return kn_last_error(id_of(ch));
    reg.held -= 1;
    m.tag = routed;

    // Nothing beyond what the area holds counts as delivered.
    if (m.length > m.capacity) m.length = m.capacity;
    if (m.length < DATA_HEADER_SIZE) {
        // No header came: clear the header room so that no earlier message's
        // header is taken for this one's.
        const size_t room = m.capacity < DATA_HEADER_SIZE ? m.capacity : DATA_HEADER_SIZE;
        for (size_t i = m.length; i < room; ++i) m.data[i] = 0;
        return IMX_ERR_SHORT_HEADER;
    }
    normalise_header(ds);
    return 0;
}

int imx_discard(ImxChannel* ch, DataSet* ds) {
    ImxRegistry& reg = imx_state().registry;
    if (ds->state == DS_STATE_TAKEN) return 0;
    if (ds->position >= reg.held) return IMX_ERR_POSITION;
    ds->msg.data = nullptr;
    ds->msg.capacity = 0;
    if (kn_read_mbx(id_of(ch), id_of(ch), ch->mailbox, &ds->msg, ds->position) != 0)
        return kn_last_error(id_of(ch));
    reg.held -= 1;
    return 0;
}

DataSet* imx_find_data_set(DataSet* m) {
    ImxRegistry& reg = imx_state().registry;
    if (type_station(m->msg.type) == imx_state().channel.station) {
        for (uint32_t i = 0; i < reg.count; ++i)
            if (reg.own_tags[i] == m->msg.tag) return reg.data_sets[i];
        return nullptr;
    }
    // A partner that has not answered yet has no tag a message could carry.
    for (uint32_t i = 0; i < reg.count; ++i) {
        if (reg.partner_tags[i] != PARTNER_UNKNOWN && reg.partner_tags[i] == m->msg.tag) {
            m->msg.tag = reg.own_tags[i];
            return reg.data_sets[i];
        }
    }
    return nullptr;
}

int imx_dispatch(void* /*user_data*/, TagValue /*value*/) {
    ImxChannel* ch = imx_channel();
    ImxRegistry& reg = imx_state().registry;
    DataSet l{};

    // The count and the first message to look at in one call; a head that
    // cannot be copied is looked at again below, as any other.
    uint32_t n = 0, first = 0;
    if (kn_peek_mbx(id_of(ch), ch->mailbox, reg.held, &l.msg, &n, &first) != 0) {
        first = 0;
        if (int r = imx_count(ch, &n); r != 0) return r;
    }
    if (reg.held >= n) {
        // Every message is one a data set is not ready for yet.
        clk_sleep_ms(ALL_HELD_PAUSE_MS);
        return 0;
    }

    int result = 0;
    uint32_t p = reg.held;
    const uint32_t todo = n - reg.held;
    for (uint32_t k = 0; k < todo; ++k) {
        // A stop does not wait for a full mailbox: the run loop ends on it.
        if (k > 0 && kn_test_term(id_of(ch)) == 1) return result;
        const uint32_t h = reg.held;
        reg.held += 1;
        l.position = p;
        const bool peeked = k == 0 && first == 1;
        if (!peeked && imx_peek(ch, &l) != 0) {
            // A message that cannot be copied is removed rather than retried.
            if (int r = imx_discard(ch, &l); r != 0) return r;
            continue;
        }
        if (l.msg.length < DATA_HEADER_SIZE) {
            // Every message carries a data header; one without is malformed and
            // removed like one that cannot be copied, so that the messages
            // behind it are not left waiting for the next mailbox change.
            msg_debug(task_state().task,
                      "IMX message of type %d from task %d (tag %d:%d) without a data header "
                      "(%d bytes) dropped",
                      2, l.msg.type & MSG_TYPE_MASK, l.msg.sender, l.msg.tag.type,
                      l.msg.tag.index, l.msg.length);
            if (int r = imx_discard(ch, &l); r != 0) return r;
            continue;
        }
        const uint16_t type = l.msg.type & MSG_TYPE_MASK;
        if (msg_type_removed(type)) {
            if (int r = imx_discard(ch, &l); r != 0) return r;
            return end_pass_early(ch, IMX_ERR_TYPE);
        }
        switch (type) {
        case MSG_QUERY:
        case MSG_READ:
        case MSG_WRITE:
            if (int r = refuse_request(ch, &l); r != 0) return r;
            continue;
        case MSG_ANSWER:
            if (int r = imx_take_answer(&l); r != 0)
                return r == IMX_ERR_NO_DATA_SET ? end_pass_early(ch, r) : r;
            continue;
        default:
            break;
        }
        DataSet* ds = imx_find_data_set(&l);
        if (ds == nullptr) {
            if (int r = imx_discard(ch, &l); r != 0) return r;
            return end_pass_early(ch, IMX_ERR_NO_DATA_SET);
        }
        ds->state = DS_STATE_MAILBOX;
        ds->msg = l.msg;
        ds->position = p;
        if (ds->on_message) result = ds->on_message(ds);
        if (reg.held != h) p = reg.held;
    }
    return result;
}

void imx_rescan() { imx_state().registry.held = 0; }

int imx_request_pass(ImxChannel* ch) {
    uint32_t n = 0;
    if (int r = imx_count(ch, &n); r != 0) return r;
    if (n <= imx_state().registry.held) return 0;
    // Our own change flag of the mailbox: the next change wait returns at once.
    if (kn_set_change(id_of(ch), &ch->mailbox, 1) != 0) return kn_last_error(id_of(ch));
    return 0;
}

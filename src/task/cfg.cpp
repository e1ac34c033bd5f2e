// Loading tesmora.ct: table 0 names the task's mailbox, every table of type 1
// is a block table, every other table an item table.
#include "task/cfg.h"

#include <cstring>
#include <string>

#include "config/ct.h"
#include "config/records.h"
#include "imx/ds.h"
#include "imx/imx.h"
#include "imx/state.h"
#include "runtime/msg.h"
#include "runtime/path.h"
#include "runtime/state.h"
#include "runtime/trig.h"
#include "task/item.h"
#include "task/task.h"

namespace {

// Closes the file on every way out, including task_exit.
struct CtGuard {
    // Null once cfg_load closes the file itself.
    CtFile* f;
    ~CtGuard() {
        if (f && f->state) ct_close(f);
    }
};

template <class... Args>
[[noreturn]] void cfg_fail(const char* key, int level, const Args&... args) {
    TaskContext& ctx = task_state().task;
    msg_report(ctx, key, level, args...);
    task_exit(ctx, 1);
}

// The addresses of the two locals need to last just for this call: trig_register copies the tag
// and the pointer into its arrays. The data set itself has to outlive the registration, since the
// callback is handed `ds` each time.
void cfg_register_one(TagRef tag, DataSet* ds, TrigCallback callback) {
    void* user = ds;
    trig_register(task_state().task, &tag, &user, 1, callback);
}

}  // namespace

int cfg_load() {
    TaskState& st = task_state();
    TaskContext& ctx = st.task;

    CtFile f{};
    std::string refused;
    if (ct_open(&f, "{FLAPP}", "{FLDOMAIN}/ct/tesmora.ct", &refused) != CT_OK) {
        // A file that is there but refused ends the start-up with its reason.
        if (!refused.empty()) task_note_refused(refused);
        task_check_refused(ctx);
        // The report names the file as it was looked for, placeholders resolved.
        char path[128];
        path_resolve(path, "{FLAPP}", "{FLDOMAIN}/ct/tesmora.ct");
        cfg_fail("NOCT", 0, static_cast<const char*>(path));
    }
    CtGuard guard{&f};

    if (f.table_count < 3) cfg_fail("NOTRIGGERS", 0);

    if (ct_select_table(&f, 0) != CT_OK) cfg_fail("CTINDEX", 0);
    // The header is the mailbox's TagRef and nothing else: any other length
    // would not fit the 4 bytes it is read into.
    if (f.entry.header_len != sizeof(TagRef)) cfg_fail("CTHEADER", 0);
    uint8_t mbx_bytes[sizeof(TagRef)] = {};
    if (ct_read_header(&f, mbx_bytes) != CT_OK) cfg_fail("CTHEADER", 0);
    TagRef mailbox;
    std::memcpy(&mailbox, mbx_bytes, sizeof mailbox);

    imx_state().work.block_buffer = state_new_array<uint8_t>(CFG_TABLE_SIZE);
    if (!imx_state().work.block_buffer) cfg_fail("NOMEMORY", 0);

    ImxChannel ch{};
    ch.task_id = static_cast<uint16_t>(ctx.task_id);
    ch.mailbox = mailbox;
    ch.station = static_cast<uint8_t>(ctx.station & 0xFF);
    ch.options = 0;
    if (int r = imx_init(&ch); r != 0) cfg_fail("IMX_INIT", 0, r);
    imx_bound_init(ctx.attach.cmdline);

    imx_state().work.write_tag_list = state_new_array<TagRef>(CFG_TABLE_SIZE);
    if (!imx_state().work.write_tag_list) cfg_fail("NOMEMORY", 2);
    imx_state().work.change_list = state_new_array<uint16_t>(CFG_TABLE_SIZE);
    if (!imx_state().work.change_list) cfg_fail("NOMEMORY", 2);

    for (uint32_t n = 1; n < f.table_count; ++n) {
        if (ct_select_table(&f, n) != CT_OK) cfg_fail("CTINDEX", 0);
        if (f.entry.table_type == CT_TABLE_BLOCKS)
            cfg_load_block_table(&f);
        else
            item_load_table(&f);
    }

    trig_register(ctx, &mailbox, nullptr, 1, imx_dispatch);

    // Every block counts its exchanges into a record of its own; the kernel
    // reads them from there for the programs around the task.
    uint32_t blocks = 0;
    for (DataSet* ds : imx_state().registry.data_sets) blocks += ds && ds->block ? 1 : 0;
    if (KnBlockCounts* counts = blocks ? state_new_array<KnBlockCounts>(blocks) : nullptr) {
        KnBlockCounts* next = counts;
        for (DataSet* ds : imx_state().registry.data_sets) {
            if (!ds || !ds->block) continue;
            std::memcpy(next->name, ds->name, sizeof next->name);
            ds->counts = next++;
        }
        kn_publish_counts(ctx.task_id, counts, blocks);
    }

    guard.f = nullptr;
    return ct_close(&f);
}

namespace {

// The data set of a block record before registration: its mailbox, tag and
// name, the shared buffer, and the exception write and receive modes.
DataSet cfg_block_data_set(const CtBlockRecord& rec, const CtBlockHeader& header, BlockDef* b) {
    uint8_t* buffer = imx_state().work.block_buffer;
    DataSet r{};
    std::memset(buffer, 0, DATA_HEADER_SIZE);
    r.comm_mailbox = header.comm_mailbox;
    r.msg.tag = rec.block_tag;
    std::memcpy(r.name, rec.block_name, sizeof r.name);
    r.block = b;
    r.on_message = ds_on_message;
    r.msg.data = buffer;
    r.msg.capacity = static_cast<uint16_t>(CFG_TABLE_SIZE);
    r.msg.length = 0;
    r.default_buffer = BlockBuffer{buffer, static_cast<uint16_t>(CFG_TABLE_SIZE), 0};

    b->max_queued = header.max_queued;

    DataHeader h = hdr_get(buffer);
    if (rec.exception_write == 1) {
        b->flags |= BLK_EXC_WRITE_PLAIN;
        h.control &= static_cast<uint16_t>(~CTL_FIELD_WRITE);
    } else if (rec.exception_write != 0) {
        b->flags |= BLK_EXC_WRITE_FIELD;
        h.control |= CTL_FIELD_WRITE;
    }
    hdr_put(buffer, h);

    if (rec.receive_mode == 1) {
        b->flags |= BLK_RECEIVE;
    } else if (rec.receive_mode != 0) {
        b->flags |= BLK_RECEIVE | BLK_EXCEPTION;
        b->first_pass = 1;
    }
    return r;
}

// The read mode and the read and write triggers of a registered block.
void cfg_block_triggers(const CtBlockRecord& rec, DataSet* ds, BlockDef* b) {
    if (rec.read_mode == 1) {
        b->flags |= BLK_READ;
    } else if (rec.read_mode != 0) {
        b->flags |= BLK_READ | BLK_EXCEPTION;
        b->first_pass = 1;
    }

    if (trig_tag_type(&rec.read_trigger) == TT_DIGITAL)
        cfg_register_one(rec.read_trigger, ds, ds_trig_request_read);
    else
        b->continuous_read = 1;

    if (rec.write_enable == 0) return;
    const uint16_t type = trig_tag_type(&rec.write_trigger);
    if (type == TT_DIGITAL) {
        b->flags |= BLK_WRITE;
        cfg_register_one(rec.write_trigger, ds, ds_trig_block_write);
        return;
    }
    // Says which: no trigger or one of another type, and whether the
    // block's exception writes go on without it.
    static constexpr const char* KEYS[2][2] = {{"NO_BWTRIGGER", "NO_BWTRIGGER_EW"},
                                               {"NO_WTRIGGER", "NO_WTRIGGER_EW"}};
    msg_report(task_state().task, KEYS[type == TAG_NONE][rec.exception_write != 0], 0, ds->name);
}

// The disable and sync tags of each exchange kind: registered, and marked
// changed so that the first dispatch reads their values.
void cfg_block_handshakes(const CtBlockRecord& rec, DataSet* ds, BlockDef* b) {
    const int16_t id = task_state().task.task_id;
    const TagRef disable_tags[3] = {rec.read_disable_tag, rec.write_disable_tag, rec.receive_disable_tag};
    const TrigCallback disable_cbs[3] = {ds_trig_read_disable, ds_trig_write_disable, ds_trig_receive_disable};
    for (int kind = 0; kind < 3; ++kind) {
        TagRef tag = disable_tags[kind];
        if (trig_tag_type(&tag) == TT_DIGITAL) {
            cfg_register_one(tag, ds, disable_cbs[kind]);
            kn_set_change(id, &tag, 1);
            b->disabled[kind] = 1;
        } else {
            b->disabled[kind] = 0;
        }
    }

    const TagRef sync_tags[3] = {rec.read_sync_tag, rec.write_sync_tag, rec.receive_sync_tag};
    const TrigCallback sync_cbs[3] = {ds_trig_read_sync, ds_trig_write_sync, ds_trig_receive_sync};
    for (int kind = 0; kind < 3; ++kind) {
        TagRef tag = sync_tags[kind];
        uint16_t type = trig_tag_type(&tag);
        if (type == TT_DIGITAL || type == TT_ANALOG) {
            b->report_tags |= static_cast<uint8_t>(BLK_REPORT_SYNC << kind);
            cfg_register_one(tag, ds, sync_cbs[kind]);
            kn_set_change(id, &tag, 1);
            b->sync_pending[kind] = static_cast<uint32_t>(kind + 1);
        } else {
            b->sync_pending[kind] = 0;
        }
        b->sync_tags[kind] = sync_tags[kind];
    }
}

// The status and done tags an exchange reports on, their types looked up
// here once, not at every exchange.
void cfg_block_report_tags(const CtBlockRecord& rec, BlockDef* b) {
    b->status_tag = rec.status_tag;
    b->done_tags[KIND_READ] = rec.read_done_tag;
    b->done_tags[KIND_WRITE] = rec.write_done_tag;
    b->done_tags[KIND_RECEIVE] = rec.receive_done_tag;
    if (trig_tag_type(&b->status_tag) == TT_ANALOG) b->report_tags |= BLK_REPORT_STATUS;
    for (int kind = 0; kind < 3; ++kind)
        if (trig_tag_type(&b->done_tags[kind]) == TT_DIGITAL)
            b->report_tags |= static_cast<uint8_t>(BLK_REPORT_DONE << kind);
}

// One block record: its data set registered and queried, its triggers and tags.
void cfg_load_block(const CtBlockRecord& rec, const CtBlockHeader& header) {
    auto* b = state_new_array<BlockDef>(1);
    if (!b) cfg_fail("NOMEMORY", 0);
    b->start_address = 0xFFFF;

    DataSet r = cfg_block_data_set(rec, header, b);
    DataSet* ds = imx_register(&r);
    if (!ds) cfg_fail("IMX_DS_REGISTER", 0, rec.block_name);
    if (int q = imx_query(ds); q != 0) cfg_fail("IMX_DS_QUERY", 0, rec.block_name, q);

    cfg_block_triggers(rec, ds, b);
    b->address_mode = rec.address_mode;
    cfg_block_handshakes(rec, ds, b);
    cfg_block_report_tags(rec, b);
}

}  // namespace

void cfg_load_block_table(CtFile* f) {
    // Headers longer than 8 bytes and records of another length do not fit the
    // buffers they are read into: refuse them.
    if (f->entry.header_len > CT_BLOCK_HEADER_LEN) cfg_fail("CTHEADER", 0);
    uint8_t header_bytes[CT_BLOCK_HEADER_LEN] = {};
    if (ct_read_header(f, header_bytes) != CT_OK) cfg_fail("CTHEADER", 0);
    const CtBlockHeader header = ct_decode_block_header(header_bytes);
    if (f->entry.record_count == 0) return;
    if (f->entry.record_len != CT_BLOCK_RECORD_LEN) cfg_fail("CTRECORD", 0);

    for (uint32_t k = 0; k < f->entry.record_count; ++k) {
        uint8_t record_bytes[CT_BLOCK_RECORD_LEN] = {};
        if (ct_read_record(f, record_bytes, k) != CT_OK) cfg_fail("CTRECORD", 0);
        CtBlockRecord rec = ct_decode_block_record(record_bytes);
        rec.block_name[sizeof rec.block_name - 1] = '\0';
        cfg_load_block(rec, header);
    }
}

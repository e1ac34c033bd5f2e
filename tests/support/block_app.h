// A small application for the configuration and block exchange tests: tags
// in the embedded kernel and in the object table, a tesmora.ct built with the
// CT writer, the task registered, and a scripted communication task (the
// partner) with its own mailbox.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/records.h"
#include "conv/dtype_names.h"
#include "conv/records.h"
#include "describe/ct_writer.h"
#include "embedded/embedded.h"
#include "imx/imx.h"
#include "imx/records.h"
#include "imx/state.h"
#include "runtime/state.h"
#include "runtime/trig.h"
#include "support/partner_mbx.h"
#include "support/scoped.h"
#include "support/test_clock.h"
#include "task/cfg.h"
#include "task/task.h"

struct ItemSpec {
    std::string tag;       // with subscripts, e.g. "LEVEL[3]"
    uint16_t offset = 0;
    uint16_t bit_or_length = 0;
    uint16_t element_count = 1;
    uint16_t data_type = 4;
};

struct BlockSpec {
    CtBlockRecord record{};
    std::vector<ItemSpec> items;
    std::optional<TagRef> item_table_tag;  // another block tag for the item table (tests)
};

class BlockApp {
public:
    BlockApp() {
        setenv("FLAPP", dir_.path().c_str(), 1);
        setenv("FLDOMAIN", "SHARED", 1);
        task_state_reset();
        kn_set_backend(&kernel);
        mailbox = tag("TESMORA_MBX", TT_MAILBOX);
        partner_mailbox = tag("PLC_MBX", TT_MAILBOX);
    }
    ~BlockApp() {
        kn_set_backend(nullptr);
        task_state_reset();
    }
    BlockApp(const BlockApp&) = delete;
    BlockApp& operator=(const BlockApp&) = delete;

    // A tag in the kernel and in the object table.
    TagRef tag(const std::string& name, uint16_t type, std::vector<uint16_t> dims = {},
               uint16_t capacity = 255) {
        TagRef ref = kernel.add_tag(name, type, dims, capacity);
        objects_.push_back(ObjRecord{name, obj_dims_text(dims), ref, capacity});
        names_[name] = ref;
        return ref;
    }
    TagRef ref(const std::string& name) const {
        auto t = kernel.find_tag(name);
        return t ? *t : NO_TAG;
    }

    // A block record with every tag field empty.
    static CtBlockRecord block_record(const std::string& name, TagRef block_tag) {
        CtBlockRecord r = ct_block_record(name.c_str(), block_tag);
        r.read_mode = 1;
        return r;
    }

    // Writes ct/object.ct and SHARED/ct/tesmora.ct: table 0, one block table
    // with `blocks`, then one item table per block with items.
    void write_files(const std::vector<BlockSpec>& blocks, uint16_t max_queued = 10,
                     int format = 3) {
        auto obj = obj_build_tables(objects_, 3);
        ASSERT_EQ(ct_write_file(dir_.file("ct/object.ct"), ct_write_bytes(obj, format)), "");

        std::vector<CtTable> tables;
        CtTable t0;
        t0.type = 0;
        t0.name = "TASK";
        t0.header.resize(4);
        std::memcpy(t0.header.data(), &mailbox, 4);
        tables.push_back(t0);

        CtTable bt;
        bt.type = CT_TABLE_BLOCKS;
        bt.name = "BLOCKS";
        bt.header.resize(8);
        ct_encode_block_header(CtBlockHeader{partner_mailbox, max_queued}, bt.header.data());
        bt.record_len = CT_BLOCK_RECORD_LEN;
        for (const auto& b : blocks) {
            uint8_t rec[CT_BLOCK_RECORD_LEN] = {};
            ct_encode_block_record(b.record, rec);
            bt.add_record(rec);
        }
        tables.push_back(bt);

        for (const auto& b : blocks) {
            if (b.items.empty()) continue;
            CtTable it;
            it.type = 2;
            it.name = "ITEMS";
            it.header.resize(8);
            ct_encode_item_header(CtItemHeader{0, b.item_table_tag.value_or(b.record.block_tag)},
                                  it.header.data());
            it.record_len = CT_ITEM_RECORD_LEN;
            for (const auto& i : b.items) {
                CtItemRecord r{};
                std::string base = i.tag.substr(0, i.tag.find('['));
                r.item_tag = ref(i.tag);
                std::strncpy(r.tag_name, i.tag.c_str(), sizeof r.tag_name - 1);
                std::strncpy(r.tag_dims, dims_of(base).c_str(), sizeof r.tag_dims - 1);
                r.offset = i.offset;
                r.bit_or_length = i.bit_or_length;
                r.element_count = i.element_count;
                r.data_type = i.data_type;
                uint8_t bytes[CT_ITEM_RECORD_LEN] = {};
                ct_encode_item_record(r, bytes);
                it.add_record(bytes);
            }
            tables.push_back(it);
        }
        // At least three tables, as the loader requires.
        while (tables.size() < 3) {
            CtTable empty;
            empty.type = 1;
            empty.name = "EMPTY";
            empty.header.resize(8);
            ct_encode_block_header(CtBlockHeader{partner_mailbox, max_queued}, empty.header.data());
            empty.record_len = CT_BLOCK_RECORD_LEN;
            tables.push_back(empty);
        }
        ASSERT_EQ(ct_write_file(dir_.file("SHARED/ct/tesmora.ct"), ct_write_bytes(tables, format)), "");
    }

    void write_raw_tesmora(const std::vector<CtTable>& tables, int format = 3) {
        auto obj = obj_build_tables(objects_, 3);
        ASSERT_EQ(ct_write_file(dir_.file("ct/object.ct"), ct_write_bytes(obj, format)), "");
        ASSERT_EQ(ct_write_file(dir_.file("SHARED/ct/tesmora.ct"), ct_write_bytes(tables, format)), "");
    }

    // Registers the task and the partner, then loads tesmora.ct. Returns the
    // exit status when the load ended the task, or -1 when it loaded.
    // `options`: the task's option text.
    int load(int station = 0, const char* options = "") {
        TaskContext& ctx = task_state().task;
        std::strcpy(ctx.task_name, "TESMORA");
        ctx.task_id = kn_register_task("TESMORA", "test", "", "", "");
        ctx.station = station;
        AttachRecord rec{};
        kn_attach(ctx.task_id, &rec);
        std::snprintf(rec.cmdline, sizeof rec.cmdline, "%s", options);
        ctx.attach = rec;
        partner_id = kn_register_task("PLC", "partner", "", "", "");
        try {
            cfg_load();
        } catch (const TaskExit& e) {
            return e.status;
        }
        return -1;
    }

    TaskContext& ctx() { return task_state().task; }
    BlockDef* block(size_t i) { return imx_state().registry.data_sets.at(i + 1)->block; }
    DataSet* data_set(size_t i) { return imx_state().registry.data_sets.at(i + 1); }

    // --- the partner's side ----------------------------------------------------
    struct Received {
        MbxMessage msg{};
        std::vector<uint8_t> data;
        DataHeader header() const { return data.size() >= 8 ? hdr_get(data.data()) : DataHeader{}; }
    };
    uint32_t partner_count() {
        uint32_t n = 0;
        kn_count_mbx(partner_id, partner_mailbox, &n);
        return n;
    }
    // Takes the oldest message of the partner's mailbox.
    Received partner_take() {
        Received r;
        EXPECT_EQ(partner_read(partner_id, partner_mailbox, r.msg, r.data), 0);
        return r;
    }
    void partner_drain() {
        while (partner_count() > 0) partner_take();
    }
    // Sends a message to the task's mailbox as a communication task would.
    void partner_send(uint16_t type, TagRef tag, DataHeader h, const std::vector<uint8_t>& payload,
                      uint8_t station = 0, int length = -1) {
        std::vector<uint8_t> data = partner_frame(h, payload);
        uint16_t claimed = static_cast<uint16_t>(length < 0 ? data.size() : static_cast<size_t>(length));
        ASSERT_EQ(partner_write(partner_id, mailbox, type, station, 0, tag, data, claimed), 0);
    }
    // Answers the query of data set `i` with a description.
    void answer(size_t i, uint16_t control, uint16_t start, uint16_t count) {
        DataSet* ds = data_set(i);
        std::vector<uint8_t> name(ds->name, ds->name + std::strlen(ds->name));
        partner_send(MSG_ANSWER, imx_state().registry.own_tags[i + 1],
                     DataHeader{static_cast<uint16_t>(control | HDR_FORMAT), count, start, BIT_DESC_WHOLE},
                     name);
    }
    // One cycle of the run loop.
    int cycle() { return trig_wait_and_dispatch(ctx()); }

    // Value helpers.
    int16_t i16(const std::string& name) {
        auto v = kernel.peek(ref(name));
        return v && std::holds_alternative<int16_t>(*v) ? std::get<int16_t>(*v) : int16_t(-9999);
    }
    void set_i16(const std::string& name, int16_t value, int16_t writer = -1) {
        kernel.poke(ref(name), KnValue{value}, writer);
    }

    TestClock clock;  // the task's bounds and pauses pass when the test says
    EmbeddedKernel kernel;
    TagRef mailbox{};
    TagRef partner_mailbox{};
    int16_t partner_id = -1;

private:
    std::string dims_of(const std::string& base) const {
        for (const auto& o : objects_) {
            if (o.name != base || o.dims.empty()) continue;
            std::string out;
            for (char c : o.dims) {
                if (c == '[') continue;
                out += c == ']' ? ',' : c;
            }
            if (!out.empty()) out.pop_back();
            return out;
        }
        return "";
    }

    TempDir dir_{"tesmora-app"};
    std::vector<ObjRecord> objects_;
    std::map<std::string, TagRef> names_;
};

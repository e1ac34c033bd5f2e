// A small application for the fuzz targets: tags in the embedded kernel and
// in the object table, a tesmora.ct with one block of mixed items, the task
// registered and loaded, and a partner task on another station. The files
// are written once per process; every run builds a fresh kernel and state
// from them, so runs do not see each other.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/records.h"
#include "conv/records.h"
#include "describe/ct_writer.h"
#include "embedded/embedded.h"
#include "imx/imx.h"
#include "imx/records.h"
#include "imx/state.h"
#include "runtime/state.h"
#include "task/cfg.h"
#include "task/task.h"

namespace mini {

constexpr uint8_t PARTNER_STATION = 3;

struct Item {
    const char* tag;  // with subscripts
    const char* dims;  // the object's dimension text, "" for a plain tag
    uint16_t offset, bit_or_length, element_count, data_type;
};

// One block BLK: words, bits, a long, a float, a string, bytes and a BCD word.
inline const std::vector<Item>& items() {
    static const std::vector<Item> list{
        {"LEVEL[0]", "4", 0, 0, 4, DTYPE_WORD},
        {"FLAG[0]", "8", 4, 3, 8, DTYPE_BIT},
        {"COUNT", "", 5, 0, 1, DTYPE_LONG},
        {"TEMP", "", 7, 0, 1, DTYPE_FLOAT},
        {"TXT", "", 9, 6, 1, DTYPE_STRING},
        {"LOW", "", 12, 0, 1, DTYPE_LOW_BYTE},
        {"HIGH", "", 12, 0, 1, DTYPE_HIGH_BYTE},
        {"BCD", "", 13, 0, 1, DTYPE_BCD_WORD},
    };
    return list;
}

class App {
public:
    // Variant 0 reads in plain mode; variant 1 compares with the last block and
    // keeps values other tasks changed (read mode 2, exception writes).
    explicit App(int variant = 0) : variant_(variant & 1) {
        task_state_reset();
        kernel = std::make_unique<EmbeddedKernel>();
        kn_set_backend(kernel.get());
        add("TESMORA_MBX", TT_MAILBOX);
        add("PLC_MBX", TT_MAILBOX);
        add("BLK", TT_DIGITAL);
        add("PLC_BLK", TT_DIGITAL);
        add("LEVEL", TT_ANALOG, {4});
        add("FLAG", TT_DIGITAL, {8});
        add("COUNT", TT_LONG);
        add("TEMP", TT_FLOAT);
        add("TXT", TT_MESSAGE);
        add("LOW", TT_ANALOG);
        add("HIGH", TT_ANALOG);
        add("BCD", TT_ANALOG);
        add("STATUS", TT_ANALOG);
        add("WRITE_NOW", TT_DIGITAL);
        std::string& d = dir(variant_);
        if (d.empty()) d = write_files();
        setenv("FLAPP", d.c_str(), 1);
        setenv("FLDOMAIN", "SHARED", 1);
        load();
    }
    ~App() {
        kn_set_backend(nullptr);
        task_state_reset();
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    TagRef ref(const char* name) const { return *kernel->find_tag(name); }
    DataSet* data_set() { return imx_state().registry.data_sets.at(1); }

    // Sends a message to the task's mailbox as the partner would; `data` must
    // hold at least `length` bytes.
    void send(uint16_t type, const uint8_t* data, uint16_t length, TagRef tag) {
        MbxMessage m{};
        m.data = const_cast<uint8_t*>(data);
        m.capacity = length;
        m.length = length;
        m.reserved1 = m.reserved2 = 0xFFFF;
        m.type = static_cast<uint16_t>(type | (PARTNER_STATION << 8));
        m.tag = tag;
        m.sender = static_cast<uint16_t>(partner_id);
        kn_write_mbx(partner_id, partner_id, ref("TESMORA_MBX"), &m);
    }
    // Describes the block as the partner: units of `unit_size` bytes from 0.
    void answer(unsigned unit_size, uint16_t units) {
        uint8_t data[DATA_HEADER_SIZE + 3];
        hdr_put(data, DataHeader{static_cast<uint16_t>((unit_size << 12) | HDR_FORMAT), units, 0,
                                 BIT_DESC_WHOLE});
        std::memcpy(data + DATA_HEADER_SIZE, "BLK", 3);
        send(MSG_ANSWER, data, sizeof data, ref("PLC_BLK"));
        imx_dispatch(nullptr, TagValue{});
    }
    // Empties the partner's mailbox.
    void drain() {
        std::vector<uint8_t> buf(65535);
        uint32_t n = 0;
        while (kn_count_mbx(partner_id, ref("PLC_MBX"), &n) == 0 && n > 0) {
            MbxMessage m{};
            m.data = buf.data();
            m.capacity = static_cast<uint16_t>(buf.size());
            if (kn_read_mbx(partner_id, partner_id, ref("PLC_MBX"), &m, 0) != 0) break;
        }
    }

    std::unique_ptr<EmbeddedKernel> kernel;
    int16_t partner_id = -1;
    bool loaded = false;

private:
    void add(const std::string& name, uint16_t type, std::vector<uint16_t> dims = {}) {
        TagRef r = kernel->add_tag(name, type, dims);
        objects_.push_back(ObjRecord{name, obj_dims_text(dims), r, 0});
    }

    static CtTable block_table(const App& a) {
        CtBlockRecord r = ct_block_record("BLK", a.ref("BLK"));
        r.read_mode = a.variant_ ? 2 : 1;
        r.exception_write = a.variant_ ? 1 : 0;
        r.write_enable = 1;
        r.receive_mode = 1;
        r.write_trigger = a.ref("WRITE_NOW");
        r.status_tag = a.ref("STATUS");
        CtTable bt;
        bt.type = CT_TABLE_BLOCKS;
        bt.name = "BLOCKS";
        bt.header.resize(8);
        ct_encode_block_header(CtBlockHeader{a.ref("PLC_MBX"), 10}, bt.header.data());
        bt.record_len = CT_BLOCK_RECORD_LEN;
        uint8_t rec[CT_BLOCK_RECORD_LEN] = {};
        ct_encode_block_record(r, rec);
        bt.add_record(rec);
        return bt;
    }

    // The application's files in a new directory; returns the directory.
    std::string write_files() {
        char tmpl[] = "/tmp/tesmora-fuzz-app-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        std::string d = made;
        if (!ct_write_file(d + "/ct/object.ct", ct_write_bytes(obj_build_tables(objects_, 3), 3))
                 .empty())
            std::abort();

        std::vector<CtTable> tables;
        CtTable t0;
        t0.type = 0;
        t0.name = "TASK";
        t0.header.resize(4);
        TagRef mbx = ref("TESMORA_MBX");
        std::memcpy(t0.header.data(), &mbx, 4);
        tables.push_back(t0);
        tables.push_back(block_table(*this));

        CtTable it;
        it.type = 2;
        it.name = "ITEMS";
        it.header.resize(8);
        ct_encode_item_header(CtItemHeader{0, ref("BLK")}, it.header.data());
        it.record_len = CT_ITEM_RECORD_LEN;
        for (const Item& i : items()) {
            CtItemRecord r{};
            r.item_tag = ref(i.tag);
            std::strncpy(r.tag_name, i.tag, sizeof r.tag_name - 1);
            std::strncpy(r.tag_dims, i.dims, sizeof r.tag_dims - 1);
            r.offset = i.offset;
            r.bit_or_length = i.bit_or_length;
            r.element_count = i.element_count;
            r.data_type = i.data_type;
            uint8_t bytes[CT_ITEM_RECORD_LEN] = {};
            ct_encode_item_record(r, bytes);
            it.add_record(bytes);
        }
        tables.push_back(it);
        if (!ct_write_file(d + "/SHARED/ct/tesmora.ct", ct_write_bytes(tables, 3)).empty())
            std::abort();
        return d;
    }

    void load() {
        TaskContext& ctx = task_state().task;
        std::strcpy(ctx.task_name, "TESMORA");
        ctx.task_id = kn_register_task("TESMORA", "fuzz", "", "", "");
        AttachRecord rec{};
        kn_attach(ctx.task_id, &rec);
        ctx.attach = rec;
        partner_id = kn_register_task("PLC", "partner", "", "", "");
        try {
            cfg_load();
            loaded = true;
        } catch (const TaskExit&) {
            loaded = false;
        }
        drain();  // the query
    }

    static std::string& dir(int variant) {
        static std::string d[2];
        return d[variant];
    }

    int variant_;
    std::vector<ObjRecord> objects_;
};

}  // namespace mini

// The simulated partner against the task's own IMX exchange: queries, reads
// and writes made with the imx_* calls, replies taken by the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/ct_files.h"
#include "conv/records.h"
#include "describe/ct_writer.h"
#include "embedded/embedded.h"
#include "imx/imx.h"
#include "imx/state.h"
#include "partner/partner.h"
#include "runtime/state.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds a copy of a message's bytes, because the data set's receive buffer is used again for the
// next message.
struct Seen {
    uint16_t type;
    Bytes data;
};
// The callback is a plain function that gets just the data set, so it reaches the running test's
// vector through this pointer. SetUp sets it and TearDown clears it; no message may be dispatched
// outside that span.
std::vector<Seen>* g_seen = nullptr;

// The data set callback: takes every message with its data, as the task's
// block callback does, and records it.
int record_message(DataSet* ds) {
    // A failed receive is not reported here. It shows up in the tests as a missing entry in the
    // vector.
    if (imx_receive_body(imx_channel(), ds) != 0) return 0;
    // The message length can exceed the buffer's capacity, so the copy stops at whichever is
    // smaller.
    const size_t n = std::min<size_t>(ds->msg.length, ds->msg.capacity);
    g_seen->push_back({static_cast<uint16_t>(ds->msg.type & MSG_TYPE_MASK), Bytes(ds->msg.data, ds->msg.data + n)});
    return 0;
}

class PartnerImx : public ::testing::Test {
protected:
    EmbeddedKernel kernel;
    // Declared after the kernel it refers to. Members are destroyed in reverse order, so the
    // partners go first.
    PartnerSet partners{kernel};
    TempDir app;
    std::vector<Seen> seen;
    // The size must fit the 16-bit length that add() passes on, at most 65535.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(50000);
    TagRef task_mbx{}, mbx_a{}, mbx_b{}, blk_a{}, blk_b{};

    void SetUp() override {
        kn_set_backend(&kernel);
        task_state_reset();
        g_seen = &seen;
        task_mbx = kernel.add_tag("TESMORA_MBX", TT_MAILBOX);
        mbx_a = kernel.add_tag("PLC_A_MBX", TT_MAILBOX);
        mbx_b = kernel.add_tag("PLC_B_MBX", TT_MAILBOX);
        blk_a = kernel.add_tag("BLK_A", TT_DIGITAL);
        blk_b = kernel.add_tag("BLK_B", TT_DIGITAL);
        // This tag is left out of the object table written below; of the two sides, just the
        // second partner's configuration names it.
        kernel.add_tag("PLC_B_DS", TT_DIGITAL);
        app.write("ct/object.ct", ct_write_bytes(obj_build_tables({{"BLK_A", "", blk_a, 0}, {"BLK_B", "", blk_b, 0}})));
        setenv("FLAPP", app.path().c_str(), 1);

        const int16_t id = kn_register_task("TESMORA", "test", "", "", "");
        ASSERT_GE(id, 0);
        ImxChannel ch{static_cast<uint16_t>(id), task_mbx, 1, 0};
        ASSERT_EQ(imx_init(&ch), 0);

        // PLC1 on the task's station serves BLK_A; PLC2 on station 3 serves
        // BLK_B under its own tag.
        PartnerConfig a;
        a.task_name = "PLC1";
        a.station = 1;
        a.mailbox = "PLC_A_MBX";
        a.reply_mailbox = "TESMORA_MBX";
        PartnerDataSet da;
        da.name = "BLK_A";
        da.unit_size = 2;
        da.control = CTL_MSB_FIRST;
        da.start = 100;
        da.unit_count = 3;
        // Unit 102 gets no initial value and reads as zero until a test writes it.
        da.initial = {{100, DTYPE_WORD, 0, 0, 0x0102, ""}, {101, DTYPE_WORD, 0, 0, 0x0304, ""}};
        a.data_sets = {da};
        ASSERT_EQ(partners.add(a), "");

        // Copying keeps the reply mailbox; name, station, mailbox and data sets are replaced.
        PartnerConfig b = a;
        b.task_name = "PLC2";
        b.station = 3;
        b.mailbox = "PLC_B_MBX";
        PartnerDataSet db;
        db.name = "BLK_B";
        db.tag = "PLC_B_DS";
        db.unit_size = 0;
        db.control = CTL_BITS_FROM_LSB;
        db.start = 0;
        db.unit_count = 12;
        // With bits counted from the least significant, unit 2 is 0x04 in the first byte and unit
        // 11 is bit 3 of the second, 0x08.
        db.initial = {{2, DTYPE_BIT, 0, 0, 1, ""}, {11, DTYPE_BIT, 0, 0, 1, ""}};
        b.data_sets = {db};
        ASSERT_EQ(partners.add(b), "");
    }
    void TearDown() override {
        // The partners stop first, while the kernel backend and the task state they work with are
        // still in place.
        partners.stop();
        task_state_reset();
        unsetenv("FLAPP");
        g_seen = nullptr;
        kn_set_backend(nullptr);
    }

    // Registers a data set and returns the pointer from imx_register. The tests must use that one,
    // as the local record ends with this function.
    DataSet* add(const char* name, TagRef tag, TagRef comm) {
        DataSet rec{};
        // The record starts zeroed and one byte is held back from the copy, so the name stays
        // terminated even when it is cut.
        std::strncpy(rec.name, name, sizeof rec.name - 1);
        rec.msg.tag = tag;
        rec.comm_mailbox = comm;
        rec.default_buffer = BlockBuffer{buffer.data(), static_cast<uint16_t>(buffer.size()), 0};
        rec.on_message = record_message;
        return imx_register(&rec);
    }

    // Waits (bounded) for a message in the task's mailbox, then dispatches.
    void dispatch() {
        // Allows 10000 waits of at least 1 ms. A failed assertion below leaves this helper but not
        // the test that called it.
        for (int i = 0; i < 10000 && kernel.mailbox_count(task_mbx) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(kernel.mailbox_count(task_mbx), 0u);
        ASSERT_EQ(imx_dispatch(nullptr, TagValue{}), 0);
    }
};

TEST_F(PartnerImx, SameStationQueryForcedReadAndWrite) {
    DataSet* ds = add("BLK_A", blk_a, mbx_a);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(imx_query(ds), 0);
    dispatch();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, MSG_ANSWER);
    EXPECT_EQ(imx_partner_unknown(ds), 0);
    // The test never set these fields; they were filled from the partner's answer to the query.
    EXPECT_EQ(ds->start, 100);
    EXPECT_EQ(ds->unit_count, 3);
    EXPECT_EQ(ds->unit_size, 2);
    EXPECT_EQ(ds->msb_first, 1);
    EXPECT_EQ(ds->bits_from_lsb, 0);

    // On the same station a read is a forced write of the block tag.
    ASSERT_EQ(imx_request_read(imx_channel(), ds), 0);
    EXPECT_EQ(kernel.mailbox_count(mbx_a), 0u);
    dispatch();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].type, MSG_READ_DATA);
    // Eight header bytes, low byte first: control 0x2103, 3 units, start 100, bit description
    // 0x0C00. Then come the units, high byte first: 0x0102, 0x0304 and the unset 0.
    EXPECT_EQ(seen[1].data, (Bytes{0x03, 0x21, 3, 0, 100, 0, 0x00, 0x0C, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00}));

    // A write request of one unit, built as the block write builds it.
    ASSERT_EQ(imx_prepare_request(ds, nullptr), 0);
    // Only the type bits are exchanged; whatever imx_prepare_request put into the others stays.
    ds->msg.type = static_cast<uint16_t>((ds->msg.type & ~MSG_TYPE_MASK) | MSG_WRITE);
    DataHeader h = hdr_get(ds->msg.data);
    h.control &= static_cast<uint16_t>(~CTL_FIELD_WRITE);
    h.start = 102;
    h.unit_count = 1;
    h.bit_desc = BIT_DESC_WHOLE;
    hdr_put(ds->msg.data, h);
    // The data set is most significant byte first, so BE, EF is the word 0xBEEF. A word is signed,
    // hence the cast in the check below: the value is -16657.
    ds->msg.data[8] = 0xBE;
    ds->msg.data[9] = 0xEF;
    ASSERT_EQ(imx_send(imx_channel(), ds), 0);
    dispatch();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].type, MSG_WRITE_DONE);
    EXPECT_EQ(partners.find("PLC1")->value("BLK_A", 102, DTYPE_WORD), static_cast<int16_t>(0xBEEF));
}

TEST_F(PartnerImx, OtherStationIsRoutedByThePartnersTag) {
    DataSet* ds = add("BLK_B", blk_b, mbx_b);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(imx_query(ds), 0);
    dispatch();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, MSG_ANSWER);
    EXPECT_EQ(imx_state().registry.partner_stations[ds->index], 3);
    // The registry holds the tag the partner sent in its answer, not BLK_B, under which the task
    // registered the data set. Later replies carry that tag.
    EXPECT_EQ(imx_state().registry.partner_tags[ds->index], *kernel.find_tag("PLC_B_DS"));
    EXPECT_EQ(ds->unit_size, 0);
    EXPECT_EQ(ds->unit_count, 12);
    EXPECT_EQ(ds->bits_from_lsb, 1);

    // From another station a read is a message to the partner's mailbox.
    ASSERT_EQ(imx_request_read(imx_channel(), ds), 0);
    dispatch();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].type, MSG_READ_DATA);
    EXPECT_EQ(seen[1].data, (Bytes{0x03, 0x02, 12, 0, 0, 0, 0x00, 0x0C, 0x04, 0x08}));
}

}  // namespace

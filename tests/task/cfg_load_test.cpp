// Loading tesmora.ct: block tables, their flags and triggers.
#include <gtest/gtest.h>

#include "imx/state.h"
#include "support/block_app.h"

namespace {

// The mailbox, trigger, disable and sync checks below all ask the trigger table through this
// helper. trig_find returns 0 for a tag it holds; the position it also hands back is dropped,
// since these tests care only about membership.
bool registered(TagRef t) {
    uint16_t pos = 0;
    return trig_find(&t, &pos) == 0;
}

}  // namespace

// A table 0 with its 4-byte header and a block table with its 8-byte header are each well formed,
// so what ends the load is that there are only two tables. A return of 1 means the load gave up
// and -1 that it ran through. The null block_buffer shows that the check comes before the
// allocation.
TEST(CfgLoad, TwoTablesEndWithNoTriggersBeforeAnythingIsAllocated) {
    BlockApp app;
    CtTable t0;
    t0.header.resize(4);
    CtTable t1;
    t1.type = 1;
    t1.header.resize(8);
    app.write_raw_tesmora({t0, t1});
    EXPECT_EQ(app.load(), 1);
    EXPECT_EQ(imx_state().work.block_buffer, nullptr);
    EXPECT_EQ(imx_state().registry.count, 0u);
}

TEST(CfgLoad, MissingFileEndsWithStatusOne) {
    BlockApp app;
    EXPECT_EQ(app.load(), 1);
}

// An empty block list is not an error: the load returns -1, allocates the shared buffer and
// registers the task's own mailbox as a trigger. The registry stays at 0, without even the extra
// entry that a load with blocks leaves there.
TEST(CfgLoad, BlockTableWithoutRecordsCreatesNoDataSet) {
    BlockApp app;
    app.write_files({});
    EXPECT_EQ(app.load(), -1);
    EXPECT_EQ(imx_state().registry.count, 0u);  // no data set registered
    EXPECT_NE(imx_state().work.block_buffer, nullptr);
    EXPECT_TRUE(registered(app.mailbox));
}

// Table 0 must have a header of exactly 4 bytes, the mailbox tag; here it has 6.
TEST(CfgLoad, TableZeroHeaderOfAnotherLengthIsRefused) {
    BlockApp app;
    CtTable t0;
    t0.header.resize(6);
    CtTable t1;
    t1.type = 1;
    t1.header.resize(8);
    // The block table is written twice to get past the two-table ending tested above, so that the
    // header length is what gets refused.
    app.write_raw_tesmora({t0, t1, t1});
    EXPECT_EQ(app.load(), 1);
    EXPECT_EQ(imx_state().work.block_buffer, nullptr);
}

// Each variant breaks one length and keeps the other right: variant 0 has a 10-byte block header
// with 112-byte records, variant 1 an 8-byte header with 100-byte records. Both must be refused
// before a data set is registered.
TEST(CfgLoad, LongBlockHeaderAndOtherRecordLengthsAreRefused) {
    for (int variant = 0; variant < 2; ++variant) {
        BlockApp app;
        TagRef blk = app.tag("BLK", TT_DIGITAL);
        CtTable t0;
        t0.header.resize(4);
        std::memcpy(t0.header.data(), &app.mailbox, 4);
        CtTable bt;
        bt.type = 1;
        bt.header.resize(variant == 0 ? 10 : 8);
        ct_encode_block_header(CtBlockHeader{app.partner_mailbox, 5}, bt.header.data());
        bt.record_len = variant == 0 ? 112 : 100;
        uint8_t rec[112] = {};
        ct_encode_block_record(BlockApp::block_record("BLK", blk), rec);
        // The record is encoded in full into 112 bytes and then cut to record_len, so variant 1
        // stores the first 100 bytes of a valid record and differs from a good table in length
        // alone.
        bt.add_record(std::span<const uint8_t>(rec, bt.record_len));
        app.write_raw_tesmora({t0, bt, bt});
        EXPECT_EQ(app.load(), 1) << "variant " << variant;
        EXPECT_EQ(imx_state().registry.count, 0u) << "variant " << variant;
    }
}

// Three blocks cover the trigger cases: block 1 has a digital read trigger and an analog write
// trigger, block 2 the reverse, block 3 neither. An analog trigger is not registered and does not
// stop the load. For reading, the block then counts as continuous; for writing, BLK_WRITE stays
// off although write_enable is 1.
TEST(CfgLoad, TriggersModesAndFlags) {
    BlockApp app;
    TagRef b1 = app.tag("B1", TT_DIGITAL);
    TagRef b2 = app.tag("B2", TT_DIGITAL);
    TagRef b3 = app.tag("B3", TT_DIGITAL);
    TagRef rd = app.tag("RD", TT_DIGITAL);
    TagRef wr_analog = app.tag("WR_A", TT_ANALOG);
    TagRef wr = app.tag("WR", TT_DIGITAL);

    BlockSpec s1{BlockApp::block_record("B1", b1), {}, {}};
    s1.record.read_trigger = rd;
    s1.record.read_mode = 2;
    s1.record.receive_mode = 1;
    s1.record.exception_write = 5;
    s1.record.write_enable = 1;
    s1.record.write_trigger = wr_analog;
    BlockSpec s2{BlockApp::block_record("B2", b2), {}, {}};
    s2.record.read_trigger = app.tag("RD_ANALOG", TT_ANALOG);
    s2.record.read_mode = 1;
    s2.record.receive_mode = 3;
    s2.record.exception_write = 1;
    s2.record.write_enable = 1;
    s2.record.write_trigger = wr;
    s2.record.address_mode = 1;
    BlockSpec s3{BlockApp::block_record("B3", b3), {}, {}};
    s3.record.read_mode = 0;
    app.write_files({s1, s2, s3});
    ASSERT_EQ(app.load(), -1);
    // Three blocks give four entries, one more than the blocks.
    ASSERT_EQ(imx_state().registry.count, 4u);

    BlockDef* d1 = app.block(0);
    EXPECT_EQ(d1->flags, BLK_READ | BLK_EXCEPTION | BLK_RECEIVE | BLK_EXC_WRITE_FIELD);
    EXPECT_EQ(d1->first_pass, 1);
    EXPECT_EQ(d1->continuous_read, 0);
    EXPECT_TRUE(registered(rd));
    EXPECT_FALSE(registered(wr_analog));  // not digital: NO_BWTRIGGER, and loading went on
    // With no items there is no lowest offset, so the start address keeps its initial 0xFFFF.
    EXPECT_EQ(d1->start_address, 0xFFFF);

    BlockDef* d2 = app.block(1);
    EXPECT_EQ(d2->flags, BLK_READ | BLK_RECEIVE | BLK_EXCEPTION | BLK_EXC_WRITE_PLAIN | BLK_WRITE);
    EXPECT_EQ(d2->continuous_read, 1);
    EXPECT_EQ(d2->address_mode, 1);
    EXPECT_TRUE(registered(wr));

    BlockDef* d3 = app.block(2);
    // A block without a usable read trigger is marked continuous even when it does not read at
    // all, so continuous_read means something only together with BLK_READ.
    EXPECT_EQ(d3->flags, 0);
    EXPECT_EQ(d3->first_pass, 0);
    EXPECT_EQ(d3->continuous_read, 1);

    // The field-write bit of the shared buffer is that of the last block
    // record with exception writes ... here block 3 cleared the header.
    EXPECT_EQ(hdr_get(imx_state().work.block_buffer).control & CTL_FIELD_WRITE, 0);

    // One query per data set went to the partner, carrying its name.
    ASSERT_EQ(app.partner_count(), 3u);
    auto q = app.partner_take();
    EXPECT_EQ(q.msg.type & MSG_TYPE_MASK, MSG_QUERY);
    // The name starts after the first 8 bytes of the body and runs to its end. Comparing the whole
    // rest also proves that no terminating zero is sent: the body for B1 is exactly 10 bytes.
    EXPECT_EQ(std::string(q.data.begin() + 8, q.data.end()), "B1");
}

// An exception_write of 5 sets the field flag in the block and the field-write bit in the shared
// header, 1 sets the plain flag and leaves that bit clear, and 0 sets neither. Each case loads a
// single block, because a later block record would overwrite the mark of an earlier one.
TEST(CfgLoad, ExceptionWriteMarksTheSharedHeader) {
    struct Case {
        uint16_t exception_write;
        uint16_t flag;
        // Holds the expected masked value itself, not a yes or no, so it can be compared directly
        // with the result of the AND.
        uint16_t field_bit;
    };
    for (Case c : {Case{5, BLK_EXC_WRITE_FIELD, CTL_FIELD_WRITE}, Case{1, BLK_EXC_WRITE_PLAIN, 0},
                   Case{0, 0, 0}}) {
        BlockApp app;
        TagRef b = app.tag("B", TT_DIGITAL);
        BlockSpec s{BlockApp::block_record("B", b), {}, {}};
        s.record.exception_write = c.exception_write;
        app.write_files({s});
        ASSERT_EQ(app.load(), -1);
        EXPECT_EQ(app.block(0)->flags & (BLK_EXC_WRITE_FIELD | BLK_EXC_WRITE_PLAIN), c.flag);
        // The query went out of its own buffer: the shared header keeps the mark.
        EXPECT_EQ(hdr_get(imx_state().work.block_buffer).control & CTL_FIELD_WRITE, c.field_bit)
            << c.exception_write;
    }
}

// Index 0 is read, 1 is write and 2 is receive in the disabled, sync_pending and sync_tags arrays.
// A digital disable tag starts at 1, while an analog one is ignored and leaves the direction
// enabled. A sync tag starts at 1 when digital and 2 when analog; a float one gives 0 and is not
// registered.
TEST(CfgLoad, DisableTagsStartDisabledAndSyncTagsOfDigitalOrAnalogType) {
    BlockApp app;
    TagRef b = app.tag("B", TT_DIGITAL);
    BlockSpec s{BlockApp::block_record("B", b), {}, {}};
    s.record.read_disable_tag = app.tag("RDIS", TT_DIGITAL);
    s.record.write_disable_tag = app.tag("WDIS", TT_DIGITAL);
    s.record.receive_disable_tag = app.tag("CDIS_A", TT_ANALOG);
    s.record.read_sync_tag = app.tag("RSYNC", TT_DIGITAL);
    s.record.write_sync_tag = app.tag("WSYNC", TT_ANALOG);
    s.record.receive_sync_tag = app.tag("CSYNC", TT_FLOAT);
    s.record.status_tag = app.tag("STATUS", TT_ANALOG);
    app.write_files({s});
    ASSERT_EQ(app.load(), -1);
    BlockDef* d = app.block(0);
    EXPECT_EQ(d->disabled[0], 1u);
    EXPECT_EQ(d->disabled[1], 1u);
    EXPECT_EQ(d->disabled[2], 0u);
    EXPECT_EQ(d->sync_pending[0], 1u);
    EXPECT_EQ(d->sync_pending[1], 2u);
    EXPECT_EQ(d->sync_pending[2], 0u);
    EXPECT_TRUE(registered(app.ref("RDIS")));
    EXPECT_FALSE(registered(app.ref("CDIS_A")));
    EXPECT_TRUE(registered(app.ref("WSYNC")));
    EXPECT_FALSE(registered(app.ref("CSYNC")));
    EXPECT_EQ(d->status_tag, app.ref("STATUS"));
    // An unusable sync tag is still stored in the block. Code that uses sync_tags must therefore
    // go by sync_pending or report_tags, not by whether a tag is present.
    EXPECT_EQ(d->sync_tags[2], app.ref("CSYNC"));

    // The first change wait delivers the actual values: all clear.
    ASSERT_EQ(app.cycle(), 0);
    EXPECT_EQ(d->disabled[0], 0u);
    EXPECT_EQ(d->disabled[1], 0u);
    EXPECT_EQ(d->sync_pending[0], 0u);
    EXPECT_EQ(d->sync_pending[1], 0u);
}

TEST(CfgLoad, ReportTagsAreDecidedByTheTypesTheKernelGivesThem) {
    // Each of the status, done and sync tags of a block gets every kind of
    // tag in turn (and none); what the load decided must be what asking the
    // kernel for the type at each exchange would decide.
    const uint16_t kinds[] = {TT_DIGITAL, TT_ANALOG, TT_FLOAT, TT_MESSAGE, TT_LONG, TAG_NONE};
    for (uint16_t kind : kinds) {
        BlockApp app;
        TagRef b = app.tag("B", TT_DIGITAL);
        BlockSpec s{BlockApp::block_record("B", b), {}, {}};
        // For TAG_NONE no tag is created and the record carries NO_TAG, which covers the block
        // whose report tags are left out.
        auto make = [&](const char* name) { return kind == TAG_NONE ? NO_TAG : app.tag(name, kind); };
        s.record.status_tag = make("STATUS");
        s.record.read_done_tag = make("RDONE");
        s.record.write_done_tag = make("WDONE");
        s.record.receive_done_tag = make("CDONE");
        s.record.read_sync_tag = make("RSYNC");
        s.record.write_sync_tag = make("WSYNC");
        s.record.receive_sync_tag = make("CSYNC");
        app.write_files({s});
        ASSERT_EQ(app.load(), -1) << kind;
        const BlockDef* d = app.block(0);
        // The expectation comes from the tag stored in the block, not from `kind`, so it also
        // covers what the lookup says about NO_TAG.
        const uint16_t status_type = trig_tag_type(&d->status_tag);
        EXPECT_EQ((d->report_tags & BLK_REPORT_STATUS) != 0, status_type == TT_ANALOG) << kind;
        for (int k = 0; k < 3; ++k) {
            const uint16_t done = trig_tag_type(&d->done_tags[k]);
            const uint16_t sync = trig_tag_type(&d->sync_tags[k]);
            // The done and sync bits are three neighbours each, shifted by direction: k = 2 tests
            // BLK_REPORT_DONE << 2 for receive. A digital tag sets the done and sync bits but not
            // status, an analog one sets status and sync but not done, and the other kinds set
            // none.
            EXPECT_EQ((d->report_tags & (BLK_REPORT_DONE << k)) != 0, done == TT_DIGITAL) << kind << " " << k;
            EXPECT_EQ((d->report_tags & (BLK_REPORT_SYNC << k)) != 0, sync == TT_DIGITAL || sync == TT_ANALOG)
                << kind << " " << k;
        }
    }
}

// Both tags exist, so the load fails because the name and the tag in the record disagree, not
// because a name is unknown.
TEST(CfgLoad, BlockNameThatIsNotTheBlockTagEndsTheLoad) {
    BlockApp app;
    TagRef b = app.tag("B", TT_DIGITAL);
    app.tag("OTHER", TT_DIGITAL);
    BlockSpec s{BlockApp::block_record("OTHER", b), {}, {}};
    app.write_files({s});
    EXPECT_EQ(app.load(), 1);
}

// Tables are handled in file order, and an item table finds its block only if that block's table
// came earlier. The tables are built by hand here to control that order.
TEST(CfgLoad, BlockAndItemTablesInterleave) {
    BlockApp app;
    TagRef b1 = app.tag("B1", TT_DIGITAL);
    TagRef b2 = app.tag("B2", TT_DIGITAL);
    app.tag("V", TT_ANALOG, {4});
    CtTable t0;
    t0.header.resize(4);
    std::memcpy(t0.header.data(), &app.mailbox, 4);
    auto block_table = [&](const char* name, TagRef tag) {
        CtTable bt;
        bt.type = 1;
        bt.header.resize(8);
        ct_encode_block_header(CtBlockHeader{app.partner_mailbox, 3}, bt.header.data());
        bt.record_len = 112;
        uint8_t rec[112] = {};
        ct_encode_block_record(BlockApp::block_record(name, tag), rec);
        bt.add_record(rec);
        return bt;
    };
    auto item_table = [&](TagRef block, const char* tag, uint16_t offset) {
        CtTable it;
        it.type = 7;
        it.header.resize(8);
        // The item header names its block by tag, which is what ties the table to a block wherever
        // it stands in the file.
        ct_encode_item_header(CtItemHeader{0, block}, it.header.data());
        it.record_len = 80;
        CtItemRecord r{};
        r.item_tag = app.ref(tag);
        std::strcpy(r.tag_name, tag);
        std::strcpy(r.tag_dims, "4");
        r.offset = offset;
        r.element_count = 1;
        r.data_type = DTYPE_WORD;
        uint8_t bytes[80] = {};
        ct_encode_item_record(r, bytes);
        it.add_record(bytes);
        return it;
    };
    // Item table of B2 before B2's block table: skipped, since B2 is unknown then.
    app.write_raw_tesmora({t0, block_table("B1", b1), item_table(b2, "V[0]", 1),
                           item_table(b1, "V[1]", 7), block_table("B2", b2),
                           item_table(b2, "V[2]", 3)});
    ASSERT_EQ(app.load(), -1);
    EXPECT_EQ(app.block(0)->item_count, 1u);
    EXPECT_EQ(app.block(0)->start_address, 7);
    // Had the early table been kept for later, B2 would have two items. It has only V[2] at offset
    // 3, and the skipped table did not fail the load.
    EXPECT_EQ(app.block(1)->item_count, 1u);
    EXPECT_EQ(app.block(1)->items[0].offset, 3);
    EXPECT_EQ(app.block(1)->item_tags[0], app.ref("V[2]"));
}

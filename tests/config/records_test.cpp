// Byte layouts of the block and item tables of tesmora.ct.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/records.h"

namespace {

// Reads the low byte first without using the decoders under test, so an error made alike in
// encoding and decoding still shows.
uint16_t u16_at(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

TagRef tag_at(const std::vector<uint8_t>& b, size_t off) { return {u16_at(b, off), u16_at(b, off + 2)}; }

// The header takes six bytes. The two 0xEE bytes at the end of the buffer must survive, which
// shows that the encoder writes nothing beyond them.
TEST(CtRecords, BlockHeader) {
    CtBlockHeader h{{5, 0x0102}, 0xBEEF};
    std::vector<uint8_t> b(8, 0xEE);
    ct_encode_block_header(h, b.data());
    EXPECT_EQ(b, (std::vector<uint8_t>{5, 0, 0x02, 0x01, 0xEF, 0xBE, 0xEE, 0xEE}));
    CtBlockHeader d = ct_decode_block_header(b.data());
    EXPECT_EQ(d.comm_mailbox, h.comm_mailbox);
    EXPECT_EQ(d.max_queued, 0xBEEF);
}

TEST(CtRecords, BlockRecordFieldsAtTheirOffsets) {
    CtBlockRecord r{};
    // This list and the offsets below run in parallel, so a new tag field needs an entry in both
    // and a new count in the loops.
    TagRef* tags[] = {&r.block_tag, &r.read_trigger, &r.write_trigger, &r.status_tag,
                      &r.read_done_tag, &r.write_done_tag, &r.receive_done_tag,
                      &r.read_disable_tag, &r.write_disable_tag, &r.receive_disable_tag,
                      &r.read_sync_tag, &r.write_sync_tag, &r.receive_sync_tag};
    const size_t offsets[] = {0, 54, 58, 72, 76, 80, 84, 88, 92, 96, 100, 104, 108};
    // Every tag gets a different value, so two fields stored in each other's place are noticed.
    for (int i = 0; i < 13; ++i) *tags[i] = TagRef{static_cast<uint16_t>(i), static_cast<uint16_t>(0x100 + i)};
    std::strcpy(r.block_name, "PLC1.BLOCK");
    r.read_mode = 1;
    r.exception_write = 2;
    r.write_enable = 3;
    r.receive_mode = 4;
    r.address_mode = 0x0506;

    std::vector<uint8_t> b(112, 0xEE);
    ct_encode_block_record(r, b.data());
    for (int i = 0; i < 13; ++i) EXPECT_EQ(tag_at(b, offsets[i]), *tags[i]) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4])), "PLC1.BLOCK");
    EXPECT_EQ(b[53], 0);  // NUL-padded to the end of the field
    EXPECT_EQ(u16_at(b, 62), 1);
    EXPECT_EQ(u16_at(b, 64), 2);
    EXPECT_EQ(u16_at(b, 66), 3);
    EXPECT_EQ(u16_at(b, 68), 4);
    EXPECT_EQ(u16_at(b, 70), 0x0506);

    CtBlockRecord d = ct_decode_block_record(b.data());
    std::vector<uint8_t> again(112);
    ct_encode_block_record(d, again.data());
    // The first buffer started as 0xEE and this one as zero, so they can be equal only if the
    // encoder writes all 112 bytes, padding included.
    EXPECT_EQ(again, b);
}

// The item record is 80 bytes: the tag at 0, the name in bytes 4 to 53, the dimensions in 54 to
// 71, then four 16-bit fields. The 0xEE fill makes missing NUL padding visible at byte 71.
TEST(CtRecords, ItemHeaderAndRecord) {
    CtItemHeader h{0x01020304, {7, 9}};
    std::vector<uint8_t> hb(8);
    ct_encode_item_header(h, hb.data());
    EXPECT_EQ(hb, (std::vector<uint8_t>{4, 3, 2, 1, 7, 0, 9, 0}));
    EXPECT_EQ(ct_decode_item_header(hb.data()).block_tag, (TagRef{7, 9}));

    CtItemRecord r{};
    r.item_tag = {1, 0x0203};
    std::strcpy(r.tag_name, "M[1][2]");
    std::strcpy(r.tag_dims, "4,5");
    r.offset = 0x1112;
    r.bit_or_length = 0x2122;
    r.element_count = 0x3132;
    r.data_type = 31;
    std::vector<uint8_t> b(80, 0xEE);
    ct_encode_item_record(r, b.data());
    EXPECT_EQ(tag_at(b, 0), r.item_tag);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4])), "M[1][2]");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[54])), "4,5");
    EXPECT_EQ(b[71], 0);
    EXPECT_EQ(u16_at(b, 72), 0x1112);
    EXPECT_EQ(u16_at(b, 74), 0x2122);
    EXPECT_EQ(u16_at(b, 76), 0x3132);
    EXPECT_EQ(u16_at(b, 78), 31);
    CtItemRecord d = ct_decode_item_record(b.data());
    EXPECT_STREQ(d.tag_name, "M[1][2]");
    EXPECT_STREQ(d.tag_dims, "4,5");
    EXPECT_EQ(d.element_count, 0x3132);
}

// The fields hold no NUL at all here. Decoding gives up the last byte of each for the terminator,
// so the 50-byte names yield 49 characters and the 18-byte dimensions 17.
TEST(CtRecords, FullTextFieldsAreTerminatedWhenDecoded) {
    std::vector<uint8_t> b(112, 'A');
    CtBlockRecord r = ct_decode_block_record(b.data());
    EXPECT_EQ(std::strlen(r.block_name), 49u);
    std::vector<uint8_t> i(80, 'B');
    CtItemRecord ir = ct_decode_item_record(i.data());
    EXPECT_EQ(std::strlen(ir.tag_name), 49u);
    EXPECT_EQ(std::strlen(ir.tag_dims), 17u);
}

}  // namespace

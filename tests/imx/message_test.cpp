// Completing messages for sending, error replies, and header normalisation.
#include "imx_fixture.h"

#include "runtime/state.h"

namespace imxtest {
namespace {

using MessageTest = ImxTest;

// What every message this task sends looks like, whatever it was before.
void expect_sent_form(const Sent& s, int16_t task_id) {
    // The type word holds the station in its high byte and the swapped flag and message code
    // below, so each part is checked on its own and the code is left to the calling test.
    EXPECT_EQ(s.rec.type & TYPE_SWAPPED, 0);
    EXPECT_EQ(s.rec.type >> 8, OWN_STATION);
    EXPECT_EQ(s.rec.reserved1, 0xFFFF);
    EXPECT_EQ(s.rec.reserved2, 0xFFFF);
    EXPECT_EQ(s.rec.sender, static_cast<uint16_t>(task_id));
    // A fatal assertion in a helper leaves only the helper. It guards the header read on the next
    // line, while the calling test goes on.
    ASSERT_GE(s.data.size(), DATA_HEADER_SIZE);
    EXPECT_EQ(s.header().control & CTL_FORMAT_MASK, HDR_FORMAT);
}

// The name is the payload in one-byte units: 8 header bytes and the 3 characters of "TK1" make 11
// bytes, and the unit count is 3, not 4.
TEST_F(MessageTest, QueryCarriesTheNameWithoutItsTerminator) {
    DataSet* ds = add_data_set("TK1", tag1);
    ASSERT_NE(ds, nullptr);
    ds->msg.type = 0xAB40;  // a stale station and the swapped bit must not go out
    ASSERT_EQ(imx_query(ds), 0);
    EXPECT_EQ(ds->msg.data, nullptr);

    ASSERT_EQ(sent_count(), 1u);
    Sent s = take_sent();
    expect_sent_form(s, task_id);
    EXPECT_EQ(s.rec.type & MSG_TYPE_MASK, MSG_QUERY);
    EXPECT_EQ(s.rec.length, 11);
    EXPECT_EQ(s.data.size(), 11u);
    EXPECT_EQ(s.header().unit_count, 3);
    EXPECT_EQ(std::string(s.data.begin() + 8, s.data.end()), "TK1");
    EXPECT_EQ(s.rec.origin & 0xFF, OWN_STATION);
    EXPECT_EQ(s.rec.tag, tag1);
}

// One request and the total length it must be sent with, the 8-byte header included.
struct LengthCase {
    uint8_t unit_size;
    uint16_t units;
    uint16_t length;
};

TEST_F(MessageTest, WriteRequestLengthFollowsUnitSizeAndCount) {
    DataSet* ds = add_data_set("TK1", tag1);
    ASSERT_NE(ds, nullptr);
    // Unit size 0 counts bits, and the data then takes units / 8 + 1 bytes: 16 units give 8 + 3 =
    // 11, while 15 and 8 units both give 8 + 2 = 10. Other sizes multiply: 2 x 10 + 8 = 28.
    for (LengthCase c : {LengthCase{0, 16, 11}, {0, 15, 10}, {0, 8, 10}, {2, 10, 28},
                         {1, 3, 11}, {4, 0, 8}, {2, 0x8000, 8}}) {
        SCOPED_TRACE(testing::Message() << "unit size " << int(c.unit_size) << ", " << c.units);
        ds->unit_size = c.unit_size;
        ds->unit_count = c.units;
        ASSERT_EQ(imx_prepare_request(ds, nullptr), 0);
        // Only the code under the mask is replaced, so the other type bits stay as the prepare
        // call left them.
        ds->msg.type = static_cast<uint16_t>((ds->msg.type & ~MSG_TYPE_MASK) | MSG_WRITE);
        ASSERT_EQ(imx_send(ch, ds), 0);
        Sent s = take_sent();
        expect_sent_form(s, task_id);
        EXPECT_EQ(s.rec.length, c.length);  // 16-bit arithmetic: 2 x 0x8000 + 8 wraps to 8
        EXPECT_EQ(s.rec.type & MSG_TYPE_MASK, MSG_WRITE);
        EXPECT_EQ(s.rec.origin & 0xFF, OWN_STATION);
    }
}

TEST_F(MessageTest, PartnerMailboxLimit) {
    DataSet* ds = add_data_set("TK1", tag1);
    ASSERT_NE(ds, nullptr);
    std::vector<uint8_t> hdr(DATA_HEADER_SIZE, 0);
    MbxMessage filler{};
    filler.data = hdr.data();
    filler.capacity = filler.length = DATA_HEADER_SIZE;
    filler.tag = tag1;
    // The fillers go straight through the kernel, not through imx_send, so the limit check first
    // runs with 999 messages waiting.
    for (uint32_t i = 0; i < IMX_MBX_LIMIT - 1; ++i)
        ASSERT_EQ(kn_write_mbx(partner_id, partner_id, comm_mbx, &filler), 0);

    ds->msg.type = MSG_READ;
    ASSERT_EQ(imx_prepare_request(ds, nullptr), 0);
    ds->msg.type = static_cast<uint16_t>((ds->msg.type & ~MSG_TYPE_MASK) | MSG_READ);
    EXPECT_EQ(imx_send(ch, ds), 0);  // 999 waiting
    EXPECT_EQ(imx_send(ch, ds), 0);  // exactly 1000 waiting still sends
    // The count is compared before the write, so the send that finds 1000 leaves 1001. The next
    // one finds 1001, is refused and adds nothing.
    EXPECT_EQ(sent_count(), IMX_MBX_LIMIT + 1);
    EXPECT_EQ(imx_send(ch, ds), IMX_ERR_MBX_FULL);
    EXPECT_EQ(sent_count(), IMX_MBX_LIMIT + 1);
}

// Each step breaks one condition and repairs it before the next, so that each error code has a
// single cause. The final count covers all the refusals together.
TEST_F(MessageTest, RefusedSends) {
    DataSet* ds = add_data_set("TK1", tag1);
    ASSERT_NE(ds, nullptr);
    imx_prepare_request(ds, nullptr);

    for (uint16_t type : {6, 8, 10, 12, 14}) {
        ds->msg.type = static_cast<uint16_t>((ds->msg.type & ~MSG_TYPE_MASK) | type);
        EXPECT_EQ(imx_send(ch, ds), IMX_ERR_TYPE) << type;
    }
    ds->msg.type = MSG_READ;

    const TagRef good_tag = ds->msg.tag;
    ds->msg.tag = TagRef{TT_ANALOG, 9999};
    EXPECT_EQ(imx_send(ch, ds), IMX_ERR_TAG);
    ds->msg.tag = good_tag;

    ds->comm_mailbox = TagRef{TT_MAILBOX, 9999};
    EXPECT_EQ(imx_send(ch, ds), IMX_ERR_PARTNER_MBX);
    ds->comm_mailbox = tag2;  // a tag, but no mailbox: it cannot be counted
    EXPECT_EQ(imx_send(ch, ds), IMX_ERR_PARTNER_MBX);
    ds->comm_mailbox = comm_mbx;

    // Without a data area big enough for what the header claims, nothing is sent.
    std::vector<uint8_t> small(12, 0);
    // The area holds 12 bytes, but the header claims 8 + 2 x 3 = 14.
    BlockBuffer area{small.data(), 12, 0};
    ds->unit_size = 2;
    ds->unit_count = 3;  // 14 bytes
    imx_prepare_request(ds, &area);
    ds->msg.type = static_cast<uint16_t>((ds->msg.type & ~MSG_TYPE_MASK) | MSG_WRITE);
    EXPECT_EQ(imx_send(ch, ds), IMX_ERR_NO_BUFFER);
    ds->msg.data = nullptr;
    // The default buffer has to go as well as the message's own data pointer, so that the data set
    // has no area left to send from.
    ds->default_buffer = BlockBuffer{nullptr, 0, 0};
    EXPECT_EQ(imx_send(ch, ds), IMX_ERR_NO_BUFFER);
    EXPECT_EQ(sent_count(), 0u);
}

TEST_F(MessageTest, ErrorReplyTurnsARequestIntoItsRefusal) {
    DataSet* ds = add_data_set("TK1", tag1);
    ASSERT_NE(ds, nullptr);
    struct Case {
        uint16_t request;
        uint16_t reply;
    };
    for (Case c : {Case{MSG_QUERY, MSG_QUERY_ERROR}, {MSG_READ, MSG_READ_ERROR},
                   {MSG_WRITE, MSG_WRITE_ERROR}}) {
        SCOPED_TRACE(c.request);
        ds->msg = MbxMessage{};
        ds->msg.tag = tag1;
        // Station 7 and the swapped flag must be replaced in the reply, while the 0x0020 bit must
        // survive next to the new code.
        ds->msg.type = static_cast<uint16_t>(0x0740 | 0x0020 | c.request);
        ds->msg.origin = 0x5507;
        ASSERT_EQ(imx_reply_error(ch, ds, 59), 0);
        EXPECT_EQ(ds->msg.data, nullptr);
        EXPECT_EQ(ds->msg.capacity, 0);

        Sent s = take_sent();
        expect_sent_form(s, task_id);
        EXPECT_EQ(s.rec.type & 0x00FF, 0x0020 | c.reply);
        // A reply returns the request's origin unchanged, unlike a query or write request, whose
        // origin carries this station in its low byte.
        EXPECT_EQ(s.rec.origin, 0x5507);
        EXPECT_EQ(s.rec.length, 12);
        // The top four bits give the unit size, 2 bytes. Two such units after the 8-byte header
        // make the length of 12: the error code, then a zero word.
        EXPECT_EQ(s.header().control, 0x2003);
        EXPECT_EQ(s.header().unit_count, 2);
        EXPECT_EQ(s.word(8), 59);
        EXPECT_EQ(s.word(10), 0);
    }
    // For codes that are not one of the three requests the call still returns 0, but it leaves the
    // type as it was and sends nothing.
    for (uint16_t other : {1, 3, 5, 7, 9, 11}) {
        ds->msg = MbxMessage{};
        ds->msg.tag = tag1;
        ds->msg.type = other;
        EXPECT_EQ(imx_reply_error(ch, ds, 59), 0);
        EXPECT_EQ(ds->msg.type, other);
    }
    // The three refusals above were already taken out of the partner's mailbox, so anything
    // counted here would come from this loop.
    EXPECT_EQ(sent_count(), 0u);
}

// A read reply taken by its data set: the header as the data set sees it.
struct SwapCase {
    bool swapped_flag;
    uint8_t first_byte;
    bool swaps;
};

TEST_F(MessageTest, HeaderIsSwappedOnlyWhenMarkedAndOfANewFormat) {
    DataSet* ds = add_data_set("TK1", tag1);
    ASSERT_NE(ds, nullptr);
    // The callback takes the body itself, which puts header and payload into block_buffer, where
    // the checks below read them.
    on_message = [this](DataSet* d) { return imx_receive_body(ch, d); };
    // The low four bits of the first byte as it arrived decide: 3 and 15 swap, 2 and 1 do not. The
    // high four bits play no part, as 0x13 swaps and 0x21 does not.
    for (SwapCase c : {SwapCase{true, 0x03, true}, {true, 0x13, true}, {true, 0x0F, true},
                       {true, 0x02, false}, {true, 0x21, false}, {false, 0x03, false}}) {
        SCOPED_TRACE(testing::Message() << c.swapped_flag << " " << int(c.first_byte));
        // The count bytes 00 01 read as 0x0100 when left alone and as 1 when swapped; likewise 00
        // 64 becomes start 100.
        std::vector<uint8_t> bytes{c.first_byte, 0x20, 0x00, 0x01, 0x00, 0x64, 0x0C, 0x00, 0xAB, 0xCD};
        deliver_raw(static_cast<uint16_t>(MSG_READ_DATA | (c.swapped_flag ? TYPE_SWAPPED : 0)),
                    tag1, bytes);
        ASSERT_EQ(dispatch(), 0);
        // The record must be gone from the mailbox, or the next case would dispatch this one
        // again.
        ASSERT_EQ(own_count(), 0u);
        const DataHeader h = hdr_get(block_buffer.data());
        if (c.swaps) {
            EXPECT_EQ(h.control, (c.first_byte << 8) | 0x20);
            EXPECT_EQ(h.unit_count, 1);
            EXPECT_EQ(h.start, 100);
            EXPECT_EQ(h.bit_desc, 0x0C00);
        } else {
            EXPECT_EQ(h.control, 0x2000 | c.first_byte);
            EXPECT_EQ(h.unit_count, 0x0100);
        }
        // The payload is never swapped here.
        EXPECT_EQ(block_buffer[8], 0xAB);
        EXPECT_EQ(block_buffer[9], 0xCD);
    }
}

// Seven bytes are one short of a header, so swapping its words would touch memory past the area.
TEST_F(MessageTest, SwapHeaderLeavesShortAreasAlone) {
    std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7};
    DataSet ds{};
    ds.msg.data = bytes.data();
    ds.msg.capacity = 7;
    ds.msg.length = 7;
    imx_swap_header(&ds);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    // Capacity and length still say 7 here. Returning without touching the null pointer is the
    // whole test, so no expectation follows.
    ds.msg.data = nullptr;
    imx_swap_header(&ds);
}

}  // namespace
}  // namespace imxtest

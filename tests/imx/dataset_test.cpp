// Data sets: registration, the partner's answer, and the requests that
// follow it.
#include "imx_fixture.h"

#include "imx/state.h"
#include "runtime/state.h"
#include "task/item.h"

namespace imxtest {
namespace {

using DataSetTest = ImxTest;

TEST_F(DataSetTest, RegistrationFillsTheRegistry) {
    // The caller's header describes the data set until the partner answers.
    hdr_put(block_buffer.data(), DataHeader{0x1B00, 12, 40, 0});
    // The digit 1 of 0x1B00 gives one-byte units. The B, binary 1011, sets three of the four
    // flags, and the clear one shows as flag10. The 12 and 40 of the header become unit count and
    // start.
    DataSet* d1 = add_data_set("TK1", tag1);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->unit_size, 1);
    EXPECT_EQ(d1->msb_first, 1);
    EXPECT_EQ(d1->bits_from_lsb, 1);
    EXPECT_EQ(d1->flag10, 0);
    EXPECT_EQ(d1->bits_from_one, 1);
    EXPECT_EQ(d1->start, 40);
    EXPECT_EQ(d1->unit_count, 12);
    EXPECT_EQ(d1->msg.data, nullptr);
    EXPECT_EQ(d1->msg.capacity, 0);
    // Entry 0 belongs to the task's own mailbox, so data sets are numbered from 1 and the count is
    // one more than their number.
    EXPECT_EQ(d1->index, 1u);
    EXPECT_STREQ(d1->name, "TK1");

    const ImxRegistry& reg = imx_state().registry;
    ASSERT_EQ(reg.count, 2u);
    EXPECT_EQ(reg.own_tags[0], own_mbx);
    EXPECT_EQ(reg.partner_tags[0], own_mbx);
    // The mailbox's entry has no callback, and code that walks the registry has to allow for that.
    EXPECT_EQ(reg.data_sets[0]->on_message, nullptr);
    EXPECT_EQ(reg.own_tags[1], tag1);
    // Until the partner answers, its tag is this placeholder and its station is taken to be our
    // own.
    EXPECT_EQ(reg.partner_tags[1], (TagRef{0xFFFF, 0xFFFF}));
    EXPECT_EQ(reg.partner_stations[1], OWN_STATION);
    EXPECT_EQ(imx_partner_unknown(d1), 1);
}

TEST_F(DataSetTest, NameMustGiveTheBlockTag) {
    ASSERT_NE(add_data_set("TK1", tag1), nullptr);
    // The name is looked up in the object table and must lead to the very tag that is passed in; a
    // valid name with a different tag fails just as an unknown name does.
    EXPECT_EQ(add_data_set("TK2", other_tag), nullptr);  // TK2 is another tag
    EXPECT_EQ(add_data_set("NOSUCH", tag2), nullptr);   // not in the object table
    EXPECT_EQ(imx_state().registry.count, 2u);
    // The failed entry's slot goes to the next registration.
    DataSet* d3 = add_data_set("TK3", tag3);
    ASSERT_NE(d3, nullptr);
    // Neither failure raised the count, so the next good registration gets index 2 and overwrites
    // what they left there.
    EXPECT_EQ(d3->index, 2u);
    EXPECT_EQ(imx_state().registry.own_tags[2], tag3);
}

TEST_F(DataSetTest, ItemTablesFindTheFirstDataSetOfTheirBlockTag) {
    DataSet* d1 = add_data_set("TK1", tag1);
    ASSERT_NE(d1, nullptr);
    ASSERT_EQ(add_data_set("TK2", other_tag), nullptr);  // leaves its slot behind
    // The failed registration may have left other_tag in the slot beyond the count, and the lookup
    // must not find it there.
    EXPECT_EQ(item_find_data_set(&other_tag), nullptr);
    DataSet* again = add_data_set("TK1", tag1);          // a second data set of tag1
    ASSERT_NE(again, nullptr);
    DataSet* d3 = add_data_set("TK3", tag3);
    ASSERT_NE(d3, nullptr);
    // Two data sets now share tag1; the one registered first is the one returned.
    EXPECT_EQ(item_find_data_set(&tag1), d1);
    EXPECT_EQ(item_find_data_set(&tag3), d3);
    EXPECT_EQ(item_find_data_set(&own_mbx), imx_state().registry.data_sets[0]);
    EXPECT_EQ(item_find_data_set(&tag2), nullptr);
    // A registry begun again knows none of the earlier entries.
    imx_state().registry.count = 0;
    DataSet* d3b = add_data_set("TK3", tag3);
    ASSERT_NE(d3b, nullptr);
    EXPECT_EQ(item_find_data_set(&tag1), nullptr);
    EXPECT_EQ(item_find_data_set(&tag3), d3b);
}

TEST_F(DataSetTest, AnswerFromAnotherStationSendsReadsToThePartner) {
    DataSet* d1 = add_data_set("TK1", tag1);
    ASSERT_NE(d1, nullptr);
    const TagRef remote{TT_ANALOG, 700};
    deliver_answer(remote, "TK1", 0x2003, 0, 20, OTHER_STATION);
    ASSERT_EQ(dispatch(), 0);
    ASSERT_EQ(calls, (std::vector<DataSet*>{d1}));
    EXPECT_EQ(d1->state, DS_STATE_TAKEN);
    // The callback sees the answer under the data set's own tag and station, although it arrived
    // as tag 700 of the other station.
    EXPECT_EQ(call_msgs[0].tag, tag1);
    EXPECT_EQ(call_msgs[0].type >> 8, OWN_STATION);
    EXPECT_EQ(call_msgs[0].data, block_buffer.data());
    EXPECT_EQ(own_count(), 0u);
    EXPECT_EQ(imx_partner_unknown(d1), 0);
    const ImxRegistry& reg = imx_state().registry;
    EXPECT_EQ(reg.partner_stations[1], OTHER_STATION);
    EXPECT_EQ(reg.partner_tags[1], remote);

    ASSERT_EQ(imx_request_read(ch, d1), 0);
    ASSERT_EQ(sent_count(), 1u);
    Sent s = take_sent();
    EXPECT_EQ(s.rec.type & MSG_TYPE_MASK, MSG_READ);
    EXPECT_EQ(s.rec.type >> 8, OWN_STATION);
    // A read request is a bare header. Its unit count of 20 comes from the partner's answer, not
    // from the caller.
    EXPECT_EQ(s.rec.length, 8);
    EXPECT_EQ(s.rec.tag, tag1);
    EXPECT_EQ(s.header().unit_count, 20);
}

TEST_F(DataSetTest, ReadOnTheSameStationIsAForcedWrite) {
    DataSet* d1 = add_data_set("TK1", tag1);
    ASSERT_NE(d1, nullptr);
    deliver_answer(tag1, "TK1", 0x2003, 0, 20, OWN_STATION);
    ASSERT_EQ(dispatch(), 0);
    EXPECT_EQ(imx_partner_unknown(d1), 0);
    EXPECT_EQ(imx_state().registry.partner_tags[1], tag1);

    ASSERT_TRUE(kernel.poke(tag1, int16_t{1}));
    // Setting the tag to 1 has raised the partner's change flag. It is cleared so that the change
    // read at the end can only come from the read request.
    ASSERT_EQ(kn_clear_change(partner_id, &tag1, 1), 0);
    ASSERT_EQ(imx_request_read(ch, d1), 0);
    // On the same station no message is sent: writing the block tag with its present value is the
    // whole request.
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(std::get<int16_t>(*kernel.peek(tag1)), 1);
    // Forced: the partner sees a change although the value stayed 1.
    uint32_t pos = 0;
    TagValue v{};
    EXPECT_EQ(kn_change_read(partner_id, &tag1, 1, &pos, &v), 0);
}

TEST_F(DataSetTest, AnswerWithAnUnknownNameIsRemoved) {
    ASSERT_NE(add_data_set("TK1", tag1), nullptr);
    deliver_answer(TagRef{TT_ANALOG, 700}, "NOSUCH", 0x2003, 0, 20, OTHER_STATION);
    deliver_answer(TagRef{TT_ANALOG, 700}, "TK1", 0x2003, 0, 20, OTHER_STATION);
    // The name cannot be resolved, so that answer is removed and the pass ends. The valid one
    // behind it is left for the second dispatch().
    EXPECT_EQ(dispatch(), IMX_ERR_NAME);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(own_count(), 1u);
    EXPECT_EQ(dispatch(), 0);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(DataSetTest, AnswerForNoDataSetIsRemoved) {
    ASSERT_NE(add_data_set("TK1", tag1), nullptr);
    // TK2 is in the object table but not registered; on this station the tag decides.
    deliver_answer(TagRef{TT_ANALOG, 700}, "TK2", 0x2003, 0, 20, OTHER_STATION);
    // The reverse case: the name TK1 is registered, but the answer comes from this station under
    // tag3, which no data set has.
    deliver_answer(tag3, "TK1", 0x2003, 0, 20, OWN_STATION);
    EXPECT_EQ(dispatch(), IMX_ERR_NO_DATA_SET);
    EXPECT_EQ(own_count(), 1u);
    EXPECT_EQ(dispatch(), IMX_ERR_NO_DATA_SET);
    EXPECT_EQ(own_count(), 0u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(DataSetTest, AnswerNameWithoutTerminator) {
    DataSet* d1 = add_data_set("TK1", tag1);
    ASSERT_NE(d1, nullptr);
    // The name runs to the very end of the data the partner sent.
    deliver_answer(TagRef{TT_ANALOG, 700}, "TK1", 0x2003, 0, 20, OTHER_STATION, false);
    ASSERT_EQ(dispatch(), 0);
    EXPECT_EQ(calls, (std::vector<DataSet*>{d1}));
    // A name longer than any tag name, unterminated, is just not found.
    deliver_answer(TagRef{TT_ANALOG, 700}, std::string(300, 'N'), 0x2003, 0, 20, OTHER_STATION,
                   false);
    // All 300 characters are name with no terminator, so the length of the message has to bound
    // the search for its end.
    EXPECT_EQ(dispatch(), IMX_ERR_NAME);
}

TEST_F(DataSetTest, AnswerDescribesEveryLaterRequest) {
    DataSet* d1 = add_data_set("TK1", tag1);
    ASSERT_NE(d1, nullptr);
    // 0x2103 describes 2-byte units, most significant byte first; the partner has 50 of them from
    // address 100.
    deliver_answer(TagRef{TT_ANALOG, 700}, "TK1", 0x2103, 100, 50, OTHER_STATION);
    ASSERT_EQ(dispatch(), 0);
    EXPECT_EQ(d1->unit_size, 2);
    EXPECT_EQ(d1->msb_first, 1);
    EXPECT_EQ(d1->start, 100);
    EXPECT_EQ(d1->unit_count, 50);
    // The answer's header is what the data set's buffer holds now.
    EXPECT_EQ(hdr_get(block_buffer.data()).control, 0x2103);
    // The answer's name is not kept in the data set: its message is cut back to the header.
    EXPECT_EQ(d1->msg.length, DATA_HEADER_SIZE);

    ASSERT_EQ(imx_request_read(ch, d1), 0);
    // A write whose caller put a field-write bit and a bit descriptor in place.
    hdr_put(block_buffer.data(), DataHeader{CTL_FIELD_WRITE, 0, 0, 0x0105});
    // Start and count are 0 in the caller's header and are filled in from the answer, while the
    // field-write bit and the bit descriptor are kept. Passing no area selects the data set's own
    // buffer.
    ASSERT_EQ(imx_prepare_request(d1, nullptr), 0);
    // Only the type bits are replaced, so the station in the high byte is preserved.
    d1->msg.type = static_cast<uint16_t>((d1->msg.type & ~MSG_TYPE_MASK) | MSG_WRITE);
    ASSERT_EQ(imx_send(ch, d1), 0);
    // A request in an area of the caller's.
    std::vector<uint8_t> own(200, 0);
    BlockBuffer area{own.data(), 200, 0};
    ASSERT_EQ(imx_prepare_request(d1, &area), 0);
    // Preparing a request puts just the header into the caller's area and points the message at
    // it.
    EXPECT_EQ(area.length, 8);
    EXPECT_EQ(d1->msg.data, own.data());
    d1->msg.type = static_cast<uint16_t>((d1->msg.type & ~MSG_TYPE_MASK) | MSG_READ);
    ASSERT_EQ(imx_send(ch, d1), 0);

    ASSERT_EQ(sent_count(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Sent s = take_sent();
        const DataHeader h = s.header();
        EXPECT_EQ(h.control >> 8, 0x21);
        EXPECT_EQ(h.control & CTL_FORMAT_MASK, HDR_FORMAT);
        EXPECT_EQ(h.start, 100);
        EXPECT_EQ(h.unit_count, 50);
        // The second message is the write, as they are taken in the order they were sent. It
        // carries the whole block: 8 bytes of header and 50 units of 2 bytes make 108.
        if (i == 1) {
            EXPECT_EQ(h.control & CTL_FIELD_WRITE, CTL_FIELD_WRITE);
            EXPECT_EQ(h.bit_desc, 0x0105);
            EXPECT_EQ(s.rec.length, 108);
        }
    }
}

TEST_F(DataSetTest, SecondAnswerReplacesPartnerAndDescription) {
    DataSet* d1 = add_data_set("TK1", tag1);
    ASSERT_NE(d1, nullptr);
    deliver_answer(TagRef{TT_ANALOG, 700}, "TK1", 0x2103, 100, 50, OTHER_STATION);
    ASSERT_EQ(dispatch(), 0);
    // The new partner is on this station, so the answer carries tag1 itself. 0x1003 means one-byte
    // units with the byte-order flag clear, and nothing of the first description may remain.
    deliver_answer(tag1, "TK1", 0x1003, 7, 9, OWN_STATION);
    ASSERT_EQ(dispatch(), 0);
    EXPECT_EQ(imx_state().registry.partner_stations[1], OWN_STATION);
    EXPECT_EQ(imx_state().registry.partner_tags[1], tag1);
    EXPECT_EQ(d1->unit_size, 1);
    EXPECT_EQ(d1->msb_first, 0);
    EXPECT_EQ(d1->start, 7);
    EXPECT_EQ(d1->unit_count, 9);
}

}  // namespace
}  // namespace imxtest

// The channel: start-up purge, the dispatcher's routing and held messages,
// requests addressed to this task, and messages that claim more or less than
// they carry.
#include "imx_fixture.h"

#include <chrono>
#include <functional>

#include "imx/state.h"
#include "runtime/state.h"
#include "support/partner_mbx.h"

namespace imxtest {
namespace {

using ChannelTest = ImxTest;

// One 2-byte unit from unit 0: the 2 in 0x2003 gives the unit size and the low 3 is HDR_FORMAT. A
// two-byte payload such as {1, 2} is therefore exactly what this header claims.
const DataHeader READ_HEADER{0x2003, 1, 0, BIT_DESC_WHOLE};

// Installed as on_message by the tests that want a message consumed. It copies the message into
// the data set's area and removes it from the mailbox; its result goes back to the dispatcher,
// where a nonzero one ends the pass. A callback that returns 0 without calling this leaves the
// message held.
int take(DataSet* ds) { return imx_receive_body(imx_channel(), ds); }

TEST_F(ChannelTest, StartUpPurgeKeepsOnlyQueries) {
    deliver(MSG_READ_DATA, tag1, READ_HEADER, {1, 2});
    deliver(MSG_QUERY, tag2, DataHeader{0, 3, 0, 0}, {'A', 'B', 'C'});
    deliver(MSG_WRITE_DONE, tag1, READ_HEADER);
    deliver(MSG_RECEIVE, tag3, READ_HEADER, {5, 6});
    // The copy names the same mailbox, so the purge shows in own_count() while the fixture's
    // channel keeps its own fields.
    ImxChannel c = *ch;
    ASSERT_EQ(imx_init(&c), 0);
    ASSERT_EQ(own_count(), 1u);
    // The high byte of the type word carries a station, so the message type has to be masked out
    // before it is compared.
    EXPECT_EQ(own_at(0).type & MSG_TYPE_MASK, MSG_QUERY);
    EXPECT_EQ(own_at(0).tag, tag2);
}

TEST_F(ChannelTest, CountPeekAndTheirFailures) {
    // Starts at 99 so that the 0 below can only have been stored by imx_count().
    uint32_t n = 99;
    ASSERT_EQ(imx_count(ch, &n), 0);
    EXPECT_EQ(n, 0u);
    DataSet probe{};
    EXPECT_EQ(imx_peek(ch, &probe), IMX_ERR_NO_MESSAGE);

    deliver(MSG_READ_DATA, tag1, READ_HEADER, {1, 2});
    ASSERT_EQ(imx_peek(ch, &probe), 0);
    EXPECT_EQ(probe.msg.tag, tag1);
    // A peek reports whose message is waiting but hands out no data, and the message stays in the
    // mailbox.
    EXPECT_EQ(probe.msg.data, nullptr);
    EXPECT_EQ(own_count(), 1u);

    // Taking needs the message to have been examined by the dispatcher.
    EXPECT_EQ(imx_receive_body(ch, &probe), IMX_ERR_POSITION);
    // Discarding is bound to the same condition as taking: the peek above filled the probe but did
    // not make the message one that may be removed.
    EXPECT_EQ(imx_discard(ch, &probe), IMX_ERR_POSITION);

    ImxChannel broken = *ch;
    broken.mailbox = tag1;  // not a mailbox
    EXPECT_NE(imx_count(&broken, &n), 0);
}

TEST_F(ChannelTest, AllHeldSleepsAndCallsNothing) {
    ASSERT_NE(add_data_set("TK1", tag1), nullptr);
    deliver(MSG_READ_DATA, tag1, READ_HEADER, {1, 2});
    deliver(MSG_READ_DATA, tag1, READ_HEADER, {3, 4});
    // No on_message is set yet, so both callbacks return without taking anything and both messages
    // count as held.
    ASSERT_EQ(dispatch(), 0);  // the callback holds both
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(imx_state().registry.held, 2u);

    calls.clear();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(dispatch(), 0);
    // With nothing but held messages left, the dispatcher waits at least 10 ms before it returns,
    // so a loop around it does not spin. The steady clock keeps the measurement independent of
    // changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(10));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(own_count(), 2u);

    // After a rescan every message is looked at again.
    imx_rescan();
    on_message = take;
    // The rescan made both messages eligible again, and the new callback takes them, which brings
    // the held count from 2 back to 0.
    EXPECT_EQ(dispatch(), 0);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(own_count(), 0u);
    EXPECT_EQ(imx_state().registry.held, 0u);
}

TEST_F(ChannelTest, HeldMessageMovesToTheHead) {
    DataSet* d1 = add_data_set("TK1", tag1);
    DataSet* d2 = add_data_set("TK2", tag2);
    DataSet* d3 = add_data_set("TK3", tag3);
    ASSERT_TRUE(d1 && d2 && d3);
    deliver(MSG_READ_DATA, tag1, READ_HEADER, {1, 1});
    deliver(MSG_READ_DATA, tag2, READ_HEADER, {2, 2});
    deliver(MSG_READ_DATA, tag3, READ_HEADER, {3, 3});
    std::vector<uint32_t> positions;
    on_message = [&](DataSet* ds) {
        positions.push_back(ds->position);
        // Returning 0 for d2 without taking its message is what holds it; the other two are
        // consumed.
        return ds == d2 ? 0 : take(ds);
    };
    ASSERT_EQ(dispatch(), 0);
    EXPECT_EQ(calls, (std::vector<DataSet*>{d1, d2, d3}));
    // The first message is taken at position 0, so the second moves up to 0 and is held there. The
    // third is then found behind it at 1. Positions are places in the mailbox at the time of the
    // call, not order of arrival.
    EXPECT_EQ(positions, (std::vector<uint32_t>{0, 0, 1}));
    EXPECT_EQ(imx_state().registry.held, 1u);
    ASSERT_EQ(own_count(), 1u);
    EXPECT_EQ(own_at(0).tag, tag2);
    // Byte 8 is the first one after the 8-byte header, here the first 3 of the payload {3, 3}.
    EXPECT_EQ(block_buffer[8], 3);  // the third one's data was taken last

    // A new message behind the held one is handled without the held one.
    calls.clear();
    // This lands at position 1, behind the one held message. The dispatcher starts its search
    // after the held ones, so d2 is not called a second time.
    deliver(MSG_WRITE_DONE, tag1, READ_HEADER);
    ASSERT_EQ(dispatch(), 0);
    EXPECT_EQ(calls, (std::vector<DataSet*>{d1}));
    EXPECT_EQ(own_count(), 1u);
}

TEST_F(ChannelTest, ReplyForAnUnknownTagEndsTheDispatch) {
    DataSet* d1 = add_data_set("TK1", tag1);
    ASSERT_NE(d1, nullptr);
    on_message = take;
    deliver(MSG_READ_DATA, other_tag, READ_HEADER, {1, 2});
    deliver(MSG_READ_DATA, tag1, READ_HEADER, {3, 4});
    // The unroutable reply is removed before the error is returned; if it stayed, every later pass
    // would stop at it again. The reply behind it is left untouched for the next call.
    EXPECT_EQ(dispatch(), IMX_ERR_NO_DATA_SET);
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(own_count(), 1u);
    EXPECT_EQ(own_at(0).tag, tag1);

    EXPECT_EQ(dispatch(), 0);
    EXPECT_EQ(calls, (std::vector<DataSet*>{d1}));
    EXPECT_EQ(own_count(), 0u);
}

TEST_F(ChannelTest, InvalidTypesAreRemovedAndEndTheDispatch) {
    ASSERT_NE(add_data_set("TK1", tag1), nullptr);
    on_message = take;
    for (uint16_t type : {8, 10, 12, 14}) {
        deliver(type, tag1, READ_HEADER);
        deliver(MSG_READ_DATA, tag1, READ_HEADER, {3, 4});
        // Two messages were waiting and one is left: the pass removed the invalid one and stopped
        // there. The second dispatch() then takes the ordinary reply.
        EXPECT_EQ(dispatch(), IMX_ERR_TYPE) << type;
        EXPECT_EQ(own_count(), 1u);
        EXPECT_EQ(dispatch(), 0);
        EXPECT_EQ(own_count(), 0u);
    }
    // 6 goes to its data set like any reply.
    calls.clear();
    deliver(6, tag1, READ_HEADER);
    EXPECT_EQ(dispatch(), 0);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ChannelTest, ReplyFromAnotherStationIsRoutedByThePartnerTag) {
    DataSet* d1 = add_data_set("TK1", tag1);
    DataSet* d2 = add_data_set("TK2", tag2);
    ASSERT_TRUE(d1 && d2);
    // Tags as the other station numbers them. They mean nothing here until an answer ties each to
    // a data set by its name.
    const TagRef remote1{TT_ANALOG, 700};
    const TagRef remote2{TT_ANALOG, 701};
    // After the name come the control word, the start and the unit count, so this partner
    // describes 10 units from unit 0. The dispatcher consumes answers itself, without the callback
    // taking them.
    deliver_answer(remote1, "TK1", 0x2003, 0, 10, OTHER_STATION);
    deliver_answer(remote2, "TK2", 0x2003, 0, 10, OTHER_STATION);
    ASSERT_EQ(dispatch(), 0);
    ASSERT_EQ(calls.size(), 2u);

    calls.clear();
    call_msgs.clear();
    on_message = take;
    deliver(MSG_READ_DATA, remote2, READ_HEADER, {7, 7}, OTHER_STATION);
    ASSERT_EQ(dispatch(), 0);
    ASSERT_EQ(calls, (std::vector<DataSet*>{d2}));
    // The message arrived with tag 701 of the other station. The dispatcher looked that up among
    // the partner tags and put the data set's own tag in its place before calling back.
    EXPECT_EQ(call_msgs[0].tag, tag2);
    EXPECT_EQ(d2->msg.tag, tag2);
    // 8 bytes of header and 2 of payload.
    EXPECT_EQ(d2->msg.length, 10);

    // A station-local message with the partner's tag does not match.
    deliver(MSG_READ_DATA, remote2, READ_HEADER, {7, 7}, OWN_STATION);
    // The station is part of the match: the same tag 701 found d2 above only because it came from
    // OTHER_STATION.
    EXPECT_EQ(dispatch(), IMX_ERR_NO_DATA_SET);
}

TEST_F(ChannelTest, DispatchEndingEarlyAsksForAnotherPassWhileMessagesRemain) {
    ASSERT_NE(add_data_set("TK1", tag1), nullptr);
    on_message = take;
    struct Case {
        const char* what;
        std::function<void()> send;
        int result;
    };
    const Case cases[] = {
        {"invalid type", [&] { deliver(8, tag1, READ_HEADER); }, IMX_ERR_TYPE},
        {"unknown tag", [&] { deliver(MSG_READ_DATA, other_tag, READ_HEADER, {1, 2}); },
         IMX_ERR_NO_DATA_SET},
        {"answer for no data set",
         [&] { deliver_answer(TagRef{TT_ANALOG, 800}, "OTHER", 0x2003, 0, 4, OTHER_STATION); },
         IMX_ERR_NO_DATA_SET},
    };
    for (const Case& c : cases) {
        for (bool behind : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (behind ? " with a reply behind" : ""));
            calls.clear();
            c.send();
            if (behind) deliver(MSG_READ_DATA, tag1, READ_HEADER, {3, 4});
            // Delivering raised the mailbox's change flag. It is cleared here so that a flag seen
            // after the dispatch can only have been set by the dispatch itself.
            ASSERT_EQ(kn_clear_change(task_id, &own_mbx, 1), 0);
            EXPECT_EQ(dispatch(), c.result);
            EXPECT_TRUE(calls.empty());
            // The run loop comes back for the reply; with nothing left it does not.
            EXPECT_EQ(kernel.change_flag(task_id, own_mbx), behind);
            if (behind) {
                EXPECT_EQ(dispatch(), 0);
                EXPECT_EQ(calls.size(), 1u);
            }
            EXPECT_EQ(own_count(), 0u);
        }
    }
}

TEST_F(ChannelTest, FindDataSet) {
    DataSet* d1 = add_data_set("TK1", tag1);
    ASSERT_NE(d1, nullptr);
    DataSet m{};
    // Only the station byte is filled in: the lookup goes by station and tag, not by message type.
    m.msg.type = OWN_STATION << 8;
    m.msg.tag = tag1;
    EXPECT_EQ(imx_find_data_set(&m), d1);
    m.msg.tag = tag2;
    EXPECT_EQ(imx_find_data_set(&m), nullptr);
    // An unanswered partner has no tag to match, not even 0xFFFF:0xFFFF.
    m.msg.type = OTHER_STATION << 8;
    // 0xFFFF:0xFFFF is the value the registry keeps as partner tag until an answer comes, so a
    // plain comparison would match TK1 here.
    m.msg.tag = TagRef{0xFFFF, 0xFFFF};
    EXPECT_EQ(imx_find_data_set(&m), nullptr);
}

// --- requests addressed to this task --------------------------------------------

TEST_F(ChannelTest, RequestsFromAKnownPartnerAreRefused) {
    DataSet* d1 = add_data_set("TK1", tag1);
    DataSet* d2 = add_data_set("TK2", tag2);
    ASSERT_TRUE(d1 && d2);
    const TagRef remote2{TT_ANALOG, 701};
    // The answers make both partners known, TK1's on this station and TK2's on the other one. A
    // request from a partner that has not answered is dropped instead of refused.
    deliver_answer(tag1, "TK1", 0x2003, 0, 10, OWN_STATION);
    deliver_answer(remote2, "TK2", 0x2003, 0, 10, OTHER_STATION);
    ASSERT_EQ(dispatch(), 0);
    calls.clear();

    struct Case {
        uint16_t type;
        TagRef tag;
        uint8_t station;
        uint16_t reply;
        TagRef reply_tag;
    };
    // Each request type has its own error reply. The third case arrives under the partner's tag
    // 701 but is answered under tag2, the data set's own tag.
    for (Case c : {Case{MSG_QUERY, tag1, OWN_STATION, MSG_QUERY_ERROR, tag1},
                   {MSG_READ, tag1, OWN_STATION, MSG_READ_ERROR, tag1},
                   {MSG_WRITE, remote2, OTHER_STATION, MSG_WRITE_ERROR, tag2}}) {
        SCOPED_TRACE(c.type);
        deliver(c.type, c.tag, DataHeader{0x2003, 1, 0, BIT_DESC_WHOLE}, {'T', 'K', '1'},
                c.station);
        deliver(MSG_WRITE_DONE, tag1, READ_HEADER);
        on_message = take;
        // Refusing a request does not end the pass: one dispatch() sends the error reply and also
        // handles the write confirmation queued behind it.
        ASSERT_EQ(dispatch(), 0);
        EXPECT_EQ(own_count(), 0u);
        EXPECT_EQ(calls.size(), 1u);  // the reply behind it was handled
        calls.clear();

        ASSERT_EQ(sent_count(), 1u);
        Sent s = take_sent();
        EXPECT_EQ(s.rec.type & MSG_TYPE_MASK, c.reply);
        EXPECT_EQ(s.rec.type >> 8, OWN_STATION);
        EXPECT_EQ(s.rec.tag, c.reply_tag);
        EXPECT_EQ(s.rec.origin & 0xFF, c.station);  // the requester's station, kept
        // The 8-byte header plus 4 bytes of data; the status is the word at byte 8.
        EXPECT_EQ(s.rec.length, 12);
        EXPECT_EQ(s.word(8), IMX_ERR_REFUSED);
    }
}

TEST_F(ChannelTest, RequestsNamingOurDataSetsFromAnyoneButTheirPartnerAreDropped) {
    DataSet* d1 = add_data_set("TK1", tag1);
    DataSet* d2 = add_data_set("TK2", tag2);
    ASSERT_TRUE(d1 && d2 && add_data_set("TK3", tag3));
    const TagRef remote2{TT_ANALOG, 701};
    deliver_answer(tag1, "TK1", 0x2003, 0, 10, OWN_STATION);
    deliver_answer(remote2, "TK2", 0x2003, 0, 10, OTHER_STATION);
    ASSERT_EQ(dispatch(), 0);
    const int16_t stranger = kn_register_task("STRANGER", "another task", "N", "D", "U");
    // A properly registered task, so what tells it apart from the partner is its task id alone.
    ASSERT_GE(stranger, 0);

    struct Case {
        const char* what;
        int16_t sender;
        uint16_t type;
        TagRef tag;
        uint8_t station;
    };
    // Each case fails one part of the check on the requester: the sending task, the station it
    // comes from, or an answer having been received. Tag and station being right is not enough
    // when another task sends.
    for (Case c : {Case{"another task on the partner's station", stranger, MSG_READ, tag1, OWN_STATION},
                   {"another task with the remote partner's tag", stranger, MSG_WRITE, remote2,
                    OTHER_STATION},
                   {"the partner's task id from another station", partner_id, MSG_READ, tag1,
                    OTHER_STATION},
                   {"the remote partner's tag from this station", partner_id, MSG_QUERY, remote2,
                    OWN_STATION},
                   {"a data set whose partner has not answered", partner_id, MSG_READ, tag3,
                    OWN_STATION}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = partner_frame(DataHeader{0x2003, 1, 0, BIT_DESC_WHOLE}, {});
        // Written with partner_write() because the sending task differs from case to case.
        ASSERT_EQ(partner_write(c.sender, own_mbx, c.type, c.station, c.station, c.tag, bytes,
                                static_cast<uint16_t>(bytes.size())),
                  0);
        deliver(MSG_WRITE_DONE, tag1, READ_HEADER);
        calls.clear();
        on_message = take;
        ASSERT_EQ(dispatch(), 0);
        EXPECT_EQ(own_count(), 0u);
        EXPECT_EQ(calls, (std::vector<DataSet*>{d1}));  // the reply behind it was handled
        // Unlike a request from the known partner, these get no error reply at all.
        EXPECT_EQ(sent_count(), 0u);
    }
}

TEST_F(ChannelTest, RequestsFromUnknownTasksAreDropped) {
    ASSERT_NE(add_data_set("TK1", tag1), nullptr);
    deliver(MSG_QUERY, other_tag, DataHeader{0, 3, 0, 0}, {'X', 'Y', 'Z'});
    deliver(MSG_READ, TagRef{TT_ANALOG, 900}, DataHeader{0x2003, 1, 0, 0}, {}, OTHER_STATION);
    // Requests that match no data set are dropped and the pass goes on with result 0, whereas a
    // reply that matches none ends it with IMX_ERR_NO_DATA_SET.
    ASSERT_EQ(dispatch(), 0);
    EXPECT_EQ(own_count(), 0u);
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_TRUE(calls.empty());
}

// --- messages that do not carry what they claim -------------------------------------

TEST_F(ChannelTest, MessageWithoutAHeaderIsRemovedAndTheOthersGoOn) {
    DataSet* d1 = add_data_set("TK1", tag1);
    DataSet* d2 = add_data_set("TK2", tag2);
    ASSERT_TRUE(d1 && d2);
    on_message = take;
    // All shorter than the 8-byte header, from an empty message up to the longest one that is
    // still too short.
    for (size_t n : {0, 1, 7}) {
        SCOPED_TRACE(n);
        deliver_raw(MSG_READ_DATA, tag1, std::vector<uint8_t>(n, 0x33));
        deliver(MSG_READ_DATA, tag1, READ_HEADER, {3, 4});
        EXPECT_EQ(dispatch(), 0);
        EXPECT_EQ(calls, (std::vector<DataSet*>{d1}));  // the reply behind it, in the same pass
        EXPECT_EQ(own_count(), 0u);
        // A dropped message must not be counted as held, or the next search would start one place
        // too far and skip a message.
        EXPECT_EQ(imx_state().registry.held, 0u);
        calls.clear();
    }

    // Behind a held message: the next one is looked for where the dropped one was.
    std::vector<uint32_t> positions;
    on_message = [&](DataSet* ds) {
        positions.push_back(ds->position);
        return ds == d1 ? 0 : take(ds);
    };
    deliver(MSG_READ_DATA, tag1, READ_HEADER, {1, 1});
    deliver_raw(MSG_READ_DATA, tag2, std::vector<uint8_t>(5, 0x33));
    deliver(MSG_READ_DATA, tag2, READ_HEADER, {9, 9});
    EXPECT_EQ(dispatch(), 0);
    EXPECT_EQ(calls, (std::vector<DataSet*>{d1, d2}));
    // d1's message is held at 0 and the 5-byte one at 1 is dropped, so the reply for d2 moves from
    // 2 to 1. Advancing the position after a drop would miss it.
    EXPECT_EQ(positions, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(block_buffer[8], 9);
    ASSERT_EQ(own_count(), 1u);
    EXPECT_EQ(own_at(0).tag, tag1);
    EXPECT_EQ(imx_state().registry.held, 1u);

    // An answer too short for its header is dropped the same way.
    imx_rescan();
    on_message = take;
    calls.clear();
    // Three bytes of the eight a header needs.
    deliver_raw(MSG_ANSWER, tag2, std::vector<uint8_t>{3, 0x20, 1});
    EXPECT_EQ(dispatch(), 0);
    EXPECT_EQ(own_count(), 0u);
    EXPECT_EQ(calls, (std::vector<DataSet*>{d1}));  // the held one, after the rescan
    // The dropped answer left no trace in the registry: TK2's partner still counts as unknown.
    EXPECT_EQ(imx_partner_unknown(d2), 1);
}

TEST_F(ChannelTest, DataAreaSmallerThanTheMessage) {
    DataSet* d1 = add_data_set("TK1", tag1);
    ASSERT_NE(d1, nullptr);
    // A heap area of exactly 16 bytes: the sanitizer sees any byte beyond it.
    std::vector<uint8_t> small(16, 0);
    d1->default_buffer = BlockBuffer{small.data(), 16, 0};
    on_message = take;
    std::vector<uint8_t> payload(92);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    // 46 units of 2 bytes are the 92 payload bytes, so with its header the message is 100 bytes
    // long, against an area of 16.
    deliver(MSG_READ_DATA, tag1, DataHeader{0x2003, 46, 0, BIT_DESC_WHOLE}, payload);
    ASSERT_EQ(dispatch(), 0);
    EXPECT_EQ(own_count(), 0u);
    // What fits is kept and the rest is lost: 8 bytes of header and payload bytes 0 to 7. The last
    // byte of the area is therefore payload[7], which holds 7.
    EXPECT_EQ(d1->msg.length, 16);
    EXPECT_EQ(small[15], 7);

    // An area too small for a header: the message is taken but refused.
    std::vector<uint8_t> tiny(4, 0xEE);
    d1->default_buffer = BlockBuffer{tiny.data(), 4, 0};
    int result = -1;
    // Keeps the result of the take so that it can be compared with what dispatch() returns: the
    // callback's error is passed on unchanged.
    on_message = [&](DataSet* ds) { return result = take(ds); };
    deliver(MSG_READ_DATA, tag1, READ_HEADER, {1, 2});
    ASSERT_EQ(dispatch(), IMX_ERR_SHORT_HEADER);
    EXPECT_EQ(result, IMX_ERR_SHORT_HEADER);
    EXPECT_EQ(own_count(), 0u);

    // No buffer at all.
    d1->default_buffer = BlockBuffer{nullptr, 0, 0};
    deliver(MSG_READ_DATA, tag1, READ_HEADER, {1, 2});
    EXPECT_EQ(dispatch(), IMX_ERR_NO_BUFFER);
    // Here the message stays in the mailbox, while with the 4-byte area above it was removed
    // although its data could not be delivered.
    EXPECT_EQ(own_count(), 1u);
}

}  // namespace
}  // namespace imxtest

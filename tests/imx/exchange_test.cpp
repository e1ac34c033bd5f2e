// Block exchange at run time against a scripted partner: reads, receives,
// handshakes, status tags, block writes and exception writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "conv/conv.h"
#include "imx/ds.h"
#include "imx/state.h"
#include "support/block_app.h"
#include "support/outage_kernel.h"

namespace {

constexpr uint8_t REMOTE = 3;  // the partner's station; the task runs on 0

std::vector<uint8_t> words(std::initializer_list<uint16_t> ws) {
    std::vector<uint8_t> out;
    for (uint16_t w : ws) {
        out.push_back(static_cast<uint8_t>(w & 0xFF));
        out.push_back(static_cast<uint8_t>(w >> 8));
    }
    return out;
}

// A block BLK of 2-byte units: LEVEL[0..3] as words at units 0..3, and the
// status, done and sync tags the test asks for.
class Exchange : public ::testing::Test {
protected:
    BlockApp app;
    TagRef blk = app.tag("BLK", TT_DIGITAL);
    TagRef remote_tag = app.tag("PLC_BLK", TT_DIGITAL);  // the partner's tag for the data set
    TagRef level = app.tag("LEVEL", TT_ANALOG, {4});
    TagRef read_now = app.tag("READ_NOW", TT_DIGITAL);
    TagRef write_now = app.tag("WRITE_NOW", TT_DIGITAL);
    TagRef status = app.tag("STATUS", TT_ANALOG);
    TagRef rdone = app.tag("RDONE", TT_DIGITAL);
    TagRef wdone = app.tag("WDONE", TT_DIGITAL);
    TagRef rsync = app.tag("RSYNC", TT_DIGITAL);
    TagRef rdis = app.tag("RDIS", TT_DIGITAL);

    CtBlockRecord rec = BlockApp::block_record("BLK", blk);
    std::vector<ItemSpec> items{{"LEVEL[0]", 0, 0, 4, DTYPE_WORD}};
    uint16_t max_queued = 10;
    const char* options = "";

    void start(bool triggered = true) {
        if (triggered) rec.read_trigger = read_now;
        rec.write_trigger = write_now;
        rec.write_enable = 1;
        rec.status_tag = status;
        rec.read_done_tag = rdone;
        rec.write_done_tag = wdone;
        app.write_files({BlockSpec{rec, items, {}}}, max_queued);
        ASSERT_EQ(app.load(0, options), -1);
        app.partner_drain();  // the query
        settle();
    }
    // Runs cycles until nothing is pending for the task.
    void settle() {
        for (int i = 0; i < 20 && pending(); ++i) ASSERT_EQ(app.cycle(), 0);
    }
    bool pending() {
        for (TagRef t : task_state().triggers.tags)
            if (app.kernel.change_flag(app.ctx().task_id, t)) return true;
        return false;
    }
    void answer(uint16_t control, uint16_t start_address, uint16_t count) {
        std::vector<uint8_t> name{'B', 'L', 'K'};
        app.partner_send(MSG_ANSWER, remote_tag,
                         DataHeader{static_cast<uint16_t>(control | HDR_FORMAT), count, start_address,
                                    BIT_DESC_WHOLE},
                         name, REMOTE);
        settle();
    }
    void reply(uint16_t type, uint16_t control, uint16_t start_address, uint16_t count,
               const std::vector<uint8_t>& payload, int length = -1) {
        app.partner_send(type, remote_tag,
                         DataHeader{static_cast<uint16_t>(control | HDR_FORMAT), count, start_address,
                                    BIT_DESC_WHOLE},
                         payload, REMOTE, length);
        settle();
    }
    void trigger(TagRef t, int16_t v = 1) {
        app.kernel.poke(t, KnValue{v}, app.partner_id);
        settle();
    }
    int16_t level_at(int i) { return app.i16("LEVEL[" + std::to_string(i) + "]"); }
    BlockDef* b() { return app.block(0); }
    DataSet* ds() { return app.data_set(0); }
};

// Blocks A and B of one application with an item each, loaded and answered
// by their partners; `shared` sets what both block records hold.
struct BlockPair {
    BlockApp app;
    TagRef a = app.tag("A", TT_DIGITAL);
    TagRef b = app.tag("B", TT_DIGITAL);

    void load(uint16_t item_type, const ItemSpec& item_a, const ItemSpec& item_b,
              void (*shared)(CtBlockRecord&), DataHeader answer_a, DataHeader answer_b) {
        app.tag(item_a.tag, item_type);
        app.tag(item_b.tag, item_type);
        CtBlockRecord ra = BlockApp::block_record("A", a);
        CtBlockRecord rb = BlockApp::block_record("B", b);
        shared(ra);
        shared(rb);
        app.write_files({BlockSpec{ra, {item_a}, {}}, BlockSpec{rb, {item_b}, {}}});
        ASSERT_EQ(app.load(), -1);
        app.partner_drain();
        app.answer(0, answer_a.control, answer_a.start, answer_a.unit_count);
        app.answer(1, answer_b.control, answer_b.start, answer_b.unit_count);
        ASSERT_EQ(app.cycle(), 0);
        app.clock.advance(std::chrono::seconds(1));  // the second cycle ends at the timer's next call
        ASSERT_EQ(app.cycle(), 0);
        app.partner_drain();
    }
};

}  // namespace

TEST_F(Exchange, ReadByTriggerDecodesTheBlockAndReportsDone) {
    rec.read_sync_tag = rsync;
    start();
    answer(0x2000, 0, 4);
    EXPECT_EQ(app.partner_count(), 0u);  // a triggered block waits for its trigger
    trigger(read_now);
    ASSERT_EQ(app.partner_count(), 1u);
    auto req = app.partner_take();
    EXPECT_EQ(req.msg.type & MSG_TYPE_MASK, MSG_READ);
    EXPECT_EQ(req.header().control & 0xF000, 0x2000);

    app.set_i16("STATUS", 77);
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({10, 20, 0xFFFF, 40}));
    EXPECT_EQ(level_at(0), 10);
    EXPECT_EQ(level_at(1), 20);
    EXPECT_EQ(level_at(2), -1);
    EXPECT_EQ(level_at(3), 40);
    EXPECT_EQ(app.i16("STATUS"), 0);
    EXPECT_EQ(app.i16("RDONE"), 1);
    EXPECT_EQ(app.i16("RSYNC"), 1);
    EXPECT_EQ(b()->sync_pending[KIND_READ], 1u);
    EXPECT_EQ(b()->flags & BLK_READ_BUSY, 0);
}

TEST_F(Exchange, TriggerBeforeTheAnswerGivesExactlyOneRead) {
    start();
    trigger(read_now);
    EXPECT_EQ(app.partner_count(), 0u);
    EXPECT_TRUE(b()->flags & BLK_READ_AGAIN);
    answer(0x2000, 0, 4);
    EXPECT_EQ(app.partner_count(), 1u);
    EXPECT_EQ(app.partner_take().msg.type & MSG_TYPE_MASK, MSG_READ);
}

TEST_F(Exchange, ContinuousReadingRepeatsPausesAndRestarts) {
    rec.read_disable_tag = rdis;
    start(false);
    EXPECT_EQ(b()->continuous_read, 1);
    answer(0x2000, 0, 4);
    ASSERT_EQ(app.partner_count(), 1u);
    app.partner_take();
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({1, 2, 3, 4}));
    ASSERT_EQ(app.partner_count(), 1u);  // the next read follows the reply
    app.partner_take();

    trigger(rdis, 1);  // disabled while a read is in progress
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({5, 6, 7, 8}));
    EXPECT_EQ(level_at(0), 5);  // the reply in progress is still decoded
    EXPECT_EQ(app.partner_count(), 0u);  // but no new read
    trigger(rdis, 0);
    EXPECT_EQ(app.partner_count(), 1u);  // clearing restarts it at once
}

TEST_F(Exchange, ContinuousReadingKeepsOneReadInFlight) {
    rec.read_disable_tag = rdis;
    start(false);
    answer(0x2000, 0, 4);
    ASSERT_EQ(app.partner_count(), 1u);  // the first read, not yet answered

    // Paused and resumed while that read is outstanding: no second read.
    trigger(rdis, 1);
    trigger(rdis, 0);
    EXPECT_EQ(app.partner_count(), 1u);
    // Nor from a second answer of the partner.
    answer(0x2000, 0, 4);
    EXPECT_EQ(app.partner_count(), 1u);

    // Each reply brings exactly one read.
    for (int16_t v : {1, 2, 3}) {
        app.partner_take();
        reply(MSG_READ_DATA, 0x2000, 0, 4, words({static_cast<uint16_t>(v), 0, 0, 0}));
        EXPECT_EQ(level_at(0), v);
        EXPECT_EQ(app.partner_count(), 1u);
    }

    // A refused read ends the outstanding one: after a pause, reading resumes.
    app.partner_take();
    trigger(rdis, 1);
    reply(MSG_READ_ERROR, 0x2000, 0, 2, words({5, 0}));
    EXPECT_EQ(app.partner_count(), 0u);
    trigger(rdis, 0);
    EXPECT_EQ(app.partner_count(), 1u);
}

TEST_F(Exchange, ReadSyncHoldsTheSecondReplyUntilAcknowledged) {
    rec.read_sync_tag = rsync;
    start(false);
    answer(0x2000, 0, 4);
    app.partner_drain();
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({1, 1, 1, 1}));
    app.partner_drain();
    EXPECT_EQ(b()->sync_pending[KIND_READ], 1u);
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({2, 2, 2, 2}));
    EXPECT_EQ(level_at(0), 1);  // held in the mailbox
    EXPECT_EQ(app.kernel.mailbox_count(app.mailbox), 1u);

    trigger(rsync, 0);  // the application acknowledges
    // The held reply is taken then, and the one after it is held again.
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({3, 3, 3, 3}));
    EXPECT_EQ(level_at(0), 2);
}

TEST_F(Exchange, AcknowledgementTakesTheHeldReplyAndReadingGoesOn) {
    rec.read_sync_tag = rsync;
    start(false);
    answer(0x2000, 0, 4);
    for (int16_t v : {1, 2, 3}) {
        ASSERT_EQ(app.partner_count(), 1u) << v;  // the next read went out
        app.partner_take();
        reply(MSG_READ_DATA, 0x2000, 0, 4, words({static_cast<uint16_t>(v), 0, 0, 0}));
        if (v > 1) {
            // Held until the application acknowledges; nothing else arrives.
            EXPECT_EQ(level_at(0), v - 1);
            trigger(rsync, 0);
        }
        EXPECT_EQ(level_at(0), v);
        EXPECT_EQ(app.i16("RSYNC"), 1);
    }
}

TEST_F(Exchange, CompareModeWritesOnlyWhatChanged) {
    rec.read_mode = 2;
    start(false);
    answer(0x2000, 0, 4);
    app.partner_drain();
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({1, 2, 3, 4}));
    app.partner_drain();
    EXPECT_EQ(level_at(0), 1);
    app.set_i16("LEVEL[0]", 99);
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({1, 2, 3, 5}));
    app.partner_drain();
    EXPECT_EQ(level_at(0), 99);  // unchanged in the block: not written again
    EXPECT_EQ(level_at(3), 5);
}

TEST_F(Exchange, ChangeProtectionKeepsATagAnotherTaskChanged) {
    rec.exception_write = 1;
    start(false);
    answer(0x2000, 0, 4);
    app.partner_drain();
    // The reply and the application's change arrive together.
    app.partner_send(MSG_READ_DATA, remote_tag, DataHeader{0x2003, 4, 0, BIT_DESC_WHOLE},
                     words({1, 2, 3, 4}), REMOTE);
    app.kernel.poke(app.ref("LEVEL[1]"), KnValue{int16_t(77)}, app.partner_id);
    EXPECT_EQ(imx_dispatch(nullptr, TagValue{}), 0);
    EXPECT_EQ(level_at(0), 1);
    EXPECT_EQ(level_at(1), 77);
    EXPECT_EQ(level_at(2), 3);
    EXPECT_TRUE(app.kernel.change_flag(app.ctx().task_id, app.ref("LEVEL[1]")));
    EXPECT_FALSE(app.kernel.change_flag(app.ctx().task_id, app.ref("LEVEL[0]")));
}

// A change the task takes while exception writes are off is not written and
// not kept: the next read brings the partner's value back.
TEST_F(Exchange, AChangeTakenWhileExceptionWritesAreOffGivesWayToTheNextRead) {
    const TagRef wdis = app.tag("WDIS", TT_DIGITAL);
    rec.exception_write = 1;
    rec.write_disable_tag = wdis;
    start(false);
    answer(0x2000, 0, 4);
    app.partner_drain();
    trigger(wdis, 1);
    trigger(app.ref("LEVEL[1]"), 77);
    EXPECT_EQ(app.partner_count(), 0u);
    EXPECT_FALSE(app.kernel.change_flag(app.ctx().task_id, app.ref("LEVEL[1]")));
    reply(MSG_READ_DATA, 0x2003, 0, 4, words({1, 2, 3, 4}));
    EXPECT_EQ(level_at(1), 2);
}

TEST_F(Exchange, AddressModeOnePutsTheStartAddressAtByteZero) {
    rec.address_mode = 1;
    items = {{"LEVEL[0]", 500, 0, 2, DTYPE_WORD}};
    start(false);
    answer(0x2000, 500, 2);
    app.partner_drain();
    reply(MSG_READ_DATA, 0x2000, 500, 2, words({11, 12}));
    EXPECT_EQ(level_at(0), 11);
    EXPECT_EQ(level_at(1), 12);
}

TEST_F(Exchange, BitUnitsPlaceAddressThirteenInByteOne) {
    app.tag("FLAG", TT_DIGITAL);
    items = {{"FLAG", 13, 0, 1, DTYPE_BIT}};
    start(false);
    answer(CTL_BITS_FROM_LSB, 0, 16);
    app.partner_drain();
    reply(MSG_READ_DATA, CTL_BITS_FROM_LSB, 0, 16, {0x00, 0x20});
    EXPECT_EQ(app.i16("FLAG"), 1);
    reply(MSG_READ_DATA, CTL_BITS_FROM_LSB, 0, 16, {0xFF, 0xDF});
    EXPECT_EQ(app.i16("FLAG"), 0);
}

// Each item is decoded with its own block's data set: two bit-addressed
// blocks whose partners start at different addresses place the same device
// address at different bits.
TEST(TwoBlocks, BitItemsAreDecodedEachWithItsOwnBlocksStart) {
    BlockPair p;
    p.load(TT_DIGITAL, {"FA", 9, 0, 1, DTYPE_BIT}, {"FB", 9, 0, 1, DTYPE_BIT},
           [](CtBlockRecord& r) { r.address_mode = 1; },
           DataHeader{CTL_BITS_FROM_LSB, 16, 0, 0},   // address 9: byte 1, bit 1
           DataHeader{CTL_BITS_FROM_LSB, 16, 3, 0});  // address 9: byte 0, bit 6

    auto read = [&](TagRef block, uint16_t start, std::vector<uint8_t> data) {
        const DataHeader h{static_cast<uint16_t>(CTL_BITS_FROM_LSB | HDR_FORMAT), 16, start, BIT_DESC_WHOLE};
        p.app.partner_send(MSG_READ_DATA, block, h, data);
        ASSERT_EQ(p.app.cycle(), 0);
    };
    read(p.a, 0, {0x00, 0x02});
    read(p.b, 3, {0x40, 0x00});
    EXPECT_EQ(p.app.i16("FA"), 1);
    EXPECT_EQ(p.app.i16("FB"), 1);
    read(p.a, 0, {0xFF, 0xFD});
    read(p.b, 3, {0xBF, 0xFF});
    EXPECT_EQ(p.app.i16("FA"), 0);
    EXPECT_EQ(p.app.i16("FB"), 0);
}

TEST_F(Exchange, MessageOutsideEveryItemWritesNothing) {
    start(false);
    answer(0x2000, 0, 4);
    app.partner_drain();
    app.set_i16("LEVEL[0]", 55);
    reply(MSG_READ_DATA, 0x2000, 0, 0, {});
    EXPECT_EQ(level_at(0), 55);
}

TEST_F(Exchange, ReplyClaimingMoreThanItCarriesDecodesOnlyWhatItCarries) {
    start(false);
    answer(0x2000, 0, 4);
    app.partner_drain();
    app.set_i16("LEVEL[2]", 55);
    // Says 4 units, carries 2 and a half.
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({7, 8, 9}), 8 + 5);
    EXPECT_EQ(level_at(0), 7);
    EXPECT_EQ(level_at(1), 8);
    EXPECT_EQ(level_at(2), 55);
    // The task goes on.
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({1, 2, 3, 4}));
    EXPECT_EQ(level_at(3), 4);
}

void past_the_bound(BlockApp& app);

// The quality of the block's tags follows its reads: good after a read,
// bad with the status after a failed one (the value kept), stale after no
// answer within the bound; a write's end changes nothing of it.
TEST_F(Exchange, TheBlocksTagsCarryTheQualityOfItsLastRead) {
    options = "-RT1";
    start();
    answer(0x2000, 0, 4);
    auto quality = [&] {
        std::vector<KnQuality> q;
        for (uint16_t i = 0; i < 4; ++i) q.push_back(app.kernel.quality(TagRef{TT_ANALOG, static_cast<uint16_t>(level.index + i)}));
        return q;
    };
    auto all = [&](uint8_t state, int16_t status) {
        for (const KnQuality& q : quality())
            if (q.state != state || q.status != status) return false;
        return true;
    };
    auto read = [&] {
        trigger(read_now, 0);
        trigger(read_now, 1);
        ASSERT_EQ(app.partner_count(), 1u);
        app.partner_take();
    };
    EXPECT_TRUE(all(KN_QUALITY_INITIAL, 0));
    read();
    reply(MSG_READ_ERROR, 0x2000, 0, 2, words({221, 0}));
    EXPECT_TRUE(all(KN_QUALITY_BAD, 221));
    EXPECT_FALSE(quality()[0].valued);  // down from the start: no value
    read();
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({10, 20, 30, 40}));
    EXPECT_TRUE(all(KN_QUALITY_GOOD, 0));
    // A write that fails says nothing of the values read.
    trigger(write_now);
    app.partner_drain();
    reply(MSG_WRITE_ERROR, 0x2000, 0, 2, words({3, 0}));
    EXPECT_EQ(app.i16("STATUS"), 3);
    EXPECT_TRUE(all(KN_QUALITY_GOOD, 0));
    read();
    reply(MSG_READ_ERROR, 0x2000, 0, 2, words({204, 0}));
    EXPECT_TRUE(all(KN_QUALITY_BAD, 204));
    EXPECT_EQ(level_at(0), 10);
    read();
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({11, 21, 31, 41}));
    EXPECT_TRUE(all(KN_QUALITY_GOOD, 0));
    read();  // taken, never answered
    past_the_bound(app);
    EXPECT_EQ(app.i16("STATUS"), IMX_STATUS_TIMEOUT);
    EXPECT_TRUE(all(KN_QUALITY_STALE, IMX_STATUS_TIMEOUT));
    EXPECT_EQ(level_at(3), 41);
}

TEST_F(Exchange, ErrorReplyReportsItsStatus) {
    start();
    answer(0x2000, 0, 4);
    trigger(write_now);
    app.partner_drain();
    reply(MSG_WRITE_ERROR, 0x2000, 0, 2, words({3, 0}));
    EXPECT_EQ(app.i16("STATUS"), 3);
    EXPECT_EQ(app.i16("WDONE"), 1);
    // Too short to carry a status: reported as -1, nothing read beyond it.
    reply(MSG_WRITE_ERROR, 0x2000, 0, 2, {}, 8);
    EXPECT_EQ(app.i16("STATUS"), -1);
}

// --- bounds: nothing waits for ever --------------------------------------------

// Moves the task's clock a little past the one-second bound of -RT1 and runs the cycle it ends.
void past_the_bound(BlockApp& app) {
    app.clock.advance(std::chrono::milliseconds(1300));
    ASSERT_EQ(app.cycle(), 0);
}

TEST_F(Exchange, AReadWithoutReplyEndsWith470AndContinuousReadingAsksAgain) {
    options = "-RT1";
    start(false);
    answer(0x2000, 0, 4);
    ASSERT_EQ(app.partner_count(), 1u);
    app.partner_take();  // taken, never answered
    past_the_bound(app);
    EXPECT_EQ(app.i16("STATUS"), IMX_STATUS_TIMEOUT);
    EXPECT_EQ(app.i16("RDONE"), 1);
    ASSERT_EQ(app.partner_count(), 1u);  // asked again
    app.partner_take();
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({9, 0, 0, 0}));
    EXPECT_EQ(level_at(0), 9);
    EXPECT_EQ(app.i16("STATUS"), 0);
}

TEST_F(Exchange, AReadStillQueuedIsReportedOnceAndStaysInFlight) {
    options = "-RT1";
    start(false);
    answer(0x2000, 0, 4);
    ASSERT_EQ(app.partner_count(), 1u);  // the partner has not taken it
    past_the_bound(app);
    EXPECT_EQ(app.i16("STATUS"), IMX_STATUS_TIMEOUT);
    EXPECT_EQ(app.partner_count(), 1u);  // nothing piled up behind it
    EXPECT_TRUE(b()->flags & BLK_READ_BUSY);
    app.partner_take();
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({4, 0, 0, 0}));
    EXPECT_EQ(level_at(0), 4);
    EXPECT_EQ(app.partner_count(), 1u);  // and reading goes on
}

TEST_F(Exchange, AWriteWithoutReplyEndsWith470AndAReadDisableToggleRestartsReading) {
    options = "-RT1";
    rec.read_disable_tag = rdis;
    start();
    answer(0x2000, 0, 4);
    trigger(write_now);
    trigger(read_now);
    app.partner_drain();
    past_the_bound(app);
    EXPECT_EQ(app.i16("STATUS"), IMX_STATUS_TIMEOUT);
    EXPECT_EQ(app.i16("WDONE"), 1);
    EXPECT_EQ(b()->flags & BLK_READ_BUSY, 0);  // the lost read is no longer outstanding
    trigger(read_now, 0);
    trigger(read_now, 1);
    EXPECT_EQ(app.partner_count(), 1u);
}

TEST_F(Exchange, APartnerWhoseRegistrationGoesEndsItsRequestsAtOnceAndIsAskedAgain) {
    start(false);  // the default bound: only the partner's loss ends the read
    answer(0x2000, 0, 4);
    ASSERT_EQ(app.partner_count(), 1u);
    app.partner_drain();
    ASSERT_EQ(kn_exit_task(app.partner_id), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (app.i16("STATUS") != IMX_STATUS_PARTNER_GONE && std::chrono::steady_clock::now() < until) {
        app.clock.advance(std::chrono::seconds(1));  // to the next check of the known partners
        ASSERT_EQ(app.cycle(), 0);
    }
    EXPECT_EQ(app.i16("STATUS"), IMX_STATUS_PARTNER_GONE);
    EXPECT_EQ(b()->flags & BLK_READ_BUSY, 0);
    // The query waits for the partner that comes back; its answer resumes reading.
    app.partner_id = kn_register_task("PLC", "partner", "", "", "");
    ASSERT_EQ(app.partner_count(), 1u);
    EXPECT_EQ(app.partner_take().msg.type & MSG_TYPE_MASK, MSG_QUERY);
    answer(0x2000, 0, 4);
    ASSERT_EQ(app.partner_count(), 1u);
    EXPECT_EQ(app.partner_take().msg.type & MSG_TYPE_MASK, MSG_READ);
}

// The kernel goes out of reach right after the task's wait took the change of
// its mailbox: the message waits there with no change left to tell of it.
TEST_F(Exchange, AMessageWhoseChangeWentWithTheKernelIsTakenWhenItComesBack) {
    rec.receive_mode = 1;
    start();
    answer(0x2000, 0, 4);
    OutageKernel outage{app.kernel};
    kn_set_backend(&outage);
    outage.drop_after_next_change();
    app.partner_send(MSG_RECEIVE, remote_tag,
                     DataHeader{static_cast<uint16_t>(0x2000 | HDR_FORMAT), 4, 0, BIT_DESC_WHOLE}, words({6, 0, 0, 0}),
                     REMOTE);
    app.cycle();
    EXPECT_TRUE(outage.down());
    for (int i = 0; i < 3; ++i) app.cycle();  // waits that cannot reach it
    outage.bring_back();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (level_at(0) != 6 && std::chrono::steady_clock::now() < until) app.cycle();
    EXPECT_EQ(level_at(0), 6);
    EXPECT_EQ(app.kernel.mailbox_count(app.mailbox), 0u);
    kn_set_backend(&app.kernel);
}

// --- block writes ------------------------------------------------------------

TEST_F(Exchange, BlockWriteEncodesTheItemsOfTheBlock) {
    start();
    answer(0x2000, 100, 4);
    for (int i = 0; i < 4; ++i) app.set_i16("LEVEL[" + std::to_string(i) + "]", static_cast<int16_t>(i + 1));
    trigger(write_now, 0);
    EXPECT_EQ(app.partner_count(), 0u);  // a change to 0 sends nothing
    trigger(write_now, 1);
    ASSERT_EQ(app.partner_count(), 1u);
    auto w = app.partner_take();
    EXPECT_EQ(w.msg.type & MSG_TYPE_MASK, MSG_WRITE);
    EXPECT_EQ(w.header().unit_count, 4);
    EXPECT_EQ(w.header().start, 100);
    EXPECT_EQ(w.header().bit_desc, BIT_DESC_WHOLE);
    EXPECT_EQ(w.data, [] {
        std::vector<uint8_t> d(8);
        hdr_put(d.data(), DataHeader{0x2003, 4, 100, BIT_DESC_WHOLE});
        auto p = words({1, 2, 3, 4});
        d.insert(d.end(), p.begin(), p.end());
        return d;
    }());
    reply(MSG_WRITE_DONE, 0x2000, 100, 4, {});
    EXPECT_EQ(app.i16("WDONE"), 1);
    EXPECT_EQ(app.i16("STATUS"), 0);
}

TEST_F(Exchange, BlockWriteBeforeTheAnswerGoesOutOnceItArrives) {
    start();
    trigger(write_now);
    EXPECT_EQ(app.partner_count(), 0u);
    answer(0x2000, 0, 4);
    ASSERT_EQ(app.partner_count(), 1u);
    EXPECT_EQ(app.partner_take().msg.type & MSG_TYPE_MASK, MSG_WRITE);
}

TEST_F(Exchange, BlockWriteRefusedWhileThePartnerMailboxIsFull) {
    max_queued = 2;
    start();
    answer(0x2000, 0, 4);
    trigger(read_now);  // one message waiting
    trigger(write_now, 1);
    trigger(write_now, 0);
    ASSERT_EQ(app.partner_count(), 2u);
    trigger(write_now, 1);
    EXPECT_EQ(app.partner_count(), 2u);
    EXPECT_EQ(app.i16("STATUS"), 469);
}

TEST_F(Exchange, BlockWriteOfThirtyTwoBitUnitsSendsFiveBytes) {
    app.tag("BITS", TT_DIGITAL, {32});
    items = {{"BITS[0]", 0, 0, 32, DTYPE_BIT}};
    start();
    answer(CTL_BITS_FROM_LSB, 0, 32);
    app.set_i16("BITS[9]", 1);
    trigger(write_now);
    ASSERT_EQ(app.partner_count(), 1u);
    auto w = app.partner_take();
    ASSERT_EQ(w.data.size(), 8u + 5u);
    EXPECT_EQ(w.header().unit_count, 32);
    EXPECT_EQ(std::vector<uint8_t>(w.data.begin() + 8, w.data.end()),
              (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x00, 0x00}));
}

TEST_F(Exchange, BlockWriteReachesBitsMovedIntoTheNextUnit) {
    // Bits 1 to 20 counted from 1 in 2-byte units: bits 17 to 20 are bits 1
    // to 4 of unit 1.
    app.tag("BITS", TT_DIGITAL, {20});
    items = {{"BITS[0]", 0, 1, 20, DTYPE_BIT}};
    start();
    answer(0x2000 | CTL_BITS_FROM_ONE | CTL_BITS_FROM_LSB, 0, 2);
    app.set_i16("BITS[0]", 1);
    app.set_i16("BITS[16]", 1);
    app.set_i16("BITS[19]", 1);
    trigger(write_now);
    ASSERT_EQ(app.partner_count(), 1u);
    auto w = app.partner_take();
    EXPECT_EQ(w.header().unit_count, 2);
    EXPECT_EQ(std::vector<uint8_t>(w.data.begin() + 8, w.data.end()),
              (std::vector<uint8_t>{0x01, 0x00, 0x09, 0x00}));
}

TEST_F(Exchange, EveryDataTypeEncodesAtItsOffsetWithTheBytesAroundCleared) {
    // One block per data type: a word at unit 0, the item at unit 2 and a word
    // at unit 7, all of value 0 but the item; 2-byte units.
    for (uint16_t code = 1; code <= 21; ++code) {
        if (code == DTYPE_STRING) continue;
        BlockApp a;
        TagRef blk2 = a.tag("B", TT_DIGITAL);
        TagRef wn = a.tag("W", TT_DIGITAL);
        a.tag("V", TT_FLOAT);
        a.tag("Z", TT_ANALOG, {2});
        CtBlockRecord r = BlockApp::block_record("B", blk2);
        r.write_enable = 1;
        r.write_trigger = wn;
        a.write_files({BlockSpec{
            r, {{"Z[0]", 0, 0, 1, DTYPE_WORD}, {"V", 2, 0, 1, code}, {"Z[1]", 7, 0, 1, DTYPE_WORD}}, {}}});
        ASSERT_EQ(a.load(), -1);
        a.partner_drain();
        std::vector<uint8_t> name{'B'};
        a.partner_send(MSG_ANSWER, a.ref("B"), DataHeader{0x2003, 8, 0, BIT_DESC_WHOLE}, name);
        ASSERT_EQ(a.cycle(), 0);
        a.kernel.poke(a.ref("V"), KnValue{1.0});
        a.kernel.poke(wn, KnValue{int16_t(1)}, a.partner_id);
        ASSERT_EQ(a.cycle(), 0);
        ASSERT_EQ(a.partner_count(), 1u) << code;
        auto w = a.partner_take();
        ASSERT_EQ(w.data.size(), 8u + 16u) << code;
        const uint8_t* d = w.data.data() + 8;
        const ItemDef& item = a.block(0)->items[1];
        const uint32_t extent = conv_item_extent(&item, 2);
        for (uint32_t byte = 0; byte < 16; ++byte) {
            if (byte < 4 || byte >= 4 + extent) {
                EXPECT_EQ(d[byte], 0) << "code " << code << " byte " << byte;
            }
        }
        // Decoding the sent bytes gives the value back.
        if (code == DTYPE_SIGNED_FIELD) continue;  // its sign sits at bit 0 here
        TagValue back{};
        DataSet* ds2 = a.data_set(0);
        ds2->msg.data = w.data.data();
        conv_decode_item(task_state().conv, &back, d + 4, &item);
        ds2->msg.data = imx_state().work.block_buffer;
        EXPECT_DOUBLE_EQ(val_f64(back.bytes), 1.0) << "code " << code;
    }
}

// --- exception writes ----------------------------------------------------------

TEST_F(Exchange, ExceptionWriteSendsTheItemInUnitsOfThePartner) {
    struct Case {
        uint16_t control;
        uint16_t units;
    };
    for (Case c : {Case{0x1000, 2}, Case{0x2000, 1}}) {
        BlockApp a;
        TagRef blk2 = a.tag("B", TT_DIGITAL);
        a.tag("V", TT_ANALOG);
        CtBlockRecord r = BlockApp::block_record("B", blk2);
        r.exception_write = 1;
        a.write_files({BlockSpec{r, {{"V", 4, 0, 1, DTYPE_WORD}}, {}}});
        ASSERT_EQ(a.load(), -1);
        a.partner_drain();
        std::vector<uint8_t> name{'B'};
        a.partner_send(MSG_ANSWER, a.ref("B"),
                       DataHeader{static_cast<uint16_t>(c.control | 3), 16, 10, BIT_DESC_WHOLE}, name);
        ASSERT_EQ(a.cycle(), 0);
        a.kernel.poke(a.ref("V"), KnValue{int16_t(0x1234)}, a.partner_id);
        ASSERT_EQ(a.cycle(), 0);
        ASSERT_EQ(a.partner_count(), 1u);
        auto w = a.partner_take();
        EXPECT_EQ(w.header().unit_count, c.units) << c.control;
        EXPECT_EQ(w.header().start, 14) << c.control;
        EXPECT_EQ(w.header().control & CTL_FIELD_WRITE, 0);
        EXPECT_EQ(w.data[8], 0x34);
        EXPECT_EQ(w.data[9], 0x12);
    }
}

// Each item belongs to its own block: with two blocks of different units
// and byte orders, a change of either item goes to its block alone, in its
// partner's units.
TEST(TwoBlocks, ExceptionWritesGoEachToItsOwnBlock) {
    BlockPair p;
    p.load(TT_ANALOG, {"VA", 4, 0, 1, DTYPE_WORD}, {"VB", 6, 0, 1, DTYPE_WORD},
           [](CtBlockRecord& r) { r.exception_write = 1; },
           DataHeader{0x1000, 16, 10, 0},                   // bytes, least significant first
           DataHeader{0x2000 | CTL_MSB_FIRST, 16, 20, 0});  // words, most significant first

    struct Case {
        const char* tag;
        TagRef block;
        uint16_t start, units;
        uint8_t first, second;
    };
    for (Case c : {Case{"VB", p.b, 26, 1, 0x12, 0x34}, Case{"VA", p.a, 14, 2, 0x34, 0x12}}) {
        p.app.kernel.poke(p.app.ref(c.tag), KnValue{int16_t(0x1234)}, p.app.partner_id);
        ASSERT_EQ(p.app.cycle(), 0) << c.tag;
        ASSERT_EQ(p.app.partner_count(), 1u) << c.tag;
        auto w = p.app.partner_take();
        EXPECT_EQ(w.msg.tag, c.block) << c.tag;
        EXPECT_EQ(w.header().start, c.start) << c.tag;
        EXPECT_EQ(w.header().unit_count, c.units) << c.tag;
        ASSERT_GE(w.data.size(), 10u) << c.tag;
        EXPECT_EQ(w.data[8], c.first) << c.tag;
        EXPECT_EQ(w.data[9], c.second) << c.tag;
    }
}

TEST_F(Exchange, ExceptionWriteOfAMessageTagSendsNothing) {
    app.tag("TXT", TT_MESSAGE);
    rec.exception_write = 1;
    items = {{"TXT", 0, 8, 1, DTYPE_STRING}};
    start(false);
    answer(0x2000, 0, 4);
    app.partner_drain();
    app.kernel.poke(app.ref("TXT"), KnValue{std::string("hello")}, app.partner_id);
    settle();
    EXPECT_EQ(app.partner_count(), 0u);
}

TEST_F(Exchange, FieldWritesCarryTheFlagAndTheBitDescriptor) {
    app.tag("HI", TT_ANALOG);
    rec.exception_write = 2;
    items = {{"HI", 3, 0, 1, DTYPE_HIGH_BYTE}};
    start(false);
    answer(0x2000, 0, 8);
    app.partner_drain();
    app.kernel.poke(app.ref("HI"), KnValue{int16_t(0xAB)}, app.partner_id);
    settle();
    ASSERT_EQ(app.partner_count(), 1u);
    auto w = app.partner_take();
    EXPECT_TRUE(w.header().control & CTL_FIELD_WRITE);
    EXPECT_EQ(w.header().bit_desc, 0x0408);
    EXPECT_EQ(w.header().start, 3);
    EXPECT_EQ(w.header().unit_count, 1);
}

TEST_F(Exchange, ItemsBeyondTheBytesOfAMessageAreNotDecodedFromItsStart) {
    // With 2-byte units, unit 32768 lies 65536 bytes in: no message carries it,
    // and it must not be taken for byte 0.
    app.tag("FAR", TT_ANALOG);
    items = {{"LEVEL[0]", 0, 0, 4, DTYPE_WORD}, {"FAR", 32768, 0, 1, DTYPE_WORD}};
    start(false);
    answer(0x2000, 0, 40000);
    app.partner_drain();
    app.set_i16("FAR", 5);
    reply(MSG_READ_DATA, 0x2000, 0, 40000, words({10, 20, 30, 40}));
    EXPECT_EQ(level_at(0), 10);
    EXPECT_EQ(app.i16("FAR"), 5);
}

// --- layout from the answer -------------------------------------------------------

namespace {

struct LayoutBlock {
    BlockDef block{};
    std::vector<ItemDef> items;
    DataSet ds{};
    uint8_t header[8]{};

    void add(uint16_t offset, uint16_t bit, uint16_t code, uint16_t bit_desc, uint8_t cont,
             uint16_t first) {
        ItemDef it{};
        it.offset = offset;
        it.bit_or_length = bit;
        it.data_type = code;
        it.bit_desc = bit_desc;
        it.continuation = cont;
        it.first_offset = first;
        items.push_back(it);
    }
    void apply(uint16_t control) {
        block.items = items.data();
        block.item_count = static_cast<uint32_t>(items.size());
        uint16_t lo = 0xFFFF, hi = 0;
        for (auto& i : items) {
            lo = std::min(lo, i.offset);
            hi = std::max(hi, i.offset);
        }
        block.start_address = lo;
        block.block_length = static_cast<uint16_t>(hi - lo + 1);
        hdr_put(header, DataHeader{control, 0, 0, 0});
        ds.msg.data = header;
        ds.block = &block;
        ds_apply_answer(&ds);
    }
};

}  // namespace

TEST(ApplyAnswer, BitBeyondItsUnitMovesToTheNextUnit) {
    for (uint16_t control : {uint16_t(0x2000), uint16_t(0x2000 | CTL_BITS_FROM_ONE)}) {
        LayoutBlock l;
        l.add(5, 20, DTYPE_BIT, 0x0100 + 20, 0, 5);
        l.apply(control);
        EXPECT_EQ(l.items[0].offset, 6) << control;
        EXPECT_EQ(l.items[0].bit_or_length, 4) << control;
        EXPECT_EQ(l.items[0].bit_desc, 0x0104) << control;
    }
}

TEST(ApplyAnswer, MovedBitsGrowTheBlockExactlyToTheirUnit) {
    const uint16_t ONE = CTL_BITS_FROM_ONE;
    struct Case {
        const char* what;
        uint16_t control;
        uint16_t first_bit;
        uint16_t bits;       // a bit array at unit 0
        bool words;          // words at units 0 and 1 around it
        uint16_t length;     // expected block length
    };
    const Case cases[] = {
        // Where the bits moved beyond the block without reaching a unit's end.
        {"20 bits from bit 1, 2-byte units", 0x2000 | ONE, 1, 20, false, 2},
        {"bit 20 alone, bits from 0", 0x2000, 20, 1, false, 2},
        {"12 bits from bit 1, byte units", 0x1000 | ONE, 1, 12, false, 2},
        // A bit moved into a unit the block already holds.
        {"bit 16 inside a block of two words", 0x2000, 16, 1, true, 2},
        {"bits 0 to 31 inside a block of two words", 0x2000, 0, 32, true, 2},
        // Layouts on which both ways of counting agree.
        {"17 bits from bit 0", 0x2000, 0, 17, false, 2},
        {"48 bits from bit 0", 0x2000, 0, 48, false, 3},
        {"bit 32 counted from 1", 0x2000 | ONE, 32, 1, false, 2},
        {"32 bits from bit 0, byte units", 0x1000, 0, 32, false, 4},
        {"16 bits from bit 1, byte units", 0x1000 | ONE, 1, 16, false, 2},
        {"16 bits from bit 1, 2-byte units", 0x2000 | ONE, 1, 16, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayoutBlock l;
        if (c.words) l.add(0, 0, DTYPE_WORD, 0x0600, 0, 0);
        for (uint16_t k = 0; k < c.bits; ++k) {
            const uint16_t bit = static_cast<uint16_t>(c.first_bit + k);
            l.add(0, bit, DTYPE_BIT, static_cast<uint16_t>(0x0100 + bit), k == 0 ? 0 : 1, 0);
        }
        if (c.words) l.add(1, 0, DTYPE_WORD, 0x0600, 0, 1);
        l.apply(c.control);
        EXPECT_EQ(l.block.start_address, 0);
        EXPECT_EQ(l.block.block_length, c.length);
        // Every bit lies inside the block.
        for (const ItemDef& it : l.items) EXPECT_LE(it.offset, l.block.block_length - 1);
    }
}

TEST(ApplyAnswer, ArrayOfFourByteElementsInTwoByteUnits) {
    LayoutBlock l;
    l.add(10, 0, DTYPE_LONG, 0x0800, 0, 10);
    l.add(11, 0, DTYPE_LONG, 0x0800, 1, 10);
    l.add(12, 0, DTYPE_LONG, 0x0800, 1, 10);
    l.apply(0x2000);
    EXPECT_EQ(l.items[0].offset, 10);
    EXPECT_EQ(l.items[1].offset, 12);
    EXPECT_EQ(l.items[2].offset, 14);
    EXPECT_EQ(l.block.start_address + l.block.block_length - 1, 15);
}

TEST(ApplyAnswer, BitUnitsRenumberArrayElementsConsecutively) {
    LayoutBlock l;
    l.add(20, 0, DTYPE_WORD, 0x0600, 0, 20);
    l.add(21, 0, DTYPE_WORD, 0x0600, 1, 20);
    l.add(40, 0, DTYPE_WORD, 0x0600, 0, 40);
    l.add(45, 0, DTYPE_WORD, 0x0600, 1, 40);
    l.apply(0x0000);
    EXPECT_EQ(l.items[1].offset, 21);
    EXPECT_EQ(l.items[3].offset, 41);
}

TEST(ApplyAnswer, BlockWithoutItemsIsLeftAlone) {
    LayoutBlock l;
    l.block.block_length = 7;
    hdr_put(l.header, DataHeader{0x2000, 0, 0, 0});
    l.ds.msg.data = l.header;
    l.ds.block = &l.block;
    EXPECT_EQ(ds_apply_answer(&l.ds), 0);
    EXPECT_EQ(l.block.block_length, 7);
}

// --- counts ------------------------------------------------------------------

// Every exchange that ends is counted in the block's record, which the task
// lends the kernel after loading: done and failed apart, with the last time.
TEST_F(Exchange, EachEndOfAnExchangeIsCountedForTheKernel) {
    max_queued = 2;
    start();
    auto published = [&] {
        auto all = app.kernel.block_counts();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? KnBlockCounts{} : all[0].counts;
    };
    EXPECT_STREQ(published().name, "BLK");
    EXPECT_EQ(published().count[KN_COUNT_READS], 0u);
    answer(0x2000, 0, 4);
    const auto before = std::chrono::system_clock::now();
    trigger(read_now);
    app.partner_drain();
    reply(MSG_READ_DATA, 0x2000, 0, 4, words({1, 2, 3, 4}));
    trigger(read_now, 0);
    trigger(read_now);
    app.partner_drain();
    reply(MSG_READ_ERROR, 0x2000, 0, 2, words({7, 0}));
    trigger(write_now);
    app.partner_drain();
    reply(MSG_WRITE_DONE, 0x2000, 0, 4, {});
    reply(MSG_RECEIVE, 0x2000, 0, 4, words({5, 6, 7, 8}));  // not a receive block: not counted

    KnBlockCounts c = published();
    EXPECT_EQ(c.count[KN_COUNT_READS], 1u);
    EXPECT_EQ(c.count[KN_COUNT_READ_ERRORS], 1u);
    EXPECT_EQ(c.count[KN_COUNT_WRITES], 1u);
    EXPECT_EQ(c.count[KN_COUNT_WRITE_ERRORS], 0u);
    EXPECT_EQ(c.count[KN_COUNT_RECEIVES], 0u);
    EXPECT_EQ(c.last_status, 0);
    const int64_t since = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(c.last_ms[KN_COUNT_READ_ERRORS], since);
    EXPECT_GE(c.last_ms[KN_COUNT_WRITES], c.last_ms[KN_COUNT_READ_ERRORS]);
    EXPECT_EQ(c.last_ms[KN_COUNT_WRITE_ERRORS], 0);

    // A write refused for a full partner mailbox is a failed write.
    trigger(read_now, 0);
    trigger(read_now);
    trigger(write_now, 0);
    trigger(write_now, 1);
    trigger(write_now, 0);
    trigger(write_now, 1);
    c = published();
    EXPECT_EQ(c.count[KN_COUNT_WRITE_ERRORS], 1u);
    EXPECT_EQ(c.last_status, 469);
}

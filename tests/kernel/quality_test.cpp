// The quality of a tag's value on both kernels: initial until written, good
// once written, what the task set for a block's tags otherwise; a change of
// it reaches the observer as one batch per run, and single-tag listeners not
// at all; a call that names no tag, a mailbox or no task is refused.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "kernel/directory.h"
#include "kernel_fixture.h"

namespace {

class Quality : public KernelTest {
protected:
    // Reads through the kernel's directory, so the checks see what it shows and not just what the
    // setting call returned.
    KnQuality q(TagRef t) const { return k.dir().quality(t); }
};

::testing::AssertionResult is(const KnQuality& got, uint8_t state, int16_t status, bool valued) {
    // State, status and value are judged together, so a failure prints all three as found and as
    // wanted.
    if (got.state == state && got.status == status && got.valued == valued) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "quality " << kn_quality_name(got.state) << " " << got.status
                                         << (got.valued ? " valued" : " no value") << ", not "
                                         << kn_quality_name(state) << " " << status << (valued ? " valued" : " no value");
}

TEST_P(Quality, ATagIsInitialUntilWrittenAndGoodOnceWrittenEvenWithTheZeroItHeld) {
    struct Case {
        const char* how;
        std::function<void(TagRef)> write;
    };
    // Each entry writes the zero the tag already holds, so a kernel that raised the quality only
    // on a changed value would leave it initial.
    const Case cases[] = {
        {"kn_write_tags", [&](TagRef t) { ASSERT_EQ(write16(a, t, 0), 0); }},
        {"kn_force_write_tags", [&](TagRef t) { ASSERT_EQ(write16(a, t, 0, true), 0); }},
        {"poke", [&](TagRef t) { ASSERT_TRUE(k.poke(t, KnValue(std::in_place_type<int16_t>, int16_t{0}))); }},
        {"kn_write_tag_runs", [&](TagRef t) {
             // A run of one analog tag takes two bytes of packed values, hence the slot of two.
             const KnTagRun run{t, 1};
             uint8_t slot[2]{};
             ASSERT_EQ(kn_write_tag_runs(a, &run, 1, slot), 0);
         }},
    };
    uint16_t i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Each case takes the next tag of the array, since one already written could not pass the
        // check for initial.
        const TagRef t = at(ana, i++);
        EXPECT_TRUE(is(q(t), KN_QUALITY_INITIAL, 0, false));
        // A failed ASSERT in the lambda leaves only the lambda, so the check after it still runs.
        c.write(t);
        EXPECT_TRUE(is(q(t), KN_QUALITY_GOOD, 0, true));
    }
    EXPECT_TRUE(is(q(flt), KN_QUALITY_INITIAL, 0, false));
    EXPECT_TRUE(is(q(txt), KN_QUALITY_INITIAL, 0, false));
    // An empty text counts as a value once it is written.
    ASSERT_EQ(write_text(b, txt, ""), 0);
    EXPECT_TRUE(is(q(txt), KN_QUALITY_GOOD, 0, true));
}

TEST_P(Quality, WhatTheTaskSetsHoldsForEveryTagOfTheRunsWithOrWithoutAValue) {
    // The runs spell out dig, the tag after it, and lng; the second tag after dig lies just
    // outside and must stay initial.
    const KnTagRun runs[] = {{dig, 2}, {lng, 1}};
    // Down at the start: bad, and still no value.
    ASSERT_EQ(kn_set_quality(a, runs, 2, KN_QUALITY_BAD, 221), 0);
    for (TagRef t : {dig, at(dig, 1), lng}) EXPECT_TRUE(is(q(t), KN_QUALITY_BAD, 221, false));
    EXPECT_TRUE(is(q(at(dig, 2)), KN_QUALITY_INITIAL, 0, false));
    ASSERT_EQ(write16(a, dig, 1), 0);
    // A write gives a value, not a quality.
    EXPECT_TRUE(is(q(dig), KN_QUALITY_BAD, 221, true));
    ASSERT_EQ(kn_set_quality(a, runs, 2, KN_QUALITY_GOOD, 0), 0);
    EXPECT_TRUE(is(q(dig), KN_QUALITY_GOOD, 0, true));
    // Good does not imply a value: lng was set good by the task but has not been written.
    EXPECT_TRUE(is(q(lng), KN_QUALITY_GOOD, 0, false));
    const TagRef list[] = {at(dig, 1), lng, dig};
    // Set by b over what a had set, with the tags listed singly and out of order: the later call
    // holds, whichever task makes it.
    ASSERT_EQ(kn_set_quality_tags(b, list, 3, KN_QUALITY_STALE, 471), 0);
    // Only dig was written above, so it alone has a value; setting a quality neither gives nor
    // takes one.
    for (TagRef t : list) EXPECT_TRUE(is(q(t), KN_QUALITY_STALE, 471, t == dig));
}

TEST_P(Quality, AChangeReachesTheObserverOnceARunAndNoSingleTagListener) {
    std::mutex m;
    std::vector<KnChangeBatch> batches;
    std::vector<std::vector<TagRef>> tags;
    k.set_change_observer([&](const KnChangeBatch& batch) {
        // The observer is handed value changes as well; only quality batches are collected.
        if (!batch.quality_change) return;
        std::lock_guard lk(m);
        batches.push_back(batch);
        std::vector<TagRef> ts;
        // The tags are spelt out during the call, so the comparison below does not depend on what
        // the kept batch still refers to.
        for (uint32_t i = 0; i < batch.n; ++i) ts.push_back(batch.tag(i));
        tags.push_back(std::move(ts));
    });
    int single = 0;
    // Not installed as the observer, but handed the collected batches by hand below, where it must
    // pass none on to its single-tag listener.
    const KnChangeObserver each = kn_each_change([&](TagRef, int16_t, bool, const KnValue&) { ++single; });
    const KnTagRun runs[] = {{ana, 3}, {flt, 1}};
    ASSERT_EQ(kn_set_quality(a, runs, 2, KN_QUALITY_BAD, 220), 0);
    // The observer holds references to this test's locals, so it has to be taken off before they
    // go out of scope.
    k.set_change_observer(nullptr);
    // Four tags in two runs make two batches, of three tags and one.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(tags[0], (std::vector<TagRef>{ana, at(ana, 1), at(ana, 2)}));
    EXPECT_EQ(tags[1], (std::vector<TagRef>{flt}));
    for (const KnChangeBatch& batch : batches) {
        EXPECT_EQ(batch.writer, a);
        EXPECT_EQ(batch.quality.state, KN_QUALITY_BAD);
        EXPECT_EQ(batch.quality.status, 220);
        each(batch);
    }
    EXPECT_EQ(single, 0);
}

TEST_P(Quality, CallsThatNameNoTagAMailboxOrNoTaskAreRefusedAndChangeNothing) {
    // One refused call. An id of 0 stands for task a, whose number is not a constant the table
    // could spell out.
    struct Case {
        const char* what;
        int16_t id;
        KnTagRun run;
        uint8_t state;
        int error;  // 0: kn_last_error not looked at
    };
    const Case cases[] = {
        {"no such task", 60, {ana, 1}, KN_QUALITY_BAD, KN_ERR_TASK},
        {"past the last tag", 0, {at(lng, 0), 2}, KN_QUALITY_BAD, KN_ERR_TAG},
        {"a mailbox", 0, {mbx, 1}, KN_QUALITY_BAD, KN_ERR_TYPE},
        {"no such state", 0, {ana, 1}, KN_QUALITY_COUNT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int16_t id = c.id == 0 ? a : c.id;
        EXPECT_EQ(kn_set_quality(id, &c.run, 1, c.state, 5), -1);
        if (c.error != 0) {
            // The reason can be asked for even under the id of a task that does not exist.
            EXPECT_EQ(kn_last_error(id), c.error);
        }
    }
    // The refused run from lng began with a valid tag and failed on its second. That lng is still
    // initial shows the whole run is refused, not just the part past the end.
    EXPECT_TRUE(is(q(ana), KN_QUALITY_INITIAL, 0, false));
    EXPECT_TRUE(is(q(lng), KN_QUALITY_INITIAL, 0, false));
}

KERNEL_SUITE(Quality);

}  // namespace

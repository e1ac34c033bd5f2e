#include "kernel_fixture.h"

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

using Changes = KernelTest;

TEST_P(Changes, AWriteMarksEveryTaskTheWriterIncluded) {
    ASSERT_EQ(write16(a, dig, 1), 0);
    EXPECT_TRUE(k.change_flag(a, dig));
    EXPECT_TRUE(k.change_flag(b, dig));
    EXPECT_FALSE(k.change_flag(a, at(dig, 1)));
}

TEST_P(Changes, FlagsArePerTask) {
    ASSERT_EQ(write16(a, dig, 1), 0);
    uint32_t pos = 0;
    TagValue v{};
    ASSERT_EQ(kn_change_read(a, &dig, 1, &pos, &v), 0);
    EXPECT_FALSE(k.change_flag(a, dig));
    EXPECT_TRUE(k.change_flag(b, dig));
    ASSERT_EQ(kn_clear_change(b, &dig, 1), 0);
    EXPECT_FALSE(k.change_flag(b, dig));
    ASSERT_EQ(kn_set_change(a, &ana, 1), 0);
    EXPECT_TRUE(k.change_flag(a, ana));
    EXPECT_FALSE(k.change_flag(b, ana));
}

TEST_P(Changes, AnUnchangedValueSetsNoFlagUnlessForced) {
    struct Case {
        TagRef tag;
        KnValue value;
    };
    const Case cases[] = {
        {ana, int16_t{7}},
        {flt, 3.5},
        {lng, int32_t{123456}},
        {txt, std::string("same")},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(k.poke(c.tag, c.value));
        ASSERT_EQ(kn_clear_change(a, &c.tag, 1), 0);
        ASSERT_EQ(kn_clear_change(b, &c.tag, 1), 0);
        ASSERT_TRUE(k.poke(c.tag, c.value));
        EXPECT_FALSE(k.change_flag(b, c.tag)) << c.tag.type;
        ASSERT_TRUE(k.poke(c.tag, c.value, a, true));
        EXPECT_TRUE(k.change_flag(b, c.tag)) << c.tag.type;
    }
    ASSERT_EQ(kn_clear_change(b, &ana, 1), 0);
    ASSERT_EQ(write16(a, ana, 7), 0);
    EXPECT_FALSE(k.change_flag(b, ana));
    ASSERT_EQ(write16(a, ana, 7, true), 0);
    EXPECT_TRUE(k.change_flag(b, ana));
    EXPECT_TRUE(k.change_flag(a, ana));
}

// Tags each on its own, as compare mode writes them: each stored, and marked
// only when it changed (a NaN written again is no change), unless forced.
TEST_P(Changes, AWriteOfScatteredTagsMarksOnlyThoseItChanged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(k.poke(at(ana, 2), KnValue{int16_t{5}}));
    ASSERT_TRUE(k.poke(flt, KnValue{nan}));
    ASSERT_TRUE(k.poke(lng, KnValue{int32_t{-9}}));
    const TagRef list[] = {ana, at(dig, 1), at(ana, 2), flt, lng, at(dig, 3)};
    for (TagRef t : list) {
        ASSERT_EQ(kn_clear_change(a, &t, 1), 0);
        ASSERT_EQ(kn_clear_change(b, &t, 1), 0);
    }
    uint8_t values[2 + 2 + 2 + 8 + 4 + 2];
    val_set_i16(values, 11);
    val_set_i16(values + 2, 1);
    val_set_i16(values + 4, 5);
    val_set_f64(values + 6, nan);
    val_set_i32(values + 14, -9);
    val_set_i16(values + 18, -3);
    ASSERT_EQ(kn_write_tags(a, list, 6, values), 0);
    const bool changed[] = {true, true, false, false, false, true};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(k.change_flag(a, list[i]), changed[i]) << i;
        EXPECT_EQ(k.change_flag(b, list[i]), changed[i]) << i;
    }
    EXPECT_EQ(k.peek(ana), KnValue{int16_t{11}});
    EXPECT_EQ(k.peek(at(dig, 1)), KnValue{int16_t{1}});
    EXPECT_EQ(k.peek(at(dig, 3)), KnValue{int16_t{-3}});
    EXPECT_EQ(k.peek(lng), KnValue{int32_t{-9}});
    ASSERT_EQ(kn_force_write_tags(a, list, 6, values), 0);
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(k.change_flag(b, list[i])) << i;
    // A bad entry anywhere refuses the whole write.
    const TagRef bad[] = {ana, TagRef{TT_ANALOG, 0xFFF0}};
    val_set_i16(values, 12);
    EXPECT_EQ(kn_write_tags(a, bad, 2, values), -1);
    EXPECT_EQ(k.peek(ana), KnValue{int16_t{11}});
}

// Long runs of consecutive tags, broken at places inside and at the edges of
// the blocks the write compares at once: every value stored, exactly the
// changed ones marked.
TEST_P(Changes, AWriteOfRunsAndGapsStoresEveryValueAndMarksTheChanges) {
    const TagRef big = k.add_tag("BIG", TT_ANALOG, 300);
    std::vector<TagRef> list;
    for (uint16_t i = 0; i < 300; ++i)
        if (i != 10 && i != 45 && i != 96 && i != 97 && i != 200) list.push_back(at(big, i));
    std::swap(list[150], list[151]);  // two entries that do not follow on
    std::vector<uint8_t> values(list.size() * 2);
    for (size_t i = 0; i < list.size(); ++i)
        val_set_i16(values.data() + 2 * i, static_cast<int16_t>(i % 3 == 0 ? 0 : list[i].index));
    ASSERT_EQ(kn_write_tags(a, list.data(), static_cast<uint16_t>(list.size()), values.data()), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        const int16_t want = static_cast<int16_t>(i % 3 == 0 ? 0 : list[i].index);
        EXPECT_EQ(k.peek(list[i]), KnValue{want}) << i;
        EXPECT_EQ(k.change_flag(b, list[i]), want != 0) << i;
    }
    for (uint16_t gap : {10, 45, 96, 97, 200}) EXPECT_FALSE(k.change_flag(b, at(big, gap))) << gap;
}

TEST_P(Changes, ObserverSeesEveryWriteWithTheWriterWhetherItChangedAndItsValue) {
    using W = std::tuple<TagRef, int16_t, bool, KnValue>;
    std::vector<W> seen;
    k.set_change_observer(
        kn_each_change([&](TagRef t, int16_t w, bool changed, const KnValue& v) { seen.emplace_back(t, w, changed, v); }));
    const TagRef two[] = {dig, at(dig, 1)};
    uint8_t vals[4];
    val_set_i16(vals, 0);  // no change
    val_set_i16(vals + 2, 1);
    ASSERT_EQ(kn_write_tags(b, two, 2, vals), 0);
    // Forced: the same values again change nothing, yet are writes.
    ASSERT_EQ(kn_force_write_tags(a, two, 2, vals), 0);
    ASSERT_TRUE(k.poke(lng, int32_t{5}, 42));
    ASSERT_TRUE(k.poke(lng, int32_t{5}, 42));
    const KnValue zero{int16_t{0}}, one{int16_t{1}}, five{int32_t{5}};
    EXPECT_EQ(seen, (std::vector<W>{{dig, b, false, zero},
                                    {at(dig, 1), b, true, one},
                                    {dig, a, false, zero},
                                    {at(dig, 1), a, false, one},
                                    {lng, 42, true, five},
                                    {lng, 42, false, five}}));
}

TEST_P(Changes, AManyTagWriteIsHeardAsTheSameTagsWrittenOneByOne) {
    using W = std::tuple<TagRef, int16_t, bool, KnValue>;
    const TagRef big = k.add_tag("BIG", TT_ANALOG, 300);
    // Runs across words of 64 at an odd start, tags out of order, other
    // types; with a message among them the values come another way.
    std::vector<TagRef> plain;
    for (uint16_t i = 3; i < 150; ++i) plain.push_back(at(big, i));
    for (uint16_t i : {200, 199, 7}) plain.push_back(at(big, i));
    plain.push_back(flt);
    plain.push_back(lng);
    std::vector<TagRef> with_text = plain;
    with_text.insert(with_text.begin() + 70, txt);
    for (const auto* list : {&plain, &with_text}) {
        std::vector<KnValue> values;
        std::vector<uint8_t> packed;
        for (size_t i = 0; i < list->size(); ++i) {
            const TagRef t = (*list)[i];
            const size_t at_byte = packed.size();
            packed.resize(at_byte + TAG_VALUE_SIZE[t.type]);
            uint8_t* slot = packed.data() + at_byte;
            // Every third value the one there already: no change.
            const bool same = i % 3 == 0;
            if (t.type == TT_ANALOG) {
                const auto v = same ? std::get<int16_t>(*k.peek(t)) : static_cast<int16_t>(i + 1);
                val_set_i16(slot, v);
                values.emplace_back(v);
            } else if (t.type == TT_FLOAT) {
                val_set_f64(slot, 2.5);
                values.emplace_back(2.5);
            } else if (t.type == TT_LONG) {
                val_set_i32(slot, 77);
                values.emplace_back(int32_t{77});
            } else {
                static char text[] = "text";
                val_set_text(slot, text, 0, static_cast<uint16_t>(sizeof text - 1));
                values.emplace_back(std::string(text));
            }
        }
        std::vector<KnValue> before;
        for (const TagRef t : *list) before.push_back(*k.peek(t));
        std::vector<W> batched, single;
        k.set_change_observer(
            kn_each_change([&](TagRef t, int16_t w, bool c, const KnValue& v) { batched.emplace_back(t, w, c, v); }));
        ASSERT_EQ(kn_write_tags(a, list->data(), static_cast<uint16_t>(list->size()), packed.data()), 0);
        k.set_change_observer(nullptr);
        for (size_t i = 0; i < list->size(); ++i) ASSERT_TRUE(k.poke((*list)[i], before[i]));
        k.set_change_observer(
            kn_each_change([&](TagRef t, int16_t w, bool c, const KnValue& v) { single.emplace_back(t, w, c, v); }));
        for (size_t i = 0; i < list->size(); ++i) ASSERT_TRUE(k.poke((*list)[i], values[i], a));
        k.set_change_observer(nullptr);
        ASSERT_EQ(batched.size(), list->size());
        EXPECT_EQ(batched, single) << "with a text: " << (list == &with_text);
    }
}

// One observer call per write, whatever runs its tags make: the tags in the
// order written, with their values.
TEST_P(Changes, EachWriteIsHeardInOneCall) {
    using W = std::tuple<TagRef, int16_t, bool, KnValue>;
    const TagRef arr = k.add_tag("ARR", TT_ANALOG, 8);
    std::vector<std::vector<W>> calls;
    k.set_change_observer([&](const KnChangeBatch& batch) {
        calls.emplace_back();
        batch.for_each([&](TagRef t, int16_t w, bool c, const KnValue& v) { calls.back().emplace_back(t, w, c, v); });
    });
    // A3, A1, A0: three runs of one tag.
    const TagRef three[] = {at(arr, 3), at(arr, 1), at(arr, 0)};
    uint8_t vals[6];
    val_set_i16(vals, 33);
    val_set_i16(vals + 2, 11);
    val_set_i16(vals + 4, 0);  // no change
    ASSERT_EQ(kn_write_tags(a, three, 3, vals), 0);
    // Tags of other types, a message among them.
    static char text[] = "hi";
    const TagRef mixed[] = {at(arr, 5), txt, lng};
    uint8_t slots[TAG_VALUE_BYTES * 3] = {};
    val_set_i16(slots, 55);
    val_set_text(slots + TAG_VALUE_SIZE[TT_ANALOG], text, 0, 2);
    val_set_i32(slots + TAG_VALUE_SIZE[TT_ANALOG] + TAG_VALUE_SIZE[TT_MESSAGE], 9);
    ASSERT_EQ(kn_write_tags(a, mixed, 3, slots), 0);
    // Two runs of the runs call.
    const KnTagRun runs[] = {{at(arr, 6), 2}, {at(arr, 2), 1}};
    uint8_t run_vals[6];
    val_set_i16(run_vals, 66);
    val_set_i16(run_vals + 2, 77);
    val_set_i16(run_vals + 4, 22);
    ASSERT_EQ(kn_write_tag_runs(b, runs, 2, run_vals), 0);
    k.set_change_observer(nullptr);
    const std::vector<std::vector<W>> want{
        {{at(arr, 3), a, true, KnValue{int16_t{33}}}, {at(arr, 1), a, true, KnValue{int16_t{11}}},
         {at(arr, 0), a, false, KnValue{int16_t{0}}}},
        {{at(arr, 5), a, true, KnValue{int16_t{55}}}, {txt, a, true, KnValue{std::string("hi")}},
         {lng, a, true, KnValue{int32_t{9}}}},
        {{at(arr, 6), b, true, KnValue{int16_t{66}}}, {at(arr, 7), b, true, KnValue{int16_t{77}}},
         {at(arr, 2), b, true, KnValue{int16_t{22}}}},
    };
    EXPECT_EQ(calls, want);
}

TEST_P(Changes, ChangeReadGoesForwardFromPosWithoutWrapping) {
    const TagRef list[] = {dig, at(dig, 1), at(dig, 2), at(dig, 3)};
    for (uint16_t i : {0, 2, 3}) ASSERT_EQ(write16(a, list[i], static_cast<int16_t>(10 + i)), 0);
    TagValue v{};
    uint32_t pos = 1;
    ASSERT_EQ(kn_change_read(b, list, 4, &pos, &v), 0);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(val_i16(v.bytes), 12);
    ASSERT_EQ(kn_change_read(b, list, 4, &pos, &v), 0);  // the flag was consumed
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(val_i16(v.bytes), 13);
    EXPECT_EQ(kn_change_read(b, list, 4, &pos, &v), -1);
    EXPECT_EQ(kn_last_error(b), KN_ERR_NO_CHANGE);
    EXPECT_TRUE(k.change_flag(b, list[0]));  // before pos: untouched
    pos = 0;
    EXPECT_EQ(kn_change_read(b, list, 1, &pos, &v), 0);  // the list length limits
    pos = 9;
    EXPECT_EQ(kn_change_read(b, list, 4, &pos, &v), -1);
    EXPECT_EQ(kn_change_read(b, list, 0, &pos, &v), -1);
    EXPECT_EQ(kn_last_error(b), KN_ERR_NO_CHANGE);
}

TEST_P(Changes, ChangeWaitWrapsFromPos) {
    const TagRef list[] = {dig, ana, lng};
    ASSERT_EQ(kn_set_change(a, &list[0], 1), 0);
    ASSERT_EQ(kn_set_change(a, &list[2], 1), 0);
    ASSERT_TRUE(k.poke(lng, int32_t{77}));
    ASSERT_EQ(kn_clear_change(b, &lng, 1), 0);
    TagValue v{};
    uint32_t pos = 1;
    ASSERT_EQ(kn_change_wait(a, list, 3, &pos, &v), 0);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(val_i32(v.bytes), 77);
    ASSERT_EQ(kn_change_wait(a, list, 3, &pos, &v), 0);
    EXPECT_EQ(pos, 0u);
    pos = 99;  // out of the list: starts at 0
    ASSERT_EQ(kn_set_change(a, &list[1], 1), 0);
    ASSERT_EQ(kn_change_wait(a, list, 3, &pos, &v), 0);
    EXPECT_EQ(pos, 1u);
}

TEST_P(Changes, ChangeWaitDeliversEachValueKind) {
    ASSERT_TRUE(k.poke(flt, -0.5));
    ASSERT_TRUE(k.poke(txt, std::string("hi there")));
    MbxMessage empty{};
    ASSERT_EQ(kn_write_mbx(b, b, mbx, &empty), 0);
    const TagRef list[] = {flt, txt, mbx};
    TagValue v = value_with_text();
    uint32_t pos = 0;
    ASSERT_EQ(kn_change_wait(a, list, 3, &pos, &v), 0);
    EXPECT_EQ(val_f64(v.bytes), -0.5);
    v = value_with_text();
    ASSERT_EQ(kn_change_wait(a, list, 3, &pos, &v), 0);
    EXPECT_EQ(pos, 1u);
    EXPECT_STREQ(text, "hi there");
    EXPECT_EQ(val_text_len(v.bytes), 8);
    v = TagValue{};
    ASSERT_EQ(kn_change_wait(a, list, 3, &pos, &v), 0);
    EXPECT_EQ(pos, 2u);
    for (uint8_t byte : v.bytes) EXPECT_EQ(byte, 0);
}

TEST_P(Changes, ChangeWaitWakesOnAWriteFromAnotherThread) {
    const TagRef list[] = {dig, ana};
    int rc = -2;
    uint32_t pos = 0;
    TagValue v{};
    std::thread waiter([&] { rc = kn_change_wait(a, list, 2, &pos, &v); });
    while (k.blocked_waiters() == 0) std::this_thread::yield();
    ASSERT_EQ(write16(b, ana, 9), 0);
    waiter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(val_i16(v.bytes), 9);
}

TEST_P(Changes, StopEndsWaitsWith27) {
    EXPECT_EQ(kn_test_term(a), 0);
    int rc = -2;
    uint32_t pos = 0;
    TagValue v{};
    std::thread waiter([&] { rc = kn_change_wait(a, &dig, 1, &pos, &v); });
    while (k.blocked_waiters() == 0) std::this_thread::yield();
    k.request_stop();
    waiter.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_STOP);
    EXPECT_EQ(kn_test_term(a), 1);
    EXPECT_TRUE(k.stop_requested());
    // A stop already asked for ends the next wait at once, pending changes or not.
    ASSERT_EQ(write16(b, dig, 1), 0);
    EXPECT_EQ(kn_change_wait(b, &dig, 1, &pos, &v), -1);
    EXPECT_EQ(kn_last_error(b), KN_ERR_STOP);
    EXPECT_EQ(kn_change_wait(b, nullptr, 0, &pos, &v), -1);
    // A change read is no wait: it still delivers.
    EXPECT_EQ(kn_change_read(b, &dig, 1, &pos, &v), 0);
}

TEST_P(Changes, ASignalInterruptsTheWaitOnce) {
    int rc = -2;
    uint32_t pos = 0;
    TagValue v{};
    std::thread waiter([&] { rc = kn_change_wait(a, nullptr, 0, &pos, &v); });
    while (k.blocked_waiters() == 0) std::this_thread::yield();
    k.raise_signal(a, 16);
    waiter.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_INTERRUPTED);
    EXPECT_EQ(kn_get_signal(a), 16);
    EXPECT_EQ(kn_get_signal(a), 0);
    // Raised before the wait: the next wait ends; only the signalled task.
    k.raise_signal(b, 5);
    ASSERT_EQ(write16(a, dig, 1), 0);
    EXPECT_EQ(kn_change_wait(a, &dig, 1, &pos, &v), 0);
    EXPECT_EQ(kn_change_wait(b, &dig, 1, &pos, &v), -1);
    EXPECT_EQ(kn_last_error(b), KN_ERR_INTERRUPTED);
    EXPECT_EQ(kn_get_signal(b), 5);
    EXPECT_EQ(kn_change_wait(b, &dig, 1, &pos, &v), 0);  // the change is still there
}

TEST_P(Changes, ExitEndsTheTasksWait) {
    int rc = -2;
    uint32_t pos = 0;
    TagValue v{};
    std::thread waiter([&] { rc = kn_change_wait(a, &dig, 1, &pos, &v); });
    while (k.blocked_waiters() == 0) std::this_thread::yield();
    ASSERT_EQ(kn_exit_task(a), 0);
    waiter.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_TASK);
}

TEST_P(Changes, TagsAddedAfterRegistrationHaveFlags) {
    TagRef late = k.add_tag("LATE", TT_ANALOG);
    ASSERT_EQ(write16(b, late, 3), 0);
    EXPECT_TRUE(k.change_flag(a, late));
    int16_t c = kn_register_task("TASKC", "", "", "", "");
    ASSERT_GE(c, 0);
    EXPECT_FALSE(k.change_flag(c, late));  // registered after the write
}

TEST_P(Changes, OneWriteWakesTheWaitsOfEveryTask) {
    int rc[2] = {-2, -2};
    uint32_t pos[2] = {0, 0};
    TagValue v[2]{};
    std::thread wa([&] { rc[0] = kn_change_wait(a, &lng, 1, &pos[0], &v[0]); });
    std::thread wb([&] { rc[1] = kn_change_wait(b, &lng, 1, &pos[1], &v[1]); });
    while (k.blocked_waiters() < 2) std::this_thread::yield();
    ASSERT_TRUE(k.poke(lng, int32_t{-7}));
    wa.join();
    wb.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rc[i], 0);
        EXPECT_EQ(val_i32(v[i].bytes), -7);
    }
}

// A wait is woken by every kind of change of a tag in its list, short or
// long (indexed), and a change of a tag outside it leaves the wait blocked.
TEST_P(Changes, EveryKindOfChangeOfAListedTagWakesTheWait) {
    const TagRef many = k.add_tag("MANY", TT_ANALOG, 100);
    std::vector<TagRef> long_list;
    for (uint16_t i = 0; i < 100; i += 2) long_list.push_back(at(many, i));  // even elements only
    long_list.push_back(mbx);
    const std::vector<TagRef> short_list = {at(many, 10), at(many, 12), mbx};
    struct Change {
        const char* what;
        std::function<int()> make;  // changes MANY[12], or the mailbox
        uint32_t short_pos, long_pos;
    };
    int16_t next = 100;
    const std::vector<Change> changes = {
        {"single write", [&] { return write16(b, at(many, 12), ++next); }, 1, 6},
        {"run write",
         [&] {
             std::vector<TagRef> run;
             std::vector<uint8_t> values;
             for (uint16_t i = 11; i < 80; ++i) {
                 run.push_back(at(many, i));
                 values.resize(values.size() + 2);
                 val_set_i16(values.data() + values.size() - 2, static_cast<int16_t>(++next));
             }
             return kn_write_tags(b, run.data(), static_cast<uint16_t>(run.size()), values.data());
         },
         1, 6},
        {"poke", [&] { return k.poke(at(many, 12), int16_t{++next}, b) ? 0 : -1; }, 1, 6},
        {"message", [&] {
             uint8_t byte = 1;
             MbxMessage m{};
             m.data = &byte;
             m.length = 1;
             return kn_write_mbx(b, b, mbx, &m);
         },
         2, 50},
    };
    const std::vector<const std::vector<TagRef>*> lists = {&short_list, &long_list};
    for (const std::vector<TagRef>* list : lists) {
        for (const Change& c : changes) {
            for (const TagRef& t : *list) kn_clear_change(a, &t, 1);
            int rc = -2;
            uint32_t pos = 0;
            TagValue v{};
            std::thread waiter(
                [&] { rc = kn_change_wait(a, list->data(), static_cast<uint16_t>(list->size()), &pos, &v); });
            while (k.blocked_waiters() == 0) std::this_thread::yield();
            // A tag the list does not hold: the wait goes on.
            ASSERT_EQ(write16(b, at(many, 13), ++next), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(k.blocked_waiters(), 1) << c.what;
            ASSERT_EQ(c.make(), 0) << c.what;
            waiter.join();
            EXPECT_EQ(rc, 0) << c.what;
            EXPECT_EQ(pos, list == &short_list ? c.short_pos : c.long_pos) << c.what << ", list of " << list->size();
            uint32_t left = 0;
            if (kn_count_mbx(a, mbx, &left) == 0)
                for (; left > 0; --left) {
                    uint8_t buf[8];
                    MbxMessage r{};
                    r.data = buf;
                    r.capacity = sizeof buf;
                    kn_read_mbx(a, a, mbx, &r, 0);
                }
        }
    }
}

// A long wait list is indexed by the kernel; its answers must be those of a
// plain scan of the flags. A model of the flags replays a fixed sequence of
// writes, flag calls, change reads (forward and over a leading part, as the
// dispatch's wrap pass does) and waits, against lists of each shape the
// index knows: two tag types with gaps and a tag listed twice; a few runs of
// consecutive tags out of order; such runs overlapping, one tag twice.
TEST_P(Changes, ALongListAnswersAsAScanOfItsFlags) {
    const TagRef many = k.add_tag("MANY", TT_ANALOG, 300);
    const TagRef bits = k.add_tag("BITS", TT_DIGITAL, 100);
    std::vector<TagRef> scattered;
    for (uint16_t i = 0; i < 300; i += 3) scattered.push_back(at(many, i));
    for (uint16_t i = 0; i < 100; i += 2) scattered.push_back(at(bits, i));
    scattered.push_back(at(many, 30));  // listed twice
    auto run = [&](std::vector<TagRef>& l, TagRef first, uint16_t from, uint16_t count) {
        for (uint16_t i = from; i < from + count; ++i) l.push_back(at(first, i));
    };
    std::vector<TagRef> runs;
    run(runs, many, 200, 60);
    run(runs, bits, 10, 50);
    run(runs, many, 0, 40);
    runs.push_back(at(bits, 99));
    run(runs, many, 100, 40);
    std::vector<TagRef> overlapping = runs;
    run(overlapping, many, 130, 20);  // tags 130..139 a second time
    for (const std::vector<TagRef>* shape : {&scattered, &runs, &overlapping}) {
        const std::vector<TagRef>& list = *shape;
        // Each shape starts from no flags at all.
        for (uint16_t i = 0; i < 300; ++i) {
            const TagRef t = at(many, i);
            kn_clear_change(a, &t, 1);
        }
        for (uint16_t i = 0; i < 100; ++i) {
            const TagRef t = at(bits, i);
            kn_clear_change(a, &t, 1);
        }
        const auto n = static_cast<uint16_t>(list.size());
        std::map<std::pair<uint16_t, uint16_t>, bool> flag;  // task a's flags by tag
        auto flagged = [&](TagRef t) { return flag[{t.type, t.index}]; };
        auto first_from = [&](uint32_t from, uint32_t limit) {
            for (uint32_t i = from; i < limit; ++i)
                if (flagged(list[i])) return i;
            return limit;
        };
        uint32_t seed = 12345;
        auto next = [&](uint32_t m) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % m;
        };
        auto pick = [&]() {
            // Mostly tags of the list, sometimes one next to them that is not in it.
            TagRef t = list[next(n)];
            if (next(4) == 0 && t.type == TT_ANALOG && t.index + 1 < many.index + 300) ++t.index;
            return t;
        };
        int16_t v = 0;
        for (int step = 0; step < 3000; ++step) {
            const TagRef t = pick();
            TagValue value = value_with_text();
            switch (next(6)) {
            case 0:
            case 1:
                ASSERT_EQ(write16(b, t, ++v), 0);
                flag[{t.type, t.index}] = true;
                break;
            case 2:
                ASSERT_EQ(kn_clear_change(a, &t, 1), 0);
                flag[{t.type, t.index}] = false;
                break;
            case 3: {
                // A change read from a position, over the whole list or a leading part.
                const uint32_t limit = next(2) == 0 ? n : next(n) + 1;
                uint32_t pos = next(limit);
                const uint32_t want = first_from(pos, limit);
                const int r = kn_change_read(a, list.data(), static_cast<uint16_t>(limit), &pos, &value);
                if (want == limit) {
                    ASSERT_EQ(r, -1) << step;
                    EXPECT_EQ(kn_last_error(a), KN_ERR_NO_CHANGE);
                } else {
                    ASSERT_EQ(r, 0) << step;
                    ASSERT_EQ(pos, want) << step;
                    flag[{list[want].type, list[want].index}] = false;
                }
                break;
            }
            case 4: {
                // A wait from a position, only when it cannot block.
                uint32_t pos = next(n);
                uint32_t want = first_from(pos, n);
                if (want == n) want = first_from(0, pos);
                if (want >= n || !flagged(list[want])) break;  // nothing changed: it would block
                ASSERT_EQ(kn_change_wait(a, list.data(), n, &pos, &value), 0) << step;
                ASSERT_EQ(pos, want) << step;
                flag[{list[want].type, list[want].index}] = false;
                break;
            }
            default:
                ASSERT_EQ(kn_set_change(a, &t, 1), 0);
                flag[{t.type, t.index}] = true;
                break;
            }
            ASSERT_EQ(k.change_flag(a, t), flagged(t)) << step;
        }
    }
}

// The kernel knows a long list by its address and length: the same storage
// passed with another length is another list.
TEST_P(Changes, ALongListReusedWithAnotherLengthIsSeenAfresh) {
    const TagRef many = k.add_tag("MANY", TT_ANALOG, 200);
    std::vector<TagRef> list;
    list.reserve(200);
    for (uint16_t i = 0; i < 100; ++i) list.push_back(at(many, i));
    ASSERT_EQ(write16(b, at(many, 5), 1), 0);
    uint32_t pos = 0;
    TagValue value{};
    ASSERT_EQ(kn_change_wait(a, list.data(), 100, &pos, &value), 0);
    EXPECT_EQ(pos, 5u);
    // The same vector, grown in place and its first entry changed.
    for (uint16_t i = 100; i < 200; ++i) list.push_back(at(many, i));
    list[0] = at(many, 150);
    ASSERT_EQ(list.capacity(), 200u);
    ASSERT_EQ(write16(b, at(many, 150), 1), 0);
    ASSERT_EQ(write16(b, at(many, 199), 1), 0);
    pos = 0;
    ASSERT_EQ(kn_change_wait(a, list.data(), 200, &pos, &value), 0);
    EXPECT_EQ(pos, 0u);
    pos = 1;
    ASSERT_EQ(kn_change_read(a, list.data(), 200, &pos, &value), 0);
    EXPECT_EQ(pos, 199u);  // tag 150 at entry 150 was consumed with entry 0
    EXPECT_EQ(kn_change_read(a, list.data(), 200, &pos, &value), -1);
    // The same storage and length holding another list (as a freed list's
    // place taken by a new one): its first entry differs, so it is seen afresh.
    for (uint16_t i = 0; i < 200; ++i) list[i] = at(many, static_cast<uint16_t>(199 - i));
    ASSERT_EQ(write16(b, at(many, 199), 2), 0);
    pos = 0;
    ASSERT_EQ(kn_change_wait(a, list.data(), 200, &pos, &value), 0);
    EXPECT_EQ(pos, 0u);
}

KERNEL_SUITE(Changes);

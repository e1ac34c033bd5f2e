// The trigger registry: registration order, lookup and the change dispatch,
// against the embedded kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "embedded/embedded.h"
#include "runtime/state.h"
#include "runtime/trig.h"
#include "task/task.h"

namespace {

// The embedded kernel, except that a wait can be told which listed position
// to report (the kernel's own choice among several changed tags is its own).
// It also records the list length of every wait and scan.
class ScriptedKernel : public EmbeddedKernel {
public:
    // Good for one use: the next blocking wait whose list is longer than this position takes it.
    // Scans and waits with too short a list leave it set.
    std::optional<uint32_t> report;
    std::vector<std::pair<bool, uint16_t>> calls;  // (blocking, list length)

    // Forces the answer by offering the embedded kernel a list of one tag, the one at the scripted
    // position. A blocking wait on it returns only once that tag or a signal ends it, so a test
    // flags the tag before dispatching.
    int change_wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos, TagValue* value,
                    bool block) override {
        calls.emplace_back(block, n);
        if (block && report && *report < n) {
            uint32_t at = *report;
            report.reset();
            uint32_t local = 0;
            int r = EmbeddedKernel::change_wait(id, tags + at, 1, &local, value, true);
            // The shortened list knows only position 0, so the caller gets the position in its own
            // list instead. On an error the caller's position stays untouched.
            if (r == 0) *pos = at;
            return r;
        }
        return EmbeddedKernel::change_wait(id, tags, n, pos, value, block);
    }
};

// What a callback gets as user data: the result it has to return and a place to note what it saw.
// The defaults allow a vector of eight to be built first; log must point to a vector before the
// callback runs, as it is not checked for null.
struct Probe {
    Probe(int l = 0, int r = 0, std::vector<int>* lg = nullptr) : label(l), result(r), log(lg) {}
    int label;
    int result;
    std::vector<int>* log;
    int16_t last_value = 0;
    std::string last_text;
};

// Returns the result its probe was given, which lets a test choose the callback that breaks off a
// dispatch cycle.
int probe_callback(void* user_data, TagValue value) {
    auto* p = static_cast<Probe*>(user_data);
    p->log->push_back(p->label);
    p->last_value = val_i16(value.bytes);
    return p->result;
}

int text_callback(void* user_data, TagValue value) {
    auto* p = static_cast<Probe*>(user_data);
    p->log->push_back(p->label);
    // The limit is that of the dispatcher's buffer, not of the tag: the message tag in the test is
    // created with 200.
    EXPECT_EQ(val_text_max(value.bytes), 80);
    const char* t = val_text(value.bytes);
    // strnlen stops at 80, so a text that fills the buffer without a terminator is still read
    // within bounds.
    p->last_text = t ? std::string(t, strnlen(t, 80)) : std::string();
    return 0;
}

// Touches neither argument, so tags can be registered with it and no user data at all.
int other_callback(void*, TagValue) { return 0; }

TriggerList& triggers() { return task_state().triggers; }

std::vector<TagRef> registered() { return triggers().tags; }

// Checks the rules that the lookup and the dispatch build on: tags and heads run in parallel with
// count entries each, and the tags rise strictly by type and then index. Strictly also means that
// no tag has two entries; a repeated one must go into the chain of its head.
void expect_consistent() {
    const TriggerList& l = triggers();
    EXPECT_EQ(l.tags.size(), l.count);
    EXPECT_EQ(l.heads.size(), l.count);
    for (size_t i = 1; i < l.tags.size(); ++i) {
        bool ascending = l.tags[i - 1].type < l.tags[i].type ||
                         (l.tags[i - 1].type == l.tags[i].type &&
                          l.tags[i - 1].index < l.tags[i].index);
        EXPECT_TRUE(ascending) << "entry " << i;
    }
    for (const TriggerNode& h : l.heads) EXPECT_NE(h.callback, nullptr);
}

// ---------------------------------------------------------------------------
// Registration and lookup: the registry alone, no kernel needed.
// ---------------------------------------------------------------------------
class TrigRegistryTest : public ::testing::Test {
protected:
    // The registry is part of one task state shared by the whole process, so entries of an earlier
    // test would otherwise still be found here.
    void SetUp() override { task_state_reset(); }
    void TearDown() override { task_state_reset(); }
    TaskContext& ctx() { return task_state().task; }
};

TEST_F(TrigRegistryTest, FindOnEmptyListGivesMinusOneAndPosZero) {
    // Starts at a value that is no valid answer, so a lookup that forgets to write the position is
    // noticed.
    uint16_t pos = 77;
    TagRef t{1, 5};
    EXPECT_EQ(trig_find(&t, &pos), -1);
    EXPECT_EQ(pos, 0);
}

// On a miss the position is where the tag would have to be inserted. {1, 15} falls between {1, 10}
// at 0 and {1, 20} at 1, which gives 1; a tag behind the last entry gives 5, the length of the
// list.
TEST_F(TrigRegistryTest, FindGivesIndexOrInsertionPoint) {
    const TagRef tags[] = {{1, 10}, {1, 20}, {1, 0x8000}, {2, 3}, {4, 1}};
    ASSERT_EQ(trig_register(ctx(), tags, nullptr, 5, other_callback), 0);

    struct Case {
        TagRef tag;
        bool found;
        uint16_t pos;
    };
    // Read as a signed number, 0x8000 would sort before 10, and 0xFFFD as a type before 0. Both
    // have to come out at the high end.
    const Case cases[] = {
        {{0, 0xFFFF}, false, 0},  // type word decides first
        {{1, 9}, false, 0},      {{1, 10}, true, 0},      {{1, 15}, false, 1},
        {{1, 20}, true, 1},      {{1, 21}, false, 2},     {{1, 0x8000}, true, 2},  // unsigned
        {{1, 0xFFFF}, false, 3}, {{2, 3}, true, 3},       {{3, 0}, false, 4},
        {{4, 1}, true, 4},       {{4, 2}, false, 5},      {{0xFFFD, 0}, false, 5},
    };
    for (const Case& c : cases) {
        uint16_t pos = 999;
        int r = trig_find(&c.tag, &pos);
        EXPECT_EQ(r == 0, c.found) << c.tag.type << "/" << c.tag.index;
        EXPECT_EQ(pos, c.pos) << c.tag.type << "/" << c.tag.index;
        // The sign of a miss depends on the path of the search, so this table accepts either one.
        if (!c.found) {
            EXPECT_TRUE(r == 1 || r == -1);
        }
    }
}

TEST_F(TrigRegistryTest, FindOnEveryListLength) {
    // Bisection paths differ with the length: check every entry and every gap.
    for (uint16_t len = 1; len <= 9; ++len) {
        // Without the reset the entries of the shorter lists would remain and only lengthen their
        // chains.
        task_state_reset();
        std::vector<TagRef> tags;
        for (uint16_t i = 0; i < len; ++i) tags.push_back({1, static_cast<uint16_t>(10 * (i + 1))});
        ASSERT_EQ(trig_register(ctx(), tags.data(), nullptr, len, other_callback), 0);
        for (uint16_t i = 0; i < len; ++i) {
            uint16_t pos = 999;
            EXPECT_EQ(trig_find(&tags[i], &pos), 0);
            EXPECT_EQ(pos, i);
            // Indexes are 10 apart, so 5 less is never an entry. For i = 2 the gap is 25, between
            // 20 and 30, and its insertion point is 2, the same as the position of the entry
            // itself.
            TagRef gap{1, static_cast<uint16_t>(tags[i].index - 5)};
            EXPECT_NE(trig_find(&gap, &pos), 0);
            EXPECT_EQ(pos, i);
        }
        // The longest list ends at index 90, so this tag lies behind every entry and the insertion
        // point equals the length.
        TagRef after{1, 1000};
        uint16_t pos = 999;
        EXPECT_EQ(trig_find(&after, &pos), 1);
        EXPECT_EQ(pos, len);
    }
}

TEST_F(TrigRegistryTest, DescendingRegistrationLeavesTagsAscending) {
    // Each tag sorts before all those given earlier, so every insertion happens at the front and
    // has to shift the whole list.
    const TagRef tags[] = {{4, 1}, {2, 9}, {2, 3}, {1, 0x9000}, {1, 7}, {0, 2}};
    ASSERT_EQ(trig_register(ctx(), tags, nullptr, 6, other_callback), 0);
    EXPECT_EQ(triggers().count, 6);
    const std::vector<TagRef> want = {{0, 2}, {1, 7}, {1, 0x9000}, {2, 3}, {2, 9}, {4, 1}};
    EXPECT_EQ(registered(), want);
    expect_consistent();
}

TEST_F(TrigRegistryTest, ThreeTagsOfWhichOnePresentGrowCountByTwo) {
    const TagRef first[] = {{1, 5}, {1, 9}};
    ASSERT_EQ(trig_register(ctx(), first, nullptr, 2, other_callback), 0);
    // {1, 9} is there already and gets a second callback in its chain; {1, 7} and {1, 1} are new,
    // so the count goes from 2 to 4.
    const TagRef more[] = {{1, 7}, {1, 9}, {1, 1}};
    ASSERT_EQ(trig_register(ctx(), more, nullptr, 3, other_callback), 0);
    EXPECT_EQ(triggers().count, 4);
    const std::vector<TagRef> want = {{1, 1}, {1, 5}, {1, 7}, {1, 9}};
    EXPECT_EQ(registered(), want);
    expect_consistent();
}

TEST_F(TrigRegistryTest, SameTagTwiceInOneCallKeepsOneEntry) {
    const TagRef tags[] = {{1, 3}, {1, 3}, {1, 3}};
    ASSERT_EQ(trig_register(ctx(), tags, nullptr, 3, other_callback), 0);
    EXPECT_EQ(triggers().count, 1);
    expect_consistent();
    // The repeats are not dropped: three registrations give one entry with three nodes, and the
    // callback would run three times.
    int chain = 0;
    for (const TriggerNode* n = &triggers().heads[0]; n; n = n->next) ++chain;
    EXPECT_EQ(chain, 3);
}

TEST_F(TrigRegistryTest, ChainPutsTheLatestRegistrationFirst) {
    std::vector<int> log;
    Probe a{1, 0, &log}, b{2, 0, &log};
    const TagRef t{1, 4};
    void* ua[] = {&a};
    void* ub[] = {&b};
    ASSERT_EQ(trig_register(ctx(), &t, ua, 1, probe_callback), 0);
    ASSERT_EQ(trig_register(ctx(), &t, ub, 1, other_callback), 0);
    ASSERT_EQ(triggers().count, 1);
    // The first node of a chain lives inside the heads array. A new registration takes over that
    // place and the former head moves behind it, so a pointer like this one is only good until the
    // next registration.
    const TriggerNode* head = &triggers().heads[0];
    EXPECT_EQ(head->user_data, &b);
    EXPECT_EQ(head->callback, &other_callback);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->user_data, &a);
    EXPECT_EQ(head->next->callback, &probe_callback);
    EXPECT_EQ(head->next->next, nullptr);
}

// User pointers are matched by the place in the caller's array, not by the sorted place. {1, 9} is
// given first with x, yet ends up as entry 1.
TEST_F(TrigRegistryTest, UserPointersFollowTheirTags) {
    int x = 0, y = 0;
    const TagRef tags[] = {{1, 9}, {1, 2}};
    void* uds[] = {&x, &y};
    ASSERT_EQ(trig_register(ctx(), tags, uds, 2, other_callback), 0);
    EXPECT_EQ(triggers().heads[0].user_data, &y);  // {1,2}
    EXPECT_EQ(triggers().heads[1].user_data, &x);  // {1,9}

    // Lands between the two, at position 1, and pushes the entry of {1, 9} to 2. A null array of
    // user pointers means null for each tag.
    const TagRef t{1, 5};
    ASSERT_EQ(trig_register(ctx(), &t, nullptr, 1, other_callback), 0);
    EXPECT_EQ(triggers().heads[1].user_data, nullptr);
}

TEST_F(TrigRegistryTest, FullListRefusesNewTagsAndKeepsItsShape) {
    // The count is 16 bits wide: 65535 entries fill the list.
    std::vector<TagRef> tags;
    // Fills indexes 0 to 0xFFFE, which leaves {1, 0xFFFF} as the one index of this type still
    // free.
    for (uint32_t i = 0; i < 65535; ++i) tags.push_back({1, static_cast<uint16_t>(i)});
    ASSERT_EQ(trig_register(ctx(), tags.data(), nullptr, 65535, other_callback), 0);
    ASSERT_EQ(triggers().count, 65535);

    const TagRef extra[] = {{1, 0xFFFF}, {2, 0}};
    // One tag would go right behind the last entry of its type, the other starts a new type, and
    // both are refused. The array sizes are checked along with the count because a 16 bit count
    // would wrap to 0 with one more entry.
    EXPECT_EQ(trig_register(ctx(), extra, nullptr, 2, other_callback), 2);
    EXPECT_EQ(triggers().count, 65535);
    EXPECT_EQ(triggers().tags.size(), 65535u);
    EXPECT_EQ(triggers().heads.size(), 65535u);

    // A tag already present still takes another callback.
    const TagRef present{1, 100};
    EXPECT_EQ(trig_register(ctx(), &present, nullptr, 1, other_callback), 0);
    EXPECT_EQ(triggers().count, 65535);
    EXPECT_EQ(triggers().tags.size(), 65535u);
}

// ---------------------------------------------------------------------------
// Dispatch against the embedded kernel.
// ---------------------------------------------------------------------------
class TrigDispatchTest : public ::testing::Test {
protected:
    // The backend is set by pointer, so the kernel has to stay alive until TearDown takes it away
    // again.
    ScriptedKernel kernel;
    std::vector<TagRef> tags;  // 8 analog tags, ascending
    std::vector<int> log;
    // register_all hands out pointers to these elements, so the vector must not grow or shrink
    // while they are registered.
    std::vector<Probe> probes = std::vector<Probe>(8);

    void SetUp() override {
        task_state_reset();
        // The backend has to be in place before the task is registered, and the state reset before
        // that, since the task number is kept in the state.
        kn_set_backend(&kernel);
        TagRef first = kernel.add_tag("T", TT_ANALOG, 8);
        for (uint16_t i = 0; i < 8; ++i) tags.push_back({first.type, static_cast<uint16_t>(first.index + i)});
        ctx().task_id = kn_register_task("TESMORA", "trigger test", "", "", "");
        ASSERT_GE(ctx().task_id, 0);
        // Starts each test without pending change flags, so only those a test raises itself can
        // lead to a callback.
        ASSERT_EQ(kn_clear_change(id(), tags.data(), 8), 0);
        for (int i = 0; i < 8; ++i) probes[i] = Probe{i, 0, &log};
    }
    void TearDown() override {
        kn_set_backend(nullptr);
        task_state_reset();
    }

    TaskContext& ctx() { return task_state().task; }
    int16_t id() { return ctx().task_id; }

    // The tags are ascending, so entry i of the list belongs to probe i. This is why the logged
    // labels can be read as list positions.
    void register_all() {
        std::vector<void*> uds;
        for (Probe& p : probes) uds.push_back(&p);
        ASSERT_EQ(trig_register(ctx(), tags.data(), uds.data(), 8, probe_callback), 0);
    }
    // An ASSERT in a helper ends only the helper, not the test that called it.
    void change(std::initializer_list<int> which) {
        for (int i : which) ASSERT_EQ(kn_set_change(id(), &tags[i], 1), 0);
    }
    // Leaves out the blocking waits, so what remains shows which passes ran and how far each one
    // looked.
    std::vector<uint16_t> scan_lengths() const {
        std::vector<uint16_t> out;
        for (auto [block, n] : kernel.calls)
            if (!block) out.push_back(n);
        return out;
    }
};

TEST_F(TrigDispatchTest, RunsTheReportedTagThenLaterThenEarlierOnes) {
    register_all();
    change({2, 5, 7});
    // The wait gives 5, the forward pass then finds 7, and the wrap pass finds 2 among entries 0
    // to 4. A completed cycle sets the position back to 0.
    kernel.report = 5;
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 0);
    EXPECT_EQ(log, (std::vector<int>{5, 7, 2}));
    EXPECT_EQ(triggers().pos, 0u);
    EXPECT_EQ(ctx().waiting, 1);
    EXPECT_EQ(ctx().wait_status, 0u);
    // The forward pass scans the whole list, the wrap pass only entries 0 to 4.
    for (uint16_t n : scan_lengths()) EXPECT_TRUE(n == 8 || n == 5) << n;
    EXPECT_EQ(scan_lengths().back(), 5);
}

TEST_F(TrigDispatchTest, WaitReportingTheLastEntrySkipsTheForwardPass) {
    register_all();
    change({0, 3, 7});
    // Nothing lies behind entry 7, so a forward pass with its length of 8 must not appear. The
    // wrap pass covers the 7 entries before it and finds 0 and 3.
    kernel.report = 7;
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 0);
    EXPECT_EQ(log, (std::vector<int>{7, 0, 3}));
    // Keeps the loop below from passing just because there was no scan at all.
    ASSERT_FALSE(scan_lengths().empty());
    for (uint16_t n : scan_lengths()) EXPECT_EQ(n, 7);
}

TEST_F(TrigDispatchTest, WaitReportingTheFirstEntrySkipsTheWrapPass) {
    register_all();
    change({0, 4});
    // Nothing lies before entry 0, so a wrap pass would have no entries to look at; all scans must
    // have the full length.
    kernel.report = 0;
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 0);
    EXPECT_EQ(log, (std::vector<int>{0, 4}));
    for (uint16_t n : scan_lengths()) EXPECT_EQ(n, 8);
}

TEST_F(TrigDispatchTest, EachChangedTagRunsOncePerCycle) {
    register_all();
    change({1, 2, 3, 4, 5, 6});
    kernel.report = 3;
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 0);
    EXPECT_EQ(log, (std::vector<int>{3, 4, 5, 6, 1, 2}));
    // Every flag was consumed.
    TagValue v{};
    uint32_t pos = 0;
    // Reads over all eight tags, so a flag left on any of them would make this call succeed.
    EXPECT_NE(kn_change_read(id(), tags.data(), 8, &pos, &v), 0);
    EXPECT_EQ(kn_last_error(id()), KN_ERR_NO_CHANGE);
}

TEST_F(TrigDispatchTest, CallbackResultEndsTheCycleAndKeepsThePosition) {
    register_all();
    // The result of probe 5 comes back to the caller, and 7 is not run although it is flagged. The
    // position stays at 5 instead of returning to 0, which tells the caller where the cycle broke
    // off.
    probes[5].result = 3;
    change({2, 5, 7});
    kernel.report = 2;
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 3);
    EXPECT_EQ(log, (std::vector<int>{2, 5}));
    EXPECT_EQ(triggers().pos, 5u);
}

TEST_F(TrigDispatchTest, CallbackResultInTheReportedChainEndsAtOnce) {
    register_all();
    // Here the result comes from the tag the wait itself reported, so the cycle ends before any
    // pass has looked for 6.
    probes[4].result = 9;
    change({4, 6});
    kernel.report = 4;
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 9);
    EXPECT_EQ(log, (std::vector<int>{4}));
    EXPECT_EQ(triggers().pos, 4u);
}

TEST_F(TrigDispatchTest, ChainOfOneTagRunsLatestRegistrationFirst) {
    std::vector<int> order;
    Probe first{1, 0, &order}, second{2, 0, &order};
    void* u1[] = {&first};
    void* u2[] = {&second};
    // Only this tag is registered, so it sits at position 0 of the list although it is number 3 of
    // the fixture.
    ASSERT_EQ(trig_register(ctx(), &tags[3], u1, 1, probe_callback), 0);
    ASSERT_EQ(trig_register(ctx(), &tags[3], u2, 1, probe_callback), 0);
    EXPECT_EQ(triggers().count, 1);
    change({3});
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 0);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST_F(TrigDispatchTest, CallbacksReceiveTheNewValue) {
    register_all();
    // A poke is enough to raise the change flag; no separate change call is needed. With one
    // changed tag the kernel has no choice, so nothing is scripted either.
    ASSERT_TRUE(kernel.poke(tags[6], KnValue{int16_t{42}}));
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 0);
    EXPECT_EQ(log, (std::vector<int>{6}));
    EXPECT_EQ(probes[6].last_value, 42);
}

TEST_F(TrigDispatchTest, StopRequestEndsTheWait) {
    register_all();
    kernel.request_stop();
    // A stop is not reported through the return value, which is 0 as after a normal cycle. The
    // caller has to ask task_should_stop, which goes by the wait status.
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 0);
    EXPECT_EQ(ctx().wait_status, 1u);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(task_should_stop(ctx()), 1);
}

TEST_F(TrigDispatchTest, SignalsThatEndTheCycle) {
    struct Case {
        int signal;
        int should_stop;
    };
    // All three signals end the cycle without running the flagged tag 4, but only 1 counts as a
    // request to stop.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{16, 0}}) {
        log.clear();
        register_all();
        // Any value but 0, so that the return to the start of the list can be seen.
        triggers().pos = 3;
        change({4});
        kernel.raise_signal(id(), c.signal);
        EXPECT_EQ(trig_wait_and_dispatch(ctx()), 0) << c.signal;
        EXPECT_EQ(ctx().wait_status, static_cast<uint32_t>(c.signal));
        EXPECT_EQ(triggers().pos, 0u);
        EXPECT_TRUE(log.empty()) << c.signal;
        EXPECT_EQ(task_should_stop(ctx()), c.should_stop) << c.signal;
        // Tag 4 was never dispatched and its flag is still pending; it must not reach the next
        // case.
        ASSERT_EQ(kn_clear_change(id(), tags.data(), 8), 0);
        // The reset empties the registry, so that the next register_all does not lengthen the
        // chains, but it also drops the task number. The kernel still knows the task, so the
        // number is put back.
        const int16_t keep = id();
        task_state_reset();
        ctx().task_id = keep;
    }
}

TEST_F(TrigDispatchTest, OtherSignalGoesOnAtTheCurrentPosition) {
    register_all();
    triggers().pos = 2;
    change({5});
    // The signal brings no tag, so the dispatch goes on with position 2. That chain runs even
    // though tag 2 is not flagged, and the forward pass then finds 5.
    kernel.raise_signal(id(), 5);
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 0);
    EXPECT_EQ(ctx().wait_status, 5u);
    // The chain at the position runs, then the changed tags after and before it.
    EXPECT_EQ(log, (std::vector<int>{2, 5}));
    EXPECT_EQ(triggers().pos, 0u);
    EXPECT_EQ(task_should_stop(ctx()), 0);
}

TEST_F(TrigDispatchTest, KernelErrorOfTheWaitIsReturned) {
    register_all();
    const int16_t real = id();
    ctx().task_id = static_cast<int16_t>(real + 50);  // no such task
    int r = trig_wait_and_dispatch(ctx());
    EXPECT_NE(r, 0);
    EXPECT_EQ(r, kn_last_error(ctx().task_id));
    // The status field holds signals and kernel errors alike: after a failed wait it carries the
    // same code that was returned.
    EXPECT_EQ(ctx().wait_status, static_cast<uint32_t>(r));
    EXPECT_TRUE(log.empty());
    ctx().task_id = real;
}

TEST_F(TrigDispatchTest, AFailedWaitIsNoStopRequest) {
    register_all();
    const int16_t real = id();
    ctx().task_id = static_cast<int16_t>(real + 50);  // no such task
    EXPECT_NE(trig_wait_and_dispatch(ctx()), 0);
    // Since 1 in the status means stop, an error stored there must not look like it, or a failing
    // task would be taken for one told to end.
    EXPECT_NE(ctx().wait_status, 1u);
    EXPECT_EQ(task_should_stop(ctx()), 0);
    ctx().task_id = real;
}

TEST_F(TrigDispatchTest, EmptyListCallsNothing) {
    // With no tags to wait for, the stop request is what lets the blocking wait return.
    kernel.request_stop();
    EXPECT_EQ(trig_wait_and_dispatch(ctx()), 0);
    EXPECT_EQ(ctx().wait_status, 1u);
}

// ---------------------------------------------------------------------------
// Direct requests.
// ---------------------------------------------------------------------------
TEST_F(TrigDispatchTest, DispatchTagOnUnknownTagReturnsTenAndCallsNothing) {
    register_all();
    // One index past the last registered tag, so the lookup ends at the end of the list without a
    // match.
    TagRef unknown{tags[0].type, static_cast<uint16_t>(tags[7].index + 1)};
    EXPECT_EQ(trig_dispatch_tag(ctx(), &unknown), 10);
    EXPECT_TRUE(log.empty());
}

TEST_F(TrigDispatchTest, DispatchTagRunsTheWholeChainAndReturnsTheLastNonzero) {
    std::vector<int> order;
    // Unlike in a dispatch cycle, a nonzero result does not break off the chain: after the 6 of b,
    // a still runs and its 4 replaces it.
    Probe a{1, 4, &order}, b{2, 6, &order}, c{3, 0, &order};
    for (Probe* p : {&a, &b, &c}) {
        void* u[] = {p};
        ASSERT_EQ(trig_register(ctx(), &tags[2], u, 1, probe_callback), 0);
    }
    ASSERT_TRUE(kernel.poke(tags[2], KnValue{int16_t{-7}}));
    // Chain order c, b, a: results 0, 6, 4.
    EXPECT_EQ(trig_dispatch_tag(ctx(), &tags[2]), 4);
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(a.last_value, -7);
}

TEST_F(TrigDispatchTest, DispatchTagReadsMessageTextsIntoItsBuffer) {
    TagRef msg = kernel.add_tag("M", TT_MESSAGE, 1, 200);
    ASSERT_TRUE(kernel.poke(msg, KnValue{std::string("hello tags")}));
    std::vector<int> order;
    Probe p{1, 0, &order};
    void* u[] = {&p};
    ASSERT_EQ(trig_register(ctx(), &msg, u, 1, text_callback), 0);
    EXPECT_EQ(trig_dispatch_tag(ctx(), &msg), 0);
    EXPECT_EQ(p.last_text, "hello tags");
}

TEST_F(TrigDispatchTest, DispatchTagReturnsTheKernelErrorWhenTheReadFails) {
    TagRef bogus{TT_ANALOG, 0xFFF0};
    // The registry does not ask the kernel whether a tag exists, so this succeeds. The user data
    // is null, which probe_callback could not handle, so the test also depends on the read failing
    // before the chain runs.
    ASSERT_EQ(trig_register(ctx(), &bogus, nullptr, 1, probe_callback), 0);
    int r = trig_dispatch_tag(ctx(), &bogus);
    EXPECT_NE(r, 0);
    // 10 stands for a tag that is not registered; a failed read has to be distinguishable from
    // that.
    EXPECT_NE(r, 10);
    EXPECT_EQ(r, kn_last_error(id()));
}

TEST_F(TrigDispatchTest, ReadChangesMarksTheChangedTagsAndConsumesThem) {
    change({1, 3, 6});
    // Neither 0 nor 1, so entries of unchanged tags must really be written as 0.
    uint16_t changed[4] = {9, 9, 9, 9};
    // Only the first four tags are asked about.
    EXPECT_EQ(trig_read_changes(static_cast<uint16_t>(id()), tags.data(), 4, changed), 0);
    EXPECT_EQ(std::vector<uint16_t>(changed, changed + 4), (std::vector<uint16_t>{0, 1, 0, 1}));
    EXPECT_EQ(trig_read_changes(static_cast<uint16_t>(id()), tags.data(), 4, changed), 0);
    EXPECT_EQ(std::vector<uint16_t>(changed, changed + 4), (std::vector<uint16_t>{0, 0, 0, 0}));
    // Tag 6 was not asked about and keeps its flag.
    uint16_t rest[8];
    EXPECT_EQ(trig_read_changes(static_cast<uint16_t>(id()), tags.data(), 8, rest), 0);
    EXPECT_EQ(rest[6], 1);
}

TEST_F(TrigDispatchTest, ReadChangesFailsOnAKernelError) {
    uint16_t changed[2];
    // The answer is a plain -1, not the kernel's error code as with trig_dispatch_tag.
    EXPECT_EQ(trig_read_changes(static_cast<uint16_t>(id() + 50), tags.data(), 2, changed), -1);
}

TEST_F(TrigDispatchTest, TagTypeAsTheKernelKnowsIt) {
    TagRef dig = kernel.add_tag("D", TT_DIGITAL);
    TagRef flt = kernel.add_tag("F", TT_FLOAT);
    TagRef msg = kernel.add_tag("M", TT_MESSAGE);
    TagRef lng = kernel.add_tag("L", TT_LONG);
    EXPECT_EQ(trig_tag_type(&dig), TT_DIGITAL);
    EXPECT_EQ(trig_tag_type(&tags[0]), TT_ANALOG);
    EXPECT_EQ(trig_tag_type(&flt), TT_FLOAT);
    EXPECT_EQ(trig_tag_type(&msg), TT_MESSAGE);
    EXPECT_EQ(trig_tag_type(&lng), TT_LONG);
    TagRef none = NO_TAG;
    // A valid type with an index the kernel has not handed out. It gets the same answer as no tag
    // at all, so the type word alone is not believed.
    TagRef bogus{TT_ANALOG, 0xFFF0};
    EXPECT_EQ(trig_tag_type(&none), TAG_NONE);
    EXPECT_EQ(trig_tag_type(&bogus), TAG_NONE);
}

}  // namespace

// The compiled runs of a block against the item-by-item path: for a table of
// layouts, the same replies and block writes give the same tags and the
// same bytes with the plan as without it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "conv/plan.h"
#include "imx/ds.h"
#include "support/block_app.h"

namespace {

constexpr uint8_t REMOTE = 3;

struct Layout {
    const char* name;
    uint16_t control;       // unit size and byte order of the partner
    uint16_t start;         // the partner's start address
    uint16_t address_mode;
    uint16_t read_mode;     // 1 every item, 2 changed items only
    std::vector<ItemSpec> items;
    uint16_t units;         // units the replies carry
    int claimed = -1;       // bytes the replies claim, -1: what they carry
    int changes_every = 5;  // every how many bytes a reply differs from the one before
};

// Tags of every kind the layouts use.
struct PlanApp {
    BlockApp app;
    TagRef blk = app.tag("BLK", TT_DIGITAL);
    TagRef remote = app.tag("PLC_BLK", TT_DIGITAL);
    TagRef write_now = app.tag("WRITE_NOW", TT_DIGITAL);
    TagRef w = app.tag("W", TT_ANALOG, {256});
    TagRef l = app.tag("L", TT_LONG, {16});
    TagRef f = app.tag("F", TT_FLOAT, {4});
    TagRef m = app.tag("M", TT_MESSAGE, {2}, 40);
    TagRef d = app.tag("D", TT_DIGITAL, {8});

    void start(const Layout& lay, bool plan) {
        CtBlockRecord rec = BlockApp::block_record("BLK", blk);
        rec.read_mode = lay.read_mode;
        rec.address_mode = lay.address_mode;
        rec.write_trigger = write_now;
        rec.write_enable = 1;
        app.write_files({BlockSpec{rec, lay.items, {}}});
        ASSERT_EQ(app.load(), -1);
        app.partner_drain();
        send(MSG_ANSWER, lay, {'B', 'L', 'K'});
        app.partner_drain();
        BlockDef* b = app.block(0);
        if (!plan) {
            // The plain path: item by item, and the tags as a list.
            b->plan = nullptr;
            b->tag_runs = nullptr;
            b->tag_run_count = 0;
        } else {
            ASSERT_NE(b->plan, nullptr);
        }
    }
    void send(uint16_t type, const Layout& lay, const std::vector<uint8_t>& payload, int claimed = -1) {
        app.partner_send(type, remote,
                         DataHeader{static_cast<uint16_t>(lay.control | HDR_FORMAT), lay.units, lay.start,
                                    BIT_DESC_WHOLE},
                         payload, REMOTE, claimed);
        for (int i = 0; i < 20; ++i) {
            bool pending = false;
            for (TagRef t : task_state().triggers.tags)
                pending |= app.kernel.change_flag(app.ctx().task_id, t);
            if (!pending) break;
            ASSERT_EQ(app.cycle(), 0);
        }
        app.partner_drain();
    }
    std::vector<KnValue> values() {
        std::vector<KnValue> out;
        const std::pair<TagRef, uint16_t> arrays[] = {{w, 256}, {l, 16}, {f, 4}, {m, 2}, {d, 8}};
        for (auto [first, count] : arrays)
            for (uint16_t k = 0; k < count; ++k)
                out.push_back(*app.kernel.peek(TagRef{first.type, static_cast<uint16_t>(first.index + k)}));
        return out;
    }
    std::vector<uint8_t> block_write() {
        app.kernel.poke(write_now, KnValue{int16_t{1}}, app.partner_id);
        app.cycle();
        app.kernel.poke(write_now, KnValue{int16_t{0}}, app.partner_id);
        app.cycle();
        if (app.partner_count() == 0) return {};
        return app.partner_take().data;
    }
};

// Payload bytes of a reply: a pattern that `round` shifts in some places only,
// so that compare mode finds both changed and unchanged items.
std::vector<uint8_t> payload(uint16_t units, unsigned unit_bytes, int round, int every) {
    std::vector<uint8_t> p(size_t{units} * (unit_bytes == 0 ? 1 : unit_bytes) + 8);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i * 37 + 11 + (i % static_cast<size_t>(every) == 0 ? round * 3 : 0));
    return p;
}

const Layout LAYOUTS[] = {
    {"words, 2-byte units", 0x2000, 0, 0, 1, {{"W[0]", 0, 0, 20, DTYPE_WORD}}, 20},
    {"words, most significant first", 0x2100, 0, 0, 1, {{"W[0]", 0, 0, 20, DTYPE_WORD}}, 20},
    {"words spaced on byte units", 0x1000, 0, 0, 1, {{"W[0]", 0, 0, 10, DTYPE_WORD}}, 20},
    {"words compare mode", 0x2000, 0, 0, 2, {{"W[0]", 0, 0, 40, DTYPE_WORD}}, 40},
    {"words compare mode, byte units", 0x1100, 0, 0, 2, {{"W[0]", 0, 0, 30, DTYPE_WORD}}, 60},
    // Equal 64-byte stretches in a row between changed ones, and a tail.
    {"words compare mode, sparse changes", 0x2000, 0, 0, 2, {{"W[0]", 0, 0, 250, DTYPE_WORD}}, 250, -1, 150},
    {"words compare mode, one change late", 0x2000, 0, 0, 2, {{"W[0]", 0, 0, 250, DTYPE_WORD}}, 250, -1, 441},
    {"words compare mode, reply shorter", 0x2000, 0, 0, 2, {{"W[0]", 0, 0, 250, DTYPE_WORD}}, 200, -1, 130},
    {"longs on 2-byte units", 0x2000, 0, 0, 1, {{"L[0]", 0, 0, 8, DTYPE_LONG}}, 16},
    {"longs on 4-byte units, msb first, compare", 0x4100, 0, 0, 2, {{"L[0]", 0, 0, 16, DTYPE_LONG}}, 16},
    {"reply shorter than the block", 0x2000, 0, 0, 1, {{"W[0]", 0, 0, 30, DTYPE_WORD}}, 12},
    {"claims more than it carries", 0x2000, 0, 0, 1, {{"W[0]", 0, 0, 30, DTYPE_WORD}}, 30, 8 + 21},
    {"address mode 1, start 100", 0x2000, 100, 1, 1, {{"W[0]", 100, 0, 20, DTYPE_WORD}}, 20},
    {"address mode 1, reply starting inside", 0x2000, 105, 1, 2, {{"W[0]", 100, 0, 20, DTYPE_WORD}}, 10},
    {"mixed kinds and gaps",
     0x2000,
     0,
     0,
     1,
     {{"W[0]", 0, 0, 5, DTYPE_WORD},
      {"W[10]", 8, 0, 3, DTYPE_WORD},
      {"L[0]", 12, 0, 2, DTYPE_LONG},
      {"F[0]", 16, 0, 2, DTYPE_FLOAT},
      {"W[20]", 20, 0, 1, DTYPE_BCD_WORD},
      {"M[0]", 21, 4, 1, DTYPE_STRING},
      {"D[0]", 24, 3, 2, DTYPE_BIT},
      {"W[30]", 25, 0, 4, DTYPE_WORD},
      {"W[40]", 26, 0, 2, DTYPE_LOW_BYTE}},
     32},
    {"mixed kinds, compare, msb first",
     0x2100,
     0,
     0,
     2,
     {{"W[0]", 0, 0, 6, DTYPE_WORD},
      {"L[0]", 6, 0, 3, DTYPE_LONG},
      {"M[1]", 12, 6, 1, DTYPE_WORD},
      {"W[50]", 14, 0, 6, DTYPE_WORD}},
     24},
    {"words on bit units go item by item", 0x0000, 0, 0, 1, {{"W[0]", 0, 0, 4, DTYPE_WORD}}, 64},
    // Tags that make few runs: the whole block's tags go as runs.
    {"words and texts as runs of tags",
     0x2000,
     0,
     0,
     1,
     {{"W[0]", 0, 0, 40, DTYPE_WORD}, {"M[0]", 40, 4, 2, DTYPE_STRING}, {"W[40]", 44, 0, 30, DTYPE_WORD}},
     74},
    {"words and longs as runs, reply shorter", 0x2000, 0, 0, 1,
     {{"W[0]", 0, 0, 40, DTYPE_WORD}, {"L[0]", 40, 0, 10, DTYPE_LONG}}, 50},
    {"words and longs as runs, address mode 1, reply starting inside", 0x2000, 105, 1, 1,
     {{"W[0]", 100, 0, 20, DTYPE_WORD}, {"L[0]", 120, 0, 4, DTYPE_LONG}}, 23},
    {"words and longs as runs, address mode 1, reply starting before", 0x2000, 98, 1, 1,
     {{"W[0]", 100, 0, 20, DTYPE_WORD}, {"L[0]", 120, 0, 4, DTYPE_LONG}}, 40},
    {"words and longs as runs, whole reply", 0x2000, 0, 0, 1,
     {{"W[0]", 0, 0, 40, DTYPE_WORD}, {"L[0]", 40, 0, 10, DTYPE_LONG}}, 60},
};

class Plan : public ::testing::TestWithParam<Layout> {};

}  // namespace

TEST_P(Plan, UpdatesAndBlockWritesMatchTheItemByItemPath) {
    const Layout& lay = GetParam();
    const unsigned u = lay.control >> 12;
    std::vector<std::vector<KnValue>> seen[2];
    std::vector<std::vector<uint8_t>> written[2];
    for (int with_plan = 0; with_plan < 2; ++with_plan) {
        auto a = std::make_unique<PlanApp>();
        a->start(lay, with_plan == 1);
        for (int round = 0; round < 3; ++round) {
            auto p = payload(lay.units, u, round, lay.changes_every);
            p.resize(size_t{lay.units} * (u == 0 ? 1 : u));
            a->send(MSG_READ_DATA, lay, p, lay.claimed);
            seen[with_plan].push_back(a->values());
            // Values of the application's own for the block write.
            a->app.kernel.poke(TagRef{a->w.type, static_cast<uint16_t>(a->w.index + round)},
                               KnValue{static_cast<int16_t>(-7 * round - 1)});
            written[with_plan].push_back(a->block_write());
        }
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(written[0], written[1]);
    ASSERT_FALSE(written[1].empty());
    EXPECT_FALSE(written[1][0].empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, Plan, ::testing::ValuesIn(LAYOUTS),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                             std::string s = i.param.name;
                             for (char& c : s)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s;
                         });

TEST(PlanBuild, RunsFollowKindSpacingAndTags) {
    PlanApp a;
    Layout lay{"", 0x1000, 0, 0, 1,
               {{"W[0]", 0, 0, 4, DTYPE_WORD}, {"W[4]", 10, 0, 2, DTYPE_WORD}, {"W[8]", 14, 0, 1, DTYPE_BYTE},
                {"L[0]", 20, 0, 2, DTYPE_LONG}},
               32};
    a.start(lay, true);
    const BlockDef* b = a.app.block(0);
    // On byte units the partner's answer spaces the words two units apart.
    ASSERT_EQ(b->plan_run_count, 4u);
    EXPECT_EQ(b->plan[0].kind, RUN_WORDS);
    EXPECT_EQ(b->plan[0].count, 4u);
    EXPECT_EQ(b->plan[0].step, 2);
    EXPECT_EQ(b->plan[1].kind, RUN_WORDS);  // another spacing: a run of its own
    EXPECT_EQ(b->plan[1].first, 4u);
    EXPECT_EQ(b->plan[2].kind, RUN_ITEMS);
    EXPECT_EQ(b->plan[3].kind, RUN_LONGS);
    EXPECT_EQ(b->plan[3].step, 4);
    EXPECT_EQ(b->plan_messages, 0);
}

// The item tags as runs: kept when they make few runs, dropped when they would
// cost more than the list.
TEST(PlanBuild, TheItemTagsBecomeRunsWhenTheyAreFew) {
    {
        PlanApp a;
        Layout lay{"", 0x2000, 0, 0, 1,
                   {{"W[0]", 0, 0, 40, DTYPE_WORD}, {"M[0]", 40, 4, 2, DTYPE_STRING}, {"W[40]", 44, 0, 30, DTYPE_WORD}},
                   74};
        a.start(lay, true);
        const BlockDef* b = a.app.block(0);
        ASSERT_NE(b->tag_runs, nullptr);
        ASSERT_EQ(b->tag_run_count, 3u);
        EXPECT_EQ(b->tag_runs[0].first, a.w);
        EXPECT_EQ(b->tag_runs[0].count, 40);
        EXPECT_EQ(b->tag_runs[1].first, a.m);
        EXPECT_EQ(b->tag_runs[1].count, 2);
        EXPECT_EQ(b->tag_runs[2].first, (TagRef{a.w.type, static_cast<uint16_t>(a.w.index + 40)}));
        EXPECT_EQ(b->tag_runs[2].count, 30);
        EXPECT_EQ(b->plan_all_fast, 0);
    }
    {
        PlanApp a;
        Layout lay{"", 0x2000, 0, 0, 1,
                   {{"W[0]", 0, 0, 2, DTYPE_WORD}, {"W[5]", 2, 0, 2, DTYPE_WORD}, {"W[9]", 4, 0, 2, DTYPE_WORD}},
                   6};
        a.start(lay, true);
        EXPECT_EQ(a.app.block(0)->tag_runs, nullptr);
    }
}

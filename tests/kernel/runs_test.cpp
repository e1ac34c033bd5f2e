// The calls that name runs of tags against the plain calls on the list the
// runs spell out: the same values stored and read, the same change flags, the
// same observer calls, the same refusals.
#include "kernel_fixture.h"
#include "kernel/runs.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

class TagRuns : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        big = k.add_tag("BIG", TT_ANALOG, 300);
        longs = k.add_tag("LONGS", TT_LONG, 70);
        texts = k.add_tag("TEXTS", TT_MESSAGE, 3, 10);
    }

    static std::vector<TagRef> spelt(const std::vector<KnTagRun>& runs) {
        std::vector<TagRef> list;
        for (const KnTagRun& r : runs)
            for (uint16_t q = 0; q < r.count; ++q) list.push_back(at(r.first, q));
        return list;
    }
    static size_t bytes_of(const std::vector<TagRef>& list) {
        size_t n = 0;
        for (TagRef t : list) n += TAG_VALUE_SIZE[t.type];
        return n;
    }
    // Packed values for the list: the round's pattern, texts from `words`.
    std::vector<uint8_t> values_for(const std::vector<TagRef>& list, int round) {
        std::vector<uint8_t> v(bytes_of(list));
        size_t off = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const TagRef t = list[i];
            // Some values stay as they were, so that not every tag changes.
            const int x = (i % 3 == 0) ? 5 : static_cast<int>(i) * 7 + round;
            switch (t.type) {
            case TT_DIGITAL:
            case TT_ANALOG: val_set_i16(v.data() + off, static_cast<int16_t>(x)); break;
            case TT_LONG: val_set_i32(v.data() + off, x * 100003); break;
            case TT_FLOAT: val_set_f64(v.data() + off, x / 4.0); break;
            case TT_MESSAGE: {
                std::string& w = words[i % 3];
                w = "t" + std::to_string(x % 1000);
                val_set_text(v.data() + off, w.data(), 0, static_cast<uint16_t>(w.size()));
                break;
            }
            default: break;
            }
            off += TAG_VALUE_SIZE[t.type];
        }
        return v;
    }
    // Every tag's value and both tasks' flags, each flag cleared as it is read.
    std::vector<std::tuple<KnValue, bool, bool>> state_of(const std::vector<TagRef>& tags) {
        std::vector<std::tuple<KnValue, bool, bool>> out;
        for (TagRef t : tags) {
            out.emplace_back(*k.peek(t), k.change_flag(a, t), k.change_flag(b, t));
            kn_clear_change(a, &t, 1);
            kn_clear_change(b, &t, 1);
        }
        return out;
    }
    std::vector<TagRef> all_tags() const {
        std::vector<TagRef> all;
        for (uint16_t i = 0; i < 300; ++i) all.push_back(at(big, i));
        for (uint16_t i = 0; i < 70; ++i) all.push_back(at(longs, i));
        for (uint16_t i = 0; i < 3; ++i) all.push_back(at(texts, i));
        for (uint16_t i = 0; i < 4; ++i) all.push_back(at(dig, i));
        all.push_back(flt);
        return all;
    }

    TagRef big{}, longs{}, texts{};
    std::string words[3];
};

// Runs of every kind: long ones across the kernel's pieces, single tags,
// runs of texts, an empty run, runs out of order.
std::vector<KnTagRun> sample_runs(TagRef big, TagRef longs, TagRef texts, TagRef dig, TagRef flt) {
    auto off = [](TagRef t, uint16_t k) { return TagRef{t.type, static_cast<uint16_t>(t.index + k)}; };
    return {{off(big, 3), 200}, {off(longs, 0), 70}, {flt, 1},          {off(texts, 0), 3},
            {off(big, 250), 0}, {off(dig, 1), 2},    {off(big, 0), 3}, {off(big, 280), 20}};
}

}  // namespace

TEST_P(TagRuns, WriteAndReadMatchThePlainCallsOnTheListTheySpellOut) {
    const auto runs = sample_runs(big, longs, texts, dig, flt);
    const auto list = spelt(runs);
    const auto all = all_tags();
    std::vector<std::tuple<TagRef, int16_t, bool>> heard[2];
    std::vector<std::vector<std::tuple<KnValue, bool, bool>>> plain_after;
    // The embedded kernel's observer hears each write in the call; the
    // Redis kernel's runs are its plain calls.
    const bool observe = GetParam() == Backend::embedded;
    for (int path = 0; path < 2; ++path) {
        // The same start for both paths.
        std::vector<uint8_t> zero = values_for(list, -1);
        ASSERT_EQ(kn_write_tags(a, list.data(), static_cast<uint16_t>(list.size()), zero.data()), 0);
        state_of(all);
        if (observe)
            k.set_change_observer(kn_each_change([&, path](TagRef t, int16_t writer, bool changed, const KnValue&) {
                heard[path].emplace_back(t, writer, changed);
            }));
        std::vector<std::vector<std::tuple<KnValue, bool, bool>>> after;
        for (int round = 0; round < 3; ++round) {
            std::vector<uint8_t> v = values_for(list, round % 2);
            const int r = path == 0 ? kn_write_tags(a, list.data(), static_cast<uint16_t>(list.size()), v.data())
                                    : kn_write_tag_runs(a, runs.data(), static_cast<uint32_t>(runs.size()), v.data());
            ASSERT_EQ(r, 0) << path;
            after.push_back(state_of(all));
        }
        if (observe) k.set_change_observer(nullptr);
        if (path == 0) plain_after = after;
        else EXPECT_EQ(after, plain_after);

        // Read back both ways into slots with text buffers.
        std::vector<uint8_t> read[2];
        std::vector<std::vector<char>> bufs[2];
        for (int how = 0; how < 2; ++how) {
            read[how].assign(bytes_of(list), 0);
            size_t o = 0;
            for (TagRef t : list) {
                if (t.type == TT_MESSAGE) {
                    bufs[how].emplace_back(16, '\0');
                    val_set_text(read[how].data() + o, bufs[how].back().data(), 16, 0);
                }
                o += TAG_VALUE_SIZE[t.type];
            }
            const int r = how == 0 ? kn_read_tags(b, list.data(), static_cast<uint16_t>(list.size()), read[how].data())
                                   : kn_read_tag_runs(b, runs.data(), static_cast<uint32_t>(runs.size()), read[how].data());
            ASSERT_EQ(r, 0) << how;
        }
        size_t o = 0, text = 0;
        for (TagRef t : list) {
            if (t.type == TT_MESSAGE) {
                EXPECT_EQ(val_text_len(read[0].data() + o), val_text_len(read[1].data() + o));
                EXPECT_EQ(std::string(bufs[0][text].data()), std::string(bufs[1][text].data()));
                ++text;
            } else {
                EXPECT_EQ(0, std::memcmp(read[0].data() + o, read[1].data() + o, TAG_VALUE_SIZE[t.type])) << t.index;
            }
            o += TAG_VALUE_SIZE[t.type];
        }
    }
    EXPECT_EQ(heard[0], heard[1]);
    if (observe) {
        EXPECT_FALSE(heard[1].empty());
    }
}

TEST_P(TagRuns, ARefusedRunLeavesTheCodeOfThePlainCallAndChangesNothing) {
    const TagRef past_end{TT_ANALOG, static_cast<uint16_t>(big.index + 290)};
    struct Case {
        const char* what;
        std::vector<KnTagRun> runs;
    };
    const Case cases[] = {
        {"a run past the last tag", {{at(big, 0), 5}, {past_end, 20}}},
        {"a run of no tag", {{at(big, 0), 5}, {NO_TAG, 1}}},
        {"a run of mailboxes", {{at(big, 0), 5}, {mbx, 1}}},
        {"a run past index 65535", {{TagRef{TT_ANALOG, 0xFFF0}, 32}}},
        {"a run of a type that does not exist", {{TagRef{9, 0}, 1}}},
    };
    std::vector<uint8_t> v(8 * 64, 0x11);
    for (const Case& c : cases) {
        const auto list = spelt(c.runs);
        ASSERT_EQ(kn_write_tags(a, list.data(), static_cast<uint16_t>(list.size()), v.data()), -1) << c.what;
        const int plain = kn_last_error(a);
        EXPECT_EQ(kn_write_tag_runs(a, c.runs.data(), static_cast<uint32_t>(c.runs.size()), v.data()), -1) << c.what;
        EXPECT_EQ(kn_last_error(a), plain) << c.what;
        std::vector<uint8_t> out(8 * 64);
        EXPECT_EQ(kn_read_tags(a, list.data(), static_cast<uint16_t>(list.size()), out.data()), -1) << c.what;
        EXPECT_EQ(kn_read_tag_runs(a, c.runs.data(), static_cast<uint32_t>(c.runs.size()), out.data()), -1) << c.what;
        EXPECT_EQ(kn_last_error(a), plain) << c.what;
        EXPECT_EQ(k.peek(big), KnValue{int16_t{0}}) << c.what;
        EXPECT_FALSE(k.change_flag(b, big)) << c.what;
    }
    // No runs where some are due, no values where tags are named, an unknown task.
    EXPECT_EQ(kn_write_tag_runs(a, nullptr, 1, v.data()), -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
    const KnTagRun one{big, 1};
    EXPECT_EQ(kn_write_tag_runs(a, &one, 1, nullptr), -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
    EXPECT_EQ(kn_read_tag_runs(a, &one, 1, nullptr), -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
    EXPECT_EQ(kn_write_tag_runs(40, &one, 1, v.data()), -1);
    // More tags than a plain list can hold.
    const KnTagRun many[] = {{at(big, 0), 300}, {at(big, 0), 300}};
    std::vector<KnTagRun> too_many(220, many[0]);
    std::vector<uint8_t> lots(2 * 300 * 220);
    EXPECT_EQ(kn_write_tag_runs(a, too_many.data(), static_cast<uint32_t>(too_many.size()), lots.data()), -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
    EXPECT_EQ(k.peek(big), KnValue{int16_t{0}});
    // Nothing to write is no failure.
    EXPECT_EQ(kn_write_tag_runs(a, nullptr, 0, nullptr), 0);
    EXPECT_EQ(kn_read_tag_runs(a, many, 2, std::vector<uint8_t>(1200).data()), 0);
}

// Runs far longer than the kernel stores at once, starting off a 64-tag
// boundary: every value stored, exactly the changes marked, for a task that
// only keeps flags and for one whose long wait list the kernel indexes; a
// forced write marks every tag, and the observer hears which changed.
TEST_P(TagRuns, LongRunsMarkExactlyTheirChangesForEveryTask) {
    // The Redis kernel's runs are its plain calls, which the other tests cover;
    // 9000 tags looked at one by one over the network would take a minute.
    if (GetParam() == Backend::redis) GTEST_SKIP() << "the embedded kernel's store of long runs";
    constexpr uint16_t N = 9100, COUNT = 9000;
    const TagRef huge = k.add_tag("HUGE", TT_ANALOG, N);
    std::vector<TagRef> wait_list;
    for (uint16_t i = 0; i < N; ++i) wait_list.push_back(at(huge, i));
    const bool observe = true;
    // Off a 64-tag boundary, and on one.
    const uint16_t on_boundary = static_cast<uint16_t>((64 - huge.index % 64) % 64);
    for (const uint16_t FROM : {uint16_t{3}, on_boundary})
    for (int path = 0; path < 2; ++path) {
        for (int round = 1; round <= 2; ++round) {
            // b waits briefly on the whole array: the kernel keeps an index of the list.
            uint32_t pos = 0;
            TagValue v{};
            EXPECT_EQ(kn_change_wait_for(b, wait_list.data(), N, &pos, &v, 1), -1);
            std::vector<uint8_t> values(2u * COUNT);
            std::vector<bool> changes(COUNT);
            for (uint16_t i = 0; i < COUNT; ++i) {
                const int16_t old = std::get<int16_t>(*k.peek(at(huge, FROM + i)));
                const auto nv = static_cast<int16_t>(i % 5 == 0 ? old : i * 3 + round + path * 7);
                val_set_i16(values.data() + 2 * i, nv);
                changes[i] = nv != old;
            }
            size_t heard = 0, heard_changed = 0;
            if (observe)
                k.set_change_observer(kn_each_change([&](TagRef, int16_t, bool changed, const KnValue&) {
                    ++heard;
                    heard_changed += changed;
                }));
            const KnTagRun run{at(huge, FROM), COUNT};
            const std::vector<TagRef> list(wait_list.begin() + FROM, wait_list.begin() + FROM + COUNT);
            const bool force = round == 2;
            const int r = force ? kn_force_write_tags(a, list.data(), COUNT, values.data())
                          : path == 0 ? kn_write_tags(a, list.data(), COUNT, values.data())
                                      : kn_write_tag_runs(a, &run, 1, values.data());
            ASSERT_EQ(r, 0);
            if (observe) {
                k.set_change_observer(nullptr);
                EXPECT_EQ(heard, COUNT);
                EXPECT_EQ(heard_changed, static_cast<size_t>(std::count(changes.begin(), changes.end(), true)));
            }
            // The indexed task finds exactly the marked tags, in order.
            std::vector<uint32_t> found;
            for (pos = 0; kn_change_read(b, wait_list.data(), N, &pos, &v) == 0; ++pos) found.push_back(pos);
            std::vector<uint32_t> want;
            for (uint16_t i = 0; i < COUNT; ++i)
                if (force || changes[i]) want.push_back(FROM + i);
            EXPECT_EQ(found, want) << path << " " << round;
            for (uint16_t i = 0; i < N; ++i) {
                const bool in_run = i >= FROM && i < FROM + COUNT;
                EXPECT_EQ(k.change_flag(a, at(huge, i)), in_run && (force || changes[i - FROM])) << i;
                if (in_run) {
                    EXPECT_EQ(k.peek(at(huge, i)), KnValue{val_i16(values.data() + 2 * (i - FROM))}) << i;
                }
                const TagRef t = at(huge, i);
                kn_clear_change(a, &t, 1);
            }
        }
    }
}

KERNEL_SUITE(TagRuns);

// Where a list's runs of consecutive tags end, which both the kernels and the
// task's compiled runs go by.
TEST(TagRunLength, EndsAtAGapAnotherTypeItsBoundsAndTheLastIndex) {
    auto list = [](std::vector<std::pair<uint16_t, uint16_t>> tags) {
        std::vector<TagRef> out;
        for (auto [type, index] : tags) out.push_back(TagRef{type, index});
        return out;
    };
    std::vector<TagRef> long_run;
    for (uint16_t i = 0; i < 100; ++i) long_run.push_back(TagRef{TT_ANALOG, static_cast<uint16_t>(7 + i)});
    long_run[70].index = 5;
    struct Case {
        const char* what;
        std::vector<TagRef> tags;
        uint32_t i, limit, max, want;
    } cases[] = {
        {"a tag on its own", list({{TT_ANALOG, 3}, {TT_ANALOG, 9}}), 0, 2, 10, 1},
        {"another type", list({{TT_ANALOG, 3}, {TT_DIGITAL, 4}}), 0, 2, 10, 1},
        {"a run, then a gap", list({{TT_LONG, 3}, {TT_LONG, 4}, {TT_LONG, 5}, {TT_LONG, 7}}), 0, 4, 10, 3},
        {"from the middle", list({{TT_LONG, 3}, {TT_LONG, 4}, {TT_LONG, 5}, {TT_LONG, 7}}), 1, 4, 10, 2},
        {"up to the limit", list({{TT_LONG, 3}, {TT_LONG, 4}, {TT_LONG, 5}}), 0, 2, 10, 2},
        {"at most max", list({{TT_LONG, 3}, {TT_LONG, 4}, {TT_LONG, 5}}), 0, 3, 2, 2},
        {"past the blocks compared at once", long_run, 0, 100, 100, 70},
        {"not past index 65535", list({{TT_ANALOG, 65534}, {TT_ANALOG, 65535}, {TT_ANALOG, 0}}), 0, 3, 10, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(kn_tag_run_length(c.tags.data(), c.i, c.limit, c.max), c.want) << c.what;
}

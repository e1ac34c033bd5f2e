// A write or read of many tags in one call against the same tags one call
// each: the server handles a long list a type at a time, and what it leaves
// (stored values, every task's change flags, what the observer hears) and
// what it answers must be what the calls one tag at a time leave and answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "embedded/embedded.h"
#include "host/kernel_url.h"
#include "redis/redis_kernel.h"
#include "support/redis_server.h"

namespace {

// One application: a writer, a second task whose flags a write sets, and
// tags of every value type; a message tag of 4 characters cuts longer texts.
struct App {
    // A constructor cannot use the fatal ASSERT macros, so a failed open is only recorded here,
    // and a test has to check a task id itself before it goes on. The observer captures this, so
    // an App must stay where it was built.
    explicit App(const std::string& name) {
        auto& server = redis_test::shared_server();
        std::string error;
        EXPECT_EQ(host_open_kernel(server.url(redis_test::fresh_name(name)), k, &error), 0) << error;
        analog = k.redis->add_tag("A", TT_ANALOG, 4);
        digital = k.redis->add_tag("D", TT_DIGITAL);
        real = k.redis->add_tag("F", TT_FLOAT, 2);
        text = k.redis->add_tag("T", TT_MESSAGE, 2, 4);
        whole = k.redis->add_tag("L", TT_LONG);
        writer = k.redis->register_task("WRITER", "", "", "", "");
        other = k.redis->register_task("OTHER", "", "", "", "");
        k.directory->set_change_observer([this](TagRef t, int16_t w, bool changed, const KnValue& v) {
            heard.emplace_back(t, w, changed, v);
        });
    }
    // Unhooks the observer before the members go: heard is declared after k and so is destroyed
    // before it, and a late call would append to a dead vector.
    ~App() { k.directory->set_change_observer(nullptr); }

    // Elements of one tag have consecutive indexes, so at(analog, 2) is the first analog index
    // plus 2. Nothing checks the bound: i must stay below the size given to add_tag.
    TagRef at(TagRef first, uint16_t i) const { return TagRef{first.type, static_cast<uint16_t>(first.index + i)}; }
    // Tests rely on this order: the first five entries take 2 bytes each, and positions 1 and 7
    // are an analog and a text.
    std::vector<TagRef> all() const {
        return {at(analog, 0), at(analog, 1), at(analog, 2), at(analog, 3), digital,
                at(real, 0),   at(real, 1),   at(text, 0),   at(text, 1),   whole};
    }
    // Pairs the flag of the task that did not write with the stored value, in the order of all(),
    // so that two Apps compare with one ==.
    std::vector<std::tuple<bool, KnValue>> state() const {
        std::vector<std::tuple<bool, KnValue>> s;
        for (TagRef t : all()) s.emplace_back(k.redis->change_flag(other, t), k.directory->peek(t).value());
        return s;
    }

    HostKernel k;
    TagRef analog{}, digital{}, real{}, text{}, whole{};
    int16_t writer = -1, other = -1;
    std::vector<std::tuple<TagRef, int16_t, bool, KnValue>> heard;  // writes of this process, as they happen
};

// A packed list of values for `tags` (texts kept alive in `texts`).
struct Packed {
    // The text slots in bytes point into the strings of texts. Moving a Packed keeps the storage
    // of both vectors and so those pointers; a copy would still point into the original.
    std::vector<uint8_t> bytes;
    std::vector<std::string> texts;
    std::vector<size_t> offsets;
};

// A value follows from seed, type and index alone, so a tag named twice gets the same value twice.
// With seed 2, analog index 3 holds 23 and float index 1 holds 2.25. The list may hold value types
// only, because the default branch takes whatever is left for a text.
Packed pack(const std::vector<TagRef>& tags, int seed) {
    Packed p;
    p.texts.reserve(tags.size());
    for (TagRef t : tags) {
        p.offsets.push_back(p.bytes.size());
        p.bytes.resize(p.bytes.size() + TAG_VALUE_SIZE[t.type]);
        uint8_t* slot = p.bytes.data() + p.offsets.back();
        switch (t.type) {
        case TT_DIGITAL:
        case TT_ANALOG: val_set_i16(slot, static_cast<int16_t>(seed * 10 + t.index)); break;
        case TT_FLOAT: val_set_f64(slot, seed + t.index / 4.0); break;
        case TT_LONG: val_set_i32(slot, seed * 100000 + 7); break;
        // The seed sets the length: 6 gives six letters, more than the 4 a text tag of App holds,
        // and 0 gives an empty text.
        default: p.texts.push_back(std::string(static_cast<size_t>(seed % 7), 'a' + t.index % 26)); break;
        }
    }
    // Text pointers are set once the bytes no longer move.
    size_t k = 0;
    // This pass meets the message tags in the order the first one did, so k counts texts while i
    // counts all tags: for App::all(), i of 7 and 8 take texts 0 and 1.
    for (size_t i = 0; i < tags.size(); ++i)
        if (tags[i].type == TT_MESSAGE) {
            std::string& s = p.texts[k++];
            val_set_text(p.bytes.data() + p.offsets[i], s.data(), static_cast<uint16_t>(s.size()),
                         static_cast<uint16_t>(s.size()));
        }
    return p;
}

// One App gets each step as a single call, the other as one call per entry, and the two are
// compared after every step, before the next one builds on what is stored.
TEST(ManyTags, AWriteOfManyLeavesWhatWritesOfOneEachLeave) {
    auto& server = redis_test::shared_server();
    ASSERT_TRUE(server.running()) << server.error();
    App many("MANY"), one("ONE");
    ASSERT_GE(many.other, 0);
    ASSERT_GE(one.other, 0);
    const std::vector<TagRef> all = many.all();
    // Equal refs in both Apps let one tag list and one packed buffer serve both.
    ASSERT_EQ(all, one.all());
    // Lists with tags named twice, values that change and that do not,
    // texts longer than their tag holds, forced writes.
    std::vector<TagRef> twice = all;
    // The repeats are analog 1 and text 0. They carry the value of their first entry, so the
    // second write of the tag brings nothing new.
    twice.push_back(all[1]);
    twice.push_back(all[7]);
    // The order counts, since values carry over: the second step writes what the first one stored,
    // and the fifth forces the values of the fourth again.
    const struct Step {
        std::vector<TagRef> tags;
        int seed;
        bool force;
    } steps[] = {
        {all, 1, false}, {all, 1, false}, {twice, 2, false}, {all, 6, false}, {twice, 6, true}, {all, 3, true},
    };
    for (const Step& s : steps) {
        for (App* a : {&many, &one}) {
            // Records and flags start empty in each step, so a flag seen afterwards was set by
            // this step's writes.
            a->heard.clear();
            ASSERT_EQ(a->k.redis->clear_change(a->other, all.data(), static_cast<uint16_t>(all.size())), 0);
        }
        Packed p = pack(s.tags, s.seed);
        ASSERT_EQ(many.k.redis->write_tags(many.writer, s.tags.data(), static_cast<uint16_t>(s.tags.size()),
                                           p.bytes.data(), s.force), 0);
        // Each call gets a list of one and the slot at that entry's offset, so both Apps write
        // from the same bytes.
        for (size_t i = 0; i < s.tags.size(); ++i)
            ASSERT_EQ(one.k.redis->write_tags(one.writer, &s.tags[i], 1, p.bytes.data() + p.offsets[i], s.force), 0);
        EXPECT_EQ(many.state(), one.state()) << "seed " << s.seed;
        // The order of the records is compared too: a long write must be heard in the same order
        // as the single writes.
        EXPECT_EQ(many.heard, one.heard) << "seed " << s.seed;
        // One record for each entry, whether the value changed or not: 10 for all, 12 for twice.
        EXPECT_EQ(many.heard.size(), s.tags.size());

        // Read back: one call for all, one for each.
        Packed in = pack(s.tags, 0), each = pack(s.tags, 0);
        std::vector<std::string> room(s.tags.size(), std::string(8, '\0')), room2 = room;
        for (size_t i = 0; i < s.tags.size(); ++i)
            if (s.tags[i].type == TT_MESSAGE) {
                // The slots packed with seed 0 point at empty strings, so each text entry gets 8
                // bytes of its own to be read into, enough for a tag of 4 characters.
                val_set_text(in.bytes.data() + in.offsets[i], room[i].data(), 8, 0);
                val_set_text(each.bytes.data() + each.offsets[i], room2[i].data(), 8, 0);
            }
        ASSERT_EQ(many.k.redis->read_tags(many.writer, s.tags.data(), static_cast<uint16_t>(s.tags.size()),
                                          in.bytes.data()), 0);
        for (size_t i = 0; i < s.tags.size(); ++i)
            ASSERT_EQ(one.k.redis->read_tags(one.writer, &s.tags[i], 1, each.bytes.data() + each.offsets[i]), 0);
        for (size_t i = 0; i < s.tags.size(); ++i) {
            const uint8_t* a = in.bytes.data() + in.offsets[i];
            const uint8_t* b = each.bytes.data() + each.offsets[i];
            // The two text slots point at different buffers, so memcmp would differ even for equal
            // texts; their characters are compared instead.
            if (s.tags[i].type == TT_MESSAGE)
                EXPECT_EQ(std::string(val_text(a), val_text_len(a)), std::string(val_text(b), val_text_len(b)));
            else
                EXPECT_EQ(std::memcmp(a, b, TAG_VALUE_SIZE[s.tags[i].type]), 0) << "tag " << i;
        }
    }
}

TEST(ManyTags, AListLongerThanOneRunOfCommandsIsWrittenAndReadWhole) {
    App many("LONG"), one("LONG1");
    ASSERT_GE(many.other, 0);
    constexpr uint16_t N = 2500;
    const TagRef first = many.k.redis->add_tag("W", TT_ANALOG, N);
    // The same first ref in both Apps lets the list built from one serve the other.
    ASSERT_EQ(first, one.k.redis->add_tag("W", TT_ANALOG, N));
    std::vector<TagRef> tags(N);
    for (uint16_t i = 0; i < N; ++i) tags[i] = many.at(first, i);
    std::vector<uint8_t> values(2u * N), back(2u * N);
    // Every third value is 0 and the others are their own index: entry 3 holds 0, entry 4 holds 4.
    // An analog takes 2 bytes, so entry i starts at byte 2 * i.
    for (uint16_t i = 0; i < N; ++i) val_set_i16(&values[2u * i], static_cast<int16_t>(i % 3 == 0 ? 0 : i));
    ASSERT_EQ(many.k.redis->write_tags(many.writer, tags.data(), N, values.data(), false), 0);
    for (uint16_t i = 0; i < N; ++i) ASSERT_EQ(one.k.redis->write_tags(one.writer, &tags[i], 1, &values[2u * i], false), 0);
    EXPECT_EQ(many.heard, one.heard);
    ASSERT_EQ(many.k.redis->read_tags(many.writer, tags.data(), N, back.data()), 0);
    EXPECT_EQ(back, values);
    // Entries 0 and 2499 were written as 0, and 1, 1000 and 1001 as their index, so the sample has
    // both kinds of value.
    for (uint16_t i : {uint16_t{0}, uint16_t{1}, uint16_t{1000}, uint16_t{1001}, uint16_t{N - 1}})
        EXPECT_EQ(many.k.redis->change_flag(many.other, tags[i]), one.k.redis->change_flag(one.other, tags[i])) << i;
}

// A change wait looks only at its own list, however many other tags are
// flagged for the task: it answers as the embedded kernel does.
TEST(ManyTags, AWaitAmongManyFlaggedTagsAnswersAsTheEmbeddedKernel) {
    HostKernel redis;
    std::string error;
    ASSERT_EQ(host_open_kernel(redis_test::shared_server().url(redis_test::fresh_name("FLAGS")), redis, &error), 0)
        << error;
    EmbeddedKernel embedded;
    KernelBackend* kernels[] = {redis.redis, &embedded};
    constexpr uint16_t N = 3000;
    for (KernelBackend* k : kernels) {
        // Both kernels must place the tag at index 0, because the refs below are built by hand.
        ASSERT_EQ(k == &embedded ? embedded.add_tag("W", TT_ANALOG, N) : redis.redis->add_tag("W", TT_ANALOG, N),
                  (TagRef{TT_ANALOG, 0}));
    }
    std::vector<TagRef> all(N);
    for (uint16_t i = 0; i < N; ++i) all[i] = TagRef{TT_ANALOG, i};
    // The list is out of index order, so a position cannot be mistaken for an index: position 1 is
    // index 2999.
    const TagRef list[] = {all[5], all[2999], all[40], all[7], all[1234]};
    struct Step {
        bool block;
        uint32_t pos;
    };
    // The steps run in this order on one task with no reset between them, so each starts from the
    // flags the one before left.
    const Step steps[] = {{false, 0}, {false, 2}, {true, 3}, {true, 0}, {false, 0}, {true, 4}, {false, 4}};
    std::vector<std::vector<int>> answers;
    for (KernelBackend* k : kernels) {
        const int16_t id = k->register_task("WAITER", "", "", "", "");
        ASSERT_GE(id, 0);
        ASSERT_EQ(k->clear_change(id, all.data(), N), 0);
        // Everything but two of the list's tags changed.
        std::vector<TagRef> others;
        // This flags 2998 tags, of which the list names three, at positions 1, 2 and 4.
        for (TagRef t : all)
            if (t != list[0] && t != list[3]) others.push_back(t);
        ASSERT_EQ(k->set_change(id, others.data(), static_cast<uint16_t>(others.size())), 0);
        std::vector<int> got;
        for (const Step& st : steps) {
            // The call takes the start position and returns the found one in the same variable, so
            // each step works on a copy.
            uint32_t pos = st.pos;
            TagValue v{};
            const int rc = st.block ? k->change_wait_for(id, list, 5, &pos, &v, 0) : k->change_wait(id, list, 5, &pos, &v, false);
            // A hit is kept as its position and a failure as the negated error code, so one number
            // shows which it was.
            got.push_back(rc == 0 ? static_cast<int>(pos) : -k->last_error(id));
        }
        answers.push_back(got);
    }
    // Two kernels could agree on a wrong answer, so the first one is also held to a fixed value:
    // entry 0 is not flagged, entry 1 is.
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0][0], 1);  // the first flagged entry from 0
}

TEST(ManyTags, TheFirstFaultOfALongListIsTheOneAnswered) {
    App a("FAULT");
    ASSERT_GE(a.writer, 0);
    const TagRef mbx = a.k.redis->add_tag("M", TT_MAILBOX);
    std::vector<TagRef> tags = a.all();
    // Zeros will do as values because the lists hold no text tag, whose slot would need a pointer.
    uint8_t values[64]{};
    struct Case {
        // Index 999 lies beyond the four analogs of App, while the mailbox exists but has no value
        // to write or read, hence the different error.
        TagRef bad;
        size_t at;
        int error;
    } cases[] = {
        {TagRef{TT_ANALOG, 999}, 3, KN_ERR_TAG}, {NO_TAG, 0, KN_ERR_TAG}, {mbx, 2, KN_ERR_TYPE},
    };
    for (const Case& c : cases) {
        std::vector<TagRef> list(tags.begin(), tags.begin() + 5);  // 2 bytes each
        list.insert(list.begin() + static_cast<long>(c.at), c.bad);
        if (c.bad.type != TT_MAILBOX) list.push_back(mbx);  // a later fault does not count
        EXPECT_EQ(a.k.redis->write_tags(a.writer, list.data(), static_cast<uint16_t>(list.size()), values, false), -1);
        // Asked before the read below, which fails as well and must report the same error by
        // itself.
        EXPECT_EQ(a.k.redis->last_error(a.writer), c.error);
        EXPECT_EQ(a.k.redis->read_tags(a.writer, list.data(), static_cast<uint16_t>(list.size()), values), -1);
        EXPECT_EQ(a.k.redis->last_error(a.writer), c.error);
    }
}

}  // namespace

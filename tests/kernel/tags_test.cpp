/*
 * Checks how tags are created, named, looked up and read or written, using the ready-made tags of
 * the fixture. Values travel packed in one byte buffer, at the offsets kn_tag_info reports for a
 * list of tags; kn_write_tags and kn_read_tags work on that same layout. The peek and poke helpers
 * take and give a typed value instead, so a test can write by one path and check by the other. An
 * array element is an ordinary TagRef whose index counts on from the array's first element.
 */
#include "kernel_fixture.h"

#include <atomic>
#include <cmath>
#include <thread>

using Tags = KernelTest;

TEST_P(Tags, IndicesAreConsecutivePerType) {
    EXPECT_EQ(dig, (TagRef{TT_DIGITAL, 2}));  // after TASKA_RUN and TASKB_RUN
    TagRef more = k.add_tag("MORE", TT_DIGITAL, 3);
    // DIG has four elements at indices 2 to 5, so the next digital tag starts at 6; an array uses
    // up one index per element.
    EXPECT_EQ(more, (TagRef{TT_DIGITAL, 6}));
    EXPECT_EQ(k.add_tag("F2", TT_FLOAT), (TagRef{TT_FLOAT, 1}));
    EXPECT_EQ(k.add_tag("BAD", TT_COUNT), NO_TAG);
    EXPECT_EQ(k.add_tag("ZERO", TT_ANALOG, 0), NO_TAG);
}

// Adding a name twice is harmless only with the same shape. A fifth element, another type or a
// message capacity of 11 where TXT holds 10 bytes gives NO_TAG, so a caller never gets a tag
// smaller than it asked for.
TEST_P(Tags, AddingAnExistingNameAnswersItOnlyWhenItFits) {
    EXPECT_EQ(k.add_tag("DIG", TT_DIGITAL, 4), dig);
    EXPECT_EQ(k.add_tag("DIG", TT_DIGITAL, 5), NO_TAG);
    EXPECT_EQ(k.add_tag("DIG", TT_ANALOG, 4), NO_TAG);
    EXPECT_EQ(k.add_tag("TXT", TT_MESSAGE, 1, 11), NO_TAG);
}

TEST_P(Tags, FindTagNamesAndSubscripts) {
    // Elements lie row by row: GRID[2][3] is 2 * 4 + 3 = 11 past the first, and GRID[9][3] is the
    // last at 39.
    TagRef grid = k.add_tag("GRID", TT_LONG, std::vector<uint16_t>{10, 4});
    // A dimension list of {1} makes an array of one, which accepts ONE[0]; TXT was made without
    // dimensions and refuses TXT[0].
    TagRef one = k.add_tag("ONE", TT_FLOAT, std::vector<uint16_t>{1});
    struct Case {
        const char* name;
        std::optional<TagRef> want;
    };
    // A bare array name answers its first element, but once subscripts are given there must be one
    // per dimension, so GRID[2] is refused. Names are case sensitive.
    const Case cases[] = {
        {"DIG", dig},
        {"DIG[0]", dig},
        {"DIG[3]", at(dig, 3)},
        {"DIG[4]", std::nullopt},
        {"DIG[1][0]", std::nullopt},
        {"DIG[]", std::nullopt},
        {"DIG[x]", std::nullopt},
        {"DIG[1", std::nullopt},
        {"GRID[2][3]", at(grid, 11)},
        {"GRID[9][3]", at(grid, 39)},
        {"GRID[10][0]", std::nullopt},
        {"GRID[2]", std::nullopt},
        {"TXT", txt},
        {"TXT[0]", std::nullopt},
        {"ONE[0]", one},
        {"ONE[1]", std::nullopt},
        {"[0]", std::nullopt},
        {"TASKA_MSG", TagRef{TT_MESSAGE, 0}},
        {"NOPE", std::nullopt},
        {"dig", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(k.find_tag(c.name), c.want) << c.name;
}

TEST_P(Tags, NamesAndListInCreationOrder) {
    k.add_tag("M", TT_ANALOG, std::vector<uint16_t>{2, 2});
    EXPECT_EQ(k.tag_name(at(dig, 2)), "DIG[2]");
    EXPECT_EQ(k.tag_name(flt), "FLT");
    EXPECT_EQ(k.tag_name(TagRef{TT_FLOAT, 9}), "");
    auto list = k.list_tags();
    ASSERT_GE(list.size(), 4u);
    std::vector<std::string> tail;
    for (size_t i = list.size() - 4; i < list.size(); ++i) tail.push_back(list[i].first);
    EXPECT_EQ(tail, (std::vector<std::string>{"M[0][0]", "M[0][1]", "M[1][0]", "M[1][1]"}));
    EXPECT_EQ(list.front().first, "TASKA_RUN");
    // ANA fills four analog indices and M the next four, so M[1][1], the last element created,
    // sits at ANA's index plus 7.
    EXPECT_EQ(list.back().second, (TagRef{TT_ANALOG, static_cast<uint16_t>(ana.index + 7)}));
}

TEST_P(Tags, PackedValuesRoundTrip) {
    // The slots follow each other without padding: two bytes each for DIG[1] and ANA, eight for
    // FLT, twelve for the text slot and four for LNG, 28 in all. FLT therefore starts at 4, which
    // is not a multiple of eight, and the val_ helpers are used to reach it.
    const TagRef list[] = {at(dig, 1), ana, flt, txt, lng};
    uint16_t types[5];
    uint32_t offs[5];
    ASSERT_EQ(kn_tag_info(list, 5, types, offs), 0);
    EXPECT_EQ(std::vector<uint32_t>(offs, offs + 5), (std::vector<uint32_t>{0, 2, 4, 12, 24}));
    EXPECT_EQ(std::vector<uint16_t>(types, types + 5), (std::vector<uint16_t>{0, 1, 2, 3, 4}));

    uint8_t in[28]{};
    char hello[] = "hello";
    val_set_i16(in + 0, 1);
    val_set_i16(in + 2, -1234);
    val_set_f64(in + 4, 2.5);
    // A text slot refers to a buffer outside the packed bytes. For a write the last argument gives
    // the length to send; for a read, as below, the third gives the room in the buffer.
    val_set_text(in + 12, hello, 0, 5);
    val_set_i32(in + 24, 70000);
    ASSERT_EQ(kn_write_tags(a, list, 5, in), 0);

    uint8_t out[28]{};
    char buf[16];
    // Filling the buffer with 'x' first means the string comparison below passes only if the read
    // itself puts the terminator after "hello".
    std::memset(buf, 'x', sizeof buf);
    val_set_text(out + 12, buf, sizeof buf, 0);
    ASSERT_EQ(kn_read_tags(b, list, 5, out), 0);
    EXPECT_EQ(val_i16(out + 0), 1);
    EXPECT_EQ(val_i16(out + 2), -1234);
    EXPECT_EQ(val_f64(out + 4), 2.5);
    EXPECT_EQ(val_text_len(out + 12), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(val_i32(out + 24), 70000);
}

TEST_P(Tags, TagInfoWithoutOutputsAndWithABadTag) {
    // The mailbox comes first so that its size shows in the next offset: TXT still starts at 0.
    const TagRef ok[] = {mbx, txt};
    uint32_t offs[2];
    EXPECT_EQ(kn_tag_info(ok, 2, nullptr, offs), 0);
    EXPECT_EQ(offs[1], 0u);  // a mailbox takes no value bytes
    EXPECT_EQ(kn_tag_info(ok, 2, nullptr, nullptr), 0);
    const TagRef bad[] = {dig, NO_TAG};
    EXPECT_EQ(kn_tag_info(bad, 2, nullptr, nullptr), -1);
    const TagRef beyond[] = {TagRef{TT_LONG, 1}};
    EXPECT_EQ(kn_tag_info(beyond, 1, nullptr, nullptr), -1);
    // A null list is refused as soon as the count is above zero; with a count of zero there is
    // nothing to look up and the call succeeds.
    EXPECT_EQ(kn_tag_info(nullptr, 1, nullptr, nullptr), -1);
    EXPECT_EQ(kn_tag_info(nullptr, 0, nullptr, nullptr), 0);
}

TEST_P(Tags, MessageWriteIsCutToCapacityAndStopsAtNul) {
    ASSERT_EQ(write_text(a, txt, "0123456789ABCDEF"), 0);
    EXPECT_EQ(k.peek(txt), KnValue{std::string("0123456789")});
    // Whichever ends first, the given length or a NUL, ends the text: length 5 stores "ab", length
    // 1 stores "a". A null pointer with length 0 clears the tag, and nothing of the longer text
    // before it remains.
    char embedded[] = "ab\0cd";
    uint8_t slot[12];
    val_set_text(slot, embedded, 0, 5);
    ASSERT_EQ(kn_write_tags(a, &txt, 1, slot), 0);
    EXPECT_EQ(k.peek(txt), KnValue{std::string("ab")});
    val_set_text(slot, embedded, 0, 1);
    ASSERT_EQ(kn_write_tags(a, &txt, 1, slot), 0);
    EXPECT_EQ(k.peek(txt), KnValue{std::string("a")});
    val_set_text(slot, nullptr, 0, 0);
    ASSERT_EQ(kn_write_tags(a, &txt, 1, slot), 0);
    EXPECT_EQ(k.peek(txt), KnValue{std::string()});
}

TEST_P(Tags, MessageReadFitsTheSlot) {
    ASSERT_TRUE(k.poke(txt, std::string("abcdef")));
    struct Case {
        uint16_t max;
        uint16_t len;
        const char* text;  // the buffer's first max + 1 bytes afterwards
    };
    const Case cases[] = {
        {10, 6, "abcdef\0----"},  // room: terminated
        {6, 6, "abcdef-"},        // exactly full: no NUL
        {3, 3, "abc-"},           // cut
        {0, 0, "-"},              // nothing
    };
    // Comparing max + 1 bytes takes in the one just past the allowed room, where the '-' must
    // survive. The 99 put in as length must be replaced by the number of bytes really copied.
    for (const auto& c : cases) {
        char buf[12];
        std::memset(buf, '-', sizeof buf);
        uint8_t slot[12];
        val_set_text(slot, buf, c.max, 99);
        ASSERT_EQ(kn_read_tags(a, &txt, 1, slot), 0);
        EXPECT_EQ(val_text_len(slot), c.len) << c.max;
        EXPECT_EQ(std::memcmp(buf, c.text, c.max + 1u), 0) << c.max;
    }
    uint8_t none[12];
    val_set_text(none, nullptr, 0, 7);
    ASSERT_EQ(kn_read_tags(a, &txt, 1, none), 0);
    EXPECT_EQ(val_text_len(none), 0);
}

TEST_P(Tags, PeekAndPoke) {
    EXPECT_TRUE(k.poke(ana, int16_t{-5}));
    EXPECT_TRUE(k.poke(flt, 1.25));
    EXPECT_TRUE(k.poke(lng, int32_t{-100000}));
    EXPECT_TRUE(k.poke(txt, std::string("a long text here")));
    EXPECT_EQ(k.peek(ana), KnValue{int16_t{-5}});
    EXPECT_EQ(k.peek(flt), KnValue{1.25});
    EXPECT_EQ(k.peek(lng), KnValue{int32_t{-100000}});
    EXPECT_EQ(k.peek(txt), KnValue{std::string("a long tex")});
    // A poke needs the exact value type of the tag. Nothing is converted, so an int32_t 1 is
    // refused for an analog tag although it would fit.
    EXPECT_FALSE(k.poke(ana, int32_t{1}));
    EXPECT_FALSE(k.poke(flt, int16_t{1}));
    EXPECT_FALSE(k.poke(mbx, int16_t{1}));
    EXPECT_FALSE(k.poke(NO_TAG, int16_t{1}));
    EXPECT_EQ(k.peek(mbx), std::nullopt);
    EXPECT_EQ(k.peek(TagRef{TT_ANALOG, 999}), std::nullopt);
    EXPECT_EQ(k.tag_type(txt), TT_MESSAGE);
    EXPECT_EQ(k.tag_type(NO_TAG), TAG_NONE);
}

// The writer puts the same number into both elements in one call, so a read that returns two
// different numbers has caught a write half done. Reads before the first write also agree, because
// new tags are zero.
TEST_P(Tags, AMultiTagWriteIsReadWholeOrNotAtAll) {
    const TagRef pair[] = {ana, at(ana, 3)};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        uint8_t vals[4];
        for (int16_t v = 1; v <= 300; ++v) {
            val_set_i16(vals, v);
            val_set_i16(vals + 2, v);
            ASSERT_EQ(kn_write_tags(a, pair, 2, vals), 0);
        }
        done = true;
    });
    int mixed = 0, reads = 0;
    // The second condition guarantees at least one read even when the writer finishes first.
    while (!done || reads == 0) {
        uint8_t got[4];
        ASSERT_EQ(kn_read_tags(b, pair, 2, got), 0);
        mixed += val_i16(got) != val_i16(got + 2);
        ++reads;
    }
    writer.join();
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

TEST_P(Tags, NewTagsAreZero) {
    EXPECT_EQ(k.peek(dig), KnValue{int16_t{0}});
    EXPECT_EQ(k.peek(flt), KnValue{0.0});
    EXPECT_EQ(k.peek(txt), KnValue{std::string()});
}

KERNEL_SUITE(Tags);

// The limits of both types would lose digits if a value passed through a double, and 3000000000 is
// too large for a signed 32-bit integer.
TEST_P(Tags, SixtyFourBitTagsHoldEveryValueExactly) {
    const TagRef i64 = k.add_tag("I64", TT_INT64, 2), u64 = k.add_tag("U64", TT_UINT64, 2);
    ASSERT_EQ(i64, (TagRef{TT_INT64, 0}));
    ASSERT_EQ(u64, (TagRef{TT_UINT64, 0}));
    const TagRef list[] = {i64, at(i64, 1), u64, at(u64, 1), lng};
    uint16_t types[5];
    uint32_t offs[5];
    ASSERT_EQ(kn_tag_info(list, 5, types, offs), 0);
    EXPECT_EQ(std::vector<uint32_t>(offs, offs + 5), (std::vector<uint32_t>{0, 8, 16, 24, 32}));
    uint8_t in[36]{};
    val_set_i64(in, INT64_MIN);
    val_set_i64(in + 8, INT64_MAX);
    val_set_u64(in + 16, UINT64_MAX);
    val_set_u64(in + 24, 3000000000u);
    val_set_i32(in + 32, -7);
    ASSERT_EQ(kn_write_tags(a, list, 5, in), 0);
    uint8_t out[36]{};
    ASSERT_EQ(kn_read_tags(b, list, 5, out), 0);
    EXPECT_EQ(val_i64(out), INT64_MIN);
    EXPECT_EQ(val_i64(out + 8), INT64_MAX);
    EXPECT_EQ(val_u64(out + 16), UINT64_MAX);
    EXPECT_EQ(val_u64(out + 24), 3000000000u);
    EXPECT_EQ(val_i32(out + 32), -7);

    EXPECT_EQ(k.peek(u64), KnValue{UINT64_MAX});
    EXPECT_TRUE(k.poke(i64, int64_t{-1}));
    EXPECT_EQ(k.peek(i64), KnValue{int64_t{-1}});
    // Signedness counts as part of the type: 1 fits both kinds, yet each refuses the other's.
    EXPECT_FALSE(k.poke(i64, uint64_t{1}));
    EXPECT_FALSE(k.poke(u64, int64_t{1}));
    EXPECT_EQ(k.tag_type(u64), TT_UINT64);
}

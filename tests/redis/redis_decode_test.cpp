// The checks of what the Redis kernel reads back from its server, case by
// case: what this kernel writes decodes, anything else is damaged with a
// reason, whatever the bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "redis/redis_decode.h"
#include "redis/redis_kernel.h"

namespace {

using namespace std::string_literals;

TEST(RedisDecode, Definitions) {
    struct Case {
        std::string text;
        int code;
        std::string why;  // a piece of it
        uint16_t type = 0, first = 0, capacity = 0;
        std::vector<uint16_t> dims = {};
        uint32_t count = 1;
    };
    const Case cases[] = {
        {"0 0 0 ", KN_OK, "", 0, 0, 0, {}, 1},
        {"1 3 0 2", KN_OK, "", 1, 3, 0, {2}, 2},
        {"3 7 80 10,4", KN_OK, "", 3, 7, 80, {10, 4}, 40},
        {"5 0 0 65535", KN_OK, "", 5, 0, 0, {65535}, 65535},
        {"1 65534 0 ", KN_OK, "", 1, 65534, 0, {}, 1},
        {"1 0 0 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1", KN_OK, "", 1, 0, 0, std::vector<uint16_t>(16, 1), 1},
        // What divided by zero and what would list 4.29 billion elements.
        {"1 1 0 65536,2", KN_ERR_DAMAGED, "has a dimension that is not 1 to 65535"},
        {"1 1 0 65535,65535", KN_ERR_DAMAGED, "has more than 65535 elements"},
        {"1 1 0 0", KN_ERR_DAMAGED, "has a dimension that is not 1 to 65535"},
        {"1 1 0 2,0", KN_ERR_DAMAGED, "has a dimension that is not 1 to 65535"},
        {"1 1 0 2,", KN_ERR_DAMAGED, "has a dimension"},
        {"1 1 0 ,2", KN_ERR_DAMAGED, "has a dimension"},
        {"1 1 0 2 ", KN_ERR_DAMAGED, "has a dimension"},
        {"1 1 0 -2", KN_ERR_DAMAGED, "has a dimension"},
        {"1 1 0 0000002", KN_ERR_DAMAGED, "has a dimension"},
        {"1 0 0 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1", KN_ERR_DAMAGED, "more than 16 dimensions"},
        {"1 65535 0 ", KN_ERR_DAMAGED, "reaches beyond index 65534"},
        {"1 65000 0 600", KN_ERR_DAMAGED, "reaches beyond index 65534"},
        {"1 65536 0 ", KN_ERR_DAMAGED, "no first index"},
        {"8 0 0 ", KN_ERR_DAMAGED, "no tag type of 0 to 7"},
        {"-1 0 0 ", KN_ERR_DAMAGED, "no tag type"},
        {"3 0 65536 ", KN_ERR_DAMAGED, "no capacity of 0 to 65535"},
        {"1 0 0", KN_ERR_DAMAGED, "no capacity"},
        {"1  0 0 ", KN_ERR_DAMAGED, "no first index"},
        {"", KN_ERR_DAMAGED, "no tag type"},
        {"1 0 0 2\n", KN_ERR_DAMAGED, "definition '1 0 0 2?'"},
        {"1\0 0 0 "s, KN_ERR_DAMAGED, "definition '1? 0 0 '"},
    };
    for (const auto& c : cases) {
        RedisDef d;
        std::string why;
        ASSERT_EQ(redis_decode_def("LEVEL", c.text, d, why), c.code) << c.text;
        if (c.code != KN_OK) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
            continue;
        }
        EXPECT_EQ(d.name, "LEVEL");
        EXPECT_EQ(d.type, c.type) << c.text;
        EXPECT_EQ(d.first, c.first) << c.text;
        EXPECT_EQ(d.capacity, c.capacity) << c.text;
        EXPECT_EQ(d.dims, c.dims) << c.text;
        EXPECT_EQ(d.count, c.count) << c.text;
    }
}

TEST(RedisDecode, NamesAndTexts) {
    struct Case {
        std::string name;
        bool ok;
    };
    // The longest name is 255 characters. Brackets are refused along with control characters, and
    // the s suffix keeps the zero byte, where a plain literal would end the string.
    const Case names[] = {
        {"LEVEL", true},         {"P1_MSG.x-y z", true}, {std::string(255, 'A'), true}, {"", false},
        {std::string(256, 'A'), false}, {"A[0]", false},     {"A]", false},    {"A\x1b[2J", false},
        {"A\nB", false},        {"A\x7f", false},       {"A\0B"s, false},
    };
    for (const auto& c : names) {
        std::string why;
        EXPECT_EQ(redis_check_name(c.name, why) == KN_OK, c.ok) << c.name << ": " << why;
        RedisDef d;
        // The definition itself is good, so the result hangs on the name alone: decoding must
        // refuse the same names as the check by itself.
        EXPECT_EQ(redis_decode_def(c.name, "0 0 0 ", d, why) == KN_OK, c.ok) << c.name;
        // A report never carries what could steer a terminal.
        for (char ch : why) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << why;
    }
    std::string why;
    // Brackets, refused in a name, are allowed in a text; control characters and a length of 256
    // are not.
    EXPECT_EQ(redis_check_text("a [description]", why), KN_OK);
    EXPECT_EQ(redis_check_text("bell\a", why), KN_ERR_DAMAGED);
    EXPECT_EQ(why, "text 'bell?' holds a control character");
    EXPECT_EQ(redis_check_text(std::string(256, 'x'), why), KN_ERR_DAMAGED);
    // Shown bytes are cut after 40 characters and the cut is marked with three dots.
    EXPECT_EQ(redis_shown_bytes(std::string(50, 'x')), std::string(40, 'x') + "...");
}

// Entries are taken in order and the earlier one wins: a later entry that overlaps it or repeats
// its name goes to the damaged list with a reason, and the rest still decode.
TEST(RedisDecode, TableLeavesOutEntriesThatOverlapOrRepeat) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"A", "1 0 0 4"},      // analog 0..3
        {"B", "1 4 0 "},       // analog 4
        {"C", "1 3 0 2"},      // analog 3..4: across A and B
        {"D", "0 0 0 "},       // digital 0: another type, no conflict
        {"A", "1 10 0 "},      // named twice
        {"E", "1 5 0 65536"},  // damaged
        {"F", "1 2 0 "},       // inside A
        {"G", "1 5 0 3"},      // analog 5..7
    };
    std::vector<RedisDef> defs;
    std::vector<std::pair<std::string, std::string>> damaged;
    redis_decode_table(entries, defs, damaged);
    std::vector<std::string> names;
    for (const auto& d : defs) names.push_back(d.name);
    // G gets analog 5 although the damaged E named it first, so a refused entry holds no indexes.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "D", "G"}));
    ASSERT_EQ(damaged.size(), 4u);
    // C shares index 3 with A and index 4 with B, yet the report names one tag, B.
    EXPECT_EQ(damaged[0], (std::pair<std::string, std::string>{"C", "overlaps tag B"}));
    // Index 10 is free, so the second A is refused for its name alone.
    EXPECT_EQ(damaged[1], (std::pair<std::string, std::string>{"A", "named twice in the creation order"}));
    EXPECT_EQ(damaged[2].first, "E");
    EXPECT_EQ(damaged[3], (std::pair<std::string, std::string>{"F", "overlaps tag A"}));
}

// Numbers must have the exact size of their type: a float of 4 bytes is refused although 8 pass. A
// text may be empty or up to 65535 bytes but holds no zero byte, a mailbox has no bytes at all,
// and TT_COUNT is not a type.
TEST(RedisDecode, Values) {
    struct Case {
        uint16_t type;
        std::string bytes;
        bool ok;
    };
    const Case cases[] = {
        {TT_DIGITAL, "\1\0"s, true},   {TT_DIGITAL, "\1"s, false},       {TT_ANALOG, "\1\0\0"s, false},
        {TT_ANALOG, "", false},        {TT_FLOAT, std::string(8, 'x'), true}, {TT_FLOAT, std::string(4, 'x'), false},
        {TT_LONG, "\1\2\3\4"s, true},  {TT_LONG, "\1\2"s, false},        {TT_MESSAGE, "", true},
        {TT_MESSAGE, "text", true},    {TT_MESSAGE, "te\0xt"s, false},   {TT_MESSAGE, std::string(65535, 'x'), true},
        {TT_MESSAGE, std::string(65536, 'x'), false}, {TT_MAILBOX, "", true}, {TT_MAILBOX, "x", false},
        {TT_COUNT, "", false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(redis_check_value(c.type, c.bytes, why) == KN_OK, c.ok) << c.type << " " << c.bytes.size();
    }
}

// A stored message: head words (length first, sender last), then data.
std::string message(uint16_t length, uint16_t sender, const std::string& data) {
    // The length word is written as given and not checked against data, so a test can build a head
    // that disagrees with what follows it.
    std::string s;
    // Eight words of 2 bytes, low byte first, make the 16-byte head: a length of 50 becomes the
    // bytes 0x32 0x00. The fixed numbers between length and sender differ enough for the test
    // below to notice swapped fields.
    for (uint16_t v : {length, uint16_t{1}, uint16_t{2}, uint16_t{7}, uint16_t{9}, uint16_t{1}, uint16_t{3}, sender}) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    }
    return s + data;
}

TEST(RedisDecode, Messages) {
    struct Case {
        std::string bytes;
        const char* why;  // "" for a sound one
    };
    // In the last row 65536 bytes of data follow a length word of 0. Cut to 16 bits the two would
    // match, so the size has to be compared at full width; the reported 65552 is the data plus the
    // head.
    const Case cases[] = {
        {message(0, 4, ""), ""},
        {message(3, 4, "abc"), ""},
        {message(65535, 4, std::string(65535, 'd')), ""},
        {"", "a message of 0 bytes, shorter than its 16-byte head"},
        {"abc", "a message of 3 bytes, shorter than its 16-byte head"},
        {message(0, 4, "").substr(0, 15), "shorter than its 16-byte head"},
        {message(50, 4, "xy"), "a message whose head says 50 bytes of data, not 2"},
        {message(1, 4, "xy"), "head says 1 bytes of data, not 2"},
        {message(0, 4, std::string(65536, 'd')), "a message of 65552 bytes"},
    };
    for (const auto& c : cases) {
        MbxMessage m{};
        std::string_view data;
        std::string why;
        const bool sound = *c.why == '\0';
        ASSERT_EQ(redis_decode_message(c.bytes, m, data, why) == KN_OK, sound) << c.bytes.size() << ": " << why;
        MbxMessage h{};
        std::string hwhy;
        // The head decoder sees at most 16 bytes and is told the full size, and it must reach the
        // same verdict as the decoder of the whole message. For shorter input, substr from 0 gives
        // what there is.
        EXPECT_EQ(redis_decode_head(std::string_view(c.bytes).substr(0, 16), c.bytes.size(), h, hwhy) == KN_OK, sound);
        if (!sound) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            continue;
        }
        // Both the length word and the returned data must cover what follows the 16-byte head.
        EXPECT_EQ(m.length, c.bytes.size() - 16);
        EXPECT_EQ(data.size(), c.bytes.size() - 16);
        EXPECT_EQ(m.reserved1, 1);
        EXPECT_EQ(m.reserved2, 2);
        EXPECT_EQ(m.type, 7);
        EXPECT_EQ(m.origin, 9);
        // The tag is made from two words of the head, type 1 and then index 3.
        EXPECT_EQ(m.tag, (TagRef{1, 3}));
        EXPECT_EQ(m.sender, 4);
        EXPECT_EQ(h.length, m.length);
    }
}

// A registration is a task id in text and a name; both must hold for it to decode.
TEST(RedisDecode, Registrations) {
    struct Case {
        std::string id, name;
        int16_t want;  // -1: damaged
    };
    // Ids 0 and 63 are taken and 64 is not. An id has one spelling, so 01 is refused rather than
    // read as 1, and the name may be neither empty nor carry control characters.
    const Case cases[] = {
        {"0", "TESMORA", 0}, {"63", "PLC1", 63}, {"64", "PLC1", -1}, {"-1", "PLC1", -1}, {"01", "PLC1", -1},
        {"", "PLC1", -1},    {"x", "PLC1", -1},  {"1", "", -1},      {"1", "A\x1b]0;x\a", -1},
    };
    for (const auto& c : cases) {
        int16_t id = -1;
        std::string why;
        const int r = redis_decode_task(c.id, c.name, REDIS_MAX_TASKS, id, why);
        EXPECT_EQ(r == KN_OK, c.want >= 0) << c.id << " " << why;
        // The id is compared only after a success; what a refusal leaves in it is not laid down
        // here.
        if (c.want >= 0) {
            EXPECT_EQ(id, c.want);
        }
    }
}

TEST(RedisDecode, ChangeMessages) {
    struct Case {
        std::string text;
        std::string why;  // empty: sound; otherwise a piece of it
        int16_t writer = -1;
        std::string name = {};
        std::vector<std::pair<uint32_t, std::string>> writes = {};  // type * 65536 + index (+ 1 << 20: changed), bytes
    };
    const uint32_t CHANGED = 1u << 20;
    const Case cases[] = {
        {"h:1:a 3 4 PLC1 65536 2 \x05\x00"s, "", 3, "PLC1", {{CHANGED | 65536, "\x05\x00"s}}},
        {"h:1:a -1 0  -65537 2 ab", "", -1, "", {{65536, "ab"}}},
        {"h:1:a 2 7 CONSOLE 196608 5 a b c 131073 8 12345678", "", 2, "CONSOLE",
         {{CHANGED | 196608, "a b c"}, {CHANGED | 131073, "12345678"}}},
        {"h:1:a 0 7 TESMORA 327680 1 3", "", 0, "TESMORA", {{CHANGED | 327680, "3"}}},
        {"h:1:a 5 4 PLC1", "", 5, "PLC1"},
        {"garbage", "with no writer"},
        {"X 99999 1,2 N", "writer is not -1 to 63"},
        {"X 64 0 ", "writer is not -1 to 63"},
        {"X 1,2 0 ", "writer is not -1 to 63"},
        {"X 3 9 PLC1", "name is not as long as it says"},
        {"X 3 1,2 N", "name is not as long as it says"},
        {"X 3 4 PL\x1b" "C", "holds a character a name cannot"},
        {"X 3 4 PLC1 65536 3 \x05\x00"s, "value is not as long as it says"},
        {"X 3 4 PLC1 65536 2 \x05\x00 "s, "value is not as long as it says"},
        {"X 3 4 PLC1 65536", "a write of no tag"},
        {"X 3 4 PLC1 524288 2 ab", "a write of no tag"},
        {"X 3 4 PLC1 -524289 2 ab", "a write of no tag"},
        {"X 3 4 PLC1 131071 2 ab", "a write of no tag"},
        {"X 3 4 PLC1 65536 1 \x05", "a value of 1 bytes, not 2"},
        {"X 3 4 PLC1 196608 2 a\0"s, "a message that holds a NUL"},
        {"X 3 4 PLC1 327680 1 x", "mailbox count that is not a number"},
    };
    for (const auto& c : cases) {
        RedisChange got;
        std::string why;
        const int r = redis_decode_change(c.text, REDIS_MAX_TASKS, got, why);
        const std::string shown = redis_shown_bytes(c.text);
        if (!c.why.empty()) {
            EXPECT_EQ(r, KN_ERR_DAMAGED) << shown;
            EXPECT_NE(why.find(c.why), std::string::npos) << shown << ": " << why;
            continue;
        }
        ASSERT_EQ(r, KN_OK) << shown << ": " << why;
        EXPECT_EQ(got.sender, "h:1:a");
        EXPECT_EQ(got.writer, c.writer) << shown;
        EXPECT_EQ(got.name, c.name) << shown;
        ASSERT_EQ(got.writes.size(), c.writes.size()) << shown;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            const auto& [m, bytes] = c.writes[i];
            EXPECT_EQ(got.writes[i].changed, (m & CHANGED) != 0) << shown;
            EXPECT_EQ(got.writes[i].tag.type, (m & ~CHANGED) >> 16) << shown;
            EXPECT_EQ(got.writes[i].tag.index, m & 0xFFFF) << shown;
            EXPECT_EQ(got.writes[i].bytes, bytes) << shown;
        }
    }
}

// Each refused form carries the same made-up word, in a query, a fragment, a user part, a port or
// a scheme, so one search of the error text shows whether any of it was repeated.
TEST(RedisUrl, NoFormThatCanCarryASecretIsTakenOrRepeated) {
    const char* refused[] = {
        "redis://host/PLANT?password=hunter2",
        "redis://host:6379/PLANT#hunter2",
        "redis://hunter2@host/PLANT",
        "redis://:hunter2@host/PLANT",
        "redis://user:hunter2@[::1]:7000/PLANT",
        "redis://user%3Ahunter2%40host/PLANT",
        "redis://host;password=hunter2/PLANT",
        "redis://host:hunter2/PLANT",
        "unix:user:hunter2@/run/redis.sock/PLANT",
        "unix:/run/redis.sock/PLANT?password=hunter2",
        "unix:/run/redis.sock/PLANT#hunter2",
        "hunter2@host/PLANT",
        "user:hunter2@host/PLANT",
        "redis+hunter2@x:/PLANT",
    };
    for (const char* url : refused) {
        // A fresh target and error for each form, so no message left by an earlier one can satisfy
        // the checks below.
        RedisTarget t;
        std::string error;
        EXPECT_FALSE(redis_parse_url(url, t, &error)) << url;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << url << ": " << error;
        // An empty error would pass the search above, so the refusal must also say something.
        EXPECT_FALSE(error.empty()) << url;
    }
    // Sockets and hosts that only look odd are still taken.
    RedisTarget t;
    std::string error;
    // Underscore, dot and hyphen in a host name are no reason to refuse it.
    EXPECT_TRUE(redis_parse_url("redis://redis_1.plant-net:6380/PLANT", t, &error)) << error;
    // A colon inside a directory name of a socket path is not taken for a user and password.
    EXPECT_TRUE(redis_parse_url("unix:/run/tesmora:1/redis.sock/PLANT", t, &error)) << error;
    // The path ends at the socket file: the last segment, PLANT, is split off and the colon stays.
    EXPECT_EQ(t.path, "/run/tesmora:1/redis.sock");
}

}  // namespace

namespace {

// The block counts of counts:ID: what the kernel writes comes back, a line
// that is not of that form or out of range is left out, the others stay.
TEST(RedisDecode, BlockCounts) {
    KnBlockCounts a{}, b{};
    std::strcpy(a.name, "BLK IN");
    a.count[KN_COUNT_READS] = 4294967295u;
    a.last_ms[KN_COUNT_READS] = 1797788956399;
    a.last_status = -32768;
    std::strcpy(b.name, "B");
    b.last_status = 469;
    const std::string text = redis_counts_text({a, b});
    auto back = redis_decode_counts(text);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_STREQ(back[0].name, "BLK IN");
    EXPECT_EQ(back[0].count[KN_COUNT_READS], 4294967295u);
    EXPECT_EQ(back[0].last_ms[KN_COUNT_READS], 1797788956399);
    EXPECT_EQ(back[0].last_status, -32768);
    EXPECT_EQ(back[1].last_status, 469);

    const std::string good = "OK\t1 2 3 4 5 6 7 8 9 10 11 12 0\n";
    const std::string bad[] = {
        "no tab 1 2 3 4 5 6 7 8 9 10 11 12 0\n",
        "SHORT\t1 2 3\n",
        "NEG\t-1 2 3 4 5 6 7 8 9 10 11 12 0\n",
        "BIG\t4294967296 2 3 4 5 6 7 8 9 10 11 12 0\n",
        "TIME\t1 2 3 4 5 6 -7 8 9 10 11 12 0\n",
        "STATUS\t1 2 3 4 5 6 7 8 9 10 11 12 40000\n",
        "WORDS\ta b c d e f g h i j k l m\n",
        std::string(300, 'x') + "\t1 2 3 4 5 6 7 8 9 10 11 12 0\n",
    };
    for (const std::string& line : bad) {
        auto got = redis_decode_counts(line + good);
        ASSERT_LE(got.size(), 2u) << line;
        EXPECT_STREQ(got.back().name, "OK") << line;
        if (line.size() > 200) {
            // An overlong name is cut to the record's field, not taken whole.
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(std::strlen(got[0].name), sizeof got[0].name - 1);
        } else {
            EXPECT_EQ(got.size(), 1u) << line;
        }
    }
    EXPECT_TRUE(redis_decode_counts("").empty());
}

}  // namespace

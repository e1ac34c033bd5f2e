// Tag names to tag references through the object table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "config/ct.h"
#include "describe/ct_writer.h"
#include "config/obj.h"
#include "ct_files.h"

namespace {

// Each test gets its own temporary directory, and FLAPP points at it while the test runs. The
// lookups are given no path, so they find the object table written under ct/ only through this
// variable. A test that writes no table sees a missing file.
class ObjTable : public ::testing::Test {
protected:
    void SetUp() override { setenv("FLAPP", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("FLAPP"); }

    // Stores the tables exactly as given, so a test can supply unsorted names, foreign record
    // lengths or no tables at all. Tests that want a well-formed file go through write_objects
    // instead.
    void write_tables(const std::vector<CtTable>& tables, int format = 3) {
        dir.write("ct/object.ct", ct_write_bytes(tables, format));
    }
    // obj_build_tables sorts the records by name and throws on duplicates, so callers may list
    // them in any order but must keep the names distinct.
    void write_objects(const std::vector<ObjRecord>& records, size_t per_table = 0) {
        write_tables(obj_build_tables(records, per_table));
    }
    // Any nonzero return becomes nullopt, so the tests cannot tell one kind of failed lookup from
    // another. The tag starts as 0xEEEE, which no test expects, so a call that reported success
    // without storing a tag would fail the comparison.
    static std::optional<TagRef> lookup(const char* name) {
        TagRef t{0xEEEE, 0xEEEE};
        if (obj_lookup_tag(name, &t) != 0) return std::nullopt;
        return t;
    }

    TempDir dir;
};

// Fields are the name, the declared dimensions, the tag of the first element and the text
// capacity. ARR.FIELD has a record of its own with its own dimensions, so ARR[2].FIELD is checked
// against [5] and not against the [10][4] of ARR.
const std::vector<ObjRecord> PLANT = {
    {"TANK1", "", {1, 5}, 0},
    {"NODE2:TANK1", "", {1, 9}, 0},
    {"REC.FIELD", "", {2, 3}, 0},
    {"ARR", "[10][4]", {1, 100}, 0},
    {"ARR.FIELD", "[5]", {3, 50}, 80},
    {"VEC", "[10]", {4, 0}, 0},
    {"$SYS@1_X", "", {0, 7}, 0},
};

TEST_F(ObjTable, Lookups) {
    write_objects(PLANT);
    struct Case {
        const char* name;
        std::optional<TagRef> expected;
    };
    // The element number is added to the index in the record. ARR[2][3] is element 2 * 4 + 3 = 11,
    // so index 100 becomes 111, and the last element ARR[9][3] is 39, giving 139. ARR[2].FIELD
    // gives 50 + 2 = 52.
    const Case cases[] = {
        {"TANK1", TagRef{1, 5}},
        {"NODE2:TANK1", TagRef{1, 9}},
        {"REC.FIELD", TagRef{2, 3}},
        {"$SYS@1_X", TagRef{0, 7}},
        {"ARR[2][3]", TagRef{1, 111}},
        {"ARR[0][0]", TagRef{1, 100}},
        {"ARR[9][3]", TagRef{1, 139}},
        {"ARR[2].FIELD", TagRef{3, 52}},
        {"VEC[9]", TagRef{4, 9}},
        {"ARR[10][0]", std::nullopt},  // subscript not below its size
        {"ARR[0][4]", std::nullopt},
        {"ARR[2]", std::nullopt},      // one subscript for two dimensions
        {"ARR[1][1][1]", std::nullopt},
        {"ARR", std::nullopt},         // an array needs subscripts
        {"TANK1[0]", std::nullopt},    // not an array
        {"TANK2", std::nullopt},
        {"NODE2:TANK2", std::nullopt},
        {"tank1", std::nullopt},       // names compare as bytes
        {"ZZZ", std::nullopt},         // greater than every name
        {"!", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TagRef> got = lookup(c.name);
        // This has to be an ASSERT: it ends the test on a mismatch, so that c.expected is known to
        // hold a value when it is dereferenced below.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

TEST_F(ObjTable, EveryNameFoundOverSeveralTables) {
    std::vector<ObjRecord> records;
    // The number is padded to two digits so that byte order equals numeric order, and the index in
    // the tag identifies the record that was found.
    for (int i = 0; i < 23; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "T%02d", i);
        records.push_back({name, "", {1, static_cast<uint16_t>(i)}, 0});
    }
    // The sizes cover one record per table, uneven splits such as 23 records at 5 per table, an
    // exact fit at 23, and a limit larger than the whole set.
    for (size_t per_table : {1u, 2u, 3u, 5u, 23u, 100u}) {
        SCOPED_TRACE(per_table);
        write_objects(records, per_table);
        for (const ObjRecord& r : records) {
            std::optional<TagRef> got = lookup(r.name.c_str());
            ASSERT_TRUE(got) << r.name;
            EXPECT_EQ(*got, r.tag);
        }
        EXPECT_FALSE(lookup("T005"));  // between T00 and T01
        // T99 sorts after every record and A below sorts before every record, so both ends of the
        // search are tried for each split.
        EXPECT_FALSE(lookup("T99"));
        EXPECT_FALSE(lookup("A"));
    }
}

// Unlike obj_build_tables, this keeps the names in the order given, which lets a test build tables
// that are out of order. Indexes count up from first_index, so the third name of a table starting
// at 0 has tag {1, 2}. An empty list still gives a table with the right record length.
CtTable object_table(std::initializer_list<const char*> names, uint16_t first_index) {
    CtTable t;
    t.record_len = OBJ_RECORD_LEN;
    uint16_t index = first_index;
    for (const char* n : names) t.add_record(obj_encode_record({n, "", {1, index++}, 0}));
    return t;
}

TEST_F(ObjTable, LastRecordOfATableIsCheckedFirst) {
    // The first records of table 0 are out of order: only the check of the
    // last record, before any bisection, can find M.
    write_tables({object_table({"Z", "Y", "M"}, 0), object_table({"N", "O"}, 10)});
    EXPECT_EQ(lookup("M"), (TagRef{1, 2}));
    EXPECT_EQ(lookup("O"), (TagRef{1, 11}));
    // N is greater than M, the last name of table 0, so the search moves on to table 1, where N is
    // the first record with index 10.
    EXPECT_EQ(lookup("N"), (TagRef{1, 10}));
}

TEST_F(ObjTable, SearchStaysInTheFirstTableWhoseLastNameIsGreater) {
    // A is in table 1, but table 0 ends with a greater name, so the search
    // ends there.
    write_tables({object_table({"B", "D"}, 0), object_table({"A", "E"}, 10)});
    EXPECT_FALSE(lookup("A"));
    EXPECT_FALSE(lookup("C"));
    // E is greater than D, the last name of table 0, so only this lookup goes on to table 1. Its
    // index is 10 + 1.
    EXPECT_EQ(lookup("E"), (TagRef{1, 11}));
    EXPECT_EQ(lookup("B"), (TagRef{1, 0}));
}

// A table without records has no last name to compare with, and the search stops there instead of
// going on to table 1, where A is stored.
TEST_F(ObjTable, EmptyTableEndsTheSearch) {
    write_tables({object_table({}, 0), object_table({"A"}, 0)});
    EXPECT_FALSE(lookup("A"));
}

// A name of 32 characters fills its field and leaves no room for a terminating NUL, so the
// comparison has to stop at the field's end by itself. The name with 31 characters differs only in
// the last byte and must not match as a prefix.
TEST_F(ObjTable, FullNameFieldComparesOnThirtyTwoBytes) {
    std::string full(32, 'N');
    write_objects({{full, "", {2, 1}, 0}});
    EXPECT_EQ(lookup(full.c_str()), (TagRef{2, 1}));
    EXPECT_FALSE(lookup(std::string(31, 'N').c_str()));
}

TEST_F(ObjTable, TableOpenFailures) {
    // The same CtFile is used for all the opens below, so a failed open must leave it closed, with
    // a null state, before the next one.
    CtFile f{};
    EXPECT_EQ(obj_open_table(&f), CT_ERR_OPEN);  // no file
    EXPECT_FALSE(lookup("TANK1"));

    CtTable wrong;
    wrong.record_len = 160;
    write_tables({wrong});
    EXPECT_EQ(obj_open_table(&f), CT_ERR_RANGE);
    EXPECT_EQ(f.state, nullptr);  // closed again

    // A valid file without any table has its own error code, distinct from a missing file and from
    // a wrong record length.
    write_tables({}, 2);
    EXPECT_EQ(obj_open_table(&f), CT_ERR_NO_TABLE);
    EXPECT_EQ(f.state, nullptr);

    write_objects(PLANT);
    // Only a successful open leaves the file open, and the caller then has to close it.
    ASSERT_EQ(obj_open_table(&f), CT_OK);
    EXPECT_EQ(ct_close(&f), CT_OK);
}

// The record length is checked again when the search enters a later table. A is found in table 0
// without reaching the second one, while B is greater than A and runs into the table with 200-byte
// records, which ends the lookup as a failure.
TEST_F(ObjTable, LaterTableOfAnotherLayoutIsRefused) {
    CtTable other;
    other.record_len = 200;
    other.add_record(std::vector<uint8_t>(200, 'Z'));
    write_tables({object_table({"A"}, 0), other});
    EXPECT_EQ(lookup("A"), (TagRef{1, 0}));
    EXPECT_FALSE(lookup("B"));
}

// The text has the form node:name[subscripts].member, where only the name is required. Parts that
// are absent come back as empty strings, and the subscripts keep their brackets. The caller must
// set the valid mark before the call.
TEST(ObjParse, Names) {
    struct Case {
        const char* text;
        const char* node;
        const char* name;
        const char* dims;
        const char* member;
    };
    const Case cases[] = {
        {"TANK1", "", "TANK1", "", ""},
        {"NODE2:TANK1", "NODE2", "TANK1", "", ""},
        {"REC.FIELD", "", "REC", "", "FIELD"},
        {"ARR[2][3]", "", "ARR", "[2][3]", ""},
        {"ARR[2].FIELD", "", "ARR", "[2]", "FIELD"},
        {"N:ARR[0].M", "N", "ARR", "[0]", "M"},
        {"_@$:_a$@", "_@$", "_a$@", "", ""},
        {"ARR[65533]", "", "ARR", "[65533]", ""},
        {"NODE1234:X", "NODE1234", "X", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TagNameParts p{};
        p.valid = OBJ_PARTS_VALID;
        ASSERT_EQ(obj_parse_name(&p, c.text), 0);
        EXPECT_STREQ(p.node, c.node);
        EXPECT_STREQ(p.name, c.name);
        EXPECT_STREQ(p.dims, c.dims);
        EXPECT_STREQ(p.member, c.member);
    }
}

// Limits are tested from both sides together with the Names test: a node of 8 characters passes
// and 9 fail, subscript 65533 passes and 65534 fails. ARR[300][300] is refused although each
// subscript alone is in range.
TEST(ObjParse, Failures) {
    const std::string longest_key(32, 'K');
    const std::string name49(49, 'A');
    const std::string key33 = "NODE:" + std::string(25, 'K') + ".MM";  // 33 characters
    const std::string* long_texts[] = {&name49, &key33};
    const char* cases[] = {
        "",            "[3]",         ":TANK1",       "A:B:C",       "TANK1.",
        "A.B.C",       "1TANK",       "TANK-1",       "TANK 1",      "N:",
        "1N:X",        "NODE12345:X", "A.1B",         "A.B[2]",      "ARR[1]:X",
        "ARR[",        "ARR[]",       "ARR[a]",       "ARR[2]X",     "ARR[2]]",
        "ARR[2][",     "ARR[-1]",     "ARR[65534]",   "ARR[300][300]",
        "ARR[1][1][1][1][1][1]",       // subscript text of 18 characters
        "REC.MEMBER_OF_17_CHAR",       // member of 17 characters
        ".M",          "A..B",        "A[1].",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        TagNameParts p{};
        p.valid = OBJ_PARTS_VALID;
        EXPECT_EQ(obj_parse_name(&p, text), -1);
    }
    for (const std::string* text : long_texts) {
        SCOPED_TRACE(*text);
        TagNameParts p{};
        p.valid = OBJ_PARTS_VALID;
        EXPECT_EQ(obj_parse_name(&p, text->c_str()), -1);
    }
    TagNameParts p{};
    p.valid = OBJ_PARTS_VALID;
    EXPECT_EQ(obj_parse_name(&p, longest_key.c_str()), 0);
    // The node, its colon and the member with its dot all count towards the limit of 32: 2 + 28 +
    // 2 characters just fit.
    EXPECT_EQ(obj_parse_name(&p, ("N:" + std::string(28, 'K') + ".M").c_str()), 0);  // 32
    // Records without the validity mark are refused.
    TagNameParts stale{};
    EXPECT_EQ(obj_parse_name(&stale, "TANK1"), -1);
    EXPECT_EQ(obj_parse_name(nullptr, "TANK1"), -1);
    EXPECT_EQ(obj_parse_name(&p, nullptr), -1);
}

TEST(ObjParse, LongNameFailsEvenWhenItsKeyWouldFit) {
    // 49 characters of which the key is short: refused before parsing.
    std::string text = "A[1][1][1][1][1]" + std::string(33, ' ');
    TagNameParts p{};
    p.valid = OBJ_PARTS_VALID;
    EXPECT_EQ(obj_parse_name(&p, text.c_str()), -1);
}

// Each subscript is multiplied by the product of the sizes to its right. [1][2][3] in [2][3][4]
// gives 1 * 12 + 2 * 4 + 3 = 23. The number of subscripts must equal the number of dimensions, and
// two empty strings mean a scalar with offset 0.
TEST(ObjElementOffset, RowMajorFromTheRight) {
    struct Case {
        const char* dims;
        const char* object_dims;
        int expected;  // -1 = fails
    };
    const Case cases[] = {
        {"", "", 0},
        {"", "[10]", -1},
        {"[0]", "", -1},
        {"[2][3]", "[10][4]", 11},
        {"[9][3]", "[10][4]", 39},
        {"[10][0]", "[10][4]", -1},
        {"[0][4]", "[10][4]", -1},
        {"[2]", "[10][4]", -1},
        {"[1][2][3]", "[2][3][4]", 1 * 12 + 2 * 4 + 3},
        {"[65533]", "[65534]", 65533},
        {"[0]", "[65535]", -1},          // declared size above the limit
        {"[1][0]", "[2][65534]", 65534},
        {"[1][1]", "[2][65534]", -1},    // element number passes 65534
        {"[0][5]", "[70000][10]", -1},   // first size too large even for subscript 0
        {"[3]", "[4", -1},               // malformed declaration
        {"[3]", "[x]", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dims) + " in " + c.object_dims);
        // The start value matches no expected offset, so a success that stores nothing is noticed.
        uint16_t off = 0xEEEE;
        int r = obj_element_offset(c.dims, c.object_dims, &off);
        if (c.expected < 0) {
            EXPECT_EQ(r, -1);
        } else {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(off, c.expected);
        }
    }
}

TEST(ObjRecordLayout, EncodeAndDecode) {
    // The index 0x0132 has two different bytes, so the checks at 168 and 169 show that the low
    // byte is stored first.
    std::vector<uint8_t> b = obj_encode_record({"ARR.FIELD", "[5]", {3, 0x0132}, 80});
    ASSERT_EQ(b.size(), OBJ_RECORD_LEN);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "ARR.FIELD");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 140)), "[5]");
    EXPECT_EQ(b[166], 3);
    EXPECT_EQ(b[168], 0x32);
    EXPECT_EQ(b[169], 0x01);
    EXPECT_EQ(b[32], 80);
    ObjRecord r = obj_decode_record(b.data());
    EXPECT_EQ(r.name, "ARR.FIELD");
    EXPECT_EQ(r.dims, "[5]");
    EXPECT_EQ(r.tag, (TagRef{3, 0x0132}));
    EXPECT_EQ(r.text_capacity, 80);
    EXPECT_THROW(obj_encode_record({std::string(33, 'A'), "", {}, 0}), CtWriteError);
    // The dimensions start at byte 140 and the tag at 166, so 26 characters would fill the field
    // and leave no NUL.
    EXPECT_THROW(obj_encode_record({"A", std::string(26, '1'), {}, 0}), CtWriteError);
    EXPECT_THROW(obj_build_tables({{"A", "", {}, 0}, {"A", "", {}, 0}}), CtWriteError);
}

// Names sort as unsigned bytes: capitals come before small letters, and the name starting with
// 0xC3 comes last, where a signed comparison would put it first. Five records at two per table
// need three tables.
TEST(ObjRecordLayout, TablesSortedAndSpread) {
    std::vector<ObjRecord> recs = {{"b", "", {}, 0}, {"C", "", {}, 0}, {"a", "", {}, 0},
                                   {"\xC3\x84", "", {}, 0}, {"B", "", {}, 0}};
    std::vector<CtTable> tables = obj_build_tables(recs, 2);
    ASSERT_EQ(tables.size(), 3u);
    std::vector<std::string> order;
    for (const CtTable& t : tables) {
        EXPECT_EQ(t.record_len, OBJ_RECORD_LEN);
        for (uint32_t k = 0; k < t.record_count(); ++k)
            order.push_back(obj_decode_record(t.records.data() + k * OBJ_RECORD_LEN).name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "a", "b", "\xC3\x84"}));
    // No records still give one table, so the file has a table that can be opened.
    EXPECT_EQ(obj_build_tables({}, 5).size(), 1u);
}

}  // namespace

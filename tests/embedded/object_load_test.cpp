// The embedded kernel creates an application's tags from its object table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ct.h"
#include "config/ct_files.h"
#include "describe/ct_writer.h"
#include "embedded/embedded.h"

namespace {

// Tags as tesmora-ct numbers them: per type in declaration order, arrays on
// consecutive indices.
const std::vector<ObjRecord> APP = {
    {"MBX", "", {TT_MAILBOX, 0}, 0},
    {"RUN", "", {TT_DIGITAL, 0}, 0},
    {"BITS", "[3]", {TT_DIGITAL, 1}, 0},
    {"LAST", "", {TT_DIGITAL, 4}, 0},
    {"LEVEL", "[2][3]", {TT_ANALOG, 0}, 0},
    {"TEMP", "", {TT_FLOAT, 0}, 0},
    {"NOTE", "", {TT_MESSAGE, 0}, 40},
    {"OLD", "", {TT_MESSAGE, 1}, 0},  // no capacity recorded: the default
    {"N2:REC.F", "", {TT_LONG, 0}, 0},
};

class ObjectLoad : public ::testing::Test {
protected:
    // Returns the path of the written file. Each call uses the same path, so a table has to be
    // loaded before the next one is written.
    std::string write(const std::vector<ObjRecord>& records, size_t per_table = 0, int format = 3) {
        return dir.write("ct/object.ct", ct_write_bytes(obj_build_tables(records, per_table), format));
    }
    // Takes finished tables instead of records, for table headers that the records alone would not
    // produce.
    std::string write_tables(const std::vector<CtTable>& tables) {
        return dir.write("ct/object.ct", ct_write_bytes(tables));
    }
    TempDir dir;
    EmbeddedKernel k;
};

TEST_F(ObjectLoad, EveryTagGetsItsRecordedReference) {
    // The same records are written in two ways, with the default split in format 3 and with
    // per_table 2 in format 2. Both must give the same references.
    for (size_t per_table : {0u, 2u}) {
        SCOPED_TRACE(per_table);
        // Each pass needs an empty kernel: tags left by the first pass would satisfy the lookups
        // of the second.
        EmbeddedKernel kernel;
        ASSERT_EQ(kernel.load_object_table(write(APP, per_table, per_table ? 2 : 3)), 0);
        // An element's index is the array's first index plus its position, with the last dimension
        // running fastest. BITS starts at 1, so BITS[2] is 3 and LAST follows at 4; LEVEL[1][2] is
        // 1 * 3 + 2 = 5.
        const std::pair<const char*, TagRef> cases[] = {
            {"MBX", {TT_MAILBOX, 0}},   {"RUN", {TT_DIGITAL, 0}},     {"BITS[0]", {TT_DIGITAL, 1}},
            {"BITS[2]", {TT_DIGITAL, 3}}, {"LAST", {TT_DIGITAL, 4}},  {"LEVEL[0][0]", {TT_ANALOG, 0}},
            {"LEVEL[1][2]", {TT_ANALOG, 5}}, {"TEMP", {TT_FLOAT, 0}}, {"NOTE", {TT_MESSAGE, 0}},
            {"OLD", {TT_MESSAGE, 1}},   {"N2:REC.F", {TT_LONG, 0}},
        };
        for (const auto& [name, tag] : cases) {
            auto got = kernel.find_tag(name);
            ASSERT_TRUE(got) << name;
            EXPECT_EQ(*got, tag) << name;
            EXPECT_EQ(kernel.tag_type(tag), tag.type) << name;
        }
        // The terms follow the order of APP, with the two messages taken together, and make 16. An
        // array counts by its elements: 3 for BITS and 2 * 3 for LEVEL.
        EXPECT_EQ(kernel.list_tags().size(), 1u + 1 + 3 + 1 + 6 + 1 + 2 + 1);
        // The first dimension is 2, so its indices end at 1.
        EXPECT_FALSE(kernel.find_tag("LEVEL[2][0]"));
    }
}

TEST_F(ObjectLoad, MessageCapacityComesFromTheRecord) {
    ASSERT_EQ(k.load_object_table(write(APP)), 0);
    // Longer than both capacities, so the length read back is the capacity itself: 40 as recorded,
    // and 255 where the record holds 0. The write succeeds and the text is cut.
    const std::string long_text(300, 'x');
    ASSERT_TRUE(k.poke(TagRef{TT_MESSAGE, 0}, long_text));
    EXPECT_EQ(std::get<std::string>(*k.peek(TagRef{TT_MESSAGE, 0})).size(), 40u);
    ASSERT_TRUE(k.poke(TagRef{TT_MESSAGE, 1}, long_text));
    EXPECT_EQ(std::get<std::string>(*k.peek(TagRef{TT_MESSAGE, 1})).size(), 255u);
}

TEST_F(ObjectLoad, LoadingTheSameTableAgainChangesNothing) {
    std::string path = write(APP);
    ASSERT_EQ(k.load_object_table(path), 0);
    size_t n = k.list_tags().size();
    EXPECT_EQ(k.load_object_table(path), 0);
    EXPECT_EQ(k.list_tags().size(), n);
}

TEST_F(ObjectLoad, RecordsThatDoNotFitTheKernel) {
    struct Case {
        const char* what;
        std::vector<ObjRecord> records;
    };
    // The indices of a type must follow on without gap or overlap. In the first case analog 1 is
    // missing; in the second A takes 0 and 1, and B claims 1 again. Types and dimensions that name
    // no real tag end with the same code.
    const Case cases[] = {
        {"index gap", {{"A", "", {TT_ANALOG, 0}, 0}, {"B", "", {TT_ANALOG, 2}, 0}}},
        {"shared index", {{"A", "[2]", {TT_ANALOG, 0}, 0}, {"B", "", {TT_ANALOG, 1}, 0}}},
        {"unknown type", {{"A", "", {TT_COUNT, 0}, 0}}},
        {"no tag", {{"A", "", {TAG_NONE, 0}, 0}}},
        {"bad dims", {{"A", "[2", {TT_ANALOG, 0}, 0}}},
        {"zero dim", {{"A", "[0]", {TT_ANALOG, 0}, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new kernel for each case, so a refusal can come only from the case's own records.
        EmbeddedKernel kernel;
        EXPECT_EQ(kernel.load_object_table(write(c.records)), EMBEDDED_OBJ_ERR_TAG);
    }
    // The kernel already numbered tags of that type itself.
    k.add_tag("EARLIER", TT_DIGITAL);
    EXPECT_EQ(k.load_object_table(write(APP)), EMBEDDED_OBJ_ERR_TAG);
}

TEST_F(ObjectLoad, FileProblemsGiveReaderCodes) {
    EXPECT_EQ(k.load_object_table(dir.file("none.ct")), CT_ERR_OPEN);
    dir.write("bad.ct", {'X', 'Y', 0, 3, 0, 0, 0, 0});
    EXPECT_EQ(k.load_object_table(dir.file("bad.ct")), CT_ERR_MAGIC);
    CtTable other;
    // A record length of 100 is refused as out of range. The table after it has 170, passes that
    // check and fails only when its records are read.
    other.record_len = 100;
    EXPECT_EQ(k.load_object_table(write_tables({other})), CT_ERR_RANGE);
    CtTable cut;
    cut.record_len = 170;
    cut.extra_records = 1;
    EXPECT_EQ(k.load_object_table(write_tables({cut})), CT_ERR_READ);
    // The same kernel went through all four failed loads, and none left a tag behind.
    EXPECT_TRUE(k.list_tags().empty());
}

}  // namespace

// The CT reader over files made by hand and by the writer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "config/ct.h"
#include "describe/ct_writer.h"
#include "ct_files.h"

namespace {

// Built by push_back: GCC 12 at -O3 takes the indexed loop over a vector of
// 0 to 4 bytes for a write past it (-Wstringop-overflow), a false report.
std::vector<uint8_t> pattern(size_t n, int seed) {
    std::vector<uint8_t> v;
    v.reserve(n);
    // Byte i is seed + 7 * i, cut to 8 bits: pattern(6, 0xA0) gives A0 A7 AE B5 BC C3. As 7 is
    // odd, no value repeats within 256 bytes, so data read from a slightly wrong offset does not
    // compare equal.
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(seed + i * 7));
    return v;
}

const std::vector<uint8_t> HEADER6 = pattern(6, 0xA0);
// The two records differ at every position (by 49, modulo 256), so a read of the wrong one cannot
// pass for the right one.
const std::vector<uint8_t> REC0 = pattern(112, 1);
const std::vector<uint8_t> REC1 = pattern(112, 50);

// One block table of two 112-byte records after a 6-byte header, written out
// byte by byte in format 2.
std::vector<uint8_t> example_v2() {
    std::vector<uint8_t> b;
    // Six bytes of file header: the magic, the version as 00 02, then a 2-byte table count, low
    // byte first. The index entry that follows takes 22 bytes: type 2, name 10, data position 4,
    // and 2 each for header length, record length and record count.
    append(b, {0x43, 0x54, 0x00, 0x02, 0x01, 0x00});
    append(b, {0x01, 0x00, 'B', 'L', 'O', 'C', 'K', 'S', 0, 0, 0, 0});
    // The data position 0x1C is 28, the 6-byte file header plus the one 22-byte entry.
    append(b, {0x1C, 0x00, 0x00, 0x00, 0x06, 0x00, 0x70, 0x00, 0x02, 0x00});
    b.insert(b.end(), HEADER6.begin(), HEADER6.end());
    b.insert(b.end(), REC0.begin(), REC0.end());
    b.insert(b.end(), REC1.begin(), REC1.end());
    return b;
}

// The same table in format 3, its data right after the entry.
std::vector<uint8_t> example_v3() {
    std::vector<uint8_t> b;
    // Here the table count takes four bytes, which makes the file header 8 bytes long.
    append(b, {0x43, 0x54, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00});
    append(b, {0x01, 0x00, 'B', 'L', 'O', 'C', 'K', 'S', 0, 0, 0, 0});
    // The three lengths after the data position are four bytes wide too, so an entry takes 28
    // bytes and the data starts at 8 + 28 = 36, or 0x24.
    append(b, {0x24, 0, 0, 0, 0x06, 0, 0, 0, 0x70, 0, 0, 0, 0x02, 0, 0, 0});
    b.insert(b.end(), HEADER6.begin(), HEADER6.end());
    b.insert(b.end(), REC0.begin(), REC0.end());
    b.insert(b.end(), REC1.begin(), REC1.end());
    return b;
}

CtTable example_table() {
    CtTable t;
    t.type = 1;
    t.name = "BLOCKS";
    t.header = HEADER6;
    // Has to be set before add_record, which throws CtWriteError for a record of another length.
    t.record_len = 112;
    t.add_record(REC0);
    t.add_record(REC1);
    return t;
}

class CtReader : public ::testing::Test {
protected:
    void TearDown() override {
        // A null state means not open, so a test that closed the file itself, or whose open
        // failed, gets no second close here.
        if (f.state) ct_close(&f);
    }
    int open(const std::vector<uint8_t>& bytes) {
        // Every call writes to the same name and reuses f, so a test that opens several files
        // closes each one before the next.
        return ct_open(&f, nullptr, dir.write("t.ct", bytes).c_str());
    }
    TempDir dir;
    // Zeroed, so that state is null before the first open; ClosedHandle and TearDown rely on it.
    CtFile f{};
};

TEST_F(CtReader, ExampleInBothFormatsIsWhatTheWriterWrites) {
    // Ties the writer to bytes laid out by hand, so that the tests below which feed writer output
    // to the reader do not merely show that the two agree with each other.
    EXPECT_EQ(example_v2(), ct_write_bytes({example_table()}, 2));
    EXPECT_EQ(example_v3(), ct_write_bytes({example_table()}, 3));
    // 6 for the file header, 22 for the entry, 6 for the table header and 2 * 112 for the records.
    EXPECT_EQ(example_v2().size(), 258u);
}

TEST_F(CtReader, ExampleReadsTheSameInBothFormats) {
    for (const auto& bytes : {example_v2(), example_v3()}) {
        ASSERT_EQ(open(bytes), CT_OK);
        EXPECT_EQ(f.magic, CT_MAGIC);
        EXPECT_EQ(f.table_count, 1u);
        // Opening selects no table: the entry stays all zero until ct_select_table fills it.
        CtIndexEntry zero{};
        EXPECT_EQ(std::memcmp(&f.entry, &zero, sizeof zero), 0);
        ASSERT_EQ(ct_select_table(&f, 0), CT_OK);
        EXPECT_EQ(f.entry.table_type, 1);
        EXPECT_EQ(std::string(f.entry.table_name, 6), "BLOCKS");
        EXPECT_EQ(f.entry.data_pos, f.version == CT_VERSION_2 ? 28u : 36u);
        EXPECT_EQ(f.entry.header_len, 6u);
        EXPECT_EQ(f.entry.record_len, 112u);
        EXPECT_EQ(f.entry.record_count, 2u);

        std::vector<uint8_t> h(6), r(112), both(224);
        EXPECT_EQ(ct_read_header(&f, h.data()), CT_OK);
        EXPECT_EQ(h, HEADER6);
        EXPECT_EQ(ct_read_record(&f, r.data(), 1), CT_OK);
        EXPECT_EQ(r, REC1);
        EXPECT_EQ(ct_read_record(&f, r.data(), 0), CT_OK);  // any order
        EXPECT_EQ(r, REC0);
        EXPECT_EQ(ct_read_records(&f, both.data(), 0, 2), CT_OK);
        EXPECT_EQ(std::vector<uint8_t>(both.begin() + 112, both.end()), REC1);
        // Two records have the indexes 0 and 1. The range on the next line starts inside the table
        // but would end at index 2, and is refused as a whole.
        EXPECT_EQ(ct_read_record(&f, r.data(), 2), CT_ERR_RANGE);
        EXPECT_EQ(ct_read_records(&f, both.data(), 1, 2), CT_ERR_RANGE);
        EXPECT_EQ(ct_close(&f), CT_OK);
        EXPECT_EQ(f.state, nullptr);
    }
}

TEST_F(CtReader, BadFileHeaders) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int expected;
    };
    // Files of under four bytes fail as unreadable. The version decides how long the header must
    // be: the six bytes of the last case would do for format 2 but are short of the eight that
    // format 3 needs.
    const Case cases[] = {
        {"swapped magic", {'T', 'C', 0, 2, 1, 0}, CT_ERR_MAGIC},
        {"other magic", {'X', 'Y', 0, 3, 1, 0, 0, 0}, CT_ERR_MAGIC},
        {"empty file", {}, CT_ERR_READ},
        {"three bytes", {'C', 'T', 0}, CT_ERR_READ},
        {"version 1", {'C', 'T', 0, 1, 1, 0}, CT_ERR_VERSION},
        {"version 4", {'C', 'T', 0, 4, 1, 0, 0, 0}, CT_ERR_VERSION},
        {"version 2 low byte", {'C', 'T', 2, 0, 1, 0}, CT_ERR_VERSION},
        {"format 2 header cut", {'C', 'T', 0, 2, 1}, CT_ERR_READ},
        {"format 3 header cut", {'C', 'T', 0, 3, 1, 0}, CT_ERR_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(open(c.bytes), c.expected);
        // A failed open leaves nothing to close, so the next case can use f again at once.
        EXPECT_EQ(f.state, nullptr);
    }
}

TEST_F(CtReader, OpenFailures) {
    EXPECT_EQ(ct_open(nullptr, nullptr, "x.ct"), CT_ERR_ARG);
    // A null directory is allowed, as open() passes one each time; a null name is an argument
    // error.
    EXPECT_EQ(ct_open(&f, nullptr, nullptr), CT_ERR_ARG);
    EXPECT_EQ(ct_open(&f, nullptr, dir.file("missing.ct").c_str()), CT_ERR_OPEN);
    EXPECT_EQ(ct_open(&f, dir.path().c_str(), "missing.ct"), CT_ERR_OPEN);
}

TEST_F(CtReader, NameIsPlacedUnderTheDirectory) {
    dir.write("sub/ct/t.ct", example_v3());
    // The name may have directories of its own: "sub" and "ct/t.ct" together lead to sub/ct/t.ct.
    ASSERT_EQ(ct_open(&f, dir.file("sub").c_str(), "ct/t.ct"), CT_OK);
    EXPECT_EQ(f.table_count, 1u);
}

TEST_F(CtReader, ClosedHandle) {
    uint8_t buf[8];
    // f has not been opened yet. A handle that is not open and a null handle give different
    // errors, CT_ERR_NOT_OPEN and CT_ERR_ARG.
    EXPECT_EQ(ct_select_table(&f, 0), CT_ERR_NOT_OPEN);
    EXPECT_EQ(ct_read_header(&f, buf), CT_ERR_NOT_OPEN);
    EXPECT_EQ(ct_read_record(&f, buf, 0), CT_ERR_NOT_OPEN);
    EXPECT_EQ(ct_close(&f), CT_ERR_NOT_OPEN);
    EXPECT_EQ(ct_select_table(nullptr, 0), CT_ERR_ARG);
    EXPECT_EQ(ct_read_header(nullptr, buf), CT_ERR_ARG);
    EXPECT_EQ(ct_read_records(nullptr, buf, 0, 1), CT_ERR_ARG);
    EXPECT_EQ(ct_close(nullptr), CT_ERR_ARG);
    ASSERT_EQ(open(example_v2()), CT_OK);
    EXPECT_EQ(ct_close(&f), CT_OK);
    // Closing twice is reported as an error and does not release anything again.
    EXPECT_EQ(ct_close(&f), CT_ERR_NOT_OPEN);
}

TEST_F(CtReader, SelectionRules) {
    ASSERT_EQ(open(example_v3()), CT_OK);
    uint8_t buf[112];
    // Nothing is read before a table is selected.
    EXPECT_EQ(ct_read_header(&f, buf), CT_ERR_NO_TABLE);
    EXPECT_EQ(ct_read_record(&f, buf, 0), CT_ERR_NO_TABLE);
    // The file has one table, so 1 is the first index past the end. The refused selections leave
    // the handle usable, as the valid one after them shows.
    EXPECT_EQ(ct_select_table(&f, 1), CT_ERR_NO_TABLE);
    EXPECT_EQ(ct_select_table(&f, 0xFFFFFFFFu), CT_ERR_NO_TABLE);
    ASSERT_EQ(ct_select_table(&f, 0), CT_OK);
    EXPECT_EQ(ct_read_record(&f, buf, 0xFFFFFFFFu), CT_ERR_RANGE);
}

TEST_F(CtReader, NoTablesMakesEverySelectionFail) {
    for (int format : {2, 3}) {
        ASSERT_EQ(open(ct_write_bytes({}, format)), CT_OK);
        EXPECT_EQ(f.table_count, 0u);
        EXPECT_EQ(ct_select_table(&f, 0), CT_ERR_NO_TABLE);
        EXPECT_EQ(ct_close(&f), CT_OK);
    }
}

TEST_F(CtReader, EmptyTablesAndMissingData) {
    // Three tables, each lacking one part: index 0 has no header, index 1 no records, index 2 no
    // data at all.
    CtTable no_header;
    no_header.type = 2;
    no_header.record_len = 4;
    no_header.add_record(std::vector<uint8_t>{1, 2, 3, 4});
    CtTable no_records;
    no_records.header = {9, 9};
    no_records.record_len = 80;
    CtTable no_data;
    no_data.no_data = true;
    no_data.header = {1, 2, 3, 4};
    no_data.record_len = 4;
    ASSERT_EQ(open(ct_write_bytes({no_header, no_records, no_data}, 2)), CT_OK);

    uint8_t buf[8];
    // A fill value that none of the tables contains, so a buffer left alone can be told from one
    // that was written.
    std::memset(buf, 0x5A, sizeof buf);
    ASSERT_EQ(ct_select_table(&f, 0), CT_OK);
    EXPECT_EQ(ct_read_header(&f, buf), CT_OK);  // length 0: buffer untouched
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(ct_read_record(&f, buf, 0), CT_OK);
    EXPECT_EQ(buf[3], 4);

    ASSERT_EQ(ct_select_table(&f, 1), CT_OK);
    EXPECT_EQ(f.entry.record_count, 0u);
    EXPECT_EQ(ct_read_header(&f, buf), CT_OK);
    EXPECT_EQ(buf[1], 9);
    EXPECT_EQ(ct_read_record(&f, buf, 0), CT_ERR_RANGE);
    EXPECT_EQ(ct_read_records(&f, buf, 0, 0), CT_ERR_RANGE);  // 0 + 0 - 1 wraps

    ASSERT_EQ(ct_select_table(&f, 2), CT_OK);
    // A data position of 0 marks a table without data. It can be selected, but both reads then
    // answer CT_ERR_NO_TABLE, although the entry describes a header.
    EXPECT_EQ(f.entry.data_pos, 0u);
    EXPECT_EQ(ct_read_header(&f, buf), CT_ERR_NO_TABLE);
    EXPECT_EQ(ct_read_record(&f, buf, 0), CT_ERR_NO_TABLE);
}

TEST_F(CtReader, CountZeroReadsNothing) {
    ASSERT_EQ(open(example_v2()), CT_OK);
    ASSERT_EQ(ct_select_table(&f, 0), CT_OK);
    uint8_t buf[1] = {0x77};
    // The last index, 1 + 0 - 1 = 0, lies within the two records, so this succeeds, unlike the
    // same count on the empty table above. The one-byte buffer has no room for a record.
    EXPECT_EQ(ct_read_records(&f, buf, 1, 0), CT_OK);
    EXPECT_EQ(buf[0], 0x77);
    // A range whose end wraps around 32 bits is refused, not read.
    EXPECT_EQ(ct_read_records(&f, buf, 1, 0xFFFFFFFFu), CT_ERR_RANGE);
}

TEST_F(CtReader, DataPastTheEndOfTheFile) {
    CtTable t = example_table();
    t.extra_records = 3;  // the index announces five records, two are there
    ASSERT_EQ(open(ct_write_bytes({t}, 3)), CT_OK);
    ASSERT_EQ(ct_select_table(&f, 0), CT_OK);
    EXPECT_EQ(f.entry.record_count, 5u);
    std::vector<uint8_t> r(112 * 3);
    EXPECT_EQ(ct_read_record(&f, r.data(), 1), CT_OK);
    // Passes the range check, since the index announces five, but record 2 would start at 36 + 6 +
    // 2 * 112 = 266, exactly where the file ends.
    EXPECT_EQ(ct_read_record(&f, r.data(), 2), CT_ERR_READ);
    EXPECT_EQ(ct_read_record(&f, r.data(), 4), CT_ERR_READ);
    // Record 1 is there and record 2 is not: the call fails as a whole rather than reporting a
    // partial read.
    EXPECT_EQ(ct_read_records(&f, r.data(), 1, 2), CT_ERR_READ);
}

TEST_F(CtReader, IndexCutShort) {
    std::vector<uint8_t> b = ct_write_bytes({example_table(), example_table()}, 2);
    b.resize(6 + 22 + 10);  // the second entry is incomplete
    // Opening does not notice the cut; it shows only when the incomplete entry, with 10 of its 22
    // bytes left, is selected.
    ASSERT_EQ(open(b), CT_OK);
    EXPECT_EQ(ct_select_table(&f, 0), CT_OK);
    EXPECT_EQ(ct_select_table(&f, 1), CT_ERR_READ);
    // The failed selection keeps the previous entry.
    EXPECT_EQ(f.entry.record_count, 2u);
}

TEST_F(CtReader, WriterTablesReadBackInBothFormats) {
    std::vector<CtTable> tables;
    // Every size depends on n: table 0 has no header and one 10-byte record, table 4 has a 4-byte
    // header and five 14-byte records. A mixed-up entry would therefore show in the lengths.
    for (int n = 0; n < 5; ++n) {
        CtTable t;
        t.type = static_cast<uint16_t>(n);
        t.name = "TABLE_NAME_" + std::to_string(n);  // cut to 10 bytes
        t.header = pattern(static_cast<size_t>(n), n);
        t.record_len = static_cast<uint32_t>(10 + n);
        for (int k = 0; k < n + 1; ++k) t.add_record(pattern(t.record_len, 10 * k + n));
        tables.push_back(t);
    }
    // Row 0 holds the entries of format 2, row 1 those of format 3.
    CtIndexEntry entries[2][5];
    for (int format : {2, 3}) {
        ASSERT_EQ(open(ct_write_bytes(tables, format)), CT_OK);
        ASSERT_EQ(f.table_count, 5u);
        for (uint32_t n = 5; n-- > 0;) {  // backwards: reads position themselves
            ASSERT_EQ(ct_select_table(&f, n), CT_OK);
            entries[format - 2][n] = f.entry;
            // All five names are cut to the same ten bytes, which fill the field and leave no
            // terminator, hence the explicit length. The type is what tells the tables apart.
            EXPECT_EQ(std::string(f.entry.table_name, 10), "TABLE_NAME");
            EXPECT_EQ(f.entry.table_type, n);
            std::vector<uint8_t> h(f.entry.header_len), all(f.entry.record_len * f.entry.record_count);
            // For table 0 the vector is empty and data() may be null; a header of length 0 must
            // still give CT_OK.
            ASSERT_EQ(ct_read_header(&f, h.data()), CT_OK);
            EXPECT_EQ(h, tables[n].header);
            ASSERT_EQ(ct_read_records(&f, all.data(), 0, f.entry.record_count), CT_OK);
            EXPECT_EQ(all, tables[n].records);
        }
        EXPECT_EQ(ct_close(&f), CT_OK);
    }
    // Only data_pos is left out of the comparison: five entries and the file header take 6 + 5 *
    // 22 = 116 bytes in format 2, but 8 + 5 * 28 = 148 in format 3.
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(entries[0][n].header_len, entries[1][n].header_len);
        EXPECT_EQ(entries[0][n].record_len, entries[1][n].record_len);
        EXPECT_EQ(entries[0][n].record_count, entries[1][n].record_count);
        EXPECT_EQ(std::memcmp(entries[0][n].table_name, entries[1][n].table_name, 10), 0);
    }
}

TEST_F(CtReader, ScatteredReadsOfALargeFileAreTheFileBytes) {
    // A file many times the reader's buffer, read as a load reads it (index,
    // header, records in turns) and in a random order besides, with single
    // records, runs of records and runs larger than the buffer: every read
    // must give the bytes that stand at that place of the file.
    std::vector<CtTable> tables;
    for (int n = 0; n < 300; ++n) {
        CtTable t;
        t.type = 2;
        t.name = "T" + std::to_string(n);
        t.header = pattern(8, n);
        t.record_len = 120;
        // One to seven records, never none, so the modulo by record_count further down cannot
        // divide by zero.
        for (int k = 0; k < 1 + n % 7; ++k) t.add_record(pattern(t.record_len, 3 * n + k));
        tables.push_back(t);
    }
    CtTable big;
    big.type = 2;
    big.name = "BIG";
    big.record_len = 1000;
    // 40 records of 1000 bytes, so that one run can reach 40000 bytes.
    for (int k = 0; k < 40; ++k) big.add_record(pattern(big.record_len, 7 * k));
    tables.push_back(big);
    for (int format : {2, 3}) {
        const std::vector<uint8_t> bytes = ct_write_bytes(tables, format);
        // Guards the premise of the test: with a small file the reads would hardly leave the
        // buffer.
        ASSERT_GT(bytes.size(), 64u * 1024);
        ASSERT_EQ(open(bytes), CT_OK);
        const auto n_tables = static_cast<uint32_t>(tables.size());
        // A fixed seed per format repeats the same sequence on every run, so a failure can be
        // reproduced.
        std::mt19937 random(static_cast<uint32_t>(format));
        for (int step = 0; step < 3000; ++step) {
            // The first 301 steps take the tables in index order, as a load does; the other 2699
            // pick them at random.
            const uint32_t n = step < static_cast<int>(n_tables) ? static_cast<uint32_t>(step) : random() % n_tables;
            ASSERT_EQ(ct_select_table(&f, n), CT_OK);
            const CtIndexEntry e = f.entry;
            ASSERT_EQ(e.record_count, tables[n].records.size() / e.record_len);
            std::vector<uint8_t> h(e.header_len);
            ASSERT_EQ(ct_read_header(&f, h.data()), CT_OK);
            // Compared with the file's own bytes, which checks data_pos as well as the contents.
            EXPECT_EQ(h, std::vector<uint8_t>(bytes.begin() + e.data_pos, bytes.begin() + e.data_pos + e.header_len));
            const uint32_t first = random() % e.record_count;
            // Keeps the run inside the table: with 7 records and first 5, count is 1 or 2, so the
            // last index is at most 6.
            const uint32_t count = 1 + random() % (e.record_count - first);
            std::vector<uint8_t> got(static_cast<size_t>(count) * e.record_len);
            ASSERT_EQ(ct_read_records(&f, got.data(), first, count), CT_OK);
            const size_t at = e.data_pos + e.header_len + static_cast<size_t>(first) * e.record_len;
            ASSERT_EQ(got, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + got.size()))
                << format << " table " << n << " records " << first << "+" << count;
        }
        EXPECT_EQ(ct_close(&f), CT_OK);
    }
}

TEST(CtWriter, RefusesWhatTheFormatCannotHold) {
    CtTable big;
    // Above 65535, the largest value the 2-byte record length of format 2 can hold; the four bytes
    // of format 3 have room for it.
    big.record_len = 70000;
    EXPECT_THROW(ct_write_bytes({big}, 2), CtWriteError);
    EXPECT_NO_THROW(ct_write_bytes({big}, 3));
    EXPECT_THROW(ct_write_bytes({}, 4), CtWriteError);
    CtTable t;
    t.record_len = 2;
    EXPECT_THROW(t.add_record(std::vector<uint8_t>{1, 2, 3}), CtWriteError);
}

TEST(CtWriter, WriteFileCreatesDirectoriesAndLeavesNoTemporary) {
    TempDir dir;
    std::vector<uint8_t> bytes = {1, 2, 3};
    // Neither a nor a/b exists yet in the fresh directory. An empty string means success.
    EXPECT_EQ(ct_write_file(dir.file("a/b/c.ct"), bytes), "");
    EXPECT_EQ(read_bytes(dir.file("a/b/c.ct")), bytes);
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.file("a/b"))) ++files;
    // One entry means that c.ct stands alone; a temporary left beside it would make two.
    EXPECT_EQ(files, 1);
}

}  // namespace

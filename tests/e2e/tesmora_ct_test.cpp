// tesmora-ct as a user runs it: descriptions in, CT files out, and dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <variant>
#include <vector>

#include "config/ct.h"
#include "config/ct_files.h"
#include "config/obj.h"
#include "config/records.h"
#include "conv/records.h"
#include "describe/ct_writer.h"
#include "e2e/app_fixture.h"
#include "embedded/embedded.h"

namespace {

// What one run of the tool left behind. The status stays -1 for a run that did not exit normally,
// a value that none of the tests accepts.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error, so
// callers that compare contents have to check for that.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `prefix` goes before the command in the shell (for example a ulimit).
ToolRun run_tool(const TempDir& dir, const std::string& args, const std::string& prefix = "") {
    // Each run overwrites the output of the one before; the texts are kept in the returned
    // ToolRun.
    std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
    // The tool runs inside the test's directory, so the arguments and the messages can use bare
    // names such as bad.toml. `args` and `prefix` are unquoted on purpose: the shell has to split
    // the first into words and carry out the second. A ulimit set there ends with this shell.
    std::string cmd = "cd '" + dir.str() + "' && " + prefix + "'" + std::string(TESMORA_BIN_DIR) +
                      "/tesmora-ct' " + args + " >'" + out + "' 2>'" + err + "'";
    int raw = std::system(cmd.c_str());
    ToolRun r;
    // std::system returns a wait status and not the exit code, so it has to be unpacked before it
    // can be compared with 0, 1 or 2.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every kind of tag, arrays of one and two dimensions, two block tables and
// every block field.
const std::string PLANT = e2e::fixture("tesmora_ct_plant.toml");

// Each test starts with plant.toml in a directory of its own, runs the real tool through run_tool,
// and checks the files by other means: the ct_ and obj_ readers, an EmbeddedKernel, or the tool's
// own dump. plant_with supplies faulty variants of the same description.
class TesmoraCt : public ::testing::Test {
protected:
    void SetUp() override { write_text(dir.file("plant.toml"), PLANT); }
    TempDir dir;
};

// Works on the table chosen last with ct_select_table, whose index entry gives the length to
// allocate.
std::vector<uint8_t> read_header(CtFile& f) {
    std::vector<uint8_t> h(f.entry.header_len);
    EXPECT_EQ(ct_read_header(&f, h.data()), CT_OK);
    return h;
}

// The buffer has the size of a block record, so a block table must be selected before the call.
CtBlockRecord block_at(CtFile& f, uint32_t k) {
    uint8_t b[CT_BLOCK_RECORD_LEN];
    EXPECT_EQ(ct_read_record(&f, b, k), CT_OK);
    return ct_decode_block_record(b);
}

// As block_at, but for an item table; the record lengths of the two differ in name and purpose, so
// the selection has to fit.
CtItemRecord item_at(CtFile& f, uint32_t k) {
    uint8_t b[CT_ITEM_RECORD_LEN];
    EXPECT_EQ(ct_read_record(&f, b, k), CT_OK);
    return ct_decode_item_record(b);
}

TEST_F(TesmoraCt, BuildWritesWhatTheReaderReadsBack) {
    // One set of expectations serves both formats: apart from the version number the reader must
    // deliver the same content.
    for (int format : {2, 3}) {
        SCOPED_TRACE(format);
        ToolRun r = run_tool(dir, "build plant.toml --out app --format " + std::to_string(format));
        ASSERT_EQ(r.status, 0) << r.err;

        CtFile f{};
        ASSERT_EQ(ct_open(&f, dir.path().c_str(), "app/PLANT/ct/tesmora.ct"), CT_OK);
        EXPECT_EQ(f.version, format == 2 ? CT_VERSION_2 : CT_VERSION_3);
        ASSERT_EQ(f.table_count, 5u);  // task, block table, 2 item tables, block table, 1 item table

        ASSERT_EQ(ct_select_table(&f, 0), CT_OK);
        EXPECT_EQ(read_header(f), (std::vector<uint8_t>{5, 0, 0, 0}));  // mailbox 0
        EXPECT_EQ(f.entry.record_count, 0u);

        ASSERT_EQ(ct_select_table(&f, 1), CT_OK);
        EXPECT_EQ(f.entry.table_type, CT_TABLE_BLOCKS);
        EXPECT_EQ(f.entry.record_len, CT_BLOCK_RECORD_LEN);
        ASSERT_EQ(f.entry.record_count, 1u);
        std::vector<uint8_t> h = read_header(f);
        ASSERT_GE(h.size(), 6u);
        CtBlockHeader bh = ct_decode_block_header(h.data());
        EXPECT_EQ(bh.comm_mailbox, (TagRef{TT_MAILBOX, 1}));
        EXPECT_EQ(bh.max_queued, 7);

        // Digital indices: BLK_A 0, BLK_B 1, TRIG 2..13; analog: STAT 0..1, LEVEL 2..11.
        CtBlockRecord a = block_at(f, 0);
        // Each tag type counts its own indices, and an array takes one for each element in a row.
        // TRIG begins at 2, so TRIG[k] is digital 2 + k and the read trigger, TRIG[0], is digital
        // 2.
        EXPECT_EQ(a.block_tag, (TagRef{TT_DIGITAL, 0}));
        EXPECT_STREQ(a.block_name, "BLK_A");
        EXPECT_EQ(a.read_trigger, (TagRef{TT_DIGITAL, 2}));
        EXPECT_EQ(a.write_trigger, (TagRef{TT_DIGITAL, 3}));
        EXPECT_EQ(a.read_mode, 2);
        EXPECT_EQ(a.exception_write, 5);
        EXPECT_EQ(a.write_enable, 1);
        EXPECT_EQ(a.receive_mode, 1);
        EXPECT_EQ(a.address_mode, 1);
        EXPECT_EQ(a.status_tag, (TagRef{TT_ANALOG, 0}));
        // These nine fields refer to TRIG[2] to TRIG[10] in this order, hence digital 4 to 12. Two
        // fields swapped by the writer would show up here.
        const TagRef later[] = {a.read_done_tag,    a.write_done_tag,     a.receive_done_tag,
                                a.read_disable_tag, a.write_disable_tag,  a.receive_disable_tag,
                                a.read_sync_tag,    a.write_sync_tag,     a.receive_sync_tag};
        for (int k = 0; k < 9; ++k) EXPECT_EQ(later[k], (TagRef{TT_DIGITAL, static_cast<uint16_t>(4 + k)}));

        ASSERT_EQ(ct_select_table(&f, 2), CT_OK);
        EXPECT_NE(f.entry.table_type, CT_TABLE_BLOCKS);
        EXPECT_EQ(f.entry.record_len, CT_ITEM_RECORD_LEN);
        ASSERT_EQ(f.entry.record_count, 3u);
        h = read_header(f);
        ASSERT_GE(h.size(), 8u);
        // An item table points to its block by that block's tag, and this is what ties table 2 to
        // BLK_A in table 1.
        EXPECT_EQ(ct_decode_item_header(h.data()).block_tag, a.block_tag);
        CtItemRecord level = item_at(f, 0);
        // LEVEL begins at analog 2, behind the two elements of STAT, so LEVEL[3] is analog 5. From
        // there 7 elements reach the end of the 10.
        EXPECT_EQ(level.item_tag, (TagRef{TT_ANALOG, 2 + 3}));
        EXPECT_STREQ(level.tag_name, "LEVEL[3]");
        EXPECT_STREQ(level.tag_dims, "10");
        EXPECT_EQ(level.offset, 100);
        EXPECT_EQ(level.element_count, 7);
        EXPECT_EQ(level.data_type, 10);
        CtItemRecord grid = item_at(f, 1);
        // GRID[1][2] in a 4 by 5 array lies at 1 × 5 + 2 = 7, with the last subscript running
        // fastest. That leaves 20 - 7 = 13 elements, the count expected below.
        EXPECT_EQ(grid.item_tag, (TagRef{TT_LONG, 7}));
        EXPECT_STREQ(grid.tag_dims, "4,5");
        EXPECT_EQ(grid.bit_or_length, 4);
        EXPECT_EQ(grid.element_count, 13);
        EXPECT_EQ(grid.data_type, 5);
        CtItemRecord note = item_at(f, 2);
        EXPECT_EQ(note.item_tag, (TagRef{TT_MESSAGE, 0}));
        EXPECT_STREQ(note.tag_dims, "");
        // One field serves for both a length and a bit number: here it is the length 12 of a
        // message, and for the TRIG[11] item further down it is bit 15.
        EXPECT_EQ(note.bit_or_length, 12);
        EXPECT_EQ(note.element_count, 1);
        EXPECT_EQ(note.data_type, 7);

        ASSERT_EQ(ct_select_table(&f, 3), CT_OK);
        EXPECT_EQ(f.entry.table_type, CT_TABLE_BLOCKS);
        // The vector returned by read_header lives until the end of this statement, long enough
        // for the decoder to read from its data.
        bh = ct_decode_block_header(read_header(f).data());
        EXPECT_EQ(bh.comm_mailbox, (TagRef{TT_MAILBOX, 2}));
        EXPECT_EQ(bh.max_queued, 10);  // the default
        CtBlockRecord b = block_at(f, 0);
        EXPECT_STREQ(b.block_name, "BLK_B");
        // BLK_B names few tags of its own; fields left out of a description must be written as no
        // tag and not as index 0 of some type.
        EXPECT_EQ(b.read_trigger, NO_TAG);
        EXPECT_EQ(b.write_trigger.type, TAG_NONE);
        EXPECT_EQ(b.receive_sync_tag.type, TAG_NONE);
        EXPECT_EQ(b.status_tag, (TagRef{TT_ANALOG, 1}));

        ASSERT_EQ(ct_select_table(&f, 4), CT_OK);
        EXPECT_EQ(ct_decode_item_header(read_header(f).data()).block_tag, (TagRef{TT_DIGITAL, 1}));
        CtItemRecord bit = item_at(f, 1);
        EXPECT_EQ(bit.item_tag, (TagRef{TT_DIGITAL, 13}));
        EXPECT_EQ(bit.bit_or_length, 15);
        EXPECT_EQ(bit.data_type, 1);
        EXPECT_EQ(item_at(f, 0).data_type, 16);
        EXPECT_EQ(ct_close(&f), CT_OK);
    }
}

TEST_F(TesmoraCt, ObjectTableFindsEveryTag) {
    for (const char* per_table : {"", " --objects-per-table 2"}) {
        SCOPED_TRACE(per_table);
        ToolRun r = run_tool(dir, std::string("build plant.toml --out app") + per_table);
        ASSERT_EQ(r.status, 0) << r.err;
        // The obj_ functions find the object table through this variable. It must be set before
        // the first of them is called, and it is taken away at the end of the round so that it
        // does not reach other tests.
        setenv("FLAPP", dir.file("app").c_str(), 1);
        CtFile f{};
        ASSERT_EQ(obj_open_table(&f), CT_OK);
        // At two tags a table the 11 tags need 6 tables, the last one holding a single tag. An
        // array counts as one tag here, whatever its size.
        EXPECT_EQ(f.table_count, *per_table ? 6u : 1u);  // 11 tags
        ct_close(&f);
        // The cases include first and last elements of arrays: GRID[3][4] is 3 × 5 + 4 = 19, the
        // last of 20, and LEVEL[9] is 2 + 9 = 11.
        const std::pair<const char*, TagRef> cases[] = {
            {"TESMORA_MBX", {TT_MAILBOX, 0}}, {"PLC2_MBX", {TT_MAILBOX, 2}},
            {"BLK_A", {TT_DIGITAL, 0}},       {"BLK_B", {TT_DIGITAL, 1}},
            {"TRIG[11]", {TT_DIGITAL, 13}},   {"STAT[1]", {TT_ANALOG, 1}},
            {"LEVEL[9]", {TT_ANALOG, 11}},    {"TEMP", {TT_FLOAT, 0}},
            {"NOTE", {TT_MESSAGE, 0}},        {"GRID[3][4]", {TT_LONG, 19}},
        };
        for (const auto& [name, tag] : cases) {
            TagRef got{};
            ASSERT_EQ(obj_lookup_tag(name, &got), 0) << name;
            EXPECT_EQ(got, tag) << name;
        }
        TagRef got{};
        // One past the end of the array, so the lookup must fail and not run on into the next
        // tag's index.
        EXPECT_EQ(obj_lookup_tag("LEVEL[10]", &got), -1);
        unsetenv("FLAPP");
    }
}

TEST_F(TesmoraCt, KernelCreatesTheTagsTheToolNumbered) {
    ASSERT_EQ(run_tool(dir, "build plant.toml --out app --objects-per-table 3").status, 0);
    EmbeddedKernel k;
    ASSERT_EQ(k.load_object_table(dir.file("app/ct/object.ct")), 0);
    setenv("FLAPP", dir.file("app").c_str(), 1);
    auto tags = k.list_tags();
    // The kernel lists every array element by itself, in the order mailboxes, blocks, TRIG, STAT,
    // LEVEL, TEMP, NOTE, GRID: 51 names in all.
    EXPECT_EQ(tags.size(), 3u + 2 + 12 + 2 + 10 + 1 + 1 + 20);
    // The kernel numbers the tags when it loads the object table, while obj_lookup_tag works the
    // number out from the file. A difference between the two would make programs use the wrong
    // tag.
    for (const auto& [name, ref] : tags) {
        TagRef looked{};
        ASSERT_EQ(obj_lookup_tag(name.c_str(), &looked), 0) << name;
        EXPECT_EQ(looked, ref) << name;
    }
    unsetenv("FLAPP");
    // The block records name the same tags.
    CtFile f{};
    ASSERT_EQ(ct_open(&f, dir.path().c_str(), "app/PLANT/ct/tesmora.ct"), CT_OK);
    ASSERT_EQ(ct_select_table(&f, 1), CT_OK);
    CtBlockRecord a = block_at(f, 0);
    EXPECT_EQ(k.find_tag(a.block_name), a.block_tag);
    EXPECT_EQ(k.find_tag("TRIG[10]"), a.receive_sync_tag);
    ct_close(&f);
}

TEST_F(TesmoraCt, DomainDefaultsToShared) {
    // Holds nothing but the mailbox, and no domain, which is what the default is tested on.
    write_text(dir.file("min.toml"),
               "mailbox = \"M\"\n[[tag]]\nname = \"M\"\ntype = \"mailbox\"\n");
    ToolRun r = run_tool(dir, "build min.toml --out app");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("app/SHARED/ct/tesmora.ct")));
    EXPECT_NE(r.err.find("warning"), std::string::npos);  // no block: the task could not start
}

// A description with one line replaced, so that each case is one mistake.
std::string plant_with(const std::string& from, const std::string& to) {
    std::string s = PLANT;
    size_t at = s.find(from);
    // A text that is not in PLANT gives an empty description, which the caller must check;
    // otherwise a changed fixture would turn a case into a test of something else. Just the first
    // occurrence is replaced.
    if (at == std::string::npos) return "";
    return s.replace(at, from.size(), to);
}

TEST_F(TesmoraCt, DescriptionErrorsNameTheProblemAndWriteNothing) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<const char*> expected;  // in the message
    };
    const std::string name50(50, 'B');
    static_assert(DTYPE_MAX == 51, "the data type number case names the first code past the table");
    // Many cases sit right at a limit: a block name of 50 characters against 49, offset 65536,
    // subscript 10 of an array of 10. Eight elements from LEVEL[3] would need 11 where 10 exist,
    // so 7 are left; 300 × 300 is 90000, above 65534. Indices in the messages count from 0, so
    // TEMP is tag[8].
    const Case cases[] = {
        {"syntax", plant_with("max_queued = 7", "max_queued = = 7"),
         {"bad.toml:", "TOML syntax error"}},
        {"unknown tag", plant_with("tag = \"TEMP\"", "tag = \"TMEP\""),
         {"block_table[1].block[0].item[0].tag", "\"TMEP\"", "unknown tag"}},
        {"unknown trigger", plant_with("read_trigger = \"TRIG[0]\"", "read_trigger = \"NOPE\""),
         {"read_trigger", "unknown tag 'NOPE'"}},
        {"duplicate tag", plant_with("name = \"TEMP\"", "name = \"LEVEL\""),
         {"tag[8].name", "duplicate tag name"}},
        {"duplicate block", plant_with("name = \"BLK_B\"\n  status", "name = \"BLK_A\"\n  status"),
         {"block[0].name", "duplicate block"}},
        {"tag name too long", plant_with("name = \"TEMP\"", "name = \"" + std::string(33, 'T') + "\""),
         {"tag[8].name", "not a tag name"}},
        {"block name too long", plant_with("name = \"BLK_B\"\n  status", "name = \"" + name50 + "\"\n  status"),
         {"block[0].name", "longer than 49 characters", "block_name"}},
        {"unknown data type", plant_with("\"bcd_word\"", "\"bcd_wort\""),
         {"item[0].data_type", "\"bcd_wort\"", "unknown data type"}},
        {"data type number", plant_with("data_type = 5", "data_type = 52"),
         {"item[1].data_type", "52", "out of range 1 to 51"}},
        {"subscript outside", plant_with("\"LEVEL[3]\"", "\"LEVEL[10]\""),
         {"item[0].tag", "subscript 10 is outside LEVEL"}},
        {"too many subscripts", plant_with("\"LEVEL[3]\"", "\"LEVEL[3][0]\""),
         {"item[0].tag", "1 dimensions"}},
        {"array without subscript", plant_with("\"LEVEL[3]\"", "\"LEVEL\""),
         {"item[0].tag", "is an array"}},
        {"subscript on plain tag", plant_with("tag = \"TEMP\"", "tag = \"TEMP[0]\""),
         {"item[0].tag", "not an array"}},
        {"elements past the end", plant_with("element_count = 7", "element_count = 8"),
         {"element_count", "only 7 elements"}},
        {"wrong field type", plant_with("offset = 100", "offset = \"100\""),
         {"item[0].offset", "must be an integer"}},
        {"value out of range", plant_with("offset = 100", "offset = 65536"),
         {"item[0].offset", "65536", "out of range"}},
        {"negative", plant_with("read_mode = 2", "read_mode = -1"),
         {"read_mode", "out of range"}},
        {"unknown field", plant_with("read_mode = 2", "read_mod = 2"),
         {"block[0].read_mod", "unknown key"}},
        {"unknown top-level key", plant_with("domain = \"PLANT\"", "domian = \"PLANT\""),
         {"domian", "unknown key"}},
        {"missing field", plant_with("offset = 300\n", ""),
         {"item[2].offset", "missing"}},
        {"no mailbox", plant_with("mailbox = \"TESMORA_MBX\"", ""),
         {"mailbox", "missing"}},
        {"mailbox of wrong type", plant_with("mailbox = \"TESMORA_MBX\"", "mailbox = \"TEMP\""),
         {"mailbox", "not a mailbox tag"}},
        {"comm mailbox of wrong type", plant_with("comm_mailbox = \"PLC2_MBX\"", "comm_mailbox = \"TEMP\""),
         {"block_table[1].comm_mailbox", "not a mailbox tag"}},
        {"unknown tag type", plant_with("type = \"float\"", "type = \"real\""),
         {"tag[8].type", "unknown tag type"}},
        {"capacity on a number", plant_with("type = \"float\"", "type = \"float\"\ncapacity = 3"),
         {"tag[8].capacity", "only message tags"}},
        {"bad dims", plant_with("dims = [10]", "dims = [0]"),
         {"tag[7].dims[0]", "out of range"}},
        {"array too large", plant_with("dims = [10]", "dims = [300, 300]"),
         {"tag[7].dims", "at most 65534 elements"}},
        {"bit and length", plant_with("length = 12", "length = 12\n    bit = 3"),
         {"item[2]", "only one of"}},
        {"bad domain", plant_with("domain = \"PLANT\"", "domain = \"../x\""),
         {"domain", "\"../x\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.text.empty());
        write_text(dir.file("bad.toml"), c.text);
        ToolRun r = run_tool(dir, "build bad.toml --out bad");
        EXPECT_EQ(r.status, 1);
        // All the fragments of a case have to appear, usually the path of the field, the offending
        // value and the reason.
        for (const char* e : c.expected) EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
        EXPECT_NE(r.err.find("bad.toml:"), std::string::npos) << r.err;
        // Not even the output directory may be there, so the description has to be checked in full
        // before the first write.
        EXPECT_FALSE(std::filesystem::exists(dir.file("bad"))) << r.err;
    }
}

TEST_F(TesmoraCt, FailedBuildLeavesEarlierFilesAlone) {
    ASSERT_EQ(run_tool(dir, "build plant.toml --out app").status, 0);
    // The bytes are taken before the failing build, as that build is pointed at the same output
    // directory.
    std::vector<uint8_t> before = read_bytes(dir.file("app/PLANT/ct/tesmora.ct"));
    std::vector<uint8_t> objects = read_bytes(dir.file("app/ct/object.ct"));
    write_text(dir.file("bad.toml"), plant_with("tag = \"TEMP\"", "tag = \"TMEP\""));
    EXPECT_EQ(run_tool(dir, "build bad.toml --out app").status, 1);
    EXPECT_EQ(read_bytes(dir.file("app/PLANT/ct/tesmora.ct")), before);
    EXPECT_EQ(read_bytes(dir.file("app/ct/object.ct")), objects);
    // Counts directories as well as files, so a temporary file left behind by the failed build
    // would be noticed even though the two CT files are unchanged.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::recursive_directory_iterator(dir.file("app"))) ++entries;
    EXPECT_EQ(entries, 5);  // ct, ct/object.ct, PLANT, PLANT/ct, PLANT/ct/tesmora.ct
}

TEST_F(TesmoraCt, CommandLine) {
    EXPECT_EQ(run_tool(dir, "").status, 2);
    EXPECT_EQ(run_tool(dir, "frobnicate").status, 2);
    EXPECT_EQ(run_tool(dir, "build plant.toml").status, 2);  // no --out
    EXPECT_EQ(run_tool(dir, "build plant.toml --out x --format 4").status, 2);
    // A description that cannot be found counts as a mistake on the command line, status 2, while
    // one with errors in its content gives status 1.
    EXPECT_EQ(run_tool(dir, "build missing.toml --out x").status, 2);
    EXPECT_EQ(run_tool(dir, "dump").status, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
    for (const char* args : {"--help", "build --help", "dump --help"}) {
        ToolRun r = run_tool(dir, args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << args;
    }
    EXPECT_NE(run_tool(dir, "build --help").out.find("--format"), std::string::npos);
    EXPECT_NE(run_tool(dir, "dump --help").out.find("--json"), std::string::npos);
}

// --- a small JSON reader, enough to check the dump's output -----------------

struct Json {
    // The accessors below pick the alternatives by position: 2 is a number, 3 a string, 4 an
    // array, 5 an object. A change of this order must be carried over to them.
    std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>,
                 std::vector<std::pair<std::string, Json>>>
        v;
    // Gives the first field of that name, or a null value if there is none. Asking the null for a
    // number or a string then throws, so a missing key fails the test.
    const Json& operator[](const std::string& key) const {
        static const Json none{nullptr};
        for (const auto& [k, j] : std::get<5>(v))
            if (k == key) return j;
        return none;
    }
    const Json& operator[](size_t i) const { return std::get<4>(v).at(i); }
    size_t size() const { return std::get<4>(v).size(); }
    const std::string& str() const { return std::get<3>(v); }
    double num() const { return std::get<2>(v); }
};

// A recursive descent over one text with `i_` as the common cursor. On success each method leaves
// the cursor behind what it has read; after a failure the whole parse is given up, so its position
// no longer matters. The text is held by reference and must outlive the parser.
class JsonParser {
public:
    explicit JsonParser(const std::string& s) : s_(s) {}
    bool parse(Json& out) {
        if (!value(out)) return false;
        ws();
        // Text left over after the first complete value makes the document invalid.
        return i_ == s_.size();
    }

private:
    void ws() {
        while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_])) ++i_;
    }
    // Leaves the cursor where it was if the word does not match, so that value() can try one word
    // after the other.
    bool lit(const char* w) {
        size_t n = std::strlen(w);
        if (s_.compare(i_, n, w) != 0) return false;
        i_ += n;
        return true;
    }
    bool string(std::string& out) {
        if (s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            // JSON allows control characters inside a string only in escaped form, so a raw one in
            // a dump is an error.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                char e = s_[i_];
                if (e == 'u') {
                    if (i_ + 4 >= s_.size()) return false;
                    for (int k = 1; k <= 4; ++k)
                        if (!std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) return false;
                    out += static_cast<char>(std::stoi(s_.substr(i_ + 1, 4), nullptr, 16));
                    // Moves to the last of the four digits; the common step at the end of the loop
                    // then passes it.
                    i_ += 4;
                } else if (std::strchr("\"\\/bfnrt", e)) {
                    out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                } else {
                    return false;
                }
            } else {
                out += static_cast<char>(c);
            }
            ++i_;
        }
        // The text ended before the closing quote.
        if (i_ >= s_.size()) return false;
        ++i_;
        return true;
    }
    bool value(Json& out) {
        ws();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '{') {
            ++i_;
            std::vector<std::pair<std::string, Json>> fields;
            ws();
            // An empty object needs its own exit, because the loop below insists on a key. At the
            // end of the text `s_[i_]` reads as a null character, which matches none of the
            // expected signs, so a cut-off document is refused.
            if (s_[i_] == '}') return ++i_, out.v = fields, true;
            for (;;) {
                ws();
                std::string k;
                if (!string(k)) return false;
                ws();
                if (s_[i_++] != ':') return false;
                Json j;
                if (!value(j)) return false;
                fields.emplace_back(k, j);
                ws();
                // After a comma the loop demands another key, so a trailing comma before the brace
                // is refused.
                if (s_[i_] == ',') { ++i_; continue; }
                if (s_[i_] == '}') { ++i_; break; }
                return false;
            }
            out.v = fields;
            return true;
        }
        if (c == '[') {
            ++i_;
            std::vector<Json> items;
            ws();
            if (s_[i_] == ']') return ++i_, out.v = items, true;
            for (;;) {
                Json j;
                if (!value(j)) return false;
                items.push_back(j);
                ws();
                if (s_[i_] == ',') { ++i_; continue; }
                if (s_[i_] == ']') { ++i_; break; }
                return false;
            }
            out.v = items;
            return true;
        }
        if (c == '"') {
            std::string s;
            if (!string(s)) return false;
            out.v = s;
            return true;
        }
        if (lit("true")) return out.v = true, true;
        if (lit("false")) return out.v = false, true;
        if (lit("null")) return out.v = nullptr, true;
        size_t start = i_;
        if (s_[i_] == '-') ++i_;
        while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || std::strchr(".eE+-", s_[i_]))) ++i_;
        // No character of a number was found, so this is no value at all. It is also what refuses
        // a comma directly before a closing bracket.
        if (i_ == start) return false;
        out.v = std::stod(s_.substr(start, i_ - start));
        return true;
    }
    const std::string& s_;
    size_t i_ = 0;
};

TEST_F(TesmoraCt, DumpShowsEveryBlockAndItem) {
    ASSERT_EQ(run_tool(dir, "build plant.toml --out app").status, 0);
    ToolRun r = run_tool(dir, "dump app/PLANT/ct/tesmora.ct");
    ASSERT_EQ(r.status, 0) << r.err;
    // The wanted texts cover both block and item tables and the way a reference is shown, with
    // number and name together: digital 12 is TRIG[10], since TRIG begins at 2.
    for (const char* s : {"format:", "3 (0x0300)", "table 4:", "block table", "item table",
                          "\"BLK_A\"", "\"BLK_B\"", "\"LEVEL[3]\"", "\"GRID[1][2]\"", "\"NOTE\"",
                          "\"TEMP\"", "\"TRIG[11]\"", "comm_mailbox:", "mailbox 1 (PLC1_MBX)",
                          "max_queued:", "receive_sync_tag:", "digital 12 (TRIG[10])",
                          "10 (bcd_word)", "16 (float_swapped)", "write_trigger:", "none"}) {
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    }
    ToolRun objects = run_tool(dir, "dump app/ct/object.ct");
    ASSERT_EQ(objects.status, 0);
    for (const char* s : {"object table", "\"GRID\"", "\"[4][5]\"", "long 0", "text_capacity: 40"})
        EXPECT_NE(objects.out.find(s), std::string::npos) << s;
}

TEST_F(TesmoraCt, DumpJsonIsValidAndComplete) {
    // Format 2 here, while the test of the plain dump uses the tool's default, format 3.
    ASSERT_EQ(run_tool(dir, "build plant.toml --out app --format 2").status, 0);
    ToolRun r = run_tool(dir, "dump app/PLANT/ct/tesmora.ct --json");
    ASSERT_EQ(r.status, 0) << r.err;
    Json doc;
    ASSERT_TRUE(JsonParser(r.out).parse(doc)) << r.out;
    EXPECT_EQ(doc["format"].num(), 2);
    EXPECT_EQ(doc["table_count"].num(), 5);
    const Json& tables = doc["tables"];
    ASSERT_EQ(tables.size(), 5u);
    EXPECT_EQ(tables[0]["header"]["mailbox"]["type"].num(), TT_MAILBOX);
    EXPECT_EQ(tables[1]["kind"].str(), "block table");
    EXPECT_EQ(tables[1]["header"]["max_queued"].num(), 7);
    EXPECT_EQ(tables[1]["records"][0]["block_name"].str(), "BLK_A");
    // Digital 8 is TRIG[6], the fifth of the nine tags that run from 4 to 12.
    EXPECT_EQ(tables[1]["records"][0]["write_disable_tag"]["index"].num(), 8);
    EXPECT_EQ(tables[1]["records"][0]["receive_mode"].num(), 1);
    EXPECT_EQ(tables[2]["records"].size(), 3u);
    EXPECT_EQ(tables[2]["records"][1]["tag_name"].str(), "GRID[1][2]");
    EXPECT_EQ(tables[2]["records"][1]["item_tag"]["name"].str(), "GRID[1][2]");
    EXPECT_EQ(tables[2]["records"][2]["data_type"].num(), 7);
    EXPECT_EQ(tables[4]["records"][1]["bit_or_length"].num(), 15);

    ToolRun objects = run_tool(dir, "dump app/ct/object.ct --json");
    Json odoc;
    ASSERT_TRUE(JsonParser(objects.out).parse(odoc)) << objects.out;
    // One record for each tag of the description: GRID is one of the 11, not 20.
    EXPECT_EQ(odoc["tables"][0]["records"].size(), 11u);
}

TEST_F(TesmoraCt, DumpOfOtherFiles) {
    // Unknown layouts come out as hex; texts with any bytes stay valid JSON.
    std::vector<uint8_t> raw = {'C', 'T', 0, 2, 1, 0, 9, 0, 'Q', '"', '\\', 0xFF, 1, 0, 0, 0, 0, 0,
                                28, 0, 0, 0, 1, 0, 2, 0, 1, 0, 0xAB, 0xCD, 0x01, 0x02};
    dir.write("odd.ct", raw);
    ToolRun r = run_tool(dir, "dump odd.ct");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("header:       ab"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("record 0: cd 01"), std::string::npos) << r.out;
    ToolRun j = run_tool(dir, "dump odd.ct --json");
    Json doc;
    ASSERT_TRUE(JsonParser(j.out).parse(doc)) << j.out;
    EXPECT_EQ(doc["tables"][0]["records"][0].str(), "cd 01");
    // Quote, backslash and the bytes 0xFF and 0x01 have to survive the way through the JSON text
    // and back.
    EXPECT_EQ(doc["tables"][0]["name"].str(), std::string("Q\"\\\xFF\x01"));

    // Ends right after the 8 bytes of the file header, so the index is missing.
    dir.write("short.ct", {'C', 'T', 0, 3, 1, 0, 0, 0});
    ToolRun s = run_tool(dir, "dump short.ct");
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("short.ct"), std::string::npos);

    write_text(dir.file("text.ct"), "hello");
    ToolRun t = run_tool(dir, "dump text.ct");
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.err.find("not a CT file"), std::string::npos) << t.err;
}

// One table's index fields in a format 3 file, patched into the bytes the
// writer made from `tables` (data positions start after the index).
struct IndexPatch {
    uint32_t table;
    uint32_t data_pos, header_len, record_len, record_count;
};

// Starts from a well-formed file and overwrites the last four fields of the chosen index entries.
// The data stays as written, so each file contradicts itself in just the fields of its patch.
std::vector<uint8_t> patched_file(const std::vector<CtTable>& tables, std::initializer_list<IndexPatch> patches) {
    std::vector<uint8_t> b = ct_write_bytes(tables, 3);
    auto put = [&](size_t at, uint32_t v) {
        // Least significant byte first, so 36 is stored as 24 00 00 00 in hexadecimal.
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    for (const IndexPatch& p : patches) {
        // Index entries of 28 bytes follow the file header of 8: table 1 begins at 8 + 28 = 36,
        // and its data position stands at byte 48.
        size_t entry = 8 + 28 * size_t{p.table};
        put(entry + 12, p.data_pos);
        put(entry + 16, p.header_len);
        put(entry + 20, p.record_len);
        put(entry + 24, p.record_count);
    }
    return b;
}

TEST_F(TesmoraCt, DumpRefusesTablesClaimingMoreThanTheFileHolds) {
    // A table of 4 header bytes and 2 records of 3 bytes at byte 36 (after the
    // 8-byte file header and one 28-byte index entry) in a 46-byte file.
    CtTable one;
    one.header = {1, 2, 3, 4};
    one.record_len = 3;
    one.add_record(std::vector<uint8_t>{5, 6, 7});
    one.add_record(std::vector<uint8_t>{8, 9, 10});
    CtTable two = one;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;  // in the error line, after the file and table
    };
    // Records of length 0 take no room, so the claim fits the file and needs a rule of its own. A
    // header of 11 bytes from 36 ends at 47, one too many. The largest claim adds up to exactly
    // 2^64 - 1. In the last case table 1 ends at 8 + 76 = 84, just inside the file, but with the
    // 10 bytes of table 0 the claims reach 86.
    const Case cases[] = {
        {"records of length 0", patched_file({one}, {{0, 36, 4, 0, 0xFFFFFFFF}}),
         "table 0: claims 4294967295 records of length 0"},
        {"one-byte records past the end", patched_file({one}, {{0, 36, 4, 1, 0xFFFFFFFF}}),
         "table 0: claims a header of 4 bytes and 4294967295 records of 1 bytes from byte 36, "
         "more than the file's 46 bytes hold"},
        {"largest claim", patched_file({one}, {{0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}}),
         "more than the file's 46 bytes hold"},
        {"header past the end", patched_file({one}, {{0, 36, 11, 0, 0}}), "more than the file's 46 bytes hold"},
        // Each table lies inside the file, but together they claim its bytes
        // more than once (a file of 84 bytes: tables of 10 bytes at 64 and of
        // 76 bytes at 8), as a file could many times over to blow up a dump.
        {"overlapping tables", patched_file({one, two}, {{1, 8, 0, 1, 76}}),
         "table 1: its 76 bytes and those of the tables before it are more than the file's 84 bytes hold"},
    };
    for (const Case& c : cases) {
        dir.write("bad.ct", c.bytes);
        // The text and the JSON output are both tried, as each has to refuse the file before it
        // writes out records.
        for (const char* json : {"", " --json"}) {
            // A limit on the address space makes a dump that allocates
            // without bound fail fast instead of exhausting the machine
            // (not under AddressSanitizer, which reserves far more).
#if defined(__SANITIZE_ADDRESS__)
            const char* limit = "";
#else
            // ulimit -v counts in units of 1024 bytes, so this is about 2 GB.
            const char* limit = "ulimit -v 2000000 && ";
#endif
            ToolRun r = run_tool(dir, std::string("dump bad.ct") + json, limit);
            EXPECT_EQ(r.status, 1) << c.what << json << r.err;
            // The error must be the first thing on the stream and name file and table.
            EXPECT_EQ(r.err.rfind("tesmora-ct: bad.ct: table ", 0), 0u) << c.what << ": " << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        }
    }
    // The sound file dumps every record.
    dir.write("good.ct", ct_write_bytes({one, two}, 3));
    ToolRun r = run_tool(dir, "dump good.ct");
    ASSERT_EQ(r.status, 0) << r.err;
    // The second record of a table, 8, 9, 10, in hexadecimal.
    EXPECT_NE(r.out.find("record 1: 08 09 0a"), std::string::npos) << r.out;
}

TEST_F(TesmoraCt, DumpWritesAsItReadsInLittleMemoryWhateverTheNumberOfTables) {
    // 140 000 tables of a 1-byte header and one 1-byte record: 4.2 MB that
    // a dump holding its whole document needs some 340 MB for.
    std::vector<CtTable> tables(140000);
    for (size_t i = 0; i < tables.size(); ++i) {
        tables[i].type = 5;
        // The remainder keeps the names to at most six characters; table 139999 is called T39999.
        tables[i].name = "T" + std::to_string(i % 100000);
        tables[i].header = {1};
        tables[i].record_len = 1;
        tables[i].add_record(std::vector<uint8_t>{2});
    }
    dir.write("many.ct", ct_write_bytes(tables, 3));
    tables.clear();
#if defined(__SANITIZE_ADDRESS__)
    const char* limit = "";
#else
    // About 120 MB of address space, far below what holding the whole document would take. A dump
    // that collects its output first cannot end with status 0 under it.
    const char* limit = "ulimit -v 120000 && ";
#endif
    for (const char* json : {"", " --json"}) {
        ToolRun r = run_tool(dir, std::string("dump many.ct") + json, limit);
        ASSERT_EQ(r.status, 0) << json << r.err;
        const std::string last = *json ? "\"name\": \"T39999\"" : "table 139999:\n";
        EXPECT_NE(r.out.find(last), std::string::npos) << json;
    }
}

// A description of `blocks` blocks of `items` items each, the blocks written
// as [[block_table.block]] tables (the form large descriptions are read in
// pieces) or inline in their block table; `bad` replaces the tag of item 2
// of block 3.
std::string generated(uint32_t blocks, uint32_t items, bool inline_blocks, const std::string& bad = "") {
    std::string t = "mailbox = \"TESMORA_MBX\"\n"
                    "[[tag]]\nname = \"TESMORA_MBX\"\ntype = \"mailbox\"\n"
                    "[[tag]]\nname = \"PLC_MBX\"\ntype = \"mailbox\"\n"
                    "[[tag]]\nname = \"BLK\"\ntype = \"digital\"\ndims = [" + std::to_string(blocks) + "]\n"
                    "[[tag]]\nname = \"AN\"\ntype = \"analog\"\ndims = [60000]\n"
                    "[[block_table]]\ncomm_mailbox = \"PLC_MBX\"\n";
    // From here on both forms carry the same fields with the same values and differ in their
    // notation alone. The test that compares the built files byte by byte depends on that.
    if (inline_blocks) t += "block = [\n";
    for (uint32_t b = 0; b < blocks; ++b) {
        const std::string name = "\"BLK[" + std::to_string(b) + "]\"";
        if (inline_blocks) t += "  { name = " + name + ", read_mode = 1, item = [\n";
        else t += "[[block_table.block]]\nname = " + name + "\nread_mode = 1\n";
        for (uint32_t k = 0; k < items; ++k) {
            // The numbering goes on from block to block and starts over at the end of AN: with
            // 1000 items a block, block 60 begins at AN[0] again.
            std::string tag = "\"AN[" + std::to_string((b * items + k) % 60000) + "]\"";
            // `bad` is put in as it is, so the caller has to supply the quotes.
            if (b == 3 && k == 2 && !bad.empty()) tag = bad;
            // Every third item gives its data type as a number and the others by name, so both
            // spellings occur in each block.
            const std::string offset = std::to_string(k), type = k % 3 ? "\"word\"" : "5";
            if (inline_blocks) t += "    { tag = " + tag + ", offset = " + offset + ", data_type = " + type + " },\n";
            else t += "[[block_table.block.item]]\ntag = " + tag + "\noffset = " + offset + "\ndata_type = " + type + "\n";
        }
        if (inline_blocks) t += "  ] },\n";
    }
    if (inline_blocks) t += "]\n";
    return t;
}

TEST_F(TesmoraCt, BlocksAsTablesOrInlineBuildTheSameFiles) {
    write_text(dir.file("tables.toml"), generated(12, 40, false));
    write_text(dir.file("inline.toml"), generated(12, 40, true));
    for (const char* name : {"tables", "inline"}) {
        ToolRun r = run_tool(dir, std::string("build ") + name + ".toml --out " + name);
        ASSERT_EQ(r.status, 0) << name << r.err;
        EXPECT_NE(r.out.find("12 blocks, 480 items"), std::string::npos) << r.out;
    }
    for (const char* file : {"/ct/object.ct", "/SHARED/ct/tesmora.ct"}) {
        const std::string a = slurp(dir.file(std::string("tables") + file));
        // slurp returns an empty text for a missing file, and two missing files would otherwise
        // count as equal.
        EXPECT_FALSE(a.empty()) << file;
        EXPECT_EQ(a, slurp(dir.file(std::string("inline") + file))) << file;
    }
}

TEST_F(TesmoraCt, ABadItemDeepInALargeDescriptionIsNamedByItsLine) {
    const std::string text = generated(6, 50, false, "\"NOPE\"");
    write_text(dir.file("bad.toml"), text);
    uint32_t line = 1;  // of the bad tag
    const size_t at = text.find("tag = \"NOPE\"");
    // Counts the newlines before the bad tag, so the expected line follows the generator if its
    // text changes. The column is 7 because `tag = ` takes six characters at the start of the
    // line.
    for (size_t i = 0; i < at; ++i) line += text[i] == '\n';
    ToolRun r = run_tool(dir, "build bad.toml --out bad");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.toml:" + std::to_string(line) +
                         ":7: block_table[0].block[3].item[2].tag = \"NOPE\": unknown tag 'NOPE'\n"),
              std::string::npos)
        << r.err;
    // Exactly one error: reading in pieces must not raise further ones after the first.
    EXPECT_NE(r.err.find("1 error in bad.toml"), std::string::npos) << r.err;
}

// A header line inside a multi-line string is text, not a table: the
// description means what it says as a whole, however it is read.
TEST_F(TesmoraCt, HeaderLinesInsideStringsAreText) {
    struct Case {
        const char* what;
        std::string from, to;
        std::vector<const char*> expected;
    };
    // The lines in the string look like the start of a block and of a tag. A reader that cuts the
    // text at such lines would find a block GHOST or a broken string.
    const std::string ghost = "\"\"\"\n[[block_table.block]]\nname = \"GHOST\"\n[[tag]]\n\"\"\"";
    const Case cases[] = {
        {"in a block", "name = \"BLK[1]\"\n", "name = \"BLK[1]\"\nnote = " + ghost + "\n",
         {"block_table[0].block[1].note: unknown key"}},
        {"before the blocks", "mailbox = \"TESMORA_MBX\"\n", "mailbox = \"TESMORA_MBX\"\nnote = " + ghost + "\n",
         {"bad.toml:2:8: note: unknown key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = generated(4, 3, false);
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        write_text(dir.file("bad.toml"), text);
        ToolRun r = run_tool(dir, "build bad.toml --out bad");
        EXPECT_EQ(r.status, 1);
        for (const char* e : c.expected) EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
        // A second error would mean that a line inside the string was taken for a table.
        EXPECT_NE(r.err.find("1 error in bad.toml"), std::string::npos) << r.err;
    }
}

TEST_F(TesmoraCt, BuildReadsALargeDescriptionInLittleMemory) {
    // 200 000 items: some 160 MB for a build that holds its whole document
    // parsed.
    write_text(dir.file("large.toml"), generated(200, 1000, false));
#if defined(__SANITIZE_ADDRESS__)
    const char* limit = "";
#else
    // The same limit of about 120 MB as for the large dump, below the 160 MB of a parsed document.
    // A build that keeps everything cannot pass.
    const char* limit = "ulimit -v 120000 && ";
#endif
    ToolRun r = run_tool(dir, "build large.toml --out large", limit);
    ASSERT_EQ(r.status, 0) << r.err;
    // The counts in the output show that no piece was left out: 200 blocks of 1000 items.
    EXPECT_NE(r.out.find("200 blocks, 200000 items"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The description shown in docs/configuring.md builds as it stands.
TEST(TesmoraCtDocs, ExampleDescriptionBuilds) {
    std::string doc = slurp(std::string(TESMORA_SOURCE_DIR) + "/docs/configuring.md");
    size_t start = doc.find("```toml\n");
    ASSERT_NE(start, std::string::npos);
    // Skips the eight characters of the opening fence, newline included. The first toml example of
    // the document is the one that is built.
    start += 8;
    size_t end = doc.find("```", start);
    ASSERT_NE(end, std::string::npos);
    TempDir dir;
    write_text(dir.file("doc.toml"), doc.substr(start, end - start));
    ToolRun r = run_tool(dir, "build doc.toml --out app");
    ASSERT_EQ(r.status, 0) << r.err;
    CtFile f{};
    ASSERT_EQ(ct_open(&f, dir.path().c_str(), "app/SHARED/ct/tesmora.ct"), CT_OK);
    EXPECT_GE(f.table_count, 3u);  // what the task needs to start
    ct_close(&f);
}

// Each number of a block has its values listed, 0 first, with their meaning.
TEST(TesmoraCtDocs, EveryBlockNumberListsItsValues) {
    std::string doc = slurp(std::string(TESMORA_SOURCE_DIR) + "/docs/configuring.md");
    // With newlines turned into blanks, a phrase that is wrapped over two lines is still found.
    for (char& c : doc)
        if (c == '\n') c = ' ';
    const std::string lead = "numbers `";
    size_t at = doc.find(lead);
    ASSERT_NE(at, std::string::npos);
    const std::string list = doc.substr(at, doc.find("(default 0)", at) - at);
    std::vector<std::string> fields;
    // `q` stands on an opening backtick. The inner find goes to the closing one and the outer to
    // the next opening one, so the loop visits the names and passes over the commas between them.
    for (size_t q = list.find('`'); q != std::string::npos; q = list.find('`', list.find('`', q + 1) + 1))
        fields.push_back(list.substr(q + 1, list.find('`', q + 1) - q - 1));
    // Names and order are both fixed, so a field added to that sentence has to be added here, and
    // then needs its own table row below.
    EXPECT_EQ(fields, (std::vector<std::string>{"read_mode", "exception_write", "write_enable", "receive_mode",
                                                "address_mode"}));
    // Looks for a table row that begins with the field's name and the value 0.
    for (const std::string& f : fields) EXPECT_NE(doc.find("| `" + f + "` | 0 | "), std::string::npos) << f;
}

}  // namespace

// The partner file: what tesmora-ct build writes reads back to the same
// partners, and every kind of bad entry is refused with its place named.
#include "partner/partner_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "conv/records.h"
#include "imx/records.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;

// The directory is a function-local static, made on the first call and shared by the later ones,
// so two tests must not hold the same file name at the same time.
std::string write_temp(const std::string& name, const std::string& text) {
    static TempDir dir("tesmora_partner_file");
    return dir.write(name, text).string();
}

// Builds a partner for the round trip, with values that a writer could easily lose: quotes, a
// backslash, a negative number, fractions and two control flags at once. The second data set
// leaves most fields at their defaults, so both full and sparse entries pass through the text.
PartnerConfig sample() {
    PartnerConfig c;
    c.task_name = "PLC1";
    c.description = "line \"one\"";
    c.station = 3;
    c.mailbox = "PLC1_MBX";
    c.reply_mailbox = "TASK_MBX";
    PartnerDataSet ds;
    ds.name = "BLK1";
    ds.tag = "PLC_BLK1";
    ds.unit_size = 2;
    ds.control = CTL_MSB_FIRST | CTL_BITS_FROM_ONE;
    ds.start = 100;
    ds.unit_count = 10;
    ds.receive_interval_ms = 2000;
    ds.reply_delay_ms = 150;
    ds.error_every = 3;
    ds.error_status = 77;
    PartnerValue w;
    w.address = 100;
    w.data_type = DTYPE_WORD;
    w.number = -5;
    // A float takes four bytes, here two 2-byte units, so it covers addresses 101 and 102 and the
    // string can begin at 103.
    PartnerValue f;
    f.address = 101;
    f.data_type = DTYPE_FLOAT;
    f.number = 1.25;
    PartnerValue s;
    s.address = 103;
    s.data_type = DTYPE_STRING;
    // The C++ literal holds three characters, A, a backslash and B. The length of 4 differs from
    // that on purpose, so text and length have to travel as separate fields.
    s.text = "A\\B";
    s.length = 4;
    PartnerValue b;
    b.address = 105;
    b.data_type = DTYPE_BIT;
    b.bit = 3;
    b.number = 1;
    ds.initial = {w, f, s, b};
    PartnerDynamic r;
    r.kind = PartnerDynamicKind::ramp;
    r.address = 106;
    r.data_type = DTYPE_WORD;
    // Half steps and a negative low limit show that the ramp's numbers keep their fraction and
    // sign in the text.
    r.step = 0.5;
    r.low = -1;
    r.high = 10;
    r.period_ms = 250;
    PartnerDynamic clk;
    clk.kind = PartnerDynamicKind::clock;
    clk.address = 107;
    clk.data_type = DTYPE_SECONDS;
    ds.dynamics = {r, clk};
    c.data_sets.push_back(ds);
    PartnerDataSet bits;
    bits.name = "BITS";
    bits.unit_size = 0;
    bits.unit_count = 12;
    // An entry without a tag reads back with its name as the tag, so the tag is set to the name
    // here to let the field-by-field comparison hold.
    bits.tag = "BITS";
    bits.control = CTL_BITS_FROM_LSB;
    c.data_sets.push_back(bits);
    return c;
}

TEST(PartnerFile, WrittenTextReadsBackToTheSamePartners) {
    // The second partner needs its own task and mailbox, because the reader refuses a repeat of
    // either. Both may send their replies to the same mailbox.
    PartnerConfig second = sample();
    second.task_name = "PLC2";
    second.mailbox = "PLC2_MBX";
    std::vector<PartnerConfig> in{sample(), second};
    std::string path = write_temp("roundtrip.toml", partner_file_text(in, "app.toml"));
    std::vector<PartnerConfig> out;
    std::vector<std::string> errors;
    ASSERT_TRUE(partner_file_read(path, out, errors)) << (errors.empty() ? "" : errors[0]);
    fs::remove(path);
    // The sizes are asserted, not just expected, here and for the inner vectors, because the loops
    // index both sides by the same position.
    ASSERT_EQ(out.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const PartnerConfig& a = in[k];
        const PartnerConfig& b = out[k];
        EXPECT_EQ(b.task_name, a.task_name);
        EXPECT_EQ(b.description, a.description);
        EXPECT_EQ(b.station, a.station);
        EXPECT_EQ(b.mailbox, a.mailbox);
        EXPECT_EQ(b.reply_mailbox, a.reply_mailbox);
        ASSERT_EQ(b.data_sets.size(), a.data_sets.size());
        for (size_t i = 0; i < a.data_sets.size(); ++i) {
            const auto& x = a.data_sets[i];
            const auto& y = b.data_sets[i];
            EXPECT_EQ(y.name, x.name);
            EXPECT_EQ(y.tag, x.tag);
            EXPECT_EQ(y.unit_size, x.unit_size);
            EXPECT_EQ(y.control, x.control);
            EXPECT_EQ(y.start, x.start);
            EXPECT_EQ(y.unit_count, x.unit_count);
            EXPECT_EQ(y.receive_interval_ms, x.receive_interval_ms);
            EXPECT_EQ(y.reply_delay_ms, x.reply_delay_ms);
            EXPECT_EQ(y.error_every, x.error_every);
            EXPECT_EQ(y.error_status, x.error_status);
            ASSERT_EQ(y.initial.size(), x.initial.size());
            for (size_t j = 0; j < x.initial.size(); ++j) {
                EXPECT_EQ(y.initial[j].address, x.initial[j].address);
                EXPECT_EQ(y.initial[j].data_type, x.initial[j].data_type);
                EXPECT_EQ(y.initial[j].bit, x.initial[j].bit);
                EXPECT_EQ(y.initial[j].length, x.initial[j].length);
                // Exact comparison of doubles works because -5, 1.25 and 1 have exact binary and
                // short decimal forms. A sample value such as 0.1 would also test how many digits
                // the writer keeps.
                EXPECT_EQ(y.initial[j].number, x.initial[j].number);
                EXPECT_EQ(y.initial[j].text, x.initial[j].text);
            }
            ASSERT_EQ(y.dynamics.size(), x.dynamics.size());
            for (size_t j = 0; j < x.dynamics.size(); ++j) {
                EXPECT_EQ(y.dynamics[j].kind, x.dynamics[j].kind);
                EXPECT_EQ(y.dynamics[j].address, x.dynamics[j].address);
                EXPECT_EQ(y.dynamics[j].data_type, x.dynamics[j].data_type);
                EXPECT_EQ(y.dynamics[j].step, x.dynamics[j].step);
                EXPECT_EQ(y.dynamics[j].low, x.dynamics[j].low);
                EXPECT_EQ(y.dynamics[j].high, x.dynamics[j].high);
                EXPECT_EQ(y.dynamics[j].period_ms, x.dynamics[j].period_ms);
            }
        }
    }
}

TEST(PartnerFile, DefaultsOfAShortEntry) {
    const std::string text =
        "[[partner]]\ntask = \"P\"\nmailbox = \"P_MBX\"\n"
        "[[partner.data_set]]\nname = \"DS\"\nunit_count = 4\n"
        "[[partner.data_set.dynamic]]\nkind = \"clock\"\naddress = 0\n";
    // The node handed to partner_parse belongs to this table, so the table has to stay alive
    // through the call.
    toml::table root = toml::parse(text);
    std::vector<PartnerConfig> out;
    std::vector<std::string> errors;
    ASSERT_TRUE(partner_parse(*root.get("partner"), "d.toml", "partner", "TASK_MBX", out, errors))
        << errors[0];
    ASSERT_EQ(out.size(), 1u);
    // The entry has no reply_mailbox; the value comes from the argument given to partner_parse.
    // Reading a whole file has no such fallback, and there the key is required.
    EXPECT_EQ(out[0].reply_mailbox, "TASK_MBX");
    EXPECT_EQ(out[0].station, 0);
    const auto& ds = out[0].data_sets[0];
    EXPECT_EQ(ds.tag, "DS");
    EXPECT_EQ(ds.unit_size, 2);
    // A data set that names no bit order gets its bits counted from the least significant.
    EXPECT_EQ(ds.control, CTL_BITS_FROM_LSB);
    ASSERT_EQ(ds.dynamics.size(), 1u);
    // Neither type nor period stands in the entry: a clock falls back to seconds and is stepped
    // once every 1000 ms.
    EXPECT_EQ(ds.dynamics[0].data_type, DTYPE_SECONDS);
    EXPECT_EQ(ds.dynamics[0].period_ms, 1000u);
}

struct BadCase {
    const char* what;
    const char* data_set_lines;  // appended to a valid data set
    const char* expect;          // part of the error line
    int line;                    // line the error names
};

TEST(PartnerFile, BadEntriesNameFileLineFieldAndValue) {
    // Lines 1-3 the partner, 4-6 the data set; case lines from 7 on.
    const BadCase cases[] = {
        {"unit size", "unit_size = 3\n", "partner[0].data_set[0].unit_size = 3: must be 1, 2, 4 or 8", 7},
        {"byte order", "byte_order = \"middle\"\n", "byte_order = \"middle\": must be", 7},
        {"unknown key", "colour = 1\n", "partner[0].data_set[0].colour: unknown key", 7},
        {"value outside", "[[partner.data_set.value]]\naddress = 9\nvalue = 1\n",
         "partner[0].data_set[0].value[0].address = 9: outside the data set (addresses 0 to 3)", 8},
        {"unknown type", "[[partner.data_set.value]]\naddress = 0\ntype = \"octet\"\nvalue = 1\n",
         "value[0].type = \"octet\": unknown data type", 9},
        {"text for a word", "[[partner.data_set.value]]\naddress = 0\nvalue = \"x\"\n",
         "value[0].value = \"x\": must be a number", 9},
        {"bit outside its unit", "[[partner.data_set.value]]\naddress = 0\ntype = \"bit\"\nbit = 16\nvalue = 1\n",
         "value[0].bit: bit 16 is not a bit of a 2-byte unit", 7},
        {"dynamic kind", "[[partner.data_set.dynamic]]\nkind = \"wobble\"\naddress = 0\n",
         "dynamic[0].kind = \"wobble\": must be", 8},
        {"clock type", "[[partner.data_set.dynamic]]\nkind = \"clock\"\naddress = 0\ntype = \"word\"\n",
         "dynamic[0].type: a clock is", 10},
        {"ramp range", "[[partner.data_set.dynamic]]\nkind = \"ramp\"\naddress = 0\nlow = 5\nhigh = 1\n",
         "dynamic[0].low: a ramp runs from low 5 up to high 1", 7},
        {"errors without status", "error_every = 2\n", "data_set[0].error_status: missing", 7},
        {"units past 65535", "start = 65534\n", "unit_count = 4: from start 65534", 6},
    };
    // Every case adds one mistake to the same valid six lines. In the 65535 case start 65534 plus
    // 4 units would need addresses up to 65537.
    for (const BadCase& c : cases) {
        std::string text = std::string("[[partner]]\ntask = \"P\"\nmailbox = \"P_MBX\"\n") +
                           "[[partner.data_set]]\nname = \"DS\"\nunit_count = 4\n" + c.data_set_lines;
        // This call is made for the path; the text it stores is replaced below once reply_mailbox
        // has been added.
        std::string path = write_temp("bad.toml", text);
        std::vector<PartnerConfig> out;
        std::vector<std::string> errors;
        // The file form needs reply_mailbox; give it so that only the case fails.
        std::string with_reply = text;
        // The line goes in front of the first data set header, which keeps the key in the
        // partner's own table. After that header TOML would count it as a key of the data set.
        // Everything from the header on moves down by one line.
        with_reply.insert(with_reply.find("[[partner.data_set]]"), "reply_mailbox = \"T\"\n");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read.
        std::ofstream(path) << with_reply;
        EXPECT_FALSE(partner_file_read(path, out, errors)) << c.what;
        fs::remove(path);
        // Exactly one error is wanted, so a bad entry must not set off follow-up messages about
        // the same data set.
        ASSERT_EQ(errors.size(), 1u) << c.what << ": " << (errors.empty() ? "" : errors[0]);
        EXPECT_NE(errors[0].find(c.expect), std::string::npos) << c.what << ": " << errors[0];
        // One line more for the inserted reply_mailbox.
        EXPECT_EQ(errors[0].rfind(path + ":" + std::to_string(c.line + 1) + ":", 0), 0u) << c.what << ": " << errors[0];
        // A refused file yields no partners at all, not even the parts that were read without
        // trouble.
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

// The reader goes on after a problem and collects the errors of all three partners in one pass.
TEST(PartnerFile, PartnerLevelProblems) {
    const std::string text =
        "[[partner]]\ntask = \"P\"\nmailbox = \"M\"\nreply_mailbox = \"T\"\n"
        "[[partner.data_set]]\nname = \"DS\"\nunit_count = 4\n"
        "[[partner.data_set]]\nname = \"DS\"\nunit_count = 4\n"
        "[[partner]]\ntask = \"P\"\nmailbox = \"M\"\nreply_mailbox = \"T\"\n"
        "[[partner.data_set]]\nname = \"X\"\nunit_count = 1\n"
        "[[partner]]\ntask = \"bad name\"\nmailbox = \"T\"\nreply_mailbox = \"T\"\n";
    std::string path = write_temp("partners.toml", text);
    std::vector<PartnerConfig> out;
    std::vector<std::string> errors;
    EXPECT_FALSE(partner_file_read(path, out, errors));
    fs::remove(path);
    // Joining the messages lets each check search for its own text, without fixing the order or
    // the number of errors.
    std::string all;
    for (const auto& e : errors) all += e + "\n";
    EXPECT_NE(all.find("partner[0].data_set[1].name = \"DS\": served twice"), std::string::npos) << all;
    EXPECT_NE(all.find("partner[1].task = \"P\": a second partner"), std::string::npos) << all;
    // Partners 0 and 1 both name mailbox M. Sharing the reply mailbox T draws no complaint.
    EXPECT_NE(all.find("partner[1].mailbox = \"M\": already the mailbox"), std::string::npos) << all;
    EXPECT_NE(all.find("partner[2].task = \"bad name\": must be"), std::string::npos) << all;
    EXPECT_NE(all.find("partner[2].mailbox = \"T\": the partner cannot serve the mailbox its replies go to"),
              std::string::npos) << all;
    EXPECT_NE(all.find("partner[2].data_set: missing"), std::string::npos) << all;
}

TEST(PartnerFile, SyntaxErrorAndStrayKeys) {
    std::string path = write_temp("syntax.toml", "[[partner]\n");
    std::vector<PartnerConfig> out;
    std::vector<std::string> errors;
    EXPECT_FALSE(partner_file_read(path, out, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(path + ":1:"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("TOML syntax error"), std::string::npos) << errors[0];
    // Emptied so that the count below comes from the second read alone.
    errors.clear();
    // This text is valid TOML, so the refusal comes from the check for unknown keys at the top
    // level of the file.
    std::ofstream(path) << "block = 1\n";
    EXPECT_FALSE(partner_file_read(path, out, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("block: unknown key"), std::string::npos) << errors[0];
    fs::remove(path);
}

}  // namespace

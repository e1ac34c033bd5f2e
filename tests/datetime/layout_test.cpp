// Loading the raw date/time layouts and the date/time text template from
// the message texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datetime/dt.h"
#include "runtime/msg.h"
#include "runtime/state.h"

namespace {

// The loaders get their texts through msg_text, which reads the messages in the task state. Tests
// put texts there and then look at the layouts that the loader stored in the same state, so the
// reset around each test clears both sides.
class DtLoad : public ::testing::Test {
protected:
    void SetUp() override { task_state_reset(); }
    void TearDown() override { task_state_reset(); }
    // An existing text under the key is replaced. It goes straight into the map, so no message
    // file is needed.
    static void set(const std::string& key, const std::string& text) { task_state().messages[key] = text; }
    // This refers to the live slot, so it shows the result of the latest parse into layout n.
    static const TimeLayout& layout(int n) { return task_state().conv.dt.time_layouts[n]; }
    static void set_all_layouts() {
        for (int n = 0; n < 10; ++n) set("TIM" + std::to_string(n), "BCD YR MO DY HR MI SC");
    }
};

// ---------------------------------------------------------------------------
// words

TEST(DtNextWord, Words) {
    // consumed includes the separators skipped before the word, so a caller can advance by it and
    // call again. In ",, ab,cd" that is three separators and two letters, 5, and the comma after
    // the word is left for the next call.
    struct Case { const char* text; int size; const char* word; int len; int consumed; };
    const Case cases[] = {
        {"bin, hr", 8, "bin", 3, 3},
        {", hr", 8, "hr", 2, 4},
        {",, ab,cd", 8, "ab", 2, 5},
        {"", 8, "", 0, 0},
        {" , ,", 8, "", 0, 4},
        // a word longer than the buffer is consumed whole and reports its length
        {"abcdefgh xyz", 4, "abc", 8, 8},
    };
    for (const Case& c : cases) {
        // The array is longer than the sizes passed in, so the byte just past the stated size
        // exists and can be checked for overruns.
        char word[16];
        std::memset(word, '#', sizeof word);
        // Starting at -1 shows that the length is set even when there is no word and 0 is
        // expected.
        int len = -1;
        EXPECT_EQ(dt_next_word(c.text, word, c.size, &len), c.consumed) << c.text;
        EXPECT_EQ(len, c.len) << c.text;
        EXPECT_STREQ(word, c.word) << c.text;
        EXPECT_EQ(word[c.size], '#') << c.text;
    }
}

TEST(DtFindKeyword, PlainSubstring) {
    // The search knows no word limits, so "mo" is found inside "mon". Looking for the month number
    // therefore has to go on past the name, as the next line does with a start of 2.
    EXPECT_EQ(dt_find_keyword("mon mo/dy", "mo"), 0);
    EXPECT_EQ(dt_find_keyword("mon mo/dy", "mo", 2), 4);
    EXPECT_EQ(dt_find_keyword("dow dy", "hr"), -1);
    EXPECT_EQ(dt_find_keyword("admit", "mi"), 2);
    // A start beyond the end of the text gives -1, and so does a null text on the next line.
    EXPECT_EQ(dt_find_keyword("mo", "mo", 3), -1);
    EXPECT_EQ(dt_find_keyword(nullptr, "mo"), -1);
}

// ---------------------------------------------------------------------------
// layouts

struct LayoutCase {
    const char* text;
    int result;
    // bcd, count, hour, minute, second, century, year, month, day, weekday, bases (weekday, day, month)
    int16_t want[13];
};

TEST_F(DtLoad, ParseLayout) {
    // The first word must be BIN or BCD, in upper or lower case, and blanks and commas both
    // separate. In "BCD X YR MO0 DY" the X takes byte 0, so the year is at 1, and DY without a
    // digit has base 1. After a failure the byte count is 0 even if some positions were stored, so
    // a half-read layout covers no bytes.
    const LayoutCase cases[] = {
        {"bin, hr, mi, sc", 0, {0, 3, 0, 1, 2, -1, -1, -1, -1, -1, 0, 0, 0}},
        {"BCD X YR MO0 DY", 0, {1, 4, -1, -1, -1, -1, 1, 2, 3, -1, 0, 1, 0}},
        {"BCD YR MO DY HR MI SC", 0, {1, 6, 3, 4, 5, -1, 0, 1, 2, -1, 0, 1, 1}},
        {"Bcd yp yr mo1 dy1 dow1 x", 0, {1, 6, -1, -1, -1, 0, 1, 2, 3, 4, 1, 1, 1}},
        {"BIN DOW0 DY0 MO0", 0, {0, 3, -1, -1, -1, -1, -1, 2, 1, 0, 0, 0, 0}},
        {"BIN HR HR", 0, {0, 2, 1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0}},
        {"BCD", 0, {1, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0}},
        // an unknown word fails at once; what was stored until then stays
        {"BCD YR MO DY HOUR", -1, {1, 0, -1, -1, -1, -1, 0, 1, 2, -1, 0, 1, 1}},
        {"BIN DOWNTOWN", -1, {0, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0}},
        {"YR MO DY", -1, {0, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0}},
        {"BCDX YR", -1, {0, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0}},
        {" ,, ", -1, {0, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0}},
    };
    // The cases share one slot without a reset in between, so each parse must also clear what the
    // last one left. "BCD" comes after "BIN HR HR" and still has to show -1 for the hour.
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.text);
        set("TIM4", c.text);
        EXPECT_EQ(dt_parse_layout(task_state().conv.dt, msg_text, "TIM4"), c.result);
        const TimeLayout& l = layout(4);
        // The order here must match the one given at LayoutCase::want, because the comparison goes
        // by index.
        const int16_t got[13] = {l.bcd, l.field_count, l.hour_pos, l.minute_pos, l.second_pos,
                                 l.century_pos, l.year_pos, l.month_pos, l.day_pos, l.weekday_pos,
                                 l.weekday_base, l.day_base, l.month_base};
        for (int i = 0; i < 13; ++i) EXPECT_EQ(got[i], c.want[i]) << "field " << i;
    }
}

TEST_F(DtLoad, LayoutWithoutMessageFails) {
    // For a key without a message msg_text gives back the key, which is why the parser treats a
    // text equal to its key as missing.
    EXPECT_EQ(dt_parse_layout(task_state().conv.dt, msg_text, "TIM3"), -1);
    // a text equal to the key is the key itself: no layout
    set("TIM3", "TIM3");
    EXPECT_EQ(dt_parse_layout(task_state().conv.dt, msg_text, "TIM3"), -1);
    EXPECT_EQ(dt_parse_layout(task_state().conv.dt, msg_text, nullptr), -1);
    // a key whose number is no layout number
    set("TIM12", "BCD YR");
    // The number is read as 12 and refused, since the slots run from 0 to 9.
    EXPECT_EQ(dt_parse_layout(task_state().conv.dt, msg_text, "TIM12"), -1);
}

TEST_F(DtLoad, AllTenLayouts) {
    set_all_layouts();
    set("TIM9", "bin hr mi");
    // 0 means that all ten keys were found and parsed. TIM9 differs from the rest so that a loader
    // putting one text into every slot would be noticed.
    EXPECT_EQ(dt_load_layouts(task_state().conv.dt, msg_text), 0);
    for (int n = 0; n < 9; ++n) EXPECT_EQ(layout(n).field_count, 6) << n;
    EXPECT_EQ(layout(9).field_count, 2);
    EXPECT_EQ(layout(9).bcd, 0);
}

TEST_F(DtLoad, OneMissingOrBadLayoutFailsTheLoadButNotTheOthers) {
    // The empty string stands for a missing message, which is erased below, while "HR MI" is
    // present but lacks BIN or BCD.
    for (const char* bad : {"", "HR MI"}) {
        SCOPED_TRACE(bad);
        // Without this reset the second round would find the good layouts of the first and could
        // pass without loading them.
        task_state_reset();
        set_all_layouts();
        if (*bad)
            set("TIM7", bad);
        else
            task_state().messages.erase("TIM7");
        EXPECT_EQ(dt_load_layouts(task_state().conv.dt, msg_text), -1);
        // Layouts 8 and 9 come after the bad one, so this also shows that the loader does not stop
        // at the first failure.
        for (int n = 0; n < 10; ++n) {
            if (n == 7) continue;
            EXPECT_EQ(layout(n).field_count, 6) << n;
        }
        EXPECT_EQ(layout(7).field_count, 0);
    }
}

// ---------------------------------------------------------------------------
// text template

class DtTemplate : public DtLoad {
protected:
    void SetUp() override {
        // The base class resets the task state, so it has to run before the names are set or it
        // would wipe them.
        DtLoad::SetUp();
        const char* months[] = {"January", "February", "March", "April", "May", "June",
                                "July", "August", "September", "October", "November", "December"};
        const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
        // The keys change form at ten: MO0 to MO9, then M10 and M11. The names are stored in full
        // so that cutting them is left to the loader.
        for (int i = 0; i < 12; ++i) set(i < 10 ? "MO" + std::to_string(i) : "M" + std::to_string(i), months[i]);
        for (int i = 0; i < 7; ++i) set("DOW" + std::to_string(i), days[i]);
        set("DAM", "am");
        set("DPM", "pm");
    }
    // The template takes the route through the message table, so the loader gets a pointer to the
    // stored text and not to the argument.
    DateTimeText load(const std::string& tmpl) {
        set("DATETIME", tmpl);
        DateTimeText r{};
        dt_load_text_format(&r, msg_text("DATETIME"), msg_text);
        return r;
    }
    static std::string to_text(const DateTimeText& r, uint32_t t) {
        char out[DT_TEXT_SIZE];
        return dt_time_to_text(out, &r, t);
    }
    static uint32_t join(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
        // The initializer follows the member order of BrokenTime: hour, minute, second, day,
        // month, year, weekday.
        BrokenTime bt{static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s),
                      static_cast<uint16_t>(d), static_cast<uint16_t>(mo), static_cast<uint16_t>(y), 0};
        return dt_join_time(&bt);
    }
};

TEST_F(DtTemplate, KeywordPositions) {
    struct Case {
        const char* tmpl;
        // year, yr, mon, mo, dy, dow, hr, ah, mi, sc, ap
        int32_t want[11];
    };
    // "mon mo/dy/yr" and "mo mon" hold the same two keywords in both orders, and the number must
    // not be found inside the name in either. Upper case works too, as "MO/DY/YR AH:MI AP" shows
    // with the hour at 9.
    const Case cases[] = {
        {"dow dy-mon-year hr:mi:sc", {11, -1, 7, -1, 4, 0, 16, -1, 19, 22, -1}},
        {"mon mo/dy/yr", {-1, 10, 0, 4, 7, -1, -1, -1, -1, -1, -1}},
        {"mo mon", {-1, -1, 3, 0, -1, -1, -1, -1, -1, -1, -1}},
        {"MO/DY/YR AH:MI AP", {-1, 6, -1, 0, 3, -1, -1, 9, 12, -1, 15}},
        {"datetime", {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {"", {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        DateTimeText r = load(c.tmpl);
        const int32_t got[11] = {r.pos_year, r.pos_yr, r.pos_mon, r.pos_mo, r.pos_dy, r.pos_dow,
                                 r.pos_hr,   r.pos_ah, r.pos_mi,  r.pos_sc, r.pos_ap};
        for (int i = 0; i < 11; ++i) EXPECT_EQ(got[i], c.want[i]) << "keyword " << i;
    }
}

TEST_F(DtTemplate, TemplateIsLowerCasedAndCut) {
    DateTimeText r = load("MO/DY/YR");
    EXPECT_STREQ(r.template_text, "mo/dy/yr");
    // Fifty characters go in and forty remain, followed by the terminator that the string
    // constructor needs here.
    r = load(std::string(50, 'Q'));
    EXPECT_EQ(std::string(r.template_text), std::string(40, 'q'));
}

TEST_F(DtTemplate, NamesAreCut) {
    // With these messages erased the keys themselves come back and are cut like any other text:
    // DOW3 becomes DOW and DPM becomes DP. Month and weekday names keep three characters, the
    // half-day texts two.
    task_state().messages.erase("M10");
    task_state().messages.erase("DOW3");
    set("DAM", "a.m.");
    task_state().messages.erase("DPM");
    DateTimeText r = load("mon");
    EXPECT_STREQ(r.month_names[0], "Jan");
    EXPECT_STREQ(r.month_names[4], "May");
    EXPECT_STREQ(r.month_names[10], "M10");
    EXPECT_STREQ(r.month_names[11], "Dec");
    EXPECT_STREQ(r.weekday_names[3], "DOW");
    EXPECT_STREQ(r.weekday_names[6], "Sat");
    EXPECT_STREQ(r.am_text, "a.");
    EXPECT_STREQ(r.pm_text, "DP");
}

TEST_F(DtTemplate, MissingTemplateIsItsKey) {
    DateTimeText r{};
    // No DATETIME message is set, so the text passed in is the key. It contains no keyword and
    // comes out as the same fixed text for any time.
    dt_load_text_format(&r, msg_text("DATETIME"), msg_text);
    EXPECT_STREQ(r.template_text, "datetime");
    EXPECT_EQ(to_text(r, join(2020, 5, 6, 7, 8, 9)), "datetime");
    // A null record must simply be ignored; the check is that the call returns.
    dt_load_text_format(nullptr, "mo/dy/yr", msg_text);
}

TEST_F(DtTemplate, LoadingLeavesMessageTextsUnchanged) {
    set("TIM0", "bin, hr, mi, sc");
    set("DATETIME", "Dow DY-Mon-YEAR");
    DateTimeText r{};
    // Parsing splits a text into words and the template is lower-cased, so both have to work on
    // copies. The mixed-case texts would show a change made in place.
    dt_parse_layout(task_state().conv.dt, msg_text, "TIM0");
    dt_load_text_format(&r, msg_text("DATETIME"), msg_text);
    EXPECT_EQ(task_state().messages["TIM0"], "bin, hr, mi, sc");
    EXPECT_STREQ(msg_text("TIM0"), "bin, hr, mi, sc");
    EXPECT_STREQ(msg_text("DATETIME"), "Dow DY-Mon-YEAR");
    EXPECT_STREQ(msg_text("MO0"), "January");
}

TEST_F(DtTemplate, ConversionsThroughTheLoadedTemplate) {
    DateTimeText r = load("dow dy-mon-year hr:mi:sc");
    const uint32_t t = join(2024, 4, 1, 1, 2, 3);
    EXPECT_EQ(to_text(r, t), "Mon 01-Apr-2024 01:02:03");
    EXPECT_EQ(dt_text_to_time("Mon 01-Apr-2024 01:02:03", &r), t);

    // Fields left out of the template take their defaults, so the time of day becomes midnight.
    r = load("mon dy yr");
    // the fourth month name gives month 4
    EXPECT_EQ(dt_text_to_time("Apr 15 09", &r), join(2009, 4, 15));

    r = load("ah:mi ap");
    // The half-day texts come from the messages and are written in their own case, here lower
    // case.
    EXPECT_EQ(to_text(r, 12 * 3600 + 30 * 60), "00:30 pm");
    EXPECT_EQ(to_text(r, 30 * 60), "00:30 am");
    EXPECT_EQ(dt_text_to_time("00:30 pm", &r), 12u * 3600 + 30 * 60);
    EXPECT_EQ(dt_text_to_time("00:30 am", &r), 30u * 60);
}

// A keyword that straddles the 40th character is found but not written;
// its letters inside the 40 remain.
TEST_F(DtTemplate, KeywordStraddlingTheFortiethCharacter) {
    const std::string tmpl = "mo/dy/yr " + std::string(30, '.') + "hr:mi";
    DateTimeText r = load(tmpl);
    // The opening part is 9 characters and 30 dots long, so hr starts at 39. Positions are taken
    // from the full text, which is why mi is found at 42 although the stored template ends at 40.
    EXPECT_EQ(r.pos_hr, 39);
    EXPECT_EQ(r.pos_mi, 42);
    EXPECT_EQ(to_text(r, join(2001, 7, 4, 9, 5)), "07/04/01 " + std::string(30, '.') + "h");
}

}  // namespace

namespace {

// The layouts and the template shipped with the platform's message files
// load, and every layout carries a count there and back.
TEST(DtShipped, PlatformMessageFiles) {
    // There is no fixture here, so the test resets the task state itself at the start and at the
    // end.
    task_state_reset();
    const char* old = std::getenv("FLPATH");
    // The value is copied because a later setenv may invalidate the pointer from getenv. After
    // that, old just tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    setenv("FLPATH", TESMORA_PLATFORM_DIR, 1);
    ASSERT_GT(msg_load("master"), 0);
    const std::string tim0 = msg_text("TIM0");
    ASSERT_EQ(dt_load_layouts(task_state().conv.dt, msg_text), 0);
    DateTimeText r{};
    dt_load_text_format(&r, msg_text("DATETIME"), msg_text);
    EXPECT_EQ(msg_text("TIM0"), tim0);

    // This is 4 July 2001, 09:05:03, in member order. Day, month, hour, minute and second all
    // differ, so swapped fields would change the result. For a layout without a year the expected
    // count is the time of day, 32703 seconds.
    BrokenTime bt{9, 5, 3, 4, 7, 2001, 0};
    const uint32_t t = dt_join_time(&bt);
    for (int n = 0; n < 10; ++n) {
        const TimeLayout& l = task_state().conv.dt.time_layouts[n];
        uint8_t raw[16] = {};
        // The check has to come before the write, because dt_time_to_raw does not know that the
        // buffer has 16 bytes.
        ASSERT_LE(l.field_count, 16) << n;
        dt_time_to_raw(task_state().conv.dt, raw, t, n);
        uint32_t back = dt_raw_to_time(task_state().conv.dt, raw, l.field_count, n);
        // a layout without a year keeps the date and time within 1980
        EXPECT_EQ(back, l.year_pos < 0 ? t % 86400 : t) << n;
    }
    char out[DT_TEXT_SIZE];
    dt_time_to_text(out, &r, t);
    // The exact count can come back only if the shipped template carries the whole date and the
    // time down to the second.
    EXPECT_EQ(dt_text_to_time(out, &r), t) << out;

    // A variable that was not set is removed again, since setting it to an empty text would not be
    // the same state.
    if (old)
        setenv("FLPATH", saved.c_str(), 1);
    else
        unsetenv("FLPATH");
    task_state_reset();
}

}  // namespace

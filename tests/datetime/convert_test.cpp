// Calendar arithmetic, raw date/time fields and date/time texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datetime/dt.h"
#include "runtime/state.h"

namespace {

// The arguments run from year to second, while BrokenTime stores the hour first, so filling the
// fields by name keeps the two orders apart. Nothing is range-checked: month 13 or day 0 goes
// through as given, which the tests of invalid dates depend on. The weekday stays 0.
BrokenTime date(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    BrokenTime bt{};
    bt.year = static_cast<uint16_t>(y);
    bt.month = static_cast<uint16_t>(mo);
    bt.day = static_cast<uint16_t>(d);
    bt.hour = static_cast<uint16_t>(h);
    bt.minute = static_cast<uint16_t>(mi);
    bt.second = static_cast<uint16_t>(s);
    return bt;
}

// Expected values built here come from dt_join_time itself, so they show that two routes agree,
// not that the count is right. The literal counts in SplitExamples and the comparison with
// std::chrono anchor the absolute values.
uint32_t join(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    BrokenTime bt = date(y, mo, d, h, mi, s);
    return dt_join_time(&bt);
}

// The struct is zeroed first, so a field that dt_split_time failed to set would read as 0 instead
// of as stack garbage.
BrokenTime split(uint32_t t) {
    BrokenTime bt{};
    dt_split_time(&bt, t);
    return bt;
}

// The weekday is left out, so callers that care about it compare it themselves.
void expect_date(const BrokenTime& bt, unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                 unsigned s) {
    EXPECT_EQ(bt.year, y);
    EXPECT_EQ(bt.month, mo);
    EXPECT_EQ(bt.day, d);
    EXPECT_EQ(bt.hour, h);
    EXPECT_EQ(bt.minute, mi);
    EXPECT_EQ(bt.second, s);
}

// ---------------------------------------------------------------------------
// split / join

TEST(DtCalendar, LeapYears) {
    // 1900 and 2100 are divisible by 100 but not by 400, so they are common years, while 2000 and
    // 2400 are leap years. The comparison is with the int 1, so another nonzero result would fail.
    struct Case { unsigned year; int leap; };
    for (Case c : {Case{1980, 1}, {1981, 0}, {1900, 0}, {2000, 1}, {2100, 0}, {2400, 1}, {2023, 0},
                   {2024, 1}})
        EXPECT_EQ(dt_is_leap(c.year), c.leap) << c.year;
}

TEST(DtCalendar, SplitExamples) {
    // The count is in seconds from 1980-01-01 00:00:00. The last field is the weekday with Sunday
    // as 0, so the first day, a Tuesday, has 2.
    struct Case { uint32_t t; unsigned y, mo, d, h, mi, s, wd; };
    // Day 59 is 29 February because January's 31 days and 28 days of February come before it.
    // 31622400 is 366 * 86400, the whole leap year 1980. UINT32_MAX is 49710 full days and 23295
    // seconds, which gives 06:28:15 on the last day the count can reach.
    const Case cases[] = {
        {0, 1980, 1, 1, 0, 0, 0, 2},
        {86400 - 1, 1980, 1, 1, 23, 59, 59, 2},
        {59 * 86400, 1980, 2, 29, 0, 0, 0, 5},
        {31622400, 1981, 1, 1, 0, 0, 0, 4},
        {636292800, 2000, 2, 29, 12, 0, 0, 2},
        {UINT32_MAX, 2116, 2, 7, 6, 28, 15, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        BrokenTime bt = split(c.t);
        expect_date(bt, c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(bt.weekday, c.wd);
        // Joining the same struct again must restore the exact count, including both ends of the
        // range, 0 and UINT32_MAX.
        EXPECT_EQ(dt_join_time(&bt), c.t);
    }
    EXPECT_EQ(join(2000, 2, 29, 12), 636292800u);
}

// Every day from 1980 to 2100 against the standard library's calendar: join
// is the inverse of split and the weekday advances by one each day.
TEST(DtCalendar, EveryDayFrom1980To2100) {
    using namespace std::chrono;
    // sys_days counts plain civil days without leap seconds, which matches a count of 86400
    // seconds for every day.
    const sys_days epoch{year{1980} / January / 1};
    const sys_days last{year{2100} / December / 31};
    unsigned previous_weekday = 1;  // the Monday before 1980-01-01
    for (sys_days day = epoch; day <= last; day += days{1}) {
        // The last day, 2100-12-31, has n = 44194. Its start is 3818361600 seconds, so the count
        // below still fits in 32 bits with a time of day added.
        auto n = static_cast<uint32_t>((day - epoch).count());
        // 7919 shares no factor with 86400, so the 44195 days each get a different time of day.
        // For n = 1 the count is 86400 + 7919 = 94319, which is 02:11:59 on 2 January.
        uint32_t t = n * 86400u + (n * 7919u) % 86400u;  // a varying time of day
        BrokenTime bt = split(t);
        year_month_day ymd{day};
        // ASSERT ends the test at the first wrong day. A calendar error tends to shift the days
        // after it too, and EXPECT would then report thousands of them.
        ASSERT_EQ(bt.year, static_cast<int>(ymd.year())) << n;
        ASSERT_EQ(bt.month, static_cast<unsigned>(ymd.month())) << n;
        ASSERT_EQ(bt.day, static_cast<unsigned>(ymd.day())) << n;
        // c_encoding numbers the days from Sunday = 0 to Saturday = 6, the same numbering as the
        // weekday field.
        ASSERT_EQ(bt.weekday, weekday{day}.c_encoding()) << n;
        // This checks the step from day to day without the library: the seed 1 makes the first
        // expected weekday 2, and 6 is followed by 0.
        ASSERT_EQ(bt.weekday, (previous_weekday + 1) % 7) << n;
        previous_weekday = bt.weekday;
        // Comparing the time as one number of seconds is enough here, since the round trip on the
        // next line would expose a wrong split among the three fields.
        ASSERT_EQ(bt.hour * 3600u + bt.minute * 60u + bt.second, t % 86400u) << n;
        ASSERT_EQ(dt_join_time(&bt), t) << n;
    }
}

// Dates a device should never send still give a defined count.
TEST(DtCalendar, JoinOfInvalidDates) {
    // The text names the case in a failure message, since the count alone would not show which
    // date went in.
    struct Case { const char* what; BrokenTime bt; uint32_t expected; };
    // Two rules are at work. Year and month are clamped, to 1980 at the low end and to 1..12, and
    // day 0 is raised to 1. Too large a day, hour, minute or second is simply added on: 61 minutes
    // and 99 seconds are 3759 seconds, or 01:02:39. A result beyond 32 bits sticks at UINT32_MAX
    // instead of wrapping round to an early date.
    const Case cases[] = {
        {"month 0 is January", date(1999, 0, 5), join(1999, 1, 5)},
        {"month 13 is December", date(1999, 13, 5), join(1999, 12, 5)},
        {"month 255 is December", date(1999, 255, 5), join(1999, 12, 5)},
        {"day 0 is the first", date(1999, 3, 0), join(1999, 3, 1)},
        {"day 32 runs on", date(1999, 1, 32), join(1999, 2, 1)},
        {"day 30 of February runs on", date(2001, 2, 30), join(2001, 3, 2)},
        {"hour 25 runs on", date(1999, 1, 1, 25), join(1999, 1, 2, 1)},
        {"minute and second above 59 run on", date(1999, 1, 1, 0, 61, 99), join(1999, 1, 1, 1, 2, 39)},
        {"year before 1980 is 1980", date(1979, 12, 31, 1, 2, 3), join(1980, 12, 31, 1, 2, 3)},
        {"year 0 is 1980", date(0, 0, 0, 12, 34, 56), 12 * 3600 + 34 * 60 + 56},
        {"past the count's range", date(2117, 1, 1), UINT32_MAX},
        {"largest fields", date(65535, 65535, 65535, 65535, 65535, 65535), UINT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(dt_join_time(&c.bt), c.expected) << c.what;
    // A null pointer gives the same 0 as the first second of 1980, so a caller cannot tell the two
    // apart by the result.
    EXPECT_EQ(dt_join_time(nullptr), 0u);
}

// ---------------------------------------------------------------------------
// raw fields

enum Part { HR, MI, SC, YP, YR, MO, MO0, DY, DY0, DOW, DOW0, X };

// A layout as the loader builds it: every part a byte, in order.
TimeLayout layout(bool bcd, std::vector<Part> parts) {
    // Zeroing sets the three bases to 0, and MO0, DY0 and DOW0 rely on that because their cases
    // below store a position and no base.
    TimeLayout l{};
    l.bcd = bcd ? 1 : 0;
    // Absent parts need -1, since 0 is the position of the first byte.
    l.hour_pos = l.minute_pos = l.second_pos = l.century_pos = -1;
    l.year_pos = l.month_pos = l.day_pos = l.weekday_pos = -1;
    int16_t pos = 0;
    for (Part p : parts) {
        // A part that is listed twice keeps its last position, because each case simply overwrites
        // the earlier one.
        switch (p) {
            case HR: l.hour_pos = pos; break;
            case MI: l.minute_pos = pos; break;
            case SC: l.second_pos = pos; break;
            case YP: l.century_pos = pos; break;
            case YR: l.year_pos = pos; break;
            case MO: l.month_pos = pos; l.month_base = 1; break;
            case MO0: l.month_pos = pos; break;
            case DY: l.day_pos = pos; l.day_base = 1; break;
            case DY0: l.day_pos = pos; break;
            case DOW: l.weekday_pos = pos; l.weekday_base = 1; break;
            case DOW0: l.weekday_pos = pos; break;
            case X: break;
        }
        // The position advances for X as well, so an ignored byte still takes up its place and
        // moves the later parts along.
        ++pos;
    }
    // The count includes ignored bytes, so it is the number of bytes a raw field must have for
    // this layout.
    l.field_count = pos;
    return l;
}

// The layouts live in the task state, which is shared by the tests in this process. Resetting it
// before and after each test keeps a layout set by one test from being found by the next.
class DtRaw : public ::testing::Test {
protected:
    void SetUp() override { task_state_reset(); }
    void TearDown() override { task_state_reset(); }
    // The index is not checked, so n must be a layout number from 0 to 9. The layout is copied
    // into its slot.
    static void use(int n, const TimeLayout& l) { task_state().conv.dt.time_layouts[n] = l; }
    // The bytes are taken by value because dt_raw_to_time rewrites its buffer when the layout is
    // BCD. Callers can therefore go on comparing with their own vector, as BcdFieldBothWays does.
    static uint32_t to_time(std::vector<uint8_t> bytes, int layout) {
        return dt_raw_to_time(task_state().conv.dt, bytes.data(), static_cast<int>(bytes.size()), layout);
    }
    // dt_time_to_raw is not told the buffer size, so size must be at least the number of bytes in
    // the layout. The fill value makes bytes that were not written visible in the result.
    static std::vector<uint8_t> to_raw(uint32_t t, int layout, size_t size, uint8_t fill = 0) {
        std::vector<uint8_t> bytes(size, fill);
        dt_time_to_raw(task_state().conv.dt, bytes.data(), t, layout);
        return bytes;
    }
};

// In BCD each half byte is a decimal digit, so 0x59 stands for 59. The same six bytes must come
// back from the count.
TEST_F(DtRaw, BcdFieldBothWays) {
    use(3, layout(true, {YR, MO, DY, HR, MI, SC}));
    const std::vector<uint8_t> raw = {0x99, 0x12, 0x31, 0x23, 0x59, 0x59};
    uint32_t t = to_time(raw, 3);
    EXPECT_EQ(t, join(1999, 12, 31, 23, 59, 59));
    EXPECT_EQ(to_raw(t, 3, 6), raw);
}

// The layout has three parts but four bytes are passed, and the fourth changes from 0x45 to 45
// too. The conversion covers the length given by the caller, not just the layout's parts. The call
// goes straight to dt_raw_to_time because to_time would convert a copy.
TEST_F(DtRaw, TheCopyIsConvertedInPlace) {
    use(0, layout(true, {YR, MO, DY}));
    std::vector<uint8_t> raw = {0x99, 0x12, 0x31, 0x45};
    dt_raw_to_time(task_state().conv.dt, raw.data(), 4, 0);
    EXPECT_EQ(raw, (std::vector<uint8_t>{99, 12, 31, 45}));
}

TEST_F(DtRaw, BinaryLayoutsAndBases) {
    // Layout 1 counts month, day and weekday from 0, layout 2 counts them from 1. The same
    // Wednesday, 10 January 2024, is therefore written as 0, 9, 3 in one and as 1, 10, 4 in the
    // other.
    use(1, layout(false, {YR, MO0, DY0, DOW0}));
    use(2, layout(false, {YP, YR, MO, DY, DOW, X, HR, MI, SC}));

    // month_base 0: the byte 0 is January, and January is written as 0
    EXPECT_EQ(to_time({95, 0, 0, 6}, 1), join(1995, 1, 1));
    const uint32_t t = join(2024, 1, 10, 8, 9, 10);  // a Wednesday
    EXPECT_EQ(to_raw(t, 1, 4), (std::vector<uint8_t>{24, 0, 9, 3}));

    // Century and year combine as 20 * 100 + 24 = 2024, so no guess about the century is needed.
    // 0xEE marks the ignored byte.
    const std::vector<uint8_t> full = {20, 24, 1, 10, 4, 0xEE, 8, 9, 10};
    EXPECT_EQ(to_time(full, 2), t);
    // the ignored byte keeps what the buffer held
    EXPECT_EQ(to_raw(t, 2, 9, 0xEE), full);
}

TEST_F(DtRaw, TwoDigitYears) {
    // With the year as the single part, month and day are missing and count as 1 January,
    // midnight.
    use(0, layout(false, {YR}));
    struct Case { uint8_t yr; unsigned year; };
    // The century turns at 80: values from 80 up are added to 1900, smaller ones to 2000. The
    // cases sit on both sides of that limit, 79 giving 2079 and 80 giving 1980.
    for (Case c : {Case{80, 1980}, {99, 1999}, {0, 2000}, {79, 2079}})
        EXPECT_EQ(to_time({c.yr}, 0), join(c.year, 1, 1)) << int{c.yr};
}

TEST_F(DtRaw, BcdWriteConvertsIgnoredBytesToo) {
    use(4, layout(true, {YP, YR, X, MO, DY, DOW}));
    // 12 in the ignored byte becomes 0x12; the century 20 becomes 0x20
    auto raw = to_raw(join(2009, 11, 30), 4, 6, 12);
    // The weekday byte is 0x02 because 30 November 2009 is a Monday, number 1, and DOW adds a base
    // of 1.
    EXPECT_EQ(raw, (std::vector<uint8_t>{0x20, 0x09, 0x12, 0x11, 0x30, 0x02}));
    EXPECT_EQ(to_time(raw, 4), join(2009, 11, 30));
}

TEST_F(DtRaw, ShortFieldAndBadLayoutNumber) {
    use(5, layout(true, {YR, MO, DY, HR, MI, SC}));
    // Five bytes for a six-byte layout give 0 and not a partial date, although year, month and day
    // are present.
    EXPECT_EQ(to_time({0x99, 0x12, 0x31, 0x23, 0x59}, 5), 0u);
    EXPECT_EQ(to_time({}, 5), 0u);
    // The valid numbers are 0 to 9, so -1 and 10 are the nearest bad ones. Reading gives 0, and
    // writing must leave the 0xAA bytes alone.
    for (int bad : {-1, 10, 1000}) {
        EXPECT_EQ(to_time({0x99, 0x12, 0x31, 0x23, 0x59, 0x59}, bad), 0u) << bad;
        EXPECT_EQ(to_raw(join(1999, 1, 1), bad, 6, 0xAA), std::vector<uint8_t>(6, 0xAA)) << bad;
    }
}

TEST_F(DtRaw, TimeOnlyLayout) {
    use(6, layout(false, {HR, MI, SC}));
    // Without date parts the day is 1 January 1980, so the count is just the seconds since
    // midnight. In the other direction the date is dropped.
    EXPECT_EQ(to_time({12, 34, 56}, 6), 12u * 3600 + 34 * 60 + 56);
    EXPECT_EQ(to_raw(join(2010, 5, 6, 7, 8, 9), 6, 3), (std::vector<uint8_t>{7, 8, 9}));
}

// A layout that was never loaded has no bytes: nothing is read or written.
TEST_F(DtRaw, UnloadedLayoutTouchesNoByte) {
    uint8_t one = 0x42;
    // The length 0 goes with a valid pointer, and the value of the byte is compared at the end to
    // show that neither call changed it.
    EXPECT_EQ(dt_raw_to_time(task_state().conv.dt, &one, 0, 7), 0u);
    dt_time_to_raw(task_state().conv.dt, &one, join(2000, 6, 7, 8), 7);
    EXPECT_EQ(one, 0x42);
}

TEST_F(DtRaw, InvalidDeviceDates) {
    use(0, layout(true, {YR, MO, DY, HR, MI, SC}));
    use(1, layout(false, {YP, YR, MO0, DY0, HR, MI, SC}));
    struct Case { const char* what; int layout; std::vector<uint8_t> raw; uint32_t expected; };
    // 0xFF read as BCD is 15 * 10 + 15 = 165. As a year that is 1900 + 165 = 2065, as a month it
    // is clamped to 12, and as day, hour, minute or second it runs on. Month byte 255 with base 0
    // means month 256, which must end as December; cut to eight bits it would become 0 and so
    // January. Century 255 gives the year 25755, far past the range of the count.
    const Case cases[] = {
        {"month 0", 0, {0x99, 0x00, 0x05, 0, 0, 0}, join(1999, 1, 5)},
        {"month 13", 0, {0x99, 0x13, 0x05, 0, 0, 0}, join(1999, 12, 5)},
        {"day 0", 0, {0x99, 0x03, 0x00, 0, 0, 0}, join(1999, 3, 1)},
        {"day 32", 0, {0x99, 0x12, 0x32, 0, 0, 0}, join(2000, 1, 1)},
        {"hour 25", 0, {0x99, 0x12, 0x31, 0x25, 0, 0}, join(2000, 1, 1, 1)},
        {"minute and second 99", 0, {0x99, 0x12, 0x31, 0x23, 0x99, 0x99}, join(2000, 1, 1, 0, 40, 39)},
        {"non-BCD digits", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, join(2065, 12, 165, 165, 165, 165)},
        {"century 19, year 75", 1, {19, 75, 0, 0, 1, 2, 3}, join(1980, 1, 1, 1, 2, 3)},
        {"century 0", 1, {0, 0, 5, 5, 0, 0, 0}, join(1980, 6, 6)},
        {"month 255 from base 0", 1, {20, 1, 255, 0, 0, 0, 0}, join(2001, 12, 1)},
        {"century 255", 1, {255, 255, 11, 30, 23, 59, 59}, UINT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(to_time(c.raw, c.layout), c.expected) << c.what;
}

// Every value in every byte gives a count without reading outside a table
// (the sanitizer build checks the reads).
TEST_F(DtRaw, AnyByteValueGivesACount) {
    // The two layouts differ in number format and in bases, so each byte value is tried both as
    // binary counted from 1 and as BCD counted from 0.
    use(0, layout(false, {YP, YR, MO, DY, HR, MI, SC, DOW}));
    use(1, layout(true, {YP, YR, MO0, DY0, HR, MI, SC, DOW0}));
    for (int l = 0; l < 2; ++l) {
        for (size_t pos = 0; pos < 8; ++pos) {
            for (int v = 0; v < 256; ++v) {
                // The record is rebuilt for every value, so just one byte at a time differs from a
                // plain 1 January 2001.
                std::vector<uint8_t> raw = {20, 1, 1, 1, 0, 0, 0, 0};
                raw[pos] = static_cast<uint8_t>(v);
                uint32_t t = to_time(raw, l);
                BrokenTime bt = split(t);
                EXPECT_GE(bt.year, 1980);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// texts

struct Field { int32_t DateTimeText::*pos; int32_t at; };

// A template record with the given keyword positions (the others absent).
DateTimeText text_record(const char* tmpl, std::initializer_list<Field> fields) {
    // The zeroed record also supplies the terminator of a full-length template, since strncpy
    // writes none when the text fills DT_TEMPLATE_MAX.
    DateTimeText r{};
    for (int32_t DateTimeText::*p :
         {&DateTimeText::pos_year, &DateTimeText::pos_yr, &DateTimeText::pos_mon, &DateTimeText::pos_mo,
          &DateTimeText::pos_dy, &DateTimeText::pos_dow, &DateTimeText::pos_hr, &DateTimeText::pos_ah,
          &DateTimeText::pos_mi, &DateTimeText::pos_sc, &DateTimeText::pos_ap})
        r.*p = -1;
    // The caller's positions are taken as given and not checked against the template, so they must
    // be kept in step with the text by hand.
    for (const Field& f : fields) r.*(f.pos) = f.at;
    std::strncpy(r.template_text, tmpl, DT_TEMPLATE_MAX);
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // strcpy does no length check. The names used here have three letters and the half-day texts
    // two, the widths of the keywords they replace.
    for (int i = 0; i < 12; ++i) std::strcpy(r.month_names[i], months[i]);
    for (int i = 0; i < 7; ++i) std::strcpy(r.weekday_names[i], days[i]);
    std::strcpy(r.am_text, "AM");
    std::strcpy(r.pm_text, "PM");
    return r;
}

// dt_time_to_text returns a pointer to the text, and the return value copies it into a string
// before the local buffer goes away.
std::string to_text(const DateTimeText& r, uint32_t t) {
    char out[DT_TEXT_SIZE];
    return dt_time_to_text(out, &r, t);
}

TEST(DtText, NumericTemplateBothWays) {
    // Each position is the offset of the keyword in the template, for example 9 for hr, after the
    // eight characters of the date and one blank.
    auto r = text_record("mo/dy/yr hr:mi:sc", {{&DateTimeText::pos_mo, 0}, {&DateTimeText::pos_dy, 3},
                                                {&DateTimeText::pos_yr, 6}, {&DateTimeText::pos_hr, 9},
                                                {&DateTimeText::pos_mi, 12}, {&DateTimeText::pos_sc, 15}});
    const uint32_t t = join(2001, 7, 4, 9, 5, 3);
    EXPECT_EQ(to_text(r, t), "07/04/01 09:05:03");
    EXPECT_EQ(dt_text_to_time("07/04/01 09:05:03", &r), t);
    // two-digit years 80..99 are 1980..1999
    EXPECT_EQ(dt_text_to_time("12/31/99 23:59:59", &r), join(1999, 12, 31, 23, 59, 59));
    // leading blanks are skipped, reading stops at the first other character
    EXPECT_EQ(dt_text_to_time(" 7/ 4/01  9:5x:03", &r), join(2001, 7, 4, 9, 5, 3));
}

TEST(DtText, NamesAndFourDigitYear) {
    auto r = text_record("dow dy-mon-year hr:mi:sc",
                         {{&DateTimeText::pos_dow, 0}, {&DateTimeText::pos_dy, 4}, {&DateTimeText::pos_mon, 7},
                          {&DateTimeText::pos_year, 11}, {&DateTimeText::pos_hr, 16},
                          {&DateTimeText::pos_mi, 19}, {&DateTimeText::pos_sc, 22}});
    // The largest count lies in 2116, which a two-digit year would read back as 2016. With four
    // digits both ends of the range survive the round trip.
    for (uint32_t t : {0u, join(2000, 2, 29, 12), join(2024, 4, 1, 1, 2, 3), UINT32_MAX}) {
        std::string text = to_text(r, t);
        EXPECT_EQ(dt_text_to_time(text.c_str(), &r), t) << text;
    }
    EXPECT_EQ(to_text(r, join(2024, 4, 1, 1, 2, 3)), "Mon 01-Apr-2024 01:02:03");
    // the fourth month name gives April; a weekday name is not read
    EXPECT_EQ(dt_text_to_time("Fri 01-Apr-2024 01:02:03", &r), join(2024, 4, 1, 1, 2, 3));
    // no name matches: month 0, taken as January
    EXPECT_EQ(dt_text_to_time("Mon 01-Xyz-2024 01:02:03", &r), join(2024, 1, 1, 1, 2, 3));
    // a four-digit year before 1980 counts as 1980
    EXPECT_EQ(dt_text_to_time("Mon 01-Apr-1970 01:02:03", &r), join(1980, 4, 1, 1, 2, 3));
}

TEST(DtText, MonthNumberWinsOverName) {
    auto r = text_record("mon mo/dy/yr", {{&DateTimeText::pos_mon, 0}, {&DateTimeText::pos_mo, 4},
                                           {&DateTimeText::pos_dy, 7}, {&DateTimeText::pos_yr, 10}});
    EXPECT_EQ(to_text(r, join(2005, 3, 9)), "Mar 03/09/05");
    // The text contradicts itself on purpose: the name says January, the number 03 says March, and
    // the number decides.
    EXPECT_EQ(dt_text_to_time("Jan 03/09/05", &r), join(2005, 3, 9));
}

TEST(DtText, HalfDayHours) {
    auto r = text_record("ah:mi ap", {{&DateTimeText::pos_ah, 0}, {&DateTimeText::pos_mi, 3},
                                       {&DateTimeText::pos_ap, 6}});
    // Half-day hours run from 00 to 11, so half past noon is written as 00:30 PM and not as 12:30
    // PM.
    const uint32_t half_past_noon = 12 * 3600 + 30 * 60;
    const uint32_t half_past_midnight = 30 * 60;
    EXPECT_EQ(to_text(r, half_past_noon), "00:30 PM");
    EXPECT_EQ(to_text(r, half_past_midnight), "00:30 AM");
    EXPECT_EQ(dt_text_to_time("00:30 PM", &r), half_past_noon);
    EXPECT_EQ(dt_text_to_time("00:30 AM", &r), half_past_midnight);
    // The second half of the day adds 12 hours: 11 + 12 = 23.
    EXPECT_EQ(dt_text_to_time("11:59 PM", &r), 23u * 3600 + 59 * 60);
    // "12" names the start of its half day, as "00" does
    EXPECT_EQ(dt_text_to_time("12:30 PM", &r), half_past_noon);
    EXPECT_EQ(dt_text_to_time("12:30 AM", &r), half_past_midnight);
    // a day-half text other than the second one is the first half
    EXPECT_EQ(dt_text_to_time("05:00 pm", &r), 5u * 3600);
}

TEST(DtText, ShortNamesKeepTheirWidth) {
    auto r = text_record("mon/ap/yr", {{&DateTimeText::pos_mon, 0}, {&DateTimeText::pos_ap, 4},
                                        {&DateTimeText::pos_yr, 7}});
    // Index 4 is May. Both replacement texts are one character shorter than their keyword, and a
    // blank fills the gap so that the later fields keep their positions.
    std::strcpy(r.month_names[4], "Ma");
    std::strcpy(r.pm_text, "P");
    const uint32_t t = join(2003, 5, 1, 13);
    EXPECT_EQ(to_text(r, t), "Ma /P /03");
    // The template has no hour, so 13:00 cannot come back. PM alone gives 12:00, and the missing
    // day is the first.
    EXPECT_EQ(dt_text_to_time("Ma /P /03", &r), join(2003, 5, 1, 12));
}

// The template holds at most 40 characters; a keyword that reaches past
// them is not written and its letters inside the 40 remain.
TEST(DtText, FortyCharacters) {
    // "hr" + 37 dashes + "mi" + "--sc": mi straddles the 40th character, sc lies beyond it
    const std::string full = "hr" + std::string(37, '-') + "mi--sc";
    // The positions describe the full text although the record keeps just 40 characters of it, so
    // two of the three keywords lie partly or wholly outside.
    auto r = text_record(full.c_str(),
                         {{&DateTimeText::pos_hr, 0}, {&DateTimeText::pos_mi, 39}, {&DateTimeText::pos_sc, 43}});
    // The buffer is larger than the 41 bytes the text needs, and the marks show how far the
    // function writes: index 40 holds the NUL and index 41 is untouched.
    char out[64];
    std::memset(out, '#', sizeof out);
    dt_time_to_text(out, &r, 5 * 3600 + 6 * 60 + 7);
    EXPECT_EQ(std::string(out), "05" + std::string(37, '-') + "m");
    EXPECT_EQ(out[40], '\0');
    EXPECT_EQ(out[41], '#');

    // a template record without its NUL still gives 40 characters
    std::memset(r.template_text, 'x', sizeof r.template_text);
    // The marks are renewed because the first call overwrote them. The hour keyword still sits at
    // 0, so its two characters become 00 and 38 of the x remain.
    std::memset(out, '#', sizeof out);
    dt_time_to_text(out, &r, 0);
    EXPECT_EQ(std::string(out), "00" + std::string(38, 'x'));
    EXPECT_EQ(out[41], '#');
}

// Fields that the text does not reach are absent.
TEST(DtText, TextShorterThanTemplate) {
    auto r = text_record("mo/dy/year hr:mi:sc", {{&DateTimeText::pos_mo, 0}, {&DateTimeText::pos_dy, 3},
                                                  {&DateTimeText::pos_year, 6}, {&DateTimeText::pos_hr, 11},
                                                  {&DateTimeText::pos_mi, 14}, {&DateTimeText::pos_sc, 17}});
    struct Case { const char* text; uint32_t expected; };
    // "07/04/20" ends inside the four-digit year and gives 1980, not 2020. "07/0" ends inside the
    // day and gives the first of July. The empty text reaches no field and gives 0.
    const Case cases[] = {
        {"07/04/2001 09:05:03", join(2001, 7, 4, 9, 5, 3)},
        {"07/04/2001 09:05", join(2001, 7, 4, 9, 5)},
        {"07/04/2001", join(2001, 7, 4)},
        {"07/04/20", join(1980, 7, 4)},
        {"07/0", join(1980, 7, 1)},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dt_text_to_time(c.text, &r), c.expected) << c.text;
    EXPECT_EQ(dt_text_to_time(nullptr, &r), 0u);
    EXPECT_EQ(dt_text_to_time("07/04/2001", nullptr), 0u);
}

TEST(DtText, TemplateWithoutKeywords) {
    auto r = text_record("datetime", {});
    EXPECT_EQ(to_text(r, join(2020, 1, 2, 3, 4, 5)), "datetime");
    EXPECT_EQ(dt_text_to_time("datetime", &r), 0u);
    // The old contents show that a null record still produces an empty, terminated text and does
    // not leave the buffer as it was.
    char out[DT_TEXT_SIZE] = "old";
    EXPECT_EQ(std::string(dt_time_to_text(out, nullptr, 0)), "");
}

}  // namespace

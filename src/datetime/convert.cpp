// Calendar arithmetic on the task's time count and the conversions of raw
// date/time fields and date/time texts built on it.
//
// Device data and tag texts are outside input, so every conversion gives a
// defined count for any field values:
// - a year before 1980 counts as 1980 (a layout or template without a year
//   therefore gives its date and time within 1980);
// - a month outside 1..12 is taken as the nearest of January or December;
// - day 0 counts as the first of the month; larger days, hours, minutes and
//   seconds are added as they stand (day 32 of January is February 1st);
// - a count past the last second the 32-bit count holds stays at that second.
// For every valid date from 1980 on, joining is the exact inverse of splitting.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datetime/dt.h"

namespace {

constexpr uint32_t SECONDS_PER_DAY = 86400;
constexpr unsigned FIRST_YEAR = 1980;

// Days before the first of each month in a common year.
constexpr uint16_t DAYS_BEFORE_MONTH[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

uint32_t days_before_month(unsigned month, unsigned year) {
    // month is 1..12 here
    uint32_t d = DAYS_BEFORE_MONTH[month - 1];
    if (month > 2 && dt_is_leap(year)) ++d;
    return d;
}

uint64_t leap_years_through(uint64_t y) { return y / 4 - y / 100 + y / 400; }

// Days from 1980-01-01 to January 1st of year (year >= 1980), in closed form.
uint64_t days_before_year(unsigned year) {
    return 365ULL * (year - FIRST_YEAR) + leap_years_through(year - 1) -
           leap_years_through(FIRST_YEAR - 1);
}

const TimeLayout* layout_at(const DtContext& cx, int layout) {
    if (layout < 0 || layout >= DT_LAYOUT_COUNT) return nullptr;
    return &cx.time_layouts[layout];
}

// A position of the layout that lies inside the first `limit` bytes.
bool usable(int16_t pos, int limit) { return pos >= 0 && pos < limit; }

uint8_t to_bcd(unsigned v) {
    return static_cast<uint8_t>((((v / 10) % 10) << 4) | (v % 10));
}

uint8_t from_bcd(uint8_t b) { return static_cast<uint8_t>((b & 0x0F) + 10 * (b >> 4)); }

// Writes the last `width` decimal digits of v, with leading zeros.
void put_number(char* dst, unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        dst[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// Writes a name of at most `width` characters into exactly `width`
// characters; a shorter name is filled with blanks so that the text keeps
// its length and the fields after it their places.
void put_name(char* dst, const char* name, size_t name_size, int width) {
    size_t n = strnlen(name, name_size);
    for (int i = 0; i < width; ++i)
        dst[i] = static_cast<size_t>(i) < n ? name[i] : ' ';
}

// The characters of a text at one field position: `present` says whether
// the position lies inside the text.
struct TextField {
    const char* s;
    size_t len;

    bool present(int32_t pos) const { return pos >= 0 && static_cast<size_t>(pos) < len; }

    // Up to `width` characters at pos read as a decimal number: leading
    // blanks skipped, stopping at the first other character.
    unsigned number(int32_t pos, int width) const {
        if (!present(pos)) return 0;
        size_t i = static_cast<size_t>(pos);
        size_t end = i + static_cast<size_t>(width);
        if (end > len) end = len;
        while (i < end && s[i] == ' ') ++i;
        unsigned v = 0;
        while (i < end && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<unsigned>(s[i++] - '0');
        return v;
    }

    // Whether the `width` characters at pos equal the name as put_name
    // writes it.
    bool matches(int32_t pos, const char* name, size_t name_size, int width) const {
        if (!present(pos) || static_cast<size_t>(pos) + static_cast<size_t>(width) > len) return false;
        char expected[8];
        put_name(expected, name, name_size, width);
        return std::memcmp(s + pos, expected, static_cast<size_t>(width)) == 0;
    }
};

}  // namespace

int dt_is_leap(unsigned year) {
    return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 1 : 0;
}

void dt_split_time(BrokenTime* out, uint32_t t) {
    if (!out) return;
    out->weekday = static_cast<uint16_t>((t / SECONDS_PER_DAY + 2) % 7);
    unsigned year = FIRST_YEAR;
    for (;;) {
        uint32_t length = dt_is_leap(year) ? 366 * SECONDS_PER_DAY : 365 * SECONDS_PER_DAY;
        if (t < length) break;
        t -= length;
        ++year;
    }
    uint32_t d = t / SECONDS_PER_DAY;
    uint32_t rest = t % SECONDS_PER_DAY;
    unsigned month = 12;
    while (month > 1 && days_before_month(month, year) > d) --month;
    out->year = static_cast<uint16_t>(year);
    out->month = static_cast<uint16_t>(month);
    out->day = static_cast<uint16_t>(d - days_before_month(month, year) + 1);
    out->hour = static_cast<uint16_t>(rest / 3600);
    out->minute = static_cast<uint16_t>(rest % 3600 / 60);
    out->second = static_cast<uint16_t>(rest % 60);
}

uint32_t dt_join_time(const BrokenTime* bt) {
    if (!bt) return 0;
    unsigned year = bt->year < FIRST_YEAR ? FIRST_YEAR : bt->year;
    unsigned month = bt->month < 1 ? 1 : (bt->month > 12 ? 12 : bt->month);
    unsigned day = bt->day < 1 ? 1 : bt->day;
    uint64_t days = days_before_year(year) + days_before_month(month, year) + (day - 1);
    uint64_t t = days * SECONDS_PER_DAY + uint64_t{bt->hour} * 3600 + uint64_t{bt->minute} * 60 +
                 bt->second;
    return t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t);
}

uint32_t dt_raw_to_time(const DtContext& cx, uint8_t* bytes, int n, int layout) {
    const TimeLayout* l = layout_at(cx, layout);
    if (!l || !bytes || n < 0 || n < l->field_count) return 0;
    if (l->bcd == 1)
        for (int i = 0; i < n; ++i) bytes[i] = from_bcd(bytes[i]);

    // Only bytes that are both part of the layout and present are read.
    int limit = l->field_count < n ? l->field_count : n;
    BrokenTime bt{};
    if (usable(l->hour_pos, limit)) bt.hour = bytes[l->hour_pos];
    if (usable(l->minute_pos, limit)) bt.minute = bytes[l->minute_pos];
    if (usable(l->second_pos, limit)) bt.second = bytes[l->second_pos];
    // Day and month below their base give 0, which the join takes as the first.
    if (usable(l->day_pos, limit)) {
        int day = bytes[l->day_pos] - l->day_base + 1;
        bt.day = static_cast<uint16_t>(day < 0 ? 0 : day);
    }
    if (usable(l->month_pos, limit)) {
        int month = bytes[l->month_pos] - l->month_base + 1;
        bt.month = static_cast<uint16_t>(month < 0 ? 0 : month);
    }
    bool has_year = usable(l->year_pos, limit);
    if (usable(l->century_pos, limit))
        bt.year = static_cast<uint16_t>(bytes[l->century_pos] * 100);
    else if (has_year)
        bt.year = bytes[l->year_pos] > 79 ? 1900 : 2000;
    if (has_year) bt.year = static_cast<uint16_t>(bt.year + bytes[l->year_pos]);
    return dt_join_time(&bt);
}

void dt_time_to_raw(const DtContext& cx, uint8_t* bytes, uint32_t t, int layout) {
    const TimeLayout* l = layout_at(cx, layout);
    if (!l || !bytes) return;
    BrokenTime bt{};
    dt_split_time(&bt, t);
    int limit = l->field_count;
    auto put = [&](int16_t pos, int value) {
        if (usable(pos, limit)) bytes[pos] = static_cast<uint8_t>(value);
    };
    put(l->hour_pos, bt.hour);
    put(l->minute_pos, bt.minute);
    put(l->second_pos, bt.second);
    put(l->day_pos, l->day_base + bt.day - 1);
    put(l->month_pos, l->month_base + bt.month - 1);
    put(l->century_pos, bt.year / 100);
    put(l->year_pos, bt.year % 100);
    put(l->weekday_pos, l->weekday_base + bt.weekday);
    if (l->bcd == 1)
        for (int i = 0; i < limit; ++i) bytes[i] = to_bcd(bytes[i]);
}

char* dt_time_to_text(char* out, const DateTimeText* r, uint32_t t) {
    if (!out) return out;
    out[0] = '\0';
    if (!r) return out;
    BrokenTime bt{};
    dt_split_time(&bt, t);
    size_t n = strnlen(r->template_text, DT_TEMPLATE_MAX);
    std::memcpy(out, r->template_text, n);
    out[n] = '\0';

    auto fits = [n](int32_t pos, int width) {
        return pos >= 0 && static_cast<size_t>(pos) + static_cast<size_t>(width) <= n;
    };
    auto number = [&](int32_t pos, int width, unsigned v) {
        if (fits(pos, width)) put_number(out + pos, v, width);
    };
    auto name = [&](int32_t pos, int width, const char* s, size_t size) {
        if (fits(pos, width)) put_name(out + pos, s, size, width);
    };
    number(r->pos_year, 4, bt.year);
    number(r->pos_yr, 2, bt.year % 100);
    name(r->pos_mon, 3, r->month_names[bt.month - 1], sizeof r->month_names[0]);
    number(r->pos_mo, 2, bt.month);
    number(r->pos_dy, 2, bt.day);
    number(r->pos_hr, 2, bt.hour);
    number(r->pos_ah, 2, bt.hour % 12);
    number(r->pos_mi, 2, bt.minute);
    number(r->pos_sc, 2, bt.second);
    name(r->pos_dow, 3, r->weekday_names[bt.weekday], sizeof r->weekday_names[0]);
    if (bt.hour >= 12)
        name(r->pos_ap, 2, r->pm_text, sizeof r->pm_text);
    else
        name(r->pos_ap, 2, r->am_text, sizeof r->am_text);
    return out;
}

uint32_t dt_text_to_time(const char* text, const DateTimeText* r) {
    if (!text || !r) return 0;
    const TextField f{text, std::strlen(text)};
    BrokenTime bt{};

    if (f.present(r->pos_hr)) {
        bt.hour = static_cast<uint16_t>(f.number(r->pos_hr, 2));
    } else {
        // "12" in a half-day hour stands for the start of that half, as 00 does.
        bt.hour = static_cast<uint16_t>(f.number(r->pos_ah, 2) % 12);
        if (f.matches(r->pos_ap, r->pm_text, sizeof r->pm_text, 2)) bt.hour += 12;
    }
    bt.minute = static_cast<uint16_t>(f.number(r->pos_mi, 2));
    bt.second = static_cast<uint16_t>(f.number(r->pos_sc, 2));
    bt.day = static_cast<uint16_t>(f.number(r->pos_dy, 2));
    bt.month = static_cast<uint16_t>(f.number(r->pos_mo, 2));

    unsigned year = 0;
    bool has_year = f.present(r->pos_year);
    if (has_year)
        year = f.number(r->pos_year, 4);
    else if (f.present(r->pos_yr))
        year = f.number(r->pos_yr, 2) + 1900;
    if (!has_year && year < FIRST_YEAR) year += 100;
    bt.year = static_cast<uint16_t>(year);

    if (f.present(r->pos_mon) && !f.present(r->pos_mo)) {
        bt.month = 0;
        for (int i = 0; i < 12; ++i) {
            if (f.matches(r->pos_mon, r->month_names[i], sizeof r->month_names[0], 3)) {
                bt.month = static_cast<uint16_t>(i + 1);
                break;
            }
        }
    }
    return dt_join_time(&bt);
}

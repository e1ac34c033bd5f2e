// Date and time layouts of raw device fields, and the text template.
#pragma once

#include <cstdint>

struct TimeLayout {
    int16_t field_count;
    int16_t bcd;
    int16_t hour_pos;
    int16_t minute_pos;
    int16_t second_pos;
    int16_t century_pos;
    int16_t year_pos;
    int16_t month_pos;
    int16_t day_pos;
    int16_t weekday_pos;
    int16_t weekday_base;
    int16_t day_base;
    int16_t month_base;
};

constexpr int DT_LAYOUT_COUNT = 10;  // "TIM0".."TIM9"
constexpr int DT_TEMPLATE_MAX = 40;

struct DateTimeText {
    int32_t pos_year;
    int32_t pos_yr;
    int32_t pos_mon;
    int32_t pos_mo;
    int32_t pos_dy;
    int32_t pos_dow;
    int32_t pos_hr;
    int32_t pos_ah;
    int32_t pos_mi;
    int32_t pos_sc;
    int32_t pos_ap;
    char template_text[DT_TEMPLATE_MAX + 1];
    char month_names[12][4];
    char weekday_names[7][4];
    char am_text[3];
    char pm_text[3];
};

// Everything the date and time conversions read: the raw layouts and the
// text template with its names. The caller owns it and passes it in.
struct DtContext {
    TimeLayout time_layouts[DT_LAYOUT_COUNT]{};
    DateTimeText text{};
};

struct BrokenTime {
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t day;
    uint16_t month;
    uint16_t year;
    uint16_t weekday;
};

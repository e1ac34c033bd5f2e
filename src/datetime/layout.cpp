// The ten raw date/time layouts ("TIM0".."TIM9") and the date/time text
// template ("DATETIME") read from the message texts at start-up, through the
// lookup the caller passes (the task's message table).
//
// The message table's texts are shared with every later lookup of the same
// key, so the loaders upper- or lower-case a copy and leave the table as it is.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "datetime/dt.h"

namespace {

bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t'; }

std::string upper_copy(const char* text) {
    std::string s = text;
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string lower_copy(const char* text) {
    std::string s = text;
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Copies at most size - 1 characters of src and a NUL into dst.
void copy_cut(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
}

// Layout number of a key "TIM<n>": the number after its first three characters.
int layout_number(const char* key) {
    if (std::strlen(key) < 4) return -1;
    int n = 0;
    const char* p = key + 3;
    if (*p < '0' || *p > '9') return -1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        if (n > 9) return -1;
    }
    return *p == '\0' ? n : -1;
}

// Applies one layout word at byte position pos; false for an unknown word.
bool apply_word(TimeLayout& l, const char* w, int16_t pos) {
    auto is = [w](const char* s) { return std::strcmp(w, s) == 0; };
    if (is("X")) return true;
    if (is("HR")) { l.hour_pos = pos; return true; }
    if (is("MI")) { l.minute_pos = pos; return true; }
    if (is("SC")) { l.second_pos = pos; return true; }
    if (is("YP")) { l.century_pos = pos; return true; }
    if (is("YR")) { l.year_pos = pos; return true; }
    if (is("MO") || is("MO1")) { l.month_pos = pos; l.month_base = 1; return true; }
    if (is("MO0")) { l.month_pos = pos; return true; }
    if (is("DY") || is("DY1")) { l.day_pos = pos; l.day_base = 1; return true; }
    if (is("DY0")) { l.day_pos = pos; return true; }
    if (is("DOW") || is("DOW1")) { l.weekday_pos = pos; l.weekday_base = 1; return true; }
    if (is("DOW0")) { l.weekday_pos = pos; return true; }
    return false;
}

}  // namespace

int dt_next_word(const char* text, char* word, int size, int* len) {
    int i = 0;
    int n = 0;
    if (text) {
        while (is_separator(text[i])) ++i;
        // The whole word is consumed and counted; the buffer gets what fits.
        while (text[i] != '\0' && !is_separator(text[i])) {
            if (word && n < size - 1) word[n] = text[i];
            ++n;
            ++i;
        }
    }
    if (word && size > 0) word[n < size - 1 ? n : size - 1] = '\0';
    if (len) *len = n;
    return i;
}

int dt_parse_layout(DtContext& cx, DtTextLookup lookup, const char* key) {
    if (!key || !lookup) return -1;
    const char* found = lookup(key);
    if (!found || std::strcmp(found, key) == 0) return -1;
    int number = layout_number(key);
    if (number < 0) return -1;

    const std::string text = upper_copy(found);
    TimeLayout& l = cx.time_layouts[number];
    l = TimeLayout{};
    l.hour_pos = l.minute_pos = l.second_pos = l.century_pos = -1;
    l.year_pos = l.month_pos = l.day_pos = l.weekday_pos = -1;

    // Longer than any layout word: a long word cannot pass for a short one.
    char word[8];
    int len = 0;
    const char* p = text.c_str();
    p += dt_next_word(p, word, sizeof word, &len);
    if (len == 0 || len >= static_cast<int>(sizeof word)) return -1;
    if (std::strcmp(word, "BCD") == 0)
        l.bcd = 1;
    else if (std::strcmp(word, "BIN") != 0)
        return -1;

    int16_t count = 0;
    for (;;) {
        p += dt_next_word(p, word, sizeof word, &len);
        if (len == 0) break;
        if (len >= static_cast<int>(sizeof word) || count == INT16_MAX || !apply_word(l, word, count))
            return -1;
        ++count;
    }
    l.field_count = count;
    return 0;
}

int dt_load_layouts(DtContext& cx, DtTextLookup lookup) {
    int result = 0;
    for (int n = 0; n < DT_LAYOUT_COUNT; ++n) {
        char key[8];
        std::snprintf(key, sizeof key, "TIM%1d", n);
        if (dt_parse_layout(cx, lookup, key) != 0) result = -1;
    }
    return result;
}

int dt_find_keyword(const char* text, const char* keyword, int from) {
    if (!text || !keyword || from < 0) return -1;
    size_t length = std::strlen(text);
    if (static_cast<size_t>(from) > length) return -1;
    const char* hit = std::strstr(text + from, keyword);
    return hit ? static_cast<int>(hit - text) : -1;
}

void dt_load_text_format(DateTimeText* r, const char* text, DtTextLookup lookup) {
    if (!r) return;
    // Without texts the names stay empty.
    auto name_of = [lookup](const char* key) -> const char* {
        const char* t = lookup ? lookup(key) : nullptr;
        return t ? t : "";
    };
    const std::string tmpl = lower_copy(text ? text : "");
    const char* s = tmpl.c_str();

    r->pos_year = dt_find_keyword(s, "year");
    r->pos_yr = dt_find_keyword(s, "yr");
    r->pos_mon = dt_find_keyword(s, "mon");
    r->pos_mo = dt_find_keyword(s, "mo");
    // "mon" holds "mo": the month number is the first "mo" outside it.
    if (r->pos_mon >= 0 && r->pos_mo == r->pos_mon) r->pos_mo = dt_find_keyword(s, "mo", r->pos_mon + 2);
    r->pos_dy = dt_find_keyword(s, "dy");
    r->pos_dow = dt_find_keyword(s, "dow");
    r->pos_hr = dt_find_keyword(s, "hr");
    r->pos_ah = dt_find_keyword(s, "ah");
    r->pos_mi = dt_find_keyword(s, "mi");
    r->pos_sc = dt_find_keyword(s, "sc");
    r->pos_ap = dt_find_keyword(s, "ap");

    copy_cut(r->template_text, sizeof r->template_text, s);

    for (int i = 0; i < 12; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, i < 10 ? "MO%d" : "M%d", i);
        copy_cut(r->month_names[i], sizeof r->month_names[i], name_of(key));
    }
    for (int i = 0; i < 7; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "DOW%d", i);
        copy_cut(r->weekday_names[i], sizeof r->weekday_names[i], name_of(key));
    }
    copy_cut(r->am_text, sizeof r->am_text, name_of("DAM"));
    copy_cut(r->pm_text, sizeof r->pm_text, name_of("DPM"));
}

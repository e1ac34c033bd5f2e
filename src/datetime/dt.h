// Date and time layouts, the text template, and the conversions of the task's
// time count (unsigned seconds since 1980-01-01 00:00:00).
#pragma once

#include <cstdint>

#include "datetime/records.h"

constexpr uint32_t DT_UNIX_1980 = 315532800;  // seconds from 1970-01-01 to 1980-01-01
constexpr int DT_TEXT_SIZE = 41;

// The text of a message key, or null (the caller's message table).
using DtTextLookup = const char* (*)(const char* key);

// Layouts from the texts "TIM0".."TIM9" into cx; -1 when one is missing or wrong.
int dt_load_layouts(DtContext& cx, DtTextLookup lookup);
int dt_parse_layout(DtContext& cx, DtTextLookup lookup, const char* key);
// Next word of a layout text: returns the characters consumed; *len = word length.
int dt_next_word(const char* text, char* word, int size, int* len);
// The template `text`; month, weekday and am/pm names by their keys through lookup.
void dt_load_text_format(DateTimeText* r, const char* text, DtTextLookup lookup);
// Offset of the first occurrence of keyword in text at or after offset from, or -1.
int dt_find_keyword(const char* text, const char* keyword, int from = 0);

void dt_split_time(BrokenTime* out, uint32_t t);
uint32_t dt_join_time(const BrokenTime* bt);
int dt_is_leap(unsigned year);
uint32_t dt_raw_to_time(const DtContext& cx, uint8_t* bytes, int n, int layout);
void dt_time_to_raw(const DtContext& cx, uint8_t* bytes, uint32_t t, int layout);
char* dt_time_to_text(char* out, const DateTimeText* r, uint32_t t);
uint32_t dt_text_to_time(const char* text, const DateTimeText* r);

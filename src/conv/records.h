// Items: one tag value at a fixed place in a block, and the data type codes.
#pragma once

#include <cstdint>

struct DataSet;

constexpr uint16_t DTYPE_BIT = 1;
constexpr uint16_t DTYPE_LOW_BYTE = 2;
constexpr uint16_t DTYPE_HIGH_BYTE = 3;
constexpr uint16_t DTYPE_WORD = 4;
constexpr uint16_t DTYPE_LONG = 5;
constexpr uint16_t DTYPE_DOUBLE = 6;
constexpr uint16_t DTYPE_STRING = 7;
constexpr uint16_t DTYPE_FLOAT = 8;
constexpr uint16_t DTYPE_FLOAT_EXP8 = 9;
constexpr uint16_t DTYPE_BCD_WORD = 10;
constexpr uint16_t DTYPE_BYTE = 11;
constexpr uint16_t DTYPE_DECADE = 12;
constexpr uint16_t DTYPE_WORD14 = 13;
constexpr uint16_t DTYPE_SIGNED_FIELD = 14;
constexpr uint16_t DTYPE_LONG_SWAPPED = 15;
constexpr uint16_t DTYPE_FLOAT_SWAPPED = 16;
constexpr uint16_t DTYPE_FIXED_1_14 = 17;
constexpr uint16_t DTYPE_BCD_BYTE = 18;
constexpr uint16_t DTYPE_BCD_WORD_B = 19;
constexpr uint16_t DTYPE_BCD_LONG = 20;
constexpr uint16_t DTYPE_SECONDS = 21;
constexpr uint16_t DTYPE_TIME0 = 22;
constexpr uint16_t DTYPE_TIME9 = 31;
constexpr uint16_t DTYPE_MAX = 31;

// Text capacity of message items whose codes produce texts of their own
// (numbers, seconds, dates): wide enough for any converted value.
constexpr uint16_t ITEM_TEXT_MIN = 80;

struct ItemDef {
    DataSet* data_set;
    uint16_t tag_type;
    uint16_t offset;         // address in device units
    uint16_t bit_or_length;  // bit number, sign position or byte length
    uint16_t data_type;
    uint16_t bit_desc;
    char* text;              // message tags: own buffer of text_size + 1 bytes
    uint16_t text_size;
    uint16_t first_offset;
    uint8_t continuation;
};

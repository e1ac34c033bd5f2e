// What the conversion engine works on: the device conventions of a data
// set (its control word), the data set and block records, items and the data
// type codes. The exchange above fills them; the engine only reads them.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

struct BlockDef;
struct PlanRun;

// --- data header control word: the device conventions ---------------------
constexpr uint16_t CTL_FORMAT_MASK = 0x000F;
constexpr uint16_t CTL_FIELD_WRITE = 0x0010;
constexpr uint16_t CTL_MSB_FIRST = 0x0100;
constexpr uint16_t CTL_BITS_FROM_LSB = 0x0200;
constexpr uint16_t CTL_FLAG10 = 0x0400;
constexpr uint16_t CTL_BITS_FROM_ONE = 0x0800;
constexpr uint16_t BIT_DESC_WHOLE = 0x0C00;

inline unsigned ctl_unit_size(uint16_t control) { return control >> 12; }

// --- BlockDef.flags ----------------------------------------------------------
constexpr uint16_t BLK_READ = 0x0001;
constexpr uint16_t BLK_WRITE = 0x0002;
constexpr uint16_t BLK_EXC_WRITE_PLAIN = 0x0004;
constexpr uint16_t BLK_EXC_WRITE_FIELD = 0x0008;
constexpr uint16_t BLK_RECEIVE = 0x0010;
constexpr uint16_t BLK_READ_BUSY = 0x0020;
constexpr uint16_t BLK_READ_AGAIN = 0x0040;
constexpr uint16_t BLK_WRITE_AGAIN = 0x0080;
constexpr uint16_t BLK_EXCEPTION = 0x0100;

// Exchange kinds: index of done_tags, sync_tags, disabled, sync_pending.
constexpr int KIND_READ = 0;
constexpr int KIND_WRITE = 1;
constexpr int KIND_RECEIVE = 2;

struct BlockBuffer {
    uint8_t* data;
    uint16_t capacity;
    uint16_t length;
};

struct DataSet;
using DsCallback = int (*)(DataSet* ds);

struct DataSet {
    char name[50];
    uint16_t start;
    uint16_t unit_count;
    uint8_t unit_size;
    uint8_t msb_first;
    uint8_t bits_from_lsb;
    uint8_t flag10;
    uint8_t bits_from_one;
    uint32_t index;
    uint16_t state;
    MbxMessage msg;
    TagRef comm_mailbox;
    BlockBuffer default_buffer;
    uint32_t position;
    BlockDef* block;
    DsCallback on_message;
    // The block's exchange counts, lent to the kernel (null: not counted).
    KnBlockCounts* counts;
};

// --- items --------------------------------------------------------------------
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
// Integers and IEEE doubles as devices lay them out, in the byte orders a
// Modbus user names them by (conv/dtype.h, DtOrder).
constexpr uint16_t DTYPE_INT8 = 32;
constexpr uint16_t DTYPE_UINT8 = 33;
constexpr uint16_t DTYPE_INT16 = 34;
constexpr uint16_t DTYPE_UINT16 = 35;
constexpr uint16_t DTYPE_INT32 = 36;
constexpr uint16_t DTYPE_UINT32 = 37;
constexpr uint16_t DTYPE_INT32_CDAB = 38;
constexpr uint16_t DTYPE_UINT32_CDAB = 39;
constexpr uint16_t DTYPE_INT64 = 40;  // then _GHEFCDAB, _BADCFEHG, _HGFEDCBA
constexpr uint16_t DTYPE_UINT64 = 44;
constexpr uint16_t DTYPE_FLOAT64 = 48;
constexpr uint16_t DTYPE_MAX = 51;

// Text capacity of message items whose codes produce texts of their own
// (numbers, seconds, dates): wide enough for any converted value.
constexpr uint16_t ITEM_TEXT_MIN = 80;

// An item names its data set by its number in the task's table of data sets
// (conv_item_data_set), not by a pointer, and its code in a byte: 24 bytes
// for each of a block's items.
struct ItemDef {
    char* text;              // message tags: own buffer of text_size + 1 bytes
    uint16_t data_set_index;
    uint16_t tag_type;
    uint16_t offset;         // address in device units
    uint16_t bit_or_length;  // bit number, sign position or byte length
    uint16_t bit_desc;
    uint16_t text_size;
    uint16_t first_offset;
    uint8_t data_type;       // DTYPE_*, at most DTYPE_MAX
    uint8_t continuation;
};
static_assert(sizeof(ItemDef) <= 24);
static_assert(DTYPE_MAX <= UINT8_MAX);

// The numbers items can give their data set.
constexpr uint32_t DATA_SET_INDEX_MAX = UINT16_MAX;

struct BlockDef {
    uint16_t max_queued;
    uint16_t start_address;  // 0xFFFF until items are loaded
    uint16_t block_length;
    uint32_t item_count;
    TagRef* item_tags;
    uint8_t* item_values;    // item_count * TAG_VALUE_BYTES
    uint8_t* prev_block;     // item_count * TAG_VALUE_BYTES, only with BLK_EXCEPTION
    uint32_t* item_offsets;  // 32-bit: large blocks pass 65535 bytes of values
    ItemDef* items;
    uint16_t address_mode;
    uint16_t flags;
    uint16_t first_pass;
    uint8_t continuous_read;
    TagRef status_tag;
    TagRef done_tags[3];
    TagRef sync_tags[3];
    uint32_t disabled[3];
    uint32_t sync_pending[3];
    // The items compiled into runs (conv_plan_build); null: item by item.
    PlanRun* plan;
    uint32_t plan_run_count;
    uint8_t plan_messages;  // some item has a message tag
    uint8_t plan_all_fast;  // every run is a word or long run
    // Which of the status, done and sync tags an exchange writes (BLK_REPORT_*),
    // decided once at load from their types; zero: none.
    uint8_t report_tags;
    // The item tags as runs of consecutive tags, when they are few (the
    // multi-tag calls of a whole block then name runs, not tags); else null.
    KnTagRun* tag_runs;
    uint32_t tag_run_count;
};

// BlockDef.report_tags: the status tag is an analog tag; the done tag of
// exchange kind k a digital one (BLK_REPORT_DONE << k); its sync tag a
// digital or analog one (BLK_REPORT_SYNC << k).
constexpr uint8_t BLK_REPORT_STATUS = 0x01;
constexpr uint8_t BLK_REPORT_DONE = 0x02;
constexpr uint8_t BLK_REPORT_SYNC = 0x10;


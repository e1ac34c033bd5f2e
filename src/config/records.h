// Records of the configuration file tesmora.ct: its block and item tables.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

// The largest block, in bytes and in items, the configuration may hold: the
// block buffer and lists every block shares have this size.
constexpr uint32_t CFG_TABLE_SIZE = 50000;
constexpr uint16_t CT_TABLE_BLOCKS = 1;
constexpr uint32_t CT_BLOCK_RECORD_LEN = 112;
constexpr uint32_t CT_BLOCK_HEADER_LEN = 8;   // longest block table header accepted
constexpr uint32_t CT_ITEM_RECORD_LEN = 80;
constexpr uint32_t CT_ITEM_HEADER_LEN = 8;

// In-memory form of a block table header (first 6 bytes used).
struct CtBlockHeader {
    TagRef comm_mailbox;
    uint16_t max_queued;
};

// In-memory form of a 112-byte block record (file offsets in comments).
struct CtBlockRecord {
    TagRef block_tag;            // 0
    char block_name[50];         // 4
    TagRef read_trigger;         // 54
    TagRef write_trigger;        // 58
    uint16_t read_mode;          // 62
    uint16_t exception_write;    // 64
    uint16_t write_enable;       // 66
    uint16_t receive_mode;       // 68
    uint16_t address_mode;       // 70
    TagRef status_tag;           // 72
    TagRef read_done_tag;        // 76
    TagRef write_done_tag;       // 80
    TagRef receive_done_tag;     // 84
    TagRef read_disable_tag;     // 88
    TagRef write_disable_tag;    // 92
    TagRef receive_disable_tag;  // 96
    TagRef read_sync_tag;        // 100
    TagRef write_sync_tag;       // 104
    TagRef receive_sync_tag;     // 108
};

// In-memory form of an item table header (first 8 bytes used).
struct CtItemHeader {
    uint32_t unused;
    TagRef block_tag;
};

// In-memory form of an 80-byte item record.
struct CtItemRecord {
    TagRef item_tag;       // 0
    char tag_name[50];     // 4
    char tag_dims[18];     // 54
    uint16_t offset;       // 72
    uint16_t bit_or_length;  // 74
    uint16_t element_count;  // 76
    uint16_t data_type;    // 78
};

// A block record named `name` for `block_tag` whose every other tag field
// names no tag and whose modes are 0 (the name is cut to its field).
CtBlockRecord ct_block_record(const char* name, TagRef block_tag);

// Byte-exact conversion between the file layouts and the records above
// (little-endian, packed). Used by the loader and by the CT writer.
CtBlockHeader ct_decode_block_header(const uint8_t* p);
void ct_encode_block_header(const CtBlockHeader& h, uint8_t* p);  // 6 bytes
CtBlockRecord ct_decode_block_record(const uint8_t* p);
void ct_encode_block_record(const CtBlockRecord& r, uint8_t* p);  // 112 bytes
CtItemHeader ct_decode_item_header(const uint8_t* p);
void ct_encode_item_header(const CtItemHeader& h, uint8_t* p);  // 8 bytes
CtItemRecord ct_decode_item_record(const uint8_t* p);
void ct_encode_item_record(const CtItemRecord& r, uint8_t* p);  // 80 bytes

// Records of the configuration: the block table of tesmora.ct and BlockDef.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

struct ItemDef;
struct PlanRun;

constexpr uint32_t CFG_TABLE_SIZE = 50000;
constexpr uint16_t CT_TABLE_BLOCKS = 1;
constexpr uint32_t CT_BLOCK_RECORD_LEN = 112;
constexpr uint32_t CT_BLOCK_HEADER_LEN = 8;   // longest block table header accepted
constexpr uint32_t CT_ITEM_RECORD_LEN = 80;
constexpr uint32_t CT_ITEM_HEADER_LEN = 8;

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

struct BlockDef {
    uint16_t max_queued;
    uint16_t start_address;  // 0xFFFF until items are loaded
    uint16_t block_length;
    uint32_t item_count;
    TagRef* item_tags;
    uint8_t* item_values;    // item_count * TAG_VALUE_BYTES
    uint8_t* prev_block;     // item_count * TAG_VALUE_BYTES, only with BLK_EXCEPTION
    uint16_t* item_types;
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
};

// The three work areas, allocated once by the configuration load (state_alloc).
struct WorkAreas {
    uint8_t* block_buffer = nullptr;  // CFG_TABLE_SIZE bytes
    TagRef* write_tag_list = nullptr; // CFG_TABLE_SIZE entries
    uint16_t* change_list = nullptr;  // CFG_TABLE_SIZE entries
};

// The application description (TOML) read by `tesmora-ct build`, checked and
// resolved into the records of the two CT files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/records.h"
#include "kernel/kernel.h"
#include "modbus/modbus.h"
#include "partner/partner.h"

struct TagDecl {
    std::string name;
    uint16_t type = 0;
    std::vector<uint16_t> dims;  // empty for a plain tag
    uint16_t capacity = 0;       // message tags only
    TagRef ref{};                // of element 0
    uint32_t count = 1;          // elements
};

// A place in the description, for messages: line and column from 1 (line
// 0: none known).
struct SourcePos {
    uint32_t line = 0;
    uint32_t column = 0;
};

struct BlockDecl {
    CtBlockRecord record{};
    std::vector<CtItemRecord> items;
    std::vector<SourcePos> item_offsets;  // where each item's offset is written
};

struct BlockTableDecl {
    CtBlockHeader header{};
    std::vector<BlockDecl> blocks;
};

struct AppDescription {
    std::string domain = "SHARED";
    TagRef mailbox = NO_TAG;
    std::vector<TagDecl> tags;
    std::vector<BlockTableDecl> block_tables;
    std::vector<PartnerConfig> partners;  // [[partner]]: simulated communication partners
    std::vector<MbConfig> modbus;         // [[modbus]]: Modbus communication tasks
};

constexpr uint16_t DEFAULT_TEXT_CAPACITY = 255;
constexpr uint16_t DEFAULT_MAX_QUEUED = 10;

// Reads and checks the description. On failure returns false and fills
// `errors` with one line per problem, each naming the file, the line, the
// field and the value.
bool describe_load(const std::string& path, AppDescription& out, std::vector<std::string>& errors);

// Tag type names of the description ("digital", ..., "mailbox"); nullptr for
// an unknown type.
const char* describe_type_name(uint16_t type);

// Why an item of this data type cannot feed a tag of this type (its integer
// range does not fit what the tag holds exactly); empty when it can.
std::string item_range_fit(uint16_t data_type, uint16_t tag_type);

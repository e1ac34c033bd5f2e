// What the Redis kernel reads back from its server, checked before use. The
// server is shared: anything that reaches it can write any key, so a tag
// definition, a stored value, a mailbox message or a registration is taken
// only when it is what this kernel would have written, within its own limits
// (no dimension of 0, no array beyond a type's 65535 indexes, a message head
// whose length is its data's). Each function takes the bytes as stored and
// answers KN_OK with the decoded form, or KN_ERR_DAMAGED with why (a short
// text for the report that names the key; it never repeats the bytes
// unprintably).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/kernel.h"

// The indexes of one tag type, and the elements of one array.
constexpr uint32_t REDIS_MAX_INDEXES = 65535;
constexpr size_t REDIS_MAX_DIMS = 16;
constexpr size_t REDIS_MAX_NAME = 255;
constexpr size_t REDIS_HEAD_BYTES = 16;  // a stored message's record head
// Message data as one record carries it (its length is a u16).
constexpr size_t REDIS_MAX_MESSAGE = REDIS_HEAD_BYTES + 65535;
// Entries of the creation order the kernel can hold: every index of every type.
constexpr uint32_t REDIS_MAX_ORDER = REDIS_MAX_INDEXES * TT_COUNT;

// One tag or array as its definition "TYPE FIRST CAPACITY DIMS" says.
struct RedisDef {
    std::string name;
    uint16_t type = 0;
    uint16_t first = 0;
    uint16_t capacity = 0;
    std::vector<uint16_t> dims;  // empty: a plain tag
    uint32_t count = 1;          // elements
};

// A tag name as the kernel stores it: 1 to 255 bytes, no control character,
// no '[' or ']' (they would read as subscripts).
int redis_check_name(std::string_view name, std::string& why);

// A text shown as it is (a task's description): at most 255 bytes, no
// control character.
int redis_check_text(std::string_view text, std::string& why);

// One entry of the tag table: `name` and its definition text.
int redis_decode_def(std::string_view name, std::string_view text, RedisDef& out, std::string& why);

// The tag table from the creation order's (name, definition) pairs: the
// entries that decode, none of them overlapping another of its type nor
// named twice. Every entry left out is in `damaged` (name, why).
void redis_decode_table(const std::vector<std::pair<std::string, std::string>>& entries, std::vector<RedisDef>& out,
                        std::vector<std::pair<std::string, std::string>>& damaged);

// A stored value of a tag of `type`: the exact size of its number, or a
// message of at most 65535 bytes without a NUL; a mailbox has none.
int redis_check_value(uint16_t type, std::string_view bytes, std::string& why);

// A stored message's head. `total` is the size of the whole stored entry,
// head and data: the head's length must be the data's. The record's data
// pointer and capacity are left alone.
int redis_decode_head(std::string_view head, size_t total, MbxMessage& out, std::string& why);

// A whole stored message: its head into `out` (as redis_decode_head), its
// data as `data`, a view into `bytes`.
int redis_decode_message(std::string_view bytes, MbxMessage& out, std::string_view& data, std::string& why);

// A registration as the tasks hash holds it: the id (0 to `most` - 1) and a
// name that redis_check_name takes.
int redis_decode_task(std::string_view id, std::string_view name, int most, int16_t& out, std::string& why);

// One message of the change channel, "TOKEN WRITER LEN NAME" and for each
// write " M LEN VALUE" (M: type * 65536 + index, or -(that + 1) for a write
// that changed nothing; LEN counts the bytes that follow). Views into the
// text.
struct RedisChangeWrite {
    TagRef tag;
    bool changed = false;
    std::string_view bytes;  // the stored value; a mailbox's message count in decimal
};
struct RedisChange {
    std::string_view sender;
    int16_t writer = -1;   // -1: no task, or 0 to `most` - 1
    std::string_view name;  // the writer's: empty, or a name redis_check_name takes
    std::vector<RedisChangeWrite> writes;
};

// Takes a change message only whole and as the kernel's scripts make it:
// single blanks between the fields, lengths that the text holds, a tag of a
// kernel type and each value of its tag's form (redis_check_value; a
// mailbox's count: a decimal of at most 10 digits).
int redis_decode_change(std::string_view text, int most, RedisChange& out, std::string& why);

// Up to 40 bytes of stored text for a report: anything unprintable as '?'.
std::string redis_shown_bytes(std::string_view bytes);

// The block counts a task published (counts:ID): one line per block, its
// name, a tab, the six counts, the six times of the last ones and the last
// status, separated by blanks. Decoding leaves out every line that is not of
// this form or whose fields are out of their ranges.
std::string redis_counts_text(const std::vector<KnBlockCounts>& counts);
std::vector<KnBlockCounts> redis_decode_counts(std::string_view text);

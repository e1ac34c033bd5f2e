// Writing configuration table (CT) files: whole files in format 2 or 3 and
// the object table of an application. Used by the tesmora-ct tool and by
// tests; the task itself only reads.
//
// Object records (170 bytes) are laid out as
//   0..31    name, NUL-padded (32 significant bytes)
//   32..33   u16 text capacity of a message tag (0 = the kernel's default);
//            the task does not read these bytes
//   34..139  zero
//   140..165 dimension text such as "[10][4]", NUL-terminated; empty for a
//            tag that is not an array
//   166..169 TagRef of the tag (of element 0 for an array)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"

constexpr size_t CT_TABLE_NAME_LEN = 10;
constexpr size_t OBJ_NAME_FIELD = 32;
constexpr size_t OBJ_CAPACITY_OFFSET = 32;

// A description that does not fit the file format (a field too long for its
// width, a duplicate object name).
class CtWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One table: its index fields, header bytes and records.
struct CtTable {
    uint16_t type = 0;
    std::string name;               // at most 10 bytes; cut to them when longer
    std::vector<uint8_t> header;
    uint32_t record_len = 0;
    std::vector<uint8_t> records;   // record_count() * record_len bytes
    uint32_t extra_records = 0;     // records counted in the index but not written (tests)
    bool no_data = false;           // index entry with data position 0, nothing written

    uint32_t record_count() const;
    // Appends one record; shorter data is zero-padded to record_len, longer
    // data is an error.
    void add_record(std::span<const uint8_t> record);
};

// The bytes of a whole CT file: file header, index, then each table's header
// and records in table order. format is 2 or 3.
std::vector<uint8_t> ct_write_bytes(const std::vector<CtTable>& tables, int format = 3);
// The same file's file header and index alone, checked as ct_write_bytes
// checks; each table's header and records (unless no_data) follow them in
// table order.
std::vector<uint8_t> ct_write_index(const std::vector<CtTable>& tables, int format = 3);

// Writes `bytes` to `path` through a temporary file in the same directory,
// renamed at the end; creates missing directories. "" or the reason of failure.
std::string ct_write_file(const std::string& path, std::span<const uint8_t> bytes);

struct ObjRecord {
    std::string name;             // full tag name, at most 32 bytes
    std::string dims;             // "[10][4]", or "" for a plain tag; at most 25 bytes
    TagRef tag{};
    uint16_t text_capacity = 0;
};

std::vector<uint8_t> obj_encode_record(const ObjRecord& r);  // 170 bytes
ObjRecord obj_decode_record(const uint8_t* p);

// The tables of an object table: the records sorted by name (unsigned bytes)
// and spread in ascending order over tables of at most per_table records each
// (0 = all in one). There is always at least one table.
std::vector<CtTable> obj_build_tables(std::vector<ObjRecord> records, size_t per_table = 0);

// "[10][4]" for the sizes {10, 4}; "" for none.
std::string obj_dims_text(std::span<const uint16_t> sizes);

// Reader of configuration table (CT) files: a small index of tables, each an
// optional header followed by fixed-size records.
#pragma once

#include <cstdint>
#include <string>

constexpr int CT_OK = 0;
constexpr int CT_ERR_OPEN = 1;
constexpr int CT_ERR_CLOSE = 2;
constexpr int CT_ERR_NOT_OPEN = 3;
constexpr int CT_ERR_SEEK = 4;
constexpr int CT_ERR_READ = 5;
constexpr int CT_ERR_MAGIC = 7;
constexpr int CT_ERR_ARG = 9;
constexpr int CT_ERR_NO_TABLE = 10;
constexpr int CT_ERR_RANGE = 11;
constexpr int CT_ERR_VERSION = 12;
// Something other than a regular file stands there (a FIFO, a device, a directory).
constexpr int CT_ERR_NOT_FILE = 13;

constexpr uint16_t CT_MAGIC = 0x5443;  // "CT"
constexpr uint16_t CT_VERSION_2 = 0x0200;
constexpr uint16_t CT_VERSION_3 = 0x0300;
constexpr int CT_PATH_MAX = 128;

struct CtIndexEntry {
    uint16_t table_type;
    char table_name[10];
    uint32_t data_pos;
    uint32_t header_len;
    uint32_t record_len;
    uint32_t record_count;
};

struct CtFileState;

struct CtFile {
    CtFileState* state;
    uint16_t magic;
    uint16_t version;
    uint32_t table_count;
    CtIndexEntry entry;
};

// Something that stands there but is no regular file is CT_ERR_NOT_FILE,
// and `refused` (when given) says what: "<path>: <why>", for the caller to
// report as it reports its own.
int ct_open(CtFile* f, const char* dir, const char* name, std::string* refused = nullptr);
int ct_select_table(CtFile* f, uint32_t n);
int ct_read_header(CtFile* f, void* buffer);
int ct_read_record(CtFile* f, void* buffer, uint32_t k);
int ct_read_records(CtFile* f, void* buffer, uint32_t first, uint32_t count);
int ct_close(CtFile* f);
// What a CT_ERR_ code means, for messages.
const char* ct_error_text(int code);

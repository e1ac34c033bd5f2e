// Records of the IMX exchange: the data header, data sets, the channel and
// its registry, and the message constants.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "config/records.h"
#include "conv/records.h"
#include "kernel/kernel.h"

// --- message types (MbxMessage.type bits 0-3) ------------------------------
constexpr uint16_t MSG_QUERY = 0;
constexpr uint16_t MSG_ANSWER = 1;
constexpr uint16_t MSG_READ = 2;
constexpr uint16_t MSG_READ_DATA = 3;
constexpr uint16_t MSG_WRITE = 4;
constexpr uint16_t MSG_WRITE_DONE = 5;
constexpr uint16_t MSG_RECEIVE = 7;
constexpr uint16_t MSG_ERROR = 8;
constexpr uint16_t MSG_QUERY_ERROR = 9;
constexpr uint16_t MSG_READ_ERROR = 11;
constexpr uint16_t MSG_WRITE_ERROR = 13;
constexpr uint16_t MSG_RECEIVE_ERROR = 15;
constexpr uint16_t MSG_TYPE_MASK = 0x000F;
// Types outside the exchange, never sent: 6 goes to its data set like a
// reply (which reports it as unknown); the even types from MSG_ERROR on, an
// error of no request, are taken out by the dispatch.
constexpr uint16_t MSG_INVALID = 6;
constexpr bool msg_type_removed(uint16_t type) { return type >= MSG_ERROR && type % 2 == 0; }
constexpr bool msg_type_never_sent(uint16_t type) { return type == MSG_INVALID || msg_type_removed(type); }
constexpr uint16_t TYPE_SWAPPED = 0x0040;

// --- data header ------------------------------------------------------------
constexpr uint16_t HDR_FORMAT = 3;
constexpr size_t DATA_HEADER_SIZE = 8;

// The first 8 bytes of every message's data: four little-endian words.
struct DataHeader {
    uint16_t control;
    uint16_t unit_count;
    uint16_t start;
    uint16_t bit_desc;
};
static_assert(sizeof(DataHeader) == DATA_HEADER_SIZE);

inline DataHeader hdr_get(const uint8_t* p) {
    DataHeader h;
    std::memcpy(&h, p, sizeof h);
    return h;
}
inline void hdr_put(uint8_t* p, const DataHeader& h) { std::memcpy(p, &h, sizeof h); }

// --- result codes ------------------------------------------------------------
constexpr int IMX_ERR_MEMORY = 2;
constexpr int IMX_ERR_TYPE = 50;
constexpr int IMX_ERR_NO_MESSAGE = 52;
constexpr int IMX_ERR_PARTNER_MBX = 54;
constexpr int IMX_ERR_TAG = 55;
constexpr int IMX_ERR_REFUSED = 59;
constexpr int IMX_ERR_POSITION = 60;
constexpr int IMX_ERR_NAME = 61;
constexpr int IMX_ERR_NO_DATA_SET = 62;
constexpr int IMX_ERR_NO_BUFFER = 63;
constexpr int IMX_ERR_SHORT_HEADER = 64;  // the message carries less than a data header
constexpr int IMX_ERR_MBX_FULL = 69;
constexpr uint32_t IMX_MBX_LIMIT = 1000;

constexpr uint16_t DS_STATE_MAILBOX = 0;
constexpr uint16_t DS_STATE_TAKEN = 2;

struct ImxChannel {
    uint16_t task_id;
    TagRef mailbox;
    uint8_t station;
    uint16_t options;
};

// The key of a tag in ImxRegistry::first_of_tag.
inline uint32_t imx_tag_key(TagRef t) { return (uint32_t{t.type} << 16) | t.index; }

// What a data set waits for from its partner, each with the time (ms of a
// steady clock) it is given up at; 0: nothing.
struct ImxPending {
    int64_t query_due = 0;   // the answer to a query
    int64_t read_due = 0;    // a read's data, or a continuous read to send again
    int64_t write_due = 0;   // the oldest write's completion
    uint16_t writes = 0;     // writes sent and not completed
    bool read_resend = false;  // read_due is when to send a read that could not go out
    bool read_reported = false;  // the overdue read was reported and is still queued
    // The quality the kernel holds for the block's item tags, and its status.
    uint8_t quality = KN_QUALITY_INITIAL;
    int16_t quality_status = 0;
};

struct ImxRegistry {
    uint32_t count = 0;
    std::vector<DataSet*> data_sets;
    std::vector<TagRef> own_tags;
    std::vector<TagRef> partner_tags;
    std::vector<uint8_t> partner_stations;
    std::vector<uint16_t> partner_tasks;  // kernel task id of each partner, from its answer
    std::vector<ImxPending> pending;      // parallel to data_sets
    int64_t bound_ms = 10000;             // a request's reply comes within this (0: no bound)
    bool kernel_lost = false;             // the kernel was out of reach since the last check
    uint32_t held = 0;
    std::vector<std::unique_ptr<DataSet>> storage;  // owns the records of data_sets
    // The first registered entry of each own tag (type word high, index word
    // low), so that the item tables of a large configuration find their
    // block without a scan each.
    std::unordered_map<uint32_t, uint32_t> first_of_tag;
};

// The three work areas, allocated once by the configuration load (state_alloc).
struct WorkAreas {
    uint8_t* block_buffer = nullptr;  // CFG_TABLE_SIZE bytes
    TagRef* write_tag_list = nullptr; // CFG_TABLE_SIZE entries
    uint16_t* change_list = nullptr;  // CFG_TABLE_SIZE entries
};

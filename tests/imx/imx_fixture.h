// Shared set-up of the IMX tests: an embedded kernel with this task and a
// scripted partner task, an object table in a temporary application
// directory, the channel on the task's mailbox, and data sets whose callbacks
// the tests script.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imx/imx.h"
#include "embedded/embedded.h"
#include "support/scoped.h"

namespace imxtest {

constexpr uint8_t OWN_STATION = 1;
constexpr uint8_t OTHER_STATION = 3;
constexpr uint16_t BUFFER_SIZE = 50000;

// One message as the partner task reads it from its mailbox.
// The data sets' callback forwards to the running fixture.
int fixture_callback(DataSet* ds);

struct Sent {
    MbxMessage rec{};
    std::vector<uint8_t> data;
    DataHeader header() const { return hdr_get(data.data()); }
    uint16_t word(size_t offset) const {
        uint16_t w;
        std::memcpy(&w, data.data() + offset, sizeof w);
        return w;
    }
};

class ImxTest : public ::testing::Test {
    friend int fixture_callback(DataSet* ds);

protected:
    void SetUp() override;
    void TearDown() override;

    // Registers a data set named like its block tag (the callback records
    // each call and then runs `on_message`).
    DataSet* add_data_set(const std::string& name, TagRef tag);
    // A message from the partner task into this task's mailbox.
    void deliver(uint16_t type, TagRef tag, const DataHeader& h,
                 const std::vector<uint8_t>& payload = {}, uint8_t station = OWN_STATION);
    // Raw bytes as the partner sends them, with the length it claims.
    void deliver_raw(uint16_t type, TagRef tag, std::vector<uint8_t> bytes,
                     uint8_t station = OWN_STATION);
    // An answer to a query: header and the name (with or without NUL).
    void deliver_answer(TagRef tag, const std::string& name, uint16_t control, uint16_t start,
                        uint16_t count, uint8_t station, bool terminated = true);
    // Takes the oldest message of the partner's mailbox.
    Sent take_sent();
    uint32_t sent_count() const;
    uint32_t own_count() const;
    // The record at a position of this task's mailbox (not removed).
    MbxMessage own_at(uint32_t position) const;
    int dispatch();

    EmbeddedKernel kernel;
    TempDir app_tmp{"imx_test"};
    std::filesystem::path app_dir = app_tmp.path();
    int16_t task_id = -1;
    int16_t partner_id = -1;
    TagRef own_mbx{};
    TagRef comm_mbx{};
    TagRef tag1{}, tag2{}, tag3{}, other_tag{};
    std::vector<uint8_t> block_buffer;
    ImxChannel* ch = nullptr;

    // Callback script: called for every message routed to a data set.
    std::function<int(DataSet*)> on_message;
    std::vector<DataSet*> calls;          // data set of each call, in order
    std::vector<MbxMessage> call_msgs;    // its msg at the time of the call
};

}  // namespace imxtest

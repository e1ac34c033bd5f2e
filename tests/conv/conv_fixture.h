// A data set whose current message data starts with a chosen control word,
// and helpers to build and read value slots.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "conv/conv.h"
#include "conv/records.h"
#include "imx/records.h"
#include "task/state.h"

struct TestDataSet {
    DataSet ds{};
    uint8_t header[DATA_HEADER_SIZE]{};

    explicit TestDataSet(uint16_t control = 0x1000, uint16_t start = 0) {
        std::strcpy(ds.name, "BLOCK");
        ds.start = start;
        ds.msg.data = header;
        set_control(control);
    }
    TestDataSet(const TestDataSet&) = delete;
    TestDataSet& operator=(const TestDataSet&) = delete;
    void set_control(uint16_t control) {
        header[0] = static_cast<uint8_t>(control);
        header[1] = static_cast<uint8_t>(control >> 8);
    }
    DataSet* operator->() { return &ds; }
    DataSet* get() { return &ds; }
};

inline TagValue tv_i16(int16_t v) { TagValue t{}; val_set_i16(t.bytes, v); return t; }
inline TagValue tv_i32(int32_t v) { TagValue t{}; val_set_i32(t.bytes, v); return t; }
inline TagValue tv_f64(double v) { TagValue t{}; val_set_f64(t.bytes, v); return t; }
inline TagValue tv_text(char* text, uint16_t cap, uint16_t len) {
    TagValue t{};
    val_set_text(t.bytes, text, cap, len);
    return t;
}
inline std::string tv_string(const TagValue& t) {
    return std::string(val_text(t.bytes), val_text_len(t.bytes));
}

// Clears the task state before and after each test.
class ConvTest : public ::testing::Test {
protected:
    void SetUp() override { task_state_reset(); }
    void TearDown() override { task_state_reset(); }
};

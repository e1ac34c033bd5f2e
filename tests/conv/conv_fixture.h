// A data set whose current message data starts with a chosen control word,
// and helpers to build and read value slots.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "conv/conv.h"
#include "conv/records.h"
#include "imx/records.h"
#include "runtime/state.h"

// The table the task state's conversion context finds items' data sets in,
// as the exchange's registry is for the task: each TestDataSet holds a slot
// while it lives.
inline std::vector<DataSet*>& test_data_sets() {
    static std::vector<DataSet*> table;
    return table;
}
inline void use_test_data_sets() { task_state().conv.data_sets = &test_data_sets(); }

struct TestDataSet {
    DataSet ds{};
    uint8_t header[DATA_HEADER_SIZE]{};

    explicit TestDataSet(uint16_t control = 0x1000, uint16_t start = 0) {
        std::strcpy(ds.name, "BLOCK");
        ds.start = start;
        ds.msg.data = header;
        set_control(control);
        std::vector<DataSet*>& t = test_data_sets();
        const auto free = std::find(t.begin(), t.end(), nullptr);
        ds.index = static_cast<uint32_t>(free - t.begin());
        if (free == t.end()) t.push_back(&ds);
        else *free = &ds;
        use_test_data_sets();
    }
    ~TestDataSet() { test_data_sets()[ds.index] = nullptr; }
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

// An item of a data set, with a text buffer of its own for message tags.
struct TestItem {
    ItemDef item{};
    std::vector<char> text;

    TestItem(DataSet* ds, uint16_t code, uint16_t tag_type, uint16_t bit_or_length = 0,
             uint16_t text_size = ITEM_TEXT_MIN)
        : text(text_size + 1u, '\0') {
        item.data_set_index = static_cast<uint16_t>(ds->index);
        item.tag_type = tag_type;
        item.bit_or_length = bit_or_length;
        item.data_type = code;
        if (tag_type == TT_MESSAGE) {
            item.text = text.data();
            item.text_size = text_size;
        }
    }
    TestItem(const TestItem&) = delete;
    TestItem& operator=(const TestItem&) = delete;
    const ItemDef* get() const { return &item; }
    // The value slot a block write hands over: the item's own text.
    TagValue slot() { return tv_text(item.text, item.text_size, item.text_size); }
    void set_text(const std::string& s) {
        std::fill(text.begin(), text.end(), '\0');
        std::memcpy(text.data(), s.data(), std::min(s.size(), text.size() - 1));
    }
};

// The date and time template "mo/dy/yr hr:mi:sc".
inline void use_mdy_time_template() {
    DateTimeText& r = task_state().conv.dt.text;
    r = DateTimeText{};
    r.pos_year = r.pos_mon = r.pos_dow = r.pos_ah = r.pos_ap = -1;
    r.pos_mo = 0;
    r.pos_dy = 3;
    r.pos_yr = 6;
    r.pos_hr = 9;
    r.pos_mi = 12;
    r.pos_sc = 15;
    std::strcpy(r.template_text, "mo/dy/yr hr:mi:sc");
}

inline std::vector<uint8_t> hex_bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> v;
    for (int x : b) v.push_back(static_cast<uint8_t>(x));
    return v;
}

// Clears the task state before and after each test; reports stay silent
// (no kernel task is registered).
class ConvTest : public ::testing::Test {
protected:
    void SetUp() override {
        task_state_reset();
        task_state().task.task_id = -1;
        use_test_data_sets();
    }
    void TearDown() override { task_state_reset(); }
};

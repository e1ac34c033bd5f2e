// Decoding and encoding a block of many items of mixed data types, as block
// read and block write do it: one pass over the items per iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "conv/conv.h"
#include "conv/records.h"
#include "imx/records.h"
#include "runtime/state.h"

namespace {

// The benchmarks' shared fixture: items of cycling types, their bytes and their decoded values.
// Building it resets the global task state and points that state at this object's data_sets, so
// one fixture is in use at a time, and it must stay where it was built while items are converted.
struct MixedBlock {
    DataSet ds{};
    std::vector<DataSet*> data_sets;  // the table items name ds in (number 0)
    uint8_t header[DATA_HEADER_SIZE]{};
    std::vector<ItemDef> items;
    // Runs parallel to items: entry i is where item i starts in data.
    std::vector<uint32_t> byte_offsets;
    // Owns the text buffers the items point to. Each is its own allocation, so growing this vector
    // leaves the pointers held in items valid.
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<TagValue> values;
    std::vector<uint8_t> data;

    explicit MixedBlock(uint16_t control, size_t count) {
        // Has to come first, because a later reset would wipe the table pointer, time layout and
        // text template set below.
        task_state_reset();
        task_state().task.task_id = -1;
        data_sets.assign(1, &ds);
        task_state().conv.data_sets = &data_sets;
        task_state().conv.dt.time_layouts[0] = TimeLayout{6, 1, 3, 4, 5, -1, 0, 1, 2, -1, 0, 1, 1};
        DateTimeText& r = task_state().conv.dt.text;
        r = DateTimeText{};
        // A position is the offset of that field in template_text, and -1 marks a field the
        // template lacks. In "year-mo-dy hr:mi:sc" the year starts at 0, mo at 5, dy at 8 and hr
        // at 11, so template and positions must change together.
        r.pos_yr = r.pos_mon = r.pos_dow = r.pos_ah = r.pos_ap = -1;
        r.pos_year = 0;
        r.pos_mo = 5;
        r.pos_dy = 8;
        r.pos_hr = 11;
        r.pos_mi = 14;
        r.pos_sc = 17;
        std::strcpy(r.template_text, "year-mo-dy hr:mi:sc");

        std::strcpy(ds.name, "BENCH");
        ds.msg.data = header;
        // The control word is stored low byte first whatever the host's order: 0x2200 gives the
        // bytes 0x00, 0x22.
        header[0] = static_cast<uint8_t>(control);
        header[1] = static_cast<uint8_t>(control >> 8);

        // code, tag type, bit_or_length
        const struct {
            uint16_t code, tag_type, length;
        } mix[] = {
            {DTYPE_BIT, TT_DIGITAL, 3},        {DTYPE_WORD, TT_ANALOG, 0},     {DTYPE_LONG, TT_LONG, 0},
            {DTYPE_FLOAT, TT_FLOAT, 0},        {DTYPE_DOUBLE, TT_FLOAT, 0},    {DTYPE_BCD_WORD, TT_ANALOG, 0},
            {DTYPE_FIXED_1_14, TT_FLOAT, 0},   {DTYPE_FLOAT_EXP8, TT_FLOAT, 0}, {DTYPE_WORD, TT_MESSAGE, 0},
            {DTYPE_STRING, TT_MESSAGE, 16},    {DTYPE_SECONDS, TT_LONG, 0},    {DTYPE_TIME0, TT_MESSAGE, 6},
        };
        uint32_t at = 0;
        for (size_t i = 0; i < count; ++i) {
            // The mix has 12 entries, so the 1200 items the benchmarks ask for hold 100 of each
            // kind.
            const auto& m = mix[i % std::size(mix)];
            ItemDef it{};
            it.data_set_index = 0;
            it.data_type = m.code;
            it.tag_type = m.tag_type;
            it.bit_or_length = m.length;
            if (m.tag_type == TT_MESSAGE) {
                // Only a string item sets its own length; the other message items get
                // ITEM_TEXT_MIN. The buffer is zeroed and one byte longer than text_size, leaving
                // room for a terminator: 17 bytes for a 16-character string.
                uint16_t size = m.code == DTYPE_STRING ? m.length : ITEM_TEXT_MIN;
                texts.emplace_back(new char[size + 1]());
                it.text = texts.back().get();
                it.text_size = size;
            }
            items.push_back(it);
            byte_offsets.push_back(at);
            // The top four bits of the control word go in as the unit argument, 2 for both 0x2200
            // and 0x2100. An item with a smaller extent still takes two bytes, so no two items
            // start at the same offset.
            at += std::max<uint32_t>(conv_item_extent(&it, control >> 12), 2);
        }
        data.resize(at);
        // A fixed pattern, the same in each run: bytes 0, 1 and 2 are 11, 48 and 85, and byte 7
        // wraps from 270 to 14.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
        values.resize(count);
    }
};

void BM_DecodeBlock(benchmark::State& state) {
    MixedBlock b(static_cast<uint16_t>(state.range(0)), 1200);
    for (auto _ : state) {
        for (size_t i = 0; i < b.items.size(); ++i)
            conv_decode_item(task_state().conv, &b.values[i], b.data.data() + b.byte_offsets[i], &b.items[i]);
        benchmark::DoNotOptimize(b.values.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.items.size()));
}

// Encoding writes over the bytes the values were decoded from. The values themselves stay as they
// are, so each iteration does the same work.
void BM_EncodeBlock(benchmark::State& state) {
    MixedBlock b(static_cast<uint16_t>(state.range(0)), 1200);
    // values as a block read left them, so every item has a sensible input
    for (size_t i = 0; i < b.items.size(); ++i)
        conv_decode_item(task_state().conv, &b.values[i], b.data.data() + b.byte_offsets[i], &b.items[i]);
    for (auto _ : state) {
        for (size_t i = 0; i < b.items.size(); ++i)
            conv_encode_item(task_state().conv, b.data.data() + b.byte_offsets[i], &b.values[i], &b.items[i]);
        benchmark::DoNotOptimize(b.data.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.items.size()));
}

void BM_CompareBlock(benchmark::State& state) {
    MixedBlock b(static_cast<uint16_t>(state.range(0)), 1200);
    // An exact copy that nothing alters afterwards, so this times the comparison of unchanged
    // items.
    std::vector<uint8_t> prev = b.data;
    for (auto _ : state) {
        int changed = 0;
        for (size_t i = 0; i < b.items.size(); ++i)
            changed += conv_compare_item(task_state().conv, prev.data() + b.byte_offsets[i], b.data.data() + b.byte_offsets[i], &b.items[i]);
        // Using the sum keeps the compiler from dropping the comparisons.
        benchmark::DoNotOptimize(changed);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.items.size()));
}

// 16-bit units, least significant byte first; and most significant first.
BENCHMARK(BM_DecodeBlock)->Arg(0x2200)->Arg(0x2100);
BENCHMARK(BM_EncodeBlock)->Arg(0x2200)->Arg(0x2100);
BENCHMARK(BM_CompareBlock)->Arg(0x2200);

}  // namespace

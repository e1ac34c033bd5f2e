// The conversion engine on its own, with a context of its own and no task
// state or kernel: one item of any data type and tag type decoded from raw
// bytes, compared with another copy, encoded again (whole and as a field), its
// value converted to every value kind, and a block of the input's items fitted
// to the unit size of the control word and compiled into its plan.
//
// Input: control word (2 bytes, little-endian), data type, tag type, bit
// number or length (2 bytes), text size (1 byte), item count for the block
// (1 byte); the rest is the raw item bytes. Every buffer is exactly as long as
// the item needs, so that any access past it is seen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conv/context.h"
#include "conv/conv.h"
#include "conv/layout.h"
#include "conv/plan.h"
#include "conv/records.h"
#include "datetime/dt.h"

namespace {

constexpr size_t HEADER = 8;  // the input's fixed part
constexpr size_t DATA_HEADER_SIZE = 8;

// The platform's layouts and template.
const char* text_of(const char* key) {
    static const char* const texts[][2] = {
        {"TIM0", "BCD YR MO DY HR MI SC"},      {"TIM1", "BCD YP YR MO DY HR MI SC"},
        {"TIM2", "BCD YR MO DY HR MI SC DOW"},  {"TIM3", "BCD YP YR MO DY HR MI SC DOW0"},
        {"TIM4", "BCD X YR MO DY HR MI SC"},    {"TIM5", "BIN YR MO DY HR MI SC"},
        {"TIM6", "BIN YP YR MO DY HR MI SC"},   {"TIM7", "BIN YR MO0 DY0 HR MI SC DOW0"},
        {"TIM8", "BCD HR MI SC"},               {"TIM9", "BIN SC MI HR DY MO YR"},
        {"DATETIME", "dow mon dy year ah:mi:sc ap"}, {"MO0", "Jan"}, {"DOW0", "Sun"},
        {"DAM", "am"},                          {"DPM", "pm"},
    };
    for (const auto& t : texts)
        if (std::strcmp(t[0], key) == 0) return t[1];
    return key;
}

// Plans get their memory here and give it back at the end of each input.
std::vector<std::unique_ptr<std::byte[]>>& owned() {
    static std::vector<std::unique_ptr<std::byte[]>> o;
    return o;
}
void* plan_alloc(size_t bytes) {
    owned().emplace_back(new std::byte[bytes ? bytes : 1]());
    return owned().back().get();
}
void plan_release(void*) {}

ConvContext& context() {
    static ConvContext cx = [] {
        ConvContext c{};
        dt_load_layouts(c.dt, text_of);
        dt_load_text_format(&c.dt.text, text_of("DATETIME"), text_of);
        c.alloc = plan_alloc;
        c.release = plan_release;
        return c;
    }();
    return cx;
}

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HEADER) return 0;
    ConvContext& cx = context();
    const uint16_t control = u16(data);
    const unsigned u = ctl_unit_size(control);

    // The data set's current data: its header carries the control word.
    std::vector<uint8_t> header(DATA_HEADER_SIZE, 0);
    header[0] = data[0];
    header[1] = data[1];
    DataSet ds{};
    std::strcpy(ds.name, "FUZZ");
    ds.msg.data = header.data();

    // The table the item names its data set in (number 0).
    std::vector<DataSet*> data_sets{&ds};
    cx.data_sets = &data_sets;

    ItemDef item{};
    item.data_set_index = 0;
    item.data_type = static_cast<uint8_t>(data[2] % (DTYPE_MAX + 2));
    item.tag_type = static_cast<uint16_t>(data[3] % (TT_LONG + 1));
    item.bit_or_length = u16(data + 4);
    item.offset = item.bit_or_length;
    if (item.data_type >= DTYPE_TIME0 && item.data_type <= DTYPE_TIME9)
        item.bit_or_length = static_cast<uint16_t>(cx.dt.time_layouts[item.data_type - DTYPE_TIME0].field_count);
    std::vector<char> text(static_cast<size_t>(data[6]) + 1, '\0');
    if (item.tag_type == TT_MESSAGE) {
        item.text = text.data();
        item.text_size = data[6];
    }
    const size_t items_in_block = data[7] % 16;

    // Callers decode only items whose bytes lie inside the data.
    const std::vector<uint8_t> raw(data + HEADER, data + size);
    const uint32_t extent = conv_item_extent(&item, u);
    if (extent <= raw.size()) {
        TagValue value{};
        if (item.tag_type == TT_MESSAGE) val_set_text(value.bytes, item.text, item.text_size, 0);
        (void)conv_decode_item(cx, &value, raw.data(), &item);

        std::vector<uint8_t> other(raw.rbegin(), raw.rend());
        ConvFault fault;
        (void)conv_compare_item(cx, raw.data(), other.data(), &item, &fault);

        std::vector<uint8_t> encoded(extent, 0);
        (void)conv_encode_item(cx, encoded.data(), &value, &item);
        uint8_t field[8];
        (void)conv_encode_field(cx, field, &value, &item);

        for (uint16_t kind = TT_DIGITAL; kind <= TT_LONG; ++kind) {
            TagValue to{};
            conv_value(cx, value.bytes, item.tag_type, &to, kind);
        }
    }

    // A block of items of the input's data type at consecutive addresses,
    // fitted to the unit size and compiled.
    if (items_in_block > 0 && item.data_type >= DTYPE_BIT && item.data_type <= DTYPE_MAX) {
        std::vector<ItemDef> items(items_in_block, item);
        std::vector<TagRef> tags(items_in_block);
        for (size_t k = 0; k < items_in_block; ++k) {
            items[k].offset = static_cast<uint16_t>(item.offset + k);
            items[k].continuation = k == 0 ? 0 : 1;
            items[k].first_offset = item.offset;
            items[k].bit_desc = static_cast<uint16_t>(0x0100 * (k % 12));
            tags[k] = TagRef{item.tag_type, static_cast<uint16_t>(k)};
        }
        BlockDef b{};
        b.items = items.data();
        b.item_tags = tags.data();
        b.item_count = static_cast<uint32_t>(items_in_block);
        b.start_address = item.offset;
        b.block_length = static_cast<uint16_t>(items_in_block);
        ds.block = &b;
        conv_fit_items(cx, &ds);
        conv_plan_build(cx, &b);
    }
    owned().clear();
    cx.data_sets = nullptr;
    return 0;
}

// Every row of the data type table against the look-ups that go by it: the
// names, the bit description and item layout of the load, the extent and
// change test of the engine, the field writer and the partner's memory
// widths; and codes past the table refused by each of them.
#include <cstdlib>
#include <string>
#include <vector>

#include "config/items.h"
#include "conv/dtype.h"
#include "conv/dtype_names.h"
#include "conv_fixture.h"
#include "partner/memory.h"

namespace {

class DtypeTable : public ConvTest {
protected:
    // The items one record of `code` maps as a two-element array of a tag
    // of type tag_type, at offset 10 and bit 5.
    CfgItemResult load(uint16_t code, uint16_t tag_type, CfgItems& items, DataSet* ds) {
        CtItemRecord rec{};
        std::strcpy(rec.tag_name, "A[0]");
        std::strcpy(rec.tag_dims, "2");
        rec.offset = 10;
        rec.bit_or_length = 5;
        rec.element_count = 2;
        rec.data_type = code;
        return cfg_add_record_items(items, rec, tag_type, ds, task_state().conv.dt, &std::malloc);
    }
    static void release(CfgItems& items) {
        for (ItemDef& it : items.items) std::free(it.text);
    }
};

TEST_F(DtypeTable, EveryRowServesEveryLookUp) {
    TestDataSet ds(0x2000);
    for (uint16_t code = 1; code < DTYPE_COUNT; ++code) {
        const DtypeRow* row = conv_dtype(code);
        ASSERT_NE(row, nullptr) << code;
        SCOPED_TRACE(row->name);
        EXPECT_EQ(row->code, code);
        EXPECT_NE(row->decode, nullptr);
        EXPECT_NE(row->encode, nullptr);
        EXPECT_STREQ(conv_dtype_name(code), row->name);
        EXPECT_EQ(conv_dtype_from_name(row->name), code);
        EXPECT_EQ(conv_dtype_is_time(code), row->time_layout >= 0);

        const bool bit = row->shape == DtShape::bit;
        EXPECT_EQ(item_bit_desc(code, 5), bit ? row->bit_desc + 5 : row->bit_desc);

        // The partner's device memory holds the plain numbers, as wide as the row says.
        EXPECT_EQ(partner_detail::value_width(code), row->plain ? row->bytes : 0u);
        EXPECT_EQ(partner_detail::bcd_digits(code), row->bcd_digits);

        // The load: array elements step the bit of a bit row, else the
        // address; a message tag's text is the field of a text row, else
        // room for any value; a date/time row takes its layout's length.
        CfgItems items;
        ASSERT_EQ(load(code, TT_MESSAGE, items, ds.get()).fault, CfgItemFault::none);
        ASSERT_EQ(items.items.size(), 2u);
        const ItemDef& second = items.items[1];
        EXPECT_EQ(second.offset, bit ? 10 : 11);
        if (row->kind == TT_MESSAGE) {
            EXPECT_EQ(items.items[0].text_size, 5);
        } else {
            EXPECT_GE(items.items[0].text_size, ITEM_TEXT_MIN);
        }
        if (row->time_layout >= 0) {
            EXPECT_EQ(second.bit_or_length, task_state().conv.dt.time_layouts[row->time_layout].field_count);
        }
        release(items);

        // A fixed-width row reaches its bytes at every unit size, and its
        // bytes-compare sees a change in the last of them but none past it.
        if (row->shape != DtShape::fixed) continue;
        TestItem it(ds.get(), code, row->kind);
        for (unsigned u : {1u, 2u, 4u, 8u}) EXPECT_EQ(conv_item_extent(it.get(), u), row->bytes) << u;
        if (row->compare != DtCompare::bytes) continue;
        std::vector<uint8_t> a(row->bytes + 1u, 0), b = a;
        b[row->bytes] = 1;
        EXPECT_EQ(conv_compare_item(task_state().conv, a.data(), b.data(), it.get()), 0);
        b[row->bytes - 1u] = 1;
        EXPECT_EQ(conv_compare_item(task_state().conv, a.data(), b.data(), it.get()), -1);
    }
}

TEST_F(DtypeTable, CodesPastTheTableAreRefusedByEveryLookUp) {
    TestDataSet ds(0x2000);
    for (uint16_t code : {uint16_t{0}, DTYPE_COUNT, uint16_t{255}}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(conv_dtype(code), nullptr);
        EXPECT_EQ(conv_dtype_name(code), nullptr);
        EXPECT_FALSE(conv_dtype_is_time(code));
        EXPECT_EQ(item_bit_desc(code, 5), 0);
        EXPECT_EQ(partner_detail::value_width(code), 0u);
        EXPECT_EQ(partner_detail::bcd_digits(code), 0u);
        TestItem it(ds.get(), code, TT_ANALOG, 4);
        for (unsigned u : {0u, 1u, 2u, 4u, 8u}) EXPECT_EQ(conv_item_extent(it.get(), u), 0u);
        uint8_t raw[8] = {1, 2, 3, 4, 5, 6, 7, 8}, before[8];
        std::memcpy(before, raw, sizeof raw);
        TagValue in = tv_i16(7);
        conv_encode_item(task_state().conv, raw, &in, it.get());
        EXPECT_EQ(std::memcmp(raw, before, sizeof raw), 0);
        double field = 0;
        EXPECT_EQ(conv_encode_field(task_state().conv, &field, &in, it.get()), -1);
        CfgItems items;
        EXPECT_EQ(load(code, TT_ANALOG, items, ds.get()).fault, CfgItemFault::conversion);
        release(items);
    }
    EXPECT_FALSE(conv_dtype_from_name(""));
    EXPECT_FALSE(conv_dtype_from_name("Word"));
}

}  // namespace

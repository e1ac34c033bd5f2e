// Item tables: arrays element by element, bit descriptors, text buffers,
// packed value offsets and the configuration errors.
#include <gtest/gtest.h>

#include "config/items.h"
#include "support/block_app.h"

// Loads small item tables and checks the item list a block gets from them. Each ItemLoad test
// creates the tags it needs, hands its records to load(), which writes the files and runs the
// loader, and then reads the result through b(). In these tests -1 means the load went through and
// 1 means a configuration error ended it. Tags have to exist before the load, because the records
// name them.
TEST(ItemArrayRemaining, CountsElementsFromTheNamedOneToTheEnd) {
    struct Case {
        const char* name;
        const char* dims;
        uint32_t left;
    };
    // The elements count in row order, with the last subscript running fastest: M[1][2] in "4,5"
    // is element 1*5+2 = 7 of 20, which leaves 13. A name without dimensions counts as one
    // element. A subscript past the end, a broken name or six dimensions give 0.
    for (Case c : {Case{"X", "", 1}, Case{"X[7]", "10", 3}, Case{"X[9]", "10", 1},
                   Case{"X[10]", "10", 0}, Case{"M[1][2]", "4,5", 13}, Case{"M[3][4]", "4,5", 1},
                   Case{"M[4][0]", "4,5", 0}, Case{"X[", "10", 0}, Case{"X[2]", "1,1,1,1,1,1", 0}})
        EXPECT_EQ(item_array_remaining(c.name, c.dims), c.left) << c.name << " " << c.dims;
}

class ItemLoad : public ::testing::Test {
protected:
    BlockApp app;
    // Declared after app, since its initializer already creates the tag there.
    TagRef blk = app.tag("BLK", TT_DIGITAL);

    int load(std::vector<ItemSpec> items, uint16_t exception_write = 0) {
        BlockSpec s{BlockApp::block_record("BLK", blk), std::move(items), {}};
        s.record.exception_write = exception_write;
        app.write_files({s});
        return app.load();
    }
    BlockDef* b() { return app.block(0); }
};

TEST_F(ItemLoad, ArrayElementsBySubscriptAndCount) {
    app.tag("X", TT_ANALOG, {10});
    // One record with count 3 becomes three items: X[7], X[8] and X[9] at offsets 20, 21 and 22.
    // All keep 20 as first_offset, and only the first is no continuation.
    ASSERT_EQ(load({{"X[7]", 20, 0, 3, DTYPE_WORD}}), -1);
    ASSERT_EQ(b()->item_count, 3u);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(b()->items[k].offset, 20 + k);
        EXPECT_EQ(b()->items[k].first_offset, 20);
        EXPECT_EQ(b()->items[k].continuation, k == 0 ? 0 : 1);
        EXPECT_EQ(b()->item_tags[k], app.ref("X[" + std::to_string(7 + k) + "]"));
    }
    EXPECT_EQ(b()->start_address, 20);
    EXPECT_EQ(b()->block_length, 3);
}

TEST_F(ItemLoad, TooManyElementsOrAnElementOutsideEndTheLoad) {
    app.tag("X", TT_ANALOG, {10});
    // X[7] has three elements left of ten, so a count of 4 would reach X[10].
    EXPECT_EQ(load({{"X[7]", 0, 0, 4, DTYPE_WORD}}), 1);
}

TEST_F(ItemLoad, RecordWithoutSubscriptMapsOneItemWhateverItsCount) {
    app.tag("V", TT_ANALOG);
    ASSERT_EQ(load({{"V", 5, 0, 5, DTYPE_WORD}}), -1);
    EXPECT_EQ(b()->item_count, 1u);
}

TEST_F(ItemLoad, BitArraysNumberTheirBits) {
    app.tag("D", TT_DIGITAL, {8});
    // Four bits from bit 3 on are bits 3 to 6 of the same word, so the offset stays 4 and the
    // block is one word long.
    ASSERT_EQ(load({{"D[0]", 4, 3, 4, DTYPE_BIT}}), -1);
    ASSERT_EQ(b()->item_count, 4u);
    for (uint16_t k = 0; k < 4; ++k) {
        EXPECT_EQ(b()->items[k].offset, 4);
        EXPECT_EQ(b()->items[k].bit_or_length, 3 + k);
        EXPECT_EQ(b()->items[k].bit_desc, 0x0100 + 3 + k);
    }
    EXPECT_EQ(b()->block_length, 1);
}

TEST_F(ItemLoad, TimeItemsTakeTheirLayoutsLengthAndMessageItemsOwnBuffers) {
    // Must be set before the load, which copies the layout's field count into the item as its
    // length.
    task_state().conv.dt.time_layouts[3].field_count = 6;
    app.tag("T", TT_MESSAGE);
    app.tag("S", TT_MESSAGE);
    app.tag("N", TT_MESSAGE);
    ASSERT_EQ(load({{"T", 0, 0, 1, DTYPE_TIME0 + 3},
                    {"S", 10, 12, 1, DTYPE_STRING},
                    {"N", 20, 0, 1, DTYPE_WORD}}),
              -1);
    const ItemDef* it = b()->items;
    EXPECT_EQ(it[0].bit_or_length, 6);
    EXPECT_EQ(it[0].bit_desc, 0x0800);
    EXPECT_EQ(it[0].text_size, 80);
    EXPECT_EQ(it[1].text_size, 12);
    EXPECT_EQ(it[1].bit_desc, 0x0C80);
    // Numeric values need room for their text whatever the bit number says.
    EXPECT_EQ(it[2].text_size, 80);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(it[i].text, nullptr);
        const uint8_t* slot = b()->item_values + b()->item_offsets[i];
        EXPECT_EQ(val_text(slot), it[i].text);
        EXPECT_EQ(val_text_max(slot), it[i].text_size);
        EXPECT_EQ(val_text_len(slot), it[i].text_size);
        // The bound includes text_size itself: the buffer has one byte more than the text, for the
        // terminating zero.
        for (int k = 0; k <= it[i].text_size; ++k) ASSERT_EQ(it[i].text[k], 0);
    }
    // The first message value takes 12 bytes of the packed area; its text lies in the item's own
    // buffer.
    EXPECT_EQ(b()->item_offsets[1], 12u);
}

TEST_F(ItemLoad, PackedValueOffsetsFollowTheTagTypes) {
    app.tag("A", TT_DIGITAL);
    app.tag("B", TT_FLOAT);
    app.tag("C", TT_MESSAGE);
    app.tag("E", TT_LONG);
    app.tag("F", TT_ANALOG);
    ASSERT_EQ(load({{"A", 0, 0, 1, DTYPE_BIT},
                    {"B", 1, 0, 1, DTYPE_FLOAT},
                    {"C", 3, 4, 1, DTYPE_STRING},
                    {"E", 5, 0, 1, DTYPE_LONG},
                    {"F", 7, 0, 1, DTYPE_WORD}}),
              -1);
    // Running sums of the value sizes: 2 for digital, 8 for float, 12 for message and 4 for long.
    // The float starts at 2 and the message at 10, so nothing is padded for alignment.
    const uint32_t expected[] = {0, 2, 10, 22, 26};
    const uint16_t types[] = {TT_DIGITAL, TT_FLOAT, TT_MESSAGE, TT_LONG, TT_ANALOG};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(b()->item_offsets[i], expected[i]) << i;
        uint16_t kernel_type = 0;
        ASSERT_EQ(kn_tag_info(&b()->item_tags[i], 1, &kernel_type, nullptr), 0) << i;
        EXPECT_EQ(kernel_type, types[i]) << i;
        EXPECT_EQ(b()->items[i].tag_type, types[i]) << i;
        EXPECT_EQ(conv_item_data_set(task_state().conv, b()->items[i]), app.data_set(0)) << i;
    }
    EXPECT_EQ(b()->block_length, 8);
}

TEST_F(ItemLoad, DataTypeOutsideTheTableEndsTheLoad) {
    // The two codes just outside the valid range, one at either end.
    for (uint16_t code : {uint16_t{0}, uint16_t{DTYPE_MAX + 1}}) {
        BlockApp local;
        TagRef b = local.tag("BLK", TT_DIGITAL);
        local.tag("V", TT_ANALOG);
        BlockSpec s{BlockApp::block_record("BLK", b), {{"V", 0, 0, 1, code}}, {}};
        local.write_files({s});
        EXPECT_EQ(local.load(), 1) << code;
    }
}

TEST_F(ItemLoad, ItemTableOfAnUnknownBlockIsSkipped) {
    app.tag("V", TT_ANALOG);
    TagRef other = app.tag("OTHER", TT_DIGITAL);
    // The item table is filed under OTHER, a tag without a block record. That is no error: the
    // load goes through and BLK is left without items.
    BlockSpec s{BlockApp::block_record("BLK", blk), {{"V", 0, 0, 1, DTYPE_WORD}}, other};
    app.write_files({s});
    ASSERT_EQ(app.load(), -1);
    EXPECT_EQ(b()->item_count, 0u);
    EXPECT_EQ(b()->start_address, 0xFFFF);
}

TEST_F(ItemLoad, ExceptionWriteRegistersEveryItemTag) {
    app.tag("V", TT_ANALOG, {3});
    ASSERT_EQ(load({{"V[0]", 0, 0, 3, DTYPE_WORD}}, 1), -1);
    for (int k = 0; k < 3; ++k) {
        TagRef t = app.ref("V[" + std::to_string(k) + "]");
        uint16_t pos = 0;
        // Each element the record expands to has to be found, not just the V[0] it names.
        EXPECT_EQ(trig_find(&t, &pos), 0) << k;
    }
}

TEST_F(ItemLoad, MoreItemsThanTheSharedListsHoldAreRefused) {
    app.tag("V", TT_ANALOG, {60000});
    // Both records stay inside the array (the second ends at V[54999]), so it is their total of
    // 55000 items that is refused.
    EXPECT_EQ(load({{"V[0]", 0, 0, 30000, DTYPE_WORD}, {"V[30000]", 0, 0, 25000, DTYPE_WORD}}), 1);
}

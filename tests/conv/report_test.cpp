// Unit sizes a data type cannot use come back from the engine as a fault,
// which the exchange reports as "IMX_BOUND" with the data set's name and the
// unit size; decoding and encoding go on.
#include <string>

#include "conv_fixture.h"
#include "embedded/embedded.h"
#include "imx/ds.h"
#include "kernel/backend.h"

namespace {

// Runs the engine against an in-process kernel, so a reported fault ends up as text in a real
// message tag. Each check decodes, encodes or compares one item, hands the resulting fault to
// ds_report_fault and reads the tag back with take_message.
class BoundReportTest : public ConvTest {
protected:
    void SetUp() override {
        ConvTest::SetUp();
        kn_set_backend(&kernel);
        TaskContext& ctx = task_state().task;
        ctx.task_id = kn_register_task("TESMORA", "test", "NODE", "SHARED", "USER");
        ASSERT_GE(ctx.task_id, 0);
        ctx.attach.msg_tag = kernel.add_tag("MSG", TT_MESSAGE, 1, 160);
        ctx.attach.status_tag = kernel.add_tag("STATUS", TT_ANALOG);
        // The first argument is the data set's name and the second the unit size, so unit size 3
        // in BLOCK gives "bound BLOCK 3".
        task_state().messages["IMX_BOUND"] = "bound %s %d";
        // Slot 1 is the one the DTYPE_TIME0 + 1 items below select.
        task_state().conv.dt.time_layouts[1] = TimeLayout{6, 0, 3, 4, 5, -1, 0, 1, 2, -1, 0, 1, 1};
    }
    void TearDown() override {
        // The kernel is a member of this fixture, so it is detached before the fixture is
        // destroyed.
        kn_set_backend(nullptr);
        ConvTest::TearDown();
    }
    // The last operator message, cleared for the next check.
    std::string take_message() {
        TaskContext& ctx = task_state().task;
        // One byte more than the tag's 160 characters.
        char text[161] = {};
        TagValue v{};
        val_set_text(v.bytes, text, 160, 0);
        kn_read_tags(ctx.task_id, &ctx.attach.msg_tag, 1, v.bytes);
        std::string got(text, val_text_len(v.bytes));
        // Emptying the tag lets a later "" prove that nothing was reported since this call.
        TagValue empty{};
        val_set_text(empty.bytes, text, 0, 0);
        kn_write_tags(ctx.task_id, &ctx.attach.msg_tag, 1, empty.bytes);
        return got;
    }
    EmbeddedKernel kernel;
};

TEST_F(BoundReportTest, UnusableUnitSizes) {
    uint8_t raw[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, other[16] = {};
    TagValue out{};

    // The unit size sits in the top four bits of the control word: 0x3000 >> 12 is 3.
    TestDataSet three(0x3000);
    TestItem bit(three.get(), DTYPE_BIT, TT_DIGITAL, 1);
    ds_report_fault(bit.get(), conv_decode_item(task_state().conv, &out, raw, bit.get()));
    EXPECT_EQ(take_message(), "bound BLOCK 3");
    ConvFault fault;
    // An unusable unit size compares as equal, and the fault comes back through the last argument.
    EXPECT_EQ(conv_compare_item(task_state().conv, raw, other, bit.get(), &fault), 0);
    ds_report_fault(bit.get(), fault);
    EXPECT_EQ(take_message(), "bound BLOCK 3");
    TagValue one = tv_i16(1);
    ds_report_fault(bit.get(), conv_encode_item(task_state().conv, raw, &one, bit.get()));  // bits are skipped silently when encoding
    EXPECT_EQ(take_message(), "");

    TestDataSet eight(0x8000);
    TestItem str(eight.get(), DTYPE_STRING, TT_MESSAGE, 4, 4);
    ds_report_fault(str.get(), conv_decode_item(task_state().conv, &out, raw, str.get()));
    EXPECT_EQ(take_message(), "bound BLOCK 8");
    TagValue in = str.slot();
    ds_report_fault(str.get(), conv_encode_item(task_state().conv, raw, &in, str.get()));
    EXPECT_EQ(take_message(), "bound BLOCK 8");

    TestItem time(three.get(), DTYPE_TIME0 + 1, TT_LONG, 6);
    ds_report_fault(time.get(), conv_decode_item(task_state().conv, &out, raw, time.get()));
    EXPECT_EQ(take_message(), "bound BLOCK 3");
    TagValue t = tv_i32(0);
    ds_report_fault(time.get(), conv_encode_item(task_state().conv, raw, &t, time.get()));
    EXPECT_EQ(take_message(), "bound BLOCK 3");

    // Usable unit sizes report nothing.
    TestDataSet two(0x2000);
    TestItem ok(two.get(), DTYPE_STRING, TT_MESSAGE, 4, 4);
    ds_report_fault(ok.get(), conv_decode_item(task_state().conv, &out, raw, ok.get()));
    TestItem ok_time(two.get(), DTYPE_TIME0 + 1, TT_LONG, 6);
    ds_report_fault(ok_time.get(), conv_decode_item(task_state().conv, &out, raw, ok_time.get()));
    // One read covers both decodes, because the tag was empty before the first.
    EXPECT_EQ(take_message(), "");
}

}  // namespace

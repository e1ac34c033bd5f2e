/*
 * Runs each test against an in-process kernel object, with a scripted partner task on the other
 * end of the mailboxes. Setup installs that kernel, creates mailboxes and tags, registers both
 * tasks and opens the channel. After that, a test registers data sets, places messages in the own
 * mailbox, dispatches, and reads what was sent from the communication mailbox. Data set callbacks
 * find their way back to the current test through a file-level pointer.
 */
#include "imx_fixture.h"

#include <cstdlib>

#include "describe/ct_writer.h"
#include "kernel/backend.h"
#include "runtime/state.h"
#include "support/partner_mbx.h"

namespace imxtest {

namespace {

ImxTest* running = nullptr;

void write_object_table(const std::filesystem::path& dir,
                        const std::vector<std::pair<std::string, TagRef>>& tags) {
    std::vector<ObjRecord> records;
    for (const auto& [name, tag] : tags) records.push_back(ObjRecord{name, "", tag, 0});
    const std::vector<uint8_t> bytes = ct_write_bytes(obj_build_tables(std::move(records)));
    ASSERT_EQ(ct_write_file((dir / "ct" / "object.ct").string(), bytes), "");
}

}  // namespace

int fixture_callback(DataSet* ds) {
    // The call is recorded before the hook runs, so a hook that looks at the list already finds
    // its own call there. Without a hook the result is 0.
    running->calls.push_back(ds);
    running->call_msgs.push_back(ds->msg);
    return running->on_message ? running->on_message(ds) : 0;
}

void ImxTest::SetUp() {
    task_state_reset();
    running = this;
    kn_set_backend(&kernel);

    own_mbx = kernel.add_tag("TESMORA_MBX", TT_MAILBOX);
    comm_mbx = kernel.add_tag("COMM_MBX", TT_MAILBOX);
    tag1 = kernel.add_tag("TK1", TT_ANALOG);
    tag2 = kernel.add_tag("TK2", TT_ANALOG);
    tag3 = kernel.add_tag("TK3", TT_ANALOG);
    other_tag = kernel.add_tag("OTHER", TT_ANALOG);

    // Must follow the add_tag calls, since the table is built from the tags the kernel lists at
    // this point.
    write_object_table(app_dir, kernel.list_tags());
    ::setenv("FLAPP", app_dir.c_str(), 1);

    task_id = kn_register_task("TESMORA", "test task", "N", "D", "U");
    partner_id = kn_register_task("PARTNER", "scripted partner", "N", "D", "U");
    ASSERT_GE(task_id, 0);
    ASSERT_GE(partner_id, 0);
    task_state().task.task_id = task_id;

    // Sized before any data set is added, because add_data_set hands out raw pointers into this
    // storage; resizing it later could leave them dangling.
    block_buffer.assign(BUFFER_SIZE, 0);
    ImxChannel c{static_cast<uint16_t>(task_id), own_mbx, OWN_STATION, 0};
    ASSERT_EQ(imx_init(&c), 0);
    ch = imx_channel();
}

void ImxTest::TearDown() {
    kn_set_backend(nullptr);
    task_state_reset();
    running = nullptr;
}

DataSet* ImxTest::add_data_set(const std::string& name, TagRef tag) {
    DataSet rec{};
    // The record is zeroed and the last byte is never written, so a longer name is cut but still
    // terminated.
    std::strncpy(rec.name, name.c_str(), sizeof rec.name - 1);
    rec.msg.tag = tag;
    rec.msg.data = block_buffer.data();
    rec.msg.capacity = BUFFER_SIZE;
    // Every data set added here shares the one block buffer.
    rec.default_buffer = BlockBuffer{block_buffer.data(), BUFFER_SIZE, 0};
    rec.comm_mailbox = comm_mbx;
    rec.on_message = fixture_callback;
    return imx_register(&rec);
}

void ImxTest::deliver_raw(uint16_t type, TagRef tag, std::vector<uint8_t> bytes,
                          uint8_t station) {
    // The origin is the requester's station on requests.
    ASSERT_EQ(partner_write(partner_id, own_mbx, type, station, station, tag, bytes,
                            static_cast<uint16_t>(bytes.size())),
              0);
}

void ImxTest::deliver(uint16_t type, TagRef tag, const DataHeader& h,
                      const std::vector<uint8_t>& payload, uint8_t station) {
    deliver_raw(type, tag, partner_frame(h, payload), station);
}

void ImxTest::deliver_answer(TagRef tag, const std::string& name, uint16_t control, uint16_t start,
                             uint16_t count, uint8_t station, bool terminated) {
    std::vector<uint8_t> payload(name.begin(), name.end());
    // With the terminator, the name "AB" gives a 3-byte payload; without it, 2 bytes.
    if (terminated) payload.push_back(0);
    // The header takes count before start, the reverse of this method's parameters.
    deliver(MSG_ANSWER, tag, DataHeader{control, count, start, BIT_DESC_WHOLE}, payload, station);
}

Sent ImxTest::take_sent() {
    Sent s;
    // EXPECT is needed here because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(partner_read(partner_id, comm_mbx, s.rec, s.data), 0);
    return s;
}

uint32_t ImxTest::sent_count() const { return kernel.mailbox_count(comm_mbx); }
uint32_t ImxTest::own_count() const { return kernel.mailbox_count(own_mbx); }

MbxMessage ImxTest::own_at(uint32_t position) const {
    MbxMessage m{};
    uint32_t got = 0;
    EXPECT_EQ(kn_query_mbx(partner_id, own_mbx, &m, position, 1, &got), 0);
    EXPECT_EQ(got, 1u);
    return m;
}

int ImxTest::dispatch() { return imx_dispatch(nullptr, TagValue{}); }

}  // namespace imxtest

// The Modbus task's answers that need no server: queries from the
// description, and the error replies of requests it refuses before any
// Modbus traffic, each with its documented status.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "embedded/embedded.h"
#include "modbus/modbus.h"
#include "support/outage_kernel.h"
#include "support/partner_mbx.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a ModbusTask on an embedded kernel and plays its partner: the tests write to MB_MBX under
// the task id registered here and read the answers from TESMORA_MBX.
class ModbusTaskTest : public ::testing::Test {
protected:
    EmbeddedKernel kernel;
    TagRef reply{}, mbx{}, hold{}, inputs{}, other{}, block{};
    int16_t id = -1;
    std::unique_ptr<ModbusTask> task;

    // What the task's kn_* calls go to.
    virtual KernelBackend& backend() { return kernel; }

    // The backend is set first, as the task and the partner calls go through it. googletest calls
    // SetUp after construction, so backend() reaches the override of a derived fixture, whose own
    // members exist by then; from the constructor it would not.
    void SetUp() override {
        kn_set_backend(&backend());
        reply = kernel.add_tag("TESMORA_MBX", TT_MAILBOX);
        mbx = kernel.add_tag("MB_MBX", TT_MAILBOX);
        hold = kernel.add_tag("HOLD", TT_DIGITAL);
        inputs = kernel.add_tag("INPUTS", TT_DIGITAL);
        other = kernel.add_tag("OTHER", TT_DIGITAL);
        block = kernel.add_tag("BLOCK", TT_DIGITAL);
        kernel.add_tag("MB_BLOCK", TT_DIGITAL);
        MbConfig c;
        c.task_name = "MODBUS";
        c.mailbox = "MB_MBX";
        c.reply_mailbox = "TESMORA_MBX";
        MbServer s;
        s.port = 1;  // never reached: every request here is refused first
        MbDataSet h;
        h.name = "HOLD";
        // HOLD covers 100 to 109, which is what the range cases below count on.
        h.start = 100;
        h.count = 10;
        MbDataSet i;
        i.name = "INPUTS";
        i.table = MbTable::discrete;
        i.count = 20;
        // Served under a tag of its own: a request under the block's tag
        // that no query told of (the task restarted) finds it by its name.
        MbDataSet b = h;
        b.name = "BLOCK";
        b.tag = "MB_BLOCK";
        s.data_sets = {h, i, b};
        c.servers.push_back(s);
        task = std::make_unique<ModbusTask>(kernel, c);
        ASSERT_EQ(task->start(), "");
        id = kn_register_task("TESMORA", "test", "", "", "");
        ASSERT_GE(id, 0);
    }
    // The task goes while its backend is still set. Leaving it to the destructor would be too late
    // for a derived fixture, whose members, the OutageKernel among them, are destroyed before
    // those of this class.
    void TearDown() override {
        task.reset();
        kn_set_backend(nullptr);
    }

    // Sends a message and takes the one reply.
    std::pair<MbxMessage, Bytes> exchange(uint16_t type, TagRef tag, Bytes bytes, uint16_t length) {
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        // Without a reply the loop below gives up after at least 2 seconds and the read is tried
        // all the same.
        EXPECT_EQ(partner_write(id, mbx, type, 0, 0, tag, bytes, length), 0);
        MbxMessage m{};
        Bytes data;
        for (int i = 0; i < 2000; ++i) {
            uint32_t n = 0;
            if (kn_count_mbx(id, reply, &n) == 0 && n > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(partner_read(id, reply, m, data), 0);
        return {m, data};
    }
};

TEST_F(ModbusTaskTest, AnswersQueriesFromTheDescription) {
    const std::string name = "HOLD";
    Bytes q = partner_frame(DataHeader{0x0003, static_cast<uint16_t>(name.size()), 0, 0}, Bytes(name.begin(), name.end()));
    auto [m, data] = exchange(MSG_QUERY, hold, q, static_cast<uint16_t>(q.size()));
    EXPECT_EQ(m.type & MSG_TYPE_MASK, MSG_ANSWER);
    EXPECT_EQ(m.tag, hold);
    // The answer repeats the name behind the header: 8 + 4 = 12 bytes for HOLD. The ASSERT also
    // guards the header read that follows.
    ASSERT_EQ(data.size(), DATA_HEADER_SIZE + name.size());
    const DataHeader h = hdr_get(data.data());
    EXPECT_EQ(h.control, 0x2303);  // 2-byte units, most significant byte first, bits from the LSB
    EXPECT_EQ(h.start, 100);
    EXPECT_EQ(h.unit_count, 10);

    const std::string bits = "INPUTS";
    q = partner_frame(DataHeader{0x0003, static_cast<uint16_t>(bits.size()), 0, 0}, Bytes(bits.begin(), bits.end()));
    auto [m2, data2] = exchange(MSG_QUERY, inputs, q, static_cast<uint16_t>(q.size()));
    EXPECT_EQ(hdr_get(data2.data()).control, 0x0203);  // bit units
}

// The kernel goes out of reach right after the task's wait took the change of
// its mailbox: the query waits there with no change left to tell of it.
class ModbusOutageTest : public ModbusTaskTest {
protected:
    // Wraps the fixture's kernel, so the test can look into the mailboxes through kernel directly
    // while calls through the backend fail.
    OutageKernel outage{kernel};
    KernelBackend& backend() override { return outage; }
};

TEST_F(ModbusOutageTest, ARequestWhoseChangeWentWithTheKernelIsServedWhenItComesBack) {
    // The task must already sit in its wait when the drop is armed and the query written;
    // otherwise it might find the query without needing the change.
    for (int i = 0; i < 10000 && !outage.waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(outage.waiting());
    outage.drop_after_next_change();
    const std::string name = "HOLD";
    Bytes q = partner_frame(DataHeader{0x0003, static_cast<uint16_t>(name.size()), 0, 0}, Bytes(name.begin(), name.end()));
    ASSERT_EQ(partner_write(id, mbx, MSG_QUERY, 0, 0, hold, q, static_cast<uint16_t>(q.size())), 0);
    // Three failed waits show that the task has met the outage and keeps trying. The query must
    // still be in the mailbox then, or its later answer would prove nothing about the return.
    for (int i = 0; i < 10000 && outage.failed_waits() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(outage.down());
    EXPECT_EQ(kernel.mailbox_count(mbx), 1u);
    outage.bring_back();
    for (int i = 0; i < 5000 && kernel.mailbox_count(reply) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MbxMessage m{};
    Bytes data;
    ASSERT_EQ(partner_read(id, reply, m, data), 0);
    EXPECT_EQ(m.type & MSG_TYPE_MASK, MSG_ANSWER);
    // The query was taken from the mailbox as well as answered. A task that looked there on a
    // change alone would have left it, as that change was spent before the outage.
    EXPECT_EQ(kernel.mailbox_count(mbx), 0u);
}

TEST_F(ModbusTaskTest, RefusedRequestsCarryTheirStatus) {
    struct Case {
        const char* what;
        uint16_t type;
        TagRef tag;
        Bytes bytes;
        // Handed over apart from bytes, and in these rows equal to their size: an 8-byte header
        // plus the payload, so 12 for the query with a 4-letter name and 9 for a write of one
        // byte.
        uint16_t length;
        uint16_t reply_type, status;
    };
    const std::string unknown = "NOPE";
    // The rows share one task and run in order. The range row asks for 5 units from 108, that is
    // 108 to 112, past the end at 109. The last row expects MB_ST_RANGE, not MB_ST_UNKNOWN: unit 0
    // lies outside 100 to 109, but to say so the task must have found BLOCK by its name. No row
    // before it may query BLOCK.
    const Case cases[] = {
        {"query for a data set not served", MSG_QUERY, other,
         partner_frame(DataHeader{3, 4, 0, 0}, Bytes(unknown.begin(), unknown.end())), 12, MSG_QUERY_ERROR, MB_ST_NAME},
        {"read without a header", MSG_READ, hold, Bytes(4), 4, MSG_READ_ERROR, MB_ST_MESSAGE},
        {"read of a tag that is no data set", MSG_READ, other, partner_frame(DataHeader{0x2103, 1, 0, 0xC00}, {}), 8,
         MSG_READ_ERROR, MB_ST_UNKNOWN},
        {"read outside the data set", MSG_READ, hold, partner_frame(DataHeader{0x2103, 5, 108, 0xC00}, {}), 8,
         MSG_READ_ERROR, MB_ST_RANGE},
        {"write to discrete inputs", MSG_WRITE, inputs, partner_frame(DataHeader{0x0203, 1, 0, 0xC00}, {1}), 9,
         MSG_WRITE_ERROR, MB_ST_READ_ONLY},
        {"write of bytes, not registers", MSG_WRITE, hold, partner_frame(DataHeader{0x1103, 1, 100, 0xC00}, {1}), 9,
         MSG_WRITE_ERROR, MB_ST_MESSAGE},
        {"read under the block tag of a data set's name, no query told", MSG_READ, block,
         partner_frame(DataHeader{0x2103, 1, 0, 0xC00}, {}), 8, MSG_READ_ERROR, MB_ST_RANGE},
    };
    for (const Case& c : cases) {
        auto [m, data] = exchange(c.type, c.tag, c.bytes, c.length);
        EXPECT_EQ(m.type & MSG_TYPE_MASK, c.reply_type) << c.what;
        // The status is the first two bytes behind the header, low byte first. A shorter reply
        // ends the test here, before the bytes are indexed; a wrong status just fails its row.
        ASSERT_GE(data.size(), DATA_HEADER_SIZE + 2) << c.what;
        EXPECT_EQ(data[DATA_HEADER_SIZE] | (data[DATA_HEADER_SIZE + 1] << 8), c.status) << c.what;
    }
}

}  // namespace

// The simulated partner, seen from a communication task: a test task
// registered with the embedded kernel sends hand-built IMX messages to the
// partner's mailbox and checks the bytes of every reply.
#include "embedded/embedded.h"
#include "partner/partner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "conv/records.h"
#include "imx/records.h"
#include "support/outage_kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The station decides how a request can travel: on the task's own station a forced write of the
// block tag is enough to read, and a partner elsewhere is reached through its mailbox.
constexpr uint8_t TASK_STATION = 1;
constexpr uint8_t OTHER_STATION = 3;

// Builds the 8-byte header that opens the data of a request. For example hdr(0x2103, 2, 101, ...)
// begins 03 21 02 00 65 00, low byte first.
Bytes hdr(uint16_t control, uint16_t count, uint16_t start, uint16_t bit_desc) {
    Bytes b(8);
    hdr_put(b.data(), DataHeader{control, count, start, bit_desc});
    return b;
}

// The first argument is taken by value and extended, so the caller's vector stays as it was and
// can be used again for the next expected message.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// No terminating NUL is added; the length of a name travels in the header's count field.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A message taken from the task's mailbox. Its bytes live in the vector, while the record keeps
// the frame: type, tag, sender and origin.
struct Reply {
    MbxMessage rec{};
    Bytes data;
    uint16_t type() const { return rec.type & MSG_TYPE_MASK; }
    // The station shares a 16-bit word with the message type and sits in the upper byte, where
    // send() puts it with a shift by 8.
    uint8_t station() const { return static_cast<uint8_t>(rec.type >> 8); }
    uint16_t status() const {
        uint16_t s = 0;
        // The status is the first word after the 8-byte header. A shorter message gives 0, so a
        // check for a particular error status fails without reading past the data.
        if (data.size() >= 10) std::memcpy(&s, data.data() + 8, 2);
        return s;
    }
};

// Plays the communication task: it owns the kernel, registers itself and talks to one partner at a
// time. A test calls start(), sends a request with send() or query(), and takes the reply with
// next().
class PartnerTest : public ::testing::Test {
protected:
    EmbeddedKernel kernel;
    // Held by pointer so that one test can end a partner and start another with a different
    // configuration. It is declared after the kernel and therefore destroyed before it.
    std::unique_ptr<Partner> partner;
    TagRef task_mbx{}, part_mbx{}, blk_a{}, plc_a{};
    int16_t task = -1;

    void SetUp() override {
        // The backend has to be set before kn_register_task, which goes through it.
        kn_set_backend(&kernel);
        task_mbx = kernel.add_tag("TASK_MBX", TT_MAILBOX);
        part_mbx = kernel.add_tag("PART_MBX", TT_MAILBOX);
        blk_a = kernel.add_tag("BLK_A", TT_DIGITAL);
        plc_a = kernel.add_tag("PLC_A", TT_DIGITAL);
        task = kn_register_task("TESTTASK", "test task", "", "", "");
        ASSERT_GE(task, 0);
    }
    void TearDown() override {
        // The partner is destroyed, and its thread with it, while the backend is still set.
        partner.reset();
        kn_set_backend(nullptr);
    }

    // The tag is left unset, and the replies then carry the tag that has the data set's name,
    // BLK_A.
    static PartnerDataSet data_set(uint8_t unit_size, uint16_t control, uint16_t start, uint16_t count) {
        PartnerDataSet ds;
        ds.name = "BLK_A";
        ds.unit_size = unit_size;
        ds.control = control;
        ds.start = start;
        ds.unit_count = count;
        return ds;
    }

    void start(PartnerDataSet ds, uint8_t station = TASK_STATION) {
        PartnerConfig c;
        c.task_name = "PLC1";
        c.description = "simulated PLC";
        c.station = station;
        c.mailbox = "PART_MBX";
        c.reply_mailbox = "TASK_MBX";
        c.data_sets.push_back(std::move(ds));
        // The new object is built while the old one still exists, and the assignment then destroys
        // the old one. The tests stop or reset a running partner before they come here.
        partner = std::make_unique<Partner>(kernel, std::move(c));
        // A failed assertion returns from this helper, not from the test, which would go on with a
        // partner that does not run.
        ASSERT_EQ(partner->start(), "");
    }

    // A request as the task sends it: reserved words 0xFFFF, its station in
    // the type and the origin, `length` as given (the data's size by default).
    void send(uint16_t type, TagRef tag, const Bytes& data, int length = -1, uint8_t station = TASK_STATION) {
        // The message record wants a writable pointer, so the data is copied. An empty vector
        // becomes a null pointer, which makes a message with no data area at all.
        Bytes copy = data;
        MbxMessage m{};
        m.data = copy.empty() ? nullptr : copy.data();
        // A length below the data's size makes a message that claims less than was put in. The
        // capacity keeps the full size.
        m.length = static_cast<uint16_t>(length < 0 ? copy.size() : static_cast<size_t>(length));
        m.capacity = static_cast<uint16_t>(copy.size());
        m.reserved1 = m.reserved2 = 0xFFFF;
        m.type = static_cast<uint16_t>(type | (station << 8));
        m.origin = station;
        m.tag = tag;
        m.sender = static_cast<uint16_t>(task);
        ASSERT_EQ(kn_write_mbx(task, task, part_mbx, &m), 0);
    }

    void query(std::string_view name, TagRef tag, uint8_t station = TASK_STATION) {
        // The header's count field carries the number of letters in the name, and start and bit
        // description are 0. For "BLK_A" that is a count of 5 and 13 bytes in all.
        send(MSG_QUERY, tag, cat(hdr(HDR_FORMAT, static_cast<uint16_t>(name.size()), 0, 0), text(name)), -1,
             station);
    }

    // Waits (bounded) for the next message in the task's mailbox and takes it.
    Reply next() {
        Reply r;
        for (int i = 0; i < 10000 && kernel.mailbox_count(task_mbx) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (kernel.mailbox_count(task_mbx) == 0) {
            // ASSERT macros cannot be used in a function that returns a value, so the failure is
            // recorded by hand. The empty reply has type 0 and no data, and the caller's checks
            // fail without a crash.
            ADD_FAILURE() << "no reply";
            return r;
        }
        // Larger than the capacity of 0xFFFF offered below, so whatever length the record reports,
        // the resize after the read just shortens the buffer.
        Bytes buf(70000);
        r.rec.data = buf.data();
        r.rec.capacity = 0xFFFF;
        EXPECT_EQ(kn_read_mbx(task, task, task_mbx, &r.rec, 0), 0);
        buf.resize(r.rec.length);
        r.data = std::move(buf);
        // The bytes now belong to the vector. Clearing the raw pointer keeps a copied Reply from
        // pointing into another object's storage.
        r.rec.data = nullptr;
        return r;
    }

    // Every message the partner sends has the same frame.
    void expect_frame(const Reply& r, uint16_t type, TagRef tag, uint8_t station) {
        EXPECT_EQ(r.type(), type);
        EXPECT_EQ(r.station(), station);
        EXPECT_EQ(r.rec.type & TYPE_SWAPPED, 0);
        EXPECT_EQ(r.rec.reserved1, 0xFFFF);
        EXPECT_EQ(r.rec.reserved2, 0xFFFF);
        // The sender is compared with the id of the current partner, so a test must check the
        // frame before it resets the partner.
        EXPECT_EQ(r.rec.sender, static_cast<uint16_t>(partner->task_id()));
        EXPECT_EQ(r.rec.tag, tag);
        EXPECT_EQ(r.rec.length, r.data.size());
    }

    // An error reply is 12 bytes: a header announcing two 2-byte units, then the status low byte
    // first, then a zero word. Status 77 gives 4D 00 00 00 after the header.
    Bytes error_reply(uint16_t status) {
        Bytes b = hdr(0x2003, 2, 0, 0);
        b.push_back(static_cast<uint8_t>(status));
        b.push_back(static_cast<uint8_t>(status >> 8));
        b.push_back(0);
        b.push_back(0);
        return b;
    }
};

// --- layouts of answer, read reply and receive message -----------------------

struct LayoutCase {
    // One device layout with its expected bytes. The same header is expected in front of the name
    // in an answer and in front of the memory in read replies and receive messages.
    const char* what;
    uint8_t unit_size;
    uint16_t control;
    uint16_t start;
    uint16_t count;
    std::vector<PartnerValue> initial;
    Bytes memory;  // the device's bytes as they go out
    Bytes answer_header;
};

// Shortens the tables of this file: a numeric value at an address, with the bit number last
// because few types need it.
PartnerValue num(uint16_t address, uint16_t code, double v, uint16_t bit = 0) {
    PartnerValue p;
    p.address = address;
    p.data_type = code;
    p.number = v;
    p.bit = bit;
    return p;
}

// In the expected headers the second byte joins unit size and flags: 2-byte units with the most
// significant byte first give 0x21, 4-byte units with the same order and CTL_FLAG10 give 0x45.
// Swapped longs exchange their two words, so 0x01020304 goes out as 03 04 01 02 on such a device.
// In the last case unit 49 is the second bit from the top of the second byte, 0x40.
const std::vector<LayoutCase>& layout_cases() {
    static const std::vector<LayoutCase> cases = {
        {"bytes", 1, 0, 10, 4,
         {num(10, DTYPE_BYTE, 0x11), num(11, DTYPE_BYTE, 0x22), num(12, DTYPE_BYTE, 0x33), num(13, DTYPE_BYTE, 0x44)},
         {0x11, 0x22, 0x33, 0x44},
         {0x03, 0x10, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x0C}},
        {"words lsb first", 2, CTL_BITS_FROM_LSB, 100, 2, {num(100, DTYPE_WORD, 0x1234), num(101, DTYPE_WORD, -2)},
         {0x34, 0x12, 0xFE, 0xFF},
         {0x03, 0x22, 0x02, 0x00, 0x64, 0x00, 0x00, 0x0C}},
        {"words msb first", 2, CTL_MSB_FIRST, 0, 2, {num(0, DTYPE_WORD, 0x1234), num(1, DTYPE_BCD_WORD, 1234)},
         {0x12, 0x34, 0x12, 0x34},
         {0x03, 0x21, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0C}},
        {"longs msb first", 4, CTL_MSB_FIRST | CTL_FLAG10, 7, 2,
         {num(7, DTYPE_LONG, 0x01020304), num(8, DTYPE_LONG_SWAPPED, 0x01020304)},
         {0x01, 0x02, 0x03, 0x04, 0x03, 0x04, 0x01, 0x02},
         {0x03, 0x45, 0x02, 0x00, 0x07, 0x00, 0x00, 0x0C}},
        {"floats lsb first", 4, CTL_BITS_FROM_ONE, 0, 2, {num(0, DTYPE_FLOAT, 1.0), num(1, DTYPE_LONG_SWAPPED, 0x01020304)},
         {0x00, 0x00, 0x80, 0x3F, 0x02, 0x01, 0x04, 0x03},
         {0x03, 0x48, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0C}},
        {"doubles msb first", 8, CTL_MSB_FIRST, 2, 1, {num(2, DTYPE_DOUBLE, 1.0)},
         {0x3F, 0xF0, 0, 0, 0, 0, 0, 0},
         {0x03, 0x81, 0x01, 0x00, 0x02, 0x00, 0x00, 0x0C}},
        {"12 bits from lsb", 0, CTL_BITS_FROM_LSB, 0, 12, {num(0, DTYPE_BIT, 1), num(9, DTYPE_BIT, 1)},
         {0x01, 0x02},
         {0x03, 0x02, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x0C}},
        // A count that is a multiple of 8 still carries a ninth data byte.
        {"16 bits from msb", 0, 0, 40, 16, {num(40, DTYPE_BIT, 1), num(49, DTYPE_BIT, 1)},
         {0x80, 0x40, 0x00},
         {0x03, 0x00, 0x10, 0x00, 0x28, 0x00, 0x00, 0x0C}},
    };
    return cases;
}

TEST_F(PartnerTest, AnswerReadReplyAndReceiveHaveTheExactLayouts) {
    // Three partners are run for each layout: one with periodic sending for the answer, one
    // without it for the read, and one with it again for the receive message.
    for (const auto& c : layout_cases()) {
        SCOPED_TRACE(c.what);
        auto ds = data_set(c.unit_size, c.control, c.start, c.count);
        ds.initial = c.initial;
        // Even at 1 ms the answer comes first, because the partner sends no receive messages
        // before it has been asked for the data set.
        ds.receive_interval_ms = 1;
        start(ds);

        query("BLK_A", blk_a);
        Reply a = next();
        expect_frame(a, MSG_ANSWER, blk_a, TASK_STATION);
        EXPECT_EQ(a.rec.origin, TASK_STATION);
        EXPECT_EQ(a.data, cat(c.answer_header, text("BLK_A")));
        // Eight header bytes and the five letters of BLK_A.
        EXPECT_EQ(a.rec.length, 8 + 5);

        // Receive messages start once the data set is known; drop those first.
        partner->stop();
        while (kernel.mailbox_count(task_mbx) > 0) next();
        partner.reset();
        // An interval of 0 turns the periodic sending off, so after the answer the next message
        // can only be the reply to the read.
        ds.receive_interval_ms = 0;
        start(ds);
        query("BLK_A", blk_a);
        // Takes the answer out of the mailbox; its content was checked above.
        next();

        Bytes h = c.answer_header;
        // The control word is put together from the expected bytes, low byte first: 03 and 22 give
        // 0x2203.
        send(MSG_READ, blk_a, hdr(h[0] | (h[1] << 8), c.count, c.start, BIT_DESC_WHOLE));
        Reply r = next();
        expect_frame(r, MSG_READ_DATA, blk_a, TASK_STATION);
        EXPECT_EQ(r.data, cat(c.answer_header, c.memory));
        // Bit units need a byte for each started group of eight, plus one more when the count
        // divides evenly: 12 bits give 12 / 8 + 9 = 10 bytes and 16 bits give 11. Two words give 2
        // * 2 + 8 = 12.
        const size_t expect_len = c.unit_size == 0 ? c.count / 8 + 9 : size_t{c.unit_size} * c.count + 8;
        EXPECT_EQ(r.rec.length, expect_len);
        partner.reset();

        ds.receive_interval_ms = 1;
        start(ds);
        query("BLK_A", blk_a);
        next();
        // No request was sent for this one; the partner's timer produced it.
        Reply rc = next();
        expect_frame(rc, MSG_RECEIVE, blk_a, TASK_STATION);
        EXPECT_EQ(rc.data, cat(c.answer_header, c.memory));
        // The partner has to be gone before the mailbox is emptied. With a 1 ms interval it could
        // otherwise add another message, which the next layout would take for its answer.
        partner.reset();
        while (kernel.mailbox_count(task_mbx) > 0) next();
    }
}

TEST_F(PartnerTest, ReadOfPartOfTheDataSetCarriesThatRange) {
    auto ds = data_set(2, CTL_MSB_FIRST, 100, 4);
    ds.initial = {num(100, DTYPE_WORD, 0x0102), num(101, DTYPE_WORD, 0x0304), num(102, DTYPE_WORD, 0x0506),
                  num(103, DTYPE_WORD, 0x0708)};
    start(ds);
    query("BLK_A", blk_a);
    next();
    // Units 101 and 102 are the second and third words, bytes 2 to 5 of the memory.
    send(MSG_READ, blk_a, hdr(0x2103, 2, 101, BIT_DESC_WHOLE));
    Reply r = next();
    EXPECT_EQ(r.data, cat(hdr(0x2103, 2, 101, BIT_DESC_WHOLE), {0x03, 0x04, 0x05, 0x06}));

    // Bit units from an unaligned start: bytes count from the first unit
    // read, bits within a byte keep the data set's grid (unit 3 is bit 3).
    partner.reset();
    auto bits = data_set(0, CTL_BITS_FROM_LSB, 0, 20);
    bits.initial = {num(3, DTYPE_BIT, 1), num(5, DTYPE_BIT, 1), num(12, DTYPE_BIT, 1)};
    start(bits);
    send(MSG_READ, blk_a, hdr(0x0203, 10, 3, BIT_DESC_WHOLE));
    r = next();
    // Units 3 and 5 give 0x08 and 0x20, together 0x28. Unit 12 is nine units after the first one
    // read, so it falls into the second byte, and 12 % 8 puts it in bit 4, 0x10.
    EXPECT_EQ(r.data, cat(hdr(0x0203, 10, 3, BIT_DESC_WHOLE), {0x28, 0x10}));
    partner.reset();
    bits.control = 0;  // bits counted from the most significant
    start(bits);
    send(MSG_READ, blk_a, hdr(0x0003, 10, 3, BIT_DESC_WHOLE));
    // The same units counted from the top of the byte: 0x80 >> 3 and 0x80 >> 5 make 0x14, and unit
    // 12 becomes 0x80 >> 4 = 0x08.
    EXPECT_EQ(next().data, cat(hdr(0x0003, 10, 3, BIT_DESC_WHOLE), {0x14, 0x08}));
}

// --- routing -----------------------------------------------------------------

TEST_F(PartnerTest, PartnerOnAnotherStationAnswersWithItsOwnTag) {
    auto ds = data_set(2, 0, 0, 2);
    // The partner's tag for the data set differs from its name. The query still finds it, since
    // queries go by name.
    ds.tag = "PLC_A";
    ds.initial = {num(0, DTYPE_WORD, 7)};
    start(ds, OTHER_STATION);
    query("BLK_A", blk_a);
    Reply a = next();
    expect_frame(a, MSG_ANSWER, plc_a, OTHER_STATION);
    // Requests carry the task's own tag for the data set; replies the partner's.
    send(MSG_READ, blk_a, hdr(0x2003, 1, 0, BIT_DESC_WHOLE));
    Reply r = next();
    expect_frame(r, MSG_READ_DATA, plc_a, OTHER_STATION);
    EXPECT_EQ(r.data, cat(hdr(0x2003, 1, 0, BIT_DESC_WHOLE), {0x07, 0x00}));
}

TEST_F(PartnerTest, ForcedWriteOfTheBlockTagOnTheSameStationReadsTheDataSet) {
    auto ds = data_set(2, CTL_MSB_FIRST, 5, 2);
    ds.initial = {num(5, DTYPE_WORD, 0x0A0B), num(6, DTYPE_WORD, 0x0C0D)};
    start(ds);
    const Bytes expected = cat(hdr(0x2103, 2, 5, BIT_DESC_WHOLE), {0x0A, 0x0B, 0x0C, 0x0D});
    // One 2-byte value for the digital tag. The reply below has the data set's contents, not this
    // value, so the write serves as a bare signal.
    uint8_t one[2] = {1, 0};
    for (int i = 0; i < 2; ++i) {  // forced: the same value again is a new request
        ASSERT_EQ(kn_force_write_tags(task, &blk_a, 1, one), 0);
        Reply r = next();
        expect_frame(r, MSG_READ_DATA, blk_a, TASK_STATION);
        EXPECT_EQ(r.data, expected);
    }
    // A read asked for through the tag counts as a served request, just like one that came by
    // message.
    EXPECT_EQ(partner->served(), 2u);
}

TEST_F(PartnerTest, UnknownDataSetNameGivesAQueryError) {
    start(data_set(2, 0, 0, 2));
    query("NOPE", blk_a);
    Reply r = next();
    // No data set was found that could lend its tag, so the error goes back with the tag the query
    // carried.
    expect_frame(r, MSG_QUERY_ERROR, blk_a, TASK_STATION);
    EXPECT_EQ(r.data, error_reply(PARTNER_ERR_NAME));
    // The name is compared whole, not as a prefix.
    query("BLK", blk_a);
    EXPECT_EQ(next().status(), PARTNER_ERR_NAME);
    query("BLK_AB", blk_a);
    EXPECT_EQ(next().status(), PARTNER_ERR_NAME);
}

TEST_F(PartnerTest, RequestForATagOfNoDataSetIsRefused) {
    start(data_set(2, 0, 0, 2));
    // PLC_A is a real tag in the kernel, but this partner's one data set does not use it. Requests
    // other than queries are matched by tag, so nothing fits.
    send(MSG_READ, plc_a, hdr(0x2003, 1, 0, BIT_DESC_WHOLE));
    Reply r = next();
    EXPECT_EQ(r.type(), MSG_READ_ERROR);
    EXPECT_EQ(r.status(), PARTNER_ERR_UNKNOWN);
}

// --- writes --------------------------------------------------------------------

TEST_F(PartnerTest, WholeUnitWritesChangeOnlyTheUnitsWritten) {
    auto ds = data_set(2, 0, 100, 4);
    start(ds);
    send(MSG_WRITE, blk_a, cat(hdr(0x2003, 2, 101, BIT_DESC_WHOLE), {0xAA, 0xBB, 0xCC, 0xDD}));
    Reply r = next();
    expect_frame(r, MSG_WRITE_DONE, blk_a, TASK_STATION);
    // The confirmation repeats the header of the write and carries no units.
    EXPECT_EQ(r.data, hdr(0x2003, 2, 101, BIT_DESC_WHOLE));
    // The data set begins at 100, so units 101 and 102 are bytes 2 to 5 of the eight.
    EXPECT_EQ(partner->memory("BLK_A", 100, 4), (Bytes{0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0}));
    // With the least significant byte first, AA BB is 0xBBAA. As a signed word that is negative,
    // hence the cast.
    EXPECT_EQ(partner->value("BLK_A", 101, DTYPE_WORD), static_cast<int16_t>(0xBBAA));

    partner.reset();
    auto bits = data_set(0, CTL_BITS_FROM_LSB, 0, 16);
    bits.initial = {num(4, DTYPE_BIT, 1), num(8, DTYPE_BIT, 1)};
    start(bits);
    // Units 3, 4, 5 = 1, 0, 1: bits 3 and 5 of the first byte (the other
    // bits of the byte are no units of the message and are ignored).
    send(MSG_WRITE, blk_a, cat(hdr(0x0203, 3, 3, BIT_DESC_WHOLE), {0x2F, 0x00}));
    EXPECT_EQ(next().type(), MSG_WRITE_DONE);
    // For bit units memory() gives one byte for each unit. Unit 4 was 1 and is cleared by the
    // write, while unit 8 lies outside the three units written and keeps its 1.
    EXPECT_EQ(partner->memory("BLK_A", 0, 10), (Bytes{0, 0, 0, 1, 0, 1, 0, 0, 1, 0}));
    // A single bit as the task's exception write sends it: unit 9 in bit 1.
    send(MSG_WRITE, blk_a, cat(hdr(0x0203, 1, 9, BIT_DESC_WHOLE), {0x02, 0x00}));
    EXPECT_EQ(next().type(), MSG_WRITE_DONE);
    EXPECT_EQ(partner->memory("BLK_A", 8, 2), (Bytes{1, 1}));
}

// A write of part of a unit. With CTL_FIELD_WRITE the payload is an image of the unit in the
// device's own byte order; without it the payload is the field's value as a plain number, which
// the partner must place itself.
struct FieldCase {
    const char* what;
    uint8_t unit_size;
    uint16_t device_control;
    PartnerValue before;
    uint16_t request_control;  // as the task sends it (format added)
    // The low byte gives the position in the unit and the high byte the kind of field: 0x0103 is
    // the single bit 3, 0x0108 the single bit 8, and 0x0408 the high byte of a word.
    uint16_t bit_desc;
    Bytes payload;
    Bytes after;  // the unit's bytes in memory
};

TEST_F(PartnerTest, FieldWritesChangeOnlyTheSelectedBits) {
    const std::vector<FieldCase> cases = {
        // The units as the device holds them; only bit 8 is taken from them.
        {"unit image, bit", 2, CTL_BITS_FROM_LSB, num(0, DTYPE_WORD, 0), 0x2200 | CTL_FIELD_WRITE, 0x0108,
         {0xFF, 0xFF}, {0x00, 0x01}},
        {"unit image, high byte, msb first", 2, CTL_MSB_FIRST, num(0, DTYPE_WORD, 0x1234), 0x2100 | CTL_FIELD_WRITE,
         0x0408, {0xAB, 0xCD}, {0xAB, 0x34}},
        // The field's value as a number one unit wide, in host order.
        {"value, high byte", 2, CTL_MSB_FIRST, num(0, DTYPE_WORD, 0x1234), 0x2000, 0x0408, {0xAB, 0x00},
         {0xAB, 0x34}},
        {"value, bit 0 counted from the msb", 2, 0, num(0, DTYPE_WORD, 0), 0x2000, 0x0100, {0x01, 0x00},
         {0x00, 0x80}},
        {"value, clear bit 3", 2, CTL_BITS_FROM_LSB, num(0, DTYPE_WORD, -1), 0x2200, 0x0103, {0x00, 0x00},
         {0xF7, 0xFF}},
        {"value, low word of a long", 4, CTL_MSB_FIRST, num(0, DTYPE_LONG, 0x11223344), 0x4000, 0x0600,
         {0xFE, 0xFF, 0xFF, 0xFF}, {0x11, 0x22, 0xFF, 0xFE}},
        {"value, bcd word of a long", 4, 0, num(0, DTYPE_LONG, 0x11223344), 0x4000, 0x0780,
         {0x34, 0x12, 0x00, 0x00}, {0x34, 0x12, 0x22, 0x11}},
        {"double value, word of an 8-byte unit", 8, CTL_MSB_FIRST, num(0, DTYPE_DOUBLE, 0), 0x8000, 0x0600,
         {0, 0, 0, 0, 0, 0, 0x14, 0xC0}, {0, 0, 0, 0, 0, 0, 0xFF, 0xFB}},
        {"value, bit of a byte", 1, CTL_BITS_FROM_LSB, num(0, DTYPE_BYTE, 0x10), 0x1200, 0x0101, {0x01},
         {0x12}},
    };
    // Two cases traced. Clearing bit 3 of 0xFFFF leaves 0xFFF7, stored as F7 FF. In the low word
    // of a long, the payload is -2 in four bytes; its lower word 0xFFFE replaces 0x3344 and leaves
    // 0x1122, so the memory reads 11 22 FF FE.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two units are set up and only the first is written, so the second can show whether the
        // write spilled over.
        auto ds = data_set(c.unit_size, c.device_control, 0, 2);
        ds.initial = {c.before};
        start(ds);
        // HDR_FORMAT is added here, which lets the table list the control words without it.
        send(MSG_WRITE, blk_a, cat(hdr(c.request_control | HDR_FORMAT, 1, 0, c.bit_desc), c.payload));
        Reply r = next();
        EXPECT_EQ(r.type(), MSG_WRITE_DONE);
        EXPECT_EQ(partner->memory("BLK_A", 0, 1), c.after);
        // The next unit is never touched.
        EXPECT_EQ(partner->memory("BLK_A", 1, 1), Bytes(c.unit_size, 0));
        partner.reset();
    }
}

TEST_F(PartnerTest, BadWritesAreRefusedAndLeaveMemoryAlone) {
    // A write the partner must refuse, with the status it should give. A length of -1 sends the
    // data's real size.
    struct Bad {
        const char* what;
        Bytes data;
        int length;
        uint16_t status;
    };
    // The data set covers addresses 10 to 13. Two units from 13 would reach 14; four units need 8
    // bytes where 4 are carried; a length of 10 leaves room for one unit of the two announced; and
    // bit 16 does not exist in a 16-bit unit.
    const std::vector<Bad> cases = {
        {"past the end of the data set", cat(hdr(0x2003, 2, 13, BIT_DESC_WHOLE), {1, 2, 3, 4}), -1, PARTNER_ERR_RANGE},
        {"before the data set", cat(hdr(0x2003, 1, 9, BIT_DESC_WHOLE), {1, 2}), -1, PARTNER_ERR_RANGE},
        {"header claims more units than carried", cat(hdr(0x2003, 4, 10, BIT_DESC_WHOLE), {1, 2, 3, 4}), -1,
         PARTNER_ERR_MESSAGE},
        {"length cuts the units", cat(hdr(0x2003, 2, 10, BIT_DESC_WHOLE), {1, 2, 3, 4}), 10, PARTNER_ERR_MESSAGE},
        {"units of another size", cat(hdr(0x4003, 1, 10, BIT_DESC_WHOLE), {1, 2, 3, 4}), -1, PARTNER_ERR_MESSAGE},
        {"field wider than the unit", cat(hdr(0x2003, 1, 10, 0x0800), {1, 2, 3, 4}), -1, PARTNER_ERR_FIELD},
        {"bit beyond the unit", cat(hdr(0x2003, 1, 10, 0x0110), {1, 0}), -1, PARTNER_ERR_FIELD},
        {"field value missing", hdr(0x2003, 1, 10, 0x0408), -1, PARTNER_ERR_MESSAGE},
        {"no header", {0x03, 0x20, 0x01}, -1, PARTNER_ERR_MESSAGE},
    };
    auto ds = data_set(2, 0, 10, 4);
    ds.initial = {num(10, DTYPE_WORD, 0x1111), num(11, DTYPE_WORD, 0x2222), num(12, DTYPE_WORD, 0x3333),
                  num(13, DTYPE_WORD, 0x4444)};
    start(ds);
    const auto before = partner->memory("BLK_A", 10, 4);
    // One partner takes all the cases in turn, so each refusal also has to leave it able to serve
    // the next request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        send(MSG_WRITE, blk_a, c.data, c.length);
        Reply r = next();
        expect_frame(r, MSG_WRITE_ERROR, blk_a, TASK_STATION);
        EXPECT_EQ(r.data, error_reply(c.status));
        // Compared after each case, so a write that is refused halfway, with its first unit
        // already stored, would be noticed.
        EXPECT_EQ(partner->memory("BLK_A", 10, 4), before);
    }
}

TEST_F(PartnerTest, ShortOrLyingHeadersAreRefused) {
    start(data_set(2, 0, 0, 4));
    // A query whose name length runs past the data carried.
    send(MSG_QUERY, blk_a, cat(hdr(HDR_FORMAT, 200, 0, 0), text("BLK_A")));
    Reply r = next();
    EXPECT_EQ(r.type(), MSG_QUERY_ERROR);
    EXPECT_EQ(r.status(), PARTNER_ERR_MESSAGE);
    // The same name cut by the message length: only "BLK" arrives.
    send(MSG_QUERY, blk_a, cat(hdr(HDR_FORMAT, 5, 0, 0), text("BLK_A")), 11);
    EXPECT_EQ(next().status(), PARTNER_ERR_MESSAGE);
    // Requests without a whole header, with and without a data area.
    send(MSG_READ, blk_a, {0x03, 0x20, 0x01, 0x00});
    r = next();
    EXPECT_EQ(r.type(), MSG_READ_ERROR);
    EXPECT_EQ(r.status(), PARTNER_ERR_MESSAGE);
    send(MSG_QUERY, blk_a, {});
    // This query has neither a header nor a data pointer, and it is still answered with an error
    // of its own kind.
    EXPECT_EQ(next().type(), MSG_QUERY_ERROR);
    // A read past the end of the data set.
    send(MSG_READ, blk_a, hdr(0x2003, 0xFFFF, 0xFFFF, BIT_DESC_WHOLE));
    r = next();
    EXPECT_EQ(r.type(), MSG_READ_ERROR);
    // Start 0xFFFF lies far outside units 0 to 3, and start plus count comes to 131070, more than
    // 16 bits can hold.
    EXPECT_EQ(r.status(), PARTNER_ERR_RANGE);
    // Replies sent to a partner are dropped without an answer.
    send(MSG_READ_DATA, blk_a, hdr(0x2003, 0, 0, BIT_DESC_WHOLE));
    send(MSG_QUERY, blk_a, cat(hdr(HDR_FORMAT, 5, 0, 0), text("BLK_A")));
    // The query was sent after the stray reply. Its answer is the first message to arrive and the
    // mailbox is then empty, so the stray one drew nothing.
    EXPECT_EQ(next().type(), MSG_ANSWER);
    EXPECT_EQ(kernel.mailbox_count(task_mbx), 0u);
}

TEST_F(PartnerTest, EveryNthRequestGetsAnErrorReplyWithTheConfiguredStatus) {
    auto ds = data_set(2, 0, 0, 2);
    ds.error_every = 3;
    ds.error_status = 77;
    start(ds);
    query("BLK_A", blk_a);
    EXPECT_EQ(next().type(), MSG_ANSWER);  // queries are never refused on purpose
    // Refusals fall on the third and sixth entries. The query before the loop does not count; if
    // it did, the second request here would already be refused.
    const uint16_t expected[] = {MSG_READ_DATA, MSG_WRITE_DONE, MSG_READ_ERROR, MSG_READ_DATA, MSG_WRITE_DONE,
                                 MSG_WRITE_ERROR};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // The rounds 1 and 4 write to unit 0. Round 5 writes to unit 1 and is the refused one, and
        // the other rounds read both units.
        if (i % 3 == 1) send(MSG_WRITE, blk_a, cat(hdr(0x2003, 1, 0, BIT_DESC_WHOLE), {1, 0}));
        else if (i == 5) send(MSG_WRITE, blk_a, cat(hdr(0x2003, 1, 1, BIT_DESC_WHOLE), {9, 9}));
        else send(MSG_READ, blk_a, hdr(0x2003, 2, 0, BIT_DESC_WHOLE));
        Reply r = next();
        EXPECT_EQ(r.type(), expected[i]);
        // Error types share the MSG_ERROR bit, so one test covers refused reads and refused
        // writes.
        if (r.type() & MSG_ERROR) {
            EXPECT_EQ(r.data, error_reply(77));
        }
    }
    // The refused write changed nothing.
    EXPECT_EQ(partner->value("BLK_A", 1, DTYPE_WORD), 0.0);
}

TEST_F(PartnerTest, ReplyDelayHoldsTheReadDataAndStopEndsIt) {
    PartnerDataSet ds = data_set(2, 0, 0, 2);
    // Short enough to wait for: this first half shows that a delayed reply does arrive.
    ds.reply_delay_ms = 5;
    start(ds);
    query("BLK_A", blk_a);
    expect_frame(next(), MSG_ANSWER, blk_a, TASK_STATION);
    send(MSG_READ, blk_a, hdr(0x2003, 2, 0, BIT_DESC_WHOLE));
    expect_frame(next(), MSG_READ_DATA, blk_a, TASK_STATION);
    partner->stop();

    // A stop during a long delay ends it without the reply.
    ds.reply_delay_ms = 600000;
    start(ds);
    query("BLK_A", blk_a);
    expect_frame(next(), MSG_ANSWER, blk_a, TASK_STATION);
    // The count is taken after the answer and before the read, so a rise means that the read has
    // been accepted.
    uint64_t served = partner->served();
    send(MSG_READ, blk_a, hdr(0x2003, 2, 0, BIT_DESC_WHOLE));
    for (int i = 0; i < 10000 && partner->served() == served; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The delay is ten minutes and the loop above waits far less, so the count must go up before
    // the reply is due. That places the stop inside the delay.
    ASSERT_GT(partner->served(), served);
    // The stop has to interrupt the delay. If it waited for the delay to run out, the test would
    // hang for the rest of the ten minutes.
    partner->stop();
    EXPECT_FALSE(partner->running());
    EXPECT_EQ(kernel.mailbox_count(task_mbx), 0u);
}

// --- life cycle ---------------------------------------------------------------------

TEST_F(PartnerTest, KernelStopEndsThePartner) {
    start(data_set(2, 0, 0, 2));
    EXPECT_TRUE(partner->running());
    // Nobody calls stop() on the partner here; its thread has to notice the kernel's request and
    // end by itself, which is why the test polls for it.
    kernel.request_stop();
    for (int i = 0; i < 10000 && partner->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(partner->running());
    partner->stop();  // joins; harmless after the thread ended
}

// The kernel goes out of reach right after the partner's wait took the change
// of its mailbox: the request waits there with no change left to tell of it.
class PartnerOutageTest : public PartnerTest {
protected:
    // Wraps the fixture's kernel. The tests can still look at the kernel directly while the
    // wrapper is down.
    OutageKernel outage{kernel};
    void SetUp() override {
        PartnerTest::SetUp();
        // Set after the base SetUp, so the tags and the test task are registered without the
        // wrapper, and later kn_ calls go through it.
        kn_set_backend(&outage);
    }
};

TEST_F(PartnerOutageTest, ARequestWhoseChangeWentWithTheKernelIsServedWhenItComesBack) {
    start(data_set(2, 0, 0, 2));
    // The partner must already be waiting when the outage is armed; otherwise the change that
    // triggers it might not be the one the query makes.
    for (int i = 0; i < 10000 && !outage.waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(outage.waiting());
    outage.drop_after_next_change();
    query("BLK_A", blk_a);
    // Several failed waits show that the partner keeps trying during the outage and does not end.
    for (int i = 0; i < 10000 && outage.failed_waits() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(outage.down());
    // Read from the kernel behind the wrapper: the request arrived but was not taken.
    EXPECT_EQ(kernel.mailbox_count(part_mbx), 1u);
    outage.bring_back();
    // No new change follows the return of the kernel, so the partner has to look into its mailbox
    // on its own. If it only waited for a change, this reply would never come.
    expect_frame(next(), MSG_ANSWER, blk_a, TASK_STATION);
    EXPECT_EQ(kernel.mailbox_count(part_mbx), 0u);
}

TEST_F(PartnerTest, StopEndsThePartnerAndARestartIsRefusedUntilThen) {
    start(data_set(2, 0, 0, 2));
    // A partner that runs refuses a second start with a message and goes on running.
    EXPECT_NE(partner->start(), "");
    partner->stop();
    EXPECT_FALSE(partner->running());
}

TEST_F(PartnerTest, StartNamesWhatIsMissing) {
    // The configuration is repaired one step at a time, so each start fails for one reason: a
    // mailbox that does not exist, a tag that is no mailbox, then an unknown data set tag. The
    // message must contain the name to look for.
    PartnerConfig c;
    c.task_name = "PLC1";
    c.mailbox = "PART_MBX";
    c.reply_mailbox = "NO_SUCH_MBX";
    c.data_sets.push_back(data_set(2, 0, 0, 2));
    Partner p(kernel, c);
    EXPECT_NE(p.start().find("NO_SUCH_MBX"), std::string::npos);
    c.reply_mailbox = "BLK_A";  // not a mailbox
    Partner q(kernel, c);
    EXPECT_NE(q.start().find("BLK_A"), std::string::npos);
    c.reply_mailbox = "TASK_MBX";
    c.data_sets[0].tag = "MISSING_TAG";
    Partner r(kernel, c);
    EXPECT_NE(r.start().find("MISSING_TAG"), std::string::npos);
    EXPECT_FALSE(r.running());
}

TEST_F(PartnerTest, DynamicsRunOnTheirTimer) {
    auto ds = data_set(2, 0, 0, 2);
    PartnerDynamic d;
    d.kind = PartnerDynamicKind::counter;
    d.address = 0;
    d.data_type = DTYPE_WORD;
    d.period_ms = 1;
    ds.dynamics = {d};
    start(ds);
    // value() gives an optional, and an empty one compares less than 3, so the loop simply waits
    // on.
    for (int i = 0; i < 10000 && partner->value("BLK_A", 0, DTYPE_WORD) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The counter keeps running between the loop and this line, so the check allows more than 3.
    EXPECT_GE(*partner->value("BLK_A", 0, DTYPE_WORD), 3.0);
}

// --- memory, values and dynamics without a thread ---------------------------------

struct PutCase {
    // One value, the layout it is stored in, and the leading bytes expected afterwards.
    const char* what;
    uint8_t unit_size;
    uint16_t control;
    PartnerValue value;
    Bytes memory;  // first bytes of a zeroed 8-unit memory after the put
};

// With length 0 the text's own size counts, and a larger length fills the rest with NULs: "AB"
// with length 4 takes four bytes.
PartnerValue str(uint16_t address, std::string t, uint16_t length = 0) {
    PartnerValue p;
    p.address = address;
    p.data_type = DTYPE_STRING;
    p.text = std::move(t);
    p.length = length;
    return p;
}

TEST(PartnerMemory, ValuesAreStoredWithTheDeviceConventions) {
    const std::vector<PutCase> cases = {
        {"word lsb", 2, 0, num(0, DTYPE_WORD, 0x1234), {0x34, 0x12}},
        {"word msb", 2, CTL_MSB_FIRST, num(0, DTYPE_WORD, 0x1234), {0x12, 0x34}},
        {"word in byte units spans two", 1, CTL_MSB_FIRST, num(0, DTYPE_WORD, 0x1234), {0x12, 0x34}},
        {"low byte msb", 2, CTL_MSB_FIRST, num(0, DTYPE_LOW_BYTE, 0x12), {0x00, 0x12}},
        {"high byte lsb", 2, 0, num(0, DTYPE_HIGH_BYTE, 0x12), {0x00, 0x12}},
        {"long lsb", 4, 0, num(0, DTYPE_LONG, -2), {0xFE, 0xFF, 0xFF, 0xFF}},
        {"swapped long lsb", 4, 0, num(0, DTYPE_LONG_SWAPPED, 0x02010403), {0x01, 0x02, 0x03, 0x04}},
        {"swapped long msb", 4, CTL_MSB_FIRST, num(0, DTYPE_LONG_SWAPPED, 0x03040102), {0x01, 0x02, 0x03, 0x04}},
        {"float msb", 4, CTL_MSB_FIRST, num(0, DTYPE_FLOAT, 1.0), {0x3F, 0x80, 0x00, 0x00}},
        {"double msb", 8, CTL_MSB_FIRST, num(0, DTYPE_DOUBLE, 1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"bcd word", 2, 0, num(0, DTYPE_BCD_WORD, 1234), {0x34, 0x12}},
        {"bcd byte keeps two digits", 1, 0, num(0, DTYPE_BCD_BYTE, 123), {0x23}},
        {"bcd long msb", 4, CTL_MSB_FIRST, num(0, DTYPE_BCD_LONG, 12345678), {0x12, 0x34, 0x56, 0x78}},
        {"seconds", 4, 0, num(0, DTYPE_SECONDS, 315532800), {0x00, 0xA6, 0xCE, 0x12}},
        {"bit 0 from msb", 2, 0, num(0, DTYPE_BIT, 1, 0), {0x00, 0x80}},
        {"bit 1 from one, lsb numbering", 1, CTL_BITS_FROM_LSB | CTL_BITS_FROM_ONE, num(0, DTYPE_BIT, 1, 1), {0x01}},
        {"bit 0 of a msb-first word from lsb", 2, CTL_MSB_FIRST | CTL_BITS_FROM_LSB, num(0, DTYPE_BIT, 1, 0),
         {0x00, 0x01}},
        {"string on msb-first words", 2, CTL_MSB_FIRST, str(0, "ABC"), {'A', 'B', 'C', 0}},
        {"string on lsb-first words", 2, 0, str(0, "ABC"), {'B', 'A', 0, 'C'}},
        {"string padded with NULs", 1, 0, str(0, "AB", 4), {'A', 'B', 0, 0}},
        {"bit units", 0, CTL_BITS_FROM_LSB, num(3, DTYPE_BIT, 1), {0x08}},
    };
    // Some of the rows traced: 0x12 as the high byte of a word stored low byte first lands in the
    // second byte. Bit 1 counted from one is the lowest bit, 0x01. On words with the low byte
    // first, "ABC" is stored in swapped pairs as B, A, 0, C.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PartnerDataSet ds;
        ds.unit_size = c.unit_size;
        ds.control = c.control;
        ds.unit_count = 8;
        // partner_put works on memory laid out for the data set, so its size comes from
        // partner_memory_size and not from the units by hand.
        Bytes mem(partner_memory_size(ds), 0);
        ASSERT_EQ(partner_put(ds, mem, c.value), 0);
        EXPECT_EQ(Bytes(mem.begin(), mem.begin() + static_cast<ptrdiff_t>(c.memory.size())), c.memory);
        // These two types do not come back as they went in: partner_get returns a number, not
        // text, and a BCD byte keeps just 23 of 123.
        if (c.value.data_type != DTYPE_STRING && c.value.data_type != DTYPE_BCD_BYTE) {
            auto back = partner_get(ds, mem, c.value.address, c.value.data_type, c.value.bit);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, c.value.number);
        }
    }
}

TEST(PartnerMemory, PutOutsideTheMemoryIsRefused) {
    PartnerDataSet ds;
    ds.unit_size = 2;
    ds.start = 10;
    ds.unit_count = 2;
    // Two units at addresses 10 and 11, four bytes in all.
    Bytes mem(partner_memory_size(ds), 0);
    EXPECT_EQ(partner_put(ds, mem, num(9, DTYPE_WORD, 1)), PARTNER_ERR_RANGE);
    EXPECT_EQ(partner_put(ds, mem, num(12, DTYPE_WORD, 1)), PARTNER_ERR_RANGE);
    EXPECT_EQ(partner_put(ds, mem, num(11, DTYPE_LONG, 1)), PARTNER_ERR_RANGE);  // runs past the end
    // Three letters do not fit into the two bytes left from unit 11.
    EXPECT_EQ(partner_put(ds, mem, str(11, "ABC")), PARTNER_ERR_RANGE);
    EXPECT_EQ(partner_put(ds, mem, num(10, DTYPE_BIT, 1, 16)), PARTNER_ERR_FIELD);
    // The address is fine here, but partner_put cannot store this data type, so the status is the
    // one for a bad field.
    EXPECT_EQ(partner_put(ds, mem, num(10, DTYPE_FIXED_1_14, 1)), PARTNER_ERR_FIELD);
    // The refused puts stored nothing, not even the part of the long or the string that would have
    // fitted.
    EXPECT_EQ(mem, Bytes(4, 0));
    EXPECT_FALSE(partner_get(ds, mem, 12, DTYPE_WORD).has_value());
}

TEST(PartnerMemory, DynamicsStepTheirValues) {
    PartnerDataSet ds;
    ds.unit_size = 2;
    ds.control = CTL_MSB_FIRST;
    ds.unit_count = 8;
    Bytes mem(partner_memory_size(ds), 0);
    // Stores a starting value, makes one step and reads the result back. The fallback of -99999
    // matches none of the expected results, so a value that cannot be read fails the check.
    auto step = [&](PartnerDynamicKind kind, uint16_t address, uint16_t code, double start, double stepv,
                    double low = 0, double high = 0, int64_t now = 0) {
        partner_put(ds, mem, num(address, code, start));
        PartnerDynamic d;
        d.kind = kind;
        d.address = address;
        d.data_type = code;
        d.step = stepv;
        d.low = low;
        d.high = high;
        EXPECT_EQ(partner_step(ds, mem, d, now), 0);
        return partner_get(ds, mem, address, code).value_or(-99999);
    };
    // Counters wrap at the limits of their type: a signed word goes from 32767 to -32768, a BCD
    // word from 9999 to 0 and back, and a low byte from 255 to 0.
    EXPECT_EQ(step(PartnerDynamicKind::counter, 0, DTYPE_WORD, 32767, 1), -32768);
    EXPECT_EQ(step(PartnerDynamicKind::counter, 0, DTYPE_BCD_WORD, 9999, 1), 0);
    EXPECT_EQ(step(PartnerDynamicKind::counter, 0, DTYPE_BCD_WORD, 0, -1), 9999);
    EXPECT_EQ(step(PartnerDynamicKind::counter, 0, DTYPE_LOW_BYTE, 255, 1), 0);
    // A ramp that passes one limit restarts at the other instead of stopping there: 9.5 + 1 is
    // above 10 and gives 0, and below, 0.5 - 1 is under 0 and gives 10.
    EXPECT_EQ(step(PartnerDynamicKind::ramp, 2, DTYPE_FLOAT, 9.5, 1, 0, 10), 0);
    EXPECT_EQ(step(PartnerDynamicKind::ramp, 2, DTYPE_FLOAT, 8.5, 1, 0, 10), 9.5);
    EXPECT_EQ(step(PartnerDynamicKind::ramp, 2, DTYPE_FLOAT, 0.5, -1, 0, 10), 10);
    // A toggle turns any value other than zero into 0, and 0 into 1.
    EXPECT_EQ(step(PartnerDynamicKind::toggle, 4, DTYPE_WORD, 5, 0), 0);
    EXPECT_EQ(step(PartnerDynamicKind::toggle, 4, DTYPE_WORD, 0, 0), 1);
    EXPECT_EQ(step(PartnerDynamicKind::clock, 4, DTYPE_SECONDS, 0, 0, 0, 0, 1700000000), 1700000000);
    // As a long the clock counts from 315532800 seconds, 1980-01-01 UTC, so one minute after that
    // gives 60. With DTYPE_SECONDS the time is stored unchanged.
    EXPECT_EQ(step(PartnerDynamicKind::clock, 4, DTYPE_LONG, 0, 0, 0, 0, 315532800 + 60), 60);
    // 2023-11-14 22:13:20 UTC as six BCD bytes.
    PartnerDynamic clock;
    clock.kind = PartnerDynamicKind::clock;
    clock.address = 1;
    clock.data_type = DTYPE_BCD_BYTE;
    ASSERT_EQ(partner_step(ds, mem, clock, 1700000000), 0);
    // Address 1 of 2-byte units is byte 2, and the six bytes fill units 1 to 3. They run in order
    // although the units are words.
    EXPECT_EQ(Bytes(mem.begin() + 2, mem.begin() + 8), (Bytes{0x23, 0x11, 0x14, 0x22, 0x13, 0x20}));
    // Unit 6 begins at byte 12, and six more bytes would need 18 where the memory has 16.
    clock.address = 6;  // would run past the end
    EXPECT_EQ(partner_step(ds, mem, clock, 1700000000), PARTNER_ERR_RANGE);

    PartnerDataSet bits;
    bits.unit_size = 0;
    bits.unit_count = 4;
    // Four bit units fit into a single byte.
    Bytes bm(1, 0);
    PartnerDynamic t;
    t.kind = PartnerDynamicKind::toggle;
    t.address = 2;
    t.data_type = DTYPE_BIT;
    ASSERT_EQ(partner_step(bits, bm, t, 0), 0);
    EXPECT_EQ(bm[0], 0x20);  // bit 2 counted from the most significant
    ASSERT_EQ(partner_step(bits, bm, t, 0), 0);
    EXPECT_EQ(bm[0], 0x00);
}

TEST(PartnerCheck, RefusesConfigurationsThatCannotRun) {
    // Makes a fresh valid configuration on every call, so a change made by one case does not reach
    // the next.
    auto good = [] {
        PartnerConfig c;
        c.task_name = "PLC1";
        c.mailbox = "M";
        c.reply_mailbox = "R";
        PartnerDataSet ds;
        ds.name = "DS";
        ds.unit_size = 2;
        ds.unit_count = 4;
        c.data_sets.push_back(ds);
        return c;
    };
    // The base must pass by itself. Otherwise the cases below could be refused for a reason they
    // do not mean to test.
    EXPECT_EQ(partner_check(good()), "");
    struct Bad {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(PartnerConfig&);
    };
    const Bad cases[] = {
        {"no name", [](PartnerConfig& c) { c.task_name.clear(); }},
        {"no mailbox", [](PartnerConfig& c) { c.mailbox.clear(); }},
        {"no reply mailbox", [](PartnerConfig& c) { c.reply_mailbox.clear(); }},
        {"no data set", [](PartnerConfig& c) { c.data_sets.clear(); }},
        {"unit size 3", [](PartnerConfig& c) { c.data_sets[0].unit_size = 3; }},
        {"no units", [](PartnerConfig& c) { c.data_sets[0].unit_count = 0; }},
        {"past address 65535", [](PartnerConfig& c) { c.data_sets[0].start = 65534; }},
        {"too big for a message", [](PartnerConfig& c) {
             c.data_sets[0].unit_size = 8;
             // 8 * 9000 is 72000 bytes, more than the 65535 a 16-bit message length can express.
             c.data_sets[0].unit_count = 9000;
         }},
        {"format bits in control", [](PartnerConfig& c) { c.data_sets[0].control = 0x0013; }},
        {"twice the same name", [](PartnerConfig& c) { c.data_sets.push_back(c.data_sets[0]); }},
        {"error without status", [](PartnerConfig& c) { c.data_sets[0].error_every = 2; }},
        {"value outside", [](PartnerConfig& c) { c.data_sets[0].initial.push_back(num(4, DTYPE_WORD, 1)); }},
        {"clock of a float", [](PartnerConfig& c) {
             PartnerDynamic d;
             d.kind = PartnerDynamicKind::clock;
             // A clock needs a type that can hold a time; the float is what gets this one refused.
             d.data_type = DTYPE_FLOAT;
             c.data_sets[0].dynamics.push_back(d);
         }},
        {"dynamic outside", [](PartnerConfig& c) {
             PartnerDynamic d;
             // The data set has units 0 to 3, so address 9 lies outside.
             d.address = 9;
             c.data_sets[0].dynamics.push_back(d);
         }},
    };
    for (const auto& b : cases) {
        SCOPED_TRACE(b.what);
        PartnerConfig c = good();
        b.change(c);
        // Only a non-empty message is required; the wording is left open.
        EXPECT_NE(partner_check(c), "");
    }
}

}  // namespace

namespace {

TEST(PartnerSetTest, StartsPartnersAndStopsThemTogether) {
    EmbeddedKernel kernel;
    kn_set_backend(&kernel);
    kernel.add_tag("TASK_MBX", TT_MAILBOX);
    kernel.add_tag("MBX_1", TT_MAILBOX);
    kernel.add_tag("MBX_2", TT_MAILBOX);
    kernel.add_tag("DS_1", TT_DIGITAL);
    kernel.add_tag("DS_2", TT_DIGITAL);
    {
        // The set lives in an inner block, so its partners are destroyed before the backend is
        // cleared and the kernel goes away.
        PartnerSet set(kernel);
        auto config = [](const char* name, const char* mbx, const char* ds) {
            PartnerConfig c;
            c.task_name = name;
            c.mailbox = mbx;
            c.reply_mailbox = "TASK_MBX";
            PartnerDataSet d;
            d.name = ds;
            c.data_sets.push_back(d);
            return c;
        };
        EXPECT_EQ(set.add(config("PLC1", "MBX_1", "DS_1")), "");
        EXPECT_EQ(set.add(config("PLC2", "MBX_2", "DS_2")), "");
        // The name PLC1 is already taken in this set, and a set finds its partners by name.
        EXPECT_NE(set.add(config("PLC1", "MBX_2", "DS_2")), "");
        EXPECT_NE(set.add(config("PLC3", "MBX_2", "NO_TAG")), "");
        // The two refused configurations leave no entry behind.
        ASSERT_EQ(set.partners().size(), 2u);
        ASSERT_NE(set.find("PLC2"), nullptr);
        // Each partner registers as a task of its own, so the kernel can tell them apart.
        EXPECT_NE(set.find("PLC1")->task_id(), set.find("PLC2")->task_id());
        EXPECT_EQ(set.find("PLC3"), nullptr);
        set.stop();
        // Stopping keeps the partners in the set, so they can still be found and asked for their
        // state.
        EXPECT_FALSE(set.find("PLC1")->running());
        EXPECT_FALSE(set.find("PLC2")->running());
    }
    kn_set_backend(nullptr);
}

}  // namespace

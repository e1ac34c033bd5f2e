/*
 * Drives the mailbox calls of the kernel from two tasks and checks what comes out against what
 * went in. Messages go in mostly through send(), which writes as task b unless told otherwise;
 * task a then counts, queries, reads or waits. Positions count from zero at the front and close up
 * when a message is removed, so the order of reads within a test decides which index names which
 * message. A refused call returns -1 and leaves its reason under the task that made it, which is
 * why some checks ask kn_last_error for b and others for a.
 */
#include "kernel_fixture.h"
#include <algorithm>

namespace {

class Mailboxes : public KernelTest {
protected:
    // Sends a message whose data is `bytes` and whose type word is `type`.
    int send(uint16_t type, std::vector<uint8_t> bytes, int16_t from = -1) {
        MbxMessage m{};
        // An empty vector becomes a null area with length 0, so send(t, {}) queues a message of
        // type and header words alone.
        m.data = bytes.empty() ? nullptr : bytes.data();
        // Capacity is unrelated to the data here: three bytes still go with 999, so a write that
        // took its size from capacity would run past the vector.
        m.capacity = 999;
        m.length = static_cast<uint16_t>(bytes.size());
        m.reserved1 = m.reserved2 = 0xFFFF;
        m.type = type;
        m.origin = 0x0102;
        m.tag = dig;
        // A negative `from` stands for b. The field and the calling task are chosen the same way,
        // so the record's claim agrees with its writer.
        m.sender = static_cast<uint16_t>(from < 0 ? b : from);
        return kn_write_mbx(from < 0 ? b : from, 0, mbx, &m);
    }
};

}  // namespace

TEST_P(Mailboxes, WriteQueuesACopyAndMarksTheMailbox) {
    std::vector<uint8_t> bytes{1, 2, 3};
    ASSERT_EQ(send(3, bytes), 0);
    // One write marks the mailbox for both tasks, the writer b included.
    EXPECT_TRUE(k.change_flag(a, mbx));
    EXPECT_TRUE(k.change_flag(b, mbx));
    EXPECT_EQ(k.mailbox_count(mbx), 1u);
    uint32_t n = 0;
    ASSERT_EQ(kn_count_mbx(a, mbx, &n), 0);
    EXPECT_EQ(n, 1u);
}

TEST_P(Mailboxes, QueryCopiesRecordsWithoutDataOrRemoval) {
    // Type t carries t + 1 bytes, so each record's length tells its place as well as its type
    // does.
    for (uint16_t t = 0; t < 3; ++t) ASSERT_EQ(send(t, std::vector<uint8_t>(t + 1u, 0xAB)), 0);
    MbxMessage recs[4];
    // The fill has to come before the query: a record the call leaves alone then still shows 0x5A
    // in each byte.
    std::memset(static_cast<void*>(recs), 0x5A, sizeof recs);
    uint32_t got = 99;
    // Starting at position 1 with room for four, three queued messages give two records: types 1
    // and 2, lengths 2 and 3.
    ASSERT_EQ(kn_query_mbx(a, mbx, recs, 1, 4, &got), 0);
    ASSERT_EQ(got, 2u);
    for (uint32_t i = 0; i < got; ++i) {
        EXPECT_EQ(recs[i].data, nullptr);
        EXPECT_EQ(recs[i].type, i + 1);
        EXPECT_EQ(recs[i].length, i + 2);
        EXPECT_EQ(recs[i].origin, 0x0102);
        EXPECT_EQ(recs[i].reserved1, 0xFFFF);
        EXPECT_EQ(recs[i].tag, dig);
        EXPECT_EQ(recs[i].sender, static_cast<uint16_t>(b));
    }
    EXPECT_EQ(recs[2].type, 0x5A5A);  // beyond got: untouched
    EXPECT_EQ(k.mailbox_count(mbx), 3u);
    // A start equal to the count is no error for a query; it succeeds with zero records, whereas a
    // read at an index without a message is refused.
    ASSERT_EQ(kn_query_mbx(a, mbx, recs, 3, 4, &got), 0);
    EXPECT_EQ(got, 0u);
    // With room for no records, a null record area is accepted.
    ASSERT_EQ(kn_query_mbx(a, mbx, nullptr, 0, 0, &got), 0);
    EXPECT_EQ(got, 0u);
}

// The record's sender is the task that wrote it, whatever the record claims.
TEST_P(Mailboxes, TheSenderIsTheWritingTask) {
    // No data and length 0 make a valid message; only the false sender matters here.
    MbxMessage m{};
    m.sender = static_cast<uint16_t>(a);  // b poses as a
    ASSERT_EQ(kn_write_mbx(b, 0, mbx, &m), 0);
    MbxMessage got{};
    uint32_t n = 0;
    ASSERT_EQ(kn_query_mbx(a, mbx, &got, 0, 1, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(got.sender, static_cast<uint16_t>(b));
}

TEST_P(Mailboxes, ReadRemovesInOrderAndCutsToCapacity) {
    ASSERT_EQ(send(1, {10, 11, 12, 13, 14}), 0);
    ASSERT_EQ(send(2, {20, 21}), 0);
    ASSERT_EQ(send(3, {30}), 0);

    uint8_t buf[8];
    std::memset(buf, 0, sizeof buf);
    MbxMessage r{};
    r.data = buf;
    r.capacity = 3;
    ASSERT_EQ(kn_read_mbx(a, a, mbx, &r, 0), 0);
    EXPECT_EQ(r.type, 1);
    // Length reports the bytes delivered, 3, not the 5 that were sent.
    EXPECT_EQ(r.length, 3);
    EXPECT_EQ(r.data, buf);
    EXPECT_EQ(r.capacity, 3);
    // The fourth byte is still the zero from the memset, so nothing was stored past the capacity.
    // The cut bytes 13 and 14 are gone, since the read removed the whole message.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{10, 11, 12, 0}));
    EXPECT_EQ(k.mailbox_count(mbx), 2u);

    MbxMessage bare{};  // no data area: the message goes, its data with it
    // After the first read the queue holds types 2 and 3, so index 1 is type 3 and type 2 stays in
    // front.
    ASSERT_EQ(kn_read_mbx(a, a, mbx, &bare, 1), 0);
    EXPECT_EQ(bare.type, 3);
    EXPECT_EQ(bare.length, 0);
    EXPECT_EQ(bare.data, nullptr);

    // The data pointer is still set; capacity 0 alone must keep bytes from being delivered, and
    // the message is removed all the same.
    r.capacity = 0;
    ASSERT_EQ(kn_read_mbx(a, a, mbx, &r, 0), 0);
    EXPECT_EQ(r.type, 2);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(k.mailbox_count(mbx), 0u);

    // The mailbox is empty now, so even index 0 names no message.
    EXPECT_EQ(kn_read_mbx(a, a, mbx, &r, 0), -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_MBX_INDEX);
}

TEST_P(Mailboxes, FifoOrderAcrossTasks) {
    // Writers alternate b, a, b, a, b. A queue kept per sender would give 0, 2, 4, 1, 3 instead of
    // 0 to 4.
    for (uint16_t t = 0; t < 5; ++t) ASSERT_EQ(send(t, {static_cast<uint8_t>(t)}, t % 2 ? a : b), 0);
    for (uint16_t t = 0; t < 5; ++t) {
        // 0xFF is none of the bytes sent, so a read that delivers nothing shows up.
        uint8_t byte = 0xFF;
        MbxMessage r{};
        r.data = &byte;
        r.capacity = 1;
        ASSERT_EQ(kn_read_mbx(a, a, mbx, &r, 0), 0);
        EXPECT_EQ(r.type, t);
        EXPECT_EQ(byte, t);
    }
}

TEST_P(Mailboxes, TheSendersBufferIsNotKept) {
    std::vector<uint8_t> bytes{7, 8};
    MbxMessage m{};
    m.data = bytes.data();
    m.length = 2;
    ASSERT_EQ(kn_write_mbx(b, b, mbx, &m), 0);
    // Overwrites the two bytes m.data points to once the write has returned; a kernel that had
    // kept the pointer would deliver 0, 0.
    bytes.assign({0, 0});
    uint8_t out[2]{};
    MbxMessage r{};
    r.data = out;
    r.capacity = 2;
    ASSERT_EQ(kn_read_mbx(a, a, mbx, &r, 0), 0);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
}

TEST_P(Mailboxes, AFullMailboxRefuses) {
    k.set_mailbox_limit(2);
    ASSERT_EQ(send(1, {}), 0);
    ASSERT_EQ(send(1, {}), 0);
    EXPECT_EQ(send(1, {}), -1);
    // send() wrote as b, so the reason is kept for b.
    EXPECT_EQ(kn_last_error(b), KN_ERR_MBX_FULL);
    EXPECT_EQ(k.mailbox_count(mbx), 2u);
}

TEST_P(Mailboxes, WaitWakesOnAMessage) {
    uint32_t pos = 0;
    TagValue v{};
    ASSERT_EQ(kn_clear_change(a, &mbx, 1), 0);
    // The message is queued before the wait begins, so the wait finds the mark already set; the
    // clear above rules out an older one.
    ASSERT_EQ(send(7, {1}), 0);
    const TagRef list[] = {dig, mbx};
    ASSERT_EQ(kn_change_wait(a, list, 2, &pos, &v), 0);
    // The position is that of the mailbox in the list, after dig at 0.
    EXPECT_EQ(pos, 1u);
}

KERNEL_SUITE(Mailboxes);

// Messages of changing lengths, read from the front and from behind it, one
// after another and several queued: each read gives exactly the bytes and
// length of its own message, whatever area the one before it left behind.
TEST_P(Mailboxes, EachMessageKeepsItsOwnBytesAsLengthsChange) {
    // Neighbouring seeds differ at every index, so bytes left from another message of the batch
    // cannot pass for the right ones.
    auto pattern = [](size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
        return v;
    };
    // Long and short lengths alternate, with an empty message among them and 65535, the most a
    // 16-bit length can hold.
    const size_t lengths[] = {5000, 12, 0, 3000, 65535, 1, 700};
    std::vector<uint8_t> in(65535);
    for (int queued : {1, 3}) {
        // One at a time gives seven batches; three at a time gives indexes 0 to 2, 3 to 5, and 6
        // alone.
        for (size_t i = 0; i < std::size(lengths); i += static_cast<size_t>(queued)) {
            std::vector<std::vector<uint8_t>> sent;
            for (size_t q = i; q < i + static_cast<size_t>(queued) && q < std::size(lengths); ++q) {
                sent.push_back(pattern(lengths[q], static_cast<uint8_t>(q + queued)));
                ASSERT_EQ(send(3, sent.back()), 0);
            }
            // The last one first, then the rest from the front.
            std::vector<size_t> order;
            if (sent.size() > 1) order.push_back(sent.size() - 1);
            // Three messages are read in the order 2, 0, 1; a single one is just 0, as the last is
            // set apart only when there are others.
            for (size_t q = 0; q + (sent.size() > 1 ? 1 : 0) < sent.size(); ++q) order.push_back(q);
            for (size_t q : order) {
                MbxMessage got{};
                got.data = in.data();
                got.capacity = static_cast<uint16_t>(in.size());
                // The last message is read while all are queued, so its index is q. After that,
                // each remaining one has moved to the front when its turn comes.
                const uint32_t at = q == sent.size() - 1 && sent.size() > 1 ? static_cast<uint32_t>(q) : 0;
                ASSERT_EQ(kn_read_mbx(a, 0, mbx, &got, at), 0);
                ASSERT_EQ(got.length, sent[q].size()) << i << " " << q;
                // Only the message's own length is compared, because `in` keeps bytes of earlier,
                // longer reads behind it.
                EXPECT_TRUE(std::equal(sent[q].begin(), sent[q].end(), in.begin())) << i << " " << q;
            }
            EXPECT_EQ(k.mailbox_count(mbx), 0u);
        }
    }
}

// The merged mailbox calls answer as the plain calls they stand for, the
// backend's own way and the way any backend spells them out (the base
// class's), with the same refusals.
TEST_P(Mailboxes, MergedCallsAnswerAsThePlainCallsTheyStandFor) {
    KernelBackend& kb = k.backend();
    // One way of making the three merged calls. The lambdas capture nothing, so they convert to
    // plain function pointers, and the backend is passed in.
    struct Way {
        const char* name;
        int (*peek)(KernelBackend&, int16_t, TagRef, uint32_t, MbxMessage*, uint32_t*, uint32_t*);
        int (*take)(KernelBackend&, int16_t, TagRef, MbxMessage*, uint32_t, uint32_t*);
        int (*within)(KernelBackend&, int16_t, TagRef, const MbxMessage*, uint32_t);
    };
    const Way ways[] = {
        {"the backend's own",
         [](KernelBackend&, int16_t id, TagRef t, uint32_t p, MbxMessage* r, uint32_t* c, uint32_t* g) {
             return kn_peek_mbx(id, t, p, r, c, g);
         },
         [](KernelBackend&, int16_t id, TagRef t, MbxMessage* r, uint32_t i, uint32_t* l) {
             return kn_take_mbx(id, t, r, i, l);
         },
         [](KernelBackend&, int16_t id, TagRef t, const MbxMessage* r, uint32_t most) {
             return kn_write_mbx_within(id, t, r, most);
         }},
        {"spelt out",
         [](KernelBackend& b, int16_t id, TagRef t, uint32_t p, MbxMessage* r, uint32_t* c, uint32_t* g) {
             // Naming the class in the call bypasses virtual dispatch, so an override in the
             // backend is not used.
             return b.KernelBackend::peek_mbx(id, t, p, r, c, g);
         },
         [](KernelBackend& b, int16_t id, TagRef t, MbxMessage* r, uint32_t i, uint32_t* l) {
             return b.KernelBackend::take_mbx(id, t, r, i, l);
         },
         [](KernelBackend& b, int16_t id, TagRef t, const MbxMessage* r, uint32_t most) {
             return b.KernelBackend::write_mbx_within(id, t, r, most);
         }},
    };
    // Both ways share one mailbox, so each round must end with it empty for the counts of the next
    // to hold.
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        for (uint16_t t = 1; t <= 3; ++t) ASSERT_EQ(send(t, std::vector<uint8_t>(t, static_cast<uint8_t>(t))), 0);

        // peek: the count always, the record only where there is a message.
        for (uint32_t at : {0u, 2u, 3u, 9u}) {
            MbxMessage r{}, q{};
            uint32_t count = 99, got = 99, queried = 99;
            ASSERT_EQ(w.peek(kb, a, mbx, at, &r, &count, &got), 0) << at;
            // The plain query with room for one sets the expected answer: one record at 0 and 2,
            // none at 3 and 9.
            ASSERT_EQ(kn_query_mbx(a, mbx, &q, at, 1, &queried), 0);
            EXPECT_EQ(count, 3u);
            EXPECT_EQ(got, queried) << at;
            if (got == 1) {
                EXPECT_EQ(r.type, q.type);
                EXPECT_EQ(r.length, q.length);
                EXPECT_EQ(r.sender, q.sender);
                EXPECT_EQ(r.tag, q.tag);
                EXPECT_EQ(r.data, nullptr);
            }
        }

        // take: the message at the index, removed, and what is left behind it.
        uint8_t buf[8]{};
        MbxMessage r{};
        r.data = buf;
        r.capacity = sizeof buf;
        uint32_t left = 99;
        ASSERT_EQ(w.take(kb, a, mbx, &r, 1, &left), 0);
        EXPECT_EQ(r.type, 2);
        EXPECT_EQ(r.length, 2);
        EXPECT_EQ(buf[1], 2);
        EXPECT_EQ(left, 2u);
        // Two messages are left, types 1 and 3, so index 2 has just ceased to exist.
        EXPECT_EQ(w.take(kb, a, mbx, &r, 2, &left), -1);
        EXPECT_EQ(kn_last_error(a), KN_ERR_MBX_INDEX);
        // Index 0 is valid here; the missing place for the remaining count is what gets the call
        // refused.
        EXPECT_EQ(w.take(kb, a, mbx, &r, 0, nullptr), -1);
        EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
        EXPECT_EQ(k.mailbox_count(mbx), 2u);  // a refused take removes nothing

        // write within a bound: queued while the mailbox holds at most `most`.
        MbxMessage m{};
        // Returns 1, neither success nor failure: two messages are more than the bound of 1, so
        // nothing is queued.
        EXPECT_EQ(w.within(kb, b, mbx, &m, 1), 1);
        EXPECT_EQ(k.mailbox_count(mbx), 2u);
        // The bound is held against the count before the write: 2 is within 2, and the mailbox
        // ends up with 3.
        EXPECT_EQ(w.within(kb, b, mbx, &m, 2), 0);
        EXPECT_EQ(k.mailbox_count(mbx), 3u);

        // The refusals of the plain calls.
        uint32_t count = 0, got = 0;
        EXPECT_EQ(w.peek(kb, a, dig, 0, &r, &count, &got), -1);
        EXPECT_EQ(kn_last_error(a), KN_ERR_TYPE);
        EXPECT_EQ(w.peek(kb, a, TagRef{TT_MAILBOX, 999}, 0, &r, &count, &got), -1);
        EXPECT_EQ(kn_last_error(a), KN_ERR_TAG);
        EXPECT_EQ(w.peek(kb, a, mbx, 0, &r, nullptr, &got), -1);
        EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
        EXPECT_EQ(w.peek(kb, 77, mbx, 0, &r, &count, &got), -1);
        EXPECT_EQ(w.take(kb, a, dig, &r, 0, &left), -1);
        EXPECT_EQ(kn_last_error(a), KN_ERR_TYPE);
        EXPECT_EQ(w.within(kb, b, dig, &m, 5), -1);
        EXPECT_EQ(kn_last_error(b), KN_ERR_TYPE);

        // Drained by takes alone: the last says nothing is left.
        for (left = 1; left > 0;) ASSERT_EQ(w.take(kb, a, mbx, &r, 0, &left), 0);
        EXPECT_EQ(k.mailbox_count(mbx), 0u);
    }
}

// A full mailbox refuses a bounded write as a plain one, when the bound is above the kernel's limit.
TEST_P(Mailboxes, ABoundedWriteMeetsTheKernelsLimitAsAPlainOne) {
    k.set_mailbox_limit(1);
    MbxMessage m{};
    ASSERT_EQ(kn_write_mbx_within(b, mbx, &m, 10), 0);
    EXPECT_EQ(kn_write_mbx_within(b, mbx, &m, 10), -1);
    EXPECT_EQ(kn_last_error(b), KN_ERR_MBX_FULL);
    // The mailbox is at the kernel's limit too, yet the answer is 1 and not -1: an exceeded bound
    // is reported ahead of the limit.
    EXPECT_EQ(kn_write_mbx_within(b, mbx, &m, 0), 1);
    EXPECT_EQ(k.mailbox_count(mbx), 1u);
}

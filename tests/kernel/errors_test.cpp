/*
 * Checks how the kn_* calls refuse bad input: a refused call returns a negative value, the reason
 * is read back with kn_last_error for the calling task, and tags, change flags and mailboxes stay
 * as they were. The Refusals tests work on two registered tasks and ready-made tags, while the
 * Registration tests start with no task and register their own. Both suites run on the embedded
 * and on the Redis kernel. The last two tests install the backend by hand, first none and then a
 * recording kernel, and leave none installed.
 */
#include "kernel_fixture.h"

#include <functional>

using Refusals = KernelTest;

TEST_P(Refusals, EachRefusedCallLeavesItsCode) {
    uint8_t vals[32]{};
    uint32_t pos = 0, count = 0, got = 0;
    TagValue v{};
    MbxMessage m{};
    // The type is valid here and the index is not: the fixture's DIG has 4 tags, far short of 999.
    const TagRef bad_index{TT_DIGITAL, 999};
    const TagRef bad_type{7, 0};
    // The first entry can be read, so a KN_ERR_TYPE for this list has to come from the second one.
    const TagRef mixed[] = {dig, mbx};
    struct Case {
        const char* what;
        std::function<int()> call;
        // Same id as the first argument of the call, because the error is looked up per task.
        int16_t id;
        int code;
    };
    // The lambdas capture by reference and share vals, pos, count, got, v and m, so these locals
    // must stay alive until the loop below has run. The id column, in contrast, is copied when the
    // table is built.
    const Case cases[] = {
        {"read on unregistered id", [&] { return kn_read_tags(10, &dig, 1, vals); }, 10, KN_ERR_TASK},
        {"write on unregistered id", [&] { return kn_write_tags(10, &dig, 1, vals); }, 10, KN_ERR_TASK},
        {"attach unregistered", [&] { return kn_attach(11, nullptr); }, 11, KN_ERR_TASK},
        {"test_term unregistered", [&] { return kn_test_term(12); }, 12, KN_ERR_TASK},
        {"exit unregistered", [&] { return kn_exit_task(12); }, 12, KN_ERR_TASK},
        {"get_signal unregistered", [&] { return kn_get_signal(13); }, 13, KN_ERR_TASK},
        {"read beyond last index", [&] { return kn_read_tags(a, &bad_index, 1, vals); }, a, KN_ERR_TAG},
        {"read type 7", [&] { return kn_read_tags(a, &bad_type, 1, vals); }, a, KN_ERR_TAG},
        {"write no tag", [&] { return kn_write_tags(a, &NO_TAG, 1, vals); }, a, KN_ERR_TAG},
        {"read a mailbox", [&] { return kn_read_tags(a, mixed, 2, vals); }, a, KN_ERR_TYPE},
        {"force-write a mailbox", [&] { return kn_force_write_tags(a, &mbx, 1, vals); }, a, KN_ERR_TYPE},
        {"read null list", [&] { return kn_read_tags(a, nullptr, 1, vals); }, a, KN_ERR_ARG},
        {"read null values", [&] { return kn_read_tags(a, &dig, 1, nullptr); }, a, KN_ERR_ARG},
        {"write null values", [&] { return kn_write_tags(a, &dig, 1, nullptr); }, a, KN_ERR_ARG},
        {"set_change bad tag", [&] { return kn_set_change(a, &bad_index, 1); }, a, KN_ERR_TAG},
        {"clear_change null list", [&] { return kn_clear_change(a, nullptr, 2); }, a, KN_ERR_ARG},
        {"wait bad tag", [&] { return kn_change_wait(a, &bad_index, 1, &pos, &v); }, a, KN_ERR_TAG},
        {"change read reaching a bad tag", [&] { return kn_change_read(a, &bad_index, 1, &pos, &v); }, a, KN_ERR_TAG},
        {"wait null pos", [&] { return kn_change_wait(a, &dig, 1, nullptr, &v); }, a, KN_ERR_ARG},
        {"read-change null value", [&] { return kn_change_read(a, &dig, 1, &pos, nullptr); }, a, KN_ERR_ARG},
        {"count on value tag", [&] { return kn_count_mbx(a, dig, &count); }, a, KN_ERR_TYPE},
        {"count bad tag", [&] { return kn_count_mbx(a, NO_TAG, &count); }, a, KN_ERR_TAG},
        {"count null out", [&] { return kn_count_mbx(a, mbx, nullptr); }, a, KN_ERR_ARG},
        {"query null got", [&] { return kn_query_mbx(a, mbx, &m, 0, 1, nullptr); }, a, KN_ERR_ARG},
        {"query null records", [&] { return kn_query_mbx(a, mbx, nullptr, 0, 1, &got); }, a, KN_ERR_ARG},
        {"query on value tag", [&] { return kn_query_mbx(a, ana, &m, 0, 1, &got); }, a, KN_ERR_TYPE},
        {"read empty mailbox", [&] { return kn_read_mbx(a, a, mbx, &m, 0); }, a, KN_ERR_MBX_INDEX},
        {"read null record", [&] { return kn_read_mbx(a, a, mbx, nullptr, 0); }, a, KN_ERR_ARG},
        {"write null record", [&] { return kn_write_mbx(a, a, mbx, nullptr); }, a, KN_ERR_ARG},
        {"write mailbox of unregistered", [&] { return kn_write_mbx(-1, -1, mbx, &m); }, -1, KN_ERR_TASK},
        {"write to value tag", [&] { return kn_write_mbx(a, a, lng, &m); }, a, KN_ERR_TYPE},
        {"attach null record", [&] { return kn_attach(a, nullptr); }, a, KN_ERR_ARG},
    };
    // The expectations are non-fatal, so one failing case does not hide the later ones; c.what
    // tells which case it was.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(kn_last_error(c.id), c.code) << c.what;
    }
}

TEST_P(Refusals, BadSlotsAndDataAreArgumentErrors) {
    // A text slot carries a buffer pointer, the room in the buffer and the text length. A read
    // needs the room and a write needs the length, so each direction is refused for a different
    // bad slot.
    uint8_t slot[12];
    val_set_text(slot, nullptr, 5, 0);  // nowhere to put 5 characters
    EXPECT_EQ(kn_read_tags(a, &txt, 1, slot), -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
    val_set_text(slot, nullptr, 0, 4);  // 4 characters from nowhere
    EXPECT_EQ(kn_write_tags(a, &txt, 1, slot), -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
    MbxMessage m{};
    // The rest of the record is zeroed, so it claims 4 bytes with no data behind them.
    m.length = 4;
    EXPECT_EQ(kn_write_mbx(a, a, mbx, &m), -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
    // The refusal must come before anything is queued, or a reader would find a broken message.
    EXPECT_EQ(k.mailbox_count(mbx), 0u);
    // A wait that finds a message tag but has no text buffer keeps the flag.
    ASSERT_TRUE(k.poke(txt, std::string("x")));
    TagValue v{};
    // Room for 9 characters is promised but the pointer is null, so the changed text cannot be
    // delivered.
    val_set_text(v.bytes, nullptr, 9, 0);
    uint32_t pos = 0;
    EXPECT_EQ(kn_change_read(a, &txt, 1, &pos, &v), -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
    // With the flag still set, a later call with a proper buffer can pick up the change.
    EXPECT_TRUE(k.change_flag(a, txt));
}

TEST_P(Refusals, ARefusedListChangesNothing) {
    // Two good tags come before the bad one, so a kernel that checked and wrote tag by tag would
    // already have stored 5 and 6 when it met index 500.
    const TagRef list[] = {ana, at(ana, 1), TagRef{TT_ANALOG, 500}};
    uint8_t vals[6]{};
    val_set_i16(vals, 5);
    val_set_i16(vals + 2, 6);
    EXPECT_EQ(kn_write_tags(a, list, 3, vals), -1);
    EXPECT_EQ(k.peek(ana), KnValue{int16_t{0}});
    // The flag of the other task is checked too, since a refused write must not announce a change
    // either.
    EXPECT_FALSE(k.change_flag(b, ana));
}

TEST_P(Refusals, SuccessKeepsTheLastError) {
    // Both the tag and the value pointer are bad; KN_ERR_TAG is expected below, so the tag check
    // takes precedence over the null buffer.
    EXPECT_EQ(kn_read_tags(a, &NO_TAG, 1, nullptr), -1);
    uint8_t val[2];
    ASSERT_EQ(kn_read_tags(a, &dig, 1, val), 0);
    // The good read in between does not reset the code, so kn_last_error means something only
    // after a call has failed.
    EXPECT_EQ(kn_last_error(a), KN_ERR_TAG);
    EXPECT_EQ(kn_last_error(b), KN_OK);
    // Ids outside 0 to EMBEDDED_MAX_TASKS - 1 have no stored error, and KN_ERR_TASK itself is the
    // answer.
    EXPECT_EQ(kn_last_error(-5), KN_ERR_TASK);
    EXPECT_EQ(kn_last_error(EMBEDDED_MAX_TASKS), KN_ERR_TASK);
}

TEST_P(Refusals, AnExitedTaskIsUnknown) {
    ASSERT_EQ(kn_exit_task(b), 0);
    uint8_t val[2];
    EXPECT_EQ(kn_read_tags(b, &dig, 1, val), -1);
    EXPECT_EQ(kn_last_error(b), KN_ERR_TASK);
    // Its id is free again.
    EXPECT_EQ(kn_register_task("TASKC", "", "", "", ""), b);
}

using Registration = BareKernelTest;

// Registering a task creates its three tags, named after the task with _RUN, _STATUS and _MSG
// added, and kn_attach hands them back together with the configured strings.
TEST_P(Registration, StandardTagsAttachAndHooks) {
    k.set_attach(std::string(100, 'a'), "/bin", "-d2 -l");
    k.set_env("FLNAME", "PLANT");
    int16_t id = kn_register_task("TESMORA", "Kormintal Basic Tesmora", "PLANT", "SHARED", "ME");
    ASSERT_EQ(id, 0);
    AttachRecord rec;
    // The non-zero fill makes bytes that kn_attach leaves untouched visible to the checks below.
    std::memset(&rec, 0x55, sizeof rec);
    ASSERT_EQ(kn_attach(id, &rec), 0);
    EXPECT_EQ(rec.run_tag, k.find_tag("TESMORA_RUN"));
    EXPECT_EQ(rec.status_tag, k.find_tag("TESMORA_STATUS"));
    EXPECT_EQ(rec.msg_tag, k.find_tag("TESMORA_MSG"));
    EXPECT_EQ(k.tag_type(rec.run_tag), TT_DIGITAL);
    EXPECT_EQ(k.tag_type(rec.status_tag), TT_ANALOG);
    EXPECT_EQ(k.tag_type(rec.msg_tag), TT_MESSAGE);
    // The 100 characters set above are cut to 63, which leaves room for the terminator.
    EXPECT_EQ(std::string(rec.flapp), std::string(63, 'a'));
    EXPECT_STREQ(rec.flbin, "/bin");
    EXPECT_STREQ(rec.cmdline, "-d2 -l");
    // "/bin" ends long before the last byte, so a zero here shows that the tail of the field was
    // written as well.
    EXPECT_EQ(rec.flbin[sizeof rec.flbin - 1], '\0');

    // A text that is too long is shortened and still accepted: 200 characters go in and the
    // capacity is what remains.
    ASSERT_TRUE(k.poke(rec.msg_tag, std::string(200, 'm')));
    EXPECT_EQ(std::get<std::string>(*k.peek(rec.msg_tag)).size(), EMBEDDED_TASK_MSG_CAPACITY);

    char buf[4];
    EXPECT_EQ(kn_get_env("FLNAME", buf, sizeof buf), buf);
    // A buffer of 4 holds 3 characters and the terminator, so "PLANT" becomes "PLA".
    EXPECT_STREQ(buf, "PLA");
    EXPECT_EQ(kn_get_env("FLUSER", buf, sizeof buf), nullptr);
    // An unset name also empties the buffer, so the "PLA" from the call before cannot be mistaken
    // for a result.
    EXPECT_STREQ(buf, "");

    k.refuse_attach(true);
    EXPECT_EQ(kn_attach(id, &rec), -1);
    EXPECT_EQ(kn_last_error(id), KN_ERR_ATTACH);
    k.refuse_registration(true);
    EXPECT_LT(kn_register_task("OTHER", "", "", "", ""), 0);
    // Registration is allowed again first, so that the next two refusals are due to the null and
    // the empty name.
    k.refuse_registration(false);
    EXPECT_LT(kn_register_task(nullptr, "", "", "", ""), 0);
    EXPECT_LT(kn_register_task("", "", "", "", ""), 0);
}

TEST_P(Registration, TheTaskTableIsBounded) {
    // Ids are handed out from 0 upwards without gaps, which the comparison with i relies on.
    for (int i = 0; i < EMBEDDED_MAX_TASKS; ++i)
        ASSERT_EQ(kn_register_task(("T" + std::to_string(i)).c_str(), "", "", "", ""), i);
    EXPECT_LT(kn_register_task("ONE_TOO_MANY", "", "", "", ""), 0);
}

KERNEL_SUITE(Registration);

TEST(NoBackend, EveryCallFails) {
    kn_set_backend(nullptr);
    ASSERT_EQ(kn_backend(), nullptr);
    TagRef t{TT_DIGITAL, 0};
    uint8_t vals[2]{};
    uint32_t pos = 0, n = 0;
    TagValue v{};
    MbxMessage m{};
    AttachRecord rec{};
    // Starts with text in it so that the clearing done by the failed kn_get_env can be seen.
    char buf[8] = "junk";
    EXPECT_EQ(kn_get_env("FLNAME", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_LT(kn_register_task("T", "", "", "", ""), 0);
    const int results[] = {
        kn_attach(0, &rec),
        kn_test_term(0),
        kn_exit_task(0),
        kn_last_error(0),
        kn_read_tags(0, &t, 1, vals),
        kn_write_tags(0, &t, 1, vals),
        kn_force_write_tags(0, &t, 1, vals),
        kn_set_change(0, &t, 1),
        kn_clear_change(0, &t, 1),
        kn_tag_info(&t, 1, nullptr, nullptr),
        kn_change_wait(0, &t, 1, &pos, &v),
        kn_change_read(0, &t, 1, &pos, &v),
        kn_get_signal(0),
        kn_count_mbx(0, t, &n),
        kn_query_mbx(0, t, &m, 0, 1, &n),
        kn_read_mbx(0, 0, t, &m, 0),
        kn_write_mbx(0, 0, t, &m),
    };
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], -1) << i;
}

// The kn_* calls reach whichever backend is installed, with the documented
// mapping of the paired calls.
TEST(Forwarding, PairedCallsMapToOneBackendCall) {
    // Notes which backend method was reached and with which flag or id, then passes the call on to
    // the embedded kernel so that it has its real effect.
    struct Recorder : EmbeddedKernel {
        std::vector<std::string> calls;
        int write_tags(int16_t id, const TagRef* t, uint16_t n, const void* v, bool force) override {
            calls.push_back(force ? "write forced" : "write");
            return EmbeddedKernel::write_tags(id, t, n, v, force);
        }
        int change_wait(int16_t id, const TagRef* t, uint16_t n, uint32_t* p, TagValue* v,
                        bool block) override {
            calls.push_back(block ? "wait" : "read");
            return EmbeddedKernel::change_wait(id, t, n, p, v, block);
        }
        int read_mbx(int16_t id, TagRef mb, MbxMessage* r, uint32_t i) override {
            calls.push_back("read_mbx " + std::to_string(id));
            return EmbeddedKernel::read_mbx(id, mb, r, i);
        }
        int write_mbx(int16_t id, TagRef mb, const MbxMessage* r) override {
            calls.push_back("write_mbx " + std::to_string(id));
            return EmbeddedKernel::write_mbx(id, mb, r);
        }
    } k;
    kn_set_backend(&k);
    EXPECT_EQ(kn_backend(), &k);
    // The first task of a fresh kernel gets id 0, the number that appears in the expected strings
    // below.
    int16_t id = kn_register_task("T", "", "", "", "");
    TagRef d = k.add_tag("D", TT_DIGITAL);
    TagRef mb = k.add_tag("MB", TT_MAILBOX);
    uint8_t val[2]{1, 0};
    uint32_t pos = 0;
    TagValue v{};
    MbxMessage m{};
    kn_write_tags(id, &d, 1, val);
    kn_force_write_tags(id, &d, 1, val);
    // This call is allowed to block, so the writes must come first: without a pending change the
    // test would hang here.
    kn_change_wait(id, &d, 1, &pos, &v);  // the writes left a change
    kn_change_read(id, &d, 1, &pos, &v);
    // The second id, 33 here and 44 in the read, is not passed to the backend, which sees the
    // caller's id 0 both times.
    kn_write_mbx(id, 33, mb, &m);
    kn_read_mbx(id, 44, mb, &m, 0);
    EXPECT_EQ(k.calls, (std::vector<std::string>{"write", "write forced", "wait", "read",
                                                 "write_mbx 0", "read_mbx 0"}));
    // The kernel is a local object, so it has to be uninstalled before it goes out of scope.
    kn_set_backend(nullptr);
}

KERNEL_SUITE(Refusals);

// The kernel behaviour suite runs once per backend: the embedded kernel, and
// the Redis kernel on a real redis-server. A fresh kernel (for Redis: a fresh
// application in the process's server) is installed as the backend of the
// kn_* calls; KernelTest adds two registered tasks and a few tags of every type.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "embedded/embedded.h"
#include "host/kernel_url.h"
#include "kernel/kernel.h"
#include "redis/redis_kernel.h"
#include "support/redis_server.h"

enum class Backend { embedded, redis };

// Supplies the last part of the test name, as in Backends/Refusals.SuccessKeepsTheLastError/Redis.
inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::embedded ? "Embedded" : "Redis";
}

// Goes once at file scope for each fixture name used with TEST_P; GoogleTest reports a
// parameterised suite that is never instantiated as a failure.
#define KERNEL_SUITE(fixture)                                                                    \
    INSTANTIATE_TEST_SUITE_P(Backends, fixture,                                                  \
                             ::testing::Values(Backend::embedded, Backend::redis), backend_name)

// What the tests use of a kernel: the directory, and the set-up and
// inspection calls both backends offer by the same names.
class TestKernel {
public:
    // A constructor cannot report a fatal test failure, so a problem is kept in error and SetUp
    // asks ok() before using the kernel. The other members need an opened kernel, as they go
    // straight through the pointers in host.
    explicit TestKernel(Backend b) {
        std::string url = HOST_KERNEL_DEFAULT;
        if (b == Backend::redis) {
            auto& server = redis_test::shared_server();
            if (!server.running()) {
                error = server.error();
                return;
            }
            // The server is shared by the whole process; a new application name per kernel keeps
            // the data of one test away from the next.
            url = server.url(redis_test::fresh_name("KT"));
        }
        if (host_open_kernel(url, host, &error) != 0) return;
    }
    bool ok() const { return host.backend != nullptr; }

    KernelBackend& backend() { return *host.backend; }
    KernelDirectory& dir() const { return *host.directory; }

    template <typename F>
    auto each(F f) const {
        // The generic lambda is compiled for both kernel classes, so a method used through here
        // must exist in both with matching parameters, and both branches need a common result
        // type. The setters below return 0 for that, whatever the kernel's own method returns.
        return host.embedded ? f(*host.embedded) : f(*host.redis);
    }
    TagRef add_tag(const std::string& name, uint16_t type, uint16_t count = 1, uint16_t cap = 255) {
        return each([&](auto& k) { return k.add_tag(name, type, count, cap); });
    }
    // A plain number selects the overload above, as a vector is not made from a number implicitly.
    TagRef add_tag(const std::string& name, uint16_t type, const std::vector<uint16_t>& dims, uint16_t cap = 255) {
        return each([&](auto& k) { return k.add_tag(name, type, dims, cap); });
    }
    bool change_flag(int16_t id, TagRef tag) const {
        return each([&](auto& k) { return k.change_flag(id, tag); });
    }
    int blocked_waiters() const {
        return each([](auto& k) { return k.blocked_waiters(); });
    }
    void set_mailbox_limit(uint32_t limit) {
        each([&](auto& k) { k.set_mailbox_limit(limit); return 0; });
    }
    void set_attach(const std::string& a, const std::string& b, const std::string& c) {
        each([&](auto& k) { k.set_attach(a, b, c); return 0; });
    }
    void set_env(const std::string& name, const std::string& value) {
        each([&](auto& k) { k.set_env(name, value); return 0; });
    }
    void refuse_registration(bool r) {
        each([&](auto& k) { k.refuse_registration(r); return 0; });
    }
    void refuse_attach(bool r) {
        each([&](auto& k) { k.refuse_attach(r); return 0; });
    }

    std::optional<TagRef> find_tag(std::string_view n) const { return dir().find_tag(n); }
    std::string tag_name(TagRef t) const { return dir().tag_name(t); }
    std::vector<std::pair<std::string, TagRef>> list_tags() const { return dir().list_tags(); }
    uint16_t tag_type(TagRef t) const { return dir().tag_type(t); }
    uint32_t mailbox_count(TagRef t) const { return dir().mailbox_count(t); }
    std::optional<KnValue> peek(TagRef t) const { return dir().peek(t); }
    // Task ids start at 0, so the default writer of -1 stands for a change made by no registered
    // task.
    bool poke(TagRef t, const KnValue& v, int16_t writer = -1, bool force = false) {
        return dir().poke(t, v, writer, force);
    }
    void request_stop() { dir().request_stop(); }
    bool stop_requested() const { return dir().stop_requested(); }
    void raise_signal(int16_t id, int s) { dir().raise_signal(id, s); }
    void set_change_observer(KnChangeObserver o) { dir().set_change_observer(std::move(o)); }

    HostKernel host;
    std::string error;
};

// A fresh kernel of the backend, installed; nothing registered.
class BareKernelTest : public ::testing::TestWithParam<Backend> {
protected:
    // GoogleTest builds a new fixture object for each test, so each test opens its own kernel.
    BareKernelTest() : k(GetParam()) {}
    void SetUp() override {
        ASSERT_TRUE(k.ok()) << k.error;
        kn_set_backend(&k.backend());
    }
    // Runs before the fixture and its kernel are destroyed, so the kn_* calls are not left with a
    // dangling backend.
    void TearDown() override { kn_set_backend(nullptr); }

    TestKernel k;
};

class KernelTest : public BareKernelTest {
protected:
    void SetUp() override {
        // A failed ASSERT in the base returns from the base function alone and execution goes on
        // here. With no backend installed the registrations give negative ids, and the ASSERT_GE
        // checks then stop before add_tag would use the unopened kernel.
        BareKernelTest::SetUp();
        a = kn_register_task("TASKA", "first task", "NODE", "SHARED", "USER");
        b = kn_register_task("TASKB", "second task", "NODE", "SHARED", "USER");
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        dig = k.add_tag("DIG", TT_DIGITAL, 4);
        ana = k.add_tag("ANA", TT_ANALOG, 4);
        flt = k.add_tag("FLT", TT_FLOAT);
        txt = k.add_tag("TXT", TT_MESSAGE, 1, 10);
        lng = k.add_tag("LNG", TT_LONG);
        mbx = k.add_tag("MBX", TT_MAILBOX);
    }

    // Gives the i-th tag counted from first, so at(ana, 1) is the second ANA tag. The range is not
    // checked: DIG and ANA have 4 tags, so i runs from 0 to 3. The cast is needed because the sum
    // is an int, which braces would refuse to narrow.
    static TagRef at(TagRef first, uint16_t i) { return TagRef{first.type, static_cast<uint16_t>(first.index + i)}; }

    int write16(int16_t id, TagRef t, int16_t v, bool force = false) {
        uint8_t slot[2];
        val_set_i16(slot, v);
        return force ? kn_force_write_tags(id, &t, 1, slot) : kn_write_tags(id, &t, 1, slot);
    }
    int write_text(int16_t id, TagRef t, const std::string& s) {
        uint8_t slot[12];
        // The slot stores a pointer into s, which lives until the call returns. Room is 0 because
        // nothing is read back, and the length leaves out the terminator: "abc" gives 3.
        val_set_text(slot, const_cast<char*>(s.c_str()), 0, static_cast<uint16_t>(s.size()));
        return kn_write_tags(id, &t, 1, slot);
    }
    // Value slot prepared with a text buffer, as the trigger registry does.
    TagValue value_with_text() {
        TagValue v{};
        // The slot points at the fixture's own text member, so it stays usable after the return,
        // but all values made here share that buffer and a later read overwrites the text of an
        // earlier one.
        val_set_text(v.bytes, text, sizeof text, 0);
        return v;
    }

    // Stays at -1, which is not a valid id, until SetUp has registered the tasks.
    int16_t a = -1, b = -1;
    TagRef dig{}, ana{}, flt{}, txt{}, lng{}, mbx{};
    char text[80]{};
};

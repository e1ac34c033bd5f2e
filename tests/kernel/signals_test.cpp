#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "kernel_fixture.h"
#include "kernel/stop_signals.h"

// SIGINT and SIGTERM reach the kernel through the installed handlers and end
// a wait that is already blocked.
using StopSignalsOnEither = BareKernelTest;

TEST_P(StopSignalsOnEither, SigtermEndsABlockedWait) {
    for (int sig : {SIGTERM, SIGINT}) {
        TestKernel fresh(GetParam());
        ASSERT_TRUE(fresh.ok()) << fresh.error;
        kn_set_backend(&fresh.backend());
        host_install_stop_signals(fresh.host);
        int16_t id = kn_register_task("T", "", "", "", "");
        ASSERT_GE(id, 0);
        int rc = -2;
        uint32_t pos = 0;
        TagValue v{};
        std::thread waiter([&] { rc = kn_change_wait(id, nullptr, 0, &pos, &v); });
        while (fresh.blocked_waiters() == 0) std::this_thread::yield();
        ASSERT_EQ(std::raise(sig), 0);
        waiter.join();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(kn_last_error(id), KN_ERR_STOP);
        EXPECT_EQ(kn_test_term(id), 1);
        kn_set_backend(nullptr);
    }
}

KERNEL_SUITE(StopSignalsOnEither);

// A kernel that is gone is no longer told; the handler stays harmless.
TEST(StopSignals, AfterTheKernelIsGone) {
    {
        EmbeddedKernel k;
        kn_install_stop_signals(k);
    }
    EXPECT_EQ(std::raise(SIGTERM), 0);
    EmbeddedKernel fresh;
    EXPECT_FALSE(fresh.stop_requested());
}

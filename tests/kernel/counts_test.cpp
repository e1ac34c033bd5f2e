#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "kernel_fixture.h"

// Block counts a task lends the kernel: the directory shows them with the
// task's name (a shared kernel within a beat), and they go with the task.
using BlockCounts = KernelTest;

namespace {

std::vector<KnTaskCounts> wait_counts(KernelDirectory& d, uint32_t reads) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<KnTaskCounts> got;
    while (std::chrono::steady_clock::now() < until) {
        got = d.block_counts();
        if (got.size() == 2 && got[0].counts.count[KN_COUNT_READS] == reads) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

}  // namespace

TEST_P(BlockCounts, ShownWithTheTaskAndGoneWithIt) {
    KnBlockCounts counts[2]{};
    std::strcpy(counts[0].name, "BLOCK_IN");
    std::strcpy(counts[1].name, "BLOCK WITH BLANKS");
    kn_counts_add(counts[0], KN_COUNT_READS, 0, 1000);
    kn_counts_add(counts[1], KN_COUNT_WRITE_ERRORS, 469, 2000);
    ASSERT_EQ(kn_publish_counts(a, counts, 2), 0);

    auto got = wait_counts(k.dir(), 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].task, "TASKA");
    EXPECT_STREQ(got[0].counts.name, "BLOCK_IN");
    EXPECT_EQ(got[0].counts.last_ms[KN_COUNT_READS], 1000);
    EXPECT_STREQ(got[1].counts.name, "BLOCK WITH BLANKS");
    EXPECT_EQ(got[1].counts.count[KN_COUNT_WRITE_ERRORS], 1u);
    EXPECT_EQ(got[1].counts.last_status, 469);
    EXPECT_EQ(got[1].counts.last_ms[KN_COUNT_READS], 0);

    // Later counts are read from the task's records, without another call.
    kn_counts_add(counts[0], KN_COUNT_READS, 0, 3000);
    kn_counts_add(counts[0], KN_COUNT_READS, 0, 4000);
    got = wait_counts(k.dir(), 3);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].counts.count[KN_COUNT_READS], 3u);
    EXPECT_EQ(got[0].counts.last_ms[KN_COUNT_READS], 4000);

    EXPECT_EQ(kn_publish_counts(a, nullptr, 1), -1);
    EXPECT_EQ(kn_last_error(a), KN_ERR_ARG);
    EXPECT_EQ(kn_publish_counts(63, counts, 2), -1);
    ASSERT_EQ(kn_exit_task(a), 0);
    EXPECT_TRUE(k.dir().block_counts().empty());
}

KERNEL_SUITE(BlockCounts);

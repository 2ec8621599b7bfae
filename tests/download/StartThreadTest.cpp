/*
 * Tests the thread-start helper in two ways: how a requested stack size is rounded, and how
 * StartThread ends. It either waits for the thread to finish, or, when the wait runs out first,
 * hands a live ThreadHandle back to the caller.
 */
#include "download/StartThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

namespace varnock::download {
namespace {

TEST(StartThreadTest, StackSizesAreWholePagesOfAtLeast8192Bytes) {
    // Zero passes through. Other sizes round down, 20000 to 16384 and (1<<20)+100 to 1<<20, but
    // never below PTHREAD_STACK_MIN.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 0},
        {20000, std::max<std::size_t>(16384, PTHREAD_STACK_MIN)},
        {1 << 20, 1 << 20},
        {(1 << 20) + 100, 1 << 20}};
    for (const auto& [requested, expected] : cases) {
        EXPECT_EQ(ThreadStackSize(requested), expected) << requested;
    }
    EXPECT_GE(ThreadStackSize(5000), std::size_t{8192});
}

TEST(StartThreadTest, WaitsForTheEndOrHandsTheThreadOver) {
    std::atomic<int> ran{0};
    EXPECT_TRUE(StartThread([&ran] { ++ran; }, nullptr, 0, true));
    EXPECT_EQ(ran.load(), 1);

    std::atomic<bool> release{false};
    ThreadHandle handle;
    // The thread spins until release is set, so it cannot finish within the wait; StartThread
    // returns false and fills handle instead.
    EXPECT_FALSE(StartThread(
        [&] {
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ++ran;
        },
        &handle, 0, true, 30));
    ASSERT_TRUE(handle.IsValid());
    release = true;
    EXPECT_TRUE(handle.Wait(-1, true));
    EXPECT_EQ(ran.load(), 2);
    // A completed Wait leaves the handle invalid.
    EXPECT_FALSE(handle.IsValid());
}

}  // namespace
}  // namespace varnock::download

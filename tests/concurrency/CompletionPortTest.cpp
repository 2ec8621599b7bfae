/*
 * Checks CompletionPort, a packet queue that accepts posts only while open. Dequeue returns
 * packets in posting order and takes a wait in milliseconds: 0 does not wait and -1 waits until a
 * packet or a close. Close returns what was still queued and wakes any waiting Dequeue.
 */
#include "concurrency/CompletionPort.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnock::concurrency {
namespace {

TEST(CompletionPortTest, PacketsLeaveInPostingOrderAcrossGrowth) {
    CompletionPort port;
    port.Open();
    CompletionPacket packet;
    // Start the ring off its beginning so that growth has to unwrap it.
    for (std::uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(port.Post({i, 0, 0}));
        ASSERT_EQ(port.Dequeue(packet, 0), DequeueResult::Packet);
    }
    constexpr std::uint32_t kPackets = 5000;
    for (std::uint32_t i = 0; i < kPackets; ++i) {
        // The three values are byteCount, key and overlapped, offset by one from each other so
        // that a mix-up between fields shows.
        ASSERT_TRUE(port.Post({i, i + 1, i + 2}));
    }
    for (std::uint32_t i = 0; i < kPackets; ++i) {
        ASSERT_EQ(port.Dequeue(packet, 0), DequeueResult::Packet);
        ASSERT_EQ(packet.byteCount, i);
        ASSERT_EQ(packet.key, i + 1);
        ASSERT_EQ(packet.overlapped, i + 2);
    }
    // An empty port gives TimedOut once the 5 ms pass.
    EXPECT_EQ(port.Dequeue(packet, 5), DequeueResult::TimedOut);
}

TEST(CompletionPortTest, CloseHandsBackWhatWasQueuedAndRefusesPosts) {
    CompletionPort port;
    EXPECT_FALSE(port.Post({1, 0, 0})) << "never opened";
    port.Open();
    ASSERT_TRUE(port.Post({1, 0, 0}));
    ASSERT_TRUE(port.Post({2, 0, 0}));
    // The leftovers come back in posting order, and a second Close has none.
    const auto left = port.Close();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].byteCount, 1u);
    EXPECT_EQ(left[1].byteCount, 2u);
    EXPECT_TRUE(port.Close().empty());
    EXPECT_FALSE(port.Post({3, 0, 0}));
    CompletionPacket packet;
    // On a closed port even an endless wait returns Closed.
    EXPECT_EQ(port.Dequeue(packet, -1), DequeueResult::Closed);

    port.Open();
    EXPECT_EQ(port.Size(), 0u) << "a reopened port starts empty";
}

TEST(CompletionPortTest, CloseEndsAWaitingDequeue) {
    CompletionPort port;
    port.Open();
    DequeueResult result = DequeueResult::Packet;
    std::thread waiter([&] {
        CompletionPacket packet;
        result = port.Dequeue(packet, -1);
    });
    // Close may run before the waiter reaches Dequeue; the waiter sees Closed either way.
    port.Close();
    waiter.join();
    EXPECT_EQ(result, DequeueResult::Closed);
}

}  // namespace
}  // namespace varnock::concurrency

/*
 * Checks Event, a signal that threads wait on with a timeout in milliseconds, where -1 means no
 * limit. An auto-reset event lets one wait through per Set and then clears itself, while a
 * manual-reset event stays set until Reset. Wait fails and Set returns false on an event that is
 * not open, and Close wakes the threads still waiting.
 */
#include "concurrency/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace varnock::concurrency {
namespace {

TEST(EventTest, AutoResetLetsOneWaitThroughPerSet) {
    Event event;
    event.Open(EventReset::Auto, false);
    // Neither a zero nor a 10 ms wait passes an unset event.
    EXPECT_EQ(event.Wait(0), WaitResult::TimedOut);
    EXPECT_EQ(event.Wait(10), WaitResult::TimedOut);
    event.Set();
    event.Set();  // folds into the first
    EXPECT_EQ(event.Wait(0), WaitResult::Signalled);
    EXPECT_EQ(event.Wait(0), WaitResult::TimedOut);

    // Opening again starts over with the new mode; an event opened set lets one wait through and
    // clears itself.
    event.Open(EventReset::Auto, true);
    EXPECT_EQ(event.Wait(-1), WaitResult::Signalled);
    EXPECT_FALSE(event.IsSet());
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
    Event event;
    event.Open(EventReset::Manual, true);
    // A manual event stays set through any number of waits.
    EXPECT_EQ(event.Wait(0), WaitResult::Signalled);
    EXPECT_EQ(event.Wait(-1), WaitResult::Signalled);
    event.Reset();
    EXPECT_EQ(event.Wait(5), WaitResult::TimedOut);
    event.Set();
    EXPECT_TRUE(event.IsSet());
}

TEST(EventTest, ClosedEventFailsWaitsAndIgnoresSet) {
    Event event;
    // Close returns true only for an open event.
    EXPECT_EQ(event.Wait(0), WaitResult::Failed) << "never opened";
    EXPECT_FALSE(event.Set());
    event.Open(EventReset::Auto, false);
    EXPECT_TRUE(event.Close());
    EXPECT_FALSE(event.Close());
    EXPECT_FALSE(event.Set());
    EXPECT_EQ(event.Wait(-1), WaitResult::Failed);
}

TEST(EventTest, SetAndCloseWakeWaitingThreads) {
    Event event;
    event.Open(EventReset::Auto, false);
    std::atomic<int> signalled{0};
    std::atomic<int> failed{0};
    // Each thread counts how its wait ended.
    std::thread first([&] { (event.Wait(-1) == WaitResult::Signalled ? signalled : failed)++; });
    std::thread second([&] { (event.Wait(-1) == WaitResult::Signalled ? signalled : failed)++; });
    event.Set();
    // Waiting until one thread is through means Set was used up before Close, so the other thread
    // can only be woken by Close.
    while (signalled.load() == 0) {
        std::this_thread::yield();
    }
    event.Close();
    first.join();
    second.join();
    EXPECT_EQ(signalled.load(), 1) << "auto-reset: one waiter per Set";
    EXPECT_EQ(failed.load(), 1) << "the other wakes when the event goes";
}

}  // namespace
}  // namespace varnock::concurrency

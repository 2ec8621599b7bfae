/*
 * Tests WaitPumping. It waits amount times MillisecondsPerUnit(unit) while pumping the installed
 * window's messages, and returns early once a stop flag is set. The clock is injected, and the
 * steady clock is used when none is given. FakeClock with AdvanceOnSleep moves its time forward on
 * each sleep, so a wait of an hour ends at once, and MemoryWindow counts the pumps.
 */
#include "download/WaitPumping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeClock.h"
#include "MemoryWindow.h"
#include "windowport/WindowPort.h"

namespace varnock::download {
namespace {

using namespace std::chrono_literals;

TEST(WaitPumpingTest, UnitsAreMillisecondsPerAmount) {
    // Units 0 to 3 give milliseconds, seconds, minutes and hours. The other values tried, 250 and
    // 4, act as their own number of milliseconds.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1},       {1, 1000},  {2, 60000},
                                                           {3, 3600000}, {250, 250}, {4, 4}};
    for (const auto& [unit, milliseconds] : cases) {
        EXPECT_EQ(MillisecondsPerUnit(unit), milliseconds) << unit;
    }
}

// However long the wait, it lasts the time asked for and keeps the window alive meanwhile.
TEST(WaitPumpingTest, WaitsTheTimeAndPumpsMeanwhile) {
    struct Case {
        std::int64_t amount;
        std::int64_t unit;
        std::chrono::milliseconds time;
    };
    for (const Case c : {Case{60, 0, 60ms}, Case{3, 1, 3s}, Case{1, 3, 1h}}) {
        testsupport::MemoryWindow window;
        // Installed so the wait has a window to pump; it is removed before the next case's window
        // goes out of scope.
        windowport::InstallWindow(&window);
        testsupport::FakeClock clock;
        clock.AdvanceOnSleep();
        const auto started = clock.Now();
        EXPECT_TRUE(WaitPumping(c.amount, c.unit, nullptr, clock.Clock()));
        windowport::InstallWindow(nullptr);
        // The fake clock must have moved exactly the asked time, no more: 3 units of 1 give 3 s,
        // and 1 unit of 3 gives one hour.
        EXPECT_EQ(clock.Now() - started, c.time) << c.amount << " " << c.unit;
        // A message at least every 15 ms of the wait.
        EXPECT_GE(window.PumpCount(), c.time / 15ms) << c.amount << " " << c.unit;
    }
}

TEST(WaitPumpingTest, WaitsOnTheSteadyClockByDefault) {
    const auto started = std::chrono::steady_clock::now();
    // 60 ms on the real steady clock, with no clock passed.
    EXPECT_TRUE(WaitPumping(60, 0));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
}

TEST(WaitPumpingTest, NoTimeAndAStopReturnAtOnce) {
    std::atomic<bool> stop{true};
    testsupport::FakeClock clock;
    clock.AdvanceOnSleep();
    const auto started = clock.Now();
    // Zero and negative amounts return at once, and a stop already set ends the wait before its
    // first sleep, so the fake clock never moves.
    EXPECT_TRUE(WaitPumping(0, 0, nullptr, clock.Clock()));
    EXPECT_TRUE(WaitPumping(-5, 1, nullptr, clock.Clock()));
    EXPECT_TRUE(WaitPumping(2, 2, &stop, clock.Clock()));
    EXPECT_EQ(clock.Now(), started);
}

// A stop raised while the wait runs ends it at the next step.
TEST(WaitPumpingTest, AStopEndsARunningWait) {
    std::atomic<bool> stop{false};
    testsupport::FakeClock clock;
    std::thread stopper([&] {
        // WaitSleepers(1) blocks until the waiting thread is inside a sleep, so the stop is raised
        // mid-wait rather than before it begins.
        ASSERT_TRUE(clock.WaitSleepers(1));
        stop = true;
    });
    const auto started = clock.Now();
    EXPECT_TRUE(WaitPumping(1, 3, &stop, clock.Clock()));
    stopper.join();
    EXPECT_LT(clock.Now() - started, 1h);
}

}  // namespace
}  // namespace varnock::download

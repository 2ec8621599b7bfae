#include "download/WaitPumping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MemoryWindow.h"
#include "windowport/WindowPort.h"

namespace varnock::download {
namespace {

using Clock = std::chrono::steady_clock;

TEST(WaitPumpingTest, UnitsAreMillisecondsPerAmount) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1},       {1, 1000},  {2, 60000},
                                                           {3, 3600000}, {250, 250}, {4, 4}};
    for (const auto& [unit, milliseconds] : cases) {
        EXPECT_EQ(MillisecondsPerUnit(unit), milliseconds) << unit;
    }
}

TEST(WaitPumpingTest, WaitsTheTimeAndPumpsMeanwhile) {
    testsupport::MemoryWindow window;
    windowport::InstallWindow(&window);
    const auto started = Clock::now();
    EXPECT_TRUE(WaitPumping(60, 0));
    const auto waited = Clock::now() - started;
    windowport::InstallWindow(nullptr);
    EXPECT_GE(waited, std::chrono::milliseconds(60));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_GE(window.PumpCount(), 2);
}

TEST(WaitPumpingTest, NoTimeAndAStopReturnAtOnce) {
    std::atomic<bool> stop{true};
    const auto started = Clock::now();
    EXPECT_TRUE(WaitPumping());
    EXPECT_TRUE(WaitPumping(-5, 1));
    EXPECT_TRUE(WaitPumping(2, 2, &stop));
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace varnock::download

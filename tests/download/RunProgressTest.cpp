/*
 * Tests RunProgress, the shared record that download workers update per row and the window samples
 * with a time in milliseconds. Workers call RowStarted, RowBytes, RowIdle, RowFinished and
 * RowDropped. Row() gives one row's phase, bytes, speed, time left and stall time. Sample(ms)
 * gives run totals, with a speed measured over recent seconds and a time left for the whole
 * selection. Reset(rows, selected) comes first, and row indexes outside the list are ignored.
 */
#include "download/RunProgress.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace varnock::download {
namespace {

// RowBytes takes the row, its total, bytes done, bytes added by this call, and a rate. Time left
// is (total - done) / rate, rounded up: 2500 / 1000 = 2.5 gives 3. It is -1 when the rate or the
// total is 0.
TEST(RunProgressTest, RowShowsItsShareSpeedAndTimeLeft) {
    struct Case {
        const char* name;
        std::int64_t total;
        std::int64_t done;
        std::int64_t rate;
        std::int64_t secondsLeft;
    };
    const Case cases[] = {
        {"rounds the last second up", 10000, 7500, 1000, 3},
        {"exact", 10000, 6000, 2000, 2},
        {"no speed yet", 10000, 0, 0, -1},
        {"size unknown", 0, 5000, 1000, -1},
        {"resumed past the middle", 1500, 1400, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunProgress progress;
        progress.Reset(3, 3);
        progress.RowStarted(1);
        progress.RowBytes(1, c.total, c.done, c.done, c.rate);
        // The row is Running after RowStarted, and carries the total, done and rate as given.
        const RowProgress row = progress.Row(1);
        EXPECT_EQ(row.phase, RowPhase::Running);
        EXPECT_EQ(row.done, c.done);
        EXPECT_EQ(row.total, c.total);
        EXPECT_EQ(row.bytesPerSecond, c.rate);
        EXPECT_EQ(row.secondsLeft, c.secondsLeft);
        // The other rows are untouched.
        EXPECT_EQ(progress.Row(0).phase, RowPhase::Waiting);
        EXPECT_EQ(progress.Row(2).done, 0);
    }
}

TEST(RunProgressTest, RowsAreCountedByWhereTheyStand) {
    using Step = std::function<void(RunProgress&)>;
    // Applies the steps to a fresh record of 4 rows with 3 selected, then checks the counts from
    // Sample.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int running;
        int done;
        int failed;
    };
    const Step start0 = [](RunProgress& p) { p.RowStarted(0); };
    const Step start1 = [](RunProgress& p) { p.RowStarted(1); };
    const Step ok0 = [](RunProgress& p) { p.RowFinished(0, true); };
    const Step fail0 = [](RunProgress& p) { p.RowFinished(0, false); };
    const Step fail1 = [](RunProgress& p) { p.RowFinished(1, false); };
    const Step drop0 = [](RunProgress& p) { p.RowDropped(0); };
    const Step outside = [](RunProgress& p) {
        p.RowStarted(7);
        // Indexes 7 and -1 are outside the four rows and change nothing.
        p.RowFinished(-1, true);
    };
    const Case cases[] = {
        {"nothing yet", {}, 0, 0, 0},
        {"two running", {start0, start1}, 2, 0, 0},
        {"one done, one failed", {start0, start1, ok0, fail1}, 0, 1, 1},
        {"failed, then done in the retry pass", {start0, fail0, start0, ok0}, 0, 1, 0},
        {"failed, retried and running again", {start0, fail0, start0}, 1, 0, 0},
        {"dropped by a cancel", {start0, start1, drop0}, 1, 0, 0},
        {"rows outside the list", {outside}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunProgress progress;
        progress.Reset(4, 3);
        for (const Step& step : c.steps) {
            step(progress);
        }
        const RunTotals totals = progress.Sample(0);
        // selected comes from Reset's second argument, whatever the steps do.
        EXPECT_EQ(totals.selected, 3);
        EXPECT_EQ(totals.running, c.running);
        EXPECT_EQ(totals.done, c.done);
        EXPECT_EQ(totals.failed, c.failed);
    }
}

// Speed is bytes over recent sampled seconds, not the row's own rate argument, which is 0 here.
TEST(RunProgressTest, SpeedIsMeasuredOverTheLastSeconds) {
    RunProgress progress;
    progress.Reset(1, 1);
    progress.RowStarted(0);
    EXPECT_EQ(progress.Sample(0).bytesPerSecond, 0);
    // A burst at the start...
    progress.RowBytes(0, 100'000'000, 50'000'000, 50'000'000, 0);
    // ...too soon after the first sample to tell a speed.
    EXPECT_EQ(progress.Sample(100).bytesPerSecond, 0);
    // 50 MB that arrived before the 1000 ms sample gives 50'000'000 bytes a second.
    EXPECT_EQ(progress.Sample(1000).bytesPerSecond, 50'000'000);
    // Then 1 MB a second for ten seconds: the burst leaves the window.
    std::int64_t done = 50'000'000;
    // Ten one-second samples each add 1 MB. At 11000 ms the span from 1000 ms holds only those 10
    // MB, giving 1 MB a second, so the burst no longer counts.
    RunTotals totals;
    for (std::int64_t ms = 2000; ms <= 11000; ms += 1000) {
        done += 1'000'000;
        progress.RowBytes(0, 100'000'000, done, 1'000'000, 0);
        totals = progress.Sample(ms);
    }
    EXPECT_EQ(totals.bytes, 60'000'000);
    EXPECT_EQ(totals.bytesPerSecond, 1'000'000);
    // 100 MB - 60 MB = 40 MB left at 1 MB a second gives 40 s.
    EXPECT_EQ(totals.secondsLeft, 40);
    // A stall brings the speed down to nothing and the time left to unknown.
    totals = progress.Sample(20000);
    // With 9 s and no bytes, the speed falls to 0 and time left becomes unknown.
    EXPECT_EQ(totals.bytesPerSecond, 0);
    EXPECT_EQ(totals.secondsLeft, -1);
}

// Time left adds the bytes left in started rows to the rows not yet started, each counted at the
// 10 MB size of the started rows.
TEST(RunProgressTest, TimeLeftCountsRowsNotStartedAtTheAverageSize) {
    struct Case {
        const char* name;
        int selected;
        bool secondDone;
        std::int64_t secondsLeft;
    };
    const Case cases[] = {
        // Row 0 has 6 MB to go, row 1 is done (10 MB); two rows to come at 10 MB each.
        {"two rows to come", 4, true, 26},
        // Row 1 still running (4 MB to go); nothing else to come.
        {"every row started", 2, false, 10},
        // Nothing selected that is not finished.
        {"nothing left", 0, true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunProgress progress;
        progress.Reset(4, c.selected);
        progress.Sample(0);
        progress.RowStarted(0);
        progress.RowStarted(1);
        progress.RowBytes(0, 10'000'000, 4'000'000, 4'000'000, 0);
        progress.RowBytes(1, 10'000'000, 6'000'000, 6'000'000, 0);
        if (c.secondDone) {
            progress.RowBytes(1, 10'000'000, 10'000'000, 4'000'000, 0);
            progress.RowFinished(1, true);
        }
        const RunTotals totals = progress.Sample(c.secondDone ? 14000 : 10000);
        // Case one: 14 MB in 14 s gives 1 MB/s, and 6 MB + 2 × 10 MB = 26 MB gives 26 s. Case two:
        // 10 MB in 10 s, and 6 + 4 MB left gives 10 s. Case three: with nothing selected, only row
        // 0's 6 MB counts.
        EXPECT_EQ(totals.bytesPerSecond, 1'000'000);
        EXPECT_EQ(totals.secondsLeft, c.secondsLeft);
    }
}

TEST(RunProgressTest, TimeLeftIsUnknownUntilASizeIsKnown) {
    RunProgress progress;
    progress.Reset(2, 2);
    progress.Sample(0);
    progress.RowStarted(0);
    progress.RowBytes(0, 0, 1'000'000, 1'000'000, 0);
    // A row of unknown total makes the run's time left unknown too.
    EXPECT_EQ(progress.Sample(1000).secondsLeft, -1);
    progress.Reset(0, 0);
    // With no rows at all the time left is 0, not unknown.
    EXPECT_EQ(progress.Sample(2000).secondsLeft, 0);
}

// RowIdle(row, ms, limit) marks a row stalled when ms reaches 5000, or half the limit in seconds
// if that is shorter. For limit 2, 1000 ms is enough and 999 ms is not.
TEST(RunProgressTest, ARowWithoutBytesForLongCountsAsStalledUntilBytesCome) {
    using Step = std::function<void(RunProgress&)>;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::int64_t stalledMs;
    };
    const Step bytes = [](RunProgress& p) { p.RowBytes(0, 10000, 5000, 100, 1000); };
    const auto idle = [](std::int64_t ms, int limit) {
        return Step([ms, limit](RunProgress& p) { p.RowIdle(0, ms, limit); });
    };
    // Bytes arriving, a shorter idle time (a new attempt) or a finish all clear the stall.
    const Case cases[] = {
        {"a short pause", {bytes, idle(4999, 60)}, 0},
        {"five seconds", {bytes, idle(5000, 60)}, 5000},
        {"half a short stall limit", {bytes, idle(1000, 2)}, 1000},
        {"below half a short stall limit", {bytes, idle(999, 2)}, 0},
        {"bytes again", {idle(7000, 60), bytes}, 0},
        {"a new attempt begins", {idle(7000, 60), idle(200, 60)}, 0},
        {"finished", {idle(7000, 60), [](RunProgress& p) { p.RowFinished(0, false); }}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunProgress progress;
        progress.Reset(2, 2);
        progress.RowStarted(0);
        progress.RowStarted(1);
        for (const Step& step : c.steps) {
            step(progress);
        }
        const RowProgress row = progress.Row(0);
        EXPECT_EQ(row.stalledMs, c.stalledMs);
        if (c.stalledMs > 0) {
            // No speed, so no time left either.
            EXPECT_EQ(row.bytesPerSecond, 0);
            EXPECT_EQ(row.secondsLeft, -1);
        }
        // Sample counts stalled rows; row 1 is never idled and never stalls.
        EXPECT_EQ(progress.Sample(0).stalled, c.stalledMs > 0 ? 1 : 0);
        EXPECT_EQ(progress.Row(1).stalledMs, 0);
    }
}

// Twenty threads each add 1000 blocks of 512 bytes while the main thread samples. The sampled byte
// total must never fall, and must end at 20 × 1000 × 512 = 10'240'000.
TEST(RunProgressTest, RecordersOnManyThreadsLoseNoByte) {
    RunProgress progress;
    progress.Reset(20, 20);
    std::vector<std::thread> threads;
    for (int row = 0; row < 20; ++row) {
        threads.emplace_back([&progress, row] {
            progress.RowStarted(row);
            for (int block = 1; block <= 1000; ++block) {
                progress.RowBytes(row, 1000 * 512, block * 512, 512, 1);
            }
            progress.RowFinished(row, true);
        });
    }
    std::int64_t lastBytes = 0;
    for (int ms = 0; ms < 50; ++ms) {
        const RunTotals totals = progress.Sample(ms);
        EXPECT_GE(totals.bytes, lastBytes);
        lastBytes = totals.bytes;
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const RunTotals totals = progress.Sample(100);
    // After all threads join, every byte and every finished row is counted.
    EXPECT_EQ(totals.bytes, 20 * 1000 * 512);
    EXPECT_EQ(totals.done, 20);
    EXPECT_EQ(progress.Row(19).done, 1000 * 512);
}

}  // namespace
}  // namespace varnock::download

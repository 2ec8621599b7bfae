#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

namespace varnock::download {

// Where one row of a run stands.
enum class RowPhase : int { Waiting, Running, Done, Failed };

struct RowProgress {
    RowPhase phase = RowPhase::Waiting;
    std::int64_t done = 0;   // bytes of the file received, resumed ones included
    std::int64_t total = 0;  // expected size of the file; 0 while unknown
    std::int64_t bytesPerSecond = 0;
    std::int64_t secondsLeft = -1;  // -1: unknown
    // Milliseconds without a byte of a running row that counts as stalled; 0: not stalled.
    std::int64_t stalledMs = 0;
};

struct RunTotals {
    int selected = 0;
    int running = 0;
    int done = 0;
    int failed = 0;
    int stalled = 0;                  // running rows that get no byte
    std::int64_t bytes = 0;           // received by this run
    std::int64_t bytesPerSecond = 0;  // over the last few seconds
    std::int64_t secondsLeft = -1;    // -1: unknown
};

// The numbers of a download run, per row and in all. The transfer side records them with
// relaxed atomic stores and adds only, after every block, so a download never waits for the
// window; the window reads them on a timer, as often as it wants to repaint and no more.
//
// Threading: Reset on the reading thread while nothing records; the Row* recorders on any
// thread; Row and Sample on the one reading thread (Sample keeps the speed window).
class RunProgress {
public:
    RunProgress();
    ~RunProgress();
    RunProgress(const RunProgress&) = delete;
    RunProgress& operator=(const RunProgress&) = delete;

    // A new run over rows list rows, selected of them checked. Forgets the last run.
    void Reset(int rows, int selected);

    // Recorders. A row outside the run's list (appended after it began) is not counted.
    void RowStarted(int row);
    // From the transfer's progress routine: total and done as the routine gives them, newBytes
    // written since the last call, rate = the transfer's average so far.
    // Bytes end a stall.
    void RowBytes(int row, std::int64_t total, std::int64_t done, std::int64_t newBytes,
                  std::int64_t bytesPerSecond);
    // From the transfer's idle routine: the row has had no byte for idleMs; it counts as
    // stalled from kStalledAfterMs on, or half the stall limit when that is shorter. A new
    // attempt's first report (below the mark) ends the stall.
    void RowIdle(int row, std::int64_t idleMs, int stallLimitSeconds);
    void RowFinished(int row, bool ok);
    // The row will not be downloaded in this run after all (cancelled, or already there).
    void RowDropped(int row);

    RowProgress Row(int row) const;
    // The run's totals at nowMs (a steady clock in milliseconds), the speed measured over the
    // samples of the last kSpeedWindowMs.
    RunTotals Sample(std::int64_t nowMs);

    static constexpr std::int64_t kSpeedWindowMs = 5000;
    static constexpr std::int64_t kStalledAfterMs = 5000;

private:
    struct Slot {
        std::atomic<int> phase{0};
        std::atomic<std::int64_t> done{0};
        std::atomic<std::int64_t> total{0};
        std::atomic<std::int64_t> rate{0};
        std::atomic<std::int64_t> stalledMs{0};
    };
    struct Point {
        std::int64_t ms;
        std::int64_t bytes;
    };

    Slot* SlotOf(int row) const;
    void SetPhase(int row, RowPhase phase);

    std::unique_ptr<Slot[]> m_slots;
    int m_rows = 0;
    std::atomic<int> m_selected{0};
    std::atomic<std::int64_t> m_bytes{0};
    std::deque<Point> m_points;
};

}  // namespace varnock::download

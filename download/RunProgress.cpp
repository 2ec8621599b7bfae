/*
 * Keeps per-row progress in atomic slots that workers write and the window reads through Row and
 * Sample. Reset replaces the slot array and clears the speed samples without a lock, so no other
 * call may overlap it. Sample keeps a queue of (time, total bytes) points covering kSpeedWindowMs
 * for the run's speed. From that speed it estimates the time left for the whole run.
 */
#include "download/RunProgress.h"

#include <algorithm>

namespace varnock::download {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Fewer milliseconds between the oldest and the newest sample give no speed: one block more or
// less would swing it wildly.
constexpr std::int64_t kShortestSpan = 250;

// Rounds up: 1001 bytes at 1000 bytes per second gives 2 seconds; -1 when there is no speed.
std::int64_t SecondsFor(std::int64_t bytes, std::int64_t bytesPerSecond) {
    if (bytesPerSecond <= 0) {
        return -1;
    }
    return (std::max<std::int64_t>(bytes, 0) + bytesPerSecond - 1) / bytesPerSecond;
}

}  // namespace

RunProgress::RunProgress() = default;
RunProgress::~RunProgress() = default;

void RunProgress::Reset(int rows, int selected) {
    // A negative count gives an empty array, so SlotOf then rejects every row.
    rows = std::max(rows, 0);
    m_slots = std::make_unique<Slot[]>(static_cast<std::size_t>(rows));
    m_rows = rows;
    m_selected.store(selected, kRelaxed);
    m_bytes.store(0, kRelaxed);
    m_points.clear();
}

RunProgress::Slot* RunProgress::SlotOf(int row) const {
    if (row < 0 || row >= m_rows) {
        return nullptr;
    }
    return &m_slots[static_cast<std::size_t>(row)];
}

void RunProgress::SetPhase(int row, RowPhase phase) {
    if (Slot* slot = SlotOf(row)) {
        slot->phase.store(static_cast<int>(phase), kRelaxed);
    }
}

void RunProgress::RowStarted(int row) {
    if (Slot* slot = SlotOf(row)) {
        slot->rate.store(0, kRelaxed);
        slot->stalledMs.store(0, kRelaxed);
        slot->phase.store(static_cast<int>(RowPhase::Running), kRelaxed);
    }
}

void RunProgress::RowBytes(int row, std::int64_t total, std::int64_t done, std::int64_t newBytes,
                           std::int64_t bytesPerSecond) {
    // The run's total counts the bytes even when the row is out of range.
    m_bytes.fetch_add(newBytes, kRelaxed);
    if (Slot* slot = SlotOf(row)) {
        slot->done.store(done, kRelaxed);
        slot->total.store(total, kRelaxed);
        slot->rate.store(bytesPerSecond, kRelaxed);
        // Only fresh bytes clear a stall; RowIdle sets it.
        if (newBytes > 0) {
            slot->stalledMs.store(0, kRelaxed);
        }
    }
}

void RunProgress::RowIdle(int row, std::int64_t idleMs, int stallLimitSeconds) {
    if (Slot* slot = SlotOf(row)) {
        // Stalled from half the stall limit, capped at kStalledAfterMs: a 10 s limit gives 5000 ms
        // unless the cap is lower. A limit of 0 or below counts as 1 s, giving 500 ms.
        const std::int64_t mark = std::min<std::int64_t>(
            kStalledAfterMs, std::max(stallLimitSeconds, 1) * std::int64_t{500});
        slot->stalledMs.store(idleMs >= mark ? idleMs : 0, kRelaxed);
    }
}

void RunProgress::RowFinished(int row, bool ok) {
    SetPhase(row, ok ? RowPhase::Done : RowPhase::Failed);
}

void RunProgress::RowDropped(int row) {
    SetPhase(row, RowPhase::Waiting);
}

RowProgress RunProgress::Row(int row) const {
    RowProgress progress;
    const Slot* slot = SlotOf(row);
    if (slot == nullptr) {
        return progress;
    }
    progress.phase = static_cast<RowPhase>(slot->phase.load(kRelaxed));
    progress.done = slot->done.load(kRelaxed);
    progress.total = slot->total.load(kRelaxed);
    // Speed, stall and time left apply only to running rows; a stalled row shows speed 0 and so
    // secondsLeft -1.
    if (progress.phase == RowPhase::Running) {
        progress.stalledMs = slot->stalledMs.load(kRelaxed);
        progress.bytesPerSecond = progress.stalledMs > 0 ? 0 : slot->rate.load(kRelaxed);
        if (progress.total > 0) {
            progress.secondsLeft =
                SecondsFor(progress.total - progress.done, progress.bytesPerSecond);
        }
    }
    return progress;
}

RunTotals RunProgress::Sample(std::int64_t nowMs) {
    RunTotals totals;
    totals.selected = m_selected.load(kRelaxed);
    totals.bytes = m_bytes.load(kRelaxed);

    // What is still to come: the rest of every row that started, and for the rows not started
    // yet the average size of the files whose size is known.
    std::int64_t rest = 0;
    std::int64_t knownSizes = 0;
    int known = 0;
    for (int row = 0; row < m_rows; ++row) {
        const RowProgress progress = Row(row);
        if (progress.total > 0) {
            knownSizes += progress.total;
            ++known;
        }
        if (progress.phase == RowPhase::Done) {
            ++totals.done;
        } else if (progress.phase != RowPhase::Waiting) {
            // Any phase other than Waiting, Done or Running counts as failed, and its remaining
            // bytes still count as work to come.
            ++(progress.phase == RowPhase::Running ? totals.running : totals.failed);
            totals.stalled += progress.stalledMs > 0 ? 1 : 0;
            if (progress.total > 0) {
                rest += std::max<std::int64_t>(progress.total - progress.done, 0);
            }
        }
    }
    // Rows counted in no phase are taken as not started: 5 selected, 1 done, 2 running gives 2.
    const int notStarted =
        std::max(0, totals.selected - totals.done - totals.failed - totals.running);

    m_points.push_back({nowMs, totals.bytes});
    // The oldest point is kept only while the next one is still inside the window, so the span
    // reaches back to the window's edge.
    while (m_points.size() > 1 && m_points[1].ms <= nowMs - kSpeedWindowMs) {
        m_points.pop_front();
    }
    const Point& oldest = m_points.front();
    const std::int64_t span = nowMs - oldest.ms;
    if (span >= kShortestSpan) {
        // For example, 3,000,000 bytes over 1500 ms gives 2,000,000 bytes per second.
        totals.bytesPerSecond = (totals.bytes - oldest.bytes) * 1000 / span;
    }
    // Rows still waiting with no known size anywhere leave secondsLeft unset rather than guessed.
    const bool sizesKnown = notStarted == 0 || known > 0;
    if (sizesKnown && totals.running + totals.failed + notStarted > 0) {
        if (known > 0) {
            // Known sizes of 300 MB over 3 rows and 2 rows not started add 200 MB.
            rest += notStarted * (knownSizes / known);
        }
        totals.secondsLeft = SecondsFor(rest, totals.bytesPerSecond);
    } else if (totals.running + totals.failed + notStarted == 0) {
        totals.secondsLeft = 0;
    }
    return totals;
}

}  // namespace varnock::download

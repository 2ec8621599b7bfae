#include "download/WaitPumping.h"

#include <algorithm>
#include <chrono>

#include "windowport/WindowPort.h"

namespace varnock::download {

std::int64_t MillisecondsPerUnit(std::int64_t unit) {
    switch (unit) {
        case 0:
            return 1;
        case 1:
            return 1000;
        case 2:
            return 60000;
        case 3:
            return 3600000;
        default:
            return unit;
    }
}

bool WaitPumping(std::int64_t amount, std::int64_t unit, const std::atomic<bool>* stop,
                 const siteapi::PacerClock& clock) {
    using Clock = std::chrono::steady_clock;
    const auto now = [&clock] { return clock.Now(); };
    // In floating point, as a product of two large amounts must not wrap.
    const double total =
        static_cast<double>(amount) * static_cast<double>(MillisecondsPerUnit(unit));
    if (!(total >= 1.0)) {
        return true;
    }
    const auto due = total > 1e15
                         ? Clock::time_point::max()
                         : now() + std::chrono::milliseconds(static_cast<std::int64_t>(total));
    // Messages are handled in steps short enough that the window never looks hung.
    constexpr auto kStep = std::chrono::milliseconds(15);
    for (;;) {
        windowport::PumpMessages();
        const auto at = now();
        if (at >= due || (stop != nullptr && stop->load())) {
            return true;
        }
        const auto next = at + std::min<Clock::duration>(kStep, due - at);
        clock.SleepUntil(next);
    }
}

}  // namespace varnock::download

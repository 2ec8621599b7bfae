#pragma once

#include <atomic>
#include <cstdint>

#include "siteapi/RequestPacer.h"

namespace varnock::download {

// Waits amount units while handling the calling thread's window messages, so that a wait on the
// window thread keeps the window alive; on other threads it simply sleeps. Units: 0 ms, 1 s,
// 2 min, 3 h; any other unit is that many milliseconds. A wait of no time (no amount, or a unit
// or amount below 1) returns at once. Ends early when stop becomes true. Always true.
// The wait is measured on clock; empty members: the steady clock.
bool WaitPumping(std::int64_t amount = 0, std::int64_t unit = 0,
                 const std::atomic<bool>* stop = nullptr, const siteapi::PacerClock& clock = {});

// The milliseconds a unit stands for.
std::int64_t MillisecondsPerUnit(std::int64_t unit);

}  // namespace varnock::download

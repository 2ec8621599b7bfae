#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

#include "siteapi/RequestPacer.h"

namespace varnock::testsupport {

// Time for a RequestPacer, a wait or a transfer that moves only when the test moves it.
class FakeClock {
public:
    using TimePoint = siteapi::PacerClock::TimePoint;

    siteapi::PacerClock Clock() {
        return {[this] { return Now(); }, [this](TimePoint until) { Sleep(until); }};
    }
    TimePoint Now() const {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void Advance(std::chrono::milliseconds by) {
        std::lock_guard lock(m_mutex);
        m_now += by;
        m_sleepers.clear();
        m_changed.notify_all();
    }
    // From now on a sleep moves the time to its end at once, as if the sleeper were alone.
    void AdvanceOnSleep() {
        std::lock_guard lock(m_mutex);
        m_advanceOnSleep = true;
    }
    // Waits until count threads sleep past the time as it is now; false after 30 s.
    bool WaitSleepers(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return m_sleepers.size() >= count; });
    }

private:
    void Sleep(TimePoint until) {
        std::unique_lock lock(m_mutex);
        if (m_advanceOnSleep) {
            m_now = std::max(m_now, until);
            return;
        }
        if (m_now < until) {
            m_sleepers.insert(std::this_thread::get_id());
            m_changed.notify_all();
        }
        // Short, so that a stop or a new cool-down is seen soon: the pacer looks again.
        m_changed.wait_for(lock, std::chrono::milliseconds(2), [&] { return m_now >= until; });
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    TimePoint m_now = TimePoint{} + std::chrono::hours(1);
    std::set<std::thread::id> m_sleepers;
    bool m_advanceOnSleep = false;
};

}  // namespace varnock::testsupport

#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace varnock::concurrency {

enum class EventReset { Auto, Manual };

enum class WaitResult { Signalled, TimedOut, Failed };

// A signal that threads wait on, with the two reset kinds of the pool's events: an auto-reset
// event lets one waiter through per Set and clears itself, a manual-reset event stays set until
// Reset. Unlike a raw handle it lives as long as its owner; Open and Close stand for creating and
// closing the handle. A closed event ignores Set and fails every wait at once, which also wakes
// the threads that were waiting on it, so nobody sleeps on an event that is gone.
//
// Threading: every operation may be called from any thread.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // (Re)opens the event; an open event is reinitialised.
    void Open(EventReset reset, bool initiallySet);
    // True when this call closed it, false when it was closed already.
    bool Close();
    bool IsOpen() const;

    // False when the event is closed.
    bool Set();
    bool Reset();
    bool IsSet() const;

    // timeoutMs below 0 waits without limit; 0 only tests (and takes an auto-reset signal).
    WaitResult Wait(int timeoutMs);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // Written under m_mutex; read without it on the fast paths of Set and of waits on an open
    // manual-reset event, which is how the pool's gate is passed once per work item.
    std::atomic<bool> m_signalled{false};
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_manual{false};
};

}  // namespace varnock::concurrency

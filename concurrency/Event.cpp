/*
 * A signal built from a mutex, a condition variable and three atomic flags (open, signalled,
 * manual). Every change to a flag happens under the mutex and notifies the condition variable, so
 * a waiter on the slow path looks at the flags again after each wake. Set and waits on a set
 * manual-reset event read the atomics without the lock. Open must come before Set or Wait has any
 * effect; Close makes every wait fail.
 */
#include "concurrency/Event.h"

#include <chrono>

namespace varnock::concurrency {

void Event::Open(EventReset reset, bool initiallySet) {
    std::lock_guard lock(m_mutex);
    m_manual.store(reset == EventReset::Manual);
    m_signalled.store(initiallySet);
    m_open.store(true);
    // Wakes current waiters so they check the new state; a waiter that still sees the event closed
    // returns Failed.
    m_changed.notify_all();
}

bool Event::Close() {
    std::lock_guard lock(m_mutex);
    if (!m_open.load()) {
        return false;
    }
    m_open.store(false);
    // Clearing the signal keeps IsSet false and the fast paths shut until the event is opened
    // again.
    m_signalled.store(false);
    m_changed.notify_all();
    return true;
}

bool Event::IsOpen() const {
    return m_open.load();
}

bool Event::Set() {
    // Setting a set event changes nothing, so the lock can be skipped; this keeps one signal per
    // finished work item cheap when nobody consumes them.
    if (m_signalled.load(std::memory_order_acquire) && m_open.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard lock(m_mutex);
    if (!m_open.load()) {
        return false;
    }
    m_signalled.store(true);
    // A manual-reset signal lets every waiter through, so all are woken; an auto-reset signal lets
    // only one through, so waking more would only send the rest back to sleep.
    if (m_manual.load()) {
        m_changed.notify_all();
    } else {
        m_changed.notify_one();
    }
    return true;
}

bool Event::Reset() {
    std::lock_guard lock(m_mutex);
    if (!m_open.load()) {
        return false;
    }
    m_signalled.store(false);
    return true;
}

bool Event::IsSet() const {
    return m_open.load() && m_signalled.load();
}

WaitResult Event::Wait(int timeoutMs) {
    // Only a manual-reset event can skip the lock: an auto-reset signal must be cleared under the
    // mutex so that just one waiter takes it.
    if (m_manual.load(std::memory_order_acquire) && m_signalled.load(std::memory_order_acquire) &&
        m_open.load(std::memory_order_acquire)) {
        return WaitResult::Signalled;
    }
    std::unique_lock lock(m_mutex);
    // The deadline is fixed once, so spurious wakes do not stretch the wait; it is unused when
    // timeoutMs is negative.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!m_open.load()) {
            return WaitResult::Failed;
        }
        if (m_signalled.load()) {
            if (!m_manual.load()) {
                // An auto-reset event is consumed by the waiter that saw it, so the next waiter
                // blocks until another Set.
                m_signalled.store(false);
            }
            return WaitResult::Signalled;
        }
        if (timeoutMs == 0) {
            return WaitResult::TimedOut;
        }
        if (timeoutMs < 0) {
            m_changed.wait(lock);
        } else if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: the signal may have come with the time-out.
            if (m_open.load() && m_signalled.load()) {
                continue;
            }
            return m_open.load() ? WaitResult::TimedOut : WaitResult::Failed;
        }
    }
}

}  // namespace varnock::concurrency

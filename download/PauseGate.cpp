#include "download/PauseGate.h"

namespace varnock::download {

// Changes state under the mutex, counts each entry into Paused and mirrors any state but Open into
// the halted flag. Waiters are woken after the lock is released. Cancelled never changes again.
void PauseGate::Set(State state) {
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Cancelled) {
            return;
        }
        if (state == State::Paused && m_state != State::Paused) {
            ++m_pauses;
        }
        m_state = state;
        m_halted.store(state != State::Open);
    }
    m_changed.notify_all();
}

void PauseGate::Pause() {
    Set(State::Paused);
}

void PauseGate::Resume() {
    Set(State::Open);
}

void PauseGate::Cancel() {
    Set(State::Cancelled);
}

PauseGate::State PauseGate::Current() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

PauseGate::State PauseGate::WaitWhilePaused(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The predicate also covers spurious wakeups; on a timeout the state may still be Paused.
    m_changed.wait_for(lock, timeout, [this] { return m_state != State::Paused; });
    return m_state;
}

}  // namespace varnock::download

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace varnock::download {

// Pause, resume and cancel of one download run. A pause closes the running transfers (their
// stop flag is Halted) rather than holding their connections open: a server drops a connection
// that stays silent for long, while a transfer that ends keeps its temporary file and the next
// attempt continues it with a range request. So a pause of any length loses no byte.
//
// Threading: any thread. The transfers only read Halted; waiting takes the lock.
class PauseGate {
public:
    enum class State { Open, Paused, Cancelled };

    void Pause();
    void Resume();
    // For good: a cancelled gate stays cancelled, and Resume does not open it.
    void Cancel();

    State Current() const;
    bool IsPaused() const { return Current() == State::Paused; }
    bool IsCancelled() const { return Current() == State::Cancelled; }
    // How many times the gate was paused: a change tells that a pause came meanwhile, even one
    // that is already over.
    int Pauses() const { return m_pauses.load(); }
    // True while paused or cancelled: the stop flag to hand to a transfer.
    const std::atomic<bool>* Halted() const { return &m_halted; }

    // Waits while the gate is paused, at most timeout; returns the state then. A caller that must
    // keep handling messages waits in short steps.
    State WaitWhilePaused(std::chrono::milliseconds timeout);

private:
    void Set(State state);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Open;
    std::atomic<bool> m_halted{false};
    std::atomic<int> m_pauses{0};
};

}  // namespace varnock::download

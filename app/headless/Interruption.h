#pragma once

#include <atomic>
#include <initializer_list>

namespace varnock::app::headless {

// A descriptor to wake a wait with: Notify is safe from any thread and from a signal handler,
// and leaves it readable until the object goes.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void Notify() const noexcept;
    int Fd() const noexcept { return m_fd; }

private:
    int m_fd = -1;
};

// A stop asked by a signal. The handler only raises it; every wait of the run sees it at once
// through a descriptor that stays readable from then on, so nothing has to look again and again.
class Interruption {
public:
    // Safe in a signal handler. The first signal names the exit status; a later one changes
    // nothing.
    void Raise(int signal) noexcept;
    bool Raised() const noexcept { return m_raised.load(); }
    // The signal that raised it, 0 when none did.
    int Signal() const noexcept { return m_signal.load(); }
    // Readable once raised.
    int Fd() const noexcept { return m_wake.Fd(); }

private:
    std::atomic<bool> m_raised{false};
    std::atomic<int> m_signal{0};
    Wakeup m_wake;
};

// Waits until one of fds is readable or timeoutMs passes (negative: no limit). A -1 among fds
// (a descriptor that could not be made) shortens the wait to 50 ms.
void WaitReadable(std::initializer_list<int> fds, int timeoutMs);

}  // namespace varnock::app::headless

#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace varnock::download {

// A started thread that can be waited for; one that nobody waits for is detached when its handle
// goes.
class ThreadHandle {
public:
    ThreadHandle() = default;
    ~ThreadHandle();
    ThreadHandle(ThreadHandle&& other) noexcept;
    ThreadHandle& operator=(ThreadHandle&& other) noexcept;
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;

    bool IsValid() const { return m_thread != nullptr; }
    // Waits for the thread's end, at most timeoutMs (below 0: without limit), handling the
    // calling thread's window messages every 15 ms when pumpMessages. True when it ended; the
    // handle is then empty.
    bool Wait(int timeoutMs = -1, bool pumpMessages = false);

private:
    friend bool StartThread(std::function<void()>, ThreadHandle*, std::size_t, bool, int, bool);

public:
    // Shared with the thread itself, which may outlive its handle.
    struct Thread;

private:
    std::shared_ptr<Thread> m_thread;
};

// The stack a thread gets for a requested size: 0 is the system default; otherwise at least
// 8192 bytes (and what the system allows at least), rounded down to whole 4096-byte pages.
std::size_t ThreadStackSize(std::size_t requested);

// Starts entry on a new thread. With waitForEnd it waits (see ThreadHandle::Wait) and returns
// true only when the thread ended; a thread still running after the time-out goes to handle, or
// is detached. Without waitForEnd the thread goes to handle when one is given and is detached
// otherwise. False when the thread cannot be created; handle is then empty.
bool StartThread(std::function<void()> entry, ThreadHandle* handle = nullptr,
                 std::size_t stackSize = 0, bool waitForEnd = false, int timeoutMs = -1,
                 bool pumpMessages = false);

}  // namespace varnock::download

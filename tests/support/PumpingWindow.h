#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "MemoryWindow.h"

namespace varnock::testsupport {

// The in-memory window with blocking threading: a call from any thread but the owning (window)
// thread is handed to the owning thread and carried out there only while that thread pumps; the
// caller blocks until it is done. Calls from the owning thread run inline. So a window thread
// that waits without pumping while a worker writes to the window deadlocks here, as with any
// window that makes its callers wait, instead of the test passing by luck. QueuedWindow has the
// program's own threading, where no caller waits.
//
// Close makes the window go away as a destroyed window does: calls waiting on it are dropped
// and every later call does nothing and gives an empty result. The destructor closes it and
// uninstalls it if it is the installed window.
//
// The test-side readers of MemoryWindow (LogLines, ...) read the store directly from any thread.
class PumpingWindow : public MemoryWindow {
public:
    // Owned by the constructing thread.
    PumpingWindow();
    ~PumpingWindow() override;
    PumpingWindow(const PumpingWindow&) = delete;
    PumpingWindow& operator=(const PumpingWindow&) = delete;

    void AdoptCurrentThread();
    bool OnOwnerThread() const;
    void Close();

    void AppendLog(std::string_view text) override;
    void SetClipboardText(std::string_view text) override;
    int RowCount() override;
    std::string CellText(int row, int column) override;
    void SetCellText(int row, int column, std::string_view text) override;
    bool IsRowChecked(int row) override;
    void SetRowChecked(int row, bool checked) override;
    void SetControlEnabled(std::string_view control, bool enabled) override;
    std::string ControlText(std::string_view control) override;
    void SetControlText(std::string_view control, std::string_view text) override;
    // On the owning thread: carries out the calls that were waiting when it began (calls that
    // arrive meanwhile wait for the next pump) and counts one pump. Elsewhere: nothing is
    // pending for that thread, so it returns at once.
    void PumpMessages() override;

    // Runs job on the owning thread, as an event handler, and returns when it is done.
    void Invoke(const std::function<void()>& job);
    // The owning thread's message loop: pumps whenever a call arrives, until stop() is true
    // (checked at least every 20 ms and after each pump).
    void PumpUntil(const std::function<bool()>& stop);

    int PendingCalls() const;
    int CarriedCalls() const;
    // Blocks until at least count calls wait to be carried out; false after the limit. For a
    // window thread that has to know a worker is stuck on it before it does the next thing.
    bool WaitForPendingCalls(int count, std::chrono::milliseconds limit);

protected:
    // Hands run to the owning thread and returns at once; inline on the owning thread. Dropped
    // when the window is closed, or closes before the owning thread pumps.
    void Post(std::function<void()> run);

private:
    friend class WindowThread;

    enum class CallState { Pending, Running, Done, Dropped };
    struct Call {
        std::function<void()> run;
        CallState state = CallState::Pending;
    };
    // Shared with the callers that wait, so that a window destroyed under them frees nothing
    // they still touch.
    struct Channel {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::shared_ptr<Call>> pending;
        std::thread::id owner;
        bool closed = false;
        int carried = 0;
    };

    // True when run was carried out (inline or on the owning thread), false when dropped.
    bool Carry(std::function<void()> run);
    // As Carry, but false when the call has not ended within the limit; the call then stays
    // queued or running, so the caller must not let what it refers to go.
    bool CarryWithin(std::function<void()> run, std::chrono::milliseconds limit);
    template <typename Fn>
    auto CarryValue(Fn fn) -> decltype(fn()) {
        decltype(fn()) result{};
        Carry([&] { result = fn(); });
        return result;
    }

    std::shared_ptr<Channel> m_channel = std::make_shared<Channel>();
};

// A thread that owns a PumpingWindow and runs its message loop until destroyed, so that a test
// can drive the engine from a window thread the way the program's handlers do.
class WindowThread {
public:
    explicit WindowThread(PumpingWindow& window);
    // Ends the loop; the window goes back to the thread that destroys this.
    ~WindowThread();
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;

    // Runs job on the window thread and waits for it. A job that does not end within the limit
    // is a deadlock that nothing can unwind, so the program aborts with the job's name.
    void Run(const char* name, const std::function<void()>& job,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    PumpingWindow& m_window;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_adopted = false;
    bool m_quit = false;
    std::thread m_thread;
};

}  // namespace varnock::testsupport

/*
 * Binds the in-memory window to one owning thread. Every port call goes through Carry, which runs
 * it inline on the owner, or queues a Call on the shared Channel and blocks until the owner pumps
 * it or Close drops it. PumpMessages takes the whole queue under the mutex, marks it Running, then
 * runs each call outside the lock and marks it Done, waking waiters through the one condition
 * variable. PumpUntil loops over PumpMessages. WindowThread starts a thread that adopts the
 * window, runs that loop until its destructor sets quit, and then hands ownership back.
 */
#include "PumpingWindow.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace varnock::testsupport {

namespace {
// As long as a real message loop may sleep between checks of a flag nobody signals.
constexpr std::chrono::milliseconds kLoopStep(20);
}  // namespace

PumpingWindow::PumpingWindow() {
    // The constructing thread owns the window until AdoptCurrentThread moves it.
    m_channel->owner = std::this_thread::get_id();
}

PumpingWindow::~PumpingWindow() {
    // Clears the installed window only when it is this one, leaving any other installed window
    // alone.
    if (windowport::InstalledWindow() == this) {
        windowport::InstallWindow(nullptr);
    }
    Close();
}

void PumpingWindow::AdoptCurrentThread() {
    std::lock_guard lock(m_channel->mutex);
    m_channel->owner = std::this_thread::get_id();
}

bool PumpingWindow::OnOwnerThread() const {
    std::lock_guard lock(m_channel->mutex);
    return m_channel->owner == std::this_thread::get_id();
}

void PumpingWindow::Close() {
    std::lock_guard lock(m_channel->mutex);
    m_channel->closed = true;
    // Waiters wake to Dropped and return false; the Calls stay alive through the waiters'
    // shared_ptrs.
    for (const auto& call : m_channel->pending) {
        call->state = CallState::Dropped;
    }
    m_channel->pending.clear();
    m_channel->changed.notify_all();
}

bool PumpingWindow::Carry(std::function<void()> run) {
    return CarryWithin(std::move(run), std::chrono::milliseconds::max());
}

bool PumpingWindow::CarryWithin(std::function<void()> run, std::chrono::milliseconds limit) {
    // The local copy of the shared Channel keeps the mutex, queue and condition variable alive for
    // this wait even if the window is destroyed meanwhile.
    const std::shared_ptr<Channel> channel = m_channel;
    std::unique_lock lock(channel->mutex);
    if (channel->closed) {
        return false;
    }
    // On the owner, queuing would wait for a pump that only this thread could do, so the call runs
    // inline.
    if (channel->owner == std::this_thread::get_id()) {
        // Unlocked before run, because run takes this mutex again through nested carries or pumps,
        // and the mutex is not recursive.
        lock.unlock();
        run();
        return true;
    }
    auto call = std::make_shared<Call>();
    call->run = std::move(run);
    channel->pending.push_back(call);
    channel->changed.notify_all();
    const auto ended = [&] {
        return call->state == CallState::Done || call->state == CallState::Dropped;
    };
    // With no limit, this uses wait rather than wait_for, whose deadline of now() plus
    // milliseconds::max() would overflow.
    if (limit == std::chrono::milliseconds::max()) {
        channel->changed.wait(lock, ended);
    } else if (!channel->changed.wait_for(lock, limit, ended)) {
        return false;
    }
    // A call woken as Dropped gives false here, and one woken as Done gives true.
    return call->state == CallState::Done;
}

void PumpingWindow::Post(std::function<void()> run) {
    const std::shared_ptr<Channel> channel = m_channel;
    std::unique_lock lock(channel->mutex);
    if (channel->closed) {
        return;
    }
    // Unlike Carry, the poster never waits: off the owner, the Call is queued and Post returns at
    // once.
    if (channel->owner == std::this_thread::get_id()) {
        lock.unlock();
        run();
        return;
    }
    auto call = std::make_shared<Call>();
    call->run = std::move(run);
    channel->pending.push_back(std::move(call));
    channel->changed.notify_all();
}

void PumpingWindow::AppendLog(std::string_view text) {
    // Capturing text by reference holds because Carry has no limit and returns only after the call
    // ran or was dropped.
    Carry([&] { MemoryWindow::AppendLog(text); });
}

void PumpingWindow::SetClipboardText(std::string_view text) {
    Carry([&] { MemoryWindow::SetClipboardText(text); });
}

int PumpingWindow::RowCount() {
    // CarryValue starts from a value-initialised result, so a dropped call reads as 0, "" or
    // false.
    return CarryValue([&] { return MemoryWindow::RowCount(); });
}

std::string PumpingWindow::CellText(int row, int column) {
    return CarryValue([&] { return MemoryWindow::CellText(row, column); });
}

void PumpingWindow::SetCellText(int row, int column, std::string_view text) {
    Carry([&] { MemoryWindow::SetCellText(row, column, text); });
}

bool PumpingWindow::IsRowChecked(int row) {
    return CarryValue([&] { return MemoryWindow::IsRowChecked(row); });
}

void PumpingWindow::SetRowChecked(int row, bool checked) {
    Carry([&] { MemoryWindow::SetRowChecked(row, checked); });
}

void PumpingWindow::SetControlEnabled(std::string_view control, bool enabled) {
    Carry([&] { MemoryWindow::SetControlEnabled(control, enabled); });
}

std::string PumpingWindow::ControlText(std::string_view control) {
    return CarryValue([&] { return MemoryWindow::ControlText(control); });
}

void PumpingWindow::SetControlText(std::string_view control, std::string_view text) {
    Carry([&] { MemoryWindow::SetControlText(control, text); });
}

void PumpingWindow::PumpMessages() {
    const std::shared_ptr<Channel> channel = m_channel;
    std::vector<std::shared_ptr<Call>> batch;
    {
        std::lock_guard lock(channel->mutex);
        // Only the owner runs queued calls; a pump from another thread leaves them for the owner.
        if (channel->owner != std::this_thread::get_id()) {
            return;
        }
        batch.assign(channel->pending.begin(), channel->pending.end());
        channel->pending.clear();
        for (const auto& call : batch) {
            // Running keeps the callers blocked, since only Done or Dropped ends their wait, and
            // Close can no longer drop these calls because they have left pending.
            call->state = CallState::Running;
        }
        channel->changed.notify_all();
    }
    MemoryWindow::PumpMessages();
    for (const auto& call : batch) {
        // A call may pump again; the batch was taken out first, so nothing runs twice.
        call->run();
        // Each call is marked Done as soon as it ends, so its caller resumes without waiting for
        // the rest of the batch.
        std::lock_guard lock(channel->mutex);
        call->state = CallState::Done;
        ++channel->carried;
        channel->changed.notify_all();
    }
}

void PumpingWindow::Invoke(const std::function<void()>& job) {
    Carry(job);
}

void PumpingWindow::PumpUntil(const std::function<bool()>& stop) {
    const std::shared_ptr<Channel> channel = m_channel;
    while (!stop()) {
        PumpMessages();
        std::unique_lock lock(channel->mutex);
        // Sleeps at most kLoopStep and wakes early for a new call or Close, so stop() is checked
        // at least every 20 ms.
        channel->changed.wait_for(lock, kLoopStep,
                                  [&] { return !channel->pending.empty() || channel->closed; });
        if (channel->closed) {
            lock.unlock();
            // Nothing more will come; still honour stop without spinning.
            while (!stop()) {
                std::this_thread::sleep_for(kLoopStep);
            }
            return;
        }
    }
}

int PumpingWindow::PendingCalls() const {
    std::lock_guard lock(m_channel->mutex);
    return static_cast<int>(m_channel->pending.size());
}

int PumpingWindow::CarriedCalls() const {
    std::lock_guard lock(m_channel->mutex);
    return m_channel->carried;
}

// Counts only queued calls; calls a pump has already taken out no longer count.
bool PumpingWindow::WaitForPendingCalls(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_channel->mutex);
    return m_channel->changed.wait_for(
        lock, limit, [&] { return static_cast<int>(m_channel->pending.size()) >= count; });
}

// The new thread adopts the window before the loop starts.
WindowThread::WindowThread(PumpingWindow& window) : m_window(window) {
    m_thread = std::thread([this] {
        m_window.AdoptCurrentThread();
        {
            std::lock_guard lock(m_mutex);
            m_adopted = true;
        }
        m_changed.notify_all();
        m_window.PumpUntil([this] {
            std::lock_guard lock(m_mutex);
            return m_quit;
        });
    });
    std::unique_lock lock(m_mutex);
    // Blocks until the adoption is done, so a call made right after construction is queued for the
    // loop instead of running inline on the constructing thread.
    m_changed.wait(lock, [this] { return m_adopted; });
}

WindowThread::~WindowThread() {
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    // Joined first, so the loop has stopped pumping before ownership returns to this thread.
    m_thread.join();
    m_window.AdoptCurrentThread();
}

void WindowThread::Run(const char* name, const std::function<void()>& job,
                       std::chrono::milliseconds limit) {
    // On timeout the job may still be queued or running and still use what it captured, so
    // returning to the caller is not an option.
    if (!m_window.CarryWithin(job, limit)) {
        std::fprintf(stderr, "window thread job \"%s\" did not end within %lld ms: deadlock\n",
                     name, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace varnock::testsupport

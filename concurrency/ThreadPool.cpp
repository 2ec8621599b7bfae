#include "concurrency/ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "windowport/WindowPort.h"

namespace varnock::concurrency {

namespace {

constexpr std::int32_t kStopped = static_cast<std::int32_t>(PoolState::Stopped);
constexpr std::int32_t kRunning = static_cast<std::int32_t>(PoolState::Running);
constexpr std::int32_t kStarting = static_cast<std::int32_t>(PoolState::Starting);
constexpr std::int32_t kStopping = static_cast<std::int32_t>(PoolState::Stopping);

// Byte count -1, key -1, overlapped value -2: no work item looks like this, since a work item's
// key is a 32-bit value and its overlapped value a routine address.
constexpr CompletionPacket kStopPacket{std::numeric_limits<std::uint32_t>::max(),
                                       std::numeric_limits<std::uintptr_t>::max(),
                                       std::numeric_limits<std::uintptr_t>::max() - 1};

bool IsStopPacket(const CompletionPacket& packet) {
    return packet.byteCount == kStopPacket.byteCount && packet.key == kStopPacket.key &&
           packet.overlapped == kStopPacket.overlapped;
}

// Pumping waits poll in steps of this many milliseconds.
constexpr int kPumpStepMs = 20;
constexpr int kMaxCreationFailures = 5;

// The least stack a sized worker gets: callers may ask for a few kilobytes, too few to run on.
constexpr std::size_t kMinThreadStack = 64 * 1024;

void* RunOwnedBody(void* argument) {
    const std::unique_ptr<std::function<void()>> body(
        static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

// The pool whose worker the current thread is, if any: such a thread cannot wait for itself.
thread_local const ThreadPool* t_workerOf = nullptr;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ThreadPool::ThreadPool() {
    m_managerGone.Open(EventReset::Manual, true);
}

ThreadPool::~ThreadPool() {
    Stop(2);
    WaitAllThreadsEnded();
}

bool ThreadPool::Start(int minThreads, int maxThreads, int idleTimeoutMs, bool pumpMessages,
                       int stackSize) {
    std::int32_t expected = kStopped;
    if (!m_state.compare_exchange_strong(expected, kStarting)) {
        return false;
    }
    const int minimum = std::max(minThreads, 1);
    const int maximum = std::max(maxThreads, minimum);
    const int idleTimeout = std::max(idleTimeoutMs, 100);
    int stack = 0;
    if (stackSize != 0) {
        stack = stackSize < 8192 ? 8192 : stackSize / 4096 * 4096;
    }

    // The manager of an earlier start may still be on its way out; it must not see this start
    // running and carry on beside the new one.
    m_managerGone.Wait(-1);

    m_port.Open();
    m_wake.Open(EventReset::Auto, false);
    m_started.Open(EventReset::Auto, false);
    m_taskDone.Open(EventReset::Auto, false);
    m_gate.Open(EventReset::Manual, true);
    m_maxThreads.store(maximum);
    m_idleTimeout.store(idleTimeout);
    m_stackSize.store(stack);

    if (!SpawnManager()) {
        CloseResources();
        m_state.store(kStopped);
        return false;
    }
    m_runFlag.store(1);
    m_workersUp.store(0);

    int created = 0;
    int failures = 0;
    while (created < minimum && failures < kMaxCreationFailures) {
        if (SpawnWorker(false)) {
            ++created;
            failures = 0;
        } else {
            ++failures;
        }
        if (pumpMessages) {
            windowport::PumpMessages();
        }
    }

    if (created > 0) {
        while (m_workersUp.load() < created) {
            if (m_started.Wait(created * 2 + 1000) != WaitResult::Signalled) {
                break;
            }
            if (pumpMessages) {
                windowport::PumpMessages();
            }
        }
    }

    if (m_threadCount.load() == 0) {
        // The manager sees that the pool is not running and ends.
        m_wake.Set();
        for (int step = 0; step < 11; ++step) {
            if (m_managerGone.Wait(kPumpStepMs) == WaitResult::Signalled) {
                break;
            }
            if (pumpMessages) {
                windowport::PumpMessages();
            }
        }
        CloseResources();
        m_runFlag.store(0);
        m_state.store(kStopped);
        return false;
    }
    m_state.store(kRunning);
    return true;
}

bool ThreadPool::Stop(int mode, int timeoutMs, bool pumpMessages) {
    if (mode < 0 || mode > 3) {
        mode = 0;
    }
    {
        // Under the gate lock, so that no Pause that saw the pool running closes the gate after
        // it was opened here: the workers must pass it to leave.
        std::lock_guard gateLock(m_gateMutex);
        std::int32_t expected = kRunning;
        if (!m_state.compare_exchange_strong(expected, kStopping)) {
            return expected == kStopped;
        }
        if (mode == 0 || mode == 2) {
            m_runFlag.store(0);
        }
        m_taskDone.Set();
        m_started.Set();
        m_wake.Set();
        m_gate.Set();
    }

    for (int step = 0; step < 21; ++step) {
        if (m_managerGone.Wait(kPumpStepMs) == WaitResult::Signalled) {
            break;
        }
        if (pumpMessages) {
            windowport::PumpMessages();
        }
    }

    // A leftover start signal would end the wait below before the pool is down.
    while (m_started.Wait(0) == WaitResult::Signalled) {
    }

    // One per worker and one spare for a worker the manager was still creating. The packets go
    // behind any queued work, so in modes 1 and 3 the work runs first.
    const std::int32_t stopPackets = m_threadCount.load() + 1;
    for (std::int32_t i = 0; i < stopPackets; ++i) {
        m_port.Post(kStopPacket);
        if (pumpMessages && (i + 1) % 100 == 0) {
            windowport::PumpMessages();
        }
    }
    if (mode >= 2) {
        return true;
    }

    // Called from one of this pool's routines, the calling worker cannot end before Stop
    // returns: wait for the others only. It leaves, and the pool goes down, when the routine
    // returns. Only the teardown sets the started event, so that wait polls.
    const bool fromOwnWorker = t_workerOf == this;
    const auto down = [&] {
        return m_state.load() != kStopping || (fromOwnWorker && m_threadCount.load() <= 1);
    };
    const std::int64_t begin = NowMs();
    while (!down()) {
        WaitResult result;
        if (pumpMessages || fromOwnWorker) {
            if (timeoutMs > 0 && NowMs() - begin > timeoutMs) {
                return false;
            }
            result = m_started.Wait(kPumpStepMs);
            if (pumpMessages) {
                windowport::PumpMessages();
            }
        } else {
            result = m_started.Wait(timeoutMs < 1 ? -1 : timeoutMs);
            if (result == WaitResult::TimedOut) {
                return false;
            }
        }
        if (result == WaitResult::Failed) {
            // The last worker has closed the event and is finishing the teardown.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

bool ThreadPool::Pause() {
    std::lock_guard gateLock(m_gateMutex);
    if (m_state.load() != kRunning) {
        return false;
    }
    BeforeGateCloses();
    m_gate.Reset();
    return true;
}

bool ThreadPool::Resume() {
    std::lock_guard gateLock(m_gateMutex);
    if (m_state.load() != kRunning) {
        return false;
    }
    m_gate.Set();
    return true;
}

bool ThreadPool::WaitResumed(int timeoutMs) {
    if (m_state.load() != kRunning) {
        return false;
    }
    return m_gate.Wait(timeoutMs < 0 ? -1 : timeoutMs) == WaitResult::Signalled;
}

bool ThreadPool::Post(WorkRoutine routine, std::int32_t first, std::int32_t second) {
    if (routine == nullptr || m_state.load() != kRunning) {
        return false;
    }
    CompletionPacket packet;
    packet.byteCount = static_cast<std::uint32_t>(first);
    packet.key = static_cast<std::uintptr_t>(static_cast<std::uint32_t>(second));
    packet.overlapped = reinterpret_cast<std::uintptr_t>(routine);

    m_queuedCount.fetch_add(1);
    const bool posted = m_port.Post(packet);
    if (!posted) {
        m_queuedCount.fetch_sub(1);
    }
    if (GrowthDue()) {
        m_wake.Set();
    }
    return posted;
}

bool ThreadPool::PostAddress(std::uint32_t routineId, std::int32_t first, std::int32_t second) {
    return Post(FindWorkRoutine(routineId), first, second);
}

bool ThreadPool::WaitTaskDone(int timeoutMs, bool pumpMessages) {
    if (m_state.load() != kRunning) {
        return false;
    }
    if (!pumpMessages) {
        return m_taskDone.Wait(timeoutMs < 0 ? -1 : timeoutMs) == WaitResult::Signalled;
    }
    const bool timed = timeoutMs >= 0;
    const std::int64_t begin = NowMs();
    for (;;) {
        windowport::PumpMessages();
        const WaitResult result = m_taskDone.Wait(kPumpStepMs);
        if (result == WaitResult::Signalled) {
            return true;
        }
        if (result == WaitResult::Failed) {
            return false;
        }
        if (timed && NowMs() - begin > timeoutMs) {
            return false;
        }
    }
}

bool ThreadPool::SignalTaskDone() {
    if (m_state.load() != kRunning) {
        return false;
    }
    m_taskDone.Set();
    return true;
}

std::int32_t ThreadPool::IdleThreadCount() const {
    return m_threadCount.load() - m_busyCount.load();
}

std::int32_t ThreadPool::BusyCount() const {
    return m_busyCount.load();
}

std::int32_t ThreadPool::QueuedCount() const {
    return m_queuedCount.load();
}

std::int32_t ThreadPool::ThreadCount() const {
    return m_threadCount.load();
}

std::int32_t ThreadPool::MaxThreads() const {
    return m_maxThreads.load();
}

bool ThreadPool::IsIdle() const {
    return m_queuedCount.load() == 0 && m_busyCount.load() == 0;
}

PoolState ThreadPool::State() const {
    return static_cast<PoolState>(m_state.load());
}

std::int32_t ThreadPool::IdleTimeout() const {
    return m_idleTimeout.load();
}

std::int32_t ThreadPool::StackSize() const {
    return m_stackSize.load();
}

void ThreadPool::SetMaxThreads(int maxThreads) {
    if (m_state.load() != kRunning) {
        return;
    }
    m_maxThreads.store(std::max(maxThreads, 1));
    if (GrowthDue()) {
        m_wake.Set();
    }
}

void ThreadPool::SetIdleTimeout(int idleTimeoutMs) {
    if (m_state.load() != kRunning) {
        return;
    }
    m_idleTimeout.store(std::max(idleTimeoutMs, 100));
}

void ThreadPool::SetStackSize(int stackSize) {
    if (m_state.load() != kRunning) {
        return;
    }
    if (stackSize <= 0) {
        m_stackSize.store(0);
    } else {
        m_stackSize.store(stackSize < 8192 ? 8192 : stackSize / 8192 * 8192);
    }
}

bool ThreadPool::LaunchThread(std::function<void()> body, std::int32_t stackSize) {
    if (stackSize == 0) {
        try {
            std::thread(std::move(body)).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    // std::thread has no stack size, so a sized worker is a plain POSIX thread. A reservation
    // of a few kilobytes is what the caller may ask for, but no Linux thread runs on that.
    const std::size_t size = std::max({static_cast<std::size_t>(stackSize), kMinThreadStack,
                                       static_cast<std::size_t>(PTHREAD_STACK_MIN)});
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    const bool created = pthread_attr_setstacksize(&attributes, size) == 0 &&
                         pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attributes, RunOwnedBody, owned.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (created) {
        (void)owned.release();  // the thread owns it now
    }
    return created;
}

void ThreadPool::WaitAllThreadsEnded() {
    // A routine may be waiting for the window thread, which may be this one. Pumping does
    // nothing on a thread that has no window messages, so it is done whoever waits.
    std::unique_lock lock(m_liveMutex);
    while (!m_liveChanged.wait_for(lock, std::chrono::milliseconds(kPumpStepMs),
                                   [this] { return m_liveThreads == 0; })) {
        lock.unlock();
        windowport::PumpMessages();
        lock.lock();
    }
}

void ThreadPool::WorkerLoop(bool retireWhenIdle) {
    t_workerOf = this;
    m_workersUp.fetch_add(1);
    if (m_state.load() != kStopping) {
        m_started.Set();
    }
    for (;;) {
        CompletionPacket packet;
        const DequeueResult got =
            m_port.Dequeue(packet, retireWhenIdle ? m_idleTimeout.load() : -1);
        // A paused pool holds the dequeued packet here.
        m_gate.Wait(-1);
        if (got != DequeueResult::Packet || IsStopPacket(packet)) {
            break;
        }
        if (m_runFlag.load() != 1) {
            // Dropped unrun; it no longer waits, so it no longer counts as queued.
            m_queuedCount.fetch_sub(1);
            break;
        }
        RunPacket(packet);
    }
    LeaveWorker();
    t_workerOf = nullptr;
}

void ThreadPool::ManagerLoop() {
    int failures = 0;
    m_wake.Wait(-1);
    while (m_state.load() == kRunning) {
        if (GrowthDue()) {
            if (SpawnWorker(true)) {
                failures = 0;
                m_started.Wait(m_threadCount.load() * 2 + 1000);
            } else if (++failures >= kMaxCreationFailures) {
                m_maxThreads.store(m_threadCount.load());
                failures = 0;
            }
        } else {
            m_wake.Wait(-1);
        }
        m_gate.Wait(-1);
    }
}

bool ThreadPool::SpawnWorker(bool retireWhenIdle) {
    // Counted before the thread runs, so that a stop that comes before a slow thread gets going
    // still sends it a stop packet and the teardown waits for it.
    m_threadCount.fetch_add(1);
    if (SpawnThread([this, retireWhenIdle] { WorkerLoop(retireWhenIdle); }, m_stackSize.load())) {
        return true;
    }
    LeaveWorker();
    return false;
}

bool ThreadPool::SpawnManager() {
    m_managerGone.Reset();
    // The manager gets the default stack; a few kilobytes would be too few to run on.
    if (SpawnThread(
            [this] {
                ManagerLoop();
                m_managerGone.Set();
            },
            0)) {
        return true;
    }
    m_managerGone.Set();
    return false;
}

bool ThreadPool::SpawnThread(std::function<void()> body, std::int32_t stackSize) {
    {
        std::lock_guard lock(m_liveMutex);
        ++m_liveThreads;
    }
    const bool launched = LaunchThread(
        [this, body = std::move(body)] {
            body();
            ThreadEnded();
        },
        stackSize);
    if (!launched) {
        ThreadEnded();
    }
    return launched;
}

void ThreadPool::ThreadEnded() {
    // The last touch of the pool by this thread: once the count is zero the destructor may run.
    std::lock_guard lock(m_liveMutex);
    --m_liveThreads;
    m_liveChanged.notify_all();
}

void ThreadPool::LeaveWorker() {
    // Whoever takes the count to zero while the pool is not starting tears it down; during Start
    // a failed creation is Start's own business.
    if (m_threadCount.fetch_sub(1) == 1 && m_state.load() != kStarting) {
        TearDown();
    }
}

void ThreadPool::TearDown() {
    // Closing the port makes later posts fail. Items that slipped in behind the stop packets
    // were accepted, so they run when queued work is to run (modes 1 and 3) and are dropped
    // otherwise; either way they leave the queued count.
    for (const CompletionPacket& packet : m_port.Close()) {
        if (IsStopPacket(packet)) {
            continue;
        }
        if (m_runFlag.load() == 1) {
            RunPacket(packet);
        } else {
            m_queuedCount.fetch_sub(1);
        }
    }
    m_taskDone.Close();
    m_gate.Close();
    m_wake.Close();
    m_started.Set();
    m_started.Close();
    m_runFlag.store(0);
    m_state.store(kStopped);
}

void ThreadPool::RunPacket(const CompletionPacket& packet) {
    m_busyCount.fetch_add(1);
    m_queuedCount.fetch_sub(1);
    const auto routine = reinterpret_cast<WorkRoutine>(packet.overlapped);
    routine(static_cast<std::int32_t>(packet.byteCount),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(packet.key)));
    m_busyCount.fetch_sub(1);
    m_taskDone.Set();
}

bool ThreadPool::GrowthDue() const {
    const std::int32_t threads = m_threadCount.load();
    return threads < m_maxThreads.load() && m_busyCount.load() + m_queuedCount.load() > threads;
}

void ThreadPool::CloseResources() {
    m_port.Close();
    m_wake.Close();
    m_started.Close();
    m_taskDone.Close();
    m_gate.Close();
}

}  // namespace varnock::concurrency

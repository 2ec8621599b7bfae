#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "concurrency/CompletionPort.h"
#include "concurrency/Event.h"
#include "concurrency/WorkRoutine.h"

namespace varnock::concurrency {

enum class PoolState : std::int32_t { Stopped = 0, Running = 1, Starting = 2, Stopping = 3 };

// Runs posted work routines on worker threads fed by one first-in first-out packet port, with a
// manager thread that adds workers while more work waits than there are threads; the workers it
// adds retire after an idle time-out. The last worker to leave tears the pool down (port and
// events closed, state back to Stopped), after which the pool can be started again.
//
// Threading: Start and Stop come from one controlling thread (the window thread); Post, the
// waits and the read-outs from any thread. State changes are compare-and-swap, the counters are
// atomic and the read-outs take no lock, so they show a moment's values. No lock is held while a
// routine runs; routines do their own locking.
//
// Lifetime: every thread the pool starts is counted until its last instruction that touches the
// pool, and the destructor waits for that count to reach zero, so a pool is never freed under a
// worker; a routine that never returns therefore keeps the destructor waiting.
//
// The window: routines write to the window, and such a write waits until the window thread
// carries it out. The destructor may run on the window thread, so it pumps while it waits for
// the threads (a no-op elsewhere): after a time-limited Stop gave up, the routines still running
// can finish their writes. A window that goes away must release the writes waiting on it, as the
// pool cannot tell a stuck routine from a slow one. Stop without pumping on the window thread
// waits for routines that may be waiting for it; the caller has to make sure none does.
class ThreadPool {
public:
    ThreadPool();
    virtual ~ThreadPool();
    // Copies would share threads that belong to one object; the program never copies a pool.
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    bool Start(int minThreads = 5, int maxThreads = 20, int idleTimeoutMs = 10000,
               bool pumpMessages = false, int stackSize = 0);
    // Modes: 0 drop queued work and wait, 1 run queued work and wait, 2 and 3 the same without
    // waiting; anything else counts as 0. timeoutMs 0 waits without limit. From a routine of
    // this pool, modes 0 and 1 wait for the other workers only: the pool goes down once the
    // calling routine returns.
    bool Stop(int mode = 0, int timeoutMs = 0, bool pumpMessages = false);

    bool Pause();
    bool Resume();
    bool WaitResumed(int timeoutMs = -1);

    bool Post(WorkRoutine routine, std::int32_t first = 0, std::int32_t second = 0);
    // Posts the routine registered under this id (RegisterWorkRoutine).
    bool PostAddress(std::uint32_t routineId, std::int32_t first = 0, std::int32_t second = 0);
    // timeoutMs below 0 waits without limit.
    bool WaitTaskDone(int timeoutMs = -1, bool pumpMessages = false);
    bool SignalTaskDone();

    std::int32_t IdleThreadCount() const;
    std::int32_t BusyCount() const;
    std::int32_t QueuedCount() const;
    std::int32_t ThreadCount() const;
    std::int32_t MaxThreads() const;
    bool IsIdle() const;
    PoolState State() const;
    std::int32_t IdleTimeout() const;
    std::int32_t StackSize() const;

    void SetMaxThreads(int maxThreads);
    void SetIdleTimeout(int idleTimeoutMs);
    void SetStackSize(int stackSize);

protected:
    // Starts a detached thread that runs body, with a stack of stackSize bytes (0: the system
    // default); false when the system refuses one. Tests override it to make creation fail.
    virtual bool LaunchThread(std::function<void()> body, std::int32_t stackSize);
    // Blocks until no thread of this pool touches it any more, pumping while it waits. A
    // subclass that overrides LaunchThread stops the pool and calls this
    // in its own destructor, before it goes.
    void WaitAllThreadsEnded();
    // Runs inside Pause once it has seen the pool running, just before the gate closes, with
    // the gate lock held. Tests override it to put a racing call exactly there.
    virtual void BeforeGateCloses() {}

private:
    void WorkerLoop(bool retireWhenIdle);
    void ManagerLoop();
    bool SpawnWorker(bool retireWhenIdle);
    bool SpawnManager();
    bool SpawnThread(std::function<void()> body, std::int32_t stackSize);
    void ThreadEnded();
    void LeaveWorker();
    void TearDown();
    void RunPacket(const CompletionPacket& packet);
    bool GrowthDue() const;
    void CloseResources();

    CompletionPort m_port;
    std::atomic<std::int32_t> m_state{static_cast<std::int32_t>(PoolState::Stopped)};
    std::atomic<std::int32_t> m_runFlag{0};
    Event m_wake;
    Event m_started;
    Event m_taskDone;
    Event m_gate;
    std::atomic<std::int32_t> m_threadCount{0};
    std::atomic<std::int32_t> m_busyCount{0};
    std::atomic<std::int32_t> m_queuedCount{0};
    // Workers of this start that have begun running; Start waits on it because the started
    // event, being auto-reset, folds several starts into one signal.
    std::atomic<std::int32_t> m_workersUp{0};
    std::atomic<std::int32_t> m_maxThreads{0};
    std::atomic<std::int32_t> m_idleTimeout{0};
    std::atomic<std::int32_t> m_stackSize{0};

    // Set while no manager thread runs: Stop waits on it a bounded time, Start until the
    // manager of an earlier start has gone.
    Event m_managerGone;

    // Held by Pause and Resume from their state check to the gate change, and by Stop from
    // leaving Running to opening the gate: a gate change never lands on a stopping pool.
    std::mutex m_gateMutex;

    // Threads started and not yet finished with this object; the destructor waits for zero.
    std::mutex m_liveMutex;
    std::condition_variable m_liveChanged;
    int m_liveThreads = 0;
};

}  // namespace varnock::concurrency

/*
 * Exercises ThreadPool through plain work routines that report into one shared Board, reached via
 * g_board, which SetUp points at the current fixture's own board. Tests start a pool and post
 * routines by pointer or by registered id. BlockItem holds workers until ReleaseBlocked sets the
 * board's flag, and the tests then check counts, states and what the routines recorded.
 * ScriptedPool counts and refuses thread launches, and PauseRacingStopPool injects a Stop into
 * Pause. Window tests install a MemoryWindow or PumpingWindow so that pumping waits and shutdowns
 * from the window thread can be observed.
 */
#include "concurrency/ThreadPool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MemoryWindow.h"
#include "PumpingWindow.h"
#include "windowport/WindowPort.h"

namespace varnock::concurrency {
namespace {

using namespace std::chrono_literals;

// Work routines are plain functions, so what they do lands here. Reset by the fixture while
// no pool thread runs.
struct Board {
    // Guards released, order, seconds and stackSizes; ReleaseBlocked notifies releasedChanged
    // while holding it.
    std::mutex mutex;
    std::condition_variable releasedChanged;
    // Set once by ReleaseBlocked and never cleared during a test, so any blocking routine posted
    // after the release passes straight through.
    bool released = false;
    // entered counts routines that have begun; finished counts those that got past their gate or
    // sleep. Tests poll both through WaitUntil.
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    std::atomic<int> runs{0};
    // Counts CountItem calls made after a test set poolStopped; it must stay 0 once Stop reports
    // the pool down.
    std::atomic<int> lateRuns{0};
    std::atomic<bool> poolStopped{false};
    // One counter per item value, sized kItems by SetUp. CountItem indexes it by its first value,
    // so posted values must lie in 0..kItems-1.
    std::unique_ptr<std::atomic<int>[]> perItem;
    std::vector<std::int32_t> order;
    std::vector<std::int32_t> seconds;
    std::vector<std::size_t> stackSizes;
    // Set only by the stop-from-inside test, so that StopFromInside knows which pool to stop.
    ThreadPool* pool = nullptr;
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> stopResult{false};
    // Stays -1 until StopFromInside writes the thread count it sees right after its own Stop
    // returned.
    std::atomic<int> threadsAtStop{-1};
};

// Valid from SetUp until the fixture is destroyed. Routines dereference it without a null check,
// so no routine may run outside a test.
Board* g_board = nullptr;

// The second value is ignored. runs counts every call, so comparing runs with the sum of perItem
// catches both duplicated and missing runs.
void CountItem(std::int32_t first, std::int32_t) {
    g_board->perItem[static_cast<std::size_t>(first)].fetch_add(1);
    g_board->runs.fetch_add(1);
    if (g_board->poolStopped.load()) {
        g_board->lateRuns.fetch_add(1);
    }
}

// order and seconds grow together under the mutex, so index i of both belongs to the same call.
void RecordItem(std::int32_t first, std::int32_t second) {
    std::lock_guard lock(g_board->mutex);
    g_board->order.push_back(first);
    g_board->seconds.push_back(second);
}

// entered rises before the wait, so a test that sees it rise knows the worker is inside the
// routine and about to block.
void BlockItem(std::int32_t, std::int32_t) {
    g_board->entered.fetch_add(1);
    std::unique_lock lock(g_board->mutex);
    g_board->releasedChanged.wait(lock, [] { return g_board->released; });
    lock.unlock();
    g_board->finished.fetch_add(1);
}

// Holds its worker for about 50 ms with no gate, for tests that need an item that ends on its own.
void SlowItem(std::int32_t, std::int32_t) {
    g_board->entered.fetch_add(1);
    std::this_thread::sleep_for(50ms);
    g_board->finished.fetch_add(1);
}

void WaitReleased() {
    std::unique_lock lock(g_board->mutex);
    g_board->releasedChanged.wait(lock, [] { return g_board->released; });
}

// Stops the pool it runs on (g_board->pool) with the mode given as its first value.
void StopFromInside(std::int32_t mode, std::int32_t) {
    g_board->entered.fetch_add(1);
    WaitReleased();
    // Runs on a pool thread. The stop tests expect true here and a ThreadCount of 1, the calling
    // worker itself.
    g_board->stopResult = g_board->pool->Stop(mode);
    g_board->threadsAtStop = g_board->pool->ThreadCount();
    g_board->stopReturned = true;
}

// Writes one log line through the installed window; on a PumpingWindow the write waits until
// the window thread carries it out.
void WriteWhenReleased(std::int32_t first, std::int32_t) {
    g_board->entered.fetch_add(1);
    WaitReleased();
    // With no window installed the write is skipped, but finished still counts.
    if (windowport::WindowPort* window = windowport::InstalledWindow()) {
        window->AppendLog("item " + std::to_string(first));
    }
    g_board->finished.fetch_add(1);
}

void RecordStackSize(std::int32_t, std::int32_t) {
    pthread_attr_t attributes;
    std::size_t size = 0;
    // pthread_getattr_np is a GNU extension. If it fails, size stays 0 and is still recorded, and
    // the later >= checks would then fail.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    std::lock_guard lock(g_board->mutex);
    g_board->stackSizes.push_back(size);
}

// Notifies all waiters while holding the mutex, so no waiter misses the change between its
// predicate check and its wait. Calling it more than once only sets the flag again.
void ReleaseBlocked() {
    std::lock_guard lock(g_board->mutex);
    g_board->released = true;
    g_board->releasedChanged.notify_all();
}

// Polls a condition that other threads bring about; the limit only guards against a hang.
bool WaitUntil(const std::function<bool()>& condition) {
    // Ten-second bound with 1 ms polling. A condition already true on entry returns at once
    // without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A pool whose thread creation a test can refuse, by launch number (0 is the manager of the
// first start).
class ScriptedPool : public ThreadPool {
public:
    // refuse may be null, and then every launch is passed to the base class.
    explicit ScriptedPool(std::function<bool(int)> refuse) : m_refuse(std::move(refuse)) {}
    // Stop(2) is the drop-and-don't-wait mode in the stop cases, so WaitAllThreadsEnded does the
    // waiting. Releasing first lets BlockItem workers reach their end.
    ~ScriptedPool() override {
        ReleaseBlocked();  // a failed test must not hang here
        Stop(2);
        WaitAllThreadsEnded();
    }
    int Launches() const { return m_launches.load(); }
    std::function<void()> onLaunch;

protected:
    bool LaunchThread(std::function<void()> body, std::int32_t stackSize) override {
        // fetch_add returns the old value, so launches are numbered from 0. Refused launches are
        // counted too, and the number keeps growing across Start calls.
        const int launch = m_launches.fetch_add(1);
        // The hook runs on the thread calling LaunchThread, before the refusal decision, so it
        // sees refused launches as well.
        if (onLaunch) {
            onLaunch();
        }
        if (m_refuse && m_refuse(launch)) {
            return false;
        }
        return ThreadPool::LaunchThread(std::move(body), stackSize);
    }

private:
    std::function<bool(int)> m_refuse;
    std::atomic<int> m_launches{0};
};

class ThreadPoolTest : public testing::Test {
protected:
    // make_unique for an array value-initialises its elements, so every per-item counter starts at
    // 0.
    void SetUp() override {
        g_board = &m_board;
        m_board.perItem = std::make_unique<std::atomic<int>[]>(kItems);
    }
    void TearDown() override {
        // Lets blocked routines end, so that a failed test does not hang in the destructor.
        ReleaseBlocked();
        windowport::InstallWindow(nullptr);
    }

    // Everything a fully ended pool is expected to report: state, thread, busy and queued counts,
    // and idleness.
    void ExpectStoppedAndEmpty(const ThreadPool& pool) {
        EXPECT_EQ(pool.State(), PoolState::Stopped);
        EXPECT_EQ(pool.ThreadCount(), 0);
        EXPECT_EQ(pool.BusyCount(), 0);
        EXPECT_EQ(pool.QueuedCount(), 0);
        EXPECT_TRUE(pool.IsIdle());
    }

    // 100000 slots, exactly the stress test's 4 posters times 25000 values.
    static constexpr std::size_t kItems = 100000;
    Board m_board;
    // Declared after the board: destroyed first, so its threads are gone before the board.
    ThreadPool m_pool;
};

struct StartCase {
    const char* name;
    int minThreads;  // -1: omitted, and so on
    int maxThreads;
    int idleTimeoutMs;
    int stackSize;
    // The expected fields hold what the pool reports after Start, not what was passed to it.
    int expectedThreads;
    int expectedMax;
    int expectedIdle;
    int expectedStack;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadPoolStartTest : public ThreadPoolTest, public testing::WithParamInterface<StartCase> {};

TEST_P(ThreadPoolStartTest, StartsWithNormalisedArgumentsAndStopsToNothing) {
    const StartCase& c = GetParam();
    // A negative minThreads selects the no-argument Start. The Defaults case expects it to give 5
    // threads, maximum 20, an idle time-out of 10000 and stack 0.
    const bool started = c.minThreads < 0 ? m_pool.Start()
                                          : m_pool.Start(c.minThreads, c.maxThreads,
                                                         c.idleTimeoutMs, false, c.stackSize);
    ASSERT_TRUE(started);
    EXPECT_EQ(m_pool.State(), PoolState::Running);
    EXPECT_EQ(m_pool.ThreadCount(), c.expectedThreads);
    // Nothing is posted yet, so every started thread should count as idle.
    EXPECT_EQ(m_pool.IdleThreadCount(), c.expectedThreads);
    EXPECT_EQ(m_pool.MaxThreads(), c.expectedMax);
    EXPECT_EQ(m_pool.IdleTimeout(), c.expectedIdle);
    EXPECT_EQ(m_pool.StackSize(), c.expectedStack);
    EXPECT_TRUE(m_pool.IsIdle());

    EXPECT_TRUE(m_pool.Stop());
    ExpectStoppedAndEmpty(m_pool);
}

// The expected normalisation, traced case by case: minThreads 0 becomes 1, and a maximum below the
// minimum is raised to it (4, 2 gives 4). An idle time-out of 5 becomes 100. Stack sizes 5000 and
// -1 become 8192, 20000 becomes 16384 (the largest multiple of 8192 not above it), and 0 stays 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadPoolStartTest,
    testing::Values(StartCase{"Defaults", -1, 0, 0, 0, 5, 20, 10000, 0},
                    StartCase{"ProgramUse", 20, 20, 10000, 0, 20, 20, 10000, 0},
                    StartCase{"MinZeroGivesOne", 0, 3, 10000, 0, 1, 3, 10000, 0},
                    StartCase{"MaxBelowMin", 4, 2, 10000, 0, 4, 4, 10000, 0},
                    StartCase{"ShortIdle", 1, 1, 5, 0, 1, 1, 100, 0},
                    StartCase{"SmallStack", 1, 1, 100, 5000, 1, 1, 100, 8192},
                    StartCase{"StackRoundsTo4096", 1, 1, 100, 20000, 1, 1, 100, 16384},
                    StartCase{"NegativeStack", 1, 1, 100, -1, 1, 1, 100, 8192}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadPoolTest, SecondStartFailsAndChangesNothing) {
    ASSERT_TRUE(m_pool.Start(3, 6));
    // The second Start must leave the running pool's thread count, maximum and state untouched.
    EXPECT_FALSE(m_pool.Start(8, 8));
    EXPECT_EQ(m_pool.ThreadCount(), 3);
    EXPECT_EQ(m_pool.MaxThreads(), 6);
    EXPECT_EQ(m_pool.State(), PoolState::Running);
}

TEST_F(ThreadPoolTest, RefusedPostsLeaveTheCountAlone) {
    // Checked before any Start, so the stopped state alone refuses the post.
    EXPECT_FALSE(m_pool.Post(CountItem, 1)) << "stopped pool";
    EXPECT_EQ(m_pool.QueuedCount(), 0);
    ASSERT_TRUE(m_pool.Start(1, 1));
    // A null routine, id 0 and an unregistered id are all refused while running, and none of them
    // may raise QueuedCount.
    EXPECT_FALSE(m_pool.Post(nullptr, 1));
    EXPECT_FALSE(m_pool.PostAddress(0, 1));
    EXPECT_FALSE(m_pool.PostAddress(0xFFFFFFF0u, 1)) << "no routine has this id";
    EXPECT_EQ(m_pool.QueuedCount(), 0);
    ASSERT_TRUE(m_pool.Stop());
    EXPECT_EQ(m_board.runs.load(), 0);
}

TEST_F(ThreadPoolTest, OneWorkerRunsItemsInPostingOrderWithBothValues) {
    ASSERT_TRUE(m_pool.Start(1, 1));
    // Registering gives one nonzero id per routine, repeated on the next call. Null gets 0, the
    // same value PostAddress refuses.
    const std::uint32_t id = RegisterWorkRoutine(RecordItem);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(RegisterWorkRoutine(RecordItem), id) << "one id per routine";
    EXPECT_EQ(RegisterWorkRoutine(nullptr), 0u);

    for (std::int32_t i = 0; i < 500; ++i) {
        // Even i are posted by pointer and odd i by id, into one queue, so the single worker must
        // still see 0..499 in order with -i as the second value.
        ASSERT_TRUE(i % 2 == 0 ? m_pool.Post(RecordItem, i, -i) : m_pool.PostAddress(id, i, -i));
    }
    // Mode 1 runs everything queued before returning, so order is complete when read below without
    // a lock.
    ASSERT_TRUE(m_pool.Stop(1));
    ASSERT_EQ(m_board.order.size(), 500u);
    for (std::int32_t i = 0; i < 500; ++i) {
        ASSERT_EQ(m_board.order[static_cast<std::size_t>(i)], i);
        ASSERT_EQ(m_board.seconds[static_cast<std::size_t>(i)], -i);
    }
}

TEST_F(ThreadPoolTest, IdleCountOfTwentyThreadsWithThreeBusy) {
    ASSERT_TRUE(m_pool.Start(20, 20, 10000, true));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_pool.Post(BlockItem));
    }
    // Three busy threads out of 20 leave 17 idle.
    ASSERT_TRUE(WaitUntil([&] { return m_pool.BusyCount() == 3; }));
    EXPECT_EQ(m_pool.IdleThreadCount(), 17);
    EXPECT_FALSE(m_pool.IsIdle());
    ReleaseBlocked();
    // IsIdle holds only once all three released items have ended, which brings the idle count back
    // to 20.
    ASSERT_TRUE(WaitUntil([&] { return m_pool.IsIdle(); }));
    EXPECT_EQ(m_pool.IdleThreadCount(), 20);
}

TEST_F(ThreadPoolTest, FixedPoolNeitherGrowsNorRetires) {
    // A null refuse; the pool is used only to count launches.
    ScriptedPool pool(nullptr);
    ASSERT_TRUE(pool.Start(20, 20, 100));
    EXPECT_EQ(pool.Launches(), 21) << "20 workers and the manager";
    // More work than threads: growth would be due if the maximum allowed it.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(pool.Post(BlockItem));
    }
    // 40 items on 20 workers leave 20 queued, the backlog that would call for growth.
    ASSERT_TRUE(WaitUntil([&] { return pool.BusyCount() == 20; }));
    ReleaseBlocked();
    ASSERT_TRUE(WaitUntil([&] { return m_board.finished.load() == 40; }));
    // Several idle time-outs pass; workers that Start made never retire.
    std::this_thread::sleep_for(350ms);
    // After 350 ms with a 100 ms idle time-out there are still 20 threads and no further launches.
    EXPECT_EQ(pool.ThreadCount(), 20);
    EXPECT_EQ(pool.Launches(), 21);
    EXPECT_TRUE(pool.Stop());
}

TEST_F(ThreadPoolTest, ManagerGrowsToTheMaximumAndAddedWorkersRetire) {
    // Minimum 1, maximum 2, idle time-out 100 ms.
    ASSERT_TRUE(m_pool.Start(1, 2, 100));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(m_pool.Post(BlockItem));
    }
    // Of six blocked posts, two run and four stay queued, with the thread count held at the
    // maximum of 2.
    ASSERT_TRUE(WaitUntil([&] { return m_pool.BusyCount() == 2; }));
    EXPECT_EQ(m_pool.ThreadCount(), 2);

    // Raising the maximum lets the manager add four workers, which take the four queued items.
    m_pool.SetMaxThreads(6);
    ASSERT_TRUE(WaitUntil([&] { return m_pool.BusyCount() == 6 && m_pool.QueuedCount() == 0; }));
    EXPECT_EQ(m_pool.ThreadCount(), 6);

    ReleaseBlocked();
    // Only workers added beyond what Start made retire, so the count falls back to the minimum of
    // 1.
    ASSERT_TRUE(WaitUntil([&] { return m_pool.ThreadCount() == 1; }))
        << "the five added workers retire after 100 ms idle";
    EXPECT_EQ(m_board.finished.load(), 6);
    EXPECT_TRUE(m_pool.Stop());
    ExpectStoppedAndEmpty(m_pool);
}

TEST_F(ThreadPoolTest, GrowthGivesUpAfterFiveFailedCreations) {
    // Launch 0 is the manager, 1 the one worker; every later creation fails.
    ScriptedPool pool([](int launch) { return launch >= 2; });
    ASSERT_TRUE(pool.Start(1, 4));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.Post(BlockItem));
    }
    // Once the pool gives up growing, it is expected to lower MaxThreads to its current count of
    // 1.
    ASSERT_TRUE(WaitUntil([&] { return pool.MaxThreads() == 1; }));
    // Seven launches: the manager, the one worker and five refused growth attempts.
    EXPECT_EQ(pool.Launches(), 2 + 5);
    EXPECT_EQ(pool.ThreadCount(), 1);
    ReleaseBlocked();
    // Mode 1 runs the two released items still queued, so finished reaches 3.
    EXPECT_TRUE(pool.Stop(1));
    EXPECT_EQ(m_board.finished.load(), 3);
}

struct CreationCase {
    const char* name;
    std::function<bool(int)> refuse;
    int minThreads;
    bool started;
    int threads;
};

void PrintTo(const CreationCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadPoolCreationTest : public ThreadPoolTest,
                               public testing::WithParamInterface<CreationCase> {};

TEST_P(ThreadPoolCreationTest, StartCopesWithRefusedThreads) {
    const CreationCase& c = GetParam();
    ScriptedPool pool(c.refuse);
    // minThreads serves as both minimum and maximum, so no growth launches follow Start.
    EXPECT_EQ(pool.Start(c.minThreads, c.minThreads), c.started);
    EXPECT_EQ(pool.ThreadCount(), c.threads);
    if (!c.started) {
        EXPECT_EQ(pool.State(), PoolState::Stopped);
        EXPECT_FALSE(pool.Post(CountItem, 0));
        // A failed Start leaves nothing running, so Stop has nothing to do and reports success.
        EXPECT_TRUE(pool.Stop()) << "nothing to stop";
        return;
    }
    EXPECT_TRUE(pool.Post(CountItem, 0));
    EXPECT_TRUE(pool.Stop(1));
    EXPECT_EQ(m_board.runs.load(), 1);
}

// Traced by launch number, with the manager at 0 and workers from 1. NoWorker refuses every
// worker, so Start fails. OneRefusalIsRetried loses launch 2 and still gets three workers through
// launches 1, 3 and 4. FourRefusalsInARow loses launches 2 to 5 and still ends with 3, so four
// refusals in a row do not make Start give up.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadPoolCreationTest,
    testing::Values(
        CreationCase{"NothingStarts", [](int) { return true; }, 3, false, 0},
        CreationCase{"NoManager", [](int launch) { return launch == 0; }, 3, false, 0},
        CreationCase{"NoWorker", [](int launch) { return launch >= 1; }, 3, false, 0},
        CreationCase{"OneRefusalIsRetried", [](int launch) { return launch == 2; }, 3, true, 3},
        CreationCase{"FourRefusalsInARow", [](int launch) { return launch >= 2 && launch <= 5; }, 3,
                     true, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadPoolTest, PoolStartsAgainAfterAFailedStart) {
    // Only launch 0, the first start's manager, is refused. The second Start's launches are
    // numbered from 1 on and all succeed.
    ScriptedPool pool([](int launch) { return launch == 0; });
    EXPECT_FALSE(pool.Start(2, 2));
    ASSERT_TRUE(pool.Start(2, 2));
    EXPECT_EQ(pool.ThreadCount(), 2);
    EXPECT_TRUE(pool.Post(CountItem, 0));
    EXPECT_TRUE(pool.Stop(1));
    EXPECT_EQ(m_board.runs.load(), 1);
}

TEST_F(ThreadPoolTest, StartAndStopFailWhileStarting) {
    ScriptedPool pool(nullptr);
    std::vector<bool> results;
    std::vector<PoolState> states;
    // The hook fires inside Start on the calling thread, so State, Stop and Start are all called
    // while the pool is mid-start.
    pool.onLaunch = [&] {
        states.push_back(pool.State());
        results.push_back(pool.Stop());
        results.push_back(pool.Start());
    };
    ASSERT_TRUE(pool.Start(1, 1));
    // Cleared so that later launches do not run a hook that captures locals of this test.
    pool.onLaunch = nullptr;
    // Start(1, 1) launches the manager and one worker: two hook calls and four refused results.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], PoolState::Starting);
    EXPECT_EQ(results, (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(pool.Stop());
    EXPECT_TRUE(pool.Stop()) << "stopping a stopped pool is a no-op";
}

struct StopCase {
    const char* name;
    int mode;
    bool waits;
    bool runsQueued;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadPoolStopTest : public ThreadPoolTest, public testing::WithParamInterface<StopCase> {};

TEST_P(ThreadPoolStopTest, QueuedWorkRunsOrIsDroppedByMode) {
    const StopCase& c = GetParam();
    // Queued behind two workers held in BlockItem, so none of these can start before the release.
    constexpr int kQueued = 200;
    ASSERT_TRUE(m_pool.Start(2, 2));
    ASSERT_TRUE(m_pool.Post(BlockItem));
    ASSERT_TRUE(m_pool.Post(BlockItem));
    ASSERT_TRUE(WaitUntil([&] { return m_pool.BusyCount() == 2; }));
    for (std::int32_t i = 0; i < kQueued; ++i) {
        ASSERT_TRUE(m_pool.Post(CountItem, i));
    }

    // Stop runs on another thread because the waiting modes block until the held items end.
    auto stopped = std::async(std::launch::async, [&] { return m_pool.Stop(c.mode); });
    if (c.waits) {
        // 50 ms without Stop returning is taken as evidence that it waits.
        EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout)
            << "Stop returned while items were still running";
    } else {
        EXPECT_TRUE(stopped.get());
        // The non-waiting modes return true at once and leave the pool in Stopping, during which
        // both Stop and Start are refused.
        EXPECT_EQ(m_pool.State(), PoolState::Stopping);
        EXPECT_FALSE(m_pool.Stop()) << "a second stop while stopping";
        EXPECT_FALSE(m_pool.Start());
    }
    ReleaseBlocked();
    if (c.waits) {
        EXPECT_TRUE(stopped.get());
    }
    ASSERT_TRUE(WaitUntil([&] { return m_pool.State() == PoolState::Stopped; }));
    // Set only once the state is Stopped, so any CountItem after this counts as a late run.
    m_board.poolStopped = true;
    EXPECT_EQ(m_board.finished.load(), 2);
    // Modes 1 and 3 run each of the 200 items exactly once; modes 0, 2 and 7 run none of them.
    EXPECT_EQ(m_board.runs.load(), c.runsQueued ? kQueued : 0);
    for (std::size_t i = 0; c.runsQueued && i < kQueued; ++i) {
        ASSERT_EQ(m_board.perItem[i].load(), 1) << i;
    }
    ExpectStoppedAndEmpty(m_pool);

    // After the restart, order holding only 7 and lateRuns staying 0 show that dropped items do
    // not come back.
    ASSERT_TRUE(m_pool.Start(2, 2)) << "a stopped pool starts again";
    ASSERT_TRUE(m_pool.Post(RecordItem, 7));
    EXPECT_TRUE(m_pool.Stop(1));
    EXPECT_EQ(m_board.order, std::vector<std::int32_t>{7});
    EXPECT_EQ(m_board.lateRuns.load(), 0);
}

// Mode table: 0 drops and waits, 1 runs and waits, 2 drops without waiting, 3 runs without
// waiting, and 7 is expected to act like 0.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadPoolStopTest,
                         testing::Values(StopCase{"DropAndWait", 0, true, false},
                                         StopCase{"RunAndWait", 1, true, true},
                                         StopCase{"DropNoWait", 2, false, false},
                                         StopCase{"RunNoWait", 3, false, true},
                                         StopCase{"UnknownModeIsDrop", 7, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadPoolTest, PausedItemsWaitAndRunAfterResume) {
    // Pause, Resume and a zero-time WaitResumed all fail on a pool that isn't running.
    EXPECT_FALSE(m_pool.Pause()) << "not running";
    EXPECT_FALSE(m_pool.Resume());
    EXPECT_FALSE(m_pool.WaitResumed(0));
    ASSERT_TRUE(m_pool.Start(2, 2));
    // A running, unpaused pool counts as resumed, so the wait succeeds.
    EXPECT_TRUE(m_pool.WaitResumed());
    ASSERT_TRUE(m_pool.Pause());
    for (std::int32_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(m_pool.Post(CountItem, i));
    }
    // Long enough for a free pool to have run them many times over.
    EXPECT_FALSE(m_pool.WaitResumed(100));
    EXPECT_EQ(m_board.runs.load(), 0);
    EXPECT_EQ(m_pool.QueuedCount(), 5);
    ASSERT_TRUE(m_pool.Resume());
    // After Resume, a zero-time wait succeeds immediately.
    EXPECT_TRUE(m_pool.WaitResumed(0));
    ASSERT_TRUE(WaitUntil([&] { return m_board.runs.load() == 5; }));
}

TEST_F(ThreadPoolTest, PausedPoolStillStops) {
    ASSERT_TRUE(m_pool.Start(2, 2));
    ASSERT_TRUE(m_pool.Pause());
    for (std::int32_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(m_pool.Post(CountItem, i));
    }
    // Mode 1 runs all 50 queued items even though the pool was paused.
    EXPECT_TRUE(m_pool.Stop(1));
    EXPECT_EQ(m_board.runs.load(), 50);
    ExpectStoppedAndEmpty(m_pool);
}

// A pool whose Pause lets an unlimited Stop run on another thread between seeing the pool
// running and closing the gate: the interleaving of a Pause and a Stop that run at once.
class PauseRacingStopPool : public ThreadPool {
public:
    ~PauseRacingStopPool() override {
        ReleaseBlocked();
        Stop(2);
        WaitAllThreadsEnded();
    }
    // Captured by the detached thread as a shared pointer, so the result slot outlives the pool if
    // that thread finishes late.
    std::shared_ptr<std::atomic<int>> stopResult = std::make_shared<std::atomic<int>>(-1);

protected:
    void BeforeGateCloses() override {
        // Detached: a Stop that never returns must not hang the test as well.
        std::thread([this, result = stopResult] { *result = Stop() ? 1 : 0; }).detach();
        // Stop may wait for Pause to be done; if it does not, it is let get past opening the
        // gate first.
        const auto deadline = std::chrono::steady_clock::now() + 500ms;
        // Waits up to 500 ms for Stop to move the state off Running, then 100 ms more so that Stop
        // gets further before Pause continues.
        while (State() == PoolState::Running && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(100ms);
    }
};

TEST_F(ThreadPoolTest, PauseRacingStopNeverLocksThePoolUp) {
    // On the heap, so the test can let go of it if a worker stays stuck.
    auto pool = std::make_unique<PauseRacingStopPool>();
    ASSERT_TRUE(pool->Start(1, 1));
    // The worker is inside a routine, so it meets the gate only after Pause is done.
    ASSERT_TRUE(pool->Post(BlockItem));
    ASSERT_TRUE(WaitUntil([&] { return pool->BusyCount() == 1; }));
    // Pause is expected to report success even though a Stop starts inside it.
    EXPECT_TRUE(pool->Pause());
    ReleaseBlocked();

    // Each wait is bounded by WaitUntil's 10 seconds.
    const bool down = WaitUntil([&] { return pool->State() == PoolState::Stopped; });
    const bool stopReturned = WaitUntil([&] { return pool->stopResult->load() != -1; });
    if (!down || !stopReturned) {
        // A worker waits at a closed gate for good; destroying the pool would wait for it too.
        (void)pool.release();
        FAIL() << "the pool stays stopping and Stop does not return";
    }
    // 1 is what the detached thread writes when Stop returned true.
    EXPECT_EQ(pool->stopResult->load(), 1);
    EXPECT_EQ(m_board.finished.load(), 1);
    ExpectStoppedAndEmpty(*pool);

    // The pool must start cleanly again after the race.
    ASSERT_TRUE(pool->Start(1, 1)) << "a stopped pool starts again";
    ASSERT_TRUE(pool->Post(RecordItem, 5));
    EXPECT_TRUE(pool->Stop(1));
    EXPECT_EQ(m_board.order, std::vector<std::int32_t>{5});
}

TEST_F(ThreadPoolTest, TaskDoneSignals) {
    // WaitTaskDone and SignalTaskDone both fail on a pool that isn't running.
    EXPECT_FALSE(m_pool.WaitTaskDone(0)) << "not running";
    EXPECT_FALSE(m_pool.SignalTaskDone());
    ASSERT_TRUE(m_pool.Start(2, 2));
    EXPECT_FALSE(m_pool.WaitTaskDone(0));
    // The signal is taken by the first zero-time wait; the second finds it cleared.
    EXPECT_TRUE(m_pool.SignalTaskDone());
    EXPECT_TRUE(m_pool.WaitTaskDone(0));
    EXPECT_FALSE(m_pool.WaitTaskDone(0)) << "auto-reset: taken once";

    // A finished item signals; the wait may start before or after it finishes.
    ASSERT_TRUE(m_pool.Post(CountItem, 0));
    // The 5000 ms bound only guards against a hang; the finished item's signal ends the wait.
    EXPECT_TRUE(m_pool.WaitTaskDone(5000));
    EXPECT_EQ(m_board.runs.load(), 1);
}

TEST_F(ThreadPoolTest, PumpingWaitsKeepTheWindowGoing) {
    // Counts pumps, so the test can see that a pumping wait serviced the window.
    testsupport::MemoryWindow window;
    windowport::InstallWindow(&window);
    ASSERT_TRUE(m_pool.Start(1, 1, 10000, true));
    // Nothing is posted, so the one-second wait times out with false and pumps the window
    // meanwhile.
    EXPECT_FALSE(m_pool.WaitTaskDone(1000, true));
    const int pumps = window.PumpCount();
    // Steps of 20 ms give many; two leave room for a machine that holds a step up.
    EXPECT_GE(pumps, 2) << "a one-second wait pumps in 20 ms steps";

    ASSERT_TRUE(m_pool.Post(SlowItem));
    // SlowItem lasts about 50 ms. The wait with -1 is expected to return true once the item
    // signals, pumping more on the way.
    EXPECT_TRUE(m_pool.WaitTaskDone(-1, true));
    EXPECT_GT(window.PumpCount(), pumps);
    // A time-out argument of 0 with pumping is expected to complete and return true.
    EXPECT_TRUE(m_pool.Stop(0, 0, true));
}

struct StopInsideCase {
    const char* name;
    int mode;
    int workers;
    int queued;  // items posted behind the stopping routine
    int runs;
};

void PrintTo(const StopInsideCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadPoolStopInsideTest : public ThreadPoolTest,
                                 public testing::WithParamInterface<StopInsideCase> {};

TEST_P(ThreadPoolStopInsideTest, StopFromARoutineDoesNotWaitForItsOwnWorker) {
    const StopInsideCase& c = GetParam();
    // StopFromInside reads the pool to stop from the board.
    m_board.pool = &m_pool;
    ASSERT_TRUE(m_pool.Start(c.workers, c.workers));
    // The stop mode travels as the routine's first value.
    ASSERT_TRUE(m_pool.Post(StopFromInside, c.mode));
    // Items are posted only once the stopping routine is inside, so they sit behind it in the
    // queue.
    ASSERT_TRUE(WaitUntil([&] { return m_board.entered.load() == 1; }));
    for (std::int32_t i = 0; i < c.queued; ++i) {
        ASSERT_TRUE(m_pool.Post(CountItem, i));
    }
    ReleaseBlocked();
    ASSERT_TRUE(WaitUntil([&] { return m_pool.State() == PoolState::Stopped; }));
    EXPECT_TRUE(m_board.stopReturned.load());
    EXPECT_TRUE(m_board.stopResult.load());
    EXPECT_EQ(m_board.threadsAtStop.load(), 1) << "the other workers had ended, this one not";
    // With 50 queued, mode 0 drops them all and mode 1 runs them all.
    EXPECT_EQ(m_board.runs.load(), c.runs);
    ExpectStoppedAndEmpty(m_pool);
}

// OtherWorkerEndsFirst uses three workers and an empty queue, so the two other workers must
// already have ended when Stop returns.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadPoolStopInsideTest,
                         testing::Values(StopInsideCase{"DropQueued", 0, 1, 50, 0},
                                         StopInsideCase{"RunQueued", 1, 1, 50, 50},
                                         StopInsideCase{"OtherWorkerEndsFirst", 1, 3, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A worker writes to a window that carries writes out on its own thread only while that thread
// pumps; the window thread then ends the pool one way or another and must not deadlock.
struct WindowEndCase {
    const char* name;
    bool startPumping;
    // Runs on the window thread and may reset the pool, which the test then sees as null.
    std::function<void(std::unique_ptr<ThreadPool>&, testsupport::PumpingWindow&)> end;
};

void PrintTo(const WindowEndCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadPoolWindowTest : public ThreadPoolTest,
                             public testing::WithParamInterface<WindowEndCase> {};

// Lets the worker go and returns once its write waits for the window thread.
void ReleaseIntoWindow(testsupport::PumpingWindow& window) {
    // After the release, the worker's AppendLog becomes a pending call on the window. This waits
    // up to 10 s for one such call.
    ReleaseBlocked();
    EXPECT_TRUE(window.WaitForPendingCalls(1, std::chrono::seconds(10)));
}

TEST_P(ThreadPoolWindowTest, WindowThreadEndsThePoolWhileAWorkerWritesToIt) {
    const WindowEndCase& c = GetParam();
    testsupport::PumpingWindow window;
    windowport::InstallWindow(&window);
    testsupport::WindowThread windowThread(window);
    auto pool = std::make_unique<ThreadPool>();
    // On a failed test the pool goes on this thread, which is not the window's: closing the
    // window first releases a worker stuck on it.
    struct CloseFirst {
        testsupport::PumpingWindow& window;
        ~CloseFirst() { window.Close(); }
    } closeFirst{window};

    // startPumping supplies Start's fourth argument, differing per case.
    windowThread.Run("start", [&] { EXPECT_TRUE(pool->Start(2, 2, 10000, c.startPumping)); });
    ASSERT_TRUE(pool->Post(WriteWhenReleased, 1));
    ASSERT_TRUE(WaitUntil([&] { return m_board.entered.load() == 1; }));
    windowThread.Run(c.name, [&] { c.end(pool, window); });

    // Whichever way the case ends the pool, the worker's single write must have been carried out
    // exactly once.
    EXPECT_EQ(m_board.finished.load(), 1);
    EXPECT_EQ(window.LogLines(), std::vector<std::string>{"item 1"});
    // The destroy cases reset the pointer, so there is nothing left to inspect.
    if (pool) {
        ExpectStoppedAndEmpty(*pool);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadPoolWindowTest,
    testing::Values(
        WindowEndCase{"PumpingStop", true,
                      [](std::unique_ptr<ThreadPool>& pool, testsupport::PumpingWindow& window) {
                          ReleaseIntoWindow(window);
                          // A pumping stop lets the window thread carry out the pending write
                          // while it waits for the worker.
                          EXPECT_TRUE(pool->Stop(0, 0, true));
                      }},
        WindowEndCase{"TimedStopGivesUpThenDestroy", false,
                      [](std::unique_ptr<ThreadPool>& pool, testsupport::PumpingWindow& window) {
                          // The worker is still held at the gate, so the 200 ms stop gives up with
                          // false. It is then released into the window and the pool is destroyed
                          // on the window thread.
                          EXPECT_FALSE(pool->Stop(0, 200, true));
                          ReleaseIntoWindow(window);
                          pool.reset();
                      }},
        WindowEndCase{"DestroyWhileRunning", true,
                      [](std::unique_ptr<ThreadPool>& pool, testsupport::PumpingWindow& window) {
                          // The pool is destroyed from the window thread while the worker's write
                          // is pending on that same thread.
                          ReleaseIntoWindow(window);
                          pool.reset();
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopTimeoutCase {
    const char* name;
    int timeoutMs;
    bool pump;
};

void PrintTo(const StopTimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadPoolStopTimeoutTest : public ThreadPoolTest,
                                  public testing::WithParamInterface<StopTimeoutCase> {};

TEST_P(ThreadPoolStopTimeoutTest, StopGivesUpButThePoolStillGoesDown) {
    const StopTimeoutCase& c = GetParam();
    testsupport::MemoryWindow window;
    windowport::InstallWindow(&window);
    ASSERT_TRUE(m_pool.Start(1, 1));
    ASSERT_TRUE(m_pool.Post(BlockItem));
    ASSERT_TRUE(WaitUntil([&] { return m_pool.BusyCount() == 1; }));

    const int pumpsBefore = window.PumpCount();
    // BlockItem still holds the only worker, so the time-limited Stop gives up with false.
    EXPECT_FALSE(m_pool.Stop(0, c.timeoutMs, c.pump));
    // The window must be pumped during the wait only when pumping was asked for.
    EXPECT_EQ(window.PumpCount() > pumpsBefore, c.pump);
    EXPECT_EQ(m_pool.State(), PoolState::Stopping);
    // A second Stop is refused while the first one's shutdown is still under way.
    EXPECT_FALSE(m_pool.Stop());

    ReleaseBlocked();
    // The pool still finishes going down once the held item ends.
    ASSERT_TRUE(WaitUntil([&] { return m_pool.State() == PoolState::Stopped; }));
    EXPECT_EQ(m_board.finished.load(), 1);
    ExpectStoppedAndEmpty(m_pool);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadPoolStopTimeoutTest,
                         testing::Values(StopTimeoutCase{"Pumping", 500, true},
                                         StopTimeoutCase{"Blocking", 200, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadPoolTest, WorkersGetTheStackSizeAskedFor) {
    // Sizes above the usual default (8 MiB) show that the request took effect. The C library may
    // hand out a larger cached stack, never a smaller one.
    constexpr int kStartStack = 16 << 20;
    constexpr int kSetStack = 12000000;  // rounded down to 11993088, a multiple of 8192
    ASSERT_TRUE(m_pool.Start(1, 2, 10000, false, kStartStack));
    ASSERT_TRUE(m_pool.Post(RecordStackSize));
    ASSERT_TRUE(WaitUntil([&] { return m_pool.IsIdle(); }));
    // The new size applies to threads made afterwards; the first worker keeps its 16 MiB.
    m_pool.SetStackSize(kSetStack);
    EXPECT_EQ(m_pool.StackSize(), 11993088);
    // One blocked worker and one more item: the manager adds a worker with the new size.
    ASSERT_TRUE(m_pool.Post(BlockItem));
    ASSERT_TRUE(WaitUntil([&] { return m_pool.BusyCount() == 1; }));
    ASSERT_TRUE(m_pool.Post(RecordStackSize));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(m_board.mutex);
        return m_board.stackSizes.size() == 2;
    }));
    ReleaseBlocked();
    // A size of 1 is raised to 8192, and 0 stays 0.
    m_pool.SetStackSize(1);
    EXPECT_EQ(m_pool.StackSize(), 8192);
    m_pool.SetStackSize(0);
    EXPECT_EQ(m_pool.StackSize(), 0);
    EXPECT_TRUE(m_pool.Stop(1));
    ASSERT_EQ(m_board.stackSizes.size(), 2u);
    // The checks use >= because the library may hand out a larger stack.
    EXPECT_GE(m_board.stackSizes[0], static_cast<std::size_t>(kStartStack));
    EXPECT_GE(m_board.stackSizes[1], 11993088u);
}

TEST_F(ThreadPoolTest, DestructorWaitsForTheRunningItem) {
    // On the heap, so the test can destroy it while an item is still running.
    auto pool = std::make_unique<ThreadPool>();
    ASSERT_TRUE(pool->Start(2, 2));
    ASSERT_TRUE(pool->Post(SlowItem));
    ASSERT_TRUE(WaitUntil([&] { return pool->BusyCount() == 1; }));
    // Without waiting, the worker would return into a freed pool.
    pool.reset();
    // finished already being 1 after reset shows that the destructor waited for SlowItem.
    EXPECT_EQ(m_board.finished.load(), 1);
}

// Several threads post while the pool is stopped under them: in mode 1 every accepted item runs
// exactly once, in mode 0 some are dropped and those never run, and nothing runs once Stop has
// returned. Then the pool starts again.
struct StressCase {
    const char* name;
    int mode;
};

void PrintTo(const StressCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadPoolStressTest : public ThreadPoolTest,
                             public testing::WithParamInterface<StressCase> {};

TEST_P(ThreadPoolStressTest, ConcurrentPostsAndStop) {
    const int mode = GetParam().mode;
    // 4 posters times 25000 give 100000 distinct item values, one perItem slot each.
    constexpr int kPosters = 4;
    constexpr std::int32_t kPerPoster = 25000;
    static_assert(kPosters * kPerPoster <= static_cast<int>(kItems));

    // Two rounds on one pool check that it starts again after a stop that raced with posts.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(m_pool.Start(4, 8, 100));
        // Fresh per round; array make_unique value-initialises every flag to false.
        std::vector<std::unique_ptr<std::atomic<bool>[]>> accepted;
        std::vector<std::thread> posters;
        std::atomic<int> acceptedCount{0};
        for (int p = 0; p < kPosters; ++p) {
            accepted.push_back(std::make_unique<std::atomic<bool>[]>(kPerPoster));
        }
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&, p] {
                for (std::int32_t i = 0; i < kPerPoster; ++i) {
                    // Poster p posts values p*25000 to p*25000+24999, so no two posters share a
                    // slot.
                    if (m_pool.Post(CountItem, p * kPerPoster + i)) {
                        accepted[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)] = true;
                        acceptedCount.fetch_add(1);
                    }
                }
            });
        }
        // Stop while the posters are still at it.
        while (acceptedCount.load() < 2000) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(m_pool.Stop(mode));
        // Set after Stop returns and before the posters are joined; any item run from now on
        // counts as late.
        m_board.poolStopped = true;
        for (auto& t : posters) {
            t.join();
        }
        ExpectStoppedAndEmpty(m_pool);

        int ran = 0;
        for (int p = 0; p < kPosters; ++p) {
            for (std::int32_t i = 0; i < kPerPoster; ++i) {
                const int runs = m_board.perItem[static_cast<std::size_t>(p * kPerPoster + i)];
                const bool wasAccepted =
                    accepted[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)];
                // Every item runs at most once, and a refused item never runs.
                ASSERT_LE(runs, wasAccepted ? 1 : 0) << "item " << p * kPerPoster + i;
                // In mode 1 every accepted item must have run exactly once.
                if (mode == 1) {
                    ASSERT_EQ(runs, wasAccepted ? 1 : 0) << "item " << p * kPerPoster + i;
                }
                ran += runs;
            }
        }
        // The per-slot sum must match the total count kept by CountItem.
        EXPECT_EQ(ran, m_board.runs.load());
        if (mode == 1) {
            EXPECT_EQ(ran, acceptedCount.load());
        }
        EXPECT_EQ(m_board.lateRuns.load(), 0);

        // Clears the board for the next round, since perItem and runs accumulate across rounds.
        for (std::size_t i = 0; i < kItems; ++i) {
            m_board.perItem[i] = 0;
        }
        m_board.runs = 0;
        m_board.poolStopped = false;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadPoolStressTest,
                         testing::Values(StressCase{"RunQueued", 1}, StressCase{"DropQueued", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnock::concurrency

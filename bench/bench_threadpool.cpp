// Post-to-run latency and throughput of ThreadPool beside a plain mutex and condition-variable
// queue feeding the same number of threads; and TaskQueue pushes and pops in the way the retry
// pass uses it (integers) and with byte strings popped into one reused string.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"

namespace {

using varnock::concurrency::TaskQueue;
using varnock::concurrency::ThreadPool;
using varnock::concurrency::WorkRoutine;

constexpr int kThreads = 20;
constexpr std::int64_t kBatch = 10000;

using Clock = std::chrono::steady_clock;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// What the routines report to; one benchmark runs at a time.
struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<std::int64_t> finished{0};
    std::int64_t target = 0;
    std::atomic<std::int64_t> postedAtNs{0};
    std::atomic<std::int64_t> latencyNs{0};

    void Expect(std::int64_t count) {
        std::lock_guard lock(mutex);
        finished = 0;
        target = count;
    }
    void Arrive() {
        if (finished.fetch_add(1) + 1 == target) {
            std::lock_guard lock(mutex);
            done.notify_one();
        }
    }
    void Wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [this] { return finished.load() >= target; });
    }
};

Completion g_completion;

void LatencyItem(std::int32_t, std::int32_t) {
    g_completion.latencyNs = NowNs() - g_completion.postedAtNs.load();
    g_completion.Arrive();
}

void CountItem(std::int32_t, std::int32_t) {
    g_completion.Arrive();
}

// The baseline: the textbook queue, one lock and one condition variable.
class PlainQueue {
public:
    explicit PlainQueue(int threads) {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { Run(); });
        }
    }
    ~PlainQueue() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_ready.notify_all();
        for (auto& t : m_threads) {
            t.join();
        }
    }
    bool Post(WorkRoutine routine, std::int32_t first = 0, std::int32_t second = 0) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back({routine, first, second});
        }
        m_ready.notify_one();
        return true;
    }

private:
    struct Item {
        WorkRoutine routine;
        std::int32_t first;
        std::int32_t second;
    };
    void Run() {
        for (;;) {
            Item item;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return m_stopping || !m_items.empty(); });
                if (m_items.empty()) {
                    return;
                }
                item = m_items.front();
                m_items.pop_front();
            }
            item.routine(item.first, item.second);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Item> m_items;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

template <typename Queue>
void MeasureLatency(benchmark::State& state, Queue& queue) {
    for (auto _ : state) {
        g_completion.Expect(1);
        g_completion.postedAtNs = NowNs();
        queue.Post(LatencyItem);
        g_completion.Wait();
        state.SetIterationTime(static_cast<double>(g_completion.latencyNs.load()) * 1e-9);
    }
}

template <typename Queue>
void MeasureThroughput(benchmark::State& state, Queue& queue) {
    for (auto _ : state) {
        g_completion.Expect(kBatch);
        for (std::int64_t i = 0; i < kBatch; ++i) {
            queue.Post(CountItem, static_cast<std::int32_t>(i));
        }
        g_completion.Wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PoolPostToRun(benchmark::State& state) {
    ThreadPool pool;
    if (!pool.Start(kThreads, kThreads)) {
        state.SkipWithError("pool did not start");
        return;
    }
    MeasureLatency(state, pool);
    pool.Stop();
}

void BM_PlainPostToRun(benchmark::State& state) {
    PlainQueue queue(kThreads);
    MeasureLatency(state, queue);
}

void BM_PoolThroughput(benchmark::State& state) {
    ThreadPool pool;
    if (!pool.Start(kThreads, kThreads)) {
        state.SkipWithError("pool did not start");
        return;
    }
    MeasureThroughput(state, pool);
    pool.Stop();
}

void BM_PlainThroughput(benchmark::State& state) {
    PlainQueue queue(kThreads);
    MeasureThroughput(state, queue);
}

// Pushes a batch, then pops it: the buffer grows once and compacts as the pops pass the reserve.
void BM_QueueIntBatch(benchmark::State& state) {
    TaskQueue queue;
    const auto batch = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) {
        for (std::int32_t i = 0; i < batch; ++i) {
            queue.PushInt(i);
        }
        std::int32_t value = 0;
        while (queue.PopInt(value)) {
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_QueueBytesInTurn(benchmark::State& state) {
    TaskQueue queue;
    const std::string item(static_cast<std::size_t>(state.range(0)), 'x');
    std::string out;
    for (auto _ : state) {
        queue.PushBytes(item);
        queue.PopBytes(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_QueueIntBatch)->Arg(100)->Arg(100000);
BENCHMARK(BM_QueueBytesInTurn)->Arg(16)->Arg(4096);
BENCHMARK(BM_PoolPostToRun)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainPostToRun)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

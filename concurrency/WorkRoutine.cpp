#include "concurrency/WorkRoutine.h"

#include <array>
#include <atomic>
#include <mutex>

namespace varnock::concurrency {

namespace {

constexpr std::size_t kMaxRoutines = 256;

// Filled once per slot under the mutex, read without it: a slot is published by the release
// store of the count.
std::array<std::atomic<WorkRoutine>, kMaxRoutines> g_routines{};
std::atomic<std::uint32_t> g_routineCount{0};
std::mutex g_registerMutex;

}  // namespace

std::uint32_t RegisterWorkRoutine(WorkRoutine routine) {
    if (routine == nullptr) {
        return 0;
    }
    std::lock_guard lock(g_registerMutex);
    const std::uint32_t count = g_routineCount.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (g_routines[i].load(std::memory_order_relaxed) == routine) {
            return i + 1;
        }
    }
    if (count == kMaxRoutines) {
        return 0;
    }
    g_routines[count].store(routine, std::memory_order_relaxed);
    g_routineCount.store(count + 1, std::memory_order_release);
    return count + 1;
}

WorkRoutine FindWorkRoutine(std::uint32_t id) {
    if (id == 0 || id > g_routineCount.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return g_routines[id - 1].load(std::memory_order_relaxed);
}

}  // namespace varnock::concurrency

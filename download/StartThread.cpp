/*
 * Runs functions on pthreads and lets a caller wait for them by polling an end flag instead of
 * blocking in join, so the waiting thread can keep handling window messages. A shared record holds
 * the entry, the pthread id and the flag. The handle and the running thread each own a share, so
 * the record lives until both have let go. A handle dropped without a successful Wait detaches its
 * thread.
 */
#include "download/StartThread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "windowport/WindowPort.h"

namespace varnock::download {

struct ThreadHandle::Thread {
    pthread_t id{};
    std::function<void()> entry;
    // Set by the thread as its last act, so a waiter can poll without joining.
    std::atomic<bool> ended{false};
};

namespace {

// The argument is the heap copy that StartThread made. The unique_ptr deletes it on return,
// dropping the thread's share only after ended is set. The release store pairs with Wait's acquire
// load, so whatever entry wrote is visible once Wait returns true.
void* RunThread(void* argument) {
    const std::unique_ptr<std::shared_ptr<ThreadHandle::Thread>> thread(
        static_cast<std::shared_ptr<ThreadHandle::Thread>*>(argument));
    (*thread)->entry();
    (*thread)->ended.store(true, std::memory_order_release);
    return nullptr;
}

}  // namespace

ThreadHandle::~ThreadHandle() {
    if (m_thread) {
        // Nobody waits for it; the thread keeps its own share of the record.
        pthread_detach(m_thread->id);
    }
}

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept : m_thread(std::move(other.m_thread)) {}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
        // Moving the old thread into a local that dies at the end of the block detaches it before
        // this handle takes the other one.
        ThreadHandle dropped(std::move(*this));
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

bool ThreadHandle::Wait(int timeoutMs, bool pumpMessages) {
    if (!m_thread) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    // A negative time-out is clamped here only to build a valid due time; the check below skips it
    // anyway.
    const auto due = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (!m_thread->ended.load(std::memory_order_acquire)) {
        if (timeoutMs >= 0 && Clock::now() >= due) {
            return false;
        }
        if (pumpMessages) {
            windowport::PumpMessages();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pumpMessages ? 15 : 2));
    }
    // Once ended is set, the thread has only its return left, so the join is short. It frees the
    // thread's resources, and reset leaves the handle empty so the destructor detaches nothing.
    pthread_join(m_thread->id, nullptr);
    m_thread.reset();
    return true;
}

std::size_t ThreadStackSize(std::size_t requested) {
    if (requested == 0) {
        return 0;
    }
    // 5000 gives 8192, 20000 gives 16384 and 12287 gives 8192.
    const std::size_t size = requested < 8192 ? 8192 : requested / 4096 * 4096;
    return std::max<std::size_t>(size, PTHREAD_STACK_MIN);
}

bool StartThread(std::function<void()> entry, ThreadHandle* handle, std::size_t stackSize,
                 bool waitForEnd, int timeoutMs, bool pumpMessages) {
    ThreadHandle started;
    started.m_thread = std::make_shared<ThreadHandle::Thread>();
    started.m_thread->entry = std::move(entry);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (const std::size_t size = ThreadStackSize(stackSize); size != 0) {
        pthread_attr_setstacksize(&attributes, size);
    }
    // This copy is the thread's own share. It is deleted here if creation fails, otherwise by
    // RunThread.
    auto* share = new std::shared_ptr<ThreadHandle::Thread>(started.m_thread);
    const int created = pthread_create(&started.m_thread->id, &attributes, &RunThread, share);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        delete share;
        started.m_thread.reset();
        if (handle != nullptr) {
            *handle = ThreadHandle();
        }
        return false;
    }
    // On a time-out this falls through: the running thread goes to handle, or started detaches it
    // as it goes out of scope, and the call returns false.
    if (waitForEnd && started.Wait(timeoutMs, pumpMessages)) {
        if (handle != nullptr) {
            *handle = ThreadHandle();
        }
        return true;
    }
    if (handle != nullptr) {
        *handle = std::move(started);
    }
    return !waitForEnd;
}

}  // namespace varnock::download

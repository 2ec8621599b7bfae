/*
 * A first-in first-out port of packets, kept in a ring under one mutex with a condition variable
 * that wakes dequeuers. Post writes at (head + size) modulo the ring size and doubles the ring
 * when it is full; Dequeue takes from head. Open must run before any post succeeds. Close returns
 * what is left in order and wakes every waiter with Closed.
 */
#include "concurrency/CompletionPort.h"

#include <chrono>
#include <new>

namespace varnock::concurrency {

namespace {
// Enough for a long list of posted rows before the first growth.
constexpr std::size_t kInitialRing = 1024;
}  // namespace

void CompletionPort::Open() {
    std::lock_guard lock(m_mutex);
    // The ring is allocated once and kept across reopenings; resetting head and size drops any
    // packets from before.
    if (m_ring.empty()) {
        m_ring.resize(kInitialRing);
    }
    m_head = 0;
    m_size = 0;
    m_open = true;
}

std::vector<CompletionPacket> CompletionPort::Close() {
    std::vector<CompletionPacket> left;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) {
            return left;
        }
        m_open = false;
        left.reserve(m_size);
        for (std::size_t i = 0; i < m_size; ++i) {
            // Copies oldest first across the wrap: with a ring of 1024, head 1020 and size 6, the
            // slots are 1020 to 1023, then 0 and 1.
            left.push_back(m_ring[(m_head + i) % m_ring.size()]);
        }
        m_head = 0;
        m_size = 0;
        // Wakes every waiter, not one, so each blocked Dequeue sees the port closed and returns
        // Closed.
        m_posted.notify_all();
    }
    return left;
}

bool CompletionPort::IsOpen() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

bool CompletionPort::Post(const CompletionPacket& packet) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) {
            return false;
        }
        if (m_size == m_ring.size()) {
            try {
                Grow();
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        m_ring[(m_head + m_size) % m_ring.size()] = packet;
        ++m_size;
    }
    // Notifies after releasing the lock, so the woken dequeuer does not block on it at once.
    m_posted.notify_one();
    return true;
}

DequeueResult CompletionPort::Dequeue(CompletionPacket& packet, int timeoutMs) {
    std::unique_lock lock(m_mutex);
    const auto ready = [this] { return !m_open || m_size > 0; };
    if (timeoutMs < 0) {
        m_posted.wait(lock, ready);
    } else if (!m_posted.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return DequeueResult::TimedOut;
    }
    if (!m_open) {
        return DequeueResult::Closed;
    }
    packet = m_ring[m_head];
    // The head wraps to 0 past the last slot; the ring size never changes while packets are
    // dequeued.
    m_head = (m_head + 1) % m_ring.size();
    --m_size;
    return DequeueResult::Packet;
}

std::size_t CompletionPort::Size() const {
    std::lock_guard lock(m_mutex);
    return m_size;
}

void CompletionPort::Grow() {
    // Copies the packets in order to the front of the new ring, which is why head resets to 0
    // while size stays the same.
    std::vector<CompletionPacket> bigger(m_ring.empty() ? kInitialRing : m_ring.size() * 2);
    for (std::size_t i = 0; i < m_size; ++i) {
        bigger[i] = m_ring[(m_head + i) % m_ring.size()];
    }
    m_ring.swap(bigger);
    m_head = 0;
}

}  // namespace varnock::concurrency

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace varnock::concurrency {

// One packet as a completion port carries it: three plain values and nothing to free.
struct CompletionPacket {
    std::uint32_t byteCount = 0;
    std::uintptr_t key = 0;
    std::uintptr_t overlapped = 0;
};

enum class DequeueResult { Packet, TimedOut, Closed };

// The pool's first-in first-out packet port. Packets sit in a ring that grows by doubling when
// it is full and never shrinks, so in steady use a post allocates nothing. Open and Close stand
// for creating and closing the port handle: a closed port refuses posts and ends every waiting
// dequeue, and Close hands back what was still queued so that the closer decides its fate.
//
// Threading: every operation may be called from any thread; waiting dequeuers are woken one per
// packet.
class CompletionPort {
public:
    CompletionPort() = default;
    CompletionPort(const CompletionPort&) = delete;
    CompletionPort& operator=(const CompletionPort&) = delete;

    // Opens the port empty; an open port loses what it held.
    void Open();
    // The packets still queued, oldest first; empty when the port was closed already.
    std::vector<CompletionPacket> Close();
    bool IsOpen() const;

    // False when the port is closed or the ring cannot grow.
    bool Post(const CompletionPacket& packet);
    // timeoutMs below 0 waits without limit.
    DequeueResult Dequeue(CompletionPacket& packet, int timeoutMs);

    std::size_t Size() const;

private:
    void Grow();

    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    std::vector<CompletionPacket> m_ring;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
    bool m_open = false;
};

}  // namespace varnock::concurrency

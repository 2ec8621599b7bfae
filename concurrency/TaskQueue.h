#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace varnock::concurrency {

// A first-in first-out queue of records in one flat byte buffer: each record is a 4-byte
// little-endian length and that many bytes (an integer item is length 4 and the value). Pops
// only advance the read offset; bytes already read are reclaimed by a push that needs room, and
// once more than the reserve has been read the stored bytes move to the front and the buffer
// shrinks to them plus the reserve. Growth adds the reserve plus what the push needs.
//
// Threading: one lock around every operation except Count, which reads without it; pushes from
// pool workers and pops from the dispatcher are atomic with respect to each other.
class TaskQueue {
public:
    static constexpr std::int32_t kDefaultReserve = 0x20000;

    TaskQueue();
    ~TaskQueue();
    // The program never copies a queue; a copy sharing the buffer could not be sound.
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // At least 1024 bytes.
    void SetReserve(std::int32_t bytes = kDefaultReserve);
    std::int32_t Count() const;
    void Clear();

    // A unique push of an item already queued adds nothing and returns false, as does a push
    // for which the buffer cannot grow.
    bool PushBytes(std::string_view bytes, bool unique = false);
    // False with an empty result when the queue is empty, and also when there is no memory to
    // copy the item out; the item then stays queued.
    bool PopBytes(std::string& bytes);
    bool PushText(std::string_view text, bool unique = false);
    bool PopText(std::string& text);
    bool PushInt(std::int32_t value, bool unique = false);
    // False with value 0 when the queue is empty.
    bool PopInt(std::int32_t& value);

    // The buffer's figures, for tests and diagnostics.
    std::int32_t Capacity() const;
    std::int32_t Reserve() const;
    std::int32_t ReadOffset() const;
    std::int32_t WriteOffset() const;

private:
    struct FreeDeleter {
        void operator()(unsigned char* bytes) const { std::free(bytes); }
    };

    // Both run under m_mutex, held by the caller.
    bool EnsureRoom(std::int64_t bytes);
    void Compact();
    void MoveToFront();
    bool Resize(std::int64_t bytes);
    bool Contains(std::string_view record) const;
    bool PushRecord(std::string_view payload, bool unique);
    // False when the queue is empty or the copy cannot be made; nothing moves then.
    bool PopRecord(std::string& payload);
    // Steps past the record at the read offset.
    void Consume(std::int32_t length);
    std::int32_t LengthAt(std::int32_t offset) const;

    mutable std::mutex m_mutex;
    std::unique_ptr<unsigned char, FreeDeleter> m_buffer;
    std::int32_t m_capacity = 0;
    std::int32_t m_reserve = kDefaultReserve;
    std::int32_t m_writeOffset = 0;
    std::int32_t m_readOffset = 0;
    std::atomic<std::int32_t> m_count{0};
};

}  // namespace varnock::concurrency

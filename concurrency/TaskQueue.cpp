/*
 * A queue of length-prefixed records in one growable byte buffer under a mutex: each record is a
 * 4-byte little-endian length followed by its payload. Pushes append at the write offset; pops
 * read at the read offset. Once the read offset passes the reserve, the unread bytes move to the
 * front and the buffer shrinks to them plus the reserve. Integers, text and bytes are all stored
 * as records, so one queue can hold a mix of them. The count is atomic and is read without the
 * lock.
 */
#include "concurrency/TaskQueue.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace varnock::concurrency {

namespace {

constexpr std::int64_t kLengthBytes = 4;
// Capped at the largest 32-bit signed value so every offset and capacity fits the int32 fields.
constexpr std::int64_t kMaxBuffer = std::numeric_limits<std::int32_t>::max();
// The floor that SetReserve clamps to.
constexpr std::int32_t kMinReserve = 1024;

// Writes the low byte first whatever the host order: 300 (0x12C) becomes 2C 01 00 00.
void StoreLength(unsigned char* at, std::uint32_t length) {
    at[0] = static_cast<unsigned char>(length);
    at[1] = static_cast<unsigned char>(length >> 8);
    at[2] = static_cast<unsigned char>(length >> 16);
    at[3] = static_cast<unsigned char>(length >> 24);
}

// An integer is stored as a 4-byte payload in the same byte order, so -1 becomes FF FF FF FF and
// PopInt reads it back as -1.
std::string IntRecord(std::int32_t value) {
    unsigned char bytes[4];
    StoreLength(bytes, static_cast<std::uint32_t>(value));
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

TaskQueue::TaskQueue() {
    m_buffer.reset(
        static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(m_reserve), 1)));
    // If calloc fails, the capacity is 0; the first push then goes through EnsureRoom, where
    // realloc of a null buffer allocates afresh.
    m_capacity = m_buffer ? m_reserve : 0;
}

TaskQueue::~TaskQueue() = default;

void TaskQueue::SetReserve(std::int32_t bytes) {
    std::lock_guard lock(m_mutex);
    // Only the next grow, compaction or Clear uses the new reserve; the current buffer keeps its
    // size.
    m_reserve = std::max(bytes, kMinReserve);
}

std::int32_t TaskQueue::Count() const {
    return m_count.load();
}

void TaskQueue::Clear() {
    std::lock_guard lock(m_mutex);
    // An empty queue keeps its buffer as it is; a non-empty one is cut back to the reserve, and
    // the offsets are reset either way.
    if (m_count.load() > 0) {
        // When the buffer cannot be resized it stays as it is; the queue is empty either way.
        Resize(m_reserve);
    }
    m_writeOffset = 0;
    m_readOffset = 0;
    m_count.store(0);
}

bool TaskQueue::PushBytes(std::string_view bytes, bool unique) {
    return PushRecord(bytes, unique);
}

bool TaskQueue::PopBytes(std::string& bytes) {
    return PopRecord(bytes);
}

bool TaskQueue::PushText(std::string_view text, bool unique) {
    return PushRecord(text, unique);
}

bool TaskQueue::PopText(std::string& text) {
    return PopRecord(text);
}

bool TaskQueue::PushInt(std::int32_t value, bool unique) {
    return PushRecord(IntRecord(value), unique);
}

bool TaskQueue::PopInt(std::int32_t& value) {
    std::lock_guard lock(m_mutex);
    if (m_count.load() < 1) {
        value = 0;
        return false;
    }
    // Read in place: an integer pop needs no memory. A record shorter than 4 bytes (a text or
    // byte item) gives only its own bytes.
    const std::int32_t length = LengthAt(m_readOffset);
    unsigned char bytes[4] = {};
    // Copies at most 4 bytes; the remaining zeroed bytes make a 2-byte record read as a small
    // number.
    std::memcpy(bytes, m_buffer.get() + m_readOffset + kLengthBytes,
                std::min(static_cast<std::size_t>(length), sizeof bytes));
    value = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
    Consume(length);
    return true;
}

std::int32_t TaskQueue::Capacity() const {
    std::lock_guard lock(m_mutex);
    return m_capacity;
}

std::int32_t TaskQueue::Reserve() const {
    std::lock_guard lock(m_mutex);
    return m_reserve;
}

std::int32_t TaskQueue::ReadOffset() const {
    std::lock_guard lock(m_mutex);
    return m_readOffset;
}

std::int32_t TaskQueue::WriteOffset() const {
    std::lock_guard lock(m_mutex);
    return m_writeOffset;
}

bool TaskQueue::EnsureRoom(std::int64_t bytes) {
    // Reclaims the bytes already read before growing; growth happens only if moving to the front
    // still leaves too little room.
    if (m_readOffset > 0) {
        MoveToFront();
        if (m_capacity - m_writeOffset >= bytes) {
            return true;
        }
    }
    // Grows by the reserve beyond what is needed: a capacity of 1024, a reserve of 1024 and a
    // 2000-byte record give 4048.
    return Resize(m_capacity + std::int64_t{m_reserve} + bytes);
}

void TaskQueue::Compact() {
    MoveToFront();
    // Runs only once more than the reserve has been read, so this always shrinks.
    Resize(std::int64_t{m_writeOffset} + m_reserve);
}

void TaskQueue::MoveToFront() {
    const std::int32_t stored = m_writeOffset - m_readOffset;
    if (stored > 0) {
        // memmove, not memcpy, because the unread range and the front of the buffer can overlap.
        std::memmove(m_buffer.get(), m_buffer.get() + m_readOffset,
                     static_cast<std::size_t>(stored));
    }
    m_writeOffset = stored;
    m_readOffset = 0;
}

bool TaskQueue::Resize(std::int64_t bytes) {
    // Offsets and lengths are 32-bit; a buffer past that would overflow them.
    if (bytes <= 0 || bytes > kMaxBuffer) {
        // A failed resize changes neither the buffer nor the capacity, so callers may carry on
        // with the old one.
        return false;
    }
    auto* resized =
        static_cast<unsigned char*>(std::realloc(m_buffer.get(), static_cast<std::size_t>(bytes)));
    if (resized == nullptr) {
        return false;
    }
    (void)m_buffer.release();
    m_buffer.reset(resized);
    if (bytes > m_capacity) {
        // Zeroes only the bytes gained, keeping the buffer beyond the stored records at zero as
        // calloc left it.
        std::memset(resized + m_capacity, 0, static_cast<std::size_t>(bytes - m_capacity));
    }
    m_capacity = static_cast<std::int32_t>(bytes);
    return true;
}

std::int32_t TaskQueue::LengthAt(std::int32_t offset) const {
    const unsigned char* at = m_buffer.get() + offset;
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
        static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24);
}

bool TaskQueue::Contains(std::string_view record) const {
    // Records are walked by their own lengths, so items of every kind can share the queue.
    std::int32_t offset = m_readOffset;
    while (offset < m_writeOffset) {
        const std::int32_t length = LengthAt(offset);
        const char* payload = reinterpret_cast<const char*>(m_buffer.get()) + offset + kLengthBytes;
        // Compares length and bytes only: an integer record and a 4-byte text with the same bytes
        // count as duplicates.
        if (static_cast<std::size_t>(length) == record.size() &&
            (record.empty() || std::memcmp(payload, record.data(), record.size()) == 0)) {
            return true;
        }
        offset += static_cast<std::int32_t>(kLengthBytes) + length;
    }
    return false;
}

bool TaskQueue::PushRecord(std::string_view payload, bool unique) {
    // Checked before taking the lock so that the 4-byte prefix plus the payload cannot pass the
    // 32-bit limit.
    if (static_cast<std::int64_t>(payload.size()) > kMaxBuffer - kLengthBytes) {
        return false;
    }
    const std::int64_t needed = kLengthBytes + static_cast<std::int64_t>(payload.size());
    std::lock_guard lock(m_mutex);
    if (unique && Contains(payload)) {
        return false;
    }
    // Room is sought only when the record would run past the capacity; otherwise it is written in
    // place.
    if (m_writeOffset + needed > m_capacity && !EnsureRoom(needed)) {
        return false;
    }
    unsigned char* at = m_buffer.get() + m_writeOffset;
    StoreLength(at, static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty()) {
        std::memcpy(at + kLengthBytes, payload.data(), payload.size());
    }
    m_writeOffset += static_cast<std::int32_t>(needed);
    // The count rises only after the bytes are written, so a lock-free Count never includes a
    // half-written record.
    m_count.fetch_add(1);
    return true;
}

bool TaskQueue::PopRecord(std::string& payload) {
    std::lock_guard lock(m_mutex);
    if (m_count.load() < 1) {
        payload.clear();
        return false;
    }
    const std::int32_t length = LengthAt(m_readOffset);
    // The copy may run out of memory: it is made before anything moves, so a failed pop leaves
    // the item where it was. A string with room enough is reused without allocating.
    try {
        payload.assign(reinterpret_cast<const char*>(m_buffer.get()) + m_readOffset + kLengthBytes,
                       static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        payload.clear();
        return false;
    }
    Consume(length);
    return true;
}

void TaskQueue::Consume(std::int32_t length) {
    // Moves past the prefix and the payload, then compacts once more than the reserve has been
    // read, so the space of popped records is given back.
    m_readOffset += static_cast<std::int32_t>(kLengthBytes) + length;
    m_count.fetch_sub(1);
    if (m_readOffset > m_reserve) {
        Compact();
    }
}

}  // namespace varnock::concurrency

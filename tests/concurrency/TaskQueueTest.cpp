/*
 * Checks TaskQueue, a byte buffer of records, each a 4-byte length and then its bytes, read at one
 * offset and written at another. Items are integers, texts and byte strings, and a unique push
 * refuses a value that is still queued. The buffer grows by the reserve plus what a push needs,
 * moves unread records to the front once the read offset passes the reserve, and shrinks back to
 * the reserve when it empties or is cleared. The global operator new is replaced so that one
 * thread can make large allocations fail, showing that a pop that cannot copy out leaves its item
 * queued.
 */
#include "concurrency/TaskQueue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>
#include <vector>

// ThreadSanitizer's runtime defines the global allocation functions itself, so they cannot be
// replaced there; the out-of-memory test, which uses one thread, runs in the other builds.
#if defined(__SANITIZE_THREAD__)
#define VARNOCK_REPLACE_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNOCK_REPLACE_NEW 0
#endif
#endif
#ifndef VARNOCK_REPLACE_NEW
#define VARNOCK_REPLACE_NEW 1
#endif

#if VARNOCK_REPLACE_NEW
namespace {
// Allocations of at least this many bytes fail on the thread that set it, so that a test can
// make the copy-out of a pop run out of memory for real.
thread_local std::size_t t_failAllocationsFrom = std::numeric_limits<std::size_t>::max();

// Sizes at or past the thread's threshold throw as if memory had run out. A zero-byte request
// still asks malloc for one byte, so each call gets its own pointer.
void* Allocate(std::size_t size) {
    if (size >= t_failAllocationsFrom) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
}  // namespace

// Every operator new form comes here, so every operator delete form frees with std::free.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
#endif

namespace varnock::concurrency {
namespace {

#if VARNOCK_REPLACE_NEW
// Sets the failure threshold for the current thread only and restores the unlimited value when it
// leaves scope, so assertions made afterwards can allocate. It cannot be copied, so only one
// object resets the threshold.
class FailAllocationsFrom {
public:
    explicit FailAllocationsFrom(std::size_t bytes) { t_failAllocationsFrom = bytes; }
    ~FailAllocationsFrom() { t_failAllocationsFrom = std::numeric_limits<std::size_t>::max(); }
    FailAllocationsFrom(const FailAllocationsFrom&) = delete;
    FailAllocationsFrom& operator=(const FailAllocationsFrom&) = delete;
};
#endif

// kItemsPerReserve below is 16384 when the reserve is its default 0x20000.
constexpr std::int32_t kReserve = TaskQueue::kDefaultReserve;
// Integer items that fit in the first buffer: 8 bytes each.
constexpr std::int32_t kItemsPerReserve = kReserve / 8;

// A pop from an empty queue returns false and sets the value to 0.
TEST(TaskQueueTest, IntegersComeOutInOrderThenEmptyGivesZero) {
    TaskQueue queue;
    for (std::int32_t v : {1, 2, 3}) {
        EXPECT_TRUE(queue.PushInt(v));
    }
    EXPECT_EQ(queue.Count(), 3);
    for (std::int32_t expected : {1, 2, 3}) {
        std::int32_t value = -1;
        ASSERT_TRUE(queue.PopInt(value));
        EXPECT_EQ(value, expected);
    }
    std::int32_t value = 99;
    EXPECT_FALSE(queue.PopInt(value));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(queue.Count(), 0);
}

// A unique push compares against queued values only; a plain push adds a duplicate.
TEST(TaskQueueTest, UniquePushRefusesOnlyValuesStillQueued) {
    TaskQueue queue;
    ASSERT_TRUE(queue.PushInt(7, true));
    ASSERT_TRUE(queue.PushInt(-8, true));
    EXPECT_FALSE(queue.PushInt(7, true));
    EXPECT_FALSE(queue.PushInt(-8, true));
    EXPECT_EQ(queue.Count(), 2);
    EXPECT_TRUE(queue.PushInt(7));  // not unique: added
    EXPECT_EQ(queue.Count(), 3);

    std::int32_t value = 0;
    ASSERT_TRUE(queue.PopInt(value));
    EXPECT_EQ(value, 7);
    ASSERT_TRUE(queue.PopInt(value));
    ASSERT_TRUE(queue.PopInt(value));
    // Once -8 has been popped, a unique push of -8 is accepted again.
    EXPECT_TRUE(queue.PushInt(-8, true)) << "a popped value may come back";
    EXPECT_EQ(queue.Count(), 1);
}

// 16384 records of 8 bytes fill the buffer exactly. One more record grows it by the reserve plus
// its 8 bytes, giving 0x40008.
TEST(TaskQueueTest, FirstGrowthAndShrinkFigures) {
    TaskQueue queue;
    EXPECT_EQ(queue.Capacity(), kReserve);
    for (std::int32_t i = 0; i < kItemsPerReserve; ++i) {
        ASSERT_TRUE(queue.PushInt(i));
    }
    EXPECT_EQ(queue.Capacity(), kReserve) << "exactly full, no growth yet";
    EXPECT_EQ(queue.WriteOffset(), kReserve);

    ASSERT_TRUE(queue.PushInt(kItemsPerReserve));
    EXPECT_EQ(queue.Capacity(), kReserve + kReserve + 8);

    for (std::int32_t i = 0; i < kItemsPerReserve; ++i) {
        std::int32_t value = -1;
        ASSERT_TRUE(queue.PopInt(value));
        ASSERT_EQ(value, i);
    }
    // Unread records move to the front only once the read offset is past the reserve.
    EXPECT_EQ(queue.ReadOffset(), kReserve) << "at the reserve, not past it: no compaction";
    EXPECT_EQ(queue.Capacity(), kReserve + kReserve + 8);

    std::int32_t value = -1;
    ASSERT_TRUE(queue.PopInt(value));
    EXPECT_EQ(value, kItemsPerReserve);
    // Popping the last record resets both offsets to 0 and shrinks the buffer back to the reserve.
    EXPECT_EQ(queue.ReadOffset(), 0);
    EXPECT_EQ(queue.WriteOffset(), 0);
    EXPECT_EQ(queue.Capacity(), kReserve);
}

TEST(TaskQueueTest, CompactionKeepsUnreadItemsAndShrinksToThemPlusReserve) {
    TaskQueue queue;
    const std::int32_t total = kItemsPerReserve * 2;
    for (std::int32_t i = 0; i < total; ++i) {
        ASSERT_TRUE(queue.PushInt(i));
    }
    // Past the reserve after kItemsPerReserve + 1 pops; the rest moves to the front.
    std::int32_t value = -1;
    for (std::int32_t i = 0; i <= kItemsPerReserve; ++i) {
        ASSERT_TRUE(queue.PopInt(value));
    }
    // 16385 pops put the read offset 8 bytes past the reserve. The 16383 unread records move to
    // the front, and the buffer shrinks to their bytes plus the reserve.
    const std::int32_t left = total - kItemsPerReserve - 1;
    EXPECT_EQ(queue.ReadOffset(), 0);
    EXPECT_EQ(queue.WriteOffset(), left * 8);
    EXPECT_EQ(queue.Capacity(), left * 8 + kReserve);
    for (std::int32_t i = kItemsPerReserve + 1; i < total; ++i) {
        ASSERT_TRUE(queue.PopInt(value));
        ASSERT_EQ(value, i);
    }
}

// The queue empties after every pop, so the offsets reset and the buffer never grows.
TEST(TaskQueueTest, PushAndPopInTurnReclaimsOnThePushSide) {
    TaskQueue queue;
    for (std::int32_t i = 0; i < kItemsPerReserve * 3; ++i) {
        ASSERT_TRUE(queue.PushInt(i));
        std::int32_t value = -1;
        ASSERT_TRUE(queue.PopInt(value));
        ASSERT_EQ(value, i);
        ASSERT_LE(queue.ReadOffset(), kReserve);
        ASSERT_EQ(queue.Capacity(), kReserve);
    }
}

TEST(TaskQueueTest, BigPushReclaimsReadBytesBeforeGrowing) {
    TaskQueue queue;
    const std::string a(0x10000, 'a');
    // a takes 0x10000 + 4 bytes and b 0xFFF8 + 4, together 0x20000.
    const std::string b(0xFFF8, 'b');  // a and b fill the buffer exactly
    const std::string c(0x8000, 'c');
    const std::string d(0x20000, 'd');
    ASSERT_TRUE(queue.PushBytes(a));
    ASSERT_TRUE(queue.PushBytes(b));
    ASSERT_EQ(queue.WriteOffset(), kReserve);

    std::string out;
    ASSERT_TRUE(queue.PopBytes(out));
    EXPECT_EQ(out, a);
    // c fits once a's bytes are reclaimed: no growth.
    ASSERT_TRUE(queue.PushBytes(c));
    EXPECT_EQ(queue.Capacity(), kReserve);
    EXPECT_EQ(queue.ReadOffset(), 0);
    // Moving b to the front leaves it at 0xFFFC bytes, and c's record follows it.
    EXPECT_EQ(queue.WriteOffset(), 0xFFFC + 0x8004);

    ASSERT_TRUE(queue.PopBytes(out));
    EXPECT_EQ(out, b);
    // d does not fit even after reclaiming b: growth by reserve plus what d needs.
    ASSERT_TRUE(queue.PushBytes(d));
    // d needs 0x20004 bytes and does not fit beside c, so the buffer grows to 0x40000 plus d's
    // record.
    EXPECT_EQ(queue.Capacity(), kReserve + kReserve + 0x20004);
    ASSERT_TRUE(queue.PopBytes(out));
    EXPECT_EQ(out, c);
    ASSERT_TRUE(queue.PopBytes(out));
    EXPECT_EQ(out, d);
}

TEST(TaskQueueTest, PushThatCannotGrowLeavesQueueAsItWas) {
    TaskQueue queue;
    for (std::int32_t i = 0; i < kItemsPerReserve; ++i) {
        ASSERT_TRUE(queue.PushInt(i));
    }
    // Growth would need more than a 32-bit buffer can hold.
    queue.SetReserve(std::numeric_limits<std::int32_t>::max());
    EXPECT_FALSE(queue.PushInt(-1));
    EXPECT_EQ(queue.Count(), kItemsPerReserve);
    EXPECT_EQ(queue.Capacity(), kReserve);

    // With no argument, SetReserve goes back to the default.
    queue.SetReserve();
    EXPECT_TRUE(queue.PushInt(kItemsPerReserve));
    for (std::int32_t i = 0; i <= kItemsPerReserve; ++i) {
        std::int32_t value = -1;
        ASSERT_TRUE(queue.PopInt(value));
        ASSERT_EQ(value, i);
    }
}

struct ReserveCase {
    const char* name;
    // Below 1024, a given reserve is raised to 1024.
    std::int32_t given;  // 0: argument omitted
    std::int32_t expected;
};

// Names each case in test output.
void PrintTo(const ReserveCase& c, std::ostream* os) {
    *os << c.name;
}

class TaskQueueReserveTest : public testing::TestWithParam<ReserveCase> {};

TEST_P(TaskQueueReserveTest, ReserveIsClampedAndClearShrinksToIt) {
    const ReserveCase& c = GetParam();
    TaskQueue queue;
    // A reserve set first shows that the call with no argument brings back the default rather than
    // keeping the last value.
    if (c.given == 0) {
        queue.SetReserve(4096);
        queue.SetReserve();
    } else {
        queue.SetReserve(c.given);
    }
    EXPECT_EQ(queue.Reserve(), c.expected);

    for (std::int32_t i = 0; i < kItemsPerReserve + 10; ++i) {
        ASSERT_TRUE(queue.PushInt(i));
    }
    // Clear drops every item, resets both offsets and shrinks the buffer to the reserve.
    queue.Clear();
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(queue.Capacity(), c.expected);
    EXPECT_EQ(queue.ReadOffset(), 0);
    EXPECT_EQ(queue.WriteOffset(), 0);
    std::int32_t value = 5;
    EXPECT_FALSE(queue.PopInt(value));
    EXPECT_TRUE(queue.PushInt(42));
    ASSERT_TRUE(queue.PopInt(value));
    EXPECT_EQ(value, 42);
}

// Each case's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, TaskQueueReserveTest,
                         testing::Values(ReserveCase{"Below1024", 100, 1024},
                                         ReserveCase{"Given", 5000, 5000},
                                         ReserveCase{"Omitted", 0, 0x20000},
                                         ReserveCase{"Larger", 0x30000, 0x30000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TaskQueueTest, TextsAndByteStringsKeepEveryByte) {
    TaskQueue queue;
    const std::string chinese = "\xD6\xD0\xCE\xC4";  // GBK
    const std::string withNul("a\0b", 3);
    // Unique text and byte pushes compare every byte, so the same length with one byte changed is
    // still new, and an embedded NUL is kept.
    ASSERT_TRUE(queue.PushText(chinese, true));
    EXPECT_FALSE(queue.PushText(chinese, true));
    EXPECT_TRUE(queue.PushText("\xD6\xD0\xCE\xC5", true)) << "same length, other text";
    ASSERT_TRUE(queue.PushBytes(withNul, true));
    EXPECT_FALSE(queue.PushBytes(withNul, true));
    EXPECT_TRUE(queue.PushBytes(std::string("a\0c", 3), true));
    // An empty text is a record of length 0.
    ASSERT_TRUE(queue.PushText(""));

    std::string out;
    ASSERT_TRUE(queue.PopText(out));
    EXPECT_EQ(out, chinese);
    ASSERT_TRUE(queue.PopText(out));
    ASSERT_TRUE(queue.PopBytes(out));
    EXPECT_EQ(out, withNul);
    ASSERT_TRUE(queue.PopBytes(out));
    out = "stale";
    ASSERT_TRUE(queue.PopText(out)) << "an empty item is still an item";
    EXPECT_EQ(out, "");
    out = "stale";
    // A pop from an empty queue clears the string it was given.
    EXPECT_FALSE(queue.PopBytes(out));
    EXPECT_EQ(out, "");
}

struct OutOfMemoryPopCase {
    const char* name;
    // Either string pop, called through a member pointer, so one body covers both.
    bool (TaskQueue::*pop)(std::string&);
};

void PrintTo(const OutOfMemoryPopCase& c, std::ostream* os) {
    *os << c.name;
}

class TaskQueueOutOfMemoryTest : public testing::TestWithParam<OutOfMemoryPopCase> {};

TEST_P(TaskQueueOutOfMemoryTest, PopThatCannotCopyLeavesTheItemQueued) {
#if !VARNOCK_REPLACE_NEW
    GTEST_SKIP() << "allocation functions cannot be replaced under ThreadSanitizer";
#else
    TaskQueue queue;
    const std::string big(4096, 'q');
    ASSERT_TRUE(queue.PushBytes(big));
    ASSERT_TRUE(queue.PushInt(42));

    std::string out = "stale";
    bool popped = true;
    {
        // The threshold equals the item's size, so the pop's copy-out fails; the pushes above were
        // made before it applied.
        const FailAllocationsFrom failing(big.size());
        popped = (queue.*GetParam().pop)(out);
    }
    // A pop that cannot copy out returns false and clears the output, and its item and the read
    // offset stay where they were.
    EXPECT_FALSE(popped);
    EXPECT_EQ(out, "");
    EXPECT_EQ(queue.Count(), 2);
    EXPECT_EQ(queue.ReadOffset(), 0);

    // With memory again the same item comes out whole, and the next record is read from its
    // own length.
    ASSERT_TRUE((queue.*GetParam().pop)(out));
    EXPECT_EQ(out, big);
    std::int32_t value = 0;
    ASSERT_TRUE(queue.PopInt(value));
    EXPECT_EQ(value, 42);
    EXPECT_EQ(queue.Count(), 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskQueueOutOfMemoryTest,
                         testing::Values(OutOfMemoryPopCase{"Bytes", &TaskQueue::PopBytes},
                                         OutOfMemoryPopCase{"Text", &TaskQueue::PopText}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TaskQueueTest, MixedItemsAreWalkedByTheirLengths) {
    TaskQueue queue;
    // A 1-byte text first: an integer walk in fixed 8-byte steps would misread everything after.
    ASSERT_TRUE(queue.PushText("x"));
    ASSERT_TRUE(queue.PushInt(0x01020304, true));
    // The unique check walks records by their own lengths, so it still finds the integer behind
    // the 1-byte text.
    EXPECT_FALSE(queue.PushInt(0x01020304, true));
    ASSERT_TRUE(queue.PushText("ab"));

    std::int32_t value = -1;
    ASSERT_TRUE(queue.PopInt(value));
    EXPECT_EQ(value, 'x') << "a short record gives only its own bytes";
    ASSERT_TRUE(queue.PopInt(value));
    EXPECT_EQ(value, 0x01020304);
    ASSERT_TRUE(queue.PopInt(value));
    // The bytes come out in order from the low byte up, and the bytes a short record lacks are 0.
    EXPECT_EQ(value, 'a' | 'b' << 8);
    EXPECT_EQ(queue.Count(), 0);
}

TEST(TaskQueueTest, ConcurrentUniquePushesAndPopsLoseNothing) {
    TaskQueue queue;
    constexpr int kPushers = 4;
    constexpr std::int32_t kPerPusher = 5000;
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p) {
        // Four threads push values 0 to 19999, each into its own block of 5000 values, in rising
        // order.
        pushers.emplace_back([&queue, p] {
            for (std::int32_t i = 0; i < kPerPusher; ++i) {
                // Every value twice: the unique push refuses the second while the first waits.
                const std::int32_t v = p * kPerPusher + i;
                queue.PushInt(v, true);
                queue.PushInt(v, true);
            }
        });
    }
    std::vector<std::int32_t> popped;
    std::thread popper([&] {
        std::int32_t value = 0;
        // Only the popper touches popped until it is joined; after that only the main thread uses
        // it.
        while (popped.size() < static_cast<std::size_t>(kPushers * kPerPusher)) {
            if (queue.PopInt(value)) {
                popped.push_back(value);
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (auto& t : pushers) {
        t.join();
    }
    // A value popped between its two pushes comes twice; the popper stops at the first
    // kPushers * kPerPusher, so drain what is left.
    popper.join();
    std::int32_t value = 0;
    while (queue.PopInt(value)) {
        popped.push_back(value);
    }
    // seen counts each value, and v / kPerPusher finds the thread that pushed it.
    std::vector<int> seen(kPushers * kPerPusher, 0);
    std::vector<std::int32_t> lastOfPusher(kPushers, -1);
    for (std::int32_t v : popped) {
        ASSERT_GE(v, 0);
        ASSERT_LT(v, kPushers * kPerPusher);
        ++seen[static_cast<std::size_t>(v)];
        // First in, first out per pusher: its values never come back in a lower order.
        std::int32_t& last = lastOfPusher[static_cast<std::size_t>(v / kPerPusher)];
        EXPECT_GE(v, last);
        last = v;
    }
    for (int count : seen) {
        // The unique push bounds each value to one or two copies.
        ASSERT_TRUE(count == 1 || count == 2) << count;
    }
}

}  // namespace
}  // namespace varnock::concurrency

#include "app/headless/Interruption.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace varnock::app::headless {

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

namespace {

// An eventfd the waits poll; never read, so that once written it stays readable.
int MakeEventFd() {
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void Post(int fd) noexcept {
    if (fd < 0) {
        return;
    }
    const std::uint64_t one = 1;
    // Full only after 2^64 - 2 posts; a failed post leaves it readable all the same.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
}

}  // namespace

Interruption::Interruption() : m_fd(MakeEventFd()) {}

Interruption::~Interruption() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void Interruption::Raise(int signal) noexcept {
    const int savedErrno = errno;
    int none = 0;
    m_signal.compare_exchange_strong(none, signal);
    m_raised.store(true);
    Post(m_fd);
    errno = savedErrno;
}

Wakeup::Wakeup() : m_fd(MakeEventFd()) {}

Wakeup::~Wakeup() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void Wakeup::Notify() const noexcept {
    Post(m_fd);
}

void WaitReadable(std::initializer_list<int> fds, int timeoutMs) {
    constexpr int kFallbackMs = 50;
    std::vector<pollfd> polled;
    for (const int fd : fds) {
        if (fd >= 0) {
            polled.push_back({fd, POLLIN, 0});
        } else if (timeoutMs < 0 || timeoutMs > kFallbackMs) {
            // A descriptor that could not be made wakes no one: look again soon instead.
            timeoutMs = kFallbackMs;
        }
    }
    // EINTR (a signal) ends the wait early: the caller looks at what changed.
    ::poll(polled.data(), polled.size(), timeoutMs);
}

}  // namespace varnock::app::headless

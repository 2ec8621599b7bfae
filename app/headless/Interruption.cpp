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

Wakeup::Wakeup() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// Never read, so that once written it stays readable.
void Wakeup::Notify() const noexcept {
    if (m_fd < 0) {
        return;
    }
    const std::uint64_t one = 1;
    // Full only after 2^64 - 2 posts; a failed post leaves it readable all the same.
    [[maybe_unused]] const ssize_t ignored = ::write(m_fd, &one, sizeof one);
}

void Interruption::Raise(int signal) noexcept {
    const int savedErrno = errno;
    int none = 0;
    m_signal.compare_exchange_strong(none, signal);
    m_raised.store(true);
    m_wake.Notify();
    errno = savedErrno;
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

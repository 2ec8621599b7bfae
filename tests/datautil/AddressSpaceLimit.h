#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>

// The sanitizers reserve terabytes of shadow memory up front and own the allocator, so a limit
// on the address space cannot be set under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNOCK_ADDRESS_SPACE_LIMIT 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VARNOCK_ADDRESS_SPACE_LIMIT 0
#endif
#endif
#ifndef VARNOCK_ADDRESS_SPACE_LIMIT
#define VARNOCK_ADDRESS_SPACE_LIMIT 1
#endif

namespace varnock::testing_support {

inline constexpr bool kCanLimitAddressSpace = VARNOCK_ADDRESS_SPACE_LIMIT != 0;

// How a child ended: its exit code, or minus the signal that ended it (an abort is -6).
inline int ChildOutcome(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
}

// The process's address space in bytes, as the kernel counts it against RLIMIT_AS.
inline std::size_t AddressSpaceInUse() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    std::size_t kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib * 1024;
}

// Runs body in a child process whose address space may grow by only headroom bytes past what it
// holds at the fork, so that allocations beyond that fail for real. Returns the child's outcome
// as ChildOutcome gives it; body's result is the exit code, 100 when it throws.
inline int RunWithAddressSpaceLimit(std::size_t headroom, const std::function<int()>& body) {
    const pid_t child = fork();
    if (child < 0) {
        return -1001;
    }
    if (child == 0) {
        const std::size_t inUse = AddressSpaceInUse();
        if (inUse == 0) {
            _exit(101);
        }
        const rlimit limit{inUse + headroom, inUse + headroom};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(102);
        }
        // The child must never return into the test runner, whatever body does.
        int code = 103;
        try {
            code = body();
        } catch (...) {
            code = 100;
        }
        _exit(code);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1002;
        }
    }
    return ChildOutcome(status);
}

}  // namespace varnock::testing_support

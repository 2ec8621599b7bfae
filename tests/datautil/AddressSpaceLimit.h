#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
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

// Lets the address space grow by only headroom bytes, so that allocations beyond that fail for
// real, runs body and ends the process with body's result as exit code (100 when it throws).
// Meant for EXPECT_EXIT in the "threadsafe" death-test style, which runs it in a freshly started
// copy of the test program: a forked copy would inherit memory that earlier tests freed and the
// allocator kept, and could allocate from that past the limit.
[[noreturn]] inline void ExitUnderAddressSpaceLimit(std::size_t headroom,
                                                    const std::function<int()>& body) {
    const std::size_t inUse = AddressSpaceInUse();
    const rlimit limit{inUse + headroom, inUse + headroom};
    if (inUse == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        _exit(101);
    }
    int code = 103;
    try {
        code = body();
    } catch (...) {
        code = 100;
    }
    _exit(code);
}

}  // namespace varnock::testing_support

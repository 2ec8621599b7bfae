#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>

namespace varnock::testsupport {

// Waits until the demo site's clock (Unix milliseconds) has passed the deadline a play address
// of a short lifetime carries. False when the address carries none, or one over a minute away.
inline bool WaitPastDeadline(std::string_view address) {
    constexpr std::string_view kKey = "deadline_ms=";
    const std::size_t at = address.find(kKey);
    if (at == std::string_view::npos) {
        return false;
    }
    const std::string_view digits = address.substr(at + kKey.size());
    std::int64_t deadline = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), deadline).ec != std::errc()) {
        return false;
    }
    const auto unixMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    if (deadline - unixMs() > 60000) {
        return false;
    }
    while (unixMs() <= deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace varnock::testsupport

#pragma once

#include <algorithm>
#include <string_view>

namespace varnock::fuzz {

// An invariant the fuzzer must never see broken: trapping makes libFuzzer keep the input.
inline void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

inline bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace varnock::fuzz

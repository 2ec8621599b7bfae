/*
 * Small text helpers for list cells and the UID box: trimming, a play-count cell and a strict UID
 * parse.
 */
#include "app/logic/NumberText.h"

#include <algorithm>

namespace varnock::app {

std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kBlanks);
    // Empty input, or input that is all blanks, gives an empty view rather than a negative-length
    // slice.
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::string PlayCountText(std::string_view play) {
    const std::string_view digits = TrimBlanks(play);
    const bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
    // " 123 " gives "123"; "-", "" and "1,234" give "--".
    return number ? std::string(digits) : std::string("--");
}

std::optional<std::string> ParseUid(std::string_view text) {
    const std::string_view digits = TrimBlanks(text);
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before the multiply: after 1844674407370955161, a last digit 5 gives the maximum
        // and a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    // Rebuilt from the number, so "007" comes back as "7".
    return std::to_string(value);
}

}  // namespace varnock::app

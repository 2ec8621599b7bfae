#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace varnock::app {

// Reads a number the way every box of the window is read: leading blanks, an optional sign,
// the decimal digits that follow, stopping at the first other character; no digits gives 0.
// A number beyond the type saturates at its limit instead of wrapping.
template <typename Int>
Int ReadInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                               text[i] == '\n' || text[i] == '\v' || text[i] == '\f')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    Int value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const Int digit = static_cast<Int>(text[i] - '0');
        if (negative) {
            if (value < (std::numeric_limits<Int>::min() + digit) / 10) {
                return std::numeric_limits<Int>::min();
            }
            value = static_cast<Int>(value * 10 - digit);
        } else {
            if (value > (std::numeric_limits<Int>::max() - digit) / 10) {
                return std::numeric_limits<Int>::max();
            }
            value = static_cast<Int>(value * 10 + digit);
        }
    }
    return value;
}

// A UID as the site knows it: decimal digits only (blanks around are trimmed), at most 64 bits.
// Returns the canonical digits (no leading zeros), or nothing for any other text.
std::optional<std::string> ParseUid(std::string_view text);

// The play-count cell of a listed video: the site's count as it came when it is a whole number,
// "--" when the site hides it (null, a dash text, nothing). The filters read "--" as 0.
std::string PlayCountText(std::string_view play);

// Blanks removed at both ends.
std::string_view TrimBlanks(std::string_view text);

}  // namespace varnock::app

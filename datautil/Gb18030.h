#pragma once

#include <cstddef>
#include <string_view>

namespace varnock::datautil {

// Character boundaries in program text, for every routine that walks it byte by byte.
//
// Text from the wire is not always GB18030: a header value may end in a Latin-1 or UTF-8 byte.
// A lead byte therefore takes the next byte only when that byte can be a trail byte, so that
// CR, LF, ";", "=", "&", ":" and the blank always stand alone and a separator search never
// loses them.

inline bool IsGb18030Lead(unsigned char byte) {
    return byte >= 0x81 && byte <= 0xFE;
}

// The second byte of a two-byte character: 0x40 to 0xFE except 0x7F.
inline bool IsGb18030Trail(unsigned char byte) {
    return byte >= 0x40 && byte <= 0xFE && byte != 0x7F;
}

// Bytes of the character starting at i (i < text.size()): 2 for a lead byte with a trail byte,
// 4 for a lead, digit, lead, digit sequence, 1 for anything else (ASCII, a stray byte, a lead
// byte at the end or before a byte that cannot follow it).
inline size_t Gb18030CharLength(std::string_view text, size_t i) {
    const auto byte = [text](size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto isDigit = [](unsigned char b) { return b >= '0' && b <= '9'; };
    if (!IsGb18030Lead(byte(i)) || i + 1 >= text.size()) {
        return 1;
    }
    if (IsGb18030Trail(byte(i + 1))) {
        return 2;
    }
    if (isDigit(byte(i + 1)) && i + 3 < text.size() && IsGb18030Lead(byte(i + 2)) &&
        isDigit(byte(i + 3))) {
        return 4;
    }
    return 1;
}

}  // namespace varnock::datautil

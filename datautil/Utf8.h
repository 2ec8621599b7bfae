#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnock::datautil {

// Code point to UTF-8 and back, for the converters and readers of this library.

constexpr std::uint32_t kNoCodePoint = 0xFFFFFFFF;

// Bytes a sequence with this lead byte claims (1 for ASCII and stray continuation bytes);
// nothing is checked.
inline size_t Utf8SequenceLength(unsigned char lead) {
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    return lead >= 0xC0 ? 2 : 1;
}

// Writes the UTF-8 form of cp (at most four bytes) at out; returns the end of what it wrote.
inline char* WriteUtf8(char* out, std::uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

inline void AppendUtf8(std::string& out, std::uint32_t cp) {
    char bytes[4];
    out.append(bytes, static_cast<size_t>(WriteUtf8(bytes, cp) - bytes));
}

// Reads one well-formed multi-byte UTF-8 sequence at pos and moves pos past it; kNoCodePoint
// (pos unchanged) for an ASCII byte, a bad or cut-off sequence, an overlong form, a surrogate
// or anything above U+10FFFF.
inline std::uint32_t ReadUtf8(std::string_view text, size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return kNoCodePoint;
    }
    if (pos + length > text.size()) {
        return kNoCodePoint;
    }
    for (size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if ((b & 0xC0) != 0x80) {
            return kNoCodePoint;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return kNoCodePoint;
    }
    pos += length;
    return cp;
}

// Length of the maximal ill-formed subpart at pos (at least 1) where ReadUtf8 found no code
// point: the lead byte and the continuation bytes that could still have begun a valid sequence.
// Each such subpart stands for one replacement character.
inline size_t Utf8IllFormedLength(std::string_view text, size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    }
    size_t length = 1;
    for (size_t k = 0; k < need && pos + length < text.size(); ++k, ++length) {
        const auto b = static_cast<unsigned char>(text[pos + length]);
        if (b < (k == 0 ? low : 0x80) || b > (k == 0 ? high : 0xBF)) {
            break;
        }
    }
    return length;
}

}  // namespace varnock::datautil

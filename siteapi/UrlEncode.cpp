/*
 * Percent-encodes text byte by byte, optionally after turning it into UTF-8 through datautil, and
 * keeps the small unreserved set of letters, digits, "-" and "." as is only when asked.
 */
#include "siteapi/UrlEncode.h"

#include "datautil/Encoding.h"

namespace varnock::siteapi {

namespace {

bool IsKeptUnreserved(unsigned char c) {
    return c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}

}  // namespace

std::string UrlEncode(std::string_view text, bool keepUnreserved, bool toUtf8) {
    // Empty text gives an empty result without any conversion.
    if (text.empty()) {
        return {};
    }
    const std::string bytes = toUtf8 ? ToUtf8(text) : std::string(text);
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (keepUnreserved && IsKeptUnreserved(byte)) {
            out += c;
        } else {
            out += '%';
            // High nibble first, so byte 0xE4 becomes "%E4" and a space becomes "%20".
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string ToUtf8(std::string_view text) {
    return datautil::Utf8FromText(text);
}

}  // namespace varnock::siteapi

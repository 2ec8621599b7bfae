/*
 * Encodes bytes as Base64 and pulls names and values out of header lines. HeaderName and
 * HeaderValue split one line at its first colon and trim both sides. HeaderLineValue scans a CR LF
 * separated block for the first line starting with a name. The routines share no state.
 */
#include "http/HeaderText.h"

#include "http/TextHelpers.h"

namespace varnock::http {

std::string Base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Every 3 input bytes give 4 characters, rounded up: 4 bytes reserve 8.
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Only whole 3-byte groups pass here; i + 2 < size keeps reads in range.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned triple = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        encoded += kAlphabet[(triple >> 18) & 63];
        encoded += kAlphabet[(triple >> 12) & 63];
        encoded += kAlphabet[(triple >> 6) & 63];
        encoded += kAlphabet[triple & 63];
    }
    // For example, 4 bytes leave rest 1: two characters, then "==". Rest 2 gives three characters
    // and one "=".
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned triple = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        encoded += kAlphabet[(triple >> 18) & 63];
        encoded += kAlphabet[(triple >> 12) & 63];
        encoded += rest == 2 ? kAlphabet[(triple >> 6) & 63] : '=';
        encoded += '=';
    }
    return encoded;
}

std::string HeaderName(std::string_view line) {
    const size_t colon = FindText(line, ":");
    return colon == std::string_view::npos ? std::string() : TrimText(line.substr(0, colon));
}

std::string HeaderValue(std::string_view line) {
    const size_t colon = FindText(line, ":");
    return colon == std::string_view::npos ? std::string() : TrimText(line.substr(colon + 1));
}

std::string HeaderLineValue(std::string_view headers, std::string_view name) {
    for (const std::string& line : SplitText(headers, "\r\n")) {
        // Prefix match only, so "Content" also matches a "Content-Type" line. The search stops at
        // that first match even when "name: " is absent and the result is "".
        if (line.starts_with(name)) {
            return TextAfter(line, std::string(name) + ": ");
        }
    }
    return {};
}

}  // namespace varnock::http

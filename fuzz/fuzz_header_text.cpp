// Header text: the cutters and the header-line rewriting must keep to their contracts on any
// bytes, double-byte or not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "http/TextHelpers.h"

namespace {

using varnock::fuzz::Check;
using varnock::fuzz::IsAscii;

using namespace varnock::http;

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Pieces between separators put back together give the text, less a final separator.
void CheckCutters(std::string_view text, std::string_view separator) {
    const std::vector<std::string> pieces = SplitText(text, separator);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        joined += (i > 0 ? std::string(separator) : std::string()) + pieces[i];
    }
    Check(text == joined || text == joined + std::string(separator));

    const std::string before = TextBefore(text, separator);
    const size_t first = FindText(text, separator);
    if (first != std::string_view::npos) {
        Check(before.size() == first && text.starts_with(before));
        Check(text.substr(first, separator.size()) == separator);
    } else {
        Check(before.empty());
    }
    const std::string after = TextAfter(text, separator);
    Check(text.ends_with(after));
    if (!after.empty()) {
        Check(text.size() >= after.size() + separator.size());
        Check(text.substr(text.size() - after.size() - separator.size(), separator.size()) ==
              separator);
    }
    // A separator made only of bytes that no multi-byte character holds is found wherever it
    // occurs, whatever bytes precede it.
    if (!separator.empty() && separator.find_first_not_of("\r\n;=&: ") == std::string_view::npos) {
        Check(first == text.find(separator));
    }
    const std::string between = TextBetween(text, separator, ":");
    if (!between.empty()) {
        Check(text.find(std::string(separator) + between + ":") != std::string_view::npos);
    }
}

void CheckNormalize(std::string_view headers) {
    const std::string normalized = NormalizeHeaderNames(headers);
    Check(normalized.size() <= headers.size());
    if (!IsAscii(headers)) {
        return;
    }
    // Plain ASCII: exactly the lines with a colon, only some letters upper-cased.
    std::string expected;
    size_t pos = 0;
    while (pos <= headers.size()) {
        size_t end = headers.find("\r\n", pos);
        if (end == std::string_view::npos) {
            end = headers.size();
        }
        const std::string_view line = headers.substr(pos, end - pos);
        if (line.find(':') != std::string_view::npos) {
            expected += std::string(expected.empty() ? "" : "\r\n") + std::string(line);
        }
        pos = end + 2;
    }
    Check(normalized.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        Check(normalized[i] == expected[i] || normalized[i] == Upper(expected[i]));
    }
}

void CheckCookies(std::string_view headers) {
    const std::string cookies = CollectResponseCookies(headers);
    Check(!cookies.ends_with("; "));
    // Collected cookies go back as one Cookie line: no line break or NUL may be in them.
    Check(cookies.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    if (!IsAscii(headers)) {
        return;
    }
    size_t setCookieLines = 0;
    for (const std::string& line : SplitText(headers, "\r\n")) {
        setCookieLines += line.starts_with("Set-Cookie: ") ? 1 : 0;
    }
    const std::vector<std::string> pieces = SplitText(cookies, "; ");
    Check(pieces.size() <= setCookieLines);
    for (const std::string& piece : pieces) {
        Check(!piece.empty());
    }
}

}  // namespace

// Input: one byte giving the separator length (mod 4), the separator, then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckNormalize(input);
    CheckCookies(input);
    if (!input.empty()) {
        const size_t separatorLength = std::min<size_t>(input[0] % 4, input.size() - 1);
        CheckCutters(input.substr(1 + separatorLength), input.substr(1, separatorLength));
    }
    return 0;
}

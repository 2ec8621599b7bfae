// Cookie text: merging and de-duplication on any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "datautil/Gb18030.h"
#include "http/TextHelpers.h"

namespace {

using varnock::fuzz::Check;
using varnock::fuzz::IsAscii;

using namespace varnock::http;

bool AllDistinct(const std::vector<std::string>& pieces) {
    return std::set<std::string>(pieces.begin(), pieces.end()).size() == pieces.size();
}

void CheckCharacters(std::string_view text) {
    std::string joined;
    for (const std::string& character : SplitCharacters(text)) {
        Check(character.size() == 1 || character == "\r\n" ||
              varnock::datautil::Gb18030CharLength(character, 0) == character.size());
        // Separators and line breaks never hide inside a multi-byte character.
        Check(character.size() == 1 || character == "\r\n" ||
              character.find_first_of("\r\n;=&: ") == std::string::npos);
        joined += character;
    }
    Check(joined == text);
}

void CheckMerge(std::string_view sent, std::string_view fresh) {
    std::string a(sent);
    std::string n(fresh);
    const std::string merged = MergeCookies(a, n);
    Check(a == merged);
    // "; " always separates, whatever bytes come before it, so no merged piece holds one.
    for (const std::string& piece : SplitText(merged, "; ")) {
        Check(piece.find("; ") == std::string::npos);
    }
    Check(n == TrimText(n) || n.ends_with("; "));
    for (const std::string& piece : SplitText(merged, "; ")) {
        Check(!piece.ends_with("=deleted"));
    }
    if (IsAscii(sent) && IsAscii(fresh)) {
        Check(AllDistinct(SplitText(merged, "; ")));
        // Every surviving fresh cookie is in the result.
        for (const std::string& piece : SplitText(n, "; ")) {
            if (!piece.empty() && !piece.ends_with("=deleted")) {
                const std::vector<std::string> pieces = SplitText(merged, "; ");
                Check(std::find(pieces.begin(), pieces.end(), piece) != pieces.end());
            }
        }
    }
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The second text as a response's header block: what it sets comes back without a line break,
// alone and merged with cookies that had none.
void CheckCollected(std::string_view sent, std::string_view responseHeaders) {
    std::string collected = CollectResponseCookies(responseHeaders);
    Check(!HasLineBreak(collected));
    if (!HasLineBreak(sent)) {
        std::string cookies(sent);
        Check(!HasLineBreak(MergeCookies(cookies, collected)));
    }
}

}  // namespace

// Input: two texts separated by the first NUL byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view first = input.substr(0, nul);
    const std::string_view second =
        nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    CheckCharacters(input);
    CheckMerge(first, second);
    CheckCollected(first, second);

    const std::string unique = RemoveDuplicates(first, "; ", true);
    Check(unique.size() <= first.size());
    if (IsAscii(first)) {
        Check(AllDistinct(SplitText(unique, "; ")));
    }
    const std::string characters = RemoveDuplicates(first, "", false);
    Check(characters.size() <= first.size());
    return 0;
}

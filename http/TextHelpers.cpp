#include "http/TextHelpers.h"

#include <algorithm>

#include "datautil/Gb18030.h"

namespace varnock::http {

namespace {

// "#引号" in GBK: the marker callers write for a double quote they cannot put in a literal.
constexpr std::string_view kQuoteMarker = "#\xD2\xFD\xBA\xC5";
constexpr std::string_view kIdeographicSpace = "\xA1\xA1";

size_t CharLength(std::string_view text, size_t i) {
    return datautil::Gb18030CharLength(text, i);
}

char FoldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares needle with text at a character start, folding only single-byte characters so that a
// trail byte that looks like a letter is never folded.
bool MatchesAt(std::string_view text, size_t at, std::string_view needle, bool ignoreCase) {
    if (at + needle.size() > text.size()) {
        return false;
    }
    if (!ignoreCase) {
        return text.compare(at, needle.size(), needle) == 0;
    }
    size_t i = 0;
    while (i < needle.size()) {
        const size_t length = CharLength(needle, i);
        if (length > 1) {
            if (text.compare(at + i, length, needle.substr(i, length)) != 0) {
                return false;
            }
        } else if (FoldAscii(text[at + i]) != FoldAscii(needle[i])) {
            return false;
        }
        i += length;
    }
    return true;
}

// The first character start at or after target, walking from a known character start.
size_t AdvanceToBoundary(std::string_view text, size_t boundary, size_t target) {
    while (boundary < target) {
        boundary += CharLength(text, boundary);
    }
    return boundary;
}

// FindText from a position known to start a character, so that repeated searches stay linear.
size_t FindFromBoundary(std::string_view text, std::string_view needle, size_t boundary,
                        bool ignoreCase) {
    if (needle.empty()) {
        return std::string_view::npos;
    }
    if (!ignoreCase) {
        // Find candidates quickly, then accept only those that start on a character.
        size_t candidate = text.find(needle, boundary);
        while (candidate != std::string_view::npos) {
            boundary = AdvanceToBoundary(text, boundary, candidate);
            if (boundary == candidate) {
                return candidate;
            }
            candidate = text.find(needle, boundary);
        }
        return std::string_view::npos;
    }
    for (size_t i = boundary; i < text.size(); i += CharLength(text, i)) {
        if (MatchesAt(text, i, needle, true)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Replaces every occurrence of needle that starts on a character.
std::string ReplaceAll(std::string_view text, std::string_view needle, std::string_view replacement,
                       bool ignoreCase) {
    if (needle.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t found = FindFromBoundary(text, needle, i, ignoreCase);
        if (found == std::string_view::npos) {
            break;
        }
        out.append(text.substr(i, found - i));
        out += replacement;
        // A needle that ends on a lead byte stops inside a character; keep that stray byte.
        const size_t end = found + needle.size();
        i = AdvanceToBoundary(text, found, end);
        out.append(text.substr(end, i - end));
    }
    if (i < text.size()) {
        out.append(text.substr(i));
    }
    return out;
}

bool IsTrimmedCharacter(std::string_view character) {
    return character == " " || character == kIdeographicSpace;
}

}  // namespace

size_t FindText(std::string_view text, std::string_view needle, size_t from, bool ignoreCase) {
    if (from >= text.size()) {
        return std::string_view::npos;
    }
    return FindFromBoundary(text, needle, AdvanceToBoundary(text, 0, from), ignoreCase);
}

std::string RemoveAll(std::string_view text, std::string_view needle, bool ignoreCase) {
    return ReplaceAll(text, needle, {}, ignoreCase);
}

std::string TrimText(std::string_view text) {
    const std::vector<std::string> characters = [&] {
        std::vector<std::string> result;
        for (size_t i = 0; i < text.size(); i += CharLength(text, i)) {
            result.emplace_back(text.substr(i, CharLength(text, i)));
        }
        return result;
    }();
    size_t first = 0;
    size_t last = characters.size();
    while (first < last && IsTrimmedCharacter(characters[first])) {
        ++first;
    }
    while (last > first && IsTrimmedCharacter(characters[last - 1])) {
        --last;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = first; i < last; ++i) {
        out += characters[i];
    }
    return out;
}

std::vector<std::string> SplitText(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    if (text.empty()) {
        return pieces;
    }
    if (separator.empty()) {
        pieces.emplace_back(text);
        return pieces;
    }
    size_t pos = 0;
    size_t boundary = 0;
    while (boundary < text.size()) {
        const size_t found = FindFromBoundary(text, separator, boundary, false);
        if (found == std::string_view::npos) {
            break;
        }
        pieces.emplace_back(text.substr(pos, found - pos));
        pos = found + separator.size();
        boundary = AdvanceToBoundary(text, found, pos);
    }
    if (pos < text.size()) {
        pieces.emplace_back(text.substr(pos));
    }
    return pieces;
}

std::string TextBefore(std::string_view text, std::string_view separator, size_t start,
                       bool ignoreCase) {
    const size_t found = FindText(text, separator, start, ignoreCase);
    if (found == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(0, found));
}

std::string TextAfter(std::string_view text, std::string_view separator,
                      std::optional<size_t> start, bool ignoreCase) {
    if (text.empty() || separator.empty()) {
        return {};
    }
    const size_t limit = std::min(start.value_or(text.size() - 1), text.size());
    size_t best = std::string_view::npos;
    for (size_t found = FindFromBoundary(text, separator, 0, ignoreCase);
         found != std::string_view::npos && found + separator.size() <= limit;
         found = FindFromBoundary(text, separator, found + CharLength(text, found), ignoreCase)) {
        best = found;
    }
    if (best == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(best + separator.size()));
}

std::string TextBetween(std::string_view text, std::string_view startMarker,
                        std::string_view endMarker, size_t start, bool ignoreCase) {
    const std::string opening = ReplaceAll(startMarker, kQuoteMarker, "\"", false);
    const std::string closing = ReplaceAll(endMarker, kQuoteMarker, "\"", false);
    const size_t open = FindText(text, opening, start, ignoreCase);
    if (open == std::string_view::npos) {
        return {};
    }
    const size_t from = open + opening.size();
    const size_t close = FindText(text, closing, from, ignoreCase);
    if (close == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(from, close - from));
}

std::string CapitalizeFirst(std::string_view text) {
    std::string out(text);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') {
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
    }
    return out;
}

std::string NormalizeHeaderNames(std::string_view headers) {
    std::string out;
    for (const std::string& line : SplitText(headers, "\r\n")) {
        const size_t colon = FindText(line, ":");
        if (colon == std::string::npos) {
            continue;
        }
        // Capitalise each "-"-separated part in place so that every hyphen stays, even a
        // leading, trailing or doubled one.
        const std::string_view name = std::string_view(line).substr(0, colon);
        bool partStart = true;
        for (size_t i = 0; i < name.size(); i += CharLength(name, i)) {
            const size_t length = CharLength(name, i);
            out += partStart ? CapitalizeFirst(name.substr(i, length))
                             : std::string(name.substr(i, length));
            partStart = name[i] == '-';
        }
        out.append(line, colon);
        out += "\r\n";
    }
    if (!out.empty()) {
        out.resize(out.size() - 2);
    }
    return out;
}

std::string CollectResponseCookies(std::string_view responseHeaders) {
    std::string cookies;
    for (const std::string& line : SplitText(responseHeaders, "\r\n")) {
        if (TextBefore(line, ": ") != "Set-Cookie") {
            continue;
        }
        // Only the name=value part; attributes such as path or expires follow the first ";".
        const std::string piece = FindText(line, ";") != std::string::npos
                                      ? TextBetween(line, "Set-Cookie:", ";")
                                      : RemoveAll(line, "Set-Cookie:", true);
        // A Set-Cookie line without a name=value part sets nothing; taking it would put an empty
        // piece ("; ; ") into the cookie text that goes back to the server.
        const std::string trimmed = TrimText(piece);
        // A lone CR or LF (or a NUL) cannot go back to the server on one Cookie line; kept, it
        // would make every later request that carries the cookies fail.
        if (!trimmed.empty() &&
            trimmed.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
            cookies += trimmed;
            cookies += "; ";
        }
    }
    if (cookies.ends_with("; ")) {
        cookies.resize(cookies.size() - 2);
    }
    return cookies;
}

std::string MergeCookies(std::string& sent, std::string& fresh) {
    for (std::string* text : {&sent, &fresh}) {
        *text = TrimText(*text);
        if (text->ends_with(";")) {
            *text += ' ';
        }
    }
    std::vector<std::string> merged = SplitText(fresh, "; ");
    for (const std::string& old : SplitText(sent, "; ")) {
        // The list grows as we go, so of two sent cookies with one name only the first stays.
        if (!CookieListHasName(merged, CookieName(old))) {
            merged.push_back(old);
        }
    }
    std::string joined;
    for (const std::string& piece : merged) {
        if (!piece.ends_with("=deleted")) {
            joined += piece;
            joined += "; ";
        }
    }
    if (!joined.empty()) {
        joined.resize(joined.size() - 2);
    }
    sent = RemoveDuplicates(joined, "; ", true);
    return sent;
}

std::string CookieName(std::string_view piece) {
    const size_t equals = FindText(piece, "=");
    return TrimText(equals == std::string_view::npos ? piece : piece.substr(0, equals));
}

bool CookieListHasName(const std::vector<std::string>& pieces, std::string_view name) {
    return std::any_of(pieces.begin(), pieces.end(),
                       [name](const std::string& piece) { return CookieName(piece) == name; });
}

std::string RemoveDuplicates(std::string_view text, std::string_view separator,
                             bool splitBySeparator) {
    const std::vector<std::string> pieces =
        splitBySeparator ? SplitText(text, separator) : SplitCharacters(text);
    std::vector<std::string> seen;
    std::string out;
    for (const std::string& piece : pieces) {
        if (FindInList(seen, piece) == -1) {
            seen.push_back(piece);
            out += piece;
            out += separator;
        }
    }
    out.resize(out.size() - std::min(out.size(), separator.size()));
    return out;
}

int FindInList(const std::vector<std::string>& list, std::string_view text) {
    const auto it = std::find(list.begin(), list.end(), text);
    return it == list.end() ? -1 : static_cast<int>(it - list.begin()) + 1;
}

std::vector<std::string> SplitCharacters(std::string_view text) {
    std::vector<std::string> characters;
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = text.substr(i, 2) == "\r\n" ? 2 : CharLength(text, i);
        characters.emplace_back(text.substr(i, length));
        i += length;
    }
    return characters;
}

}  // namespace varnock::http

/*
 * Turns JSON text into an nlohmann::ordered_json tree and back, in the forms the script reads and
 * writes. ReadJsonText runs the strict Reader and, if that fails, retries once after
 * EscapeBareBackslashes has doubled bare backslashes inside strings. The Reader writes each value
 * straight into its slot in the tree, so when text is malformed or memory runs out,
 * ReleaseJsonTree can empty the partial tree from the leaves up. EvalJsonText and EvalJsonString
 * add the script's eval rule for a text that is a single string. AppendJsonText, AppendJsonString
 * and FormatJsonNumber write compact text the way the script's stringify does.
 */
#include "datautil/JsonText.h"

#include "datautil/Utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnock::datautil {

namespace {

using Json = nlohmann::ordered_json;
using Members = Json::object_t::Container;
using Member = Members::value_type;

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Objects with more members than this get a name index while they are read, so that a text
// with very many members reads in linear time (ordered_map looks names up one by one).
constexpr size_t kIndexedObjectSize = 32;

// Declared ahead of use because ReadHex4 and EscapeBareBackslashes need it and it is defined
// further down.
bool IsHexDigit(char c);

// Expects a character that IsHexDigit has already accepted; any other character falls to the last
// line and gives a meaningless value.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// A strict JSON reader that builds the tree directly. It refuses to nest deeper than
// kJsonMaxDepth, so its recursion is bounded, and scans strings in runs instead of byte by byte.
class Reader {
public:
    // The reader only borrows the text; the view must outlive the Reader, and m_pos moves forward
    // through it while m_end stays fixed.
    explicit Reader(std::string_view text) : m_pos(text.data()), m_end(text.data() + text.size()) {}

    std::optional<Json> Read() {
        // A byte order mark ahead of the text is no part of it.
        TakeWord("\xEF\xBB\xBF");
        // Every value is read into its place in this tree, so that whatever was read when the
        // text fails or memory runs out is released here, without allocating.
        Json root;
        bool complete = false;
        try {
            // After the one top-level value, only blanks may follow. "1 2" fails here because
            // m_pos stops at the "2" rather than at m_end.
            complete = ReadValue(root, 0) && (SkipBlanks(), m_pos == m_end);
        } catch (const std::bad_alloc&) {
            complete = false;
        }
        if (!complete) {
            // Also runs after bad_alloc, because the partial tree is rooted here and every
            // container read so far already sits inside it.
            ReleaseJsonTree(root);
            return std::nullopt;
        }
        return root;
    }

private:
    // Only the four JSON white-space bytes count; the wider script blanks that IsScriptBlank
    // accepts are not skipped here.
    void SkipBlanks() {
        while (m_pos != m_end &&
               (*m_pos == ' ' || *m_pos == '\n' || *m_pos == '\r' || *m_pos == '\t')) {
            ++m_pos;
        }
    }

    bool Take(char c) {
        if (m_pos != m_end && *m_pos == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    bool TakeWord(std::string_view word) {
        if (static_cast<size_t>(m_end - m_pos) < word.size() ||
            std::string_view(m_pos, word.size()) != word) {
            return false;
        }
        m_pos += word.size();
        return true;
    }

    // depth counts the containers that enclose this value. m_nodes counts every value started
    // anywhere in the text, so a text with more than kJsonMaxNodes values fails even when it is
    // shallow.
    bool ReadValue(Json& out, int depth) {
        SkipBlanks();
        if (m_pos == m_end || ++m_nodes > kJsonMaxNodes) {
            return false;
        }
        switch (*m_pos) {
            case '{':
                return ReadObject(out, depth + 1);
            case '[':
                return ReadArray(out, depth + 1);
            case '"': {
                std::string text;
                if (!ReadString(text)) {
                    return false;
                }
                out = Json(std::move(text));
                return true;
            }
            case 't':
                // The value is set before the word is checked. If the word does not match, the
                // false return ends the read and the tree is released, so the early value is never
                // used.
                out = true;
                return TakeWord("true");
            case 'f':
                out = false;
                return TakeWord("false");
            case 'n':
                out = nullptr;
                return TakeWord("null");
            default:
                // Any other leading byte, '-' or a digit included, is left to ReadNumber, which
                // turns down anything that is not a number.
                return ReadNumber(out);
        }
    }

    bool ReadArray(Json& out, int depth) {
        // depth counts this array, so a text can nest up to kJsonMaxDepth containers and a
        // top-level [] has depth 1.
        if (depth > kJsonMaxDepth) {
            return false;
        }
        ++m_pos;
        out = Json::array();
        auto& items = *out.get_ptr<Json::array_t*>();
        SkipBlanks();
        if (Take(']')) {
            return true;
        }
        while (true) {
            // The null item goes into the array before it is read, so a value that fails partway
            // through is still owned by the tree and gets released with it.
            items.emplace_back();
            if (!ReadValue(items.back(), depth)) {
                return false;
            }
            SkipBlanks();
            if (Take(']')) {
                return true;
            }
            if (!Take(',')) {
                return false;
            }
        }
    }

    // A name must be a quoted string. Both a trailing comma ({"a":1,}) and an empty member fail at
    // the quote check.
    bool ReadObject(Json& out, int depth) {
        if (depth > kJsonMaxDepth) {
            return false;
        }
        ++m_pos;
        out = Json::object();
        auto& members = static_cast<Members&>(*out.get_ptr<Json::object_t*>());
        std::unique_ptr<std::unordered_map<std::string, size_t>> index;
        SkipBlanks();
        if (Take('}')) {
            return true;
        }
        while (true) {
            SkipBlanks();
            std::string name;
            if (m_pos == m_end || *m_pos != '"' || !ReadString(name)) {
                return false;
            }
            SkipBlanks();
            if (!Take(':')) {
                return false;
            }
            // A repeated name keeps its first place and takes the last value, as in the script.
            Json* slot = nullptr;
            // For {"a":1,"b":2,"a":3} the second "a" finds the first one, releases the 1 and reads
            // the 3 into that slot, so the result is {"a":3,"b":2}.
            if (Member* existing = FindMember(members, index, name)) {
                ReleaseJsonTree(existing->second);
                existing->second = nullptr;
                slot = &existing->second;
            } else {
                // The vector is grown here by hand, so emplace_back never reallocates on its own
                // and never takes the copying path described above Grow.
                if (members.size() == members.capacity()) {
                    Grow(members);
                }
                members.emplace_back(std::move(name), nullptr);
                // The index maps names to positions, not to pointers, so an entry stays valid
                // after Grow reallocates the members.
                if (index) {
                    index->emplace(members.back().first, members.size() - 1);
                }
                // slot is taken only after any Grow or emplace_back, so it points into the current
                // storage.
                slot = &members.back().second;
            }
            if (!ReadValue(*slot, depth)) {
                return false;
            }
            SkipBlanks();
            if (Take('}')) {
                return true;
            }
            if (!Take(',')) {
                return false;
            }
        }
    }

    // Doubles the room for members. The vector's own growth copies every member, names and
    // whole values, because a member's name is const and so cannot be moved without risk; and
    // when a copy runs out of memory it drops the copies made so far with the library's
    // destructor, which needs memory too. Here only the names are copied and the values moved.
    static void Grow(Members& members) {
        Members grown;
        // Room goes 0 to 8, then 8 to 16, 16 to 32, and so on, so n members cost O(log n)
        // regrowths.
        grown.reserve(std::max<size_t>(8, members.capacity() * 2));
        try {
            for (Member& member : members) {
                grown.emplace_back(member.first, std::move(member.second));
            }
        } catch (const std::bad_alloc&) {
            // The values moved so far are released here, the rest with the tree.
            for (Member& member : grown) {
                // The members not yet moved are still in the old vector, which stays in the tree.
                // The moved-from values left behind there are null.
                ReleaseJsonTree(member.second);
            }
            throw;
        }
        // The old storage now holds only names and moved-from values, so dropping it with grown
        // frees no subtrees.
        members.swap(grown);
    }

    static Member* FindMember(Members& members,
                              std::unique_ptr<std::unordered_map<std::string, size_t>>& index,
                              const std::string& name) {
        // The index is built once, the first time a lookup happens with at least
        // kIndexedObjectSize members. From then on ReadObject adds each new member to it, so later
        // lookups skip the linear scan.
        if (!index && members.size() >= kIndexedObjectSize) {
            index = std::make_unique<std::unordered_map<std::string, size_t>>();
            for (size_t i = 0; i < members.size(); ++i) {
                index->emplace(members[i].first, i);
            }
        }
        if (index) {
            auto found = index->find(name);
            return found == index->end() ? nullptr : &members[found->second];
        }
        for (Member& member : members) {
            if (member.first == name) {
                return &member;
            }
        }
        return nullptr;
    }

    // Length of the well-formed UTF-8 sequence at m_pos, 0 when there is none.
    size_t Utf8Length() const {
        const auto* s = reinterpret_cast<const unsigned char*>(m_pos);
        const size_t left = static_cast<size_t>(m_end - m_pos);
        const unsigned char lead = s[0];
        auto continuation = [&](size_t k) { return k < left && (s[k] & 0xC0) == 0x80; };
        if (lead >= 0xC2 && lead <= 0xDF) {
            return continuation(1) ? 2 : 0;
        }
        if (lead >= 0xE0 && lead <= 0xEF) {
            if (!continuation(1) || !continuation(2))
                return 0;
            if (lead == 0xE0 && s[1] < 0xA0)
                return 0;  // overlong
            if (lead == 0xED && s[1] > 0x9F)
                return 0;  // surrogates
            return 3;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            if (!continuation(1) || !continuation(2) || !continuation(3))
                return 0;
            if (lead == 0xF0 && s[1] < 0x90)
                return 0;  // overlong
            if (lead == 0xF4 && s[1] > 0x8F)
                return 0;  // beyond U+10FFFF
            return 4;
        }
        return 0;
    }

    bool ReadHex4(std::uint32_t& value) {
        if (m_end - m_pos < 4) {
            return false;
        }
        // Hex digits accumulate from the left: "00e9" gives 0, 0, 0x0, then 0xE9.
        value = 0;
        for (int k = 0; k < 4; ++k) {
            if (!IsHexDigit(m_pos[k])) {
                return false;
            }
            value = value << 4 | static_cast<std::uint32_t>(HexValue(m_pos[k]));
        }
        m_pos += 4;
        return true;
    }

    bool ReadEscape(std::string& out) {
        if (m_pos == m_end) {
            return false;
        }
        // The backslash has already been consumed, and m_pos moves past the escape letter whatever
        // it is.
        const char e = *m_pos++;
        switch (e) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                // Any other letter makes the strict read fail, which is what sends ReadJsonText on
                // to its backslash repair.
                return false;
        }
        std::uint32_t cp = 0;
        if (!ReadHex4(cp)) {
            return false;
        }
        // A surrogate that is not half of a pair is one bad character, not a bad text: it reads
        // as U+FFFD and whatever follows it is read on its own.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const char* next = m_pos;
            std::uint32_t low = 0;
            if (TakeWord("\\u") && ReadHex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
                m_pos = next;
                cp = kReplacementCharacter;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = kReplacementCharacter;
        }
        AppendUtf8(out, cp);
        return true;
    }

    // At the opening quote.
    bool ReadString(std::string& out) {
        ++m_pos;
        // run marks where the current stretch of plain bytes began. Plain bytes are appended in
        // one call, at a quote or a backslash, rather than one at a time.
        const char* run = m_pos;
        while (m_pos != m_end) {
            const auto c = static_cast<unsigned char>(*m_pos);
            if (c == '"') {
                out.append(run, m_pos);
                ++m_pos;
                return true;
            }
            if (c == '\\') {
                out.append(run, m_pos);
                ++m_pos;
                if (!ReadEscape(out)) {
                    return false;
                }
                run = m_pos;
            } else if (c < 0x20) {
                // Raw control bytes below 0x20 are not allowed inside a string; they must be
                // escaped.
                return false;
            } else if (c < 0x80) {
                ++m_pos;
            } else {
                const size_t length = Utf8Length();
                if (length == 0) {
                    // Malformed UTF-8 makes the whole text fail instead of being replaced.
                    return false;
                }
                m_pos += length;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool ReadDigits() {
        const char* start = m_pos;
        while (m_pos != m_end && *m_pos >= '0' && *m_pos <= '9') {
            ++m_pos;
        }
        return m_pos != start;
    }

    bool ReadNumber(Json& out) {
        const char* start = m_pos;
        const bool negative = Take('-');
        if (m_pos == m_end) {
            return false;
        }
        // A leading zero is taken on its own, so in "01" the number is 0. The "1" that follows
        // then makes the caller fail, because it expects a comma, a bracket or the end.
        if (*m_pos == '0') {
            ++m_pos;
        } else if (!ReadDigits()) {
            return false;
        }
        bool isInteger = true;
        if (Take('.')) {
            isInteger = false;
            if (!ReadDigits()) {
                return false;
            }
        }
        if (m_pos != m_end && (*m_pos == 'e' || *m_pos == 'E')) {
            isInteger = false;
            ++m_pos;
            if (!Take('+')) {
                Take('-');
            }
            if (!ReadDigits()) {
                return false;
            }
        }
        // An integer that does not fit its 64-bit type falls through to the double read below. For
        // example, 18446744073709551616 becomes the double 1.8446744073709552e19.
        if (isInteger) {
            // Non-negative integers as unsigned, negative ones as signed, as the library does.
            if (negative) {
                std::int64_t value = 0;
                if (std::from_chars(start, m_pos, value).ec == std::errc()) {
                    out = value;
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(start, m_pos, value).ec == std::errc()) {
                    out = value;
                    return true;
                }
            }
        }
        double value = 0;
        const auto result = std::from_chars(start, m_pos, value);
        // The double is parsed over the whole text, sign included, so out of range is the only
        // error left to handle specially.
        if (result.ec == std::errc::result_out_of_range) {
            // Beyond the range of a double the script reads an infinity (written as null) or
            // zero; refusing the text would lose everything else in it.
            const double far = IsTooLarge(std::string_view(start, m_pos))
                                   ? std::numeric_limits<double>::infinity()
                                   : 0.0;
            // An underflow keeps its sign as -0.0, which FormatJsonNumber writes back as "0".
            out = negative ? -far : far;
            return true;
        }
        if (result.ec != std::errc()) {
            return false;
        }
        out = value;
        return true;
    }

    // Whether a number that is out of range is so for being too large rather than too small:
    // its leading digit stands at or above the units place.
    static bool IsTooLarge(std::string_view number) {
        if (number.front() == '-') {
            number.remove_prefix(1);
        }
        // e is npos when there is no exponent, and substr(0, npos) then keeps the whole mantissa.
        const size_t e = number.find_first_of("eE");
        const std::string_view mantissa = number.substr(0, e);
        const size_t point = std::min(mantissa.find('.'), mantissa.size());
        // lead is the position of the first significant digit. It skips zeros and the point, so in
        // "0.00123" it is 4.
        const size_t lead = mantissa.find_first_not_of("0.");
        if (lead == std::string_view::npos) {
            return false;  // zero is never out of range, but be safe
        }
        // Exponent digits stop adding at this cap, so a very long exponent cannot overflow; far
        // beyond any double's range, the sign alone still decides the result.
        constexpr long long kSaturated = 1'000'000'000'000LL;
        long long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view digits = number.substr(e + 1);
            const bool negativeExponent = digits.front() == '-';
            if (digits.front() == '-' || digits.front() == '+') {
                digits.remove_prefix(1);
            }
            for (const char c : digits) {
                exponent = std::min(exponent * 10 + (c - '0'), kSaturated);
            }
            if (negativeExponent) {
                exponent = -exponent;
            }
        }
        // For "12.5e400": point 2, lead 0, place 1, and 1 + 400 >= 0 gives infinity. For
        // "0.00123e-400": point 1, lead 4, place -3, and -403 < 0 gives zero.
        const long long place = lead < point ? static_cast<long long>(point - lead) - 1
                                             : -static_cast<long long>(lead - point);
        return place + exponent >= 0;
    }

    const char* m_pos;
    const char* m_end;
    // Counts values across the whole text; a Reader is used for one Read only.
    size_t m_nodes = 0;
};

// A fresh Reader each time, so the node count and position start over for the repaired text.
std::optional<Json> ReadStrict(std::string_view text) {
    return Reader(text).Read();
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The text with every backslash that starts no JSON escape inside a string doubled, so that it
// reads as itself; nothing when there is no such backslash.
std::optional<std::string> EscapeBareBackslashes(std::string_view text) {
    std::string repaired;
    size_t copied = 0;
    bool inString = false;
    // inString is tracked with quotes alone. An escaped quote never ends a string because its
    // backslash case skips it with ++i.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\' || i + 1 >= text.size()) {
            continue;  // a backslash at the very end stays: the text is cut off anyway
        }
        const char next = text[i + 1];
        switch (next) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++i;
                continue;
            case 'u':
                if (i + 5 < text.size() && IsHexDigit(text[i + 2]) && IsHexDigit(text[i + 3]) &&
                    IsHexDigit(text[i + 4]) && IsHexDigit(text[i + 5])) {
                    i += 5;
                    continue;
                }
                break;
            default:
                break;
        }
        // Everything up to and including the bare backslash is copied, then one more backslash is
        // added, so "a\qb" becomes "a\\qb" and reads back as a, \, q, b.
        repaired.append(text.substr(copied, i + 1 - copied));
        repaired.push_back('\\');
        copied = i + 1;
    }
    // copied stays 0 only when no bare backslash was found, since each repair sets it to at least
    // 1.
    if (copied == 0) {
        return std::nullopt;
    }
    repaired.append(text.substr(copied));
    return repaired;
}

// Writes exactly four lower-case hex digits. Every code point passed in here is at most U+FFFF,
// because the lead-byte filter in AppendJsonString admits none above that.
void AppendHexEscape(std::string& out, std::uint32_t codePoint) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kHex[(codePoint >> shift) & 0xF]);
    }
}

// Covers C1 controls, soft hyphen, some Arabic, Syriac and Khmer format characters, zero-width and
// direction marks, line and paragraph separators, word joiners, BOM and U+FFF0 to U+FFFF.
bool IsEscapedFormatCharacter(std::uint32_t cp) {
    return (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x600 && cp <= 0x604) ||
           cp == 0x70F || cp == 0x17B4 || cp == 0x17B5 || (cp >= 0x200C && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           cp >= 0xFFF0;
}

void AppendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    // flushed is where the not-yet-written stretch of plain text starts; characters that need no
    // escape are copied in whole runs.
    size_t flushed = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            const char* shortEscape = nullptr;
            switch (lead) {
                case '\b':
                    shortEscape = "\\b";
                    break;
                case '\t':
                    shortEscape = "\\t";
                    break;
                case '\n':
                    shortEscape = "\\n";
                    break;
                case '\f':
                    shortEscape = "\\f";
                    break;
                case '\r':
                    shortEscape = "\\r";
                    break;
                case '"':
                    shortEscape = "\\\"";
                    break;
                case '\\':
                    shortEscape = "\\\\";
                    break;
                default:
                    break;
            }
            if (shortEscape == nullptr && lead >= 0x20 && lead != 0x7F) {
                ++i;
                continue;
            }
            out.append(text.substr(flushed, i - flushed));
            if (shortEscape != nullptr) {
                out += shortEscape;
            } else {
                AppendHexEscape(out, lead);
            }
            // Moves past the escaped byte and starts the next run after it.
            flushed = ++i;
            continue;
        }
        // A sequence cut short by the end of the text is only stepped over, never read past the
        // end.
        const size_t length = std::min(Utf8SequenceLength(lead), text.size() - i);
        // Only these lead bytes start a character that is escaped.
        if (length >= 2 && (lead == 0xC2 || lead == 0xD8 || lead == 0xDC || lead == 0xE1 ||
                            lead == 0xE2 || lead == 0xEF)) {
            std::uint32_t cp = length == 2 ? (lead & 0x1Fu) : (lead & 0x0Fu);
            for (size_t k = 1; k < length; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
            }
            if (IsEscapedFormatCharacter(cp)) {
                out.append(text.substr(flushed, i - flushed));
                AppendHexEscape(out, cp);
                flushed = i + length;
            }
        }
        i += length;
    }
    out.append(text.substr(flushed));
    out.push_back('"');
}

// A 32-byte buffer is enough for any 64-bit integer in decimal, sign included.
template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace

std::optional<Json> ReadJsonText(std::string_view text) {
    // Size is checked before any work, so an oversized text is refused without being scanned.
    if (text.size() > kJsonMaxTextSize) {
        return std::nullopt;
    }
    // Standard JSON reads as it is; only a text that fails gets its bare backslashes escaped.
    if (std::optional<Json> value = ReadStrict(text)) {
        return value;
    }
    // Without a backslash the repair could change nothing, so the text fails at once.
    if (text.find('\\') == std::string_view::npos) {
        return std::nullopt;
    }
    // The repaired copy is as large as the text, so running out of memory while making it also
    // gives nothing instead of throwing.
    try {
        std::optional<std::string> repaired = EscapeBareBackslashes(text);
        if (!repaired) {
            return std::nullopt;
        }
        return ReadStrict(*repaired);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Only arrays and objects hold children; scalars and strings are left alone. Each container is
// emptied after its children, so the library's destructor later finds nothing to gather.
void ReleaseJsonTree(Json& value) noexcept {
    if (auto* items = value.get_ptr<Json::array_t*>()) {
        for (Json& item : *items) {
            ReleaseJsonTree(item);
        }
        items->clear();
    } else if (auto* members = value.get_ptr<Json::object_t*>()) {
        for (auto& member : *members) {
            ReleaseJsonTree(member.second);
        }
        members->clear();
    }
}

std::optional<Json> EvalJsonText(std::string_view text) {
    std::optional<Json> value = ReadJsonText(text);
    // A text that fails, or whose value is not a string, is returned as it was read.
    if (!value || !value->is_string()) {
        return value;
    }
    return EvalJsonString(value->get_ref<const std::string&>());
}

// Empty text counts as blank. An undecodable multi-byte sequence makes the text not blank.
bool IsScriptBlank(std::string_view utf8) {
    size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp = lead;
        if (lead < 0x80) {
            ++i;
        } else if ((cp = ReadUtf8(utf8, i)) == kNoCodePoint) {
            return false;
        }
        // Tab, LF, VT, FF, CR, space, no-break space and the Unicode space separators, plus
        // U+2028, U+2029 and BOM.
        const bool blank = cp == 0x09 || cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D ||
                           cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
                           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                           cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
        if (!blank) {
            return false;
        }
    }
    return true;
}

std::optional<Json> EvalJsonString(std::string_view content) {
    if (IsScriptBlank(content)) {
        // Blank content, the empty string included, gives the discarded value, which
        // AppendJsonText writes as nothing.
        return Json(Json::value_t::discarded);
    }
    std::optional<Json> inner = ReadJsonText(content);
    // Content that is itself a string or an object does not count. It is released first because
    // the tree may be large.
    if (inner &&
        (inner->is_number() || inner->is_boolean() || inner->is_array() || inner->is_null())) {
        return inner;
    }
    if (inner) {
        ReleaseJsonTree(*inner);
    }
    return std::nullopt;
}

void AppendJsonText(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        // The reader never produces binary values; they are written as null in case some other
        // code put one in the tree.
        case Json::value_t::binary:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            AppendInteger(out, value.get<Json::number_integer_t>());
            return;
        case Json::value_t::number_unsigned:
            AppendInteger(out, value.get<Json::number_unsigned_t>());
            return;
        case Json::value_t::number_float:
            // A double goes through FormatJsonNumber, so 1.0 is written as "1" and an infinity as
            // "null".
            out += FormatJsonNumber(value.get<double>());
            return;
        case Json::value_t::string:
            AppendJsonString(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Json& item : value.get_ref<const Json::array_t&>()) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                AppendJsonText(out, item);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            // Members are written in their stored order, which for read text is the order of first
            // appearance.
            for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                AppendJsonString(out, name);
                out.push_back(':');
                AppendJsonText(out, member);
            }
            out.push_back('}');
            return;
        }
        // Inside an array or object a discarded child writes nothing, which leaves the separator
        // or colon around it with no value.
        case Json::value_t::discarded:
            return;
    }
}

std::string WriteJsonText(const Json& value) {
    std::string out;
    AppendJsonText(out, value);
    return out;
}

std::string FormatJsonNumber(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    if (value == 0) {
        return "0";  // -0 too
    }
    // The shortest round-trip digits d.ddd and the exponent, laid out the way the script does.
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
    std::string out;
    if (scientific.front() == '-') {
        out.push_back('-');
        scientific.remove_prefix(1);
    }
    const size_t e = scientific.find('e');
    std::string digits(1, scientific[0]);
    if (e > 2) {
        digits.append(scientific.substr(2, e - 2));
    }
    int exponent = 0;
    std::string_view exponentText = scientific.substr(e + 1);
    const bool negativeExponent = exponentText.front() == '-';
    // to_chars always writes the exponent's sign, so one character is dropped here before the
    // digits are parsed.
    exponentText.remove_prefix(1);
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
    if (negativeExponent) {
        exponent = -exponent;
    }

    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // the decimal point sits after n digits
    // For 100: digits "1", exponent 2, so k = 1, n = 3, and two zeros are padded to give "100".
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<size_t>(n));
        out.push_back('.');
        out += digits.substr(static_cast<size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out.push_back(n - 1 < 0 ? '-' : '+');
        out += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
    }
    return out;
}

// For [[1],{}] each inner container gives 1 and the outer one adds 1, so the result is 2.
// Recursion is as deep as the tree.
int JsonDepth(const Json& value) {
    int deepest = 0;
    if (const auto* items = value.get_ptr<const Json::array_t*>()) {
        for (const Json& item : *items) {
            deepest = std::max(deepest, JsonDepth(item));
        }
        return deepest + 1;
    }
    if (const auto* members = value.get_ptr<const Json::object_t*>()) {
        for (const auto& member : *members) {
            deepest = std::max(deepest, JsonDepth(member.second));
        }
        return deepest + 1;
    }
    return 0;
}

}  // namespace varnock::datautil

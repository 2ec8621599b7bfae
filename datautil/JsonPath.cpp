/*
 * Turns a script-style member-access path into a list of steps. Each step holds a member name and,
 * when that name is a valid array index, the index as well. ParseJsonPath builds a PathReader and
 * calls Read once. Read and its helpers ReadName, ReadBracket and ReadQuoted share the cursor
 * m_pos: each consumes its own part and leaves the cursor just past it. A malformed part anywhere
 * makes the whole path nullopt. JsonIndexStep builds the same kind of step from an integer.
 */
#include "datautil/JsonPath.h"

namespace varnock::datautil {

namespace {

// The largest array index a script array has.
constexpr std::uint64_t kMaxArrayIndex = 4294967294ULL;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Script identifiers: ASCII letters, "_", "$", digits after the first character; non-ASCII
// letters are let through as their UTF-8 bytes.
bool IsNameStart(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b == '$' || b >= 0x80;
}

bool IsNamePart(char c) {
    return IsNameStart(c) || IsDigit(c);
}

// The index a decimal text stands for, when it fits an array.
std::optional<std::uint32_t> IndexOfDigits(std::string_view digits) {
    // Ten digits can reach at most 9999999999, so the 64-bit accumulator cannot overflow. Example:
    // "4294967295" passes this check but fails the next one, so its step keeps the name and no
    // index, and it can only match an object member.
    if (digits.empty() || digits.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > kMaxArrayIndex) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A member name addresses an array element only in its canonical form: "2", not "02" or "+2".
std::optional<std::uint32_t> IndexOfName(std::string_view name) {
    // "0" alone is canonical. "02" gives nullopt, so ['02'] can only match a member named "02".
    if (name.size() > 1 && name.front() == '0') {
        return std::nullopt;
    }
    return IndexOfDigits(name);
}

class PathReader {
public:
    explicit PathReader(std::string_view path) : m_path(path) {}

    std::optional<std::vector<JsonPathStep>> Read(JsonPathStart start) {
        std::vector<JsonPathStep> steps;
        // An empty path gives nullopt here; callers that treat it as the root handle it before
        // calling.
        if (m_path.empty()) {
            return std::nullopt;
        }
        // With JsonPathStart::Name a leading "[" reaches ReadName, which rejects it, so "[0]" is
        // invalid.
        if (start == JsonPathStart::NameOrBracket && m_path.front() == '[') {
            if (!ReadBracket(steps)) {
                return std::nullopt;
            }
        } else if (!ReadName(steps)) {
            return std::nullopt;
        }
        while (m_pos < m_path.size()) {
            const char c = m_path[m_pos];
            // Any other character between steps, such as a space or a stray "]", leaves ok false
            // and rejects the whole path.
            bool ok = false;
            if (c == '.') {
                ++m_pos;
                // Fails when the path ends in "." or when a digit follows the dot ("a.0"), because
                // names cannot start with a digit.
                ok = ReadName(steps);
            } else if (c == '[') {
                ok = ReadBracket(steps);
            }
            if (!ok) {
                return std::nullopt;
            }
        }
        return steps;
    }

private:
    bool ReadName(std::vector<JsonPathStep>& steps) {
        const size_t begin = m_pos;
        if (m_pos >= m_path.size() || !IsNameStart(m_path[m_pos])) {
            return false;
        }
        while (m_pos < m_path.size() && IsNamePart(m_path[m_pos])) {
            ++m_pos;
        }
        // A step read after a dot never carries an index, so it can match an object member but
        // never an array element.
        steps.push_back({std::string(m_path.substr(begin, m_pos - begin)), std::nullopt});
        return true;
    }

    bool ReadBracket(std::vector<JsonPathStep>& steps) {
        // The caller has already checked that this character is "[".
        ++m_pos;  // "["
        if (m_pos >= m_path.size()) {
            return false;
        }
        const char c = m_path[m_pos];
        if (c == '\'' || c == '"') {
            std::string name;
            if (!ReadQuoted(c, name)) {
                return false;
            }
            // A quoted canonical number such as ['3'] gets index 3, the same as [3].
            std::optional<std::uint32_t> index = IndexOfName(name);
            steps.push_back({std::move(name), index});
        } else {
            const size_t begin = m_pos;
            while (m_pos < m_path.size() && IsDigit(m_path[m_pos])) {
                ++m_pos;
            }
            std::string_view digits = m_path.substr(begin, m_pos - begin);
            if (digits.empty()) {
                return false;
            }
            // A number literal: "[007]" reads member 7.
            while (digits.size() > 1 && digits.front() == '0') {
                digits.remove_prefix(1);
            }
            // A digit run too long or too large for an index keeps its trimmed name with no index.
            steps.push_back({std::string(digits), IndexOfDigits(digits)});
        }
        // The closing bracket must come right after the content, so "[1 ]" and "['a'x]" fail.
        if (m_pos >= m_path.size() || m_path[m_pos] != ']') {
            return false;
        }
        ++m_pos;
        return true;
    }

    // A script string literal in single or double quotes. The escapes that stand for one
    // character are read; numeric escapes are not supported and make the path invalid.
    bool ReadQuoted(char quote, std::string& out) {
        ++m_pos;
        while (m_pos < m_path.size()) {
            const char c = m_path[m_pos++];
            if (c == quote) {
                return true;
            }
            // A raw line break inside a literal makes the path invalid.
            if (c == '\n' || c == '\r') {
                return false;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_pos >= m_path.size()) {
                return false;
            }
            const char e = m_path[m_pos++];
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'v':
                    out.push_back('\v');
                    break;
                case 'u':
                case 'x':
                // A backslash before a line break is rejected rather than read as a line
                // continuation.
                case '\n':
                case '\r':
                    return false;
                default:
                    // Escapes such as \0 are rejected.
                    if (IsDigit(e)) {
                        return false;
                    }
                    out.push_back(e);  // a character that is no escape stands for itself
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    std::string_view m_path;
    size_t m_pos = 0;
};

}  // namespace

std::optional<std::vector<JsonPathStep>> ParseJsonPath(std::string_view path, JsonPathStart start) {
    return PathReader(path).Read(start);
}

JsonPathStep JsonIndexStep(long long index) {
    // A negative index becomes a name such as "-1" with no index, so it matches nothing in an
    // array; an index above kMaxArrayIndex is treated the same way.
    std::string name = std::to_string(index);
    if (index < 0) {
        return {std::move(name), std::nullopt};
    }
    std::optional<std::uint32_t> element = IndexOfDigits(name);
    return {std::move(name), element};
}

}  // namespace varnock::datautil

/*
 * Keeps a request's pairs in three parallel vectors (names, values and a UTF-8 flag) and renders
 * them as form text, header lines or a flat JSON object. Every mutator touches all three at the
 * same index, so their lengths always match. Get, Set and Remove act on the index Find gives, and
 * ToJson escapes each value by its own flag.
 */
#include "siteapi/KeyValueTable.h"

#include <algorithm>

#include "datautil/Gb18030.h"
#include "http/TextHelpers.h"
#include "siteapi/UrlEncode.h"

namespace varnock::siteapi {

// A plain copy is enough: every member is a vector of values.
KeyValueTable KeyValueTable::Clone() const {
    return *this;
}

void KeyValueTable::Add(std::string_view name, std::string_view value, bool toUtf8) {
    m_names.emplace_back(name);
    // The value is converted once, here, and the name never is; the flag tells ToJson to walk this
    // value as UTF-8.
    m_values.push_back(toUtf8 ? ToUtf8(value) : std::string(value));
    m_utf8.push_back(toUtf8);
}

void KeyValueTable::AddForm(std::string_view form, bool toUtf8) {
    // An empty form adds nothing and a trailing "&" adds nothing more, but "a&&b" adds a pair with
    // an empty name and value; "a=1&b" gives a=1 and b with "".
    for (const std::string& piece : http::SplitText(form, "&")) {
        // The first "=" ends the name, so a value may itself hold "=" (base64 padding, nested
        // query text).
        const size_t equals = http::FindText(piece, "=");
        if (equals == std::string::npos) {
            Add(piece, {}, toUtf8);
        } else {
            Add(std::string_view(piece).substr(0, equals),
                std::string_view(piece).substr(equals + 1), toUtf8);
        }
    }
}

std::string KeyValueTable::Get(std::string_view name) const {
    const std::ptrdiff_t index = Find(name);
    return index < 0 ? std::string() : m_values[static_cast<size_t>(index)];
}

void KeyValueTable::Set(std::string_view name, std::string_view value) {
    const std::ptrdiff_t index = Find(name);
    if (index < 0) {
        Add(name, value);
    } else {
        m_values[static_cast<size_t>(index)] = value;
        // The new value is stored unconverted, so its flag goes back to program text, or ToJson
        // would walk it as UTF-8.
        m_utf8[static_cast<size_t>(index)] = false;
    }
}

std::string KeyValueTable::ToForm(bool encode) const {
    std::string out;
    // Names are never encoded; a=1, b=2 gives "a=1&b=2", and an empty table gives "".
    for (size_t i = 0; i < m_names.size(); ++i) {
        if (i > 0) {
            out += '&';
        }
        out += m_names[i];
        out += '=';
        out += encode ? UrlEncode(m_values[i], true) : m_values[i];
    }
    return out;
}

std::string KeyValueTable::ToHeaders(bool encode) const {
    std::string out;
    for (size_t i = 0; i < m_names.size(); ++i) {
        if (i > 0) {
            out += "\r\n";
        }
        out += m_names[i];
        out += ": ";
        out += encode ? UrlEncode(m_values[i], true) : m_values[i];
    }
    return out;
}

std::vector<std::string>& KeyValueTable::Names(std::vector<std::string>& out) const {
    out = m_names;
    return out;
}

std::vector<std::string>& KeyValueTable::Values(std::vector<std::string>& out) const {
    out = m_values;
    return out;
}

void KeyValueTable::Clear() {
    m_names.clear();
    m_values.clear();
    m_utf8.clear();
}

void KeyValueTable::Remove(std::string_view name) {
    const std::ptrdiff_t index = Find(name);
    if (index >= 0) {
        // Erasing the same index from all three vectors keeps the pairs aligned.
        m_names.erase(m_names.begin() + index);
        m_values.erase(m_values.begin() + index);
        m_utf8.erase(m_utf8.begin() + index);
    }
}

std::string KeyValueTable::ToJson() const {
    std::string out = "{";
    // Each pair ends with a comma and the last one is cut after the loop; the leading "{" keeps
    // TrimAffix from cutting at the front. Example: a=1 gives {"a":"1",} and then {"a":"1"}; no
    // pairs give {}.
    for (size_t i = 0; i < m_names.size(); ++i) {
        out += '"';
        out += EscapeJson(m_names[i]);
        out += "\":\"";
        out += EscapeJson(m_values[i], m_utf8[i]);
        out += "\",";
    }
    TrimAffix(out, ",");
    out += '}';
    return out;
}

std::string KeyValueTable::EscapeJson(std::string_view text, bool utf8) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A GB18030 character may end in '\' (0x5C); it must stay whole. Every byte of a UTF-8
        // sequence is 0x80 or more, so there each byte can be copied on its own.
        if (byte >= 0x80) {
            const size_t length = utf8 ? 1 : datautil::Gb18030CharLength(text, i);
            if (length == 1 && !utf8) {
                // A byte that starts no character here: written raw before a quote, a GBK reader
                // would take it and the escaping backslash for one character and the quote would
                // end the string. As an escape nothing can pair with it.
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0F];
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
            continue;
        }
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += static_cast<char>(byte);
                }
        }
        ++i;
    }
    return out;
}

std::string KeyValueTable::TrimAffix(std::string& text, std::string_view affix) {
    if (!affix.empty()) {
        if (text.ends_with(affix)) {
            text.resize(text.size() - affix.size());
        }
        // The end is cut first, so "," with affix "," is cut once to ""; ",a," becomes "a".
        if (text.starts_with(affix)) {
            text.erase(0, affix.size());
        }
    }
    return text;
}

std::ptrdiff_t KeyValueTable::Find(std::string_view name) const {
    // Stops at the first match, so later pairs with a repeated name are out of reach of Get, Set
    // and Remove.
    const auto it = std::find(m_names.begin(), m_names.end(), name);
    return it == m_names.end() ? -1 : it - m_names.begin();
}

}  // namespace varnock::siteapi

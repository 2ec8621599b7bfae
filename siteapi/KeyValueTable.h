#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::siteapi {

// An ordered table of name/value pairs with which a request assembles its headers, rendered as
// header lines, form text or a flat JSON object. Names may repeat; look-ups act on the first pair
// whose name matches byte for byte. Texts are program text, except values added with toUtf8,
// which hold UTF-8 bytes.
//
// A table belongs to the one request (and thread) that made it; it has no lock.
class KeyValueTable {
public:
    // A table sharing nothing with this one.
    KeyValueTable Clone() const;
    void Add(std::string_view name, std::string_view value, bool toUtf8 = false);
    // Adds the pairs of a form ("a=1&b=2"): one per piece between "&", nothing percent-decoded.
    // The name ends at the first "=", and a piece without "=" is a name with an empty value.
    void AddForm(std::string_view form, bool toUtf8 = false);
    // The value of the first pair with that name; "" when there is none.
    std::string Get(std::string_view name) const;
    // Replaces the first such pair's value, or adds the pair.
    void Set(std::string_view name, std::string_view value);
    // name=value pairs joined by "&"; values percent-encoded with encode.
    std::string ToForm(bool encode = false) const;
    // "name: value" lines joined by CR LF, none after the last; names as stored.
    std::string ToHeaders(bool encode = false) const;
    // Replace the caller's array by copies of the names / values, and return it.
    std::vector<std::string>& Names(std::vector<std::string>& out) const;
    std::vector<std::string>& Values(std::vector<std::string>& out) const;
    void Clear();
    // Removes the first pair with that name, if any.
    void Remove(std::string_view name);
    // A flat JSON object with every value as a string, in table order.
    std::string ToJson() const;

    // The text as the inside of a JSON string: quote, backslash and control characters escaped,
    // multi-byte characters left whole, and in program text a byte of 0x80 or more that starts
    // no character written as \u00XX, so that it cannot take the escape after it along. Program
    // text by default; with utf8 the text is UTF-8, whose bytes of 0x80 or more never take an
    // ASCII byte along.
    static std::string EscapeJson(std::string_view text, bool utf8 = false);
    // Cuts affix once from the end, then once from the start; text is updated and returned.
    static std::string TrimAffix(std::string& text, std::string_view affix);

private:
    // Index of the first pair named name, or -1.
    std::ptrdiff_t Find(std::string_view name) const;

    std::vector<std::string> m_names;
    std::vector<std::string> m_values;
    // Whether values[i] holds UTF-8 bytes (added with toUtf8) rather than program text; the JSON
    // escaping must walk each value by the rules of its own bytes.
    std::vector<bool> m_utf8;
};

}  // namespace varnock::siteapi

#include "datautil/JsonText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnock::datautil {

namespace {

using Json = nlohmann::ordered_json;
using Members = Json::object_t::Container;
using Member = Members::value_type;

// Objects with more members than this get a name index while they are read, so that a text
// with very many members reads in linear time (ordered_map looks names up one by one).
constexpr size_t kIndexedObjectSize = 32;

// Builds the tree from parser events. Unlike the library's own builder it refuses to nest
// deeper than kJsonMaxDepth and does not search an object's members linearly for each name.
class TreeBuilder : public nlohmann::json_sax<Json> {
public:
    Json TakeRoot() { return std::move(m_root); }

    bool null() override { return Place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) override { return Place(Json(value)) != nullptr; }
    bool number_integer(number_integer_t value) override { return Place(Json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return Place(Json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t&) override {
        return Place(Json(value)) != nullptr;
    }
    bool string(string_t& value) override { return Place(Json(std::move(value))) != nullptr; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return Open(Json::value_t::object); }
    bool key(string_t& name) override {
        m_key = std::move(name);
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(Json::value_t::array); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Frame {
        Json* value;
        std::unique_ptr<std::unordered_map<std::string, size_t>> index;
    };

    bool Open(Json::value_t kind) {
        if (m_stack.size() >= static_cast<size_t>(kJsonMaxDepth)) {
            return false;
        }
        Json* container = Place(Json(kind));
        m_stack.push_back({container, nullptr});
        return true;
    }

    bool Close() {
        m_stack.pop_back();
        return true;
    }

    // Puts a value where the parser is. The pointer stays valid while the value is open:
    // only the innermost open container grows.
    Json* Place(Json&& value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Frame& top = m_stack.back();
        if (auto* items = top.value->get_ptr<Json::array_t*>()) {
            items->push_back(std::move(value));
            return &items->back();
        }
        auto& members = static_cast<Members&>(*top.value->get_ptr<Json::object_t*>());
        if (Member* existing = FindMember(top, members)) {
            existing->second = std::move(value);
            return &existing->second;
        }
        members.emplace_back(std::move(m_key), std::move(value));
        if (top.index) {
            top.index->emplace(members.back().first, members.size() - 1);
        }
        return &members.back().second;
    }

    Member* FindMember(Frame& frame, Members& members) {
        if (!frame.index && members.size() >= kIndexedObjectSize) {
            frame.index = std::make_unique<std::unordered_map<std::string, size_t>>();
            for (size_t i = 0; i < members.size(); ++i) {
                frame.index->emplace(members[i].first, i);
            }
        }
        if (frame.index) {
            auto found = frame.index->find(m_key);
            return found == frame.index->end() ? nullptr : &members[found->second];
        }
        for (Member& member : members) {
            if (member.first == m_key) {
                return &member;
            }
        }
        return nullptr;
    }

    Json m_root;
    std::vector<Frame> m_stack;
    std::string m_key;
};

std::optional<Json> ReadStrict(std::string_view text) {
    TreeBuilder builder;
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &builder)) {
        return std::nullopt;
    }
    return builder.TakeRoot();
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
        repaired.append(text.substr(copied, i + 1 - copied));
        repaired.push_back('\\');
        copied = i + 1;
    }
    if (copied == 0) {
        return std::nullopt;
    }
    repaired.append(text.substr(copied));
    return repaired;
}

void AppendHexEscape(std::string& out, std::uint32_t codePoint) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kHex[(codePoint >> shift) & 0xF]);
    }
}

bool IsEscapedFormatCharacter(std::uint32_t cp) {
    return (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x600 && cp <= 0x604) ||
           cp == 0x70F || cp == 0x17B4 || cp == 0x17B5 || (cp >= 0x200C && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           cp >= 0xFFF0;
}

size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

void AppendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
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
            flushed = ++i;
            continue;
        }
        const size_t length = std::min(SequenceLength(lead), text.size() - i);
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

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace

std::optional<Json> ReadJsonText(std::string_view text) {
    if (text.size() > kJsonMaxTextSize) {
        return std::nullopt;
    }
    // Standard JSON reads as it is; only a text that fails gets its bare backslashes escaped.
    if (std::optional<Json> value = ReadStrict(text)) {
        return value;
    }
    if (text.find('\\') == std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<std::string> repaired = EscapeBareBackslashes(text);
    if (!repaired) {
        return std::nullopt;
    }
    return ReadStrict(*repaired);
}

std::optional<Json> EvalJsonText(std::string_view text) {
    std::optional<Json> value = ReadJsonText(text);
    if (!value || !value->is_string()) {
        return value;
    }
    return EvalJsonString(value->get_ref<const std::string&>());
}

std::optional<Json> EvalJsonString(std::string_view content) {
    std::optional<Json> inner = ReadJsonText(content);
    if (inner &&
        (inner->is_number() || inner->is_boolean() || inner->is_array() || inner->is_null())) {
        return inner;
    }
    return std::nullopt;
}

void AppendJsonText(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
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
    exponentText.remove_prefix(1);
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
    if (negativeExponent) {
        exponent = -exponent;
    }

    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // the decimal point sits after n digits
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

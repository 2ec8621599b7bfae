#include "datautil/JsonCharset.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "datautil/Encoding.h"
#include "datautil/Utf8.h"

namespace varnock::datautil {

namespace {

// Two-byte codes: lead 0x81-0xFE, trail 0x40-0xFE except 0x7F.
constexpr int kLeadCount = 0xFE - 0x81 + 1;
constexpr int kTrailSpan = 0xFE - 0x40 + 1;
// Four-byte codes from 0x90 0x30 0x81 0x30 on stand for U+10000 onwards, in order.
constexpr std::uint32_t kFirstSupplementaryLinear = 189000;

bool IsTwoByteTrail(unsigned char b) {
    return b >= 0x40 && b <= 0xFE && b != 0x7F;
}

struct Tables {
    std::vector<std::uint16_t> toUnicode;  // by two-byte code; 0: not served here
    std::vector<std::uint16_t> toCode;     // by BMP code point: lead << 8 | trail; 0: not served
};

// Converts every two-byte code in one call, each followed by a line feed, and keeps the codes
// that came out as exactly one character that converts back to the same two bytes.
Tables EmptyTables() {
    return {std::vector<std::uint16_t>(kLeadCount * kTrailSpan, 0),
            std::vector<std::uint16_t>(0x10000, 0)};
}

Tables BuildTables() {
    Tables tables = EmptyTables();

    std::string codes;
    std::vector<std::uint16_t> order;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (!IsTwoByteTrail(static_cast<unsigned char>(trail))) {
                continue;
            }
            codes.push_back(static_cast<char>(lead));
            codes.push_back(static_cast<char>(trail));
            codes.push_back('\n');
            order.push_back(static_cast<std::uint16_t>(lead << 8 | trail));
        }
    }
    const std::string utf8 = Utf8FromText(codes);

    std::string candidates;
    std::vector<std::uint16_t> decoded(order.size(), 0);
    size_t piece = 0;
    size_t pos = 0;
    while (pos < utf8.size() && piece < order.size()) {
        const size_t end = utf8.find('\n', pos);
        if (end == std::string::npos) {
            break;
        }
        size_t at = pos;
        const std::uint32_t cp = ReadUtf8(utf8, at);
        if (at == end && cp >= 0x80 && cp < 0x10000 && cp != 0xFFFD) {
            decoded[piece] = static_cast<std::uint16_t>(cp);
        }
        pos = end + 1;
        ++piece;
    }
    if (piece != order.size()) {
        return EmptyTables();  // the pieces do not line up: serve nothing from tables
    }
    for (std::uint16_t cp : decoded) {
        if (cp != 0) {
            AppendUtf8(candidates, cp);
        }
        candidates.push_back('\n');
    }
    const std::string back = TextFromUtf8(candidates);
    pos = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        const size_t end = back.find('\n', pos);
        if (end == std::string::npos) {
            return EmptyTables();
        }
        const std::string_view code(back.data() + pos, end - pos);
        const std::uint16_t expected = order[i];
        if (decoded[i] != 0 && code.size() == 2 &&
            static_cast<unsigned char>(code[0]) == (expected >> 8) &&
            static_cast<unsigned char>(code[1]) == (expected & 0xFF)) {
            const int lead = expected >> 8;
            const int trail = expected & 0xFF;
            tables.toUnicode[(lead - 0x81) * kTrailSpan + (trail - 0x40)] = decoded[i];
            tables.toCode[decoded[i]] = expected;
        }
        pos = end + 1;
    }
    return tables;
}

const Tables& GetTables() {
    static const Tables tables = BuildTables();
    return tables;
}

size_t AsciiPrefix(std::string_view text, size_t from) {
    size_t i = from;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
    }
    return i;
}

}  // namespace

std::string JsonUtf8FromText(std::string_view text) {
    size_t i = AsciiPrefix(text, 0);
    if (i == text.size()) {
        return std::string(text);
    }
    const Tables& tables = GetTables();
    // A two-byte code gives at most three bytes and a four-byte code four.
    std::string out(text.size() * 3 / 2 + 4, '\0');
    char* write = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::memcpy(write, in, i);
    write += i;
    while (i < text.size()) {
        const unsigned char lead = in[i];
        if (lead < 0x80) {
            *write++ = static_cast<char>(lead);
            ++i;
            continue;
        }
        if (lead < 0x81 || lead > 0xFE || i + 1 >= text.size()) {
            return Utf8FromText(text);
        }
        const unsigned char second = in[i + 1];
        std::uint32_t cp = 0;
        if (IsTwoByteTrail(second)) {
            cp = tables.toUnicode[(lead - 0x81) * kTrailSpan + (second - 0x40)];
            if (cp == 0) {
                return Utf8FromText(text);
            }
            i += 2;
        } else {
            if (second < 0x30 || second > 0x39 || i + 3 >= text.size() || in[i + 2] < 0x81 ||
                in[i + 2] > 0xFE || in[i + 3] < 0x30 || in[i + 3] > 0x39) {
                return Utf8FromText(text);
            }
            const std::uint32_t linear =
                (((lead - 0x81u) * 10 + (second - 0x30u)) * 126 + (in[i + 2] - 0x81u)) * 10 +
                (in[i + 3] - 0x30u);
            if (linear < kFirstSupplementaryLinear ||
                linear - kFirstSupplementaryLinear > 0xFFFFF) {
                return Utf8FromText(text);  // four-byte codes in the BMP follow a table of ranges
            }
            cp = 0x10000 + (linear - kFirstSupplementaryLinear);
            i += 4;
        }
        write = WriteUtf8(write, cp);
    }
    out.resize(static_cast<size_t>(write - out.data()));
    return out;
}

std::string JsonTextFromUtf8(std::string_view utf8) {
    size_t i = AsciiPrefix(utf8, 0);
    if (i == utf8.size()) {
        return std::string(utf8);
    }
    const Tables& tables = GetTables();
    // No character takes more bytes in program text than in UTF-8.
    std::string out(utf8.size(), '\0');
    char* write = out.data();
    std::memcpy(write, utf8.data(), i);
    write += i;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            *write++ = static_cast<char>(lead);
            ++i;
            continue;
        }
        const std::uint32_t cp = ReadUtf8(utf8, i);
        if (cp == kNoCodePoint) {
            return TextFromUtf8(utf8);
        }
        if (cp < 0x10000) {
            const std::uint16_t code = tables.toCode[cp];
            if (code == 0) {
                return TextFromUtf8(utf8);
            }
            *write++ = static_cast<char>(code >> 8);
            *write++ = static_cast<char>(code & 0xFF);
            continue;
        }
        std::uint32_t linear = cp - 0x10000 + kFirstSupplementaryLinear;
        write[3] = static_cast<char>(0x30 + linear % 10);
        linear /= 10;
        write[2] = static_cast<char>(0x81 + linear % 126);
        linear /= 126;
        write[1] = static_cast<char>(0x30 + linear % 10);
        write[0] = static_cast<char>(0x81 + linear / 10);
        write += 4;
    }
    out.resize(static_cast<size_t>(write - out.data()));
    return out;
}

}  // namespace varnock::datautil

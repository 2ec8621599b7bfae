#include "datautil/JsonCharset.h"

#include <algorithm>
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
// Four-byte codes count from 0x81 0x30 0x81 0x30; those below kBmpFourByteCount stand for
// characters of the BMP (by a table), those from kFirstSupplementaryLinear on for U+10000
// onwards, in order.
constexpr std::uint32_t kBmpFourByteCount = 39420;
constexpr std::uint32_t kFirstSupplementaryLinear = 189000;

bool IsTwoByteTrail(unsigned char b) {
    return b >= 0x40 && b <= 0xFE && b != 0x7F;
}

bool IsDigit(unsigned char b) {
    return b >= 0x30 && b <= 0x39;
}

bool IsLead(unsigned char b) {
    return b >= 0x81 && b <= 0xFE;
}

std::uint32_t FourByteLinear(const unsigned char* p) {
    return (((p[0] - 0x81u) * 10 + (p[1] - 0x30u)) * 126 + (p[2] - 0x81u)) * 10 + (p[3] - 0x30u);
}

void WriteFourByte(std::uint32_t linear, char* out) {
    out[3] = static_cast<char>(0x30 + linear % 10);
    linear /= 10;
    out[2] = static_cast<char>(0x81 + linear % 126);
    linear /= 126;
    out[1] = static_cast<char>(0x30 + linear % 10);
    out[0] = static_cast<char>(0x81 + linear / 10);
}

// Entries are 0 where the table does not serve a code or character. A few two-byte codes stand
// for characters beyond the BMP.
struct Tables {
    std::vector<std::uint32_t> twoByte{std::vector<std::uint32_t>(kLeadCount * kTrailSpan, 0)};
    std::vector<std::uint16_t> fourByte{std::vector<std::uint16_t>(kBmpFourByteCount, 0)};
    // By BMP code point: lead << 8 | trail for a two-byte code, 0x80000000 | linear for a
    // four-byte one.
    std::vector<std::uint32_t> toCode{std::vector<std::uint32_t>(0x10000, 0)};
};

constexpr std::uint32_t kFourByteFlag = 0x80000000;

struct Candidate {
    std::string code;
    std::uint32_t cp;
};

// Converts every code in one call, each followed by a line feed (never part of a code); a code
// that came out as exactly one character is read as that character. Those in the BMP are
// converted back the same way, and the ones that give the same bytes are written that way: the
// tables serve only what the converter itself does.
Tables BuildTables() {
    std::vector<std::string> codes;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (IsTwoByteTrail(static_cast<unsigned char>(trail))) {
                codes.push_back({static_cast<char>(lead), static_cast<char>(trail)});
            }
        }
    }
    for (std::uint32_t linear = 0; linear < kBmpFourByteCount; ++linear) {
        std::string code(4, '\0');
        WriteFourByte(linear, code.data());
        codes.push_back(code);
    }
    std::string joined;
    for (const std::string& code : codes) {
        joined += code;
        joined += '\n';
    }
    const std::string utf8 = ConvertWithIconv(joined, "GB18030", "UTF-8");

    Tables tables;
    std::vector<Candidate> candidates;
    size_t pos = 0;
    for (const std::string& code : codes) {
        const size_t end = utf8.find('\n', pos);
        if (end == std::string::npos) {
            return {};  // the pieces do not line up: serve nothing from tables
        }
        size_t at = pos;
        const std::uint32_t cp = at < end ? ReadUtf8(utf8, at) : kNoCodePoint;
        if (at == end && cp != kNoCodePoint && cp != 0xFFFD) {
            const auto* c = reinterpret_cast<const unsigned char*>(code.data());
            if (code.size() == 2) {
                tables.twoByte[(c[0] - 0x81) * kTrailSpan + (c[1] - 0x40)] = cp;
            } else if (cp < 0x10000) {
                tables.fourByte[FourByteLinear(c)] = static_cast<std::uint16_t>(cp);
            }
            if (cp < 0x10000) {
                candidates.push_back({code, cp});
            }
        }
        pos = end + 1;
    }
    std::string back;
    for (const Candidate& candidate : candidates) {
        AppendUtf8(back, candidate.cp);
        back += '\n';
    }
    const std::string text = ConvertWithIconv(back, "UTF-8", "GB18030");

    pos = 0;
    for (const Candidate& candidate : candidates) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            return {};
        }
        if (std::string_view(text.data() + pos, end - pos) == candidate.code) {
            const auto* c = reinterpret_cast<const unsigned char*>(candidate.code.data());
            tables.toCode[candidate.cp] = candidate.code.size() == 2
                                              ? static_cast<std::uint32_t>(c[0] << 8 | c[1])
                                              : kFourByteFlag | FourByteLinear(c);
        }
        pos = end + 1;
    }
    return tables;
}

const Tables& GetTables() {
    static const Tables tables = BuildTables();
    return tables;
}

size_t AsciiEnd(std::string_view text, size_t from) {
    size_t i = from;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
    }
    return i;
}

// Reads program text as browsers read GB18030: a well-formed code is its character; a broken
// sequence is one U+FFFD, after which the bytes that could start something else are read again,
// so a line end or ASCII letter after a cut-off code is never lost; a complete four-byte code
// that stands for nothing is one U+FFFD too; a lone 0x80 is the euro sign. emitAscii(run)
// receives each run of ASCII, emit(cp) each other character.
template <typename EmitAscii, typename Emit>
void DecodeText(const Tables& tables, std::string_view text, EmitAscii&& emitAscii, Emit&& emit) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = in[i];
        if (lead < 0x80) {
            const size_t end = AsciiEnd(text, i);
            emitAscii(text.substr(i, end - i));
            i = end;
            continue;
        }
        if (!IsLead(lead)) {
            emit(lead == 0x80 ? 0x20AC : kReplacement);
            ++i;
            continue;
        }
        if (i + 1 >= size) {
            emit(kReplacement);
            break;
        }
        const unsigned char second = in[i + 1];
        if (!IsDigit(second)) {
            const std::uint32_t cp =
                IsTwoByteTrail(second)
                    ? tables.twoByte[(lead - 0x81) * kTrailSpan + (second - 0x40)]
                    : 0;
            emit(cp != 0 ? cp : kReplacement);
            // An ASCII byte that made no character starts the next one.
            i += cp == 0 && second < 0x80 ? 1 : 2;
            continue;
        }
        // A four-byte code: lead, digit, lead, digit. Cut off at the end it is one U+FFFD.
        if (i + 2 >= size) {
            emit(kReplacement);
            break;
        }
        if (!IsLead(in[i + 2])) {
            emit(kReplacement);
            ++i;
            continue;
        }
        if (i + 3 >= size) {
            emit(kReplacement);
            break;
        }
        if (!IsDigit(in[i + 3])) {
            emit(kReplacement);
            ++i;
            continue;
        }
        const std::uint32_t linear = FourByteLinear(in + i);
        std::uint32_t cp = 0;
        if (linear < kBmpFourByteCount) {
            cp = tables.fourByte[linear];
        } else if (linear >= kFirstSupplementaryLinear &&
                   linear - kFirstSupplementaryLinear <= 0xFFFFF) {
            cp = 0x10000 + (linear - kFirstSupplementaryLinear);
        }
        emit(cp != 0 ? cp : kReplacement);
        i += 4;
    }
}

}  // namespace

std::string JsonUtf8FromText(std::string_view text) {
    size_t i = AsciiEnd(text, 0);
    if (i == text.size()) {
        return std::string(text);
    }
    // Two bytes give at most four of UTF-8, but a single byte may give three (a lone lead byte
    // as U+FFFD): the buffer grows when the rest might not fit.
    std::string out(text.size() * 3 / 2 + 16, '\0');
    std::memcpy(out.data(), text.data(), i);
    size_t written = i;
    const auto room = [&](size_t bytes) {
        if (written + bytes > out.size()) {
            out.resize(std::max(out.size() * 2, written + bytes));
        }
    };
    DecodeText(
        GetTables(), text.substr(i),
        [&](std::string_view ascii) {
            room(ascii.size());
            std::memcpy(out.data() + written, ascii.data(), ascii.size());
            written += ascii.size();
        },
        [&](std::uint32_t cp) {
            room(4);
            written = static_cast<size_t>(WriteUtf8(out.data() + written, cp) - out.data());
        });
    out.resize(written);
    return out;
}

std::u32string Gb18030CodePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    DecodeText(
        GetTables(), text, [&](std::string_view ascii) { out.append(ascii.begin(), ascii.end()); },
        [&](std::uint32_t cp) { out.push_back(cp); });
    return out;
}

std::string JsonTextFromUtf8(std::string_view utf8) {
    if (utf8.starts_with("\xEF\xBB\xBF")) {
        utf8.remove_prefix(3);  // as the converter drops a byte-order mark
    }
    size_t i = AsciiEnd(utf8, 0);
    if (i == utf8.size()) {
        return std::string(utf8);
    }
    const Tables& tables = GetTables();
    // A character takes at most as many bytes in program text as in UTF-8, and a replacement
    // character (four bytes) stands for at least one byte: four per byte is always enough.
    std::string out(utf8.size() * 4, '\0');
    size_t written = i;
    std::memcpy(out.data(), utf8.data(), i);
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out[written++] = static_cast<char>(lead);
            ++i;
            continue;
        }
        std::uint32_t cp = ReadUtf8(utf8, i);
        if (cp == kNoCodePoint) {
            i += Utf8IllFormedLength(utf8, i);
            cp = 0xFFFD;
        }
        if (cp >= 0x10000) {
            WriteFourByte(cp - 0x10000 + kFirstSupplementaryLinear, out.data() + written);
            written += 4;
            continue;
        }
        const std::uint32_t code = tables.toCode[cp];
        if (code == 0) {
            // A character the tables do not hold: the converter writes it, or "?".
            std::string one;
            AppendUtf8(one, cp);
            const std::string piece = ConvertWithIconv(one, "UTF-8", "GB18030");
            std::memcpy(out.data() + written, piece.data(), piece.size());
            written += piece.size();
        } else if (code & kFourByteFlag) {
            WriteFourByte(code & ~kFourByteFlag, out.data() + written);
            written += 4;
        } else {
            out[written++] = static_cast<char>(code >> 8);
            out[written++] = static_cast<char>(code & 0xFF);
        }
    }
    out.resize(written);
    return out;
}

}  // namespace varnock::datautil

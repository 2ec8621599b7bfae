// Charset conversion between the charsets the program meets, and the charset-detection pattern
// run over the same bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "datautil/Encoding.h"
#include "datautil/RegexObject.h"

namespace {

using varnock::fuzz::Check;

using varnock::datautil::ConvertEncoding;
using varnock::datautil::ConvertWithIconv;
using varnock::datautil::RegexObject;

constexpr std::array<const char*, 12> kCharsets = {
    "GBK",        "UTF-8",   "UTF-16",    "UTF-16LE", "GB18030",     "Big5",
    "ISO-8859-1", "unicode", "Shift_JIS", "UTF-32LE", "ISO-2022-JP", "x-gbk"};
constexpr const char* kCharsetPattern = R"(<meta.+?charset=[^\w]?([-\w]+))";

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        const uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Bytes that can be no part of a GB18030 code.
std::string Separators(std::string_view text) {
    std::string kept;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x30 || (b > 0x39 && b < 0x40)) {
            kept += c;
        }
    }
    return kept;
}

std::string Convert(std::string_view data, const char* from, const char* to, int skip = 0) {
    std::string fromName = from;
    std::string toName = to;
    return ConvertEncoding(data, fromName, toName, skip);
}

void CheckRoundTrips(std::string_view input) {
    if (IsValidUtf8(input)) {
        // A leading byte-order mark is dropped when UTF-8 is read.
        const std::string_view text = input.starts_with("\xEF\xBB\xBF") ? input.substr(3) : input;
        Check(Convert(Convert(input, "UTF-8", "GBK"), "GBK", "UTF-8") == text);
        Check(Convert(Convert(input, "UTF-8", "UTF-16"), "UTF-16", "UTF-8") == text);
    }
    Check(Convert(Convert(input, "ISO-8859-1", "UTF-8"), "UTF-8", "ISO-8859-1") == input);
}

void CheckRegex(const std::string& subject) {
    RegexObject regex;
    if (!regex.Execute(kCharsetPattern, subject)) {
        return;  // the match limit may stop a pathological subject
    }
    Check(regex.Replace("$&") == subject);
    for (int i = 1; i <= regex.MatchCount(); ++i) {
        std::ptrdiff_t position = -1;
        const std::string text = regex.MatchText(i, &position);
        Check(position >= 0 &&
              subject.compare(static_cast<size_t>(position), text.size(), text) == 0);
        const std::string charset = regex.SubMatchText(i, 1, &position);
        Check(!charset.empty() && position >= 0 &&
              subject.compare(static_cast<size_t>(position), charset.size(), charset) == 0);
    }
}

}  // namespace

// Input: source charset, target charset, skip, then the data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const char* from = kCharsets[data[0] % kCharsets.size()];
    const char* to = kCharsets[data[1] % kCharsets.size()];
    const int skip = data[2] % 8;
    const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

    const std::string whole = Convert(input, from, to);
    const std::string skipped = Convert(input, from, to, skip);
    Check(skipped == whole.substr(std::min(whole.size(), static_cast<size_t>(skip))));
    Check(IsValidUtf8(Convert(input, from, "UTF-8")));

    // Between GB18030 and UTF-8 the tables must give what iconv gives, except that broken
    // program text is read as browsers read it: there iconv is no reference, but no byte that
    // can be no part of a code may be lost or moved.
    const std::string read = Convert(input, "GBK", "UTF-8");
    const std::string iconvRead = ConvertWithIconv(input, "GBK", "UTF-8");
    Check(iconvRead.find("\xEF\xBF\xBD") != std::string::npos || read == iconvRead);
    Check(Separators(read) == Separators(input));
    Check(Convert(input, "UTF-8", "GBK") == ConvertWithIconv(input, "UTF-8", "GBK"));

    CheckRoundTrips(input);
    CheckRegex(std::string(input));
    return 0;
}

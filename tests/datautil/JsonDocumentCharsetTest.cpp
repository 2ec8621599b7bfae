#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "datautil/Encoding.h"
#include "datautil/JsonCharset.h"

namespace varnock::datautil {
namespace {

// The table-driven conversions must give what the system converter gives, code by code. Broken
// program text is read as browsers read it, which the converter does not (see EncodingTest).

std::string IconvUtf8FromText(std::string_view text) {
    return ConvertWithIconv(text, "GB18030", "UTF-8");
}

std::string IconvTextFromUtf8(std::string_view utf8) {
    return ConvertWithIconv(utf8, "UTF-8", "GB18030");
}

std::string Utf8Of(std::uint32_t cp) {
    std::string out;
    if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
    return out;
}

TEST(JsonCharset, EveryTwoByteCodeAsTheConverterReadsIt) {
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) {
                continue;
            }
            const std::string code = {static_cast<char>(lead), static_cast<char>(trail), 'x'};
            ASSERT_EQ(JsonUtf8FromText(code), IconvUtf8FromText(code)) << lead << " " << trail;
        }
    }
}

TEST(JsonCharset, EveryCharacterAsTheConverterWritesIt) {
    for (std::uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        const std::string utf8 = "a" + Utf8Of(cp);
        ASSERT_EQ(JsonTextFromUtf8(utf8), IconvTextFromUtf8(utf8)) << cp;
    }
    for (std::uint32_t cp = 0x10000; cp <= 0x10FFFF; cp += 0x1FF) {
        const std::string utf8 = Utf8Of(cp);
        const std::string text = IconvTextFromUtf8(utf8);
        ASSERT_EQ(JsonTextFromUtf8(utf8), text) << cp;
        ASSERT_EQ(JsonUtf8FromText(text), utf8) << cp;
    }
}

TEST(JsonCharset, MixedAndBrokenTexts) {
    const std::string texts[] = {
        "", "plain",
        "\xD6\xD0\xCE\xC4 and \x94\x39\xFC\x36 and \x81\x30\x85\x32",  // 中文, emoji, U+00AD
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(JsonUtf8FromText(text), IconvUtf8FromText(text)) << text;
    }
    const std::string utf8s[] = {
        "\xE4\xB8\xAD\xF0\x9F\x98\x80 ok",
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // a surrogate
        "\xE4\xB8",          // cut off
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\x80",
    };
    for (const std::string& utf8 : utf8s) {
        EXPECT_EQ(JsonTextFromUtf8(utf8), IconvTextFromUtf8(utf8)) << utf8;
    }
}

// Every short text over bytes that start, continue, cut off or break codes, after a character
// the tables serve. Writing, the tables hand what they cannot write to the converter in pieces,
// and no piece boundary may change the result.
template <typename Check>
void EveryShortText(std::string_view prefix, std::string_view alphabet, Check check) {
    std::string text(prefix.size() + 4, '\0');
    text.replace(0, prefix.size(), prefix);
    const size_t n = alphabet.size();
    for (size_t k = 0; k < n * n * n * n; ++k) {
        size_t rest = k;
        for (size_t j = 0; j < 4; ++j, rest /= n) {
            text[prefix.size() + j] = alphabet[rest % n];
        }
        check(text);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

// Bytes that can be no part of a code: control characters, the blank, punctuation before the
// digits, and ":" to "?".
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

// Reading, a text the converter reads without a replacement reads the same here; and however a
// text is broken, no byte that can be no part of a code is lost or moved.
TEST(JsonCharset, ShortTextsRead) {
    EveryShortText(
        "\xD6\xD0",
        std::string_view("\x0A\x20\x30\x39\x41\x7F\x80\x81\x84\x90\xA4\xD6\xFE\xFF\x00", 15),
        [](const std::string& text) {
            const std::string utf8 = JsonUtf8FromText(text);
            const std::string reference = IconvUtf8FromText(text);
            if (reference.find("\xEF\xBF\xBD") == std::string::npos) {
                ASSERT_EQ(utf8, reference) << testing::PrintToString(text);
            }
            ASSERT_EQ(Separators(utf8), Separators(text)) << testing::PrintToString(text);
        });
}

TEST(JsonCharset, ShortTextsAsTheConverterWritesThem) {
    EveryShortText("\xE4\xB8\xAD", "\x20\x41\x80\x8F\x90\x9F\xA0\xBF\xC2\xE0\xED\xEF\xF0\xF4\xF8",
                   [](const std::string& utf8) {
                       ASSERT_EQ(JsonTextFromUtf8(utf8), IconvTextFromUtf8(utf8))
                           << testing::PrintToString(utf8);
                   });
}

// ConvertEncoding takes the tables between these charsets under any of their names.
TEST(JsonCharset, ConvertEncodingAgreesWithTheConverter) {
    const std::string texts[] = {"\xEF\xBB\xBF\xE4\xB8\xAD\xF0\x9F\x98\x80 \xC0\xAF, \xEF\xBF\xBF",
                                 "\xD6\xD0\x94\x39\xFC\x36\x84\x31\xA5\x30, \x81\x30\x0A\x0A"};
    // The second text read as program text: 84 31 A5 30 is the first four-byte code past the
    // BMP's and stands for nothing, 81 30 is cut short (as a browser reads them).
    const std::string secondRead =
        "\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD, \xEF\xBF\xBD"
        "0\n\n";
    for (const char* gb : {"GBK", "gb2312", "GB18030", "x-gbk"}) {
        for (const std::string& text : texts) {
            std::string from = "utf-8";
            std::string to = gb;
            EXPECT_EQ(ConvertEncoding(text, from, to), ConvertWithIconv(text, "UTF-8", gb)) << gb;
        }
        std::string from = gb;
        std::string to = "UTF8";
        EXPECT_EQ(ConvertEncoding(texts[0], from, to), ConvertWithIconv(texts[0], gb, "UTF-8"))
            << gb;
        EXPECT_EQ(ConvertEncoding(texts[1], from, to), secondRead) << gb;
    }
}

}  // namespace
}  // namespace varnock::datautil

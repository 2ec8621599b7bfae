#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "datautil/Encoding.h"
#include "datautil/JsonCharset.h"

namespace varnock::datautil {
namespace {

// The table-driven conversions must give what the system converter gives, code by code.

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
        for (int trail = 0x30; trail <= 0xFF; ++trail) {
            const std::string code = {static_cast<char>(lead), static_cast<char>(trail), 'x'};
            ASSERT_EQ(JsonUtf8FromText(code), Utf8FromText(code)) << lead << " " << trail;
        }
    }
}

TEST(JsonCharset, EveryCharacterAsTheConverterWritesIt) {
    for (std::uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        const std::string utf8 = "a" + Utf8Of(cp);
        ASSERT_EQ(JsonTextFromUtf8(utf8), TextFromUtf8(utf8)) << cp;
    }
    for (std::uint32_t cp = 0x10000; cp <= 0x10FFFF; cp += 0x1FF) {
        const std::string utf8 = Utf8Of(cp);
        const std::string text = TextFromUtf8(utf8);
        ASSERT_EQ(JsonTextFromUtf8(utf8), text) << cp;
        ASSERT_EQ(JsonUtf8FromText(text), utf8) << cp;
    }
}

TEST(JsonCharset, MixedAndBrokenTexts) {
    const std::string texts[] = {
        "",
        "plain",
        "\xD6\xD0\xCE\xC4 and \x94\x39\xFC\x36 and \x81\x30\x85\x32",  // 中文, emoji, U+00AD
        "\x80",
        "a\xFF",
        "cut \xD6",
        "cut four \x94\x39\xFC",
        "\x81\x30\x81",
        "\xFE\x39\xFE\x39",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(JsonUtf8FromText(text), Utf8FromText(text)) << text;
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
        EXPECT_EQ(JsonTextFromUtf8(utf8), TextFromUtf8(utf8)) << utf8;
    }
}

}  // namespace
}  // namespace varnock::datautil

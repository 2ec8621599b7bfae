#include <gtest/gtest.h>

#include <string>

#include "siteapi/VideoApi.h"

namespace varnock::siteapi {
namespace {

struct SanitizeCase {
    const char* name;
    std::string title;
    std::string expected;
};

class SanitizeFileNameTest : public testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeFileNameTest, RemovesOnlyTheNineCharacters) {
    EXPECT_EQ(SanitizeFileName(GetParam().title), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Titles, SanitizeFileNameTest,
    testing::Values(
        SanitizeCase{"EachOnceBetweenLetters", "a<b>c/d\\e|f:g\"h*i?j", "abcdefghij"},
        SanitizeCase{"OnlyRemovedCharacters", "<>/\\|:\"*?<>", ""}, SanitizeCase{"Empty", "", ""},
        // Nothing else is touched: blanks, dots and device names stay.
        SanitizeCase{"NoTrimming", " .. CON. ", " .. CON. "},
        // 乗 is 81 5C and 坾 is 88 7C: their second bytes are not "\" and "|".
        SanitizeCase{"SecondByteBackslash", "\x81\x5C/\x81\x5C", "\x81\x5C\x81\x5C"},
        SanitizeCase{"SecondBytePipe", "\x88\x7C|x", "\x88\x7Cx"},
        // 中文 and a four-byte character (an emoji) stay whole.
        SanitizeCase{"DoubleAndFourByte", "\xD6\xD0:\xCE\xC4?\x94\x39\xFC\x36*",
                     "\xD6\xD0\xCE\xC4\x94\x39\xFC\x36"},
        // A lead byte without a valid partner is a lone byte: the "/" after it still goes.
        SanitizeCase{"LoneLeadByte", "caf\xE9/x", "caf\xE9x"},
        SanitizeCase{"LeadByteAtEnd", "a?\xD6", "a\xD6"}),
    [](const testing::TestParamInfo<SanitizeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace varnock::siteapi

/*
 * Tests ConvertEncoding, Utf8FromText and TextFromUtf8 from datautil/Encoding.h through tables of
 * cases. ConvertEncodingTest runs each ConversionCase once, passing copies of the charset names
 * because ConvertEncoding writes the resolved names back into them. Gb18030ReadingTest checks that
 * broken or unmapped GB18030 program text reads to the same characters three ways: through the GBK
 * label, through Utf8FromText, and through the gb18030 label compared in UTF-16LE. Two plain tests
 * check the names that empty arguments receive and that program text comes back whole after a trip
 * through UTF-8. Each case's name becomes its test name.
 */
#include "datautil/Encoding.h"

#include <gtest/gtest.h>

namespace varnock::datautil {
namespace {

using namespace std::string_literals;

// One row of the ConvertEncoding table; the same fields feed the call and the expectation, so a
// new case needs only a new row below.
struct ConversionCase {
    // Used as the test name by the lambda closing the suite, so it must be unique among the cases
    // and hold only letters, digits and underscores.
    const char* name;
    // A std::string rather than a char pointer, so that inputs written with the s suffix keep
    // their embedded zero bytes, as the UTF-16 and UTF-32 cases need.
    std::string input;
    // An empty name means the default, which ConvertEncodingDefaults shows is UTF-8 for the
    // source.
    std::string from;
    // An empty name means the default target, GBK, per ConvertEncodingDefaults.
    std::string to;
    // Leading bytes of input dropped before conversion.
    int skip;
    // Also empty when a charset name is unknown, refused or blank, so an empty result here cannot
    // tell failure from empty input.
    std::string expected;
};

// Googletest prints a parameter with this overload in failure messages; printing only the name
// keeps raw bytes of input and expected out of the output.
void PrintTo(const ConversionCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state; each test reads its case through GetParam.
class ConvertEncodingTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConvertEncodingTest, ConvertsAsExpected) {
    const ConversionCase& c = GetParam();
    // Copies are needed because ConvertEncoding writes the resolved names back into its name
    // arguments, and the case reached through GetParam is const.
    std::string from = c.from;
    std::string to = c.to;
    // For example, SkipThree drops three of the six bytes of "abcdef" and gets "def"; SkipPastEnd
    // asks for five bytes of the two-byte "ab" and gets an empty string, not an error.
    EXPECT_EQ(ConvertEncoding(c.input, from, to, c.skip), c.expected);
}

// 中文 is E4 B8 AD E6 96 87 in UTF-8 and D6 D0 CE C4 in GBK; the emoji U+1F600 has no GBK form
// and is 94 39 FC 36 in GB18030; U+FFFD is 84 31 A4 37 in GB18030.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertEncodingTest,
    testing::Values(
        ConversionCase{"Empty", "", "", "", 0, ""},
        ConversionCase{"ChineseUtf8ToGbk", "a\xE4\xB8\xAD\xE6\x96\x87z", "", "", 0,
                       "a\xD6\xD0\xCE\xC4z"},
        ConversionCase{"NamesAnyCase", "\xE4\xB8\xAD", "utf-8", "gb2312", 0, "\xD6\xD0"},
        ConversionCase{"Cp936", "\xE4\xB8\xAD", "UTF-8", "CP936", 0, "\xD6\xD0"},
        ConversionCase{"GbkToUtf8", "\xD6\xD0\xCE\xC4", "GBK", "UTF-8", 0,
                       "\xE4\xB8\xAD\xE6\x96\x87"},
        ConversionCase{"EmojiKept", "x\xF0\x9F\x98\x80y", "", "", 0, "x\x94\x39\xFC\x36y"},
        ConversionCase{"EmojiRoundTrip", "x\x94\x39\xFC\x36y", "gbk", "utf-8", 0,
                       "x\xF0\x9F\x98\x80y"},
        ConversionCase{"SkipThree", "abcdef", "", "", 3, "def"},
        ConversionCase{"SkipPastEnd", "ab", "", "", 5, ""},
        ConversionCase{"InvalidByteReplaced",
                       "a\xFF"
                       "b",
                       "", "", 0,
                       "a\x84\x31\xA4\x37"
                       "b"},
        ConversionCase{"TruncatedAtEnd", "ab\xE4\xB8", "", "utf-8", 0, "ab\xEF\xBF\xBD"},
        // Ill-formed UTF-8 never passes through: each maximal bad subpart becomes one U+FFFD
        // and the bytes after it survive.
        ConversionCase{"FiveByteForm",
                       "\xF8\xBD\xBD"
                       "abc",
                       "", "utf-8", 0,
                       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                       "abc"},
        ConversionCase{"AboveUnicodeRange",
                       "\xF4\x90\x80\x80"
                       "a",
                       "", "utf-8", 0,
                       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                       "a"},
        ConversionCase{"Overlong",
                       "\xC0\xAF"
                       "a",
                       "", "utf-8", 0,
                       "\xEF\xBF\xBD\xEF\xBF\xBD"
                       "a"},
        ConversionCase{"Surrogate",
                       "\xED\xA0\x80"
                       "a",
                       "", "utf-8", 0,
                       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                       "a"},
        ConversionCase{"CutSequenceThenAscii",
                       "\xE4\xB8"
                       "a",
                       "", "utf-8", 0,
                       "\xEF\xBF\xBD"
                       "a"},
        ConversionCase{"BadBytesKeepFollowingAsciiInGbk",
                       "\xF8\xBD"
                       "abc",
                       "", "", 0,
                       "\x84\x31\xA4\x37\x84\x31\xA4\x37"
                       "abc"},
        ConversionCase{"Utf8BomDropped", "\xEF\xBB\xBFok", "", "", 0, "ok"},
        ConversionCase{"MissingInTargetBecomesQuestionMark", "\xE4\xB8\xAD!", "", "ISO-8859-1", 0,
                       "?!"},
        ConversionCase{"UnknownSource", "abc", "no-such-charset", "", 0, ""},
        ConversionCase{"UnknownTarget", "abc", "", "no-such-charset", 0, ""},
        ConversionCase{"IconvOptionsRefused", "abc", "", "ASCII//TRANSLIT", 0, ""},
        ConversionCase{"BlankName", "abc", " ", "UTF-8", 0, ""},
        // Shift_JIS labels read and write backslash and tilde as ASCII, as browsers do.
        ConversionCase{"ShiftJisAscii", "\\~\x93\xFA", "shift_jis", "UTF-8", 0, "\\~\xE6\x97\xA5"},
        ConversionCase{"SjisAscii", "\\~", "sjis", "UTF-8", 0, "\\~"},
        ConversionCase{"MsKanjiAscii", "\\~", "ms_kanji", "UTF-8", 0, "\\~"},
        ConversionCase{"CsShiftJisAscii", "\\~", "csShiftJIS", "UTF-8", 0, "\\~"},
        ConversionCase{"XSjisAscii", "\\~", "x-sjis", "UTF-8", 0, "\\~"},
        ConversionCase{"ShiftJisWritesAscii", "\\~\xE6\x97\xA5", "", "Shift_JIS", 0, "\\~\x93\xFA"},
        // The GB family is GB18030 under every label; \x86\xB4 is a GBK code GB2312 lacks.
        ConversionCase{"XGbk", "\x86\xB4", "x-gbk", "UTF-8", 0, "\xE5\x96\x86"},
        ConversionCase{"Gb_2312", "\x86\xB4", "gb_2312", "UTF-8", 0, "\xE5\x96\x86"},
        ConversionCase{"Gb_2312_80", "\x86\xB4", "GB_2312-80", "UTF-8", 0, "\xE5\x96\x86"},
        ConversionCase{"Chinese", "\x86\xB4", "chinese", "UTF-8", 0, "\xE5\x96\x86"},
        ConversionCase{"XEucCn", "\x86\xB4", "x-euc-cn", "UTF-8", 0, "\xE5\x96\x86"},
        ConversionCase{"EucCn", "\x86\xB4", "EUC-CN", "UTF-8", 0, "\xE5\x96\x86"},
        ConversionCase{"CsGb2312", "\x86\xB4", "csGB2312", "UTF-8", 0, "\xE5\x96\x86"},
        ConversionCase{"WritesGbkOnlyUnderGb2312", "\xE5\x96\x86", "", "csGB2312", 0, "\x86\xB4"},
        ConversionCase{"CsBig5", "\xA4\xA4", "csbig5", "UTF-8", 0, "\xE4\xB8\xAD"},
        // Korean labels read the Windows extension too (\x8C\x63 is not in EUC-KR proper).
        ConversionCase{"KsC5601", "\xC7\xD1\x8C\x63", "ks_c_5601-1987", "UTF-8", 0,
                       "\xED\x95\x9C\xEB\x98\xA0"},
        ConversionCase{"Unicode11Utf8", "a\xE4\xB8\xAD", "unicode-1-1-utf-8", "", 0, "a\xD6\xD0"},
        ConversionCase{"LabelSpacesAndCase", "\\", " \tSHIFT_JIS\n", "UTF-8", 0, "\\"},
        // One bad unit costs one replacement and the units after it read as before.
        ConversionCase{"Utf16LoneHighSurrogate",
                       "a\x00\x00\xD8"
                       "b\x00"
                       "c\x00"s,
                       "UTF-16LE", "UTF-8", 0,
                       "a\xEF\xBF\xBD"
                       "bc"},
        ConversionCase{"Utf16BeLoneLowSurrogate",
                       "\x00"
                       "a\xDC\x00\x00"
                       "b"s,
                       "UTF-16BE", "UTF-8", 0,
                       "a\xEF\xBF\xBD"
                       "b"},
        // A byte-order mark picks the byte order and is dropped; "UTF-16" writes one so that a
        // text starting with U+FEFF comes back whole.
        ConversionCase{"Utf16BomPicksBigEndian",
                       "\xFE\xFF\x00"
                       "a"s,
                       "utf-16", "UTF-8", 0, "a"},
        ConversionCase{"Utf16WritesBom",
                       "\xEF\xBB\xBF\xEF\xBB\xBF"
                       "a",
                       "", "UTF-16", 0,
                       "\xFF\xFE\xFF\xFE"
                       "a\x00"s},
        ConversionCase{"Utf16SecondBomKept",
                       "\xFF\xFE\xFF\xFE"
                       "a\x00"s,
                       "UTF-16", "UTF-8", 0,
                       "\xEF\xBB\xBF"
                       "a"},
        ConversionCase{"Utf16OddByteAtEnd",
                       "a\x00"
                       "b"s,
                       "UTF-16LE", "UTF-8", 0, "a\xEF\xBF\xBD"},
        ConversionCase{"Utf32Surrogate",
                       "a\x00\x00\x00\x00\xD8\x00\x00"
                       "b\x00\x00\x00"s,
                       "UTF-32LE", "UTF-8", 0,
                       "a\xEF\xBF\xBD"
                       "b"},
        ConversionCase{"Utf32AboveUnicode",
                       "a\x00\x00\x00\x00\x00\x11\x00"
                       "b\x00\x00\x00"s,
                       "UTF-32LE", "UTF-8", 0,
                       "a\xEF\xBF\xBD"
                       "b"},
        // Characters the target lacks, in runs and alone, among ones it has.
        ConversionCase{"MissingRunsInShiftJis",
                       "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                       "b\xF0\x9F\x98\x81\xE6\x97\xA5",
                       "", "Shift_JIS", 0, "a??b?\x93\xFA"},
        // A stateful target shifts back before the question mark.
        ConversionCase{"MissingInIso2022Jp",
                       "\xE6\x97\xA5\xF0\x9F\x98\x80"
                       "a",
                       "", "ISO-2022-JP", 0, "\x1B$BF|\x1B(B?a"}),
    [](const testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

// Program text with broken and unmapped sequences, read as browsers read GB18030 (the expected
// characters are what a browser's TextDecoder("gb18030") gives): one U+FFFD per broken
// sequence, and the bytes after its lead byte that could start something else read again.
struct Gb18030Case {
    // Used as the test name, with the same limits as ConversionCase::name.
    const char* name;
    // Raw GB18030 bytes, possibly broken or unmapped, given to every reading path.
    std::string text;
    // The UTF-8 that each path must produce, with one U+FFFD for each broken or unmapped sequence.
    std::string utf8;
};

// Prints only the name, for the same reason as the PrintTo above.
void PrintTo(const Gb18030Case& c, std::ostream* os) {
    *os << c.name;
}

class Gb18030ReadingTest : public testing::TestWithParam<Gb18030Case> {};

// Checks the browser-like reading three ways, so that no path can read the same bytes differently
// from the others.
TEST_P(Gb18030ReadingTest, ReadsAsBrowsersDo) {
    const Gb18030Case& c = GetParam();
    // The GBK label reaches the same GB18030 reader, since the GB family is GB18030 under every
    // label.
    std::string from = "GBK";
    std::string to = "UTF-8";
    EXPECT_EQ(ConvertEncoding(c.text, from, to), c.utf8);
    // Utf8FromText takes no charset names and must agree with the labelled conversion.
    EXPECT_EQ(Utf8FromText(c.text), c.utf8);
    // Other targets read the program text the same way.
    from = "gb18030";
    to = "UTF-16LE";
    // Named variables again, because the name arguments are written back and cannot be literals.
    std::string utf8 = "UTF-8";
    std::string utf16 = "UTF-16LE";
    // Comparing in UTF-16LE instead of UTF-8 shows that the replacements come from reading the
    // text and not from the UTF-8 writer.
    EXPECT_EQ(ConvertEncoding(c.text, from, to), ConvertEncoding(c.utf8, utf8, utf16));
}

// The lambda turns each case's name into its test name, as in the suite above.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gb18030ReadingTest,
    testing::Values(Gb18030Case{"FourByteCutBeforeLineEnd", "\xD6\xD0\r\x81\x30\n",
                                "\xE4\xB8\xAD\r\xEF\xBF\xBD"
                                "0\n"},
                    Gb18030Case{"UnmappedFourByteIsOneReplacement",
                                "\x85\x30\x81\x30"
                                "x",
                                "\xEF\xBF\xBD"
                                "x"},
                    Gb18030Case{"UnmappedFourByteBetweenBmpAndSupplementary", "\x84\x32\xA4\x36",
                                "\xEF\xBF\xBD"},
                    Gb18030Case{"BeyondUnicode", "\xE3\x32\x9A\x36", "\xEF\xBF\xBD"},
                    Gb18030Case{"LastCharacter", "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},
                    Gb18030Case{"HighestFourByte", "\xFE\x39\xFE\x39", "\xEF\xBF\xBD"},
                    Gb18030Case{"LeadAtEnd", "ab\xD6", "ab\xEF\xBF\xBD"},
                    Gb18030Case{"LeadDigitAtEnd", "\x81\x30", "\xEF\xBF\xBD"},
                    Gb18030Case{"LeadDigitLeadAtEnd", "\x81\x30\x81", "\xEF\xBF\xBD"},
                    Gb18030Case{"LeadDigitThenAscii", "\x81\x30\x41",
                                "\xEF\xBF\xBD"
                                "0A"},
                    // The lead byte and letter after the digit make a two-byte character.
                    Gb18030Case{"LeadDigitLeadThenLetter", "\x81\x30\x81\x41",
                                "\xEF\xBF\xBD"
                                "0\xE4\xB8\x84"},
                    Gb18030Case{"LeadThenDel", "\x81\x7F", "\xEF\xBF\xBD\x7F"},
                    Gb18030Case{"LeadThenFF",
                                "\x81\xFF"
                                "x",
                                "\xEF\xBF\xBD"
                                "x"},
                    Gb18030Case{"LeadThenLineFeed", "\x81\n", "\xEF\xBF\xBD\n"},
                    Gb18030Case{"LeadDigitLetter",
                                "\xD6\x30"
                                "x",
                                "\xEF\xBF\xBD"
                                "0x"},
                    Gb18030Case{"LoneEighty", "\x80", "\xE2\x82\xAC"},
                    Gb18030Case{"LoneFF", "\xFF", "\xEF\xBF\xBD"},
                    Gb18030Case{"TrailEighty", "\x81\x80", "\xE4\xBA\x90"},
                    Gb18030Case{"FourByteBmp", "\x81\x30\x85\x32", "\xC2\xAD"},
                    Gb18030Case{"FourByteThenDigit", "\x81\x30\x81\x30\x30", "\xC2\x80\x30"},
                    Gb18030Case{"Supplementary", "\x94\x39\xFC\x36", "\xF0\x9F\x98\x80"}),
    [](const testing::TestParamInfo<Gb18030Case>& info) { return info.param.name; });

// ConvertEncoding fills empty names with its defaults and writes them back into the caller's
// variables, which is why the parameterized test copies its names.
TEST(ConvertEncodingDefaults, CallerVariablesReceiveDefaults) {
    std::string from;
    std::string to;
    // The result is ignored; only the names written back are checked.
    ConvertEncoding("x", from, to);
    EXPECT_EQ(from, "UTF-8");
    EXPECT_EQ(to, "GBK");
}

// Utf8FromText and TextFromUtf8 must be inverses on well-formed program text that mixes two-byte
// codes, a four-byte code and ASCII.
TEST(EdgeConversion, ProgramTextRoundTripsThroughUtf8) {
    const std::string text = "\xD6\xD0\xCE\xC4 \x94\x39\xFC\x36 plain";
    const std::string utf8 = Utf8FromText(text);
    // The existing comment on the conversion table gives these bytes: 中文 and the emoji U+1F600 in
    // UTF-8.
    EXPECT_EQ(utf8, "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 plain");
    // Writing the UTF-8 back must rebuild the four-byte GB18030 code, not a replacement, so the
    // original bytes return unchanged.
    EXPECT_EQ(TextFromUtf8(utf8), text);
}

}  // namespace
}  // namespace varnock::datautil

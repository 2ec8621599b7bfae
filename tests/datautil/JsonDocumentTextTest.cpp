/*
 * Tests the free functions over nlohmann::ordered_json. WriteJsonText writes values in the
 * script's stringify layout and FormatJsonNumber formats a double. ReadJsonText reads strict JSON
 * with set leniencies and refuses texts past the depth, size and value-count limits. EvalJsonText
 * adds the rule that a text holding one JSON string is read again from its content, and JsonDepth
 * counts nested containers. Read results are checked by writing them back with WriteJsonText, so
 * reading and writing are tested together.
 */
#include <gtest/gtest.h>

#include <string>

#include "datautil/JsonText.h"

namespace varnock::datautil {
namespace {

using Json = nlohmann::ordered_json;

// ---- Writing ----

struct WriteCase {
    const char* name;
    Json value;
    // The exact text expected from WriteJsonText.
    std::string expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteJsonTextTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteJsonTextTest, WritesAsTheScriptStringifyDoes) {
    EXPECT_EQ(WriteJsonText(GetParam().value), GetParam().expected);
}

// Wraps UTF-8 bytes as a JSON string value, without any escaping.
Json Text(const char* utf8) {
    return Json(std::string(utf8));
}

INSTANTIATE_TEST_SUITE_P(
    Values, WriteJsonTextTest,
    testing::Values(
        WriteCase{"CompactInMemberOrder", Json::parse(R"({"z":1,"a":[true,null,"x"],"m":{}})"),
                  R"({"z":1,"a":[true,null,"x"],"m":{}})"},
        WriteCase{"EmptyArray", Json::array(), "[]"},
        WriteCase{"ShortEscapes", Text("\b\t\n\f\r\"\\/"), R"("\b\t\n\f\r\"\\/")"},
        WriteCase{"NulAsLowerHex", Json(std::string(1, '\0')), R"("\u0000")"},
        WriteCase{"OtherControlsAsLowerHex", Text("\x01\x1f\x0b\x7f"),
                  R"("\u0001\u001f\u000b\u007f")"},
        // U+0080, U+009F, U+00AD (soft hyphen), U+0600, U+070F, U+17B4, U+200D, U+2028,
        // U+202F, U+2060, U+FEFF, U+FFFD: the format characters the fallback escapes.
        WriteCase{"FormatCharacters",
                  Text("\xC2\x80\xC2\x9F\xC2\xAD\xD8\x80\xDC\x8F\xE1\x9E\xB4\xE2\x80\x8D\xE2\x80"
                       "\xA8\xE2\x80\xAF\xE2\x81\xA0\xEF\xBB\xBF\xEF\xBF\xBD"),
                  R"("\u0080\u009f\u00ad\u0600\u070f\u17b4\u200d\u2028\u202f\u2060\ufeff\ufffd")"},
        // U+00A0, U+00AE, U+0605, U+200B, U+2030, U+FFEF sit just beside escaped ranges.
        WriteCase{"NeighboursAsThemselves",
                  Text("\xC2\xA0\xC2\xAE\xD8\x85\xE2\x80\x8B\xE2\x80\xB0\xEF\xBF\xAF"),
                  "\"\xC2\xA0\xC2\xAE\xD8\x85\xE2\x80\x8B\xE2\x80\xB0\xEF\xBF\xAF\""},
        WriteCase{"ChineseAndEmojiAsThemselves", Text("\xE4\xB8\xAD\xF0\x9F\x98\x80"),
                  "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
        WriteCase{"MemberNamesEscaped", Json::parse(R"({"a\"b":1})"), R"({"a\"b":1})"},
        WriteCase{"Integers", Json::parse("[0,-7,18446744073709551615,-9223372036854775808]"),
                  "[0,-7,18446744073709551615,-9223372036854775808]"},
        WriteCase{"NonFiniteIsNull",
                  Json::array({std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()}),
                  "[null,null]"},
        WriteCase{"UndefinedWritesNothing", Json(Json::value_t::discarded), ""}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

struct NumberCase {
    const char* name;
    double value;
    const char* expected;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class FormatJsonNumberTest : public testing::TestWithParam<NumberCase> {};

// The shortest digits that read back to the same double, so 0.1+0.2 keeps its 17 digits. Plain
// layout runs from 1e-6 up to below 1e21, and exponents appear outside that range.
TEST_P(FormatJsonNumberTest, ShortestRoundTripInScriptLayout) {
    EXPECT_EQ(FormatJsonNumber(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, FormatJsonNumberTest,
    testing::Values(NumberCase{"Zero", 0.0, "0"}, NumberCase{"NegativeZero", -0.0, "0"},
                    NumberCase{"Whole", 12.0, "12"}, NumberCase{"Fraction", 12.5, "12.5"},
                    NumberCase{"Negative", -0.25, "-0.25"},
                    NumberCase{"ShortestNotRounded", 0.1 + 0.2, "0.30000000000000004"},
                    NumberCase{"LargestPlain", 1e20, "100000000000000000000"},
                    NumberCase{"BigWithDigits", 1.2345e20, "123450000000000000000"},
                    NumberCase{"FirstExponent", 1e21, "1e+21"},
                    NumberCase{"ExponentWithFraction", 1.5e300, "1.5e+300"},
                    NumberCase{"SmallestPlain", 0.000001, "0.000001"},
                    NumberCase{"FirstNegativeExponent", 1.5e-7, "1.5e-7"},
                    NumberCase{"Tiny", 5e-324, "5e-324"}),
    [](const testing::TestParamInfo<NumberCase>& info) { return info.param.name; });

// ---- Reading ----

struct ReadCase {
    const char* name;
    std::string text;
    std::optional<std::string> written;  // the value written back; nothing when refused
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadJsonTextTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadJsonTextTest, ReadsStandardAndOldRecords) {
    // A refused text gives nullopt. Otherwise the value is written back and compared.
    std::optional<Json> value = ReadJsonText(GetParam().text);
    ASSERT_EQ(value.has_value(), GetParam().written.has_value());
    if (value) {
        EXPECT_EQ(WriteJsonText(*value), *GetParam().written);
    }
}

// Builds depth nested arrays, for example Nested(2) is "[[]]".
std::string Nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Forty members, then the 5th name again: past the point where names are looked up by index.
std::string ManyMembersWithRepeat() {
    // Names k0 to k39 with their index as the value, then k5 again with the value "last".
    std::string text = "{";
    for (int i = 0; i < 40; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    return text + "\"k5\":\"last\"}";
}

std::string ManyMembersWritten() {
    std::string text = "{";
    for (int i = 0; i < 40; ++i) {
        // k5 stays in its sixth place but holds the later value "last".
        text += "\"k" + std::to_string(i) + "\":" + (i == 5 ? "\"last\"" : std::to_string(i));
        text += i == 39 ? "}" : ",";
    }
    return text;
}

// The reader skips a leading byte order mark. A repeated name keeps its first place and takes the
// last value. A backslash that starts no escape is kept as a literal backslash, but one that forms
// an escape such as \n is read as that escape. Numbers that overflow become null when written, and
// numbers that underflow become 0. Depth kJsonMaxDepth is accepted and one level more is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadJsonTextTest,
    testing::Values(
        ReadCase{"Object", R"( {"b":1, "a":[1.50,"x"]} )", R"({"b":1,"a":[1.5,"x"]})"},
        ReadCase{"Scalar", "0", "0"}, ReadCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF[1]", "[1]"},
        ReadCase{"RepeatedNameKeepsFirstPlaceTakesLastValue", R"({"a":1,"b":2,"a":3})",
                 R"({"a":3,"b":2})"},
        ReadCase{"RepeatedNameInLargeObject", ManyMembersWithRepeat(), ManyMembersWritten()},
        ReadCase{"StandardEscapes", R"(["a\\b\"\/\u4e2d\ud83d\ude00"])",
                 "[\"a\\\\b\\\"/\xE4\xB8\xAD\xF0\x9F\x98\x80\"]"},
        // A lone surrogate is one bad character, not a bad text: it reads as U+FFFD.
        ReadCase{"LoneHighSurrogate", R"(["a\ud800b"])", R"(["a\ufffdb"])"},
        ReadCase{"LoneLowSurrogate", R"(["\udc00"])", R"(["\ufffd"])"},
        ReadCase{"HighSurrogateAtTheEnd", R"(["\ud800"])", R"(["\ufffd"])"},
        ReadCase{"HighSurrogateBeforeAPair", R"(["\ud800\ud83d\ude00"])",
                 "[\"\\ufffd\xF0\x9F\x98\x80\"]"},
        ReadCase{"HighSurrogateBeforeOtherEscapes", R"(["\ud800\u0041\ud800\n"])",
                 R"(["\ufffdA\ufffd\n"])"},
        // A cut-off \u is a bare backslash, as in old records.
        ReadCase{"HighSurrogateBeforeCutOffEscape", R"(["\ud800\u00"])", R"(["\ufffd\\u00"])"},
        // Beyond the range of a double: infinite (written as null) or zero, as the script reads
        // them.
        ReadCase{"NumbersBeyondDoubleRange", "[1e400,-1E+400,1e-400,-1e-400,0.5e-330]",
                 "[null,null,0,0,0]"},
        ReadCase{"ManyDigitsBeyondDoubleRange",
                 "[" + std::string(400, '9') + ",0." + std::string(400, '0') + "1]", "[null,0]"},
        ReadCase{"HugeExponents", "[1e99999999999999999999,1e-99999999999999999999,0e99999]",
                 "[null,0,0]"},
        ReadCase{"LargeDigitsSmallExponentInRange", "[" + std::string(400, '1') + "e-300]",
                 "[1.111111111111111e+99]"},
        // Earlier versions wrote backslashes bare: one that starts no escape is itself.
        ReadCase{"BareBackslashInPath", R"({"dir":"D:\data\1080P"})",
                 R"({"dir":"D:\\data\\1080P"})"},
        ReadCase{"BareBackslashBeforeNonAscii", "[\"a\\\xE4\xB8\xAD\"]", "[\"a\\\\\xE4\xB8\xAD\"]"},
        ReadCase{"BareBackslashBeforeShortU", R"(["C:\users"])", R"(["C:\\users"])"},
        ReadCase{"BareBackslashesInARow", R"(["\\\q"])", R"(["\\\\q"])"},
        // A bare backslash that happens to form an escape reads as that escape.
        ReadCase{"EscapeWinsOverBareBackslash", R"(["C:\new"])", R"(["C:\new"])"},
        ReadCase{"BareBackslashOutsideString", R"([1]\)", std::nullopt},
        ReadCase{"TrailingBackslashCutOff", R"(["abc\)", std::nullopt},
        ReadCase{"Empty", "", std::nullopt}, ReadCase{"Truncated", R"({"a":[1,2)", std::nullopt},
        ReadCase{"TrailingComma", "[1,]", std::nullopt},
        ReadCase{"TrailingText", "{} x", std::nullopt},
        ReadCase{"SingleQuotes", "['a']", std::nullopt},
        ReadCase{"RawLineFeedInString", "[\"a\nb\"]", std::nullopt},
        ReadCase{"InvalidUtf8", "[\"\xFF\"]", std::nullopt},
        ReadCase{"HtmlPage", "<html><body>502</body></html>", std::nullopt},
        ReadCase{"DeepestAccepted", Nested(kJsonMaxDepth), Nested(kJsonMaxDepth)},
        ReadCase{"OneLevelTooDeep", Nested(kJsonMaxDepth + 1), std::nullopt},
        ReadCase{"HundredThousandOpenBrackets", std::string(100000, '['), std::nullopt},
        ReadCase{"DeepObjects", std::string(100000, '{'), std::nullopt}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ReadJsonText, RefusesHugeText) {
    // Two brackets and two quotes make the text four bytes longer than kJsonMaxTextSize, so it
    // must be refused.
    const std::string text = "[\"" + std::string(kJsonMaxTextSize, 'x') + "\"]";
    EXPECT_FALSE(ReadJsonText(text).has_value());
}

// A short text of tiny values makes a tree many times its size; the count of values bounds it.
TEST(ReadJsonText, RefusesMoreValuesThanTheLimit) {
    std::string text = "[";
    // Gives kJsonMaxNodes-2 elements. The closing "0]" brings it to kJsonMaxNodes-1 elements, plus
    // the array itself.
    for (size_t i = 1; i < kJsonMaxNodes - 1; ++i) {
        text += "0,";
    }
    const std::string atLimit = text + "0]";  // the array and its elements: kJsonMaxNodes
    EXPECT_TRUE(ReadJsonText(atLimit).has_value());
    // One more element gives kJsonMaxNodes+1 values, one over the limit.
    EXPECT_FALSE(ReadJsonText(text + "0,0]").has_value());
}

// A text that is one JSON string is read again from the string's content.
TEST(EvalJsonText, SingleStringRule) {
    struct Case {
        std::string text;
        std::optional<std::string> written;
    };
    // Quoted numbers, bools, null and arrays are re-read from their content, while a word, an
    // object or a quoted string is refused. An object holding a numeric string stays as it is,
    // because only a text that is a single string is re-read.
    const Case cases[] = {
        {R"("42")", "42"},
        {R"(" true ")", "true"},
        {R"("[1,\"a\"]")", R"([1,"a"])"},
        {R"("null")", "null"},
        {R"("word")", std::nullopt},
        {R"("{\"a\":1}")", std::nullopt},
        {R"("")", ""},
        {R"("\"x\"")", std::nullopt},
        {R"({"a":"42"})", R"({"a":"42"})"},
        // Only blanks read as script give undefined, which writes nothing.
        {"\" \\t\\r\\n\\u000b\\f\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xEF\xBB\xBF\"", ""},
        {"[broken", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<Json> value = EvalJsonText(c.text);
        ASSERT_EQ(value.has_value(), c.written.has_value()) << c.text;
        if (value) {
            EXPECT_EQ(WriteJsonText(*value), *c.written) << c.text;
        }
    }
}

// A scalar is 0 and any container adds one level. In the third case the object, array, inner
// object and innermost array give 4.
TEST(JsonDepth, CountsNestedContainers) {
    EXPECT_EQ(JsonDepth(Json(1)), 0);
    EXPECT_EQ(JsonDepth(Json::array()), 1);
    EXPECT_EQ(JsonDepth(Json::parse(R"({"a":[1,{"b":[]}],"c":2})")), 4);
}

}  // namespace
}  // namespace varnock::datautil

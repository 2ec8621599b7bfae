/*
 * Tests ParseJsonPath, which turns a path string into a chain of JsonPathStep values or gives
 * nothing when the path is outside its syntax. Each step holds a name and an optional array index.
 * Each table row gives a path, whether the chain may open with a bracket, and the expected steps,
 * so the whole result is compared at once. The last test checks JsonIndexStep, which builds a
 * single step from an integer.
 */
#include <gtest/gtest.h>

#include "datautil/JsonPath.h"

namespace varnock::datautil {
namespace {

using Steps = std::vector<JsonPathStep>;

// Builds a step with no index, so the step can only match an object member.
JsonPathStep Name(std::string name) {
    return {std::move(name), std::nullopt};
}
// Builds an index step that also keeps the index's decimal text. The expected rows show the parser
// writes that text canonically, so "[007]" gives the name "7" with index 7.
JsonPathStep Index(std::string name, std::uint32_t index) {
    return {std::move(name), index};
}

// One table row. The name must be unique and usable as a gtest name, because the instantiation
// below uses it as the test's suffix.
struct PathCase {
    const char* name;
    std::string path;
    JsonPathStart start;
    std::optional<Steps> expected;  // nothing: the path addresses nothing
};

// Lets gtest print the case name instead of a byte dump of the struct when a case fails.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseJsonPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ParseJsonPathTest, ReadsTheChain) {
    const PathCase& c = GetParam();
    // Compares the whole optional, so a refused path only passes when the expected value is also
    // nullopt.
    EXPECT_EQ(ParseJsonPath(c.path, c.start), c.expected);
}

// kDot requires the chain to start with a name. kBracket also allows a leading "[", so "[0]" is
// refused under kDot but "[0].a" is accepted under kBracket.
constexpr JsonPathStart kDot = JsonPathStart::Name;
constexpr JsonPathStart kBracket = JsonPathStart::NameOrBracket;

INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseJsonPathTest,
    testing::Values(
        // The shapes the API requests and the user record use.
        PathCase{"SingleName", "nickname", kDot, Steps{Name("nickname")}},
        PathCase{"Dotted", "data.page.count", kDot,
                 Steps{Name("data"), Name("page"), Name("count")}},
        PathCase{"IndexThenMember", "data.list.vlist[12].author", kDot,
                 Steps{Name("data"), Name("list"), Name("vlist"), Index("12", 12), Name("author")}},
        PathCase{
            "QuotedNameThenIndex", "data.durl[0]['backup_url'][1]", kDot,
            Steps{Name("data"), Name("durl"), Index("0", 0), Name("backup_url"), Index("1", 1)}},
        PathCase{"DoubleQuotedName", "a[\"b c\"]", kDot, Steps{Name("a"), Name("b c")}},
        PathCase{"QuotedCanonicalIndex", "a['2']", kDot, Steps{Name("a"), Index("2", 2)}},
        PathCase{"QuotedNonCanonicalIndex", "a['02']", kDot, Steps{Name("a"), Name("02")}},
        PathCase{"NumberLiteralLeadingZeros", "a[007]", kDot, Steps{Name("a"), Index("7", 7)}},
        PathCase{"IndexBeyondArrays", "a[4294967295]", kDot, Steps{Name("a"), Name("4294967295")}},
        PathCase{"QuotedEscapes", "a['it\\'s\\n']", kDot, Steps{Name("a"), Name("it's\n")}},
        PathCase{"IdentifierCharacters", "$x._y1", kDot, Steps{Name("$x"), Name("_y1")}},
        PathCase{"NonAsciiName", "\xE5\x90\x8D.x", kDot, Steps{Name("\xE5\x90\x8D"), Name("x")}},
        PathCase{"LeadingBracketFollowsRoot", "[0].a", kBracket, Steps{Index("0", 0), Name("a")}},
        // Outside the syntax: addresses nothing.
        PathCase{"LeadingBracketUnderDotRule", "[0]", kDot, std::nullopt},
        PathCase{"Empty", "", kBracket, std::nullopt},
        PathCase{"LeadingDot", ".a", kBracket, std::nullopt},
        PathCase{"TrailingDot", "a.", kDot, std::nullopt},
        PathCase{"DoubleDot", "a..b", kDot, std::nullopt},
        PathCase{"DigitAfterDot", "a.0", kDot, std::nullopt},
        PathCase{"Blank", "a. b", kDot, std::nullopt},
        PathCase{"EmptyBrackets", "a[]", kDot, std::nullopt},
        PathCase{"NegativeIndex", "a[-1]", kDot, std::nullopt},
        PathCase{"UnclosedBracket", "a[0", kDot, std::nullopt},
        PathCase{"UnclosedQuote", "a['b]", kDot, std::nullopt},
        PathCase{"MismatchedQuotes", "a['b\"]", kDot, std::nullopt},
        PathCase{"NumericEscape", "a['\\u0041']", kDot, std::nullopt},
        PathCase{"Expression", "a[b]", kDot, std::nullopt},
        PathCase{"Call", "a.b()", kDot, std::nullopt},
        PathCase{"Statement", "a;b", kDot, std::nullopt}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// A non-negative int gives an index step, and a negative one gives only a name, so -1 can never
// address an array element.
TEST(JsonIndexStep, NegativeIndexIsAPlainName) {
    EXPECT_EQ(JsonIndexStep(3), Index("3", 3));
    EXPECT_EQ(JsonIndexStep(-1), Name("-1"));
}

}  // namespace
}  // namespace varnock::datautil

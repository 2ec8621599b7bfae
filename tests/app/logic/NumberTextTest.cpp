/*
 * Checks three text helpers. ReadInteger skips leading blanks, reads one optional sign and a run
 * of digits, and clamps the result to the range of the integer type asked for. ParseUid takes a
 * trimmed digit string that fits an unsigned 64-bit value, or nothing. PlayCountText shows a
 * hidden play count as "--", and RowPasses still reads that as zero plays.
 */
#include "app/logic/NumberText.h"

#include <gtest/gtest.h>

#include "app/logic/Filters.h"

namespace varnock::app {
namespace {

TEST(NumberTextTest, ReadIntegerStopsAtTheFirstOtherCharacterAndSaturates) {
    // Expected results for three widths, each held in int64 so that the 64-bit extremes fit: as32
    // for int32_t, as64 for int64_t, as16 for int16_t.
    struct Case {
        const char* text;
        std::int64_t as32;
        std::int64_t as64;
        std::int64_t as16;
    };
    // "2147483648" is one past the int32 maximum, so the 32-bit read clamps to 2147483647 while
    // the 64-bit read keeps it; "32768" overflows only int16. "12 34" stops at the space and gives
    // 12, and a sign with no digits gives 0.
    const Case cases[] = {
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"  42", 42, 42, 42},
        {"\t-7x", -7, -7, -7},
        {"+15 pages", 15, 15, 15},
        {"12 34", 12, 12, 12},
        {"-", 0, 0, 0},
        {"2147483647", 2147483647, 2147483647, 32767},
        {"2147483648", 2147483647, 2147483648LL, 32767},
        {"-2147483649", -2147483648LL, -2147483649LL, -32768},
        {"99999999999999999999999", 2147483647, INT64_MAX, 32767},
        {"-99999999999999999999999", -2147483648LL, INT64_MIN, -32768},
        {"9223372036854775807", 2147483647, INT64_MAX, 32767},
        {"-9223372036854775808", -2147483648LL, INT64_MIN, -32768},
        {"32768", 32768, 32768, 32767},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadInteger<std::int32_t>(c.text), c.as32) << c.text;
        EXPECT_EQ(ReadInteger<std::int64_t>(c.text), c.as64) << c.text;
        EXPECT_EQ(ReadInteger<std::int16_t>(c.text), c.as16) << c.text;
    }
}

TEST(NumberTextTest, UidIsADigitStringOfAtMost64Bits) {
    struct Case {
        const char* text;
        const char* uid;  // nullptr: refused
    };
    // Leading zeros are dropped ("0020045" gives "20045") and blanks around the digits are
    // trimmed. The unsigned 64-bit maximum 18446744073709551615 is accepted and one more is
    // refused. A sign, a letter or a blank between digits refuses the whole text.
    const Case cases[] = {
        {"20045", "20045"},
        {"  20045 ", "20045"},
        {"0020045", "20045"},
        {"2147483648", "2147483648"},
        {"3493085335440290", "3493085335440290"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", nullptr},
        {"123456789012345678901234", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"-5", nullptr},
        {"12a", nullptr},
        {"1 2", nullptr},
    };
    for (const auto& c : cases) {
        const auto uid = ParseUid(c.text);
        if (c.uid == nullptr) {
            EXPECT_FALSE(uid.has_value()) << c.text;
        } else {
            // value_or keeps a failure readable: an unexpected refusal prints "<refused>" instead
            // of throwing.
            EXPECT_EQ(uid.value_or("<refused>"), c.uid) << c.text;
        }
    }
}

// A hidden count arrives as JSON null, as a quoted dash or not at all; the list shows "--" and
// the play filter still takes it for 0.
TEST(NumberTextTest, HiddenPlayCountShowsAsDashesAndFiltersAsZero) {
    struct Case {
        const char* play;
        const char* shown;
    };
    // Only a plain non-negative digit string is shown as it is, and "3000000000" shows that counts
    // past the int32 range keep their digits; "-3", "12a" and a quoted dash all become "--".
    const Case cases[] = {
        {"1234", "1234"}, {"0", "0"},    {"3000000000", "3000000000"},
        {"null", "--"},   {"", "--"},    {"\"--\"", "--"},
        {"--", "--"},     {"12a", "--"}, {"-3", "--"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlayCountText(c.play), c.shown) << c.play;
    }
    // skipMarked is off so that only the play bounds decide. In each row the second field carries
    // the play text.
    FilterRules rules;
    rules.skipMarked = false;
    rules.byPlays = true;
    rules.maxPlays = 100;
    const std::string hidden = PlayCountText("null");
    // With only a maximum of 100, "--" read as 0 passes. Raising minPlays to 1 then shuts it out.
    EXPECT_TRUE(RowPasses(rules, {"1:00", hidden, "", ""}, {}));
    rules.minPlays = 1;
    EXPECT_FALSE(RowPasses(rules, {"1:00", hidden, "", ""}, {}));
}

}  // namespace
}  // namespace varnock::app

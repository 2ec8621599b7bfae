/*
 * Google Test cases for the row filters. DurationToSeconds turns a length cell into seconds, and
 * RowPasses decides a row from its duration, plays, publish time and state cells under FilterRules
 * and a ClockStyle. CheckLowerBound and CheckUpperBound judge typed bound text, and QualityLabel
 * names a quality code. Each case starts from a default FilterRules with only the fields under
 * test set.
 */
#include "app/logic/Filters.h"

#include <gtest/gtest.h>

#include "datautil/Encoding.h"

namespace varnock::app {
namespace {

using datautil::TextFromUtf8;

TEST(FiltersTest, DurationToSeconds) {
    struct Case {
        const char* text;
        std::int32_t seconds;
    };
    // Two fields are minutes and seconds (12:34 = 12 * 60 + 34 = 754), and three are h:mm:ss
    // (1:02:03 = 3600 + 120 + 3 = 3723). Text without a colon or without digits gives 0, and
    // minutes too large saturate to the 32-bit limits.
    const Case cases[] = {
        {"12:34", 754},
        {"75:00", 4500},
        {"0:05", 5},
        {"1:02:03", 3723},  // an hour and more: h:mm:ss
        {"10:00:00", 36000},
        {"1:2:3:4", 64},  // other counts: first and last field
        {"12:", 720},
        {"", 0},
        {"754", 0},
        {"a:b", 0},
        {"99999999999:00", 2147483647},
        {"-99999999999:00", -2147483647 - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DurationToSeconds(c.text), c.seconds) << c.text;
    }
}

struct Row {
    const char* duration;
    const char* plays;
    const char* published;
    const char* state;
};

// Braced in the order duration, plays, published, state.
FilterCells Cells(const Row& row) {
    return {row.duration, row.plays, row.published, row.state};
}

TEST(FiltersTest, EachRuleDecidesARow) {
    // A default ClockStyle; the twelve-hour case below sets its own.
    const ClockStyle clock;
    FilterRules durationOnly;
    durationOnly.byDuration = true;
    // Only a lower bound is set; the default maxDuration leaves length unbounded above, as the
    // two-hour row shows.
    durationOnly.minDuration = 60;

    FilterRules durationRange = durationOnly;
    durationRange.maxDuration = 3600;

    FilterRules plays;
    plays.byPlays = true;
    plays.maxPlays = 2000000000;

    FilterRules impossiblePlays;
    impossiblePlays.byPlays = true;
    impossiblePlays.minPlays = 1000;
    impossiblePlays.maxPlays = 500;

    FilterRules sameDay;
    sameDay.byDate = true;
    sameDay.from = {2020, 9, 13, 0, 0, 0};
    sameDay.to = {2020, 9, 13, 12, 0, 0};

    FilterRules keepMarked = durationOnly;
    keepMarked.skipMarked = false;

    struct Case {
        const char* name;
        const FilterRules* rules;
        Row row;
        bool passes;
    };
    // Bounds are inclusive: 60:00 = 3600 passes a max of 3600, while 1:30:00 = 5400 fails. With
    // skipMarked at its default, any non-blank state (the downloaded mark or fail) drops the row,
    // and blanks alone count as empty. Plays of 3000000000 are read beyond 32 bits and fail a max
    // of 2000000000, and hidden plays read as 0. A min above the max drops every row. The date
    // range includes both ends to the second, and an empty publish time fails.
    const std::string done = TextFromUtf8("已下载");
    const Case cases[] = {
        {"a minute passes with no upper bound", &durationOnly, {"1:00", "5", "", ""}, true},
        {"long video passes with no upper bound", &durationOnly, {"2:00:00", "5", "", ""}, true},
        {"under a minute fails", &durationOnly, {"0:59", "5", "", ""}, false},
        {"an hour and a half is over the bound", &durationRange, {"1:30:00", "5", "", ""}, false},
        {"exactly the upper bound passes", &durationRange, {"60:00", "5", "", ""}, true},
        {"marked row fails", &durationOnly, {"5:00", "5", "", done.c_str()}, false},
        {"failed row fails", &durationOnly, {"5:00", "5", "", "fail"}, false},
        {"blank state counts as empty", &durationOnly, {"5:00", "5", "", "  "}, true},
        {"marked row kept when the rule is off", &keepMarked, {"5:00", "5", "", "fail"}, true},
        {"plays above 32 bits fail the bound", &plays, {"1:00", "3000000000", "", ""}, false},
        {"plays at the bound pass", &plays, {"1:00", "2000000000", "", ""}, true},
        {"hidden plays read as 0", &plays, {"1:00", "--", "", ""}, true},
        {"impossible play range", &impossiblePlays, {"1:00", "700", "", ""}, false},
        {"published at midnight of the first day",
         &sameDay,
         {"", "", "2020-09-13 00:00:00", ""},
         true},
        {"published at the last moment", &sameDay, {"", "", "2020-9-13 12:00:00", ""}, true},
        {"published after the last moment", &sameDay, {"", "", "2020-09-13 12:00:01", ""}, false},
        {"published the day before", &sameDay, {"", "", "2020-09-12 23:59:59", ""}, false},
        {"unreadable publish time", &sameDay, {"", "", "", ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RowPasses(*c.rules, Cells(c.row), clock), c.passes) << c.name;
    }
}

TEST(FiltersTest, TwelveHourPublishTimesCompareByTheirRealHour) {
    // A twelve-hour style with AM and PM markers: 08:26:40 PM is 20:26:40, after the range's 12:00
    // end, while the AM time falls inside.
    const ClockStyle clock{true, "AM", "PM", false};
    FilterRules morning;
    morning.byDate = true;
    morning.from = {2020, 9, 13, 0, 0, 0};
    morning.to = {2020, 9, 13, 12, 0, 0};
    EXPECT_FALSE(RowPasses(morning, {"", "", "2020-09-13 08:26:40 PM", ""}, clock));
    EXPECT_TRUE(RowPasses(morning, {"", "", "2020-09-13 08:26:40 AM", ""}, clock));
}

TEST(FiltersTest, BoundChecks) {
    EXPECT_EQ(CheckLowerBound("-1"), BoundFault::Negative);
    EXPECT_EQ(CheckLowerBound("1000"), BoundFault::None);
    // Text that is not a number is not reported by this check.
    EXPECT_EQ(CheckLowerBound("abc"), BoundFault::None);

    struct Case {
        const char* lower;
        const char* upper;
        BoundFault fault;
    };
    // An upper bound at or below the lower is NotAboveLower, but 0 is accepted as no bound.
    // Negative is checked first, as -5 with -5 shows. A lower of 99999999999 saturates to
    // 2147483647, equal to the upper.
    const Case cases[] = {
        {"60", "60", BoundFault::NotAboveLower},
        {"60", "59", BoundFault::NotAboveLower},
        {"60", "61", BoundFault::None},
        {"60", "0", BoundFault::None},
        {"60", "-5", BoundFault::Negative},
        {"-5", "-5", BoundFault::Negative},
        {"0", "x", BoundFault::None},
        {"99999999999", "2147483647", BoundFault::NotAboveLower},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckUpperBound(c.lower, c.upper), c.fault) << c.lower << " " << c.upper;
    }
}

TEST(FiltersTest, QualityLabel) {
    EXPECT_EQ(QualityLabel("80"), "1080P");
    EXPECT_EQ(QualityLabel("64"), "720P");
    EXPECT_EQ(QualityLabel("32"), "480P");
    EXPECT_EQ(QualityLabel("16"), "320P");
    EXPECT_EQ(QualityLabel("112"), "");
    EXPECT_EQ(QualityLabel(""), "");
    // Only exact codes are named; a trailing space or an unknown code gives an empty label.
    EXPECT_EQ(QualityLabel("64 "), "");
}

}  // namespace
}  // namespace varnock::app

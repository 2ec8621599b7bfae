/*
 * Checks the time-text helpers. TimestampToText reads a ten-character stamp as seconds shown at
 * UTC+8, whatever the machine's zone, and any other stamp as milliseconds shown in the machine's
 * zone. FormatDateTime fills date and time pictures, and TextToDateTime reads the list's text
 * back, giving kEarliestTime when it cannot. The remaining cases cover DateTimeToText layouts,
 * HistoryTimeText and the seconds-to-civil conversions. ZoneScope sets TZ around a case and
 * restores it.
 */
#include "app/logic/TimeText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "datautil/Encoding.h"

namespace varnock::app {
namespace {

using datautil::TextFromUtf8;

// k24 is the default 24-hour style. k12 turns the 12-hour clock on with AM and PM markers, and its
// last field false puts the marker after the time.
const ClockStyle k24{};
const ClockStyle k12{true, "AM", "PM", false};

// Runs the body with the machine's time zone set to tz, then puts the old one back.
class ZoneScope {
public:
    // tzset makes the C library take the new TZ at once; without it, local-time conversions could
    // keep the old zone.
    explicit ZoneScope(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            m_old = old;
            m_had = true;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneScope() {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string m_old;
    bool m_had = false;
};

TEST(TimeTextTest, TenDigitStampsShowTheWallClockAtUtcPlus8) {
    // The machine's zone must not matter for this path.
    ZoneScope zone("America/New_York");
    struct Case {
        const char* stamp;
        const ClockStyle* clock;
        const char* text;
    };
    const ClockStyle zhMarkerFirst{true, TextFromUtf8("上午"), TextFromUtf8("下午"), true};
    // 1600000000 is 2020-09-13 12:26:40 UTC; adding 8 hours gives 20:26:40, which is 08:26:40 PM.
    // Text that is not digits reads as 0, giving the epoch at UTC+8. A sign counts toward the ten
    // characters, so "-100000000" takes this path too.
    const Case cases[] = {
        {"1600000000", &k24, "2020-09-13 20:26:40"},
        {"1600000000", &k12, "2020-09-13 08:26:40 PM"},
        {"1599950000", &k12, "2020-09-13 06:33:20 AM"},
        {"1599926400", &k12, "2020-09-13 12:00:00 AM"},  // midnight is 12 AM
        {"0000000000", &k24, "1970-01-01 08:00:00"},
        {"abcdefghij", &k24, "1970-01-01 08:00:00"},
        {"4102444800", &k24, "2100-01-01 08:00:00"},  // past 2038
        {"9999999999", &k24, "2286-11-21 01:46:39"},
        {"-100000000", &k24, "1966-10-31 22:13:20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimestampToText(c.stamp, *c.clock), c.text) << c.stamp;
    }
    // A style whose last field is true puts the marker between the date and the time.
    EXPECT_EQ(TimestampToText("1600000000", zhMarkerFirst),
              TextFromUtf8("2020-09-13 下午 08:26:40"));
}

TEST(TimeTextTest, OtherStampsAreMillisecondsInTheMachinesZone) {
    struct Case {
        const char* zone;
        const char* stamp;
        const char* text;
    };
    // Here month and day are not zero-padded, but the time fields are. 999999999 ms is about 11.6
    // days. The stamp is read like a script number: blanks trimmed, an exponent and a hex prefix
    // accepted ("0x10" is 16 ms). Anything unreadable, not finite or outside the date range gives
    // "".
    const Case cases[] = {
        {"Asia/Shanghai", "1600000000000", "2020-9-13 20:26:40"},
        {"UTC", "1600000000000", "2020-9-13 12:26:40"},
        {"America/New_York", "1600000000000", "2020-9-13 08:26:40"},
        {"UTC", "999999999", "1970-1-12 13:46:39"},  // 9 bytes: a time in January 1970
        {"UTC", "", "1970-1-1 00:00:00"},            // the engine reads "" as 0
        {"UTC", " 1.6e12 ", "2020-9-13 12:26:40"},
        {"UTC", "0x10", "1970-1-1 00:00:00"},
        {"UTC", "-1", "1969-12-31 23:59:59"},
        {"UTC", "12ab", ""},
        {"UTC", "1e", ""},
        {"UTC", "Infinity", ""},
        {"UTC", "8640000000000001", ""},  // beyond the date range
    };
    for (const auto& c : cases) {
        ZoneScope zone(c.zone);
        EXPECT_EQ(TimestampToText(c.stamp, k24), c.text) << c.zone << " " << c.stamp;
    }
}

TEST(TimeTextTest, FormatDateTimePictures) {
    const CivilTime t{2021, 3, 4, 21, 5, 7};
    // An empty date picture adds no date, and full-width colons pass through as literal
    // characters.
    EXPECT_EQ(FormatDateTime(t, "", TextFromUtf8("HH：mm：ss："), false, k12),
              TextFromUtf8("21：05：07："));
    EXPECT_EQ(FormatDateTime(t, "yyyy-M-d ", "h:mm tt", false, k12), "2021-3-4 9:05 PM");
    // With the fourth argument true, "hh" gives 21 rather than 09 and "tt" gives nothing, which
    // leaves the trailing blank. The date and time parts are joined with no separator.
    EXPECT_EQ(FormatDateTime(t, "yy/MM/dd", "hh:mm:ss tt", true, k12), "21/03/0421:05:07 ");
    // Quoted text is copied as it is.
    EXPECT_EQ(FormatDateTime(t, "'day' d", "", false, k24), "day 4");
    // Pictures under 3 bytes give no part; an invalid time gives nothing at all.
    EXPECT_EQ(FormatDateTime(t, "d", "HH", false, k24), "");
    EXPECT_EQ(FormatDateTime(CivilTime{2021, 2, 29, 0, 0, 0}, "yyyy", "HH:mm", false, k24), "");
}

TEST(TimeTextTest, TextToDateTimeReadsWhatTheListWrites) {
    struct Case {
        const char* text;
        const ClockStyle* clock;
        CivilTime time;
    };
    // Fields may be padded or not, and a date alone means midnight. 12 AM is hour 0 and 12 PM is
    // hour 12, and the marker may come before or after the time. An hour of 13 with PM, an unknown
    // marker, slashes or missing seconds all give kEarliestTime.
    const Case cases[] = {
        {"2020-09-13 20:26:40", &k24, {2020, 9, 13, 20, 26, 40}},
        {"2020-9-3 8:06:40", &k24, {2020, 9, 3, 8, 6, 40}},
        {"2020-09-13", &k24, {2020, 9, 13, 0, 0, 0}},
        {"2020-09-13 08:26:40 PM", &k12, {2020, 9, 13, 20, 26, 40}},
        {"2020-09-13 12:00:00 AM", &k12, {2020, 9, 13, 0, 0, 0}},
        {"2020-09-13 12:30:00 PM", &k12, {2020, 9, 13, 12, 30, 0}},
        {"2020-09-13 PM 08:26:40", &k12, {2020, 9, 13, 20, 26, 40}},
        {"", &k24, kEarliestTime},
        {"2020-13-01", &k24, kEarliestTime},
        {"2021-02-29", &k24, kEarliestTime},
        {"2020-09-13 25:00:00", &k24, kEarliestTime},
        {"2020-09-13 13:00:00 PM", &k12, kEarliestTime},
        {"2020-09-13 08:26:40 XM", &k12, kEarliestTime},
        {"2020/09/13", &k24, kEarliestTime},
        {"2020-09-13 8:26", &k24, kEarliestTime},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextToDateTime(c.text, *c.clock), c.time) << c.text;
    }
    // Round trips through both writers.
    const CivilTime t{2019, 1, 2, 3, 4, 5};
    // Layout 3 with "-" and ":" writes the same shape the parser reads.
    EXPECT_EQ(TextToDateTime(DateTimeToText(t, "-", ":", 3), k24), t);
    EXPECT_EQ(TextToDateTime(TimestampToText("1600000000", k12), k12),
              (CivilTime{2020, 9, 13, 20, 26, 40}));
}

TEST(TimeTextTest, DateTimeToTextLayouts) {
    const CivilTime t{2020, 9, 3, 8, 6, 4};
    // Layout 2 gives the date only, 3 the date and time with a space, and 4 the same with no
    // space. 5 gives nothing, and the default gives the time only.
    EXPECT_EQ(DateTimeToText(t), "08:06:04");
    EXPECT_EQ(DateTimeToText(t, "-", ":", 2), "2020-09-03");
    EXPECT_EQ(DateTimeToText(t, "/", ".", 3), "2020/09/03 08.06.04");
    EXPECT_EQ(DateTimeToText(t, "-", ":", 4), "2020-09-0308:06:04");
    EXPECT_EQ(DateTimeToText(t, "-", ":", 5), "");
}

TEST(TimeTextTest, HistoryTimeLeavesTrailingZeroFieldsOut) {
    struct Case {
        CivilTime time;
        const char* text;
    };
    // A zero field stays while a later field is nonzero, as with 0 minutes before 7 seconds;
    // trailing zero fields are dropped, back to the day.
    const Case cases[] = {
        {{2024, 5, 3, 10, 5, 7}, "2024年5月3日10时5分7秒"},
        {{2024, 5, 3, 10, 0, 7}, "2024年5月3日10时0分7秒"},
        {{2024, 5, 3, 10, 5, 0}, "2024年5月3日10时5分"},
        {{2024, 5, 3, 10, 0, 0}, "2024年5月3日10时"},
        {{2024, 12, 31, 0, 0, 0}, "2024年12月31日"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HistoryTimeText(c.time), TextFromUtf8(c.text)) << c.text;
    }
}

TEST(TimeTextTest, CivilSecondsRoundTrip) {
    // Negative seconds cover times before 1970, and 951782400 is the leap day checked below.
    for (const std::int64_t seconds : {0LL, -1LL, 951782400LL, -62135596800LL, 253402300799LL}) {
        EXPECT_EQ(CivilSeconds(CivilFromSeconds(seconds)), seconds) << seconds;
    }
    EXPECT_EQ(CivilFromSeconds(951782400), (CivilTime{2000, 2, 29, 0, 0, 0}));
}

}  // namespace
}  // namespace varnock::app

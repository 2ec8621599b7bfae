#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnock::app {

// A wall-clock date and time with no time zone attached: what the window shows and compares.
struct CivilTime {
    int year = 100;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const CivilTime&) const = default;
};

// The earliest date-time of the date type: what an unreadable text reads as.
inline constexpr CivilTime kEarliestTime{};

bool IsValid(const CivilTime& time);
// Seconds since 1970-01-01 00:00:00 of the same wall clock; orders and subtracts CivilTimes.
std::int64_t CivilSeconds(const CivilTime& time);
CivilTime CivilFromSeconds(std::int64_t seconds);
CivilTime LocalNow();

// How the user's locale writes a time of day. Texts are program text.
struct ClockStyle {
    bool twelveHour = false;
    std::string am;
    std::string pm;
    // The marker stands before the time ("下午 08:26:40") rather than after it.
    bool markerFirst = false;
};

// Formats with pictures: yyyy, yy, MM, M, dd, d, HH, H, hh, h, mm, m, ss, s and tt (the
// clock's AM/PM marker); quoted text and any other character are copied. A picture shorter
// than 3 bytes gives no part; an invalid time gives "". force24 writes hh and h as HH and H.
std::string FormatDateTime(const CivilTime& time, std::string_view datePicture,
                           std::string_view timePicture, bool force24, const ClockStyle& clock);

// The publish-time cell of a listed video. A 10-byte stamp is Unix seconds shown at UTC+8;
// any other text is read as JavaScript milliseconds ("1.6e12", " 42 ", "" is 0) and shown in
// the machine's time zone as year-month-day time without leading zeros in the date; a text
// that is no number gives "".
std::string TimestampToText(std::string_view stamp, const ClockStyle& clock);

// Layouts 1 hh:mm:ss, 2 yyyy-mm-dd, 3 both with a blank, 4 both with nothing between; any other
// layout gives "". Two-digit fields, the year in full.
std::string DateTimeToText(const CivilTime& time, std::string_view dateSeparator = "-",
                           std::string_view timeSeparator = ":", int layout = 1);

// Reads what TimestampToText and DateTimeToText write: year-month-day with one- or two-digit
// month and day, optionally a blank and hour:minute:second, with the clock's marker before or
// after the time. Anything else gives kEarliestTime.
CivilTime TextToDateTime(std::string_view text, const ClockStyle& clock);

// The look-up time of the history file, program text: 2024年5月3日10时5分7秒, with the trailing
// fields that are 0 left out (a whole hour ends at 时, midnight at 日).
std::string HistoryTimeText(const CivilTime& time);

}  // namespace varnock::app

/*
 * Converts between wall-clock date-times, day counts since 1970-01-01 and several text forms for
 * the video list and the history file. CivilSeconds and CivilFromSeconds do plain calendar
 * arithmetic with no time zone; the UTC+8 shift and the machine's local zone are applied only
 * inside TimestampToText. FormatDateTime expands letter pictures. TextToDateTime walks its input
 * with the Reader cursor and gives kEarliestTime on any failure. IsValid guards both formatting
 * and parsing, so an out-of-range month never reaches DaysInMonth's table.
 */
#include "app/logic/TimeText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "app/logic/NumberText.h"
#include "datautil/Encoding.h"

namespace varnock::app {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12, since kDays is indexed unchecked; IsValid tests the month range
    // before the day, and && short-circuits, so that call stays in range.
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    // Counts years from March so the leap day falls at a year's end: 2020-02-29 is counted in year
    // 2019.
    y -= m <= 2 ? 1 : 0;
    // Floor division for negative years: y = -1 gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Trace 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080; 4*146097+135080-719468 = 0.
    return era * 146097 + doe - 719468;
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1 where plain division gives 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

std::string TwoDigits(int value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

int TwelveHour(int hour) {
    // 0 becomes 12 and 13 becomes 1.
    const int h = hour % 12;
    return h == 0 ? 12 : h;
}

// ECMAScript's ToNumber of a string, as Date.prototype.setTime applies it; NaN for no number.
double JsNumber(std::string_view text) {
    const std::string_view s = TrimBlanks(text);
    // Blank or empty text reads as 0, so "" means the epoch.
    if (s.empty()) {
        return 0.0;
    }
    // No sign is accepted before 0x. A bare "0x" falls through to decimal parsing and fails at the
    // x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        double value = 0;
        for (const char c : s.substr(2)) {
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return std::nan("");
            }
            value = value * 16 + digit;
        }
        return value;
    }
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') {
        ++i;
    }
    // Only this exact spelling counts as infinity; "inf" and "infinity" give NaN.
    if (s.substr(i) == "Infinity") {
        return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    std::size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            ++digits;
        }
    }
    // Integer and fraction digits are counted together, so "5." and ".5" pass but "." alone is
    // NaN.
    if (digits == 0) {
        return std::nan("");
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        std::size_t exponentDigits = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            ++exponentDigits;
        }
        if (exponentDigits == 0) {
            return std::nan("");
        }
    }
    // Any trailing character, such as "12px", makes the whole text NaN.
    if (i != s.size()) {
        return std::nan("");
    }
    // strtod only sees text that has already passed the checks above, and never sees hex.
    return std::strtod(std::string(s).c_str(), nullptr);
}

// Cursor over the text. Take and Marker move pos only on a match; Number moves past the digits it
// reads.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    bool AtEnd() const { return pos >= text.size(); }
    bool Take(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    std::size_t SkipBlanks() {
        const std::size_t start = pos;
        // Only the space character counts as a blank, not tabs.
        while (pos < text.size() && text[pos] == ' ') {
            ++pos;
        }
        return pos - start;
    }
    // Up to maxDigits decimal digits, at least one.
    std::optional<int> Number(std::size_t maxDigits) {
        int value = 0;
        std::size_t count = 0;
        // The digit cap stops reading mid-number: "20245" with 4 reads 2024 and leaves the 5 for
        // the next step.
        while (pos < text.size() && count < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++count;
        }
        if (count == 0) {
            return std::nullopt;
        }
        return value;
    }
    // 0 for am, 12 for pm, nothing when neither marker stands here.
    std::optional<int> Marker(const ClockStyle& clock) {
        // am is tried before pm. An empty marker is skipped, so it can never match zero bytes.
        for (const auto& [marker, offset] : {std::pair{&clock.am, 0}, std::pair{&clock.pm, 12}}) {
            if (!marker->empty() && text.substr(pos, marker->size()) == *marker) {
                pos += marker->size();
                return offset;
            }
        }
        return std::nullopt;
    }
};

}  // namespace

// The year is not checked here. TextToDateTime applies its own lower bound.
bool IsValid(const CivilTime& t) {
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= DaysInMonth(t.year, t.month) &&
           t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
           t.second < 60;
}

std::int64_t CivilSeconds(const CivilTime& t) {
    return DaysFromCivil(t.year, t.month, t.day) * kSecondsPerDay + t.hour * 3600 + t.minute * 60 +
           t.second;
}

CivilTime CivilFromSeconds(std::int64_t seconds) {
    // rest is always 0 to 86399, even for negative seconds: -1 gives day -1 and 23:59:59.
    const std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
    const std::int64_t rest = seconds - days * kSecondsPerDay;
    // H. Hinnant's civil_from_days.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next calendar year, because era years start in March.
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

CivilTime LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Converts with the machine's time zone; the result is not checked.
    localtime_r(&now, &local);
    return CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour,        local.tm_min,     local.tm_sec};
}

std::string FormatDateTime(const CivilTime& time, std::string_view datePicture,
                           std::string_view timePicture, bool force24, const ClockStyle& clock) {
    if (!IsValid(time)) {
        return {};
    }
    auto format = [&](std::string_view picture) {
        std::string out;
        // A picture of two bytes, such as "HH", produces nothing.
        if (picture.size() < 3) {
            return out;
        }
        for (std::size_t i = 0; i < picture.size();) {
            const char c = picture[i];
            // A lead byte at 0x81 or above takes the next byte with it. A final lone lead byte
            // falls through and is copied by default.
            if (static_cast<unsigned char>(c) >= 0x81 && i + 1 < picture.size()) {
                // A double-byte character: its second byte may look like a picture letter.
                out.append(picture.substr(i, 2));
                i += 2;
                continue;
            }
            if (c == '\'') {
                // An unclosed quote copies the rest of the picture. '' copies nothing, so there is
                // no escaped quote.
                const std::size_t close = picture.find('\'', i + 1);
                const std::size_t end = close == std::string_view::npos ? picture.size() : close;
                out.append(picture.substr(i + 1, end - i - 1));
                i = end + 1;
                continue;
            }
            std::size_t run = 1;
            while (i + run < picture.size() && picture[i + run] == c) {
                ++run;
            }
            // A run longer than two still gives two digits: "MMM" writes 05. For y, one or two
            // letters give 24 and three or more give 2024.
            const bool twoDigits = run >= 2;
            switch (c) {
                case 'y':
                    out += run >= 3 ? std::to_string(time.year) : TwoDigits(time.year % 100);
                    break;
                case 'M':
                    out += twoDigits ? TwoDigits(time.month) : std::to_string(time.month);
                    break;
                case 'd':
                    out += twoDigits ? TwoDigits(time.day) : std::to_string(time.day);
                    break;
                case 'H':
                case 'h': {
                    // H always writes 24-hour. h writes 12-hour unless force24.
                    const int hour = c == 'H' || force24 ? time.hour : TwelveHour(time.hour);
                    out += twoDigits ? TwoDigits(hour) : std::to_string(hour);
                    break;
                }
                case 'm':
                    out += twoDigits ? TwoDigits(time.minute) : std::to_string(time.minute);
                    break;
                case 's':
                    out += twoDigits ? TwoDigits(time.second) : std::to_string(time.second);
                    break;
                case 't':
                    // A run of any length of t writes the marker once, and writes nothing under
                    // force24.
                    if (!force24) {
                        out += time.hour < 12 ? clock.am : clock.pm;
                    }
                    break;
                default:
                    // Other characters are copied as many times as they repeat.
                    out.append(run, c);
                    break;
            }
            i += run;
        }
        return out;
    };
    // The two parts are joined with nothing between them, so a separator must end the date
    // picture.
    return format(datePicture) + format(timePicture);
}

std::string TimestampToText(std::string_view stamp, const ClockStyle& clock) {
    // Any 10-byte text takes this path, whatever it contains.
    if (stamp.size() == 10) {
        // The site's clock: every stamp is shown as the wall-clock time at UTC+8.
        const std::int64_t seconds = ReadInteger<std::int64_t>(stamp);
        // Shifted by eight hours, then read as a zoneless clock: 1600000000 is 12:26:40 UTC and
        // shows as 2020-09-13 20:26:40.
        const CivilTime t = CivilFromSeconds(seconds + 8 * 3600);
        std::string_view timePicture = "HH:mm:ss";
        // With twelveHour and no am text, the time is 12-hour with no marker.
        if (clock.twelveHour && !clock.am.empty()) {
            timePicture = clock.markerFirst ? "tt hh:mm:ss" : "hh:mm:ss tt";
        } else if (clock.twelveHour) {
            timePicture = "hh:mm:ss";
        }
        return FormatDateTime(t, "yyyy-MM-dd ", timePicture, false, clock);
    }
    // What a script engine's Date makes of the text, read as milliseconds: the date string
    // "Sun Sep 13 20:26:40 UTC+0800 2020", reordered to year-month-day time.
    const double number = JsNumber(stamp);
    // 8.64e15 ms is the ECMAScript time-value limit; beyond it, and for NaN, the cell is empty.
    if (std::isnan(number) || std::fabs(number) > 8.64e15) {
        return {};
    }
    // Truncation and then floor division: -1 ms becomes -1 s, not 0.
    const auto ms = static_cast<std::int64_t>(std::trunc(number));
    const std::time_t seconds = static_cast<std::time_t>(FloorDiv(ms, 1000));
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return {};
    }
    const long long year = static_cast<long long>(local.tm_year) + 1900;
    // Years before 1 are written as a count of years B.C.
    const long long shownYear = year > 0 ? year : 1 - year;
    char buffer[64];
    // Date fields are unpadded and time fields padded: 2020-9-3 08:05:00.
    std::snprintf(buffer, sizeof buffer, "%lld-%d-%d %02d:%02d:%02d", shownYear, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

std::string DateTimeToText(const CivilTime& time, std::string_view dateSeparator,
                           std::string_view timeSeparator, int layout) {
    // The year is not padded; year 100 writes "100".
    std::string date = std::to_string(time.year);
    date.append(dateSeparator).append(TwoDigits(time.month));
    date.append(dateSeparator).append(TwoDigits(time.day));
    std::string clock = TwoDigits(time.hour);
    clock.append(timeSeparator).append(TwoDigits(time.minute));
    clock.append(timeSeparator).append(TwoDigits(time.second));
    switch (layout) {
        case 1:
            return clock;
        case 2:
            return date;
        case 3:
            return date + " " + clock;
        case 4:
            return date + clock;
        default:
            return {};
    }
}

CivilTime TextToDateTime(std::string_view text, const ClockStyle& clock) {
    Reader in{TrimBlanks(text)};
    CivilTime t;
    t.year = 0;
    const auto year = in.Number(4);
    // Every rejection gives kEarliestTime, 100-01-01 00:00:00.
    if (!year || !in.Take('-')) {
        return kEarliestTime;
    }
    const auto month = in.Number(2);
    if (!month || !in.Take('-')) {
        return kEarliestTime;
    }
    const auto day = in.Number(2);
    if (!day) {
        return kEarliestTime;
    }
    t.year = *year;
    t.month = *month;
    t.day = *day;
    // A date alone keeps the time at 00:00:00.
    if (!in.AtEnd()) {
        // At least one space must separate the date from the time.
        if (in.SkipBlanks() == 0) {
            return kEarliestTime;
        }
        std::optional<int> marker = in.Marker(clock);
        if (marker) {
            in.SkipBlanks();
        }
        const auto hour = in.Number(2);
        if (!hour || !in.Take(':')) {
            return kEarliestTime;
        }
        const auto minute = in.Number(2);
        if (!minute || !in.Take(':')) {
            return kEarliestTime;
        }
        const auto second = in.Number(2);
        if (!second) {
            return kEarliestTime;
        }
        // A marker is looked for after the time only when none stood before it, so two markers
        // fail at the end check.
        if (!marker) {
            in.SkipBlanks();
            marker = in.Marker(clock);
        }
        if (!in.AtEnd()) {
            return kEarliestTime;
        }
        t.hour = *hour;
        t.minute = *minute;
        t.second = *second;
        if (marker) {
            // With a marker the hour must be 1 to 12.
            if (t.hour < 1 || t.hour > 12) {
                return kEarliestTime;
            }
            // 12 am becomes 0, 12 pm becomes 12 and 8 pm becomes 20.
            t.hour = t.hour % 12 + *marker;
        }
    }
    // Years below 100 are rejected, so "99-1-1" fails, and IsValid rejects days such as
    // 2023-02-29.
    if (t.year < 100 || !IsValid(t)) {
        return kEarliestTime;
    }
    return t;
}

std::string HistoryTimeText(const CivilTime& t) {
    std::string text = std::to_string(t.year) + "年" + std::to_string(t.month) + "月" +
                       std::to_string(t.day) + "日";
    // Only trailing zero fields are dropped: 10:00:07 writes 10时0分7秒.
    if (t.second != 0) {
        text += std::to_string(t.hour) + "时" + std::to_string(t.minute) + "分" +
                std::to_string(t.second) + "秒";
    } else if (t.minute != 0) {
        text += std::to_string(t.hour) + "时" + std::to_string(t.minute) + "分";
    } else if (t.hour != 0) {
        text += std::to_string(t.hour) + "时";
    }
    return datautil::TextFromUtf8(text);
}

}  // namespace varnock::app

/*
 * Turns the filter panel's text into decisions: it parses durations, tests a row against the
 * rules, checks the bound boxes, and maps quality codes to labels and back. RowPasses reads its
 * cells through DurationToSeconds, ReadInteger and the date helpers. QualityCode searches through
 * QualityLabel, so the two mappings come from one table.
 */
#include "app/logic/Filters.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "app/logic/NumberText.h"

namespace varnock::app {

std::int32_t DurationToSeconds(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        // When no colon is left, colon is npos and substr takes the rest of the text as the last
        // field.
        fields.push_back(text.substr(start, colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    if (fields.size() < 2) {
        return 0;
    }
    double seconds = 0;
    // "1:02:03" gives 3723 and "4:05" gives 245. "1:2:3:4" takes 1 as minutes and 4 as seconds,
    // giving 64.
    if (fields.size() == 3) {
        seconds = ReadInteger<std::int32_t>(fields[0]) * 3600.0 +
                  ReadInteger<std::int32_t>(fields[1]) * 60.0 +
                  ReadInteger<std::int32_t>(fields[2]);
    } else {
        seconds = ReadInteger<std::int32_t>(fields.front()) * 60.0 +
                  ReadInteger<std::int32_t>(fields.back());
    }
    // Summed in double, so large hour fields cannot overflow before they are clamped into the
    // int32 range.
    seconds = std::clamp(seconds, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                         static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(seconds);
}

bool RowPasses(const FilterRules& rules, const FilterCells& cells, const ClockStyle& clock) {
    if (rules.skipMarked && !TrimBlanks(cells.state).empty()) {
        return false;
    }
    if (rules.byPlays) {
        const auto plays = ReadInteger<std::int64_t>(cells.plays);
        if (plays < rules.minPlays || (rules.maxPlays > 0 && plays > rules.maxPlays)) {
            return false;
        }
    }
    if (rules.byDuration) {
        const std::int32_t duration = DurationToSeconds(cells.duration);
        if (duration < rules.minDuration ||
            (rules.maxDuration > 0 && duration > rules.maxDuration)) {
            return false;
        }
    }
    if (rules.byDate) {
        const std::int64_t published = CivilSeconds(TextToDateTime(cells.published, clock));
        // Both ends are inclusive and compared as civil seconds.
        if (published < CivilSeconds(rules.from) || published > CivilSeconds(rules.to)) {
            return false;
        }
    }
    return true;
}

BoundFault CheckLowerBound(std::string_view text) {
    return ReadInteger<std::int32_t>(text) < 0 ? BoundFault::Negative : BoundFault::None;
}

BoundFault CheckUpperBound(std::string_view lowerText, std::string_view upperText) {
    const std::int32_t upper = ReadInteger<std::int32_t>(upperText);
    if (upper < 0) {
        return BoundFault::Negative;
    }
    // An upper bound of 0 means there is none, so it is not compared. Equal bounds fail: a lower
    // of 10 and an upper of 10 give NotAboveLower.
    if (upper != 0 && ReadInteger<std::int32_t>(lowerText) >= upper) {
        return BoundFault::NotAboveLower;
    }
    return BoundFault::None;
}

std::string QualityLabel(std::string_view code) {
    if (code == "80") {
        return "1080P";
    }
    if (code == "64") {
        return "720P";
    }
    if (code == "32") {
        return "480P";
    }
    if (code == "16") {
        return "320P";
    }
    return {};
}

int QualityCode(std::string_view label) {
    // Matching is exact, so "720P" gives 64 and "720p" gives 0.
    for (const int code : {80, 64, 32, 16}) {
        if (label == QualityLabel(std::to_string(code))) {
            return code;
        }
    }
    return 0;
}

}  // namespace varnock::app

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/logic/TimeText.h"

namespace varnock::app {

// Seconds of a duration as the site writes it: m:ss, or h:mm:ss for an hour and more. Other
// field counts take the first field as minutes and the last as seconds; no ":" gives 0.
std::int32_t DurationToSeconds(std::string_view text);

// The rules of the filter panel, read once per click. A bound of 0 above means no upper bound.
struct FilterRules {
    bool skipMarked = true;  // leave out rows whose state cell is not empty
    bool byPlays = false;
    std::int64_t minPlays = 0;
    std::int64_t maxPlays = 0;
    bool byDuration = false;
    std::int32_t minDuration = 0;
    std::int32_t maxDuration = 0;
    bool byDate = false;
    CivilTime from;  // the first day, from 00:00:00
    CivilTime to;    // the last moment, inclusive
};

// The cells of one video row that the rules read (program text).
struct FilterCells {
    std::string_view duration;
    std::string_view plays;
    std::string_view published;
    std::string_view state;
};

// Whether the row ends checked: the first rule it fails unchecks it.
bool RowPasses(const FilterRules& rules, const FilterCells& cells, const ClockStyle& clock);

enum class BoundFault { None, Negative, NotAboveLower };

// The checks made when a bound box loses the focus; a faulty box is set back to "0".
BoundFault CheckLowerBound(std::string_view text);
BoundFault CheckUpperBound(std::string_view lowerText, std::string_view upperText);

// "80" -> "1080P", "64" -> "720P", "32" -> "480P", "16" -> "320P"; anything else "".
std::string QualityLabel(std::string_view code);
// The other way round; 0 for anything else.
int QualityCode(std::string_view label);

}  // namespace varnock::app

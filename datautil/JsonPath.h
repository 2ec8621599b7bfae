#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::datautil {

// One step of a member-access chain: a member name, or an array index in brackets. An index is
// kept as its decimal name too, because on an object "[0]" reads the member named "0".
struct JsonPathStep {
    std::string name;
    // Set when the step can address an array element: a bracketed index, or a quoted name that
    // is a canonical index such as ['2'].
    std::optional<std::uint32_t> index;

    bool operator==(const JsonPathStep&) const = default;
};

enum class JsonPathStart {
    Name,           // the path follows the root and a "." (the first step must be a name)
    NameOrBracket,  // a path beginning with "[" follows the root directly
};

// Reads a member-access chain written as the script writes it: names joined by ".", decimal
// indexes in brackets and names in quoted brackets, e.g. "data.durl[0]['backup_url'][1]". The
// path is UTF-8. Anything outside that syntax, the empty path included, gives no steps: such a
// path addresses nothing.
std::optional<std::vector<JsonPathStep>> ParseJsonPath(std::string_view path, JsonPathStart start);

// The step that "[index]" gives; a negative index is a plain member name ("-1").
JsonPathStep JsonIndexStep(long long index);

}  // namespace varnock::datautil

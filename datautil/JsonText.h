#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnock::datautil {

// Texts here are UTF-8; JsonDocument converts program text at its edge.

// Deeper nesting is refused: reading, copying and writing a tree recurse, a few hundred bytes of
// stack a level, and a thread must not run out of stack on a hostile text. Answers and records
// nest a handful of levels.
inline constexpr int kJsonMaxDepth = 256;
// Longer texts are refused: far beyond any answer or record, short of exhausting memory.
inline constexpr std::size_t kJsonMaxTextSize = 64u << 20;
// Texts with more values than this are refused. The tree costs far more than its text for small
// values (an empty string takes three bytes of text and some sixty in the tree), so the text's
// length alone does not bound memory; at this many values the costliest shape measured, an
// object with millions of members with long names, peaks near 800 MB with the text and its
// copy. Answers and records hold a few thousand.
inline constexpr std::size_t kJsonMaxNodes = 4'000'000;

// Empties a tree from the leaves up without allocating. The library's own destructor first
// gathers every child of a container into a new list, which fails when memory is short, and a
// failure inside a destructor ends the process; a tree that may be large is released with this
// first. Recursion is as deep as the tree, which the reader bounds.
void ReleaseJsonTree(nlohmann::ordered_json& value) noexcept;

// Reads one JSON text: standard JSON, and also records written by earlier versions, which hold
// bare backslashes inside strings. Inside a string a backslash followed by anything that does
// not make a JSON escape (" \ / b f n r t, or u and four hex digits) stands for the backslash
// itself, and the next character is read as usual. A \u escape of a surrogate that is not half
// of a pair reads as U+FFFD; a number beyond the range of a double reads as an infinity (which
// is written as null) or as zero. Members keep their order; a repeated name keeps its first
// place and takes the last value; a leading byte order mark is skipped. Malformed, too deep or
// too long text, or text with more than kJsonMaxNodes values, gives nothing; so does running
// out of memory while reading.
std::optional<nlohmann::ordered_json> ReadJsonText(std::string_view text);

// Reads a text the way the script's eval read it: a text that is a single JSON string has that
// string's content read in turn, and only a number, a boolean, an array or null read from it
// counts; content of nothing but blanks gives the undefined value (a discarded one, which
// writes nothing); any other content gives nothing.
std::optional<nlohmann::ordered_json> EvalJsonText(std::string_view text);
// The second half of that rule: what the content of a JSON string gives.
std::optional<nlohmann::ordered_json> EvalJsonString(std::string_view content);
// Whether a text holds nothing but what the script skips as white space and line ends.
bool IsScriptBlank(std::string_view utf8);

// Compact JSON as the script's fallback stringify writes it: members in order, short escapes
// for \b \t \n \f \r " and \, \u and four lower-case hex digits for the other control and
// format characters it escapes, every other character as itself. Non-finite numbers are null.
// A discarded value (the undefined root) writes nothing.
std::string WriteJsonText(const nlohmann::ordered_json& value);
void AppendJsonText(std::string& out, const nlohmann::ordered_json& value);

// A double as the script prints it: the shortest text that reads back as the same number, in
// plain notation from 0.000001 up to below 1e21 and in exponent notation outside ("1e+21",
// "1.5e-7").
std::string FormatJsonNumber(double value);

// How many arrays and objects are nested in value: 0 for a scalar, 1 for [] or {}.
int JsonDepth(const nlohmann::ordered_json& value);

}  // namespace varnock::datautil

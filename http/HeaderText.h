#pragma once

#include <string>
#include <string_view>

namespace varnock::http {

// Header-line routines of the two request layers. Program text in, program text out.

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks); "" for no bytes.
std::string Base64Encode(std::string_view bytes);
// The trimmed text before the first ":" of a header line; "" when the line has none. Trimming
// removes ASCII spaces and the ideographic space only: a CR stays.
std::string HeaderName(std::string_view line);
// The trimmed text after the first ":" of a header line; "" when the line has none.
std::string HeaderValue(std::string_view line);
// In a CR LF separated header text, the first line that starts with name (letter case counts):
// its text after name + ": "; "" when no line starts with name.
std::string HeaderLineValue(std::string_view headers, std::string_view name);

}  // namespace varnock::http

#pragma once

#include <string>
#include <string_view>

namespace varnock::datautil {

// Program text (GB18030) to UTF-8 and back from tables: ASCII, the two-byte codes, the four-byte
// codes of the BMP and those beyond it. What the tables do not serve (invalid bytes, characters
// the converter cannot write) goes to ConvertWithIconv piece by piece, so the result is byte for
// byte what that gives. The tables are built from the same converter on first use. The JSON
// document, ConvertEncoding between these charsets, Utf8FromText and TextFromUtf8 use these.
std::string JsonUtf8FromText(std::string_view text);
std::string JsonTextFromUtf8(std::string_view utf8);

}  // namespace varnock::datautil

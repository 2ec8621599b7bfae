#pragma once

#include <string>
#include <string_view>

namespace varnock::datautil {

// The JSON document converts every text it takes and gives between program text (GB18030)
// and UTF-8. These give exactly what Utf8FromText and TextFromUtf8 give, but serve ASCII,
// two-byte codes and the four-byte codes beyond the BMP from tables instead of a converter
// per call; any other text (invalid bytes, rarer codes) goes to Utf8FromText/TextFromUtf8.
// The tables are built from the system converter on first use.
std::string JsonUtf8FromText(std::string_view text);
std::string JsonTextFromUtf8(std::string_view utf8);

}  // namespace varnock::datautil

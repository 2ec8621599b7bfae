#pragma once

#include <string>
#include <string_view>

namespace varnock::datautil {

// Program text (GB18030) to UTF-8 and back from tables: ASCII, the two-byte codes, the four-byte
// codes of the BMP and those beyond it. The tables are built from ConvertWithIconv on first use,
// so every code means what the system converter makes of it. The JSON document, ConvertEncoding
// between these charsets, Utf8FromText and TextFromUtf8 use these.
//
// Reading program text, broken bytes are handled as browsers handle them, not as the converter
// does: a broken or cut-off sequence is one U+FFFD and the bytes after its lead byte that could
// start something else are read again (so "\x81\x30\n" is U+FFFD, "0", LF); a complete four-byte
// code that stands for nothing is one U+FFFD; a lone 0x80 is the euro sign.
std::string JsonUtf8FromText(std::string_view text);
// Writing program text, what the tables do not serve (characters the converter cannot write,
// ill-formed UTF-8) goes to ConvertWithIconv, so the result is byte for byte what that gives.
std::string JsonTextFromUtf8(std::string_view utf8);
// The characters of program text, read as JsonUtf8FromText reads them.
std::u32string Gb18030CodePoints(std::string_view text);

}  // namespace varnock::datautil

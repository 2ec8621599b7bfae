#pragma once

#include <string>
#include <string_view>

namespace varnock::datautil {

// Program texts are GB18030 byte strings: every GBK byte sequence as it is, plus the characters
// GBK lacks. Byte strings of other charsets are std::string too. Conversion to UTF-8 happens only
// at the edges (window toolkit, file paths, clipboard).

// Re-encodes data from one charset to another. An empty fromCharset becomes "UTF-8" and an empty
// toCharset "GBK"; the caller's variables receive those defaults. GBK, GB2312 and CP936 (any
// letter case) are served by GB18030 so that no character is lost; other names as iconv knows
// them. Invalid input bytes become a replacement character and the rest comes through; a
// character the target lacks becomes "?". The first `skip` bytes of the output are left out.
// An unknown charset name gives an empty result.
std::string ConvertEncoding(std::string_view data, std::string& fromCharset, std::string& toCharset,
                            int skip = 0);
// UTF-8 to program text, nothing skipped: how the API answers are read.
std::string ConvertEncoding(std::string_view data);

// Edge conversions between program text and UTF-8.
std::string Utf8FromText(std::string_view text);
std::string TextFromUtf8(std::string_view utf8);

// The iconv name that serves a charset name of the program ("gbk" -> "GB18030").
std::string IconvCharsetName(std::string_view charset);

}  // namespace varnock::datautil

#pragma once

#include <string>
#include <string_view>

namespace varnock::datautil {

// Program texts are GB18030 byte strings: every GBK byte sequence as it is, plus the characters
// GBK lacks. Byte strings of other charsets are std::string too. Conversion to UTF-8 happens only
// at the edges (window toolkit, file paths, clipboard).

// Re-encodes data from one charset to another. An empty fromCharset becomes "UTF-8" and an empty
// toCharset "GBK"; the caller's variables receive those defaults. Charset names are read as
// browsers read labels (letter case and surrounding white space do not matter; the GB family,
// GBK and GB2312 included, is GB18030 so that no character is lost; Shift_JIS is the Windows
// form); other names as iconv knows them. Invalid input becomes a replacement character per
// bad sequence (per code unit in UTF-16 and UTF-32) and the rest comes through; a character the
// target lacks becomes "?". The first `skip` bytes of the output are left out. An unknown charset
// name gives an empty result. Between GB18030 and UTF-8 the conversion is table-driven.
std::string ConvertEncoding(std::string_view data, std::string& fromCharset, std::string& toCharset,
                            int skip = 0);
// UTF-8 to program text, nothing skipped: how the API answers are read.
std::string ConvertEncoding(std::string_view data);

// Edge conversions between program text and UTF-8.
std::string Utf8FromText(std::string_view text);
std::string TextFromUtf8(std::string_view utf8);

// ConvertEncoding through iconv for every pair, without defaults or skip: what the tables
// between GB18030 and UTF-8 are built from and must agree with.
std::string ConvertWithIconv(std::string_view data, std::string_view fromCharset,
                             std::string_view toCharset);

// The iconv name that serves a charset name of the program ("gbk" -> "GB18030").
std::string IconvCharsetName(std::string_view charset);

}  // namespace varnock::datautil

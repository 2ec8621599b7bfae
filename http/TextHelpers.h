#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::http {

// Text routines shared by both HTTP layers and their callers: header and cookie text, and the
// text cutters. All texts are program text (GB18030). Positions count bytes, and every search is
// double-byte aware: a lead byte (0x81 to 0xFE) takes the following trail byte with it (or three
// more bytes for a four-byte character), and a match never starts inside such a character (a GBK
// trail byte may look like '@', 'A'..'Z', '[' or '|'). A lead byte before a byte that cannot
// follow it (CR, LF, ";", "=", "&", ":", a blank) stands alone, as wire text that is not GBK
// needs. Ignoring letter case applies to single-byte ASCII letters only. No routine keeps state.

// Position of the first occurrence of needle at or after `from` that starts on a character;
// npos when there is none or needle is empty.
size_t FindText(std::string_view text, std::string_view needle, size_t from = 0,
                bool ignoreCase = false);
// The text with every occurrence of needle left out.
std::string RemoveAll(std::string_view text, std::string_view needle, bool ignoreCase = false);
// Removes ASCII spaces and the ideographic space (A1 A1) at both ends; tabs and line breaks stay.
std::string TrimText(std::string_view text);
// The pieces between separators. Adjacent separators and a leading separator give empty pieces,
// a trailing separator gives none, and an empty text gives no pieces at all. An empty separator
// gives the whole text as one piece.
std::vector<std::string> SplitText(std::string_view text, std::string_view separator);

// The text before the first occurrence of separator at or after `start`; "" when there is none.
std::string TextBefore(std::string_view text, std::string_view separator, size_t start = 0,
                       bool ignoreCase = false);
// The text after the last occurrence of separator that ends at or before `start`; by default that
// is before the text's last byte, so a separator that ends the text does not count ("a:b:" gives
// "b:"). "" when there is none.
std::string TextAfter(std::string_view text, std::string_view separator,
                      std::optional<size_t> start = {}, bool ignoreCase = false);
// The text between the first start marker (searched from `start`) and the next end marker after
// it; "" when either is missing. "#引号" in a marker stands for a double quote.
std::string TextBetween(std::string_view text, std::string_view startMarker,
                        std::string_view endMarker, size_t start = 0, bool ignoreCase = false);

// Upper-cases the first byte when it is an ASCII lower-case letter.
std::string CapitalizeFirst(std::string_view text);
// Rewrites every header name to capitalised parts ("user-agent" -> "User-Agent"), drops lines
// without a colon, joins the rest by CR LF with none after the last.
std::string NormalizeHeaderNames(std::string_view headers);
// The name=value parts of the response's "Set-Cookie" lines, joined by "; ". A part holding a
// CR, LF or NUL is left out: sent back, it would break the request line it goes on.
std::string CollectResponseCookies(std::string_view responseHeaders);
// Merges the cookies a response set (fresh) into the ones that were sent: fresh first, then the
// sent ones whose names fresh lacks; "=deleted" cookies and exact repeats vanish. Both arguments
// are left trimmed, and sent receives the result as well.
std::string MergeCookies(std::string& sent, std::string& fresh);
// The trimmed text before the first "=", or the whole trimmed piece without one.
std::string CookieName(std::string_view piece);
bool CookieListHasName(const std::vector<std::string>& pieces, std::string_view name);
// The pieces (split at separator, or single characters when splitBySeparator is false) with later
// exact repeats removed, joined by separator.
std::string RemoveDuplicates(std::string_view text, std::string_view separator,
                             bool splitBySeparator);
// 1-based index of the first element equal to text; -1 when there is none.
int FindInList(const std::vector<std::string>& list, std::string_view text);
// The characters of a text as the searches see them, except that CR LF is one character. A
// four-byte GB18030 character is one piece, not two byte pairs: cut in halves, each half would
// read as a different character, and a repeat check would compare half characters.
std::vector<std::string> SplitCharacters(std::string_view text);

}  // namespace varnock::http

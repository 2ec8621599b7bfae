#pragma once

#include <string>
#include <string_view>

namespace varnock::siteapi {

// Percent-encodes every byte as "%XX" (upper-case hex); with keepUnreserved, "-", ".", digits and
// ASCII letters stay as they are. "_", "~", "/" and the space are always encoded (the space as
// %20, never "+"). The bytes are those of the program text, or of its UTF-8 form with toUtf8.
std::string UrlEncode(std::string_view text, bool keepUnreserved = false, bool toUtf8 = false);

// Program text (GB18030) to UTF-8.
std::string ToUtf8(std::string_view text);

}  // namespace varnock::siteapi

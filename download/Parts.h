#pragma once

#include <string>
#include <string_view>

namespace varnock::download {

// The file name (UTF-8) of part number (from 2) of the video whose first part is firstName
// ("<title>.mp4"): "<title> P<number> <part title>.mp4", the part title made fit for a name as
// every site text is. Shortened like the first part's name, the part title first and then the
// video's title, so that " P<number>" always stays and two parts never share a name. A non-empty
// bvid goes in as " [bvid]" after the title, for a name another video already holds. partTitle
// and bvid are program text.
std::string PartFileName(const std::string& firstName, int number, std::string_view partTitle,
                         std::string_view bvid = {});

}  // namespace varnock::download

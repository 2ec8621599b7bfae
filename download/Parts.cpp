/*
 * Builds a later part's file name from the first part's name. The stem is cut first, to the bytes
 * left after the extension, the temporary suffix and the " P<number>" marker, and the part title
 * gets whatever the stem leaves.
 */
#include "download/Parts.h"

#include "download/TargetPath.h"

namespace varnock::download {

std::string PartFileName(const std::string& firstName, int number, std::string_view partTitle,
                         std::string_view bvid) {
    constexpr std::string_view kExtension = ".mp4";
    std::string stem = firstName.ends_with(kExtension)
                           ? firstName.substr(0, firstName.size() - kExtension.size())
                           : firstName;
    if (!bvid.empty()) {
        stem += NameFromSiteText(" [" + std::string(bvid) + "]");
    }
    const std::string marker = " P" + std::to_string(number);
    std::string tail = NameFromSiteText(partTitle);
    if (!tail.empty()) {
        tail.insert(tail.begin(), ' ');
    }
    const std::size_t room = kMaxNameBytes - kExtension.size() - kTempSuffixBytes - marker.size();
    const std::string_view kept = TruncateUtf8(stem, room);
    std::string name(kept);
    name += marker;
    name += TruncateUtf8(tail, room - kept.size());
    // Removes trailing spaces left when the tail is cut down to its leading space alone.
    while (name.ends_with(' ')) {
        name.pop_back();
    }
    return name + std::string(kExtension);
}

}  // namespace varnock::download

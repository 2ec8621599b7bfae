#include "download/TargetNames.h"

#include <map>
#include <string_view>

#include "download/TargetPath.h"

namespace varnock::download {

namespace {

constexpr std::string_view kExtension = ".mp4";

// The title with a suffix, shortened so that the whole still fits beside the temporary suffix.
std::string SuffixedName(const std::string& title, const std::string& suffixUtf8) {
    const std::string titleUtf8 = NameFromSiteText(title);
    const std::size_t room = kMaxNameBytes - kExtension.size() - kTempSuffixBytes;
    std::string name(
        TruncateUtf8(titleUtf8, room > suffixUtf8.size() ? room - suffixUtf8.size() : 0));
    return name.append(suffixUtf8).append(kExtension);
}

// Names are told apart without regard to ASCII letter case: on a drive that ignores it, "Cat.mp4"
// and "cat.mp4" are one file, and the second download would replace the first.
std::string Folded(std::string name) {
    for (char& c : name) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return name;
}

}  // namespace

std::vector<std::string> VideoFileNames(const std::vector<ListedVideo>& rows) {
    return VideoFileNames(rows, {});
}

std::vector<std::string> VideoFileNames(const std::vector<ListedVideo>& rows,
                                        const ArchivedNames& archived) {
    std::vector<std::string> names;
    names.reserve(rows.size());
    // Name taken -> the video that holds it. Archived files hold theirs from the start, so a
    // renamed video's new title cannot land on another video's file.
    std::map<std::string, std::string, std::less<>> owners;
    for (const auto& [bvid, file] : archived) {
        owners.emplace(Folded(file), bvid);
    }
    for (const ListedVideo& row : rows) {
        if (const auto found = archived.find(row.bvid); found != archived.end()) {
            names.push_back(found->second);
            continue;
        }
        std::string name = VideoFileName(row.title);
        std::string title = row.title;
        if (name == kExtension) {
            // Nothing of the title is left: a hidden ".mp4" would be no name at all.
            title = NameFromSiteText(row.bvid).empty() ? std::string("video") : row.bvid;
            name = VideoFileName(title);
        }
        const std::string suffix =
            NameFromSiteText(" [" + (row.bvid.empty() ? "-" : row.bvid) + "]");
        for (int attempt = 1;; ++attempt) {
            const auto owner = owners.find(Folded(name));
            // A name of the program's own files counts as taken.
            if (owner == owners.end() && !IsReservedName(name)) {
                owners.emplace(Folded(name), row.bvid);
                break;
            }
            if (owner != owners.end() && owner->second == row.bvid) {
                break;
            }
            std::string next = suffix;
            if (attempt > 1) {
                next.insert(next.size() - 1, "-" + std::to_string(attempt));
            }
            name = SuffixedName(title, next);
        }
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace varnock::download

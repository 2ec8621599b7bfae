#include "download/TargetPath.h"

#include "datautil/Encoding.h"
#include "siteapi/VideoApi.h"

namespace varnock::download {

namespace {

constexpr std::string_view kExtension = ".mp4";

bool IsUnusableName(std::string_view name) {
    return name.empty() || name == "." || name == "..";
}

}  // namespace

std::string_view TruncateUtf8(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes) {
        return utf8;
    }
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the lead byte of the character that would be cut.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) {
        --end;
    }
    return utf8.substr(0, end);
}

std::string UploaderFolderName(std::string_view author, std::string_view uid) {
    const std::string name = datautil::Utf8FromText(siteapi::SanitizeFileName(author));
    std::string folder(TruncateUtf8(name, kMaxNameBytes));
    if (IsUnusableName(folder)) {
        folder =
            TruncateUtf8(datautil::Utf8FromText(siteapi::SanitizeFileName(uid)), kMaxNameBytes);
    }
    if (IsUnusableName(folder)) {
        // Only when the UID is unusable too; the caller validates it, this keeps the promise.
        folder = "_";
    }
    return folder;
}

std::string VideoFileName(std::string_view title) {
    // Sanitizing twice changes nothing, and a title from elsewhere cannot carry a "/" through.
    const std::string name = datautil::Utf8FromText(siteapi::SanitizeFileName(title));
    std::string file(TruncateUtf8(name, kMaxNameBytes - kExtension.size() - kTempSuffixBytes));
    file.append(kExtension);
    return file;
}

TargetPath VideoTargetPath(std::string_view dataDir, std::string_view author, std::string_view uid,
                           std::string_view title) {
    TargetPath path;
    path.folder.assign(dataDir);
    if (path.folder.empty() || path.folder.back() != '/') {
        path.folder.push_back('/');
    }
    path.folder.append(UploaderFolderName(author, uid));
    path.folder.push_back('/');
    path.file = path.folder + VideoFileName(title);
    return path;
}

}  // namespace varnock::download

#include "download/TargetPath.h"

#include <sys/stat.h>

#include "datautil/Encoding.h"
#include "download/Archive.h"
#include "siteapi/VideoApi.h"

namespace varnock::download {

namespace {

constexpr std::string_view kExtension = ".mp4";

// The program's own files, in the data folder and in the uploader folders.
constexpr std::string_view kReservedNames[] = {
    "config.ini", "history.txt", "varnock.state", "varnock.conf", kArchiveFileName, "varnock.lock",
};
// Files being written or replaced carry one of these after their final name.
constexpr std::string_view kReservedSuffixes[] = {".part", ".part.meta", ".tmp", ".lock"};

bool IsControl(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

bool IsUnusableName(std::string_view name) {
    return name.empty() || name == "." || name == "..";
}

// The folder name under the rule of earlier versions, which kept leading dots.
std::string OlderFolderName(std::string_view author) {
    const std::string name = NameFromSiteText(author);
    return std::string(TruncateUtf8(name, kMaxNameBytes));
}

bool IsRealDirectory(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string NameFromSiteText(std::string_view text) {
    // No byte below 0x30 or equal to 0x7F is part of a GB18030 character, so dropping control
    // bytes one by one never splits one.
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (!IsControl(static_cast<unsigned char>(c))) {
            kept.push_back(c);
        }
    }
    const std::string utf8 = datautil::Utf8FromText(siteapi::SanitizeFileName(kept));
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    std::string name;
    name.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        if (static_cast<unsigned char>(utf8[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
            ++i;
            continue;
        }
        name.push_back(utf8[i]);
    }
    return name;
}

bool IsReservedName(std::string_view utf8Name) {
    // Letter case aside: a data folder on an external drive may not tell "Config.ini" apart.
    std::string name(utf8Name);
    for (char& c : name) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const std::string_view reserved : kReservedNames) {
        if (name == reserved) {
            return true;
        }
    }
    for (const std::string_view suffix : kReservedSuffixes) {
        if (name.ends_with(suffix)) {
            return true;
        }
    }
    return false;
}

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
    std::string name = NameFromSiteText(author);
    name.erase(0, name.find_first_not_of('.'));
    std::string folder(TruncateUtf8(name, kMaxNameBytes));
    const std::string uidName = NameFromSiteText(uid);
    if (folder.empty()) {
        folder = TruncateUtf8(uidName, kMaxNameBytes);
    } else if (IsReservedName(folder)) {
        const std::string suffix = " [" + uidName + "]";
        folder = std::string(TruncateUtf8(
                     folder, kMaxNameBytes > suffix.size() ? kMaxNameBytes - suffix.size() : 0)) +
                 suffix;
    }
    if (IsUnusableName(folder) || IsReservedName(folder)) {
        // Only when the UID is unusable too; the caller validates it, this keeps the promise.
        folder = "_";
    }
    return folder;
}

std::string VideoFileName(std::string_view title) {
    const std::string name = NameFromSiteText(title);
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
    std::string folder = UploaderFolderName(author, uid);
    if (const std::string older = OlderFolderName(author);
        older != folder && !IsUnusableName(older) && !IsReservedName(older) &&
        !Exists(path.folder + folder) && IsRealDirectory(path.folder + older)) {
        folder = older;
    }
    path.folder.append(folder);
    path.folder.push_back('/');
    path.file = path.folder + VideoFileName(title);
    return path;
}

}  // namespace varnock::download

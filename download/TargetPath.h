#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnock::download {

// Longest name of one folder entry on the file systems we write to (ext4), in bytes of UTF-8.
inline constexpr std::size_t kMaxNameBytes = 255;
// Bytes kept free at the end of a file name for the suffix of the file while it is written.
inline constexpr std::size_t kTempSuffixBytes = 16;

// Where one listed video is stored. The "already downloaded" mark of the list and the download
// itself both ask this one function, so the two can never look at different files. Paths are
// UTF-8 (the file system's side); folder ends with "/".
struct TargetPath {
    std::string folder;
    std::string file;
};

// The uploader's folder name, UTF-8: the name without the characters SanitizeFileName removes,
// shortened to fit; uid stands in for a name that would be empty, "." or "..", so that a name
// from the site never reaches outside the data folder. author and uid are program text.
std::string UploaderFolderName(std::string_view author, std::string_view uid);

// The video's file name, UTF-8: the title (already sanitized) shortened so that title, ".mp4"
// and a temporary suffix fit in one name, then ".mp4".
std::string VideoFileName(std::string_view title);

// dataDir is UTF-8, with or without its trailing "/"; the other three are program text.
TargetPath VideoTargetPath(std::string_view dataDir, std::string_view author, std::string_view uid,
                           std::string_view title);

// The longest prefix of utf8 of at most maxBytes that ends at a character boundary.
std::string_view TruncateUtf8(std::string_view utf8, std::size_t maxBytes);

}  // namespace varnock::download

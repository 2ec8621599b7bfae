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

// Site text (program text) made fit to be part of a name, as UTF-8: NUL, the other C0 controls
// and DEL go first (the system would cut a name at its NUL and address another file), then the
// characters SanitizeFileName removes; the C1 controls go too. Every name made from site text
// starts here.
std::string NameFromSiteText(std::string_view text);

// Names the program keeps for its own files in the data folder and the uploader folders, and
// the suffixes of files being written. No name made from site text may be one of them.
bool IsReservedName(std::string_view utf8Name);

// The uploader's folder name, UTF-8: the name made by NameFromSiteText, without leading
// dots (a hidden folder is lost to the user), shortened to fit; a reserved name gets " [uid]";
// uid stands in for a name left empty, so that a name from the site never reaches outside the
// data folder. author and uid are program text.
std::string UploaderFolderName(std::string_view author, std::string_view uid);

// The video's file name, UTF-8: the title made by NameFromSiteText, shortened so that title,
// ".mp4" and a temporary suffix fit in one name, then ".mp4".
std::string VideoFileName(std::string_view title);

// dataDir is UTF-8, with or without its trailing "/"; the other three are program text. An
// uploader whose folder was made under the older rule (leading dots kept) keeps that folder
// while no folder of the current name exists, so its archive is still found.
TargetPath VideoTargetPath(std::string_view dataDir, std::string_view author, std::string_view uid,
                           std::string_view title);

// The longest prefix of utf8 of at most maxBytes that ends at a character boundary.
std::string_view TruncateUtf8(std::string_view utf8, std::size_t maxBytes);

}  // namespace varnock::download

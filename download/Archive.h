#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::download {

// The archive file's name inside an uploader's folder.
inline constexpr std::string_view kArchiveFileName = "varnock-archive.txt";

// One video whose file was complete and renamed into place. Texts are UTF-8 (the file's own).
struct ArchiveEntry {
    std::string bvid;
    std::string cid;
    std::string quality;    // as the list showed the quality granted
    std::string file;       // the file name inside the uploader's folder
    std::int64_t size = 0;  // -1: a line of an older archive, which did not record it
    std::int64_t time = 0;  // Unix seconds when it was recorded
    // Which part of the video the file holds, from 1. Lines of further parts carry it; readers
    // that know only first parts skip them.
    int part = 1;

    bool operator==(const ArchiveEntry&) const = default;
};

// Video id -> the file its archive entry names, for the entries whose file is still there.
using ArchivedNames = std::map<std::string, std::string, std::less<>>;

// folder is the uploader's folder, UTF-8, with or without its trailing "/".
std::string ArchivePath(std::string_view folder);

// One line per entry, tab-separated: video id, cid, quality, size, UTC time, file name (tabs,
// line breaks and backslashes in it escaped), and for a part after the first "P" and its number. A
// person can read it; the last entry of a video wins. Lines that do not read, and a last line
// without its line break (torn by a crash), are skipped. A missing file is an empty archive. Lines
// of older archives, without the size, read with size -1.
std::vector<ArchiveEntry> LoadArchive(std::string_view folder);

// Appends one line and syncs it to the disk before returning, so an entry is either whole or
// torn and skipped. A torn line left by a crash is closed first, so it cannot spoil this one.
// False when the line could not be written; error, when given, then holds the errno.
// Threading: any thread; appends within the process are serialised.
bool AppendArchiveEntry(std::string_view folder, const ArchiveEntry& entry, int* error = nullptr);

// The archived videos whose recorded file is still in the folder, of the recorded size (any
// size when the line did not record one). A file of another size was cut short or replaced:
// it is no longer the archived video.
ArchivedNames ArchivedFilesPresent(std::string_view folder);

// The last entry of every video's first part in the archive, by video id; the functions above
// likewise speak of first parts.
using LastEntries = std::map<std::string, ArchiveEntry, std::less<>>;
LastEntries LastArchiveEntries(std::string_view folder);

// The last entry of every further part (part 2 on), by video id and cid.
using PartKey = std::pair<std::string, std::string>;
using PartEntries = std::map<PartKey, ArchiveEntry, std::less<>>;
PartEntries LastPartEntries(std::string_view folder);

// Whether each later part of the video (laterCids: the cids of parts 2 on, UTF-8) has its line
// in parts and its file in the folder at the recorded size. With every part wanted, a video is
// downloaded only when this holds too.
bool PartsWholeOnDisk(const PartEntries& parts, std::string_view bvid,
                      const std::vector<std::string>& laterCids, std::string_view folder);

// Whether the list may show a video as downloaded: its file name is in the folder and, when the
// archive records the video under that name with a size, of that size.
bool IsWholeOnDisk(const LastEntries& archived, std::string_view bvid, std::string_view folder,
                   const std::string& name);

// A listed video as "Rescan folder" sees it: the name the list gives it now, and its size when
// the listing told it (-1: unknown).
struct RescanCandidate {
    std::string bvid;
    std::string cid;
    std::string quality;
    std::string file;  // UTF-8 name inside the folder
    std::int64_t size = -1;
};

struct RescanResult {
    bool written = false;
    int kept = 0;   // entries whose file is still there
    int found = 0;  // entries made from files found on disk
    int dropped = 0;
    int sideFilesDropped = 0;  // info and cover files of videos whose file is gone
};

// Rebuilds the archive from the files on disk: entries whose file is gone are dropped, and a
// listed video without an entry gets one when a file of its name is there (of its size, when the
// size is known), or a file whose name carries " [bvid]". Entries of further parts stay while
// their file is there. The side files (SideFiles.h) of a dropped video go with it; those of a
// kept one stay. The new archive replaces the old one by a rename, so a reader never sees half
// of it.
RescanResult RescanFolder(std::string_view folder, const std::vector<RescanCandidate>& listed);

// Unix seconds as the archive and the side files write them: "2024-05-01T08:00:00Z".
std::string UtcText(std::int64_t seconds);

}  // namespace varnock::download

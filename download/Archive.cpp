/*
 * Keeps a per-folder text archive of finished downloads, one escaped, tab-separated line per
 * entry. Appends are synced to disk under a process-wide mutex, and the reader skips lines that do
 * not parse or were torn by a crash. Readers reduce the lines to the last entry of each video's
 * first part, or of each later part, and check files on disk by comparing a regular file's size
 * with the recorded size. RescanFolder rebuilds the whole archive from the entries whose files
 * remain, files matched to listed videos, and surviving later parts. It replaces the file
 * atomically, then removes the side files of videos whose file is gone.
 */
#include "download/Archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "download/DurableFile.h"
#include "download/OwnFiles.h"
#include "download/SideFiles.h"
#include "download/TargetPath.h"

namespace varnock::download {

namespace {

// Serialises appends and the rescan's rewrite within this process only; another process writing
// the same archive is not excluded.
std::mutex g_appendMutex;

std::string WithSlash(std::string_view folder) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') {
        path.push_back('/');
    }
    return path;
}

// Only backslash, tab, LF and CR are escaped, so a field can never hold a tab or line break that
// would split its line. A tab becomes a backslash followed by "t", and Unescape reverses this.
std::string Escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// A lone trailing backslash or an unknown escape rejects the field, and with it the whole line,
// instead of misreading it.
bool Unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size()) {
            return false;
        }
        switch (text[i]) {
            case '\\':
                out.push_back('\\');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            default:
                return false;
        }
    }
    return true;
}

// The whole text must match the format. timegm reads the fields as UTC whatever the local time
// zone.
bool ReadUtc(std::string_view text, std::int64_t& seconds) {
    std::tm parts{};
    const std::string copy(text);
    const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    seconds = static_cast<std::int64_t>(timegm(&parts));
    return true;
}

// Anything after the digits, an empty text, or a negative number fails. "12a" and "-3" are both
// rejected.
bool ReadSize(std::string_view text, std::int64_t& size) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    return error == std::errc() && end == text.data() + text.size() && size >= 0;
}

// Fields are written as bvid, cid, quality, size, time, file. Part 1 writes six fields; part 3
// appends "\tP3", making seven.
std::string Line(const ArchiveEntry& entry) {
    std::string line;
    for (const std::string_view field : {std::string_view(entry.bvid), std::string_view(entry.cid),
                                         std::string_view(entry.quality)}) {
        line.append(Escape(field)).push_back('\t');
    }
    line.append(std::to_string(entry.size)).push_back('\t');
    line.append(UtcText(entry.time)).push_back('\t');
    line.append(Escape(entry.file));
    if (entry.part > 1) {
        line.append("\tP").append(std::to_string(entry.part));
    }
    line.push_back('\n');
    return line;
}

// A name written by an older version may hold a NUL, which the system reads as the end of the
// name: it would stand for another video's file, or the archive itself.
bool IsArchivableName(const std::string& file) {
    // A slash would reach outside the folder, and "." or ".." would name a directory, so such
    // names never count as an archived file.
    return !file.empty() && file.find('/') == std::string::npos &&
           file.find('\0') == std::string::npos && file != "." && file != ".." &&
           !IsReservedName(file);
}

// The line is split at every tab. Seven fields means a part suffix: "P2" sets part 2, while "P1",
// "P0" or "P100001" reject the line. Five fields is an older line, so an empty field is inserted
// at index 3 to align the positions, and that empty size reads as -1. Any other field count fails
// the six-field check.
bool ParseLine(std::string_view line, ArchiveEntry& entry) {
    std::vector<std::string_view> fields;
    for (std::size_t begin = 0;;) {
        const std::size_t tab = line.find('\t', begin);
        fields.push_back(line.substr(begin, tab == std::string_view::npos ? tab : tab - begin));
        if (tab == std::string_view::npos) {
            break;
        }
        begin = tab + 1;
    }
    entry.part = 1;
    if (fields.size() == 7) {
        std::int64_t part = 0;
        if (!fields[6].starts_with('P') || !ReadSize(fields[6].substr(1), part) || part < 2 ||
            part > 100000) {
            return false;
        }
        entry.part = static_cast<int>(part);
        fields.pop_back();
    }
    // Older archives wrote no size.
    if (fields.size() == 5) {
        fields.insert(fields.begin() + 3, std::string_view());
    }
    const bool sized = fields.size() == 6 && !fields[3].empty();
    if (!sized) {
        entry.size = -1;
    }
    // The fields are filled in order and the first failure stops, so a rejected entry may be half
    // filled; LoadArchive discards it.
    return fields.size() == 6 && Unescape(fields[0], entry.bvid) && !entry.bvid.empty() &&
           Unescape(fields[1], entry.cid) && Unescape(fields[2], entry.quality) &&
           (!sized || ReadSize(fields[3], entry.size)) && ReadUtc(fields[4], entry.time) &&
           Unescape(fields[5], entry.file) && IsArchivableName(entry.file);
}

// stat follows links, so a link to a regular file counts. A missing path, a folder or any other
// type gives -1.
std::int64_t RegularFileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(info.st_size);
}

// The last entry of each later part, by video and cid.
PartEntries LastPerPart(const std::vector<ArchiveEntry>& entries) {
    // Later lines overwrite earlier ones under the same (bvid, cid), so the last line wins.
    PartEntries last;
    for (const ArchiveEntry& entry : entries) {
        if (entry.part > 1) {
            last[{entry.bvid, entry.cid}] = entry;
        }
    }
    return last;
}

// The last entry of each video's first part, in the order of their first lines.
std::vector<ArchiveEntry> LastPerVideo(const std::vector<ArchiveEntry>& entries) {
    // at maps each bvid to its slot in out, so a later line replaces the earlier one in place.
    // Lines A, B, A' give [A', B].
    std::map<std::string, std::size_t, std::less<>> at;
    std::vector<ArchiveEntry> out;
    for (const ArchiveEntry& entry : entries) {
        if (entry.part != 1) {
            continue;
        }
        if (const auto found = at.find(entry.bvid); found != at.end()) {
            out[found->second] = entry;
        } else {
            at.emplace(entry.bvid, out.size());
            out.push_back(entry);
        }
    }
    return out;
}

}  // namespace

std::string ArchivePath(std::string_view folder) {
    return WithSlash(folder) + std::string(kArchiveFileName);
}

std::vector<ArchiveEntry> LoadArchive(std::string_view folder) {
    std::vector<ArchiveEntry> entries;
    std::string text;
    // A folder or a link in the archive's place is reported and read as an empty archive.
    ReadOwnFile(ArchivePath(folder), text);
    // A final fragment without its line break ends the loop, so a line torn by a crash is never
    // parsed.
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            break;  // torn
        }
        ArchiveEntry entry;
        if (ParseLine(std::string_view(text).substr(begin, end - begin), entry)) {
            entries.push_back(std::move(entry));
        }
        begin = end + 1;
    }
    return entries;
}

bool AppendArchiveEntry(std::string_view folder, const ArchiveEntry& entry, int* error) {
    const std::string path = ArchivePath(folder);
    const auto fail = [error](int cause) {
        if (error != nullptr) {
            *error = cause;
        }
        return false;
    };
    // The lock is held across open, last-byte check and write, so two appends from this process
    // cannot both see a torn end and interleave.
    std::lock_guard lock(g_appendMutex);
    const int fd = OpenOwnFileForAppend(path);
    if (fd < 0) {
        return fail(errno);
    }
    std::string line = Line(entry);
    struct stat info {};
    char last = '\n';
    // The last byte is read through a separate read-only descriptor that does not follow links; if
    // it cannot be read, the file is treated as ending in a newline. A file ending "…\tfoo" gets a
    // '\n' before the new line, so the torn fragment stays on its own line.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        const int reader = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (reader >= 0) {
            if (::pread(reader, &last, 1, info.st_size - 1) != 1) {
                last = '\n';
            }
            ::close(reader);
        }
    }
    if (last != '\n') {
        line.insert(line.begin(), '\n');
    }
    // Write, sync and close happen in that order and the first error is kept. A close error is
    // reported only when everything before it succeeded.
    int cause = WriteAllBytes(fd, line);
    if (cause == 0) {
        cause = SyncFile(fd);
    }
    if (::close(fd) != 0 && cause == 0) {
        cause = errno;
    }
    return cause == 0 || fail(cause);
}

ArchivedNames ArchivedFilesPresent(std::string_view folder) {
    const std::string base = WithSlash(folder);
    ArchivedNames names;
    // Only the last first-part entry of each video is checked. A file of another size is left out,
    // unless the line recorded no size.
    for (const ArchiveEntry& entry : LastPerVideo(LoadArchive(folder))) {
        const std::int64_t size = RegularFileSize(base + entry.file);
        if (size >= 0 && (entry.size < 0 || size == entry.size)) {
            names[entry.bvid] = entry.file;
        }
    }
    return names;
}

LastEntries LastArchiveEntries(std::string_view folder) {
    LastEntries last;
    // Entries of later parts are skipped. Moving out of the entries is possible because
    // LoadArchive's result is a temporary.
    for (ArchiveEntry& entry : LoadArchive(folder)) {
        if (entry.part == 1) {
            last[entry.bvid] = std::move(entry);
        }
    }
    return last;
}

PartEntries LastPartEntries(std::string_view folder) {
    return LastPerPart(LoadArchive(folder));
}

bool PartsWholeOnDisk(const PartEntries& parts, std::string_view bvid,
                      const std::vector<std::string>& laterCids, std::string_view folder) {
    // An empty laterCids gives true. A missing line, a missing file or a size differing from the
    // recorded one gives false.
    for (const std::string& cid : laterCids) {
        const auto found = parts.find(PartKey{std::string(bvid), cid});
        if (found == parts.end()) {
            return false;
        }
        const std::int64_t size = RegularFileSize(WithSlash(folder) + found->second.file);
        if (size < 0 || (found->second.size >= 0 && size != found->second.size)) {
            return false;
        }
    }
    return true;
}

bool IsWholeOnDisk(const LastEntries& archived, std::string_view bvid, std::string_view folder,
                   const std::string& name) {
    const std::int64_t size = RegularFileSize(WithSlash(folder) + name);
    const auto found = archived.find(bvid);
    // A name the archive does not hold for this video, or holds without a size, only needs to
    // exist. Archived at 1000 bytes but 999 on disk gives false.
    return size >= 0 && (found == archived.end() || found->second.file != name ||
                         found->second.size < 0 || found->second.size == size);
}

RescanResult RescanFolder(std::string_view folder, const std::vector<RescanCandidate>& listed) {
    const std::string base = WithSlash(folder);
    RescanResult result;
    std::vector<ArchiveEntry> entries;
    std::set<std::string, std::less<>> archived;
    std::set<std::string, std::less<>> claimed;
    std::vector<std::string> goneFiles;
    const std::vector<ArchiveEntry> loaded = LoadArchive(folder);
    // First pass: each video's last first-part entry is kept when its file exists and no earlier
    // entry claimed the same name. The size is refreshed from disk, replacing -1 too. Only entries
    // whose file is missing are queued for side-file removal.
    for (ArchiveEntry& entry : LastPerVideo(loaded)) {
        const std::int64_t size = RegularFileSize(base + entry.file);
        if (size < 0 || claimed.contains(entry.file)) {
            ++result.dropped;
            if (size < 0) {
                goneFiles.push_back(entry.file);
            }
            continue;
        }
        entry.size = size;
        archived.insert(entry.bvid);
        claimed.insert(entry.file);
        entries.push_back(std::move(entry));
        ++result.kept;
    }

    std::vector<std::string> onDisk;
    std::error_code error;
    // An unreadable folder leaves error set and yields no names, so no listed video is matched by
    // the " [bvid]" search.
    for (const auto& item : std::filesystem::directory_iterator(base, error)) {
        if (item.is_regular_file(error)) {
            onDisk.push_back(item.path().filename().string());
        }
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    for (const RescanCandidate& video : listed) {
        if (video.bvid.empty() || archived.contains(video.bvid)) {
            continue;
        }
        auto fits = [&](const std::string& name) {
            const std::int64_t size = RegularFileSize(base + name);
            // Unlike the other checks, an empty file never matches, and a name already claimed by
            // another entry cannot be taken twice.
            return !claimed.contains(name) && size > 0 && (video.size < 0 || size == video.size);
        };
        std::string match;
        if (!video.file.empty() && fits(video.file)) {
            match = video.file;
        } else {
            // For bvid "BV1x" the mark is " [BV1x]". The first matching ".mp4" in directory order
            // wins, and that order is not specified.
            const std::string mark = " [" + video.bvid + "]";
            for (const std::string& name : onDisk) {
                if (name.ends_with(".mp4") && name.find(mark) != std::string::npos && fits(name)) {
                    match = name;
                    break;
                }
            }
        }
        if (match.empty()) {
            continue;
        }
        // The fields are bvid, cid, quality, file, size and time, and part stays 1. The recorded
        // time is the rescan's, not the file's.
        entries.push_back(
            {video.bvid, video.cid, video.quality, match, RegularFileSize(base + match), now});
        archived.insert(video.bvid);
        claimed.insert(match);
        ++result.found;
    }

    // Further parts of the videos kept, while their files are there.
    PartEntries parts = LastPerPart(loaded);
    for (auto& [key, entry] : parts) {
        const std::int64_t size = RegularFileSize(base + entry.file);
        // A later part is kept only when its video's first part is in the new archive, its file
        // exists, and no entry claimed that name.
        if (size < 0 || claimed.contains(entry.file) || !archived.contains(entry.bvid)) {
            ++result.dropped;
            continue;
        }
        entry.size = size;
        claimed.insert(entry.file);
        entries.push_back(entry);
        ++result.kept;
    }

    std::string text;
    // The new text lists kept first parts, then found videos, then later parts.
    for (const ArchiveEntry& entry : entries) {
        text += Line(entry);
    }
    {
        std::lock_guard lock(g_appendMutex);
        // WriteFileAtomically returning 0 is taken as success. Holding the lock keeps an append in
        // this process from landing in the old file just before the rename replaces it.
        result.written = WriteFileAtomically(ArchivePath(folder), text) == 0;
    }
    // Only names the program made for a video it archived: a file of the user's is never taken.
    if (result.written) {
        for (const std::string& gone : goneFiles) {
            // A name claimed in the new archive keeps its side files.
            if (claimed.contains(gone)) {
                continue;
            }
            for (const std::string& side : SideFileNames(gone)) {
                // Failed unlinks, such as for side files that never existed, are ignored; only
                // actual removals are counted.
                if (::unlink((base + side).c_str()) == 0) {
                    ++result.sideFilesDropped;
                }
            }
        }
    }
    return result;
}

std::string UtcText(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // gmtime_r converts in UTC, so 0 gives "1970-01-01T00:00:00Z". Its 20 characters fit the
    // 32-byte buffer.
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace varnock::download

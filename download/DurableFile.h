#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::download {

// Writes every byte to fd, going on after EINTR and short writes. Returns 0, or the errno of
// the write that failed. Every write of the program's own files and videos goes through here,
// so that a test can make them fail.
int WriteAllBytes(int fd, std::string_view bytes);
// The same for first followed by second, in one writev(2) when nothing cuts it short.
int WriteAllBytes(int fd, std::string_view first, std::string_view second);

// fsync of fd; 0 or the errno.
int SyncFile(int fd);

// fsync of a folder, so that a rename in it outlives a power loss; 0 or the errno.
int SyncFolder(const std::string& folder);

// The folder part of a path ("." when it has none).
std::string FolderOf(const std::string& path);

// Replaces path with bytes: a temporary file beside it ("<path>.tmp"), written and synced,
// renamed over path, then the folder synced. The old file stays whole until the rename. Returns
// 0 or the errno of the step that failed; the temporary file is removed on failure. With a mode
// (0 to 07777) the new file gets exactly it, so a file the user made private stays private;
// otherwise 0644 less the umask.
int WriteFileAtomically(const std::string& path, std::string_view bytes, int mode = -1);

// Bytes the folder's file system has free for us; with a write fault of ENOSPC in place, 0.
std::int64_t FreeBytes(const std::string& folder);

// The system's text for an errno, as "No space left on device".
std::string ErrorText(int error);

// True for the errors a full disk or quota gives.
bool IsNoSpace(int error);

// For tests: from now on, writes to files whose path ends with pathEnding (empty: every file)
// fail with error once afterBytes bytes have gone to such files; the write that crosses the
// mark puts what fits and then fails. Undone when the object goes.
class ScopedWriteFault {
public:
    ScopedWriteFault(std::string pathEnding, std::int64_t afterBytes, int error);
    ~ScopedWriteFault();
    // Writes succeed again from now on, as when room was made on a full disk.
    void Lift();
    ScopedWriteFault(const ScopedWriteFault&) = delete;
    ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;
};

// For tests: from now on, the size of every write to files whose path ends with pathEnding is
// kept, in order. Undone when the object goes.
class ScopedWriteRecorder {
public:
    explicit ScopedWriteRecorder(std::string pathEnding);
    ~ScopedWriteRecorder();
    std::vector<std::size_t> Sizes() const;
    ScopedWriteRecorder(const ScopedWriteRecorder&) = delete;
    ScopedWriteRecorder& operator=(const ScopedWriteRecorder&) = delete;
};

}  // namespace varnock::download

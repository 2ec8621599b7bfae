/*
 * Implements the program's write path. WriteAllBytes loops writev over one or two buffers until
 * every byte is written, SyncFile and SyncFolder wrap fsync, and WriteFileAtomically builds on
 * them: write a sibling ".tmp", sync it, rename it over the target, then sync the folder. A test
 * hook can cut writes short after a byte budget and make FreeBytes report zero, and a second hook
 * records write sizes. Both hooks share g_faultMutex, match a descriptor by its path read from
 * /proc/self/fd, and are installed and removed by the scoped classes.
 */
#include "download/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "download/OwnFiles.h"

namespace varnock::download {

namespace {

// left is the byte budget still allowed to matching paths; once it reaches 0, every later matching
// write fails with error until the fault is lifted.
struct WriteFault {
    std::string pathEnding;
    std::int64_t left = 0;
    int error = 0;
};

std::mutex g_faultMutex;
std::optional<WriteFault> g_fault;
// Lets each write skip the mutex and the readlink while no fault is installed; it is changed only
// under g_faultMutex, together with g_fault.
std::atomic<bool> g_faultSet{false};

// readlink does not add a terminating zero, so the text is built from the returned length; on
// failure the empty path matches only an empty pathEnding.
std::string PathOf(int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// How many of size bytes the fault lets through to fd; sets error when it cuts.
std::size_t FaultAllows(int fd, std::size_t size, int& error) {
    if (!g_faultSet.load()) {
        return size;
    }
    std::lock_guard lock(g_faultMutex);
    if (!g_fault || !PathOf(fd).ends_with(g_fault->pathEnding)) {
        return size;
    }
    // Example: left 100, a 40-byte write passes and leaves 60; then an 80-byte write gets 60 and
    // the error; the next call gets 0 and the error.
    if (g_fault->left >= static_cast<std::int64_t>(size)) {
        g_fault->left -= static_cast<std::int64_t>(size);
        return size;
    }
    const auto allowed = static_cast<std::size_t>(g_fault->left);
    g_fault->left = 0;
    error = g_fault->error;
    return allowed;
}

struct WriteRecord {
    std::string pathEnding;
    std::vector<std::size_t> sizes;
};

std::optional<WriteRecord> g_record;
std::atomic<bool> g_recordSet{false};

// One entry per WriteAllBytes call, holding the total asked for, however many writev calls it
// takes.
void Record(int fd, std::size_t size) {
    if (!g_recordSet.load()) {
        return;
    }
    std::lock_guard lock(g_faultMutex);
    if (g_record && PathOf(fd).ends_with(g_record->pathEnding)) {
        g_record->sizes.push_back(size);
    }
}

}  // namespace

int WriteAllBytes(int fd, std::string_view bytes) {
    return WriteAllBytes(fd, bytes, {});
}

int WriteAllBytes(int fd, std::string_view first, std::string_view second) {
    Record(fd, first.size() + second.size());
    while (!first.empty() || !second.empty()) {
        int injected = 0;
        // Each pass asks the hook about the whole remainder; after a partial allowance, the next
        // pass gets 0 and returns the injected error.
        const std::size_t allowed = FaultAllows(fd, first.size() + second.size(), injected);
        if (allowed == 0 && injected != 0) {
            return injected;
        }
        // The allowance is split over the two buffers: first 10, second 20, allowed 15 gives 10
        // from first and 5 from second.
        const std::size_t fromFirst = std::min(first.size(), allowed);
        iovec parts[2];
        int count = 0;
        if (fromFirst > 0) {
            parts[count++] = {const_cast<char*>(first.data()), fromFirst};
        }
        if (allowed > fromFirst) {
            parts[count++] = {const_cast<char*>(second.data()), allowed - fromFirst};
        }
        const ssize_t put = ::writev(fd, parts, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return errno;
        }
        // A write of zero bytes with bytes left would loop forever, so it is reported as EIO.
        if (put == 0) {
            return EIO;
        }
        const auto done = static_cast<std::size_t>(put);
        // A writev may stop partway, so the bytes done are taken from first before second.
        const std::size_t doneFirst = std::min(done, first.size());
        first.remove_prefix(doneFirst);
        second.remove_prefix(done - doneFirst);
    }
    return 0;
}

int SyncFile(int fd) {
    return ::fsync(fd) == 0 ? 0 : errno;
}

int SyncFolder(const std::string& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = SyncFile(fd);
    ::close(fd);
    return error;
}

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

int WriteFileAtomically(const std::string& path, std::string_view bytes, int mode) {
    const std::string temporary = path + ".tmp";
    // Made afresh: a link left at the temporary name is never written through.
    const int fd = CreateOwnFile(temporary);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
        error = errno;
    }
    if (error == 0) {
        error = WriteAllBytes(fd, bytes);
    }
    if (error == 0) {
        error = SyncFile(fd);
    }
    // A close failure after good writes still fails the replacement, so a possibly incomplete file
    // is never renamed in.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    // On any failure the target is untouched and the temporary file is removed.
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename is done; a folder that cannot be synced does not undo it.
    (void)SyncFolder(FolderOf(path));
    return 0;
}

std::int64_t FreeBytes(const std::string& folder) {
    if (g_faultSet.load()) {
        std::lock_guard lock(g_faultMutex);
        // A spent no-space budget reads as a full disk, so code that checks for room sees the same
        // state the failing writes give.
        if (g_fault && IsNoSpace(g_fault->error) && g_fault->left == 0) {
            return 0;
        }
    }
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return -1;
    }
    // f_bavail counts the blocks open to unprivileged users, times the fragment size.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

std::string ErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r, which returns its text.
    return ::strerror_r(error, buffer, sizeof buffer);
}

bool IsNoSpace(int error) {
    return error == ENOSPC || error == EDQUOT;
}

ScopedWriteFault::ScopedWriteFault(std::string pathEnding, std::int64_t afterBytes, int error) {
    std::lock_guard lock(g_faultMutex);
    // Replaces any fault already installed; only one is in force at a time.
    g_fault = WriteFault{std::move(pathEnding), afterBytes, error};
    g_faultSet = true;
}

ScopedWriteFault::~ScopedWriteFault() {
    Lift();
}

void ScopedWriteFault::Lift() {
    std::lock_guard lock(g_faultMutex);
    g_fault.reset();
    g_faultSet = false;
}

ScopedWriteRecorder::ScopedWriteRecorder(std::string pathEnding) {
    std::lock_guard lock(g_faultMutex);
    g_record = WriteRecord{std::move(pathEnding), {}};
    g_recordSet = true;
}

ScopedWriteRecorder::~ScopedWriteRecorder() {
    std::lock_guard lock(g_faultMutex);
    g_record.reset();
    g_recordSet = false;
}

std::vector<std::size_t> ScopedWriteRecorder::Sizes() const {
    std::lock_guard lock(g_faultMutex);
    return g_record ? g_record->sizes : std::vector<std::size_t>{};
}

}  // namespace varnock::download

/*
 * Opens the program's own files only as regular files reached without a symbolic link, and logs
 * each unusable path once. ProblemOf decides from a failed open's error or from fstat on the
 * opened descriptor whether the entry can serve. Report and Usable share a mutex-guarded set of
 * reported paths: Report logs a path only when it is newly added, and a later successful open or a
 * missing file removes it, so a path that goes bad again is logged again. Lock files are opened
 * without this check or report.
 */
#include "download/OwnFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "datautil/Encoding.h"
#include "windowport/WindowPort.h"

namespace varnock::download {

namespace {

// Guards g_reported, which reading, appending and reporting threads all touch.
std::mutex g_reportedMutex;
std::set<std::string, std::less<>> g_reported;

// Why the entry at path, opened or not, cannot serve; empty when it is a regular file.
std::string ProblemOf(int fd, int openError) {
    if (fd < 0) {
        // O_NOFOLLOW gives ELOOP for a link at the end of the path.
        if (openError == ELOOP) {
            return "是符号链接";
        }
        return openError == EISDIR ? "是文件夹" : std::strerror(openError);
    }
    // Checking the descriptor rather than the path again judges the very entry that was opened,
    // even if the path changes meanwhile.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::strerror(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return "是文件夹";
    }
    // A pipe or socket gets here too, opened without waiting thanks to O_NONBLOCK.
    return S_ISREG(info.st_mode) ? std::string() : "不是普通文件";
}

void Report(const std::string& path, const std::string& problemUtf8) {
    {
        std::lock_guard lock(g_reportedMutex);
        // A failed insert means the path was already logged and has not been usable since.
        if (!g_reported.insert(path).second) {
            return;
        }
    }
    // Logging happens after the lock is released, so the log call never runs under
    // g_reportedMutex.
    windowport::AppendLog(
        datautil::TextFromUtf8("文件无法使用，已忽略：" + path + "（" + problemUtf8 + "）"));
}

void Usable(const std::string& path) {
    std::lock_guard lock(g_reportedMutex);
    if (const auto found = g_reported.find(path); found != g_reported.end()) {
        g_reported.erase(found);
    }
}

// O_NONBLOCK: opening a pipe left in a file's place must not wait for a writer.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

}  // namespace

OwnFileRead ReadOwnFile(const std::string& path, std::string& text) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
    // Saved at once, since later calls may overwrite errno.
    const int openError = errno;
    if (fd < 0 && openError == ENOENT) {
        Usable(path);
        return OwnFileRead::Missing;
    }
    if (const std::string problem = ProblemOf(fd, openError); !problem.empty()) {
        if (fd >= 0) {
            ::close(fd);
        }
        Report(path, problem);
        return OwnFileRead::Unusable;
    }
    // Read in 16 KiB blocks until end of file; an interrupted read is retried.
    char block[16384];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int readError = errno;
            ::close(fd);
            // A read error discards the partial text, so callers never see half a file.
            text.clear();
            Report(path, std::strerror(readError));
            return OwnFileRead::Unusable;
        }
        if (got == 0) {
            break;
        }
        text.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    Usable(path);
    return OwnFileRead::Read;
}

int CreateOwnFile(const std::string& path) {
    // A link is removed, not followed; a folder stays and the open below fails.
    ::unlink(path.c_str());
    // O_EXCL fails if any entry reappears between the unlink and the open, instead of writing
    // through it.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0644);
}

int OpenOwnFileForAppend(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | kOpenFlags, 0644);
    const int openError = errno;
    if (const std::string problem = ProblemOf(fd, openError); !problem.empty()) {
        int error = openError;
        if (fd >= 0) {
            ::close(fd);
            // Opened but not a regular file: reported as EINVAL, not as the open's error.
            error = EINVAL;
        }
        Report(path, problem);
        // Set after Report and close, which may change errno.
        errno = error;
        return -1;
    }
    Usable(path);
    return fd;
}

int OpenOwnLockFile(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0644);
}

}  // namespace varnock::download

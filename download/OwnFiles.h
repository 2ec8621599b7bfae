#pragma once

#include <string>

namespace varnock::download {

// The program's own files (an uploader's archive, config.ini, the state and history files) are
// opened only as regular files and never through a symbolic link, so a folder, a pipe or a link
// standing in their place can neither abort the program nor lead it out of the data folder. An
// unusable one is reported in the log, once for as long as it stays unusable, and the caller goes
// on without it. Paths are UTF-8.
//
// Threading: any thread.

enum class OwnFileRead {
    Read,      // text holds the whole file
    Missing,   // nothing is there: an empty file for every caller
    Unusable,  // something else is there, or it cannot be read; reported
};

OwnFileRead ReadOwnFile(const std::string& path, std::string& text);

// A fresh empty file at path for writing (a temporary file to be renamed into place): whatever
// entry a crash or someone else left there is removed first, and the new file is created
// exclusively, so the bytes can only land in this folder. A descriptor, or -1 with errno set.
int CreateOwnFile(const std::string& path);

// path opened to append to, created when missing; -1 with errno set (ELOOP for a link, EISDIR
// for a folder, EINVAL for anything else that is not a regular file), which is reported.
int OpenOwnFileForAppend(const std::string& path);

// A lock file: opened (created when missing) read and write, never through a link; -1 with
// errno set.
int OpenOwnLockFile(const std::string& path);

}  // namespace varnock::download

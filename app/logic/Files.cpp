/*
 * Locates and prepares the program's folders and files on disk. It makes and checks directories,
 * builds the one history line and replaces the history file atomically. It also finds the data
 * folder and the settings file under the XDG variables or HOME.
 */
#include "app/logic/Files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "download/DurableFile.h"

namespace varnock::app {

namespace fs = std::filesystem;

bool EnsureDirectory(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    std::error_code error;
    const fs::path directory{std::string(path)};
    // The error is ignored, and success is judged by whether a directory is there afterwards, so
    // one that already existed counts.
    fs::create_directories(directory, error);
    return fs::is_directory(directory, error);
}

bool FileExists(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    std::error_code error;
    return fs::exists(fs::path{std::string(path)}, error) && !error;
}

std::string HistoryLine(std::string_view uid, std::string_view author, const CivilTime& when) {
    std::string line(uid);
    line.append(":").append(author).append("   ").append(HistoryTimeText(when)).append("\r\n");
    return line;
}

bool WriteHistoryFile(std::string_view dataDir, std::string_view line, int* error) {
    std::string folder(dataDir);
    if (folder.empty() || folder.back() != '/') {
        folder.push_back('/');
    }
    // A nonzero result is the errno of the failed write; error is left untouched on success.
    const int cause = download::WriteFileAtomically(folder + "history.txt", line);
    if (cause != 0 && error != nullptr) {
        *error = cause;
    }
    return cause == 0;
}

std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/') {
        path.push_back('/');
    }
    return path;
}

bool IsWritableFolder(const std::string& path) {
    // Execute permission is asked for along with write, because creating entries in a folder needs
    // both.
    return EnsureDirectory(path) && access(path.c_str(), W_OK | X_OK) == 0;
}

std::string UserDataFolder() {
    // A relative XDG_DATA_HOME is ignored, as the XDG rules require. With HOME unset or empty, the
    // path becomes relative to the working folder.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return WithSlash(xdg) + "varnock/";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/share/varnock/";
}

std::string UserConfigFile() {
    std::string file;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        file = WithSlash(xdg) + "varnock/varnock.conf";
    } else {
        const char* home = std::getenv("HOME");
        file = std::string(home != nullptr && home[0] != '\0' ? home : ".") +
               "/.config/varnock/varnock.conf";
    }
    const std::string older = UserDataFolder() + "varnock.conf";
    // The older location is used only while the new file is absent and the old one is present;
    // once the new file exists, it wins.
    return !FileExists(file) && FileExists(older) ? older : file;
}

}  // namespace varnock::app

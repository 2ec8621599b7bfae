#pragma once

#include <string>
#include <string_view>

#include "app/logic/TimeText.h"

namespace varnock::app {

// Paths here are UTF-8 (the file system's side).

// Makes every directory along path exist; true when path is a directory afterwards. A trailing
// "/" is allowed and changes nothing.
bool EnsureDirectory(std::string_view path);

// True when a file or folder exists at path; false for any failure to tell.
bool FileExists(std::string_view path);

// path with exactly one trailing "/" added when it has none.
std::string WithSlash(std::string path);
// Makes the folder exist and tells whether this process may write in it.
bool IsWritableFolder(const std::string& path);
// The user's data folder, where data goes unless a portable install or the settings say
// otherwise: $XDG_DATA_HOME/varnock/, else ~/.local/share/varnock/. The window and headless runs
// share it.
std::string UserDataFolder();
// The user's settings file: $XDG_CONFIG_HOME/varnock/varnock.conf, else
// ~/.config/varnock/varnock.conf; but varnock.conf in UserDataFolder() while only that one
// exists, where older versions kept it.
std::string UserConfigFile();

// The one line of the history file, program text:
// uid ":" author "   " look-up time CR LF.
std::string HistoryLine(std::string_view uid, std::string_view author, const CivilTime& when);

// Replaces dataDir/history.txt with line, through a temporary file renamed into place, so that
// a reader never sees half a line and a crash leaves the old line. False when it could not be
// written; error, when given, then holds the errno.
bool WriteHistoryFile(std::string_view dataDir, std::string_view line, int* error = nullptr);

}  // namespace varnock::app

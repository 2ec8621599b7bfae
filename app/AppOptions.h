#pragma once

#include <QStringList>

#include <optional>
#include <string>
#include <vector>

#include "app/logic/Settings.h"

namespace varnock::app {

// What start-up learns before the window exists.
struct StartupOptions {
    AppSettings settings;
    // Where the settings came from: the settings dialog edits that file.
    SettingsSource source;
    // Lines for the log once the window is there (program text): which data folder and which
    // settings file are used, what in the file was not, and whether a site is configured.
    std::vector<std::string> log;
};

// Reads the command line and the settings file. Returns an exit status when the program should
// end now, after printing help, the version or a one-line error (status 2); nothing when it
// should run. A wrong line in the settings file does not end it: the log names it. runDir is
// the program's folder, UTF-8.
std::optional<int> ReadStartupOptions(const QStringList& arguments, const std::string& runDir,
                                      StartupOptions& options);

}  // namespace varnock::app

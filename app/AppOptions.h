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
    // Lines for the log once the window is there (program text): which data folder is used and
    // whether a site is configured.
    std::vector<std::string> log;
};

// Reads the command line (and the settings file in the data folder beneath it). Returns an exit
// status when the program should end now, after printing help, the version or a one-line error
// (status 2); nothing when it should run. runDir is the program's folder, UTF-8.
std::optional<int> ReadStartupOptions(const QStringList& arguments, const std::string& runDir,
                                      StartupOptions& options);

}  // namespace varnock::app

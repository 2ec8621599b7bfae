#pragma once

#include <string>
#include <vector>

#include "app/logic/Filters.h"
#include "app/logic/Settings.h"

namespace varnock::app::headless {

// What a run without a window is asked to do.
struct HeadlessOptions {
    AppSettings settings;
    // The uploader of this run; the one, or each in turn, of uids and the known ones.
    std::string uid;
    // Every --uid in the order given, each once.
    std::vector<std::string> uids;
    // --all-known: also every uploader of the data folder's config.ini.
    bool allKnown = false;
    int firstPage = 1;
    int lastPage = 0;  // 0: every page
    int quality = 80;
    int jobs = 3;
    FilterRules rules;  // skipMarked is --skip-downloaded
    bool dryRun = false;
    bool dryRunFull = false;  // --dry-run=full: the selected rows' addresses are asked too
    bool newOnly = false;     // only what the archive does not hold, newest first
    bool quiet = false;
};

// True when the command line asks for a run without a window (--uid or --all-known is given).
bool WantsHeadless(const std::vector<std::string>& arguments);

// Reads the options after the program name, then the settings file the window uses (the command
// line wins; LoadSettings chooses the file and the data folder). runDir is the program's folder,
// UTF-8. Returns "" or a one-line message.
std::string ReadHeadlessOptions(const std::vector<std::string>& arguments,
                                const std::string& runDir, HeadlessOptions& options);

}  // namespace varnock::app::headless

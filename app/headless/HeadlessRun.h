#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/headless/Interruption.h"

namespace varnock::app::headless {

// Exit statuses of a run without a window.
inline constexpr int kExitAllOnDisk = 0;
inline constexpr int kExitSomeFailed = 1;
inline constexpr int kExitBadUse = 2;
// Nothing could be listed: the site could not be reached, refused, or gave no readable answer.
inline constexpr int kExitSiteUnavailable = 3;
// 128 and the signal: SIGINT, SIGTERM, SIGHUP.
inline constexpr int kExitInterrupted = 130;
inline constexpr int kExitTerminated = 143;
inline constexpr int kExitHangUp = 129;

// The status of a run over several uploaders: the highest of theirs, or the first signal's,
// which ends the run at once.
int WorstExitStatus(const std::vector<int>& statuses);

// Where a run writes and what may stop it. The program passes its standard streams and lets
// SIGINT set `interrupt`; tests pass files and a flag of their own.
struct HeadlessIo {
    std::FILE* out = stdout;  // --dry-run's rows
    std::FILE* err = stderr;  // the log, progress and errors
    bool liveLine = false;    // a summary line rewritten in place (err is a terminal)
    // Raised by SIGINT, SIGTERM or SIGHUP; the exit status follows its signal (130 without).
    const Interruption* interrupt = nullptr;
};

// Lists the uploader's pages and downloads the selected videos with the engine the window uses,
// without a window: rows, filters and file names as the window has them. Several uploaders
// (--uid more than once, --all-known) run one after another with the same options, each with a
// summary line, then the total; the status is the worst of theirs. arguments are the
// command line after the program name; runDir the program's folder, UTF-8. Returns an exit
// status above. Installs its own window port for the run and removes it before returning.
int RunHeadless(const std::vector<std::string>& arguments, const std::string& runDir,
                const HeadlessIo& io);

// The program's entry: RunHeadless on the standard streams, SIGINT, SIGTERM and SIGHUP stopping
// the run cleanly.
int RunHeadlessMain(int argc, char** argv, const std::string& runDir);

}  // namespace varnock::app::headless

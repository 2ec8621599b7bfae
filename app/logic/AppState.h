#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace varnock::app {

// The process-wide settings the window shares with the download engine. One instance, made at
// start-up before the window and passed to whoever needs it.
//
// Threading: the window thread writes; the download dispatcher reads threadCount at every row
// (one whole 32-bit value, changed at any time) and currentUid and userRecordSaved, which the
// window changes only in the parse handler, whose button is inert during a run.
struct AppState {
    // The data folder, UTF-8 with a trailing "/": history.txt, config.ini, the uploader folders.
    std::string dataDir;
    std::atomic<std::int32_t> threadCount{8};
    std::atomic<std::int32_t> quality{64};
    std::string currentUid;
    std::atomic<bool> userRecordSaved{false};
};

}  // namespace varnock::app

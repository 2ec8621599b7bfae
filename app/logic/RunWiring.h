#pragma once

#include <chrono>
#include <cstdint>

#include "app/logic/Settings.h"
#include "download/DownloadRun.h"
#include "siteapi/VideoApi.h"

namespace varnock::app {

// What a download run takes from the program's settings and from the site: filled the same way
// for the window and for a headless run.

// The pauses and limits of a download run; tests shorten them so that retries do not take
// seconds.
struct RunPacing {
    std::chrono::milliseconds retryPause{1000};
    std::chrono::milliseconds postPause{50};
    int stallSeconds = 60;
    std::int64_t minSpeedBps = 1000;
    int minSpeedWindowSeconds = 60;
    // A listed address older than this is asked for again before a download uses it.
    int addressMaxAgeS = 1200;
};

// What a download run keeps beyond the first part's video file.
struct ArchiveChoices {
    bool allParts = false;
    bool writeInfo = false;
    bool writeCover = false;
    bool publishTime = false;
};

RunPacing PacingOf(const AppSettings& settings);
ArchiveChoices ArchiveOf(const AppSettings& settings);

void ApplyRunChoices(download::RunSettings& run, const RunPacing& pacing,
                     const ArchiveChoices& archive);

// The site's side of a run: its pacer (a refusal while listing or downloading holds the run
// back too), fresh play addresses and part lists at quality (or the row's own).
void ApplySiteSources(download::RunSettings& run, const siteapi::VideoApi& api, int quality);

}  // namespace varnock::app

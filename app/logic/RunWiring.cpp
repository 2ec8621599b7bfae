/*
 * Copies the program's settings and the site client into a download run's RunSettings, so the
 * window and a headless run wire a run the same way. PacingOf and ArchiveOf pick out the settings;
 * ApplyRunChoices and ApplySiteSources write them into the run.
 */
#include "app/logic/RunWiring.h"

#include "app/logic/FreshAddress.h"

namespace varnock::app {

RunPacing PacingOf(const AppSettings& settings) {
    // retryPause and postPause are not among the settings, so they keep RunPacing's defaults of
    // 1000 ms and 50 ms.
    RunPacing pacing;
    pacing.stallSeconds = settings.stallSeconds;
    pacing.minSpeedBps = settings.minSpeedBps;
    pacing.minSpeedWindowSeconds = settings.minSpeedWindowSeconds;
    pacing.addressMaxAgeS = settings.addressMaxAgeS;
    return pacing;
}

ArchiveChoices ArchiveOf(const AppSettings& settings) {
    return {settings.allParts, settings.writeInfo, settings.writeCover, settings.publishTime};
}

void ApplyRunChoices(download::RunSettings& run, const RunPacing& pacing,
                     const ArchiveChoices& archive) {
    run.retryPause = pacing.retryPause;
    run.postPause = pacing.postPause;
    run.stallSeconds = pacing.stallSeconds;
    run.minSpeedBps = pacing.minSpeedBps;
    run.minSpeedWindowSeconds = pacing.minSpeedWindowSeconds;
    run.addressMaxAge = std::chrono::seconds(pacing.addressMaxAgeS);
    run.allParts = archive.allParts;
    run.writeInfo = archive.writeInfo;
    run.writeCover = archive.writeCover;
    run.publishTime = archive.publishTime;
}

void ApplySiteSources(download::RunSettings& run, const siteapi::VideoApi& api, int quality) {
    run.pacer = api.Pacer();
    // The same quality serves as the fallback for fresh addresses and as the quality resolveRow
    // asks at.
    run.fetchAddress = FreshAddressSource(api, quality);
    run.fetchParts = PartListSource(api);
    run.resolveRow = ResolveRowSource(api, quality);
}

}  // namespace varnock::app

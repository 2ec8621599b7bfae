#include "http/TransportSettings.h"

#include <mutex>

namespace varnock::http {

namespace {

std::mutex g_settingsMutex;
TransportSettings g_settings;

}  // namespace

void InstallTransportSettings(const TransportSettings& settings) {
    std::lock_guard lock(g_settingsMutex);
    g_settings = settings;
}

TransportSettings InstalledTransportSettings() {
    std::lock_guard lock(g_settingsMutex);
    return g_settings;
}

}  // namespace varnock::http

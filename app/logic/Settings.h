#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "siteapi/SiteSettings.h"

namespace varnock::app {

// Settings that come from outside the window: the command line and the optional settings file
// in the data folder, which take the same keys; the command line wins.
struct AppSettings {
    siteapi::SiteSettings site;
    std::string dataDir;  // UTF-8; empty: the run directory's data folder
    // A download slower than minSpeedBps on average over the last minSpeedWindowSeconds fails
    // its attempt (0: no minimum), so that a drip cannot hold a run forever.
    std::int64_t minSpeedBps = 1000;
    int minSpeedWindowSeconds = 60;
};

// The settings file's name inside the data folder.
inline constexpr std::string_view kSettingsFileName = "varnock.conf";

// The keys, as the command line spells them after "--".
inline constexpr std::string_view kKeyApiHost = "api-host";
inline constexpr std::string_view kKeyWebOrigin = "web-origin";
inline constexpr std::string_view kKeyDataDir = "data-dir";
inline constexpr std::string_view kKeyCaFile = "ca-file";
inline constexpr std::string_view kKeyInsecureTls = "insecure-tls";
inline constexpr std::string_view kKeyListParallel = "list-parallel";
inline constexpr int kMaxListParallel = 64;
// Milliseconds between the starts of two API requests (0: none, right for the demo site).
inline constexpr std::string_view kKeyRequestGap = "request-gap-ms";
inline constexpr int kMaxRequestGapMs = 60000;
inline constexpr std::string_view kKeyMinSpeed = "min-speed-bps";
inline constexpr std::string_view kKeyMinSpeedWindow = "min-speed-window-s";
inline constexpr int kMaxMinSpeedWindowSeconds = 3600;

using SettingValues = std::map<std::string, std::string, std::less<>>;

// Sets one key; returns "" or a one-line message naming the key and what it wants.
std::string ApplySetting(AppSettings& settings, std::string_view key, std::string_view value);

// Reads "key = value" lines ("#" starts a comment line, blank lines are skipped). A missing file
// gives no values and no error; an unknown key or a line without "=" gives a one-line error.
SettingValues ReadSettingsFile(const std::string& path, std::string& error);

}  // namespace varnock::app

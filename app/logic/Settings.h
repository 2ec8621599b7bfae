#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "siteapi/SiteSettings.h"

namespace varnock::app {

// Settings that come from outside the window: the command line and the settings file, which
// take the same keys; the command line wins for the run it starts.
struct AppSettings {
    siteapi::SiteSettings site;
    std::string dataDir;  // UTF-8 with a trailing "/"
    // Seconds without a byte before a transfer gives up its attempt.
    int stallSeconds = 60;
    // How old a listed row's play address may grow before a download asks for a fresh one.
    int addressMaxAgeS = 1200;
    // The window's quality code and thread count on a first start; the remembered ones win later.
    int defaultQuality = 64;
    int defaultThreads = 8;
    // A download slower than minSpeedBps on average over the last minSpeedWindowSeconds fails
    // its attempt (0: no minimum), so that a drip cannot hold a run forever.
    std::int64_t minSpeedBps = 1000;
    int minSpeedWindowSeconds = 60;
    // Every part of a multi-part video, each its own file (else the first part only).
    bool allParts = false;
    // Beside each video its info file (.info.json) and its cover picture (.jpg).
    bool writeInfo = false;
    bool writeCover = false;
    // The video file's time is its publish time.
    bool publishTime = false;
};

// The settings file's name.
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
inline constexpr std::string_view kKeyStallLimit = "stall-timeout-s";
inline constexpr int kMinStallSeconds = 5;
inline constexpr int kMaxStallSeconds = 3600;
inline constexpr std::string_view kKeyAddressMaxAge = "address-max-age-s";
inline constexpr int kMinAddressAgeS = 60;
inline constexpr int kMaxAddressAgeS = 86400;
inline constexpr std::string_view kKeyMinSpeed = "min-speed-bps";
inline constexpr std::string_view kKeyMinSpeedWindow = "min-speed-window-s";
inline constexpr int kMaxMinSpeedWindowSeconds = 3600;
inline constexpr std::string_view kKeyDefaultQuality = "default-quality";
inline constexpr std::string_view kKeyDefaultThreads = "default-threads";
inline constexpr std::string_view kKeyAllParts = "all-parts";
inline constexpr std::string_view kKeyWriteInfo = "write-info";
inline constexpr std::string_view kKeyWriteCover = "write-cover";
inline constexpr std::string_view kKeyMtime = "mtime";

// Every key, in the order a new settings file lists them.
inline constexpr std::array<std::string_view, 17> kSettingKeys = {
    kKeyApiHost,        kKeyWebOrigin,      kKeyCaFile,         kKeyInsecureTls,   kKeyDataDir,
    kKeyRequestGap,     kKeyListParallel,   kKeyStallLimit,     kKeyAddressMaxAge, kKeyMinSpeed,
    kKeyMinSpeedWindow, kKeyDefaultQuality, kKeyDefaultThreads, kKeyAllParts,      kKeyWriteInfo,
    kKeyWriteCover,     kKeyMtime};

// The keys that are true or false: on the command line a switch without a value.
inline constexpr std::array<std::string_view, 5> kSwitchKeys = {
    kKeyInsecureTls, kKeyAllParts, kKeyWriteInfo, kKeyWriteCover, kKeyMtime};

using SettingValues = std::map<std::string, std::string, std::less<>>;

bool IsSettingKey(std::string_view key);
bool IsSwitchKey(std::string_view key);

// Sets one key; returns "" or a one-line message naming the key and what it wants.
std::string ApplySetting(AppSettings& settings, std::string_view key, std::string_view value);

// Reads "key = value" lines ("#" starts a comment line, blank lines are skipped; a key given
// twice keeps its last value). A missing file gives no values. A line without "=" or with an
// unknown key is passed over and named in problems, one line each.
SettingValues ReadSettingsFile(const std::string& path, std::vector<std::string>& problems);

// Writes values into the settings file at path: a key's line is rewritten in place, a key
// without a value loses its line, new keys go at the end; comments, blank lines, unknown keys
// and lines that do not parse stay as they were. Through a temporary file beside it that is
// flushed to disk and renamed over the old one, so that a crash leaves the old file or the new
// one. A symbolic link is followed and kept. Returns "" or a one-line message.
std::string WriteSettingsFile(const std::string& path, const SettingValues& values);

// Where start-up found its settings, for the log, the dialog and the about box.
struct SettingsSource {
    std::string file;  // the settings file read, and written by the dialog (UTF-8)
    bool fileExists = false;
    SettingValues fileValues;   // as the file has them
    SettingValues commandLine;  // keys the command line gave: they win for this run
    // One line each, UTF-8: lines of the file without "=" or with a key this version does not
    // know (a later version's, or a typo); the dialog keeps them as they are.
    std::vector<std::string> ignored;
    // One line each, UTF-8: values of the file that are wrong, and so not used.
    std::vector<std::string> problems;
};

// Lays fileValues, then commandLine, over settings; data-dir is left out (its choice is
// LoadSettings'). The web origin defaults to https:// and the API host. A wrong value of the file
// is named in problems (prefixed with file) and skipped; a wrong value of the command line is
// returned as a one-line message.
std::string MergeSettings(const SettingValues& fileValues, const SettingValues& commandLine,
                          const std::string& file, AppSettings& settings,
                          std::vector<std::string>& problems);

// Chooses the data folder and the settings file, reads the file and lays the command line over
// it. The settings file is varnock.conf in the data folder the command line names; else in the
// data/ folder beside the program when that folder already exists and can be written (a
// portable install); else the user's (UserConfigFile). The data folder is the command line's,
// else the file's data-dir (an absolute path), else data/ of a portable install, else the
// user's data location. Returns "" or a one-line message when the command line is wrong or no
// data folder can be written; the file's lines that were not used are only named in
// source.ignored and source.problems.
std::string LoadSettings(const SettingValues& commandLine, const std::string& runDir,
                         AppSettings& settings, SettingsSource& source);

}  // namespace varnock::app

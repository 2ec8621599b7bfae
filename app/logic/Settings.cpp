#include "app/logic/Settings.h"

#include <fstream>

#include "app/logic/NumberText.h"

namespace varnock::app {

namespace {

bool IsKnownKey(std::string_view key) {
    return key == kKeyApiHost || key == kKeyWebOrigin || key == kKeyDataDir || key == kKeyCaFile ||
           key == kKeyInsecureTls || key == kKeyListParallel || key == kKeyRequestGap ||
           key == kKeyMinSpeed || key == kKeyMinSpeedWindow;
}

}  // namespace

std::string ApplySetting(AppSettings& settings, std::string_view key, std::string_view value) {
    const std::string prefix = "--" + std::string(key) + ": ";
    if (key == kKeyApiHost) {
        if (value.empty() || value.find_first_of("/ \t") != std::string_view::npos) {
            return prefix + "wants host or host:port, without scheme or path";
        }
        settings.site.apiHost.assign(value);
    } else if (key == kKeyWebOrigin) {
        const bool schemeOk = value.starts_with("http://") || value.starts_with("https://");
        const std::string_view rest =
            schemeOk ? value.substr(value.find("://") + 3) : std::string_view{};
        if (rest.empty() || rest.find('/') != std::string_view::npos) {
            return prefix + "wants scheme://host[:port] with no path";
        }
        settings.site.webOrigin.assign(value);
    } else if (key == kKeyDataDir) {
        if (value.empty()) {
            return prefix + "wants a folder";
        }
        settings.dataDir.assign(value);
    } else if (key == kKeyCaFile) {
        if (value.empty() || !std::ifstream(std::string(value)).good()) {
            return prefix + "wants a readable PEM file";
        }
        settings.site.transport.caFile.assign(value);
    } else if (key == kKeyInsecureTls) {
        if (value == "1" || value == "true" || value == "yes" || value == "on") {
            settings.site.transport.insecureTls = true;
        } else if (value == "0" || value == "false" || value == "no" || value == "off") {
            settings.site.transport.insecureTls = false;
        } else {
            return prefix + "wants true or false";
        }
    } else if (key == kKeyListParallel || key == kKeyRequestGap) {
        const bool parallel = key == kKeyListParallel;
        const int lowest = parallel ? 1 : 0;
        const int highest = parallel ? kMaxListParallel : kMaxRequestGapMs;
        const std::string_view digits = TrimBlanks(value);
        const bool allDigits =
            !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        const int n = ReadInteger<int>(digits);
        if (!allDigits || n < lowest || n > highest) {
            return prefix + "wants a whole number from " + std::to_string(lowest) + " to " +
                   std::to_string(highest);
        }
        (parallel ? settings.site.pageParallelism : settings.site.pacing.minRequestGapMs) = n;
    } else if (key == kKeyMinSpeed || key == kKeyMinSpeedWindow) {
        const bool window = key == kKeyMinSpeedWindow;
        const std::string_view digits = TrimBlanks(value);
        const bool allDigits = !digits.empty() && digits.size() <= 12 &&
                               digits.find_first_not_of("0123456789") == std::string_view::npos;
        const auto n = allDigits ? ReadInteger<std::int64_t>(digits) : -1;
        if (window && (n < 1 || n > kMaxMinSpeedWindowSeconds)) {
            return prefix + "wants a whole number of seconds from 1 to " +
                   std::to_string(kMaxMinSpeedWindowSeconds);
        }
        if (!window && n < 0) {
            return prefix + "wants a whole number of bytes a second (0: no minimum)";
        }
        if (window) {
            settings.minSpeedWindowSeconds = static_cast<int>(n);
        } else {
            settings.minSpeedBps = n;
        }
    } else {
        return "unknown setting \"" + std::string(key) + "\"";
    }
    return {};
}

SettingValues ReadSettingsFile(const std::string& path, std::string& error) {
    SettingValues values;
    std::ifstream in(path);
    if (!in) {
        return values;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string_view text = TrimBlanks(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        const std::size_t equals = text.find('=');
        const std::string where = path + " line " + std::to_string(number) + ": ";
        if (equals == std::string_view::npos) {
            error = where + "wants key = value";
            return {};
        }
        const std::string key(TrimBlanks(text.substr(0, equals)));
        if (!IsKnownKey(key) || key == kKeyDataDir) {
            error = where + "unknown key \"" + key + "\"";
            return {};
        }
        values[key] = std::string(TrimBlanks(text.substr(equals + 1)));
    }
    return values;
}

}  // namespace varnock::app

/*
 * Reads, checks, merges and writes the program's key = value settings. ReadSettingsFile only sorts
 * lines into known keys and problems. ApplySetting is where each value is checked and stored.
 * MergeSettings uses it for the file's values and then the command line's, so a key given in both
 * places keeps the command line's value. LoadSettings first decides the data folder and which
 * settings file to read, then merges, and sets dataDir only after the merge succeeds.
 * WriteSettingsFile rewrites the file while keeping every line it does not own.
 */
#include "app/logic/Settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "app/logic/Files.h"
#include "app/logic/NumberText.h"
#include "download/DurableFile.h"

namespace varnock::app {

namespace fs = std::filesystem;

namespace {

// A whole number in [lowest, highest], nothing else around it but blanks; n is left alone
// when the text is anything else.
bool ReadBounded(std::string_view value, int lowest, int highest, int& n) {
    // Digits only, so a sign is refused here even though ReadInteger accepts one. An over-long
    // number saturates at the int limit and then fails the range check, so "99999999999" is
    // refused rather than wrapped.
    const std::string_view digits = TrimBlanks(value);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const int read = ReadInteger<int>(digits);
    if (read < lowest || read > highest) {
        return false;
    }
    n = read;
    return true;
}

std::string RangeMessage(const std::string& prefix, int lowest, int highest) {
    return prefix + "wants a whole number from " + std::to_string(lowest) + " to " +
           std::to_string(highest);
}

// The key of a "key = value" line, or "" for a comment, a blank line or a line without "=".
std::string LineKey(std::string_view line) {
    const std::string_view text = TrimBlanks(line);
    if (text.empty() || text.front() == '#') {
        return {};
    }
    // A line like "= x" gives an empty key, which is no setting key.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return {};
    }
    return std::string(TrimBlanks(text.substr(0, equals)));
}

}  // namespace

bool IsSettingKey(std::string_view key) {
    return std::find(kSettingKeys.begin(), kSettingKeys.end(), key) != kSettingKeys.end();
}

bool IsSwitchKey(std::string_view key) {
    return std::find(kSwitchKeys.begin(), kSwitchKeys.end(), key) != kSwitchKeys.end();
}

std::string ApplySetting(AppSettings& settings, std::string_view key, std::string_view value) {
    // Messages for a known key start with "--key: ", the command line's spelling, whether the
    // value came from the command line or from the file.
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
        // Only checks that the file opens now; its contents are not read here.
        if (value.empty() || !std::ifstream(std::string(value)).good()) {
            return prefix + "wants a readable PEM file";
        }
        settings.site.transport.caFile.assign(value);
    } else if (IsSwitchKey(key)) {
        // Only the five switch keys reach this branch, so the last alternative is mtime, which
        // sets publishTime.
        bool& on = key == kKeyInsecureTls  ? settings.site.transport.insecureTls
                   : key == kKeyAllParts   ? settings.allParts
                   : key == kKeyWriteInfo  ? settings.writeInfo
                   : key == kKeyWriteCover ? settings.writeCover
                                           : settings.publishTime;
        // Compared exactly, with no trimming or case folding: "True" and " on" are refused.
        if (value == "1" || value == "true" || value == "yes" || value == "on") {
            on = true;
        } else if (value == "0" || value == "false" || value == "no" || value == "off") {
            on = false;
        } else {
            return prefix + "wants true or false";
        }
    } else if (key == kKeyListParallel) {
        if (!ReadBounded(value, 1, kMaxListParallel, settings.site.pageParallelism)) {
            return RangeMessage(prefix, 1, kMaxListParallel);
        }
    } else if (key == kKeyRequestGap) {
        if (!ReadBounded(value, 0, kMaxRequestGapMs, settings.site.pacing.minRequestGapMs)) {
            return RangeMessage(prefix, 0, kMaxRequestGapMs);
        }
    } else if (key == kKeyStallLimit) {
        if (!ReadBounded(value, kMinStallSeconds, kMaxStallSeconds, settings.stallSeconds)) {
            return RangeMessage(prefix, kMinStallSeconds, kMaxStallSeconds);
        }
    } else if (key == kKeyAddressMaxAge) {
        if (!ReadBounded(value, kMinAddressAgeS, kMaxAddressAgeS, settings.addressMaxAgeS)) {
            return RangeMessage(prefix, kMinAddressAgeS, kMaxAddressAgeS);
        }
    } else if (key == kKeyDefaultQuality) {
        int code = 0;
        // The range check comes first, then the four codes: "48" is in range but refused.
        if (!ReadBounded(value, 16, 80, code) ||
            (code != 16 && code != 32 && code != 64 && code != 80)) {
            return prefix + "wants 16, 32, 64 or 80";
        }
        settings.defaultQuality = code;
    } else if (key == kKeyDefaultThreads) {
        if (!ReadBounded(value, 1, 20, settings.defaultThreads)) {
            return RangeMessage(prefix, 1, 20);
        }
    } else if (key == kKeyMinSpeed || key == kKeyMinSpeedWindow) {
        const bool window = key == kKeyMinSpeedWindow;
        const std::string_view digits = TrimBlanks(value);
        // At most 12 digits, so ReadInteger never saturates. Any other text becomes -1, which both
        // checks below refuse.
        const bool allDigits = !digits.empty() && digits.size() <= 12 &&
                               digits.find_first_not_of("0123456789") == std::string_view::npos;
        const auto n = allDigits ? ReadInteger<std::int64_t>(digits) : -1;
        // A window of 0 is refused, while a minimum speed of 0 is taken as no minimum.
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

SettingValues ReadSettingsFile(const std::string& path, std::vector<std::string>& problems) {
    SettingValues values;
    // A file that cannot be opened gives no values and no problems, exactly as a missing one does.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return values;
    }
    std::string line;
    // Counts every line, including comments and blanks, so messages give the file's own line
    // numbers. Reading in binary keeps a trailing "\r", which TrimBlanks drops.
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string_view text = TrimBlanks(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        const std::string where = path + " line " + std::to_string(number) + ": ";
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            problems.push_back(where + "wants key = value");
            continue;
        }
        const std::string key(TrimBlanks(text.substr(0, equals)));
        if (!IsSettingKey(key)) {
            problems.push_back(where + "unknown key \"" + key + "\"");
            continue;
        }
        // An empty value is kept as "", and a repeated key overwrites its earlier value.
        values[key] = std::string(TrimBlanks(text.substr(equals + 1)));
    }
    return values;
}

std::string WriteSettingsFile(const std::string& path, const SettingValues& values) {
    // Every value is checked before anything is read or written, so one bad value leaves the file
    // untouched.
    for (const auto& [key, value] : values) {
        if (!IsSettingKey(key)) {
            return "unknown setting \"" + key + "\"";
        }
        // A line break would smuggle a second key into the file.
        if (value.find_first_of("\r\n") != std::string::npos) {
            return "--" + key + ": a value of one line";
        }
    }
    std::error_code error;
    fs::path target(path);
    if (fs::is_symlink(target, error)) {
        // Writing to the resolved target replaces the file the link points at and leaves the link
        // itself in place.
        target = fs::canonical(target, error);
        if (error) {
            return path + ": " + error.message();
        }
    }
    std::string old;
    bool existed = false;
    // A new file gets mode 0644; an existing one keeps its permission bits.
    mode_t mode = 0644;
    if (std::ifstream in(target, std::ios::binary); in) {
        std::ostringstream all;
        all << in.rdbuf();
        old = all.str();
        existed = true;
        struct stat info {};
        if (::stat(target.c_str(), &info) == 0) {
            mode = info.st_mode & 07777;
        }
    }

    std::string text;
    std::set<std::string, std::less<>> written;
    if (!existed) {
        text = "# Varnock's settings, key = value; a command-line option of the same name wins.\n";
    }
    std::size_t start = 0;
    // Splits old into lines that keep their "\n". The last line may lack one, and one is added
    // when that line is copied.
    while (start < old.size()) {
        std::size_t end = old.find('\n', start);
        end = end == std::string::npos ? old.size() : end + 1;
        const std::string_view line(old.data() + start, end - start);
        start = end;
        const std::string key = LineKey(line);
        if (!IsSettingKey(key)) {
            text.append(line);
            if (!line.ends_with('\n')) {
                text.push_back('\n');
            }
            continue;
        }
        const auto value = values.find(key);
        // A key with no value loses its line, and any later line of the same key is dropped. For
        // example, old "mtime = no" then "mtime = yes", with values {mtime: on}, leaves one line
        // "mtime = on" where the first stood.
        if (value == values.end() || written.contains(key)) {
            continue;
        }
        written.insert(key);
        text.append(key).append(" = ").append(value->second);
        // A line that ended in CRLF keeps CRLF.
        text.append(line.ends_with("\r\n") ? "\r\n" : "\n");
    }
    // Keys that no line held go at the end in kSettingKeys order, not in the map's alphabetical
    // order.
    for (const std::string_view key : kSettingKeys) {
        if (const auto value = values.find(key); value != values.end() && !written.contains(key)) {
            text.append(key).append(" = ").append(value->second).append("\n");
        }
    }

    // A bare file name has no parent, so its folder is the current one.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (!EnsureDirectory(folder.string())) {
        return folder.string() + ": cannot make the folder";
    }
    if (const int cause =
            download::WriteFileAtomically(target.string(), text, static_cast<int>(mode));
        cause != 0) {
        return target.string() + ": " + download::ErrorText(cause);
    }
    return {};
}

std::string MergeSettings(const SettingValues& fileValues, const SettingValues& commandLine,
                          const std::string& file, AppSettings& settings,
                          std::vector<std::string>& problems) {
    for (const auto& [key, value] : fileValues) {
        // A key the command line also gives is skipped, so a wrong value in the file goes
        // unreported when the command line overrides it.
        if (key == kKeyDataDir || commandLine.contains(key)) {
            continue;
        }
        if (std::string problem = ApplySetting(settings, key, value); !problem.empty()) {
            problems.push_back(file + ": " + problem);
        }
    }
    for (const auto& [key, value] : commandLine) {
        if (key == kKeyDataDir) {
            continue;
        }
        // The first wrong command-line value ends the merge; settings keeps every value applied
        // before it.
        if (std::string problem = ApplySetting(settings, key, value); !problem.empty()) {
            return problem;
        }
    }
    // Checked after both layers, so an origin given anywhere wins over this default.
    if (settings.site.webOrigin.empty() && !settings.site.apiHost.empty()) {
        settings.site.webOrigin = "https://" + settings.site.apiHost;
    }
    return {};
}

std::string LoadSettings(const SettingValues& commandLine, const std::string& runDir,
                         AppSettings& settings, SettingsSource& source) {
    source.commandLine = commandLine;
    const auto given = commandLine.find(kKeyDataDir);
    std::string dataDir;
    if (given != commandLine.end()) {
        // Checked on a scratch copy, because LoadSettings sets dataDir itself, last.
        AppSettings scratch;
        if (std::string error = ApplySetting(scratch, kKeyDataDir, given->second); !error.empty()) {
            return error;
        }
        dataDir = WithSlash(given->second);
        if (!IsWritableFolder(dataDir)) {
            return "--data-dir: cannot write to " + dataDir;
        }
        // With a command-line data folder, the settings file is read from that folder whether the
        // file exists or not.
        source.file = dataDir + std::string(kSettingsFileName);
    }
    const std::string beside = WithSlash(runDir) + "data/";
    // Only a folder that already stands there: the program never makes one beside itself.
    std::error_code error;
    // Both write and search permission are required, since creating a file in a folder needs both.
    const bool portable = !runDir.empty() && fs::is_directory(beside, error) &&
                          ::access(beside.c_str(), W_OK | X_OK) == 0;
    if (source.file.empty()) {
        source.file = portable ? beside + std::string(kSettingsFileName) : UserConfigFile();
    }
    source.fileExists = FileExists(source.file);
    source.fileValues = ReadSettingsFile(source.file, source.ignored);

    if (dataDir.empty()) {
        // The file's data-dir counts only when the command line gave none. A relative or
        // unwritable one is named in problems, and the defaults below are used instead.
        if (const auto fromFile = source.fileValues.find(kKeyDataDir);
            fromFile != source.fileValues.end()) {
            // Relative to what? A menu entry starts the program in any folder.
            if (!fromFile->second.starts_with('/')) {
                source.problems.push_back(source.file + ": data-dir wants an absolute path");
            } else if (!IsWritableFolder(WithSlash(fromFile->second))) {
                source.problems.push_back(source.file + ": data-dir: cannot write to " +
                                          fromFile->second);
            } else {
                dataDir = WithSlash(fromFile->second);
            }
        }
    }
    if (dataDir.empty()) {
        // A bad data-dir in the file is only a problem, but a default folder that cannot be
        // written stops start-up.
        dataDir = portable ? beside : UserDataFolder();
        if (!IsWritableFolder(dataDir)) {
            return "no writable data folder (" + dataDir + "); give one with --data-dir";
        }
    }

    if (std::string problem =
            MergeSettings(source.fileValues, commandLine, source.file, settings, source.problems);
        !problem.empty()) {
        return problem;
    }
    // Set after the merge, which skips data-dir, so this folder is the one used.
    settings.dataDir = dataDir;
    return {};
}

}  // namespace varnock::app

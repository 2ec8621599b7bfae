/*
 * Turns the command-line words after the program name into HeadlessOptions for a run without a
 * window, and decides whether such a run is wanted at all. Each argument must be "--name" or
 * "--name=value". Each name is checked against a fixed table of switches and value options, plus
 * the settings-file keys, and the raw values are kept by name before any is checked. The values
 * are then validated one option at a time, and the setting keys among them go to LoadSettings,
 * which merges them over the settings file. The first problem found ends the work as a one-line
 * message; an empty string means success.
 */
#include "app/headless/HeadlessOptions.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "app/logic/NumberText.h"

namespace varnock::app::headless {

namespace {

// Accepts only a whole, non-empty, non-negative decimal: "12" gives 12, while "12a", "+3", "-1"
// and a value past the int64 range are refused, since from_chars must take every character without
// error.
bool ReadInt(std::string_view text, std::int64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// "A-B", "A-" (no upper bound) or "A"; B of 0 means no upper bound, as in the filter panel.
bool ReadRange(std::string_view text, std::int64_t& low, std::int64_t& high) {
    // Traces: "10-20" gives 10 and 20; "10-" and "10" both give 10 and 0; "20-10" fails because a
    // nonzero upper bound below the lower one is refused; "-5" fails because the empty part before
    // the dash is no number. Callers that must tell "10" from "10-" look for the dash themselves.
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        high = 0;
        return ReadInt(text, low);
    }
    high = 0;
    return ReadInt(text.substr(0, dash), low) &&
           (dash + 1 == text.size() || ReadInt(text.substr(dash + 1), high)) &&
           (high == 0 || high >= low);
}

// "YYYY-MM-DD".
bool ReadDay(std::string_view text, CivilTime& day) {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t date = 0;
    // The layout is fixed: exactly ten characters with dashes at positions 4 and 7, so "2024-1-05"
    // is refused. A sign in a part, as in "2024--1-05", passes the layout, but ReadInt refuses the
    // negative month.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        !ReadInt(text.substr(0, 4), year) || !ReadInt(text.substr(5, 2), month) ||
        !ReadInt(text.substr(8, 2), date)) {
        return false;
    }
    day = CivilTime{static_cast<int>(year), static_cast<int>(month), static_cast<int>(date)};
    // Digits alone do not make a day: whether a month of 13 or a February 30 passes is left to
    // IsValid.
    return IsValid(day);
}

}  // namespace

// Only scans for the options that start a windowless run; whether the other arguments make sense
// is left to ReadHeadlessOptions.
bool WantsHeadless(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        if (argument == "--uid" || argument.starts_with("--uid=") || argument == "--all-known") {
            return true;
        }
    }
    return false;
}

std::string ReadHeadlessOptions(const std::vector<std::string>& arguments,
                                const std::string& runDir, HeadlessOptions& options) {
    // Options with a value; the rest are switches.
    static const std::map<std::string, bool, std::less<>> kKnown = [] {
        // The bool says whether the option takes a value; the table is built once, on the first
        // call, and shared by later calls.
        std::map<std::string, bool, std::less<>> known = {{"uid", true},
                                                          {"pages", true},
                                                          {"quality", true},
                                                          {"jobs", true},
                                                          {"filter-duration", true},
                                                          {"filter-plays", true},
                                                          {"filter-date", true},
                                                          {"skip-downloaded", false},
                                                          {"dry-run", false},
                                                          {"new-only", false},
                                                          {"quiet", false},
                                                          {"all-known", false}};
        // The settings file's keys, but the window's first-start choices: --quality and --jobs
        // say those here.
        for (const std::string_view key : kSettingKeys) {
            // Every other settings-file key becomes an option of the same name: a value option,
            // unless IsSwitchKey marks it a switch. The two default keys are not accepted as
            // options.
            if (key != kKeyDefaultQuality && key != kKeyDefaultThreads) {
                known[std::string(key)] = !IsSwitchKey(key);
            }
        }
        return known;
    }();
    std::map<std::string, std::string, std::less<>> given;
    std::vector<std::string> uids;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Bare words, including a lone "-x", are refused: every argument must be an option.
        if (!argument.starts_with("--")) {
            return "unexpected argument \"" + argument + "\"";
        }
        // "--pages=3-7" splits into name "pages" and value "3-7"; only the first '=' splits, so
        // the value may itself hold '='.
        std::string name = argument.substr(2);
        std::string value;
        const std::size_t equals = name.find('=');
        const bool inline_value = equals != std::string::npos;
        if (inline_value) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const auto known = kKnown.find(name);
        if (known == kKnown.end()) {
            return "unknown option --" + name;
        }
        // A value option without '=' takes the next argument whatever it looks like, so "--uid
        // --quiet" hands "--quiet" to ParseUid as the UID.
        if (known->second && !inline_value) {
            if (i + 1 == arguments.size()) {
                return "--" + name + " needs a value";
            }
            value = arguments[++i];
        } else if (name == "dry-run" && inline_value && value != "full") {
            return "--dry-run: nothing or =full";
        } else if (!known->second && inline_value && name != "dry-run") {
            return "--" + name + " takes no value";
        }
        // UIDs gather in first-seen order, compared as ParseUid returns them, with duplicates
        // dropped. Every other repeated option simply keeps its last value in given.
        if (name == "uid") {
            const std::optional<std::string> uid = ParseUid(value);
            if (!uid) {
                return "--uid: a number of at most 64 bits";
            }
            if (std::find(uids.begin(), uids.end(), *uid) == uids.end()) {
                uids.push_back(*uid);
            }
        }
        given[name] = value;
    }

    // --all-known may stand alone, leaving uid empty here; RunHeadless sets it for each uploader.
    options.allKnown = given.contains("all-known");
    if (uids.empty() && !options.allKnown) {
        return "--uid or --all-known is needed";
    }
    options.uids = uids;
    options.uid = uids.empty() ? std::string() : uids.front();

    // "all", or no --pages, keeps the defaults: first page 1 and last page 0, meaning every page.
    // A single number pins one page: "5" gives 5 to 5, while "5-" gives 5 to 0, every page from 5
    // on; "3-7" gives 3 to 7. Both bounds are capped at 100000.
    if (const auto pages = given.find("pages"); pages != given.end() && pages->second != "all") {
        std::int64_t low = 0;
        std::int64_t high = 0;
        if (!ReadRange(pages->second, low, high) || low < 1 || low > 100000 || high > 100000) {
            return "--pages: all, N or A-B (from 1)";
        }
        options.firstPage = static_cast<int>(low);
        options.lastPage = pages->second.find('-') == std::string::npos ? static_cast<int>(low)
                                                                        : static_cast<int>(high);
    }
    if (const auto quality = given.find("quality"); quality != given.end()) {
        std::int64_t code = 0;
        if (!ReadInt(quality->second, code) ||
            (code != 16 && code != 32 && code != 64 && code != 80)) {
            return "--quality: 16, 32, 64 or 80";
        }
        options.quality = static_cast<int>(code);
    }
    if (const auto jobs = given.find("jobs"); jobs != given.end()) {
        std::int64_t count = 0;
        if (!ReadInt(jobs->second, count) || count < 1 || count > 32) {
            return "--jobs: 1 to 32";
        }
        options.jobs = static_cast<int>(count);
    }
    FilterRules& rules = options.rules;
    rules.skipMarked = given.contains("skip-downloaded");
    if (const auto range = given.find("filter-duration"); range != given.end()) {
        std::int64_t low = 0;
        std::int64_t high = 0;
        // The upper bound must fit int32 for the cast; 0 still means no upper bound.
        if (!ReadRange(range->second, low, high) || high > INT32_MAX) {
            return "--filter-duration: A-B in seconds";
        }
        rules.byDuration = true;
        rules.minDuration = static_cast<std::int32_t>(low);
        rules.maxDuration = static_cast<std::int32_t>(high);
    }
    if (const auto range = given.find("filter-plays"); range != given.end()) {
        // The play bounds are read straight into the rules as int64, with no extra limit.
        if (!ReadRange(range->second, rules.minPlays, rules.maxPlays)) {
            return "--filter-plays: A-B";
        }
        rules.byPlays = true;
    }
    if (const auto range = given.find("filter-date"); range != given.end()) {
        const std::string_view text = range->second;
        const std::size_t dots = text.find("..");
        // The two days are split at the first ".." and must be in order; the same day twice is
        // allowed.
        if (dots == std::string_view::npos || !ReadDay(text.substr(0, dots), rules.from) ||
            !ReadDay(text.substr(dots + 2), rules.to) ||
            CivilSeconds(rules.to) < CivilSeconds(rules.from)) {
            return "--filter-date: YYYY-MM-DD..YYYY-MM-DD";
        }
        // The end day is moved to its last second so that the range reaches the end of that day:
        // "2024-01-01..2024-01-01" spans the whole day.
        rules.to.hour = 23;
        rules.to.minute = 59;
        rules.to.second = 59;
        rules.byDate = true;
    }
    options.dryRun = given.contains("dry-run");
    // given[...] would insert an entry, but a false dryRun stops the lookup first.
    options.dryRunFull = options.dryRun && given["dry-run"] == "full";
    options.newOnly = given.contains("new-only");
    options.quiet = given.contains("quiet");

    AppSettings& settings = options.settings;
    SettingValues commandLine;
    // Only setting keys are passed on. A switch key is passed as "true", since its stored value is
    // empty.
    for (const auto& [name, value] : given) {
        if (IsSettingKey(name)) {
            commandLine[name] = IsSwitchKey(name) ? "true" : value;
        }
    }
    SettingsSource source;
    if (std::string error = LoadSettings(commandLine, runDir, settings, source); !error.empty()) {
        return error;
    }
    // Nobody reads a log here: a file that says something unusable stops the run.
    if (!source.ignored.empty() || !source.problems.empty()) {
        // The first ignored entry is reported ahead of the first problem.
        return !source.ignored.empty() ? source.ignored.front() : source.problems.front();
    }
    // Checked after the merge, so the host may come from either the command line or the file.
    if (settings.site.apiHost.empty()) {
        return "no site: give --api-host (or api-host in varnock.conf)";
    }
    return {};
}

}  // namespace varnock::app::headless

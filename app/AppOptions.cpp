/*
 * Parses the command line of a windowed run, merges it with the settings file, and prepares the
 * lines the log shows once the window exists. Each settings key is registered as an option named
 * after the key itself: switches take no value, the others take one. The options that are set
 * become a key-to-text map, the same shape as the file's values. LoadSettings merges that map with
 * the file, so both sources share one vocabulary and the command line wins. Help and version print
 * and return 0, a bad command line or a failed load prints one line and returns 2, and a normal
 * start returns nothing with StartupOptions filled.
 */
#include "app/AppOptions.h"

#include <QCommandLineParser>

#include <cstdio>

#include "datautil/Encoding.h"

namespace varnock::app {

namespace {

// Settings keys are plain ASCII, so fromLatin1 keeps them byte for byte. The explicit length means
// the string_view need not end in a null character.
QString Key(std::string_view key) {
    // The same text serves both as the option's name on the command line and as the key in the map
    // handed to LoadSettings, so the two cannot drift apart.
    return QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size()));
}

// The run without a window is read by its own parser; the help names it all the same.
constexpr const char* kHeadlessHelp = R"(
Without a window (when --uid or --all-known is given; no display needed):
  varnock --uid UID [the options above but the two --default-*] [options below]
  --uid <uid>                 The uploader to list and download; given more than
                              once, each in turn.
  --all-known                 Every uploader of the users tab (config.ini in the
                              data folder) in turn, after those of --uid.
  --pages <all|N|A-B>         The pages to list (default all).
  --quality <code>            80, 64, 32 or 16 (default 80).
  --jobs <n>                  Downloads at once, 1 to 32 (default 3).
  --filter-duration <A-B>     Only videos of A to B seconds (B 0 or left out: no
                              upper limit).
  --filter-plays <A-B>        Only videos with A to B plays.
  --filter-date <D1..D2>      Only videos published from D1 to D2 (YYYY-MM-DD).
  --skip-downloaded           Leaves out what the uploader's archive records.
  --new-only                  Only videos the uploader's archive does not hold:
                              listing stops at the first page that reaches it.
  --dry-run                   Prints the selected rows, downloads nothing.
  --dry-run=full              As --dry-run, and asks for their cids and addresses.
  --quiet                     Prints errors only, and over several uploaders
                              their summary lines.

Over several uploaders, a line for each ("uploader UID (NAME): L listed, N new,
D downloaded, F failed; status S") and the total; the exit status is the worst of
theirs (3 over 2 over 1 over 0), and a signal stops them all at once.

Exit status without a window:
  0    every selected video is on disk
  1    some videos failed, or a file could not be written
  2    bad options, or an uploader unknown to the site
  3    nothing could be listed: the site could not be reached, refused, or gave
       an answer that cannot be read
  130  stopped by Ctrl-C (SIGINT); 143 by SIGTERM; 129 by SIGHUP
)";

}  // namespace

// Returns a status to end with, or nullopt to go on. Help and version are answered before any
// settings file is read, so they work even when the file is unreadable.
std::optional<int> ReadStartupOptions(const QStringList& arguments, const std::string& runDir,
                                      StartupOptions& options) {
    // The parser is local: every option object below lives only for this call, and the resolved
    // values leave through options.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists the uploads of one uploader on a video-sharing site and downloads them. Every "
        "option may also stand in the settings file varnock.conf as key = value (the window's "
        "settings dialog writes it); the command line wins for the run it starts."));
    // Help and version are added by hand rather than with addHelpOption or addVersionOption, so
    // that the help output can be extended with the headless section below.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version."));
    // The switches, one per true-or-false key of the settings file.
    const std::pair<std::string_view, QCommandLineOption> switches[] = {
        {kKeyInsecureTls,
         {Key(kKeyInsecureTls), QStringLiteral("Accepts any TLS certificate (never by default).")}},
        {kKeyAllParts,
         {Key(kKeyAllParts),
          QStringLiteral("Downloads every part of a multi-part video, each to its own file "
                         "\"<title> P<k> <part title>.mp4\" (default: the first part only).")}},
        {kKeyWriteInfo,
         {Key(kKeyWriteInfo),
          QStringLiteral("Writes <name>.info.json beside each video: its list entry as the site "
                         "sent it, its parts, the quality, the address and when it was "
                         "downloaded.")}},
        {kKeyWriteCover,
         {Key(kKeyWriteCover),
          QStringLiteral("Saves each video's cover picture beside it as <name>.jpg.")}},
        {kKeyMtime,
         {Key(kKeyMtime),
          QStringLiteral("Gives each video file its publish time as its modification time.")}},
    };
    // The options with a value, one per key of the settings file.
    const std::pair<std::string_view, QCommandLineOption> valued[] = {
        {kKeyApiHost,
         {Key(kKeyApiHost), QStringLiteral("The site's API host, host or host:port."),
          QStringLiteral("host")}},
        {kKeyWebOrigin,
         {Key(kKeyWebOrigin),
          QStringLiteral(
              "The site's web origin, scheme://host[:port] (default: https://<api-host>)."),
          QStringLiteral("origin")}},
        {kKeyDataDir,
         {Key(kKeyDataDir),
          QStringLiteral("The data folder, which also holds the settings file for this run "
                         "(default: data/ beside the program when it exists, else "
                         "$XDG_DATA_HOME/varnock or ~/.local/share/varnock)."),
          QStringLiteral("folder")}},
        {kKeyCaFile,
         {Key(kKeyCaFile), QStringLiteral("A PEM file of further CAs to trust."),
          QStringLiteral("file")}},
        {kKeyListParallel,
         {Key(kKeyListParallel),
          QStringLiteral("How many videos of a page are asked about at once, 1 to 64 (default 4)."),
          QStringLiteral("n")}},
        {kKeyRequestGap,
         {Key(kKeyRequestGap),
          QStringLiteral("Milliseconds between two API requests (default 0; a few hundred for a "
                         "real site)."),
          QStringLiteral("ms")}},
        {kKeyStallLimit,
         {Key(kKeyStallLimit),
          QStringLiteral("Seconds without a byte before a download gives up its attempt, 5 to "
                         "3600 (default 60)."),
          QStringLiteral("s")}},
        {kKeyAddressMaxAge,
         {Key(kKeyAddressMaxAge),
          QStringLiteral("Seconds a listed play address is trusted, 60 to 86400 (default 1200)."),
          QStringLiteral("s")}},
        {kKeyMinSpeed,
         {Key(kKeyMinSpeed),
          QStringLiteral("A download slower than this many bytes a second on average over the "
                         "window fails its attempt (default 1000; 0: no minimum)."),
          QStringLiteral("bytes")}},
        {kKeyMinSpeedWindow,
         {Key(kKeyMinSpeedWindow),
          QStringLiteral("The window of --min-speed-bps in seconds (default 60)."),
          QStringLiteral("s")}},
        {kKeyDefaultQuality,
         {Key(kKeyDefaultQuality),
          QStringLiteral("The quality code on a first start: 80, 64, 32 or 16 (default 64)."),
          QStringLiteral("code")}},
        {kKeyDefaultThreads,
         {Key(kKeyDefaultThreads),
          QStringLiteral("The thread count on a first start, 1 to 20 (default 8)."),
          QStringLiteral("n")}},
    };
    parser.addOption(help);
    parser.addOption(version);
    // Options are added in this order, valued ones before switches, and the generated help lists
    // them in that same order.
    for (const auto& [key, option] : valued) {
        parser.addOption(option);
    }
    for (const auto& [key, option] : switches) {
        parser.addOption(option);
    }
    // Prints one line prefixed with the program name and yields 2, the exit status for bad
    // options.
    auto fail = [](const std::string& message) {
        std::fprintf(stderr, "varnock: %s\n", message.c_str());
        return 2;
    };
    // parse rather than process: on an unknown option or a missing value it returns false here,
    // instead of the parser printing and ending the process on its own terms.
    if (!parser.parse(arguments)) {
        return fail(parser.errorText().toStdString());
    }
    // Only the first stray argument is named. For "varnock foo bar" the message quotes "foo". This
    // check comes before help, so "-h foo" also ends with status 2.
    if (!parser.positionalArguments().isEmpty()) {
        return fail("unexpected argument \"" + parser.positionalArguments().first().toStdString() +
                    "\"");
    }
    // Help is checked before version, so with both -h and -v only the help is printed.
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        // When the parser has no program name to put in its usage line, it writes this
        // placeholder; replacing it keeps the usage line readable.
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("varnock"));
        std::fputs(text.toUtf8().constData(), stdout);
        // The headless options have their own parser, so their text is appended after the
        // generated part.
        std::fputs(kHeadlessHelp, stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("varnock %s\n", VARNOCK_VERSION);
        return 0;
    }

    // Only options that were actually given enter the map. Anything left out stays for the file or
    // the defaults to supply.
    SettingValues commandLine;
    for (const auto& [key, option] : valued) {
        if (parser.isSet(option)) {
            // A valued option keeps its text exactly as typed; checking ranges and formats is left
            // to LoadSettings.
            commandLine[std::string(key)] = parser.value(option).toStdString();
        }
    }
    for (const auto& [key, option] : switches) {
        if (parser.isSet(option)) {
            // A switch can only turn its key on: nothing here writes "false", so a true in the
            // file cannot be turned off from the command line.
            commandLine[std::string(key)] = "true";
        }
    }
    AppSettings& settings = options.settings;
    // LoadSettings fills settings and options.source from the command-line map, the settings file
    // and runDir. A non-empty error ends start-up with status 2. Lines of the file that were not
    // used come back in source.ignored and source.problems instead, and do not end the start.
    if (std::string error = LoadSettings(commandLine, runDir, settings, options.source);
        !error.empty()) {
        return fail(error);
    }
    const SettingsSource& source = options.source;
    // TextFromUtf8 converts to the program's own text form, the form Log expects. These lines are
    // only stored here, and the window writes them to the log later.
    options.log.push_back(datautil::TextFromUtf8("数据文件夹：" + settings.dataDir));
    // When the settings file does not exist yet, its path is marked as not yet created rather than
    // left out, so the user still learns where it will be written.
    options.log.push_back(datautil::TextFromUtf8("设置文件：" + source.file +
                                                 (source.fileExists ? "" : "（尚未创建）")));
    // Lines the program does not understand are kept in the file as they stand; the log only
    // mentions them.
    for (const std::string& line : source.ignored) {
        options.log.push_back(datautil::TextFromUtf8("设置文件中未采用（保留原样）：" + line));
    }
    // Problems are values that were not accepted; the desktop session also opens the settings
    // dialog for these.
    for (const std::string& problem : source.problems) {
        options.log.push_back(datautil::TextFromUtf8("设置文件中未采用：" + problem));
    }
    // An empty API host is not an error: the window still starts, and parsing a user then asks for
    // the settings instead of sending requests.
    if (settings.site.apiHost.empty()) {
        options.log.push_back(datautil::TextFromUtf8(
            "未配置API主机：请在“设置”中填写站点（或用 --api-host），解析不会发出请求"));
    }
    // Nothing to return means the program goes on to open the window.
    return std::nullopt;
}

}  // namespace varnock::app

#include "app/AppOptions.h"

#include <QCommandLineParser>

#include <cstdio>

#include "app/logic/Files.h"
#include "datautil/Encoding.h"

namespace varnock::app {

namespace {

QString Key(std::string_view key) {
    return QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size()));
}

}  // namespace

std::optional<int> ReadStartupOptions(const QStringList& arguments, const std::string& runDir,
                                      StartupOptions& options) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Lists the uploads of one uploader on a video-sharing site and downloads "
                       "them. Every option may also stand in the settings file varnock.conf in "
                       "the data folder as key = value; the command line wins."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version."));
    const QCommandLineOption apiHost(Key(kKeyApiHost),
                                     QStringLiteral("The site's API host, host or host:port."),
                                     QStringLiteral("host"));
    const QCommandLineOption webOrigin(
        Key(kKeyWebOrigin),
        QStringLiteral(
            "The site's web origin, scheme://host[:port] (default: https://<api-host>)."),
        QStringLiteral("origin"));
    const QCommandLineOption dataDir(
        Key(kKeyDataDir),
        QStringLiteral("The data folder (default: data/ beside the program, or the user's data "
                       "folder when that cannot be written)."),
        QStringLiteral("folder"));
    const QCommandLineOption caFile(Key(kKeyCaFile),
                                    QStringLiteral("A PEM file of further CAs to trust."),
                                    QStringLiteral("file"));
    const QCommandLineOption insecure(
        Key(kKeyInsecureTls), QStringLiteral("Accepts any TLS certificate (never by default)."));
    const QCommandLineOption listParallel(
        Key(kKeyListParallel),
        QStringLiteral("How many videos of a page are asked about at once, 1 to 64 (default 4)."),
        QStringLiteral("n"));
    const QCommandLineOption requestGap(
        Key(kKeyRequestGap),
        QStringLiteral("Milliseconds between two API requests (default 0; a few hundred for a "
                       "real site)."),
        QStringLiteral("ms"));
    const QCommandLineOption minSpeed(
        Key(kKeyMinSpeed),
        QStringLiteral("A download slower than this many bytes a second on average over the "
                       "window fails its attempt (default 1000; 0: no minimum)."),
        QStringLiteral("bytes"));
    const QCommandLineOption minSpeedWindow(
        Key(kKeyMinSpeedWindow),
        QStringLiteral("The window of --min-speed-bps in seconds (default 60)."),
        QStringLiteral("s"));
    for (const QCommandLineOption& option :
         {help, version, apiHost, webOrigin, dataDir, caFile, insecure, listParallel, requestGap,
          minSpeed, minSpeedWindow}) {
        parser.addOption(option);
    }
    auto fail = [](const std::string& message) {
        std::fprintf(stderr, "varnock: %s\n", message.c_str());
        return 2;
    };
    if (!parser.parse(arguments)) {
        return fail(parser.errorText().toStdString());
    }
    if (!parser.positionalArguments().isEmpty()) {
        return fail("unexpected argument \"" + parser.positionalArguments().first().toStdString() +
                    "\"");
    }
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("varnock"));
        std::fputs(text.toUtf8().constData(), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("varnock %s\n", VARNOCK_VERSION);
        return 0;
    }

    AppSettings& settings = options.settings;
    // The data folder first: the settings file lives in it.
    if (parser.isSet(dataDir)) {
        if (std::string error =
                ApplySetting(settings, kKeyDataDir, parser.value(dataDir).toStdString());
            !error.empty()) {
            return fail(error);
        }
        settings.dataDir = WithSlash(settings.dataDir);
        if (!IsWritableFolder(settings.dataDir)) {
            return fail("--data-dir: cannot write to " + settings.dataDir);
        }
        options.log.push_back(datautil::TextFromUtf8("数据文件夹：" + settings.dataDir));
    } else {
        const std::string beside = WithSlash(runDir) + "data/";
        if (IsWritableFolder(beside)) {
            settings.dataDir = beside;
            options.log.push_back(datautil::TextFromUtf8("数据文件夹：" + beside));
        } else {
            settings.dataDir = UserDataFolder();
            EnsureDirectory(settings.dataDir);
            options.log.push_back(datautil::TextFromUtf8(
                "程序旁的 " + beside + " 不可写，数据文件夹改用：" + settings.dataDir));
        }
    }

    std::string fileError;
    const std::string settingsFile = settings.dataDir + std::string(kSettingsFileName);
    SettingValues values = ReadSettingsFile(settingsFile, fileError);
    if (!fileError.empty()) {
        return fail(fileError);
    }
    for (const auto& [option, key] :
         {std::pair{&apiHost, kKeyApiHost}, std::pair{&webOrigin, kKeyWebOrigin},
          std::pair{&caFile, kKeyCaFile}, std::pair{&listParallel, kKeyListParallel},
          std::pair{&requestGap, kKeyRequestGap}, std::pair{&minSpeed, kKeyMinSpeed},
          std::pair{&minSpeedWindow, kKeyMinSpeedWindow}}) {
        if (parser.isSet(*option)) {
            values[std::string(key)] = parser.value(*option).toStdString();
        }
    }
    if (parser.isSet(insecure)) {
        values[std::string(kKeyInsecureTls)] = "true";
    }
    for (const auto& [key, value] : values) {
        if (std::string error = ApplySetting(settings, key, value); !error.empty()) {
            return fail(error);
        }
    }
    if (settings.site.webOrigin.empty() && !settings.site.apiHost.empty()) {
        settings.site.webOrigin = "https://" + settings.site.apiHost;
    }
    if (settings.site.apiHost.empty()) {
        options.log.push_back(datautil::TextFromUtf8(
            "未配置API主机：请用 --api-host 或 varnock.conf 指定站点，解析不会发出请求"));
    }
    return std::nullopt;
}

}  // namespace varnock::app

/*
 * Keeps the start-up settings and their source beside the main window, opens the settings and
 * about dialogs when the window signals for them, and applies saved settings to the running
 * window. A saved dialog hands back the file's values. Apply merges those again with the command
 * line kept from start-up, so the command line still wins, and then pushes only what changed into
 * the window. A new API client is made only when the site fields differ and no listing or run is
 * going. The client is held through a reference to the caller's pointer, so replacing it here also
 * replaces what the caller holds.
 */
#include "app/DesktopSession.h"

#include "app/AboutDialog.h"
#include "app/MainWindow.h"
#include "app/SettingsDialog.h"
#include "app/logic/Files.h"
#include "app/logic/RunWiring.h"
#include "datautil/Encoding.h"
#include "siteapi/VideoApi.h"
#include "windowport/WindowPort.h"

namespace varnock::app {

namespace {

// Session messages are written in UTF-8 and converted to the program's text form for the log.
void LogUtf8(const std::string& text) {
    windowport::AppendLog(datautil::TextFromUtf8(text));
}

// Compares exactly the fields that a VideoApi and the window's transport are built from. Any
// difference among them means a new client is needed; the other settings are pushed separately.
bool SameSite(const siteapi::SiteSettings& a, const siteapi::SiteSettings& b) {
    return a.apiHost == b.apiHost && a.webOrigin == b.webOrigin &&
           a.transport.caFile == b.transport.caFile &&
           a.transport.insecureTls == b.transport.insecureTls &&
           a.pageParallelism == b.pageParallelism &&
           a.pacing.minRequestGapMs == b.pacing.minRequestGapMs;
}

}  // namespace

DesktopSession::DesktopSession(MainWindow& window, AppSettings settings, SettingsSource source,
                               std::unique_ptr<siteapi::VideoApi>& api)
    : QObject(&window),
      m_window(window),
      m_settings(std::move(settings)),
      m_source(std::move(source)),
      m_api(api) {
    // A lambda is used because OpenSettings has a default argument, which a direct
    // signal-to-member connection cannot supply.
    connect(&window, &MainWindow::settingsRequested, this, [this] { OpenSettings(); });
    // The session is the receiver of both connections, so they end when the session is destroyed.
    connect(&window, &MainWindow::aboutRequested, this, &DesktopSession::OpenAbout);
}

void DesktopSession::OpenIfIncomplete() {
    std::string notice;
    // An empty host comes first in the notice. A missing host plus two rejected lines gives three
    // lines, separated by newlines.
    if (m_settings.site.apiHost.empty()) {
        notice = "尚未配置站点：请填写“API主机”（host 或 host:port），否则解析不会发出请求。";
    }
    // Only problems, that is rejected values, open the dialog; lines that are merely unknown are
    // left to the log.
    for (const std::string& problem : m_source.problems) {
        notice += (notice.empty() ? "" : "\n") + ("设置文件中未采用：" + problem);
    }
    if (!notice.empty()) {
        OpenSettings(notice);
    }
}

SettingsDialog* DesktopSession::OpenSettings(const std::string& notice) {
    // m_settingsDialog is a QPointer, which becomes null once the dialog deletes itself on close.
    // A second request while the dialog is open only brings it to the front, and the new notice is
    // dropped.
    if (m_settingsDialog) {
        m_settingsDialog->raise();
        m_settingsDialog->activateWindow();
        return m_settingsDialog;
    }
    // The dialog is parented to the main window, so it centres on it and goes with it.
    m_settingsDialog = new SettingsDialog({m_source, m_settings.dataDir, notice}, &m_window);
    m_settingsDialog->setAttribute(Qt::WA_DeleteOnClose);
    // The handler uses the dialog it was connected for, not the member. It reads Saved() when
    // accepted arrives and hands the file's values to Apply.
    connect(m_settingsDialog, &QDialog::accepted, this,
            [this, dialog = m_settingsDialog] { Apply(dialog->Saved()); });
    // Not exec(): the window keeps handling a run's progress behind it.
    m_settingsDialog->open();
    // The pointer is returned so that a caller can reach the open dialog; it becomes null once the
    // dialog closes.
    return m_settingsDialog;
}

AboutDialog* DesktopSession::OpenAbout() {
    // One about dialog at a time. Because it deletes itself on close, it is built anew on each
    // later opening; the paths it shows do not change during a run.
    if (!m_about) {
        m_about = new AboutDialog(m_settings.dataDir, m_source.file, &m_window);
        m_about->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_about->open();
    return m_about;
}

void DesktopSession::Apply(const SettingValues& fileValues) {
    // The old values are kept to tell whether this save removed the data-folder key.
    const SettingValues oldValues = m_source.fileValues;
    m_source.fileValues = fileValues;
    // The dialog has just written the file. The problems are cleared here and refilled by the
    // merge below.
    m_source.fileExists = true;
    m_source.problems.clear();
    AppSettings next;
    // The command line was checked at start, so it cannot fail here.
    MergeSettings(fileValues, m_source.commandLine, m_source.file, next, m_source.problems);
    // The data folder stays the one this run started with, whatever the file now names; a change
    // takes effect only at the next start.
    next.dataDir = m_settings.dataDir;
    LogUtf8("设置已保存：" + m_source.file);

    // A data folder given on the command line wins at every start, so a change of it in the file
    // would never apply and is not announced.
    if (!m_source.commandLine.contains(kKeyDataDir)) {
        const auto folder = fileValues.find(kKeyDataDir);
        // WithSlash puts the file's value into the same slash-ended form as m_settings.dataDir, so
        // the comparison sees only real changes.
        if (folder != fileValues.end() && WithSlash(folder->second) != m_settings.dataDir) {
            LogUtf8("数据文件夹在下次启动时改为：" + WithSlash(folder->second));
        } else if (folder == fileValues.end() && oldValues.contains(kKeyDataDir)) {
            // Only when the key existed before this save and is gone now; a file that never named
            // a folder logs nothing.
            LogUtf8("数据文件夹在下次启动时改回默认位置");
        }
    }
    if (!SameSite(m_settings.site, next.site)) {
        // A listing or a run may be using the current client through the window, so the client
        // cannot be replaced under them.
        if (m_window.Busy() || m_window.Downloading()) {
            // Kept as it was, so that the next save that finds the window idle applies it.
            next.site = m_settings.site;
            LogUtf8("站点设置已写入文件，但解析或下载进行中：结束后再保存一次，或下次启动时生效");
        } else {
            std::unique_ptr<siteapi::VideoApi> api;
            if (!next.site.apiHost.empty()) {
                // With an empty host no client is made, and the window gets a null pointer;
                // ParseUser then asks for the settings again.
                api = std::make_unique<siteapi::VideoApi>(next.site);
            }
            // The window switches first, and UseSite joins its background resolvers, which use the
            // old client. Only after that does the assignment below destroy the old client.
            m_window.UseSite(api.get(), next.site.webOrigin, next.site.transport);
            m_api = std::move(api);
            LogUtf8(next.site.apiHost.empty() ? std::string("站点设置已生效：未配置API主机")
                                              : "站点设置已生效：" + next.site.apiHost);
        }
    }
    // Only changed values are pushed. The window reads them when the next run is set up, so a run
    // already going keeps its own.
    if (next.stallSeconds != m_settings.stallSeconds) {
        m_window.SetStallSeconds(next.stallSeconds);
    }
    if (next.addressMaxAgeS != m_settings.addressMaxAgeS) {
        m_window.SetAddressMaxAgeS(next.addressMaxAgeS);
    }
    // The archive choices are always pushed: it is a plain copy, and the next run reads them.
    m_window.SetArchiveChoices(ArchiveOf(next));
    // New first-start choices are what the user wants now too.
    m_window.SetChoices(next.defaultQuality != m_settings.defaultQuality ? next.defaultQuality : 0,
                        next.defaultThreads != m_settings.defaultThreads ? next.defaultThreads : 0);
    // The new settings replace the old ones last, because every comparison above reads the old
    // values.
    m_settings = std::move(next);
}

}  // namespace varnock::app

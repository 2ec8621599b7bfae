#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <string>

#include "app/logic/Settings.h"

namespace varnock::siteapi {
class VideoApi;
}

namespace varnock::app {

class AboutDialog;
class MainWindow;
class SettingsDialog;

// What the program keeps beside the window: the settings as start-up found them, the site's
// API client made from them, and the settings and about dialogs the window asks for. Saved
// settings take effect at once where they can: the site when no listing or run holds the old
// client, the stall limit for the next run, new first-start choices in the boxes; the data
// folder at the next start. The command line keeps winning for this run.
//
// Threading: window thread.
class DesktopSession : public QObject {
    Q_OBJECT

public:
    // api is the client the window was given (null without a site); the session replaces it.
    DesktopSession(MainWindow& window, AppSettings settings, SettingsSource source,
                   std::unique_ptr<siteapi::VideoApi>& api);

    // At start: opens the settings when no site is configured or a value in the file is
    // wrong, with a line saying which. A line the program does not know only goes to the log:
    // the dialog keeps it, so it would come back at every start.
    void OpenIfIncomplete();
    SettingsDialog* OpenSettings(const std::string& notice = {});
    AboutDialog* OpenAbout();

    const AppSettings& Settings() const { return m_settings; }
    const SettingsSource& Source() const { return m_source; }

private:
    void Apply(const SettingValues& fileValues);

    MainWindow& m_window;
    AppSettings m_settings;
    SettingsSource m_source;
    std::unique_ptr<siteapi::VideoApi>& m_api;
    QPointer<SettingsDialog> m_settingsDialog;
    QPointer<AboutDialog> m_about;
};

}  // namespace varnock::app

#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "app/MainWindow.h"
#include "app/WindowWiring.h"
#include "app/logic/AppState.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "siteapi/SiteSettings.h"
#include "siteapi/VideoApi.h"

namespace varnock::demosite {
class DemoSite;
}  // namespace varnock::demosite

namespace varnock::apptest {

// One window as the program wires it, with its own data folder, pool and port, against the
// site given (or none). The window's port is the installed one while the rig lives.
class WindowRig {
public:
    // dataSub: a folder inside the rig's temporary folder to use as the data folder.
    // Download runs pause for pacing (short in tests unless given).
    explicit WindowRig(const siteapi::SiteSettings* site, app::ClockStyle clock = {},
                       const std::string& dataSub = {}, const app::RunPacing& pacing = Quick());

    static app::RunPacing Quick() {
        return {std::chrono::milliseconds(20), std::chrono::milliseconds(0), 60};
    }
    ~WindowRig();
    WindowRig(const WindowRig&) = delete;
    WindowRig& operator=(const WindowRig&) = delete;

    app::MainWindow& Window() { return *m_window; }
    app::AppState& State() { return m_wiring.State(); }
    concurrency::ThreadPool& Pool() { return m_wiring.Pool(); }
    concurrency::TaskQueue& Queue() { return m_wiring.Queue(); }
    const testsupport::TempFolder& Data() const { return m_data; }

    // A control by its layout name (UTF-8).
    template <typename T>
    T* Get(const char* name) const {
        return m_window->findChild<T*>(QString::fromUtf8(name));
    }
    QString Text(const char* name) const;
    void SetText(const char* name, const QString& text);
    // Sends the box a focus-out as leaving it with the keyboard would.
    void LeaveBox(const char* name);
    // Clicks the button and, when that starts a page request, waits for it to end.
    bool ClickAndWait(const char* button, int timeoutMs = 20000);
    bool Parse(const QString& uid);
    // The log's lines as UTF-8 without their time prefix.
    std::vector<std::string> LogLines() const;
    std::vector<std::string> TakeLogLines();
    // A cell as UTF-8.
    std::string Cell(int row, int column) const;
    void CloseWindow();

private:
    // First: the wiring's data folder is in it.
    testsupport::TempFolder m_data;
    app::WindowWiring m_wiring;
    std::unique_ptr<app::MainWindow> m_window;
    std::size_t m_logTaken = 0;
};

// Makes and starts the demo site of a window test case; settings: how the window reaches it.
bool StartDemoSite(std::unique_ptr<demosite::DemoSite>& site, siteapi::SiteSettings& settings);
// Where a download run writes each row of the window's list: the uploader's folder and the
// names the whole list gives.
std::vector<std::string> TargetPaths(WindowRig& rig);
// The bytes the site serves for a row's video at the quality the window asks for (64).
std::string ExpectedBytes(const demosite::DemoSite& site, WindowRig& rig, int row);

}  // namespace varnock::apptest

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/MainWindow.h"
#include "app/QtWindowPort.h"
#include "app/logic/AppState.h"
#include "app/logic/Settings.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "siteapi/VideoApi.h"

namespace varnock::app {

// What a main window works with, made in the program's start-up order: the download engine's
// pool, then its queue; the transport settings and the site's client (none without an API
// host); the state; the Qt port, installed as the engine's window while this lives. Gone in
// the program's exit order. A window made from Config() must go before this does.
//
// Threading: window thread.
class WindowWiring {
public:
    explicit WindowWiring(const AppSettings& settings);
    ~WindowWiring();
    WindowWiring(const WindowWiring&) = delete;
    WindowWiring& operator=(const WindowWiring&) = delete;

    // These objects with the settings' origin, pacing and first-start defaults, and the
    // system's clock style.
    WindowConfig Config(std::vector<std::string> startupLog = {});

    AppState& State() { return m_state; }
    concurrency::ThreadPool& Pool() { return *m_pool; }
    concurrency::TaskQueue& Queue() { return *m_queue; }
    // A settings dialog may replace the client, so its owner is handed out.
    std::unique_ptr<siteapi::VideoApi>& Api() { return m_api; }

private:
    AppSettings m_settings;
    std::unique_ptr<concurrency::ThreadPool> m_pool;
    std::unique_ptr<concurrency::TaskQueue> m_queue;
    std::unique_ptr<siteapi::VideoApi> m_api;
    AppState m_state;
    QtWindowPort m_port;
};

}  // namespace varnock::app

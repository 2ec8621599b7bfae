/*
 * Builds and owns the objects a main window works with. Members are initialised in declaration
 * order (settings, pool, queue, client), and the constructor then records the data folder and
 * installs the Qt port. Config hands out raw pointers into these members, so they stay valid only
 * while this object lives, and the client's only until Api() is used to replace it. The destructor
 * first uninstalls the port, then frees the client, pool and queue in that order; state, port and
 * settings then go in reverse declaration order.
 */
#include "app/WindowWiring.h"

#include <QLocale>

#include <utility>

#include "app/logic/RunWiring.h"
#include "windowport/WindowPort.h"

namespace varnock::app {

WindowWiring::WindowWiring(const AppSettings& settings)
    : m_settings(settings),
      m_pool(std::make_unique<concurrency::ThreadPool>()),
      m_queue(std::make_unique<concurrency::TaskQueue>()) {
    // Without an API host no client is made, and Config then hands out a null api.
    if (!settings.site.apiHost.empty()) {
        m_api = std::make_unique<siteapi::VideoApi>(settings.site);
    }
    m_state.dataDir = settings.dataDir;
    windowport::InstallWindow(&m_port);
}

WindowWiring::~WindowWiring() {
    // The port is uninstalled before anything is freed.
    windowport::InstallWindow(nullptr);
    m_api.reset();
    m_pool.reset();
    m_queue.reset();
}

WindowConfig WindowWiring::Config(std::vector<std::string> startupLog) {
    WindowConfig config;
    config.state = &m_state;
    config.port = &m_port;
    config.api = m_api.get();
    config.pool = m_pool.get();
    config.queue = m_queue.get();
    // The clock style is read from the system locale on each call.
    config.clock = ClockStyleFromLocale(QLocale::system());
    config.startupLog = std::move(startupLog);
    config.webOrigin = m_settings.site.webOrigin;
    config.transport = m_settings.site.transport;
    config.pacing = PacingOf(m_settings);
    config.archive = ArchiveOf(m_settings);
    config.defaultQuality = m_settings.defaultQuality;
    config.defaultThreads = m_settings.defaultThreads;
    return config;
}

}  // namespace varnock::app

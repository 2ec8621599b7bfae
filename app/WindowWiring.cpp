#include "app/WindowWiring.h"

#include <QLocale>

#include <utility>

#include "windowport/WindowPort.h"

namespace varnock::app {

WindowWiring::WindowWiring(const AppSettings& settings)
    : m_settings(settings),
      m_pool(std::make_unique<concurrency::ThreadPool>()),
      m_queue(std::make_unique<concurrency::TaskQueue>()) {
    if (!settings.site.apiHost.empty()) {
        m_api = std::make_unique<siteapi::VideoApi>(settings.site);
    }
    m_state.dataDir = settings.dataDir;
    windowport::InstallWindow(&m_port);
}

WindowWiring::~WindowWiring() {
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
    config.clock = ClockStyleFromLocale(QLocale::system());
    config.startupLog = std::move(startupLog);
    config.webOrigin = m_settings.site.webOrigin;
    config.transport = m_settings.site.transport;
    config.pacing.stallSeconds = m_settings.stallSeconds;
    config.pacing.minSpeedBps = m_settings.minSpeedBps;
    config.pacing.minSpeedWindowSeconds = m_settings.minSpeedWindowSeconds;
    config.pacing.addressMaxAgeS = m_settings.addressMaxAgeS;
    config.archive = {m_settings.allParts, m_settings.writeInfo, m_settings.writeCover,
                      m_settings.publishTime};
    config.defaultQuality = m_settings.defaultQuality;
    config.defaultThreads = m_settings.defaultThreads;
    return config;
}

}  // namespace varnock::app

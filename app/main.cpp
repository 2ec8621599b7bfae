#include <QApplication>
#include <QLocale>
#include <QStyleFactory>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/AppOptions.h"
#include "app/MainWindow.h"
#include "app/QtWindowPort.h"
#include "app/headless/HeadlessOptions.h"
#include "app/headless/HeadlessRun.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "http/TransportSettings.h"
#include "siteapi/VideoApi.h"
#include "windowport/WindowPort.h"

using namespace varnock;

int main(int argc, char** argv) {
    // A peer that closes a connection must not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    std::error_code error;
    const std::string runDir =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
    // A run without a window (--uid) needs no display and makes no QApplication.
    if (app::headless::WantsHeadless(std::vector<std::string>(argv + 1, argv + argc))) {
        return app::headless::RunHeadlessMain(argc, argv, runDir);
    }

    // The download engine's two objects, first the pool, then the queue.
    auto pool = std::make_unique<concurrency::ThreadPool>();
    auto queue = std::make_unique<concurrency::TaskQueue>();

    // The command line is read before the window system is asked for anything, so that help,
    // the version and option errors work without a display.
    QCoreApplication::setApplicationName(QStringLiteral("varnock"));
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    app::StartupOptions options;
    if (const auto exitStatus = app::ReadStartupOptions(arguments, runDir, options)) {
        return *exitStatus;
    }

    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    app::AppState state;
    state.dataDir = options.settings.dataDir;
    http::InstallTransportSettings(options.settings.site.transport);
    std::unique_ptr<siteapi::VideoApi> api;
    if (!options.settings.site.apiHost.empty()) {
        api = std::make_unique<siteapi::VideoApi>(options.settings.site);
    }

    app::QtWindowPort port;
    windowport::InstallWindow(&port);
    int status = 0;
    {
        app::WindowConfig config;
        config.state = &state;
        config.port = &port;
        config.api = api.get();
        config.pool = pool.get();
        config.queue = queue.get();
        config.webOrigin = options.settings.site.webOrigin;
        config.pacing.minSpeedBps = options.settings.minSpeedBps;
        config.pacing.minSpeedWindowSeconds = options.settings.minSpeedWindowSeconds;
        config.clock = app::ClockStyleFromLocale(QLocale::system());
        config.startupLog = std::move(options.log);
        app::MainWindow window(std::move(config));
        window.show();
        status = QApplication::exec();
        // Closed mid-listing: a page request cannot be called off, so the program does not
        // wait for it longer than a moment.
        if (!window.WaitListingEnded(std::chrono::milliseconds(700))) {
            windowport::InstallWindow(nullptr);
            std::fflush(nullptr);
            std::_Exit(status);
        }
    }
    windowport::InstallWindow(nullptr);
    api.reset();
    pool.reset();
    queue.reset();
    return status;
}

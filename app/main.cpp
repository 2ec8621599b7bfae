#include <QApplication>
#include <QLocale>
#include <QSocketNotifier>
#include <QStyleFactory>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/AboutDialog.h"
#include "app/AppOptions.h"
#include "app/DesktopSession.h"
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

namespace {

// Written by the signal handler, read on the window thread: the only safe way out of a handler.
int g_signalWrite = -1;

void OnStopSignal(int) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(g_signalWrite, &byte, 1);
}

}  // namespace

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
    app::SetUpDesktopIdentity();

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
        config.pacing.stallSeconds = options.settings.stallSeconds;
        config.pacing.addressMaxAgeS = options.settings.addressMaxAgeS;
        config.archive = {options.settings.allParts, options.settings.writeInfo,
                          options.settings.writeCover, options.settings.publishTime};
        config.defaultQuality = options.settings.defaultQuality;
        config.defaultThreads = options.settings.defaultThreads;
        app::MainWindow window(std::move(config));
        // A child of the window: gone with it, before the client it may have replaced.
        auto* session = new app::DesktopSession(window, options.settings, options.source, api);
        window.show();
        session->OpenIfIncomplete();
        // A logout or a plain kill closes the program as its close button would: the run stops,
        // the window state is saved.
        int pair[2] = {-1, -1};
        std::unique_ptr<QSocketNotifier> stopNotifier;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            g_signalWrite = pair[0];
            stopNotifier = std::make_unique<QSocketNotifier>(pair[1], QSocketNotifier::Read);
            QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, [&pair] {
                char byte = 0;
                [[maybe_unused]] const ssize_t ignored = ::read(pair[1], &byte, 1);
                // Asked twice, it ends at once.
                for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
                    std::signal(signal, SIG_DFL);
                }
                QApplication::closeAllWindows();
            });
            struct sigaction action {};
            action.sa_handler = OnStopSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
                sigaction(signal, &action, nullptr);
            }
        }
        // Closed mid-listing, the window calls its page request off and waits for it.
        status = QApplication::exec();
    }
    windowport::InstallWindow(nullptr);
    api.reset();
    pool.reset();
    queue.reset();
    return status;
}

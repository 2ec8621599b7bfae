#include <QApplication>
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
#include "app/WindowWiring.h"
#include "app/headless/HeadlessOptions.h"
#include "app/headless/HeadlessRun.h"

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

    int status = 0;
    {
        // The download engine's pool and queue, the site's client and the port, then the window.
        app::WindowWiring wiring(options.settings);
        app::MainWindow window(wiring.Config(std::move(options.log)));
        // A child of the window: gone with it, before the client it may have replaced.
        auto* session =
            new app::DesktopSession(window, options.settings, options.source, wiring.Api());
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
    return status;
}

// Starts the program as a first start from the menu does (no options, an empty home of its own
// under the temporary folder), so that the settings dialog opens by itself, and saves a picture
// of that dialog as a PNG. Run it under Xvfb.
// Usage: varnock-settingsshot OUTPUT.png

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "app/AboutDialog.h"
#include "app/AppOptions.h"
#include "app/DesktopSession.h"
#include "app/MainWindow.h"
#include "app/SettingsDialog.h"
#include "app/WindowWiring.h"

using namespace varnock;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: varnock-settingsshot OUTPUT.png\n");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app::SetUpDesktopIdentity();

    const QString home = QDir::tempPath() + QStringLiteral("/varnock-settings-shot/home");
    QDir(home).removeRecursively();
    QDir().mkpath(home);
    setenv("HOME", home.toLocal8Bit().constData(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    app::StartupOptions options;
    if (app::ReadStartupOptions({QStringLiteral("varnock")}, {}, options)) {
        return 1;
    }
    int status = 0;
    {
        app::WindowWiring wiring(options.settings);
        app::MainWindow window(wiring.Config(options.log));
        auto* session =
            new app::DesktopSession(window, options.settings, options.source, wiring.Api());
        window.show();
        session->OpenIfIncomplete();
        auto* dialog = window.findChild<app::SettingsDialog*>();
        if (dialog == nullptr) {
            std::fprintf(stderr, "varnock-settingsshot: the dialog did not open\n");
            status = 1;
        }
        QPixmap picture;
        QTimer::singleShot(500, &application, [&] {
            if (dialog != nullptr) {
                picture = QGuiApplication::primaryScreen()->grabWindow(dialog->winId());
            }
            QApplication::quit();
        });
        QApplication::exec();
        if (status == 0 && !picture.save(output)) {
            std::fprintf(stderr, "varnock-settingsshot: cannot write %s\n", argv[1]);
            status = 1;
        }
        window.close();
    }
    QDir(home).removeRecursively();
    return status;
}

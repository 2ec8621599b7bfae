// Shows the window against an in-process demo site, parses a demo uploader, checks every row
// and downloads them as clicks would, and saves what the screen shows once the run has ended as
// a PNG. Run it under Xvfb (scripts/screenshot.sh does). With "running", the videos come slowly
// and the picture is taken while they download. With a size, the window fills a screen of that
// size, as maximised. With "filling", the rows just listed while their qualities still come in.
// With "updateall", the users tab's 全部更新 runs over three demo uploaders (UID is not used) and
// the picture is taken while the second one downloads.
// Usage: varnock-windowshot OUTPUT.png [UID [running|filling|done|updateall [WIDTHxHEIGHT]]]

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTabBar>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/MainWindow.h"
#include "app/VideoListModel.h"
#include "app/WindowWiring.h"
#include "datautil/Encoding.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "download/UserRecord.h"

using namespace varnock;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: varnock-windowshot OUTPUT.png [UID [running|filling|done|updateall "
                     "[WIDTHxHEIGHT]]]\n");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    const std::string uid = argc > 2 ? argv[2] : std::to_string(demosite::kUid45);
    const bool running = argc > 3 && std::string(argv[3]) == "running";
    const bool updateAll = argc > 3 && std::string(argv[3]) == "updateall";
    // The rows just listed, their qualities still coming in.
    const bool filling = argc > 3 && std::string(argv[3]) == "filling";
    int width = 0;
    int height = 0;
    if (argc > 4 && std::sscanf(argv[4], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "varnock-windowshot: a size is WIDTHxHEIGHT\n");
        return 2;
    }

    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    demosite::DemoSite site;
    if (!site.Start()) {
        std::fprintf(stderr, "varnock-windowshot: the demo site did not start\n");
        return 1;
    }
    app::AppSettings settings;
    settings.site = demosite::SiteSettingsFor(site);
    settings.dataDir = QDir::tempPath().toStdString() + "/varnock-shot-data/";
    app::WindowWiring wiring(settings);
    app::AppState& state = wiring.State();
    // A fresh folder, so that the picture shows a download rather than earlier files.
    QDir(QString::fromStdString(state.dataDir)).removeRecursively();
    if (updateAll) {
        // The users tab's list: one uploader without uploads, then two with.
        QDir().mkpath(QString::fromStdString(state.dataDir));
        std::ofstream ini(download::UserRecordFile(state.dataDir), std::ios::binary);
        for (const auto known : {demosite::kUidNoVideos, demosite::kUid45, demosite::kUid60}) {
            ini << "[" << known << "]\r\nData={\"nickname\":\""
                << datautil::TextFromUtf8(site.catalog().FindUploader(known)->name) << "\"}\r\n";
        }
    }
    int status = 0;
    {
        app::MainWindow window(wiring.Config());
        window.show();
        if (width > 0) {
            // As maximised: without a window manager there is no frame, and the screen's size
            // is the window's.
            window.setWindowState(Qt::WindowMaximized);
            window.setGeometry(0, 0, width, height);
        }
        if (updateAll) {
            window.findChild<QTabBar*>()->setCurrentIndex(1);
            site.SetFault(demosite::RequestKind::Video,
                          {.kind = demosite::FaultKind::SlowRate, .bytesPerSecond = 24000});
            window.findChild<QPushButton*>(QStringLiteral("按钮_全部更新"))->click();
            // Until the second uploader's videos are on their way, then a moment of progress.
            QElapsedTimer waited;
            waited.start();
            while (!(window.Downloading() &&
                     window.StatusText().startsWith(QStringLiteral("全部更新 2/3"))) &&
                   waited.elapsed() < 20000) {
                QApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            if (!window.Downloading()) {
                std::fprintf(stderr, "varnock-windowshot: the second uploader did not start\n");
                status = 1;
            }
            waited.restart();
            while (waited.elapsed() < 2500) {
                QApplication::processEvents(QEventLoop::AllEvents, 20);
            }
        } else if (filling) {
            site.SetApiLatencyMs(100);
        }
        QSignalSpy listed(&window, &app::MainWindow::pageListed);
        auto* uidBox = window.findChild<QLineEdit*>(QStringLiteral("编辑框_UID"));
        auto* parse = window.findChild<QPushButton*>(QStringLiteral("按钮_解析用户"));
        uidBox->setText(QString::fromStdString(uid));
        if (!updateAll) {
            parse->click();
        }
        if (!updateAll && !listed.wait(20000)) {
            std::fprintf(stderr, "varnock-windowshot: the page was not listed\n");
            status = 1;
        }
        // A large window shows a second page too, so that the list fills it.
        if (status == 0 && width > 0) {
            window.NextPage();
            if (window.Busy() && !listed.wait(20000)) {
                std::fprintf(stderr, "varnock-windowshot: the second page was not listed\n");
                status = 1;
            }
        }
        if (status == 0 && !updateAll && !filling) {
            window.SelectAll();
            if (running) {
                site.SetFault(demosite::RequestKind::Video,
                              {.kind = demosite::FaultKind::SlowRate, .bytesPerSecond = 24000});
            }
            window.findChild<QPushButton*>(QStringLiteral("按钮_下载"))->click();
            QElapsedTimer waited;
            waited.start();
            while (window.Downloading() && waited.elapsed() < (running ? 2500 : 60000)) {
                QApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            if (window.Downloading() && !running) {
                std::fprintf(stderr, "varnock-windowshot: the download did not end\n");
                status = 1;
            }
        }
        // Let the last repaint land before the picture is taken; quitting closes the window,
        // so the picture comes first.
        QPixmap picture;
        QTimer::singleShot(300, &application, [&] {
            picture = QGuiApplication::primaryScreen()->grabWindow(window.winId());
            QApplication::quit();
        });
        QApplication::exec();
        if (status == 0 && !picture.save(output)) {
            std::fprintf(stderr, "varnock-windowshot: cannot write %s\n", argv[1]);
            status = 1;
        }
        window.close();
    }
    site.Stop();
    return status;
}

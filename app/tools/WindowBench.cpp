// Measures what a user feels of the window: the time from the start of main to the window's
// first paint, and the longest stall of the window thread's event loop while one page of 30
// videos is listed from an in-process demo site with added latency.
// Then the window thread's CPU share while 20 downloads run (slowed by the site, so that they
// all stay running), with the progress bars and the status line refreshing.
// Usage: varnock-windowbench [LATENCY_MS] [ROUNDS]

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/MainWindow.h"
#include "app/VideoListModel.h"
#include "app/WindowWiring.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "download/RunProgress.h"

using namespace varnock;

namespace {

// Notes the first paint of the watched widget.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(const QElapsedTimer& clock) : m_clock(clock) {}
    qint64 AtMs() const { return m_atMs; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && m_atMs < 0) {
            m_atMs = m_clock.elapsed();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const QElapsedTimer& m_clock;
    qint64 m_atMs = -1;
};

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs the event loop for ms, idle when there is nothing to do, as the program's own loop is.
void WaitMs(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    const int latencyMs = argc > 1 ? std::atoi(argv[1]) : 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    demosite::DemoSite site;
    if (!site.Start()) {
        std::fprintf(stderr, "varnock-windowbench: the demo site did not start\n");
        return 1;
    }
    site.SetApiLatencyMs(latencyMs);
    app::AppSettings settings;
    settings.site = demosite::SiteSettingsFor(site);
    settings.dataDir = QDir::tempPath().toStdString() + "/varnock-bench-data/";

    // Start-up as the program does it, demo site aside: pool, API client, port, window.
    QElapsedTimer startup;
    startup.start();
    const qint64 mainToStartup = sinceMain.elapsed();
    int status = 0;
    {
        app::WindowWiring wiring(settings);
        app::MainWindow window(wiring.Config());
        FirstPaint paint(startup);
        window.installEventFilter(&paint);
        window.show();
        QElapsedTimer waited;
        waited.start();
        while (paint.AtMs() < 0 && waited.elapsed() < 5000) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        std::printf(
            "window wiring to first paint: %lld ms; from the top of main: %lld ms (with "
            "QApplication and the demo site's start)\n",
            static_cast<long long>(paint.AtMs()),
            static_cast<long long>(paint.AtMs() + mainToStartup));

        // A 1 ms timer on the window thread: the longest gap between its ticks is the longest
        // time the event loop could not run.
        QElapsedTimer tick;
        qint64 last = -1;
        qint64 worst = 0;
        QTimer probe;
        probe.setInterval(1);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = tick.nsecsElapsed();
            if (last >= 0) {
                worst = std::max(worst, now - last);
            }
            last = now;
        });
        auto* uid = window.findChild<QLineEdit*>(QStringLiteral("编辑框_UID"));
        auto* parse = window.findChild<QPushButton*>(QStringLiteral("按钮_解析用户"));
        std::vector<double> stalls;
        std::vector<double> listings;
        for (int round = 0; round < rounds; ++round) {
            QSignalSpy listed(&window, &app::MainWindow::pageListed);
            uid->setText(QString::number(round % 2 == 0 ? demosite::kUid45 : demosite::kUid60));
            tick.start();
            last = -1;
            worst = 0;
            probe.start();
            QElapsedTimer listing;
            listing.start();
            parse->click();
            if (!listed.wait(30000)) {
                std::fprintf(stderr, "varnock-windowbench: the page was not listed\n");
                status = 1;
                break;
            }
            // A few more ticks so that the rows' first paint is inside the measurement.
            QElapsedTimer after;
            after.start();
            while (after.elapsed() < 50) {
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            }
            probe.stop();
            listings.push_back(static_cast<double>(listing.elapsed()));
            stalls.push_back(static_cast<double>(worst) / 1e6);
        }
        for (std::size_t i = 0; i < stalls.size(); ++i) {
            std::printf(
                "round %zu: page of 30 listed in %.0f ms, longest event-loop stall %.1f ms\n",
                i + 1, listings[i], stalls[i]);
        }
        if (!stalls.empty()) {
            std::printf("longest stall over %zu rounds at %d ms latency: %.1f ms\n", stalls.size(),
                        latencyMs, *std::max_element(stalls.begin(), stalls.end()));
        }

        // 20 downloads at once: list 20045 again, check 20 rows, slow every video down.
        QSignalSpy relisted(&window, &app::MainWindow::pageListed);
        uid->setText(QString::number(demosite::kUid45));
        parse->click();
        if (status == 0 && relisted.wait(30000)) {
            for (int row = 0; row < window.Model().RowCount(); ++row) {
                window.Model().SetChecked(row, row < 20);
            }
            window.findChild<QLineEdit*>(QStringLiteral("编辑框_线程数"))
                ->setText(QStringLiteral("20"));
            site.SetFault(
                demosite::RequestKind::Video,
                demosite::Fault{.kind = demosite::FaultKind::SlowRate, .bytesPerSecond = 4096});
            window.findChild<QPushButton*>(QStringLiteral("按钮_下载"))->click();
            WaitMs(2000);
            const download::RunProgress& progress = window.Progress();
            QElapsedTimer wall;
            wall.start();
            const double cpu = ThreadCpuSeconds();
            WaitMs(5000);
            const double share =
                (ThreadCpuSeconds() - cpu) / (static_cast<double>(wall.elapsed()) / 1000);
            int running = 0;
            for (int row = 0; row < 20; ++row) {
                running += progress.Row(row).phase == download::RowPhase::Running ? 1 : 0;
            }
            std::printf("window thread with %d downloads running: %.2f%% of one core over 5 s\n",
                        running, share * 100);
            site.ClearFaults();
        }
        window.close();
    }
    site.Stop();
    return status;
}

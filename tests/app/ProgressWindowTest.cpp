/*
 * Drives the whole main window against a local demo site to check what a user sees of a download
 * run: bars and status line, pause and resume, cancel, stalls, an empty start, the page-fetch
 * status, twenty transfers at once, and window state across restarts. The site starts once for the
 * class and its faults are cleared before each case, so each case sets the slow rate, stall or
 * slow list it needs. A case builds a WindowRig over the shared settings, parses and checks rows,
 * clicks download, and reads the window's RunProgress, table, log and status label.
 */
#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppTestSupport.h"
#include "TestFiles.h"
#include "app/ProgressDelegate.h"
#include "app/QtWindowPort.h"
#include "app/VideoListModel.h"
#include "app/WindowState.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "download/RunProgress.h"
#include "download/TargetNames.h"
#include "download/TargetPath.h"
#include "windowport/WindowPort.h"

using namespace varnock;
using apptest::TargetPaths;
using apptest::WindowRig;
using demosite::Fault;
using demosite::FaultKind;
using demosite::RequestKind;

namespace {

using testsupport::ReadFile;

}  // namespace

class ProgressWindowTest : public QObject {
    Q_OBJECT

private:
    // Started in initTestCase and stopped in cleanupTestCase. Every case sets its slow rates,
    // stalls and request records on it.
    std::unique_ptr<demosite::DemoSite> m_site;
    // Filled by StartDemoSite with the demo site's settings and handed to each WindowRig.
    siteapi::SiteSettings m_settings;

    // Parses the demo uploader and checks its first rows only.
    void ListAndCheck(WindowRig& rig, int rows) {
        // The parse must succeed before the model has rows. Every row from index rows on is
        // unchecked, so 0 unchecks them all.
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        app::VideoListModel& model = rig.Window().Model();
        for (int r = 0; r < model.RowCount(); ++r) {
            model.SetChecked(r, r < rows);
        }
    }
    // Slow enough that every transfer takes a few seconds.
    void SlowVideos(WindowRig& rig, int rows) {
        std::int64_t smallest = INT64_MAX;
        for (int r = 0; r < rows; ++r) {
            smallest =
                std::min<std::int64_t>(smallest, apptest::ExpectedBytes(*m_site, rig, r).size());
        }
        // The smallest checked file sets the pace. At smallest/5 + 1 bytes a second it takes a
        // little under five seconds, and every larger file takes longer. Example: 100000 bytes
        // gives 20001 bytes a second. The + 1 keeps the rate above zero for files under 5 bytes.
        m_site->SetFault(RequestKind::Video,
                         Fault{.kind = FaultKind::SlowRate, .bytesPerSecond = smallest / 5 + 1});
    }
    // Compares whole lines, so a line that only contains the text does not count.
    static bool LogHas(WindowRig& rig, const std::string& line) {
        const std::vector<std::string> lines = rig.LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static QString Status(WindowRig& rig) { return rig.Get<QLabel>("status")->text(); }
    static QAction* MenuItem(WindowRig& rig, const char* text) {
        // Finds the menu by its object name and an action by its exact text. Returns nullptr when
        // no action matches.
        for (QAction* action : rig.Window().findChild<QMenu*>(QStringLiteral("选择"))->actions()) {
            if (action->text() == QString::fromUtf8(text)) {
                return action;
            }
        }
        return nullptr;
    }

private slots:
    // The whole class fails if the demo site cannot start.
    void initTestCase() { QVERIFY(apptest::StartDemoSite(m_site, m_settings)); }

    void cleanupTestCase() { m_site->Stop(); }

    // Clears faults so that those set by one case do not slow or stall the next.
    void init() { m_site->ClearFaults(); }

    // The bars and the status line follow the run; a pause holds every byte until resumed.
    void pauseAndResume() {
        WindowRig rig(&m_settings);
        ListAndCheck(rig, 4);
        // Three threads for four checked rows: rows 0 to 2 run and row 3 waits. That is why row
        // 3's cell stays empty through the pause.
        rig.SetText("编辑框_线程数", QStringLiteral("3"));
        SlowVideos(rig, 4);
        auto* list = rig.Get<QTableView>("超级列表框1");
        // Column 8 is the state column, drawn by the progress delegate.
        QVERIFY(qobject_cast<app::ProgressDelegate*>(list->itemDelegateForColumn(8)) != nullptr);
        auto* pause = rig.Get<QPushButton>("pause");
        // Nothing runs yet, so there is nothing to pause.
        QVERIFY(!pause->isEnabled());

        rig.Get<QPushButton>("按钮_下载")->click();
        const download::RunProgress& progress = rig.Window().Progress();
        // Row 2 is the last of the three running slots. Once it has bytes, all three are
        // transferring.
        QTRY_VERIFY_WITH_TIMEOUT(progress.Row(2).done > 1000, 20000);
        QTRY_VERIFY(Status(rig).startsWith(QString::fromUtf8("完成 0/4  失败 0  ")));
        QVERIFY(Status(rig).contains(QStringLiteral("/s")));
        // The title carries done/total only while a run is on, and is plain again at the end.
        QCOMPARE(rig.Window().windowTitle(), QString::fromUtf8("Varnock – 0/4"));
        // The cell's text is the run's; the bar is only drawn.
        QCOMPARE(rig.Cell(0, 8), std::string("下载中"));
        QVERIFY(pause->isEnabled());
        QVERIFY(MenuItem(rig, "暂停/继续下载")->isEnabled());
        QVERIFY(MenuItem(rig, "取消下载")->isEnabled());

        pause->click();
        QCOMPARE(pause->text(), QString::fromUtf8("继续"));
        QTRY_VERIFY(Status(rig).endsWith(QString::fromUtf8("已暂停")));
        // Paused: no speed and no time left, and a downloading row says it is paused.
        QVERIFY2(!Status(rig).contains(QStringLiteral("/s")) &&
                     !Status(rig).contains(QString::fromUtf8("剩余")),
                 qPrintable(Status(rig)));
        // The qobject_cast check above makes this static_cast hold.
        auto* delegate = static_cast<app::ProgressDelegate*>(list->itemDelegateForColumn(8));
        const QString tip = delegate->ToolTip(list->model()->index(0, 8));
        QVERIFY2(tip.startsWith(QString::fromUtf8("已暂停")) && !tip.contains(QStringLiteral("/s")),
                 qPrintable(tip));
        // Transfers close within about a second, and nothing moves after.
        QTest::qWait(1500);
        // Summed after the transfers have had time to close, then again a second later. Equal sums
        // show that no row took a byte while paused.
        const std::int64_t paused =
            progress.Row(0).done + progress.Row(1).done + progress.Row(2).done;
        QTest::qWait(1000);
        QCOMPARE(progress.Row(0).done + progress.Row(1).done + progress.Row(2).done, paused);
        QCOMPARE(rig.Cell(3, 8), std::string());

        // Clears the slow rate before resuming, so the rest of the run finishes quickly.
        m_site->ClearFaults();
        pause->click();
        QCOMPARE(pause->text(), QString::fromUtf8("暂停"));
        QTRY_VERIFY_WITH_TIMEOUT(LogHas(rig, "下载完成"), 30000);
        const std::vector<std::string> paths = TargetPaths(rig);
        for (int r = 0; r < 4; ++r) {
            QCOMPARE(rig.Cell(r, 8), std::string("完成"));
            // Each finished file is compared byte for byte with what the demo site serves for that
            // row.
            QVERIFY2(ReadFile(paths[static_cast<std::size_t>(r)]) ==
                         apptest::ExpectedBytes(*m_site, rig, r),
                     paths[static_cast<std::size_t>(r)].c_str());
        }
        // Polled, since the button may change after the log line appears.
        QTRY_VERIFY(!pause->isEnabled());
        QVERIFY(Status(rig).startsWith(QString::fromUtf8("完成 4/4  失败 0  ")));
        QVERIFY(!Status(rig).contains(QString::fromUtf8("剩余")));
        QCOMPARE(rig.Window().windowTitle(), QStringLiteral("Varnock"));
        QVERIFY(!MenuItem(rig, "暂停/继续下载")->isEnabled());
        QVERIFY(!MenuItem(rig, "取消下载")->isEnabled());
    }

    // A cancel leaves the rows without a state and the temporary files for the next run.
    void cancel() {
        WindowRig rig(&m_settings);
        // No thread count is set, so the window's default applies.
        ListAndCheck(rig, 3);
        SlowVideos(rig, 3);
        rig.Get<QPushButton>("按钮_下载")->click();
        // Cancels only once row 2 has bytes, so every checked row has a partial file.
        QTRY_VERIFY_WITH_TIMEOUT(rig.Window().Progress().Row(2).done > 1000, 20000);
        QVERIFY(rig.Get<QPushButton>("cancel")->isEnabled());
        rig.Get<QPushButton>("cancel")->click();
        QTRY_VERIFY_WITH_TIMEOUT(LogHas(rig, "下载已取消"), 10000);
        QTRY_VERIFY(rig.Get<QPushButton>("按钮_下载")->isEnabled());
        QVERIFY(!LogHas(rig, "下载完成"));
        const std::vector<std::string> paths = TargetPaths(rig);
        for (int r = 0; r < 3; ++r) {
            // A cancelled row has no state text and no finished file, and it keeps a non-empty
            // .part file.
            QCOMPARE(rig.Cell(r, 8), std::string());
            QVERIFY(!std::filesystem::exists(paths[static_cast<std::size_t>(r)]));
            QVERIFY(std::filesystem::file_size(paths[static_cast<std::size_t>(r)] + ".part") > 0);
        }
        // Nothing stays queued after a cancel.
        QCOMPARE(rig.Queue().Count(), 0);
        // The status line keeps the cancel, with no time left.
        const QRegularExpression cancelled(QString::fromUtf8("^已取消 \\d/3  失败 0  [^剩]*$"));
        QVERIFY2(cancelled.match(Status(rig)).hasMatch(), qPrintable(Status(rig)));

        // The next parse clears the last run's line and the uploader's name at once.
        QVERIFY(!rig.Get<QLabel>("透明标签_作者")->text().isEmpty());
        // One list response slowed to 4000 bytes a second keeps the parse busy long enough to read
        // the status and author label while it runs.
        m_site->SetFault(RequestKind::List,
                         Fault{.kind = FaultKind::SlowRate, .times = 1, .bytesPerSecond = 4000});
        rig.Get<QPushButton>("按钮_解析用户")->click();
        QVERIFY(rig.Window().Busy());
        QCOMPARE(Status(rig), QString::fromUtf8("正在获取第 1 页"));
        QCOMPARE(rig.Get<QLabel>("透明标签_作者")->text(), QString());
        // Lets the listing finish so the rig is not torn down while it still runs.
        QVERIFY(rig.Window().WaitListingEnded(std::chrono::seconds(30)));
    }

    // A transfer that gets no byte shows so in its row and in the status line; the next attempt
    // continues the file where the stall left it.
    void aStalledDownloadSaysSoAndContinues() {
        WindowRig rig(&m_settings);
        // Two seconds without bytes count as a stall here.
        rig.Window().SetStallSeconds(2);
        ListAndCheck(rig, 1);
        // Column 5 holds the id the stall is keyed on, so only this row's video stalls.
        const std::string bvid = rig.Window().Model().CellText(0, 5);
        // Applies once: the first request sends 2000 bytes and then nothing, and the next request
        // is served normally.
        m_site->SetFault(RequestKind::Video, bvid,
                         Fault{.kind = FaultKind::Stall, .times = 1, .cutAfter = 2000});
        // Keeps only this run's requests on record, so the Range list below holds exactly its
        // video requests.
        m_site->ClearRequests();
        rig.Get<QPushButton>("按钮_下载")->click();
        // The status line counts stalled rows, which is 1 here.
        QTRY_VERIFY_WITH_TIMEOUT(Status(rig).contains(QString::fromUtf8("停滞 1")), 20000);
        auto* list = rig.Get<QTableView>("超级列表框1");
        auto* delegate = qobject_cast<app::ProgressDelegate*>(list->itemDelegateForColumn(8));
        QVERIFY(delegate != nullptr);
        const QString tip = delegate->ToolTip(list->model()->index(0, 8));
        QVERIFY2(tip.startsWith(QString::fromUtf8("停滞：")), qPrintable(tip));
        QTRY_COMPARE_WITH_TIMEOUT(rig.Cell(0, 8), std::string("完成"), 30000);
        QTRY_VERIFY(!Status(rig).contains(QString::fromUtf8("停滞")));
        QVERIFY(ReadFile(TargetPaths(rig)[0]) == apptest::ExpectedBytes(*m_site, rig, 0));
        std::vector<std::string> ranges;
        for (const demosite::DemoRequest& request : m_site->Requests()) {
            if (request.kind == RequestKind::Video) {
                ranges.push_back(request.Header("Range"));
            }
        }
        // The first request had no Range header. The retry asked from byte 2000, where the stalled
        // transfer stopped.
        QCOMPARE(ranges, (std::vector<std::string>{"", "bytes=2000-"}));
    }

    // Start with nothing checked: one line says so and nothing runs.
    void startingWithNothingCheckedStartsNothing() {
        WindowRig rig(&m_settings);
        ListAndCheck(rig, 0);
        // Drops the parse's log lines, so the comparison below sees only what the click wrote.
        rig.TakeLogLines();
        rig.Get<QPushButton>("按钮_下载")->click();
        // Read right after the click, so the refusal must already have happened.
        QVERIFY(!rig.Window().Downloading());
        QCOMPARE(rig.TakeLogLines(), std::vector<std::string>{"没有勾选任何视频，未开始下载"});
        QCOMPARE(Status(rig), QString());
        QVERIFY(rig.Get<QPushButton>("按钮_下载")->isEnabled());
    }

    // While a page is fetched the status line names it, and says nothing once it is in.
    void statusNamesThePageBeingFetched() {
        WindowRig rig(&m_settings);
        m_site->SetFault(RequestKind::List,
                         Fault{.kind = FaultKind::SlowRate, .times = 1, .bytesPerSecond = 4000});
        rig.SetText("编辑框_UID", QStringLiteral("20045"));
        rig.Get<QPushButton>("按钮_解析用户")->click();
        // Page 1 shows while the slowed response comes in, and the status is emptied once the
        // listing ends.
        QTRY_COMPARE(Status(rig), QString::fromUtf8("正在获取第 1 页"));
        QVERIFY(rig.Window().WaitListingEnded(std::chrono::seconds(30)));
        QTRY_COMPARE(Status(rig), QString());
    }

    // The window thread's cost of showing twenty downloads at once.
    void twentyDownloadsRunAtOnceAndCancel() {
        WindowRig rig(&m_settings);
        ListAndCheck(rig, 20);
        // Twenty threads for twenty rows, each slowed to several seconds, so all of them can run
        // together.
        rig.SetText("编辑框_线程数", QStringLiteral("20"));
        SlowVideos(rig, 20);
        rig.Get<QPushButton>("按钮_下载")->click();
        const download::RunProgress& progress = rig.Window().Progress();
        QTRY_VERIFY_WITH_TIMEOUT(progress.Row(19).done > 0, 20000);
        int running = 0;
        for (int r = 0; r < 20; ++r) {
            running += progress.Row(r).phase == download::RowPhase::Running ? 1 : 0;
        }
        // The check allows up to five of the twenty rows not to be in the Running phase at this
        // moment.
        QVERIFY2(running >= 15, qPrintable(QString::number(running)));
        rig.Get<QPushButton>("cancel")->click();
        QTRY_VERIFY_WITH_TIMEOUT(LogHas(rig, "下载已取消"), 10000);
    }

    // Size, position, column widths, thread count and quality come back after a restart; the
    // settings file is left alone.
    void windowStateKeptAcrossARestart() {
        testsupport::TempFolder data;
        // A hand-written settings file that must come through the whole case unchanged.
        const std::string conf = data.Path() + "/varnock.conf";
        {
            std::ofstream out(conf, std::ios::binary);
            out << "# mine\nlist-parallel = 2\n";
        }
        app::AppState state;
        state.dataDir = data.Path() + "/";
        app::QtWindowPort port;
        // The port is installed for every window built below and removed at the end of the case.
        windowport::InstallWindow(&port);
        // Each call builds a new MainWindow over the same state and port, as a restart would.
        const auto open = [&] {
            app::WindowConfig config;
            config.state = &state;
            config.port = &port;
            auto window = std::make_unique<app::MainWindow>(std::move(config));
            window->show();
            return window;
        };
        {
            auto window = open();
            // 807 by 572 is the frame size with no saved state. It is checked again at the end,
            // after a broken state file.
            QCOMPARE(window->frameGeometry().size(), QSize(807, 572));
            window->move(31, 42);
            window->resize(900, 650);
            window->findChild<QTableView*>(QString::fromUtf8("超级列表框1"))
                ->horizontalHeader()
                ->resizeSection(1, 300);
            window->findChild<QLineEdit*>(QString::fromUtf8("编辑框_线程数"))
                ->setText(QStringLiteral("3"));
            // Index 0 of the quality box is kept as 80, which state.quality shows after the
            // restart.
            window->findChild<QComboBox*>(QString::fromUtf8("组合框_清晰度"))->setCurrentIndex(0);
            // Closing is what saves the state, and the second open reads it.
            window->close();
        }
        {
            auto window = open();
            QCOMPARE(window->size(), QSize(900, 650));
            QCOMPARE(window->pos(), QPoint(31, 42));
            auto* list = window->findChild<QTableView*>(QString::fromUtf8("超级列表框1"));
            QCOMPARE(list->columnWidth(1), 300);
            // Columns that only carry data stay hidden.
            QCOMPARE(list->columnWidth(9), 0);
            QCOMPARE(window->findChild<QLineEdit*>(QString::fromUtf8("编辑框_线程数"))->text(),
                     QStringLiteral("3"));
            QCOMPARE(state.quality.load(), 80);
            window->close();
        }
        // The window state goes to its own file. The settings file stays byte for byte as written.
        QCOMPARE(ReadFile(conf), std::string("# mine\nlist-parallel = 2\n"));
        // A broken state file is passed over.
        {
            std::ofstream out(data.Path() + "/" + std::string(app::kWindowStateFileName),
                              std::ios::binary | std::ios::trunc);
            // A header followed by a geometry line with two numbers is not a usable state, so the
            // next window opens at the default size.
            out << "varnock-state 1\ngeometry 1 2\n";
        }
        {
            auto window = open();
            QCOMPARE(window->frameGeometry().size(), QSize(807, 572));
            window->close();
        }
        // Uninstalls the port so that nothing later uses the one that goes out of scope here.
        windowport::InstallWindow(nullptr);
    }
};

QTEST_MAIN(ProgressWindowTest)
#include "ProgressWindowTest.moc"

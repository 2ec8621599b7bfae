/*
 * Qt test cases that drive the main window against one demo site, started once for all cases, with
 * its faults cleared before each. Most cases parse uploader 20045, check rows, set faults on video
 * or play-address requests, click 开始下载 and poll the log every 5 ms for "下载完成". They then compare
 * row state cells, files on disk, the archive, user records and the users tab. Cases made with no
 * site cover only the window itself: selection, the thread count box, the quality items and the
 * users tab read from the record file. The last case runs 全部更新 over four recorded users.
 */
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "AddressDeadline.h"
#include "AppTestSupport.h"
#include "TestFiles.h"
#include "app/VideoListModel.h"
#include "datautil/Encoding.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "download/Archive.h"
#include "download/DownloadRun.h"
#include "download/TargetNames.h"
#include "download/TargetPath.h"
#include "download/UserRecord.h"

using namespace varnock;
using apptest::TargetPaths;
using apptest::WindowRig;
using demosite::Fault;
using demosite::FaultKind;
using demosite::RequestKind;

namespace {

using testsupport::FilesIn;
using testsupport::ReadFile;

// As a mouse does it: a click, then the second press that the system reports as a double click.
void DoubleClick(QWidget* widget, QPoint at) {
    QTest::mouseClick(widget, Qt::LeftButton, {}, at);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
}

// Exact matches only; the result is a long, so callers compare it with 1L or 0L.
long Count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

// Clicks 开始下载 and gathers the log until the run says it is done, a minute at most.
std::vector<std::string> DownloadAndWait(WindowRig& rig) {
    // Discards older lines first, so only this run's lines are gathered.
    rig.TakeLogLines();
    rig.Get<QPushButton>("按钮_下载")->click();
    std::vector<std::string> log;
    QElapsedTimer clock;
    clock.start();
    // Stops at the first "下载完成" or after a minute; on timeout it returns what was gathered and the
    // caller's count check fails.
    while (Count(log, "下载完成") == 0 && clock.elapsed() < 60000) {
        QTest::qWait(5);
        const std::vector<std::string> fresh = rig.TakeLogLines();
        log.insert(log.end(), fresh.begin(), fresh.end());
    }
    return log;
}

}  // namespace

class DownloadWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<demosite::DemoSite> m_site;
    siteapi::SiteSettings m_settings;

    // Column 5 holds the video id that the catalog is searched by.
    const demosite::Video& VideoAt(WindowRig& rig, int row) const {
        return *m_site->catalog().FindVideo(rig.Window().Model().CellText(row, 5));
    }
    static std::vector<int> CheckedRows(WindowRig& rig) {
        std::vector<int> rows;
        for (int r = 0; r < rig.Window().Model().RowCount(); ++r) {
            if (rig.Window().Model().IsChecked(r)) {
                rows.push_back(r);
            }
        }
        return rows;
    }
    // Column 8 is the row's state text.
    static int RowsShowing(WindowRig& rig, const char* state) {
        int count = 0;
        for (int r = 0; r < rig.Window().Model().RowCount(); ++r) {
            count += rig.Cell(r, 8) == state ? 1 : 0;
        }
        return count;
    }
    static bool Enabled(WindowRig& rig, const char* button) {
        return rig.Get<QPushButton>(button)->isEnabled();
    }

private slots:
    // One site serves every case; each case makes its own rig and data folder.
    void initTestCase() { QVERIFY(apptest::StartDemoSite(m_site, m_settings)); }

    void cleanupTestCase() { m_site->Stop(); }

    // Faults set by one case would otherwise reach the next one's requests.
    void init() { m_site->ClearFaults(); }

    // Parse, filter, three downloads at a time, a retry that succeeds, one that never does,
    // every byte, the stored record, the users tab, and the next parse.
    void downloadsEndToEnd() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        // The state takes the new count as soon as the text changes, before anything else happens.
        rig.SetText("编辑框_线程数", QStringLiteral("3"));
        QCOMPARE(rig.State().threadCount.load(), 3);
        rig.Get<QCheckBox>("选择框_时长")->setChecked(true);
        rig.SetText("编辑框_时长1", QStringLiteral("100"));
        rig.SetText("编辑框_时长2", QStringLiteral("1000"));
        rig.Get<QPushButton>("按钮_过滤")->click();
        const std::vector<int> checked = CheckedRows(rig);
        const int rows = rig.Window().Model().RowCount();
        // At least six rows pass, and fewer than all do, so the filter dropped some.
        QVERIFY2(checked.size() >= 6 && static_cast<int>(checked.size()) < rows,
                 qPrintable(QString::number(checked.size())));

        // The second and third checked rows are chosen to fail; the first is kept working because
        // its columns are later compared with the stored record.
        const int failsTwice = checked[1];
        const int alwaysFails = checked[2];
        // Slow enough that downloads overlap.
        m_site->SetFault(RequestKind::Video,
                         Fault{.kind = FaultKind::SlowRate, .bytesPerSecond = 600000});
        // Two 500 answers and then success.
        m_site->SetFault(RequestKind::Video, VideoAt(rig, failsTwice).bvid,
                         Fault{.kind = FaultKind::Status500, .times = 2});
        // No count: every request for it gets 404, so the row fails in both passes.
        m_site->SetFault(RequestKind::Video, VideoAt(rig, alwaysFails).bvid,
                         Fault{.kind = FaultKind::Status404});
        rig.TakeLogLines();
        // Where the rows go, as the list names them before anything is downloaded.
        const std::vector<std::string> paths = TargetPaths(rig);

        rig.Get<QPushButton>("按钮_下载")->click();
        // Off before anything else could click them again.
        QVERIFY(!Enabled(rig, "按钮_下载"));
        QVERIFY(!Enabled(rig, "按钮_解析用户"));
        QElapsedTimer clock;
        clock.start();
        // The most rows seen as "下载中" in any poll; with three threads it must be 2 or 3, which
        // shows downloads overlap and stay within the limit.
        int mostRunning = 0;
        std::vector<std::string> log;
        while (Count(log, "下载完成") == 0 && clock.elapsed() < 60000) {
            QTest::qWait(5);
            mostRunning = std::max(mostRunning, RowsShowing(rig, "下载中"));
            const std::vector<std::string> fresh = rig.TakeLogLines();
            log.insert(log.end(), fresh.begin(), fresh.end());
        }
        QCOMPARE(Count(log, "下载完成"), 1L);
        QCOMPARE(log.front(), std::string("开始下载"));
        QVERIFY2(mostRunning >= 2 && mostRunning <= 3, qPrintable(QString::number(mostRunning)));
        // The buttons come back on after the done line, so this retries instead of checking once.
        QTRY_VERIFY(Enabled(rig, "按钮_下载") && Enabled(rig, "按钮_解析用户"));

        for (int r = 0; r < rows; ++r) {
            const std::string& path = paths[static_cast<std::size_t>(r)];
            const bool wanted = std::find(checked.begin(), checked.end(), r) != checked.end();
            // Unchecked rows and the row that always fails must leave no file at their path.
            if (!wanted || r == alwaysFails) {
                QVERIFY2(!std::filesystem::exists(path), path.c_str());
                continue;
            }
            QCOMPARE(rig.Cell(r, 8), std::string("完成"));
            QVERIFY2(ReadFile(path) == apptest::ExpectedBytes(*m_site, rig, r), path.c_str());
        }
        // The failed row stays in the queue, and it is the only one left there.
        QCOMPARE(rig.Cell(alwaysFails, 8), std::string("fail"));
        QCOMPARE(rig.Queue().Count(), 1);

        // Each failed pass of a row writes its four lines: the retried row once, the row that
        // never succeeds in both passes.
        auto failureLines = [&](int row) {
            // The error code -5, the title with the row's address from column 9, the save path,
            // and the end line.
            return std::vector<std::string>{
                "***下载失败：-5****", "标题：" + rig.Cell(row, 1) + " ## url：" + rig.Cell(row, 9),
                "保存路径：" + paths[static_cast<std::size_t>(row)], "*****end******"};
        };
        // The row that never succeeds fails in both passes, so its block appears twice; the
        // retried row's appears once.
        for (const auto& [row, times] : {std::pair{alwaysFails, 2L}, std::pair{failsTwice, 1L}}) {
            const std::vector<std::string> block = failureLines(row);
            long found = 0;
            // Slides over the log and counts every position where the four lines match in order; i
            // + block.size() <= log.size() keeps the compared span inside the log.
            for (std::size_t i = 0; i + block.size() <= log.size(); ++i) {
                found += std::equal(block.begin(), block.end(), log.begin() + i) ? 1 : 0;
            }
            QCOMPARE(found, times);
        }

        const std::string author = app::ProgramText(rig.Get<QLabel>("透明标签_作者")->text());
        // Built from uid, author, the first checked row's columns 4 and 6, and an empty last
        // field; the file must hold exactly this one record.
        const download::UserRecord record{"20045", author,
                                          rig.Window().Model().CellText(checked[0], 4),
                                          rig.Window().Model().CellText(checked[0], 6), ""};
        QCOMPARE(download::LoadUserRecords(rig.State().dataDir),
                 std::vector<download::UserRecord>{record});

        // The users tab lists the user, and a double click hands the UID back.
        rig.SetText("编辑框_UID", QString());
        // Tab 1 is the users tab.
        rig.Window().findChild<QTabBar*>()->setCurrentIndex(1);
        auto* users = rig.Get<QTreeWidget>("超级列表框2");
        QCOMPARE(users->topLevelItemCount(), 1);
        QTreeWidgetItem* item = users->topLevelItem(0);
        // Column 0 numbers the users from 1, column 1 is the nickname and column 2 the UID.
        QCOMPARE(item->text(0), QStringLiteral("1"));
        QCOMPARE(app::ProgramText(item->text(1)), author);
        QCOMPARE(item->text(2), QStringLiteral("20045"));
        // Log taken first so that only the double click's line is compared.
        rig.TakeLogLines();
        DoubleClick(users->viewport(), users->visualItemRect(item).center());
        QCOMPARE(rig.Text("编辑框_UID"), QStringLiteral("20045"));
        QCOMPARE(rig.TakeLogLines(), std::vector<std::string>{"UID已选择：20045  请返回解析"});

        // The next parse marks what is on disk and forgets the queued row positions.
        rig.Window().findChild<QTabBar*>()->setCurrentIndex(0);
        // After parsing again the queue is empty, and each row shows "已下载" only when its file
        // exists.
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        QCOMPARE(rig.Queue().Count(), 0);
        for (int r = 0; r < rows; ++r) {
            const bool done = std::filesystem::exists(paths[static_cast<std::size_t>(r)]);
            QCOMPARE(rig.Cell(r, 8), std::string(done ? "已下载" : ""));
        }
    }

    // Addresses that have expired since the listing: each row asks for a fresh one, shows it in
    // its address cell, and its video arrives whole.
    void expiredAddressesAreAskedAgain() {
        // A 1 ms lifetime makes every listed address age at once; it is set back to 0 after the
        // listing, so only the listed addresses got it.
        m_site->SetAddressLifetimeMs(1);
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        m_site->SetAddressLifetimeMs(0);
        const std::vector<int> rows = {0, 1, 6, 7};
        std::vector<std::string> listed;
        for (const int row : rows) {
            rig.Window().Model().SetChecked(row, true);
            listed.push_back(rig.Cell(row, 9));
            // Each listed address must already be past its deadline before the run starts, so the
            // run finds it expired.
            QVERIFY2(testsupport::WaitPastDeadline(listed.back()), listed.back().c_str());
        }
        const std::vector<std::string> paths = TargetPaths(rig);
        const std::vector<std::string> log = DownloadAndWait(rig);
        QCOMPARE(Count(log, "下载完成"), 1L);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const int row = rows[i];
            QCOMPARE(rig.Cell(row, 8), std::string("完成"));
            // The address cell shows the freshly asked address, not the listed one.
            QVERIFY(rig.Cell(row, 9) != listed[i]);
            QVERIFY(ReadFile(paths[static_cast<std::size_t>(row)]) ==
                    apptest::ExpectedBytes(*m_site, rig, row));
        }
    }

    // An address as young as the listing is used as it is: no play address is asked again.
    void aYoungAddressIsUsedAsListed() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        rig.Window().Model().SetChecked(0, true);
        // Cleared after the parse, so only the run's requests are counted.
        m_site->ClearRequests();
        QCOMPARE(Count(DownloadAndWait(rig), "下载完成"), 1L);
        QCOMPARE(rig.Cell(0, 8), std::string("完成"));
        long asked = 0;
        for (const auto& request : m_site->Requests()) {
            asked += request.kind == RequestKind::PlayUrl ? 1 : 0;
        }
        QCOMPARE(asked, 0L);
    }

    // A video address on https is checked against the site's CA file, as the API requests are.
    void aVideoOnAnHttpsAddressIsCheckedWithTheSitesCa() {
        WindowRig rig(&m_settings);
        const int quality = rig.State().quality.load();
        // Each video of this uploader gets a play answer that points at an https address on the
        // API host, built from its first cid and the granted quality.
        for (const demosite::Video& video :
             m_site->catalog().FindUploader(demosite::kUid45)->videos) {
            const std::string path =
                demosite::VideoPath(video.bvid, video.cids[0], video.GrantedQuality(quality));
            m_site->SetFault(RequestKind::PlayUrl, video.bvid,
                             {.kind = FaultKind::OtherScheme,
                              .otherUrl = "https://" + m_site->ApiHost() + path});
        }
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        rig.Window().Model().SetChecked(0, true);
        m_site->ClearRequests();
        QCOMPARE(Count(DownloadAndWait(rig), "下载完成"), 1L);
        QCOMPARE(rig.Cell(0, 8), std::string("完成"));
        int videos = 0;
        for (const auto& request : m_site->Requests()) {
            if (request.kind == RequestKind::Video) {
                // Only one row is checked, so there is one video request, and it must have gone
                // over https.
                QCOMPARE(request.scheme, std::string("https"));
                ++videos;
            }
        }
        QCOMPARE(videos, 1);
    }

    void closingDuringARunEndsQuicklyWithNoPartialFile() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        rig.SetText("编辑框_线程数", QStringLiteral("3"));
        rig.Window().SelectAll();
        // Stalled video requests never finish, so the running rows stay "下载中" until the window
        // closes.
        m_site->SetFault(RequestKind::Video, Fault{.kind = FaultKind::Stall});
        rig.Get<QPushButton>("按钮_下载")->click();
        // Three rows running matches the three threads set above.
        QTRY_COMPARE_WITH_TIMEOUT(RowsShowing(rig, "下载中"), 3, 20000);
        const std::string folder = std::filesystem::path(TargetPaths(rig)[0]).parent_path();
        const std::string dataDir = rig.State().dataDir;
        QElapsedTimer clock;
        clock.start();
        rig.CloseWindow();
        // Closing must end the stalled downloads within five seconds.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        // Only .part and .meta files and the run lock may remain; no file has a finished name.
        for (const std::string& name : FilesIn(folder)) {
            QVERIFY2(name.ends_with(".part") || name.ends_with(".meta") ||
                         name == download::kRunLockFileName,
                     name.c_str());
        }
        // The record was written whole before the downloads began.
        const std::vector<download::UserRecord> users = download::LoadUserRecords(dataDir);
        QCOMPARE(users.size(), std::size_t{1});
        QCOMPARE(users[0].uid, std::string("20045"));
        QVERIFY(!users[0].nickname.empty());
    }

    void aFolderHeldByAnotherRunIsNotStarted() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        rig.Window().SelectAll();
        const std::string folder =
            std::filesystem::path(TargetPaths(rig)[0]).parent_path().string() + "/";
        std::filesystem::create_directories(folder);
        // Another process's run, as far as flock can tell: another open file.
        const int other = ::open((folder + std::string(download::kRunLockFileName)).c_str(),
                                 O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(other >= 0);
        QCOMPARE(::flock(other, LOCK_EX), 0);
        rig.TakeLogLines();
        m_site->ClearRequests();
        rig.Get<QPushButton>("按钮_下载")->click();
        // The folder in the message ends in "/", as built above.
        const std::string refusal = "另一个下载正在使用这个文件夹，本次下载未开始：" + folder;
        QTRY_COMPARE_WITH_TIMEOUT(Count(rig.LogLines(), refusal), 1L, 5000);
        QCOMPARE(Count(rig.LogLines(), "开始下载"), 0L);
        QVERIFY(Enabled(rig, "按钮_下载"));
        QCOMPARE(RowsShowing(rig, "下载中"), 0);
        ::close(other);
        for (const auto& request : m_site->Requests()) {
            QVERIFY(request.kind != RequestKind::Video);
        }
    }

    void aListingDuringARunKeepsParseAndStartOff() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        rig.Window().Model().SetChecked(0, true);
        m_site->SetFault(RequestKind::Video, Fault{.kind = FaultKind::Stall});
        rig.Get<QPushButton>("按钮_下载")->click();
        // One row is stalled downloading, so the next-page listing happens during a run.
        QTRY_COMPARE_WITH_TIMEOUT(RowsShowing(rig, "下载中"), 1, 20000);
        QVERIFY(rig.ClickAndWait("按钮_下一页"));
        // 45 rows: the first page's 30 plus the second page's 15.
        QCOMPARE(rig.Window().Model().RowCount(), 45);
        QVERIFY(!Enabled(rig, "按钮_下载"));
        QVERIFY(!Enabled(rig, "按钮_解析用户"));
        // Filtering stays available while a run holds parse and start off.
        QVERIFY(Enabled(rig, "按钮_过滤"));
    }

    void rescanRecordsFilesFoundOnDisk() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        // Row 1's target path gets a one-byte file, as if it had been downloaded outside any run.
        const std::filesystem::path file = TargetPaths(rig)[1];
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "x";
        rig.TakeLogLines();
        QAction* rescan = nullptr;
        // Looks the action up by its text in the 选择 menu; if several match, the last one is kept.
        for (QAction* action : rig.Window().findChild<QMenu*>(QStringLiteral("选择"))->actions()) {
            rescan = action->text() == QStringLiteral("重新扫描文件夹") ? action : rescan;
        }
        QVERIFY(rescan != nullptr);
        rescan->trigger();
        // Nothing kept, one file found, nothing removed.
        QCOMPARE(rig.TakeLogLines(), std::vector<std::string>{"重新扫描完成：保留0，找到1，移除0"});
        const std::vector<download::ArchiveEntry> archive =
            download::LoadArchive(file.parent_path().string());
        QCOMPARE(archive.size(), std::size_t{1});
        // The new entry carries row 1's video id (column 5), the file's name and row 1's column 7.
        QCOMPARE(archive[0].bvid, rig.Cell(1, 5));
        QCOMPARE(archive[0].file, file.filename().string());
        QCOMPARE(archive[0].quality, rig.Cell(1, 7));
    }

    // The uploader may have renamed a video since it was saved: its archived file still counts.
    void anArchivedVideoIsMarkedUnderItsOldName() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        const std::filesystem::path folder =
            std::filesystem::path(TargetPaths(rig)[0]).parent_path();
        std::filesystem::create_directories(folder);
        // A file under a name the list no longer gives, entered in the archive with row 2's
        // columns 5, 6 and 7.
        std::ofstream(folder / "old title.mp4", std::ios::binary) << "x";
        QVERIFY(download::AppendArchiveEntry(
            folder.string(),
            {rig.Cell(2, 5), rig.Cell(2, 6), rig.Cell(2, 7), "old title.mp4", 1, 0}));
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        // Only row 2 is marked among the first four rows, though no file carries its current
        // title.
        for (int r = 0; r < 4; ++r) {
            QCOMPARE(rig.Cell(r, 8), std::string(r == 2 ? "已下载" : ""));
        }
    }

    void selectionMenuAndDoubleClick() {
        WindowRig rig(nullptr);
        app::VideoListModel& model = rig.Window().Model();
        // Three rows made by hand, numbered 1 to 3, all titled "title".
        std::vector<app::VideoListModel::Cells> rows(3);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            rows[r][0] = std::to_string(r + 1);
            rows[r][1] = "title";
        }
        model.AppendRows(rows);
        auto marks = [&] {
            return std::vector<bool>{model.IsChecked(0), model.IsChecked(1), model.IsChecked(2)};
        };
        rig.TakeLogLines();
        model.SetChecked(1, true);
        // Inverting {false, true, false} gives {true, false, true}.
        rig.Window().InvertSelection();
        QCOMPARE(marks(), (std::vector<bool>{true, false, true}));
        rig.Window().InvertSelection();
        QCOMPARE(marks(), (std::vector<bool>{false, true, false}));
        rig.Window().SelectAll();
        QCOMPARE(marks(), (std::vector<bool>{true, true, true}));
        QCOMPARE(rig.TakeLogLines(), (std::vector<std::string>{"反选完成", "反选完成", "已全选"}));

        auto* view = rig.Get<QTableView>("超级列表框1");
        // After select-all gave {true, true, true}, a double click on row 1 clears only that row.
        DoubleClick(view->viewport(), view->visualRect(view->model()->index(1, 1)).center());
        QCOMPARE(marks(), (std::vector<bool>{true, false, true}));
        // Below the last row: no row, no change.
        const QRect last = view->visualRect(view->model()->index(2, 1));
        DoubleClick(view->viewport(), QPoint(last.center().x(), last.bottom() + 40));
        QCOMPARE(marks(), (std::vector<bool>{true, false, true}));
        // Neither double click writes to the log.
        QVERIFY(rig.TakeLogLines().empty());
    }

    // Counts are clamped to 1 to 20: empty, zero and negative give 1; 25 and a value past 32 bits
    // give 20.
    void threadCountIsClamped_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::newRow("one") << "1" << 1;
        QTest::newRow("twelve") << "12" << 12;
        QTest::newRow("negative") << "-5" << 1;
        QTest::newRow("above twenty") << "25" << 20;
        QTest::newRow("empty") << "" << 1;
        QTest::newRow("zero") << "0" << 1;
        QTest::newRow("past 32 bits") << "99999999999" << 20;
    }

    void threadCountIsClamped() {
        QFETCH(QString, text);
        QFETCH(int, count);
        WindowRig rig(nullptr);
        // Setting 7 first makes every row's text a change, so each case shows the new value was
        // read.
        rig.SetText("编辑框_线程数", QStringLiteral("7"));
        rig.SetText("编辑框_线程数", text);
        QCOMPARE(rig.State().threadCount.load(), count);
        // The box keeps the text as typed even when the count is clamped.
        QCOMPARE(rig.Text("编辑框_线程数"), text);
    }

    void qualityItemsSetTheCode() {
        WindowRig rig(nullptr);
        auto* quality = rig.Get<QComboBox>("组合框_清晰度");
        // Item i sets codes[i]; the order 0, 3, 2, 1 makes every step change the value.
        const int codes[] = {80, 64, 32, 16};
        for (int i : {0, 3, 2, 1}) {
            quality->setCurrentIndex(i);
            QCOMPARE(rig.State().quality.load(), codes[i]);
        }
    }

    void usersTabFromConfigIni() {
        WindowRig rig(nullptr);
        std::filesystem::create_directories(rig.State().dataDir);
        // As a hand edit may leave it: a section that is no UID, a record that does not parse.
        std::ofstream(download::UserRecordFile(rig.State().dataDir), std::ios::binary)
            << "[123]\r\nData={\"nickname\":\"A\",\"l_created\":\"2023-01-02 03:04:05\","
               "\"l_cid\":\"77\",\"islast\":\"\"}\r\n"
               "[456]\r\nData={\"nickname\":\"B\"}\r\n"
               "[abc]\r\nData={\"nickname\":\"C\"}\r\n"
               "[789]\r\nData=not json\r\n";
        rig.Window().findChild<QTabBar*>()->setCurrentIndex(1);
        auto* users = rig.Get<QTreeWidget>("超级列表框2");
        QCOMPARE(users->topLevelItemCount(), 4);
        const QStringList first{"1", "A", "123", "2023-01-02 03:04:05", "77"};
        for (int c = 0; c < 5; ++c) {
            QCOMPARE(users->topLevelItem(0)->text(c), first[c]);
        }
        QCOMPARE(users->topLevelItem(1)->text(0), QStringLiteral("2"));
        QCOMPARE(users->topLevelItem(1)->text(2), QStringLiteral("456"));
        QCOMPARE(users->topLevelItem(3)->text(2), QStringLiteral("789"));
        QCOMPARE(users->topLevelItem(3)->text(1), QString());

        rig.TakeLogLines();
        auto pick = [&](int row) {
            DoubleClick(users->viewport(),
                        users->visualItemRect(users->topLevelItem(row)).center());
        };
        // Row 2 is abc: the pick is refused with a log line, and the UID box keeps 456.
        pick(1);
        QCOMPARE(rig.Text("编辑框_UID"), QStringLiteral("456"));
        pick(2);
        QCOMPARE(rig.Text("编辑框_UID"), QStringLiteral("456"));
        QCOMPARE(rig.TakeLogLines(),
                 (std::vector<std::string>{"UID已选择：456  请返回解析",
                                           "UID须为数字，且不超过64位，未选择：abc"}));
        // Below the last user: nothing.
        const QRect last = users->visualItemRect(users->topLevelItem(3));
        // A double click below the last user picks nothing and writes nothing.
        DoubleClick(users->viewport(), QPoint(last.center().x(), last.bottom() + 40));
        QVERIFY(rig.TakeLogLines().empty());

        // A double click on the UID box empties it.
        rig.Window().findChild<QTabBar*>()->setCurrentIndex(0);
        auto* uid = rig.Get<QLineEdit>("编辑框_UID");
        QTest::mouseDClick(uid, Qt::LeftButton);
        QCOMPARE(uid->text(), QString());

        // The list is read again whenever the tab comes back.
        std::filesystem::remove(download::UserRecordFile(rig.State().dataDir));
        rig.Window().findChild<QTabBar*>()->setCurrentIndex(1);
        QCOMPARE(users->topLevelItemCount(), 0);
    }

    // 全部更新: every user in turn through the window's own listing and run, each one's place in
    // the status line; one the site does not know is passed over. A second time finds nothing
    // new and fetches nothing; a second click stops it.
    void updateAllBringsEveryUserUpToDate() {
        WindowRig rig(&m_settings);
        const std::string& data = rig.State().dataDir;
        std::filesystem::create_directories(data);
        const std::string name45 = m_site->catalog().FindUploader(demosite::kUid45)->name;
        const std::string name60 = m_site->catalog().FindUploader(demosite::kUid60)->name;
        // Four users: 20045 and 20060 under their site names, 99999999 that the site does not
        // know, and 20000 with an empty record.
        std::ofstream(download::UserRecordFile(data), std::ios::binary)
            << "[20045]\r\nData={\"nickname\":\"" << datautil::TextFromUtf8(name45)
            << "\"}\r\n[99999999]\r\nData={\"nickname\":\"x\"}\r\n[20000]\r\nData={}\r\n[20060]"
               "\r\nData={\"nickname\":\""
            << datautil::TextFromUtf8(name60) << "\"}\r\n";
        rig.SetText("编辑框_线程数", QStringLiteral("4"));
        rig.Window().findChild<QTabBar*>()->setCurrentIndex(1);
        auto* users = rig.Get<QTreeWidget>("超级列表框2");
        QCOMPARE(users->topLevelItemCount(), 4);
        // Column 5 counts archived videos; column 6 is empty before any update.
        QCOMPARE(users->headerItem()->text(5), QStringLiteral("已存档"));
        QCOMPARE(users->topLevelItem(0)->text(5), QStringLiteral("0"));
        QCOMPARE(users->topLevelItem(0)->text(6), QString());

        auto* button = rig.Get<QPushButton>("按钮_全部更新");
        QVERIFY(button != nullptr);
        // The status line as each page of a user has been listed.
        std::set<std::string> shown;
        // After each listed page, records the status text up to its first four spaces.
        QObject::connect(&rig.Window(), &app::MainWindow::pageListed, &rig.Window(), [&] {
            const std::string status = rig.Window().StatusText().toStdString();
            shown.insert(status.substr(0, status.find("    ")));
        });
        // Polls every 20 ms for up to 110 seconds; returns whether the update ended.
        auto runToEnd = [&] {
            QElapsedTimer waited;
            waited.start();
            while (rig.Window().UpdatingAll() && waited.elapsed() < 110000) {
                QTest::qWait(20);
            }
            return !rig.Window().UpdatingAll();
        };
        rig.TakeLogLines();
        button->click();
        QVERIFY(rig.Window().UpdatingAll());
        QCOMPARE(button->text(), QStringLiteral("停止全部更新"));
        QVERIFY(runToEnd());
        QCOMPARE(button->text(), QStringLiteral("全部更新"));
        // Each user shows its place and its name: the nickname, or the UID when the record gives
        // no nickname.
        for (const std::string& step :
             {"全部更新 1/4：" + name45, std::string("全部更新 2/4：x"),
              std::string("全部更新 3/4：20000"), "全部更新 4/4：" + name60}) {
            QVERIFY2(shown.contains(step), step.c_str());
        }
        const std::vector<std::string> log = rig.TakeLogLines();
        QCOMPARE(Count(log, "全部更新开始：4 个UP主"), 1L);
        QCOMPARE(Count(log, "站点没有这个UP主：99999999"), 1L);
        // 105 new videos: 45 for 20045 plus 60 for 20060.
        QCOMPARE(Count(log, "全部更新完成：4/4 个UP主，新视频 105"), 1L);
        for (const auto& [uid, count] : {std::pair{demosite::kUid45, 45}, {demosite::kUid60, 60}}) {
            const std::string folder = data + m_site->catalog().FindUploader(uid)->name + "/";
            const std::vector<download::ArchiveEntry> archived = download::LoadArchive(folder);
            QCOMPARE(static_cast<int>(archived.size()), count);
            // Every archived file on disk has the size its entry records.
            for (const download::ArchiveEntry& entry : archived) {
                QVERIFY2(std::filesystem::file_size(folder + entry.file) ==
                             static_cast<std::uintmax_t>(entry.size),
                         entry.file.c_str());
            }
        }
        // The list shows each user's archive, when it was last brought up to date and what that
        // found; the unknown one has no run, the one without uploads is up to date.
        QCOMPARE(users->topLevelItemCount(), 4);
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        // Each row's archive count and new count; the unknown user has no date in column 6 and no
        // new count.
        for (const auto& [row, archived, fresh] :
             {std::tuple{0, "45", "45"}, {1, "0", ""}, {2, "0", "0"}, {3, "60", "60"}}) {
            const QTreeWidgetItem* item = users->topLevelItem(row);
            QCOMPARE(item->text(5), QString::fromUtf8(archived));
            QCOMPARE(item->text(7), QString::fromUtf8(fresh));
            QCOMPARE(item->text(6).startsWith(today), row != 1);
        }

        // Again: nothing is new, so one list request an uploader and nothing else.
        m_site->ClearRequests();
        button->click();
        QVERIFY(runToEnd());
        int lists = 0;
        for (const auto& request : m_site->Requests()) {
            QCOMPARE(request.kind, RequestKind::List);
            ++lists;
        }
        QCOMPARE(lists, 4);
        QCOMPARE(Count(rig.TakeLogLines(), "全部更新完成：4/4 个UP主，新视频 0"), 1L);
        QCOMPARE(users->topLevelItem(0)->text(7), QStringLiteral("0"));
        QCOMPARE(users->topLevelItem(3)->text(5), QStringLiteral("60"));

        // Stopped while the first user is listed: no other one starts.
        m_site->SetApiLatencyMs(300);
        button->click();
        QVERIFY(rig.Window().Busy());
        button->click();
        QVERIFY(runToEnd());
        m_site->SetApiLatencyMs(0);
        QCOMPARE(Count(rig.TakeLogLines(), "全部更新已停止：0/4 个UP主，新视频 0"), 1L);
        QVERIFY(button->isEnabled());
    }
};

QTEST_MAIN(DownloadWindowTest)
#include "DownloadWindowTest.moc"

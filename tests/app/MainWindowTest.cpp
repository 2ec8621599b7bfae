/*
 * Drives the main window, end to end, against a local demo site that initTestCase starts once and
 * cleanupTestCase stops. Each case builds its own WindowRig over the shared settings, types into
 * or clicks widgets found by object name, and then checks table cells, log lines and the requests
 * the demo site recorded. The site's faults and latency are shared state, so init resets them
 * before every case; its request log is not reset there, which is why cases compare request counts
 * before and after. The concurrency cases write to the window from other threads through the
 * installed window port, either as routines posted to the rig's pool or from a plain std::thread,
 * and then check that those writes reach the view, are dropped, or let the window close in time.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "AppTestSupport.h"
#include "LoopbackServer.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "app/VideoListModel.h"
#include "app/logic/Filters.h"
#include "app/logic/TimeText.h"
#include "datautil/Encoding.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "download/Archive.h"
#include "download/TargetPath.h"
#include "windowport/WindowPort.h"

using namespace varnock;
using apptest::WindowRig;

namespace {

using testsupport::ReadFile;

using datautil::TextFromUtf8;

// Looks for an exact, whole-line match. Cases use it on the lines taken from the rig's log, where
// other lines may come before or after the expected one.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The parent directories are created first, so a deep target path inside a folder that does not
// exist yet still gets its one-byte file. Cases use this to make a video's expected file exist, so
// the next parse marks that row as downloaded.
void Touch(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "x";
}

// Routines posted to the pool by the concurrency cases: each writes to the window through the
// port as the download engine does, many times over.
std::atomic<int> g_routinesStarted{0};
// Both counters are atomic because pool threads add to them while the window thread reads them.
// Each concurrency case stores 0 in both before it posts its routines.
std::atomic<int> g_routinesDone{0};
// The first argument picks the row as first % 30, so the 20 posts with 0 to 19 land on rows 0 to
// 19. Each routine makes 300 rounds of writes and reads; checking and enabling alternate with the
// round's parity. If no window is installed, the loop body never runs, but the routine still
// counts as done.
void WriteToWindow(std::int32_t first, std::int32_t) {
    g_routinesStarted.fetch_add(1);
    windowport::WindowPort* window = windowport::InstalledWindow();
    for (int i = 0; window != nullptr && i < 300; ++i) {
        window->SetCellText(first % 30, 8, "fail");
        window->SetRowChecked(first % 30, (i % 2) == 0);
        window->SetControlEnabled("\xB0\xB4\xC5\xA5_\xCF\xC2\xD4\xD8", i % 2 == 0);  // 按钮_下载
        (void)window->CellText(first % 30, 1);
        (void)window->ControlText("\xB1\xE0\xBC\xAD\xBF\xF2_UID");  // 编辑框_UID
        windowport::AppendLog("worker line");
    }
    g_routinesDone.fetch_add(1);
}

}  // namespace

// Every private slot is a Qt Test case and runs in declaration order. The data functions ending in
// _data feed rows to the slot of the same name without the suffix.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // This object is owned here, started once and stopped once. Its catalog supplies the expected
    // titles, counts and timestamps, and its request log is what ListRequests counts.
    std::unique_ptr<demosite::DemoSite> m_site;
    // StartDemoSite fills this in to point at the demo site. Cases that change pacing or
    // parallelism change a copy, so the shared value stays the same for later cases.
    siteapi::SiteSettings m_settings;

    // The result of FindUploader is dereferenced without a check. Callers pass only the catalog's
    // own uid constants.
    const demosite::Uploader& Uploader(std::int64_t uid) const {
        return *m_site->catalog().FindUploader(uid);
    }
    // Counts only requests of the List kind, over everything recorded since the last
    // ClearRequests. Because of that, cases take the difference between two calls rather than
    // relying on an absolute number.
    int ListRequests() const {
        int count = 0;
        for (const auto& request : m_site->Requests()) {
            count += request.kind == demosite::RequestKind::List ? 1 : 0;
        }
        return count;
    }

private slots:
    void initTestCase() { QVERIFY(apptest::StartDemoSite(m_site, m_settings)); }

    void cleanupTestCase() { m_site->Stop(); }

    // Runs before every case. A fault or a delay set by an earlier case would otherwise change the
    // outcome of the next case.
    void init() {
        m_site->ClearFaults();
        m_site->SetApiLatencyMs(0);
    }

    // Compares every named control against a table of class, geometry, parent and starting text.
    // It then checks the defaults of the check boxes and the combo box, the list headers, and the
    // input validators.
    void startState() {
        WindowRig rig(&m_settings);
        app::MainWindow& window = rig.Window();
        QCOMPARE(window.windowTitle(), QStringLiteral("Varnock"));
        auto* pages = window.findChild<QStackedWidget*>();
        QVERIFY(pages != nullptr);
        struct Control {
            const char* name;
            const char* kind;
            // A text of nullptr in the table skips the text check, for widgets that have no single
            // text, such as the tables, the date pickers and the combo box.
            const char* parent;  // a control's name, or "window", "下载" or "用户" for a page
            QRect geometry;
            const char* text;
        };
        const Control controls[] = {
            {"编辑框_log", "QPlainTextEdit", "window", {568, 400, 230, 112}, ""},
            {"选择夹1", "QWidget", "window", {0, 0, 824, 536}, nullptr},
            {"超级列表框1", "QTableView", "下载", {2, 25, 560, 494}, nullptr},
            {"超级列表框2", "QTreeWidget", "用户", {0, 24, 512, 480}, nullptr},
            {"分组框1", "QGroupBox", "下载", {568, 18, 224, 126}, "步骤1"},
            {"透明标签1", "QLabel", "分组框1", {8, 8, 56, 32}, "用户UID"},
            {"编辑框_UID", "QLineEdit", "分组框1", {63, 11, 119, 24}, ""},
            {"按钮_解析用户", "QPushButton", "分组框1", {135, 40, 80, 32}, "解析用户"},
            {"透明标签_作者", "QLabel", "分组框1", {8, 46, 120, 24}, ""},
            {"按钮_上一页", "QPushButton", "分组框1", {7, 80, 56, 24}, "上一页"},
            {"编辑框_页码", "QLineEdit", "分组框1", {71, 80, 32, 24}, "1"},
            {"按钮_下一页", "QPushButton", "分组框1", {107, 80, 56, 24}, "下一页"},
            {"按钮_跳转", "QPushButton", "分组框1", {169, 80, 40, 24}, "跳转"},
            {"分组框3", "QGroupBox", "下载", {568, 152, 224, 144}, "过滤2"},
            {"选择框_时长", "QCheckBox", "分组框3", {8, 16, 72, 16}, "时长过滤"},
            {"编辑框_时长1", "QLineEdit", "分组框3", {88, 16, 32, 16}, "0"},
            {"透明标签3", "QLabel", "分组框3", {127, 21, 16, 8}, "-"},
            {"编辑框_时长2", "QLineEdit", "分组框3", {144, 16, 32, 16}, "0"},
            {"透明标签6", "QLabel", "分组框3", {187, 17, 24, 16}, "秒"},
            {"选择框_播放过滤", "QCheckBox", "分组框3", {8, 40, 72, 16}, "播放过滤"},
            {"编辑框_播放1", "QLineEdit", "分组框3", {88, 40, 32, 16}, "0"},
            {"透明标签4", "QLabel", "分组框3", {128, 43, 16, 8}, "-"},
            {"编辑框_播放2", "QLineEdit", "分组框3", {144, 40, 32, 16}, "0"},
            {"选择框_时间过滤", "QCheckBox", "分组框3", {8, 62, 72, 16}, "时间过滤"},
            {"选择框_下载过滤", "QCheckBox", "分组框3", {88, 63, 88, 16}, "过滤已下载"},
            {"日期框1", "QDateTimeEdit", "分组框3", {11, 86, 88, 24}, nullptr},
            {"透明标签5", "QLabel", "分组框3", {101, 95, 16, 8}, "-"},
            {"日期框2", "QDateTimeEdit", "分组框3", {115, 86, 88, 24}, nullptr},
            {"按钮_过滤", "QPushButton", "分组框3", {48, 112, 112, 24}, "过滤选择"},
            {"分组框2", "QGroupBox", "下载", {568, 296, 224, 96}, "下载3"},
            {"标签1", "QLabel", "分组框2", {16, 14, 80, 16}, "下载线程数"},
            {"编辑框_线程数", "QLineEdit", "分组框2", {112, 14, 32, 16}, "8"},
            {"透明标签2", "QLabel", "分组框2", {16, 34, 48, 16}, "清晰度："},
            {"组合框_清晰度", "QComboBox", "分组框2", {72, 32, 96, 20}, nullptr},
            {"按钮_下载", "QPushButton", "分组框2", {25, 55, 144, 32}, "开始下载"},
        };
        for (const Control& c : controls) {
            const QString name = QString::fromUtf8(c.name);
            auto* widget = window.findChild<QWidget*>(name);
            QVERIFY2(widget != nullptr, c.name);
            QVERIFY2(widget->inherits(c.kind), c.name);
            QCOMPARE(widget->geometry(), c.geometry);
            // "下载" and "用户" stand for pages 0 and 1 of the stacked widget. Any other name except
            // "window" is looked up as the object name of the parent control.
            QWidget* expectedParent = &window;
            if (std::string(c.parent) == "下载") {
                expectedParent = pages->widget(0);
            } else if (std::string(c.parent) == "用户") {
                expectedParent = pages->widget(1);
            } else if (std::string(c.parent) != "window") {
                expectedParent = window.findChild<QWidget*>(QString::fromUtf8(c.parent));
            }
            QVERIFY2(widget->parentWidget() == expectedParent, c.name);
            if (c.text == nullptr) {
                continue;
            }
            QString text;
            // The text is read according to the widget's type. Check boxes fall under
            // QAbstractButton, so their labels are compared like the labels of push buttons.
            if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
                text = edit->text();
            } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                text = button->text();
            } else if (auto* label = qobject_cast<QLabel*>(widget)) {
                text = label->text();
            } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
                text = group->title();
            } else if (auto* log = qobject_cast<QPlainTextEdit*>(widget)) {
                // The log's first line is the pool line with its time prefix, so the text after it
                // is compared. The table expects an empty string here, which means nothing else is
                // logged at start.
                text = log->toPlainText().section(QLatin1Char('\n'), 1);  // after the pool line
            }
            QCOMPARE(text, QString::fromUtf8(c.text));
        }
        QCOMPARE(pages->count(), 2);
        QVERIFY(window.findChild<QWidget*>(QStringLiteral("编辑框_log"))->isVisible());

        // Check boxes, combo box, lists.
        QVERIFY(!rig.Get<QCheckBox>("选择框_时长")->isChecked());
        QVERIFY(!rig.Get<QCheckBox>("选择框_播放过滤")->isChecked());
        QVERIFY(!rig.Get<QCheckBox>("选择框_时间过滤")->isChecked());
        // Of the four filter check boxes, only "过滤已下载" starts out checked.
        QVERIFY(rig.Get<QCheckBox>("选择框_下载过滤")->isChecked());
        auto* quality = rig.Get<QComboBox>("组合框_清晰度");
        QCOMPARE(quality->currentText(), QStringLiteral("720P"));
        const QStringList items = {"1080P", "720P", "480P", "320P"};
        // Each item's data is a quality code: index 1, "720P", carries 64, which matches the
        // state's starting quality.
        const int values[] = {80, 64, 32, 16};
        QCOMPARE(quality->count(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(quality->itemText(i), items[i]);
            QCOMPARE(quality->itemData(i).toInt(), values[i]);
        }
        QCOMPARE(rig.State().quality.load(), 64);
        QCOMPARE(rig.State().threadCount.load(), 8);
        // The state reads 80 right after setCurrentIndex(0), with no event loop pumped in between,
        // so the combo box updates the state synchronously.
        quality->setCurrentIndex(0);
        QCOMPARE(rig.State().quality.load(), 80);

        auto* videos = rig.Get<QTableView>("超级列表框1");
        QCOMPARE(videos->model()->rowCount(), 0);
        const char* titles[] = {"ID",   "标题", "时长",   "播放量", "发布时间",
                                "bvid", "cid",  "清晰度", "状态",   "下载地址"};
        // -1: sized to what the column holds (columnsFitTheirContent).
        const int widths[] = {-1, -1, -1, -1, -1, 0, 0, 50, 50, 0};
        for (int c = 0; c < 10; ++c) {
            QCOMPARE(videos->model()->headerData(c, Qt::Horizontal).toString(),
                     QString::fromUtf8(titles[c]));
            if (widths[c] >= 0) {
                QCOMPARE(videos->horizontalHeader()->sectionSize(c), widths[c]);
            }
        }
        auto* users = rig.Get<QTreeWidget>("超级列表框2");
        QCOMPARE(users->topLevelItemCount(), 0);
        QCOMPARE(users->headerItem()->text(3), QStringLiteral("下载的最近时间"));
        // Column 4 of the user list is hidden at width 0; column 3 holds the time of the latest
        // download.
        QCOMPARE(users->header()->sectionSize(4), 0);

        // The input kinds: the UID box takes digits only; the bound boxes digits and "-".
        auto* uid = rig.Get<QLineEdit>("编辑框_UID");
        QTest::keyClicks(uid, "12a-3");
        // From "12a-3", the letter and the dash are dropped, which leaves "123".
        QCOMPARE(uid->text(), QStringLiteral("123"));
        auto* lower = rig.Get<QLineEdit>("编辑框_时长1");
        lower->clear();
        QTest::keyClicks(lower, "-1x5");
        // From "-1x5", only the x is dropped, which leaves "-15": the bound boxes accept a minus
        // sign.
        QCOMPARE(lower->text(), QStringLiteral("-15"));
        QVERIFY(rig.Get<QLineEdit>("编辑框_线程数")->alignment() & Qt::AlignHCenter);
    }

    void logLinesAndTheirPrefix() {
        WindowRig rig(&m_settings);
        auto* log = rig.Get<QPlainTextEdit>("编辑框_log");
        // The only line after start: the pool's, behind a 24-hour prefix with full-width colons.
        const QRegularExpression line(QStringLiteral("^\\d\\d：\\d\\d：\\d\\d：线程池初始化成功$"));
        QVERIFY2(line.match(log->toPlainText()).hasMatch(), qPrintable(log->toPlainText()));

        windowport::AppendLog("");
        // The two lines are the pool line and this prefix-only line.
        QCOMPARE(rig.LogLines().size(), 2u);  // the empty text gives a prefix-only line
        QVERIFY(QRegularExpression(QStringLiteral("\\n\\d\\d：\\d\\d：\\d\\d：$"))
                    .match(log->toPlainText())
                    .hasMatch());

        // A day-long run does not grow the log without end.
        for (int i = 0; i < 10050; ++i) {
            windowport::AppendLog("line " + std::to_string(i));
        }
        QCOMPARE(log->blockCount(), 10000);
        QVERIFY(log->toPlainText().endsWith(QStringLiteral("line 10049")));
        QCOMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    }

    // The 45-video uploader fills one 30-row page. Each cell is checked against the catalog entry
    // for the same index.
    void parseListsThePageRowByRow() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QString::number(demosite::kUid45)));
        const demosite::Uploader& uploader = Uploader(demosite::kUid45);
        QCOMPARE(rig.Get<QLabel>("透明标签_作者")->text(), QString::fromStdString(uploader.name));
        QCOMPARE(rig.Window().Model().RowCount(), 30);
        const app::ClockStyle clock;
        for (int r = 0; r < 30; ++r) {
            const demosite::Video& video = uploader.videos[r];
            const std::string at = "row " + std::to_string(r);
            QCOMPARE(rig.Cell(r, 0), std::to_string(r + 1));
            // The title goes through SanitizeFileName in the local encoding and then back to
            // UTF-8, so characters that a file name cannot hold come out changed.
            QCOMPARE(rig.Cell(r, 1), datautil::Utf8FromText(siteapi::SanitizeFileName(
                                         datautil::TextFromUtf8(video.title))));
            QCOMPARE(rig.Cell(r, 2), video.length);
            // A hidden play count reads "--".
            QCOMPARE(rig.Cell(r, 3), video.play ? std::to_string(*video.play) : "--");
            // With a default ClockStyle, the publish time is rendered exactly as the window
            // renders it.
            QCOMPARE(rig.Cell(r, 4), app::TimestampToText(std::to_string(video.created), clock));
            QCOMPARE(rig.Cell(r, 5), video.bvid);
            // A video without cids shows an empty cid cell.
            QCOMPARE(rig.Cell(r, 6), video.cids.empty() ? "" : std::to_string(video.cids[0]));
            // Shows the label of the quality the site grants when 64, the default 720P, is asked
            // for. That label may be lower than 720P.
            QCOMPARE(rig.Cell(r, 7), app::QualityLabel(std::to_string(video.GrantedQuality(64))));
            QCOMPARE(rig.Cell(r, 8), std::string());
            QVERIFY2(rig.Cell(r, 9).starts_with("http"), at.c_str());
            QVERIFY(!rig.Window().Model().IsChecked(r));
        }
        const std::vector<std::string> log = rig.TakeLogLines();
        QVERIFY(Contains(log, "开始解析！！！！"));
        // The final line reports the uploader's total of 45 videos, not the 30 rows listed.
        QCOMPARE(log.back(), std::string("解析完成！视频数:45"));

        // The history file: one GBK line, replaced by the next parse.
        const std::string history = ReadFile(rig.Data().File("history.txt"));
        // The history line starts with "20045:", then the uploader name in the local encoding,
        // then three spaces. It ends in CRLF, and the file holds a single newline.
        const std::string head = "20045:" + TextFromUtf8(uploader.name) + "   ";
        QVERIFY(history.starts_with(head));
        QVERIFY(history.ends_with("\r\n"));
        QVERIFY(history.find(TextFromUtf8("年")) != std::string::npos);
        QCOMPARE(std::count(history.begin(), history.end(), '\n'), 1);

        // The same UID again: one page's rows, one history line.
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        // Parsing the same uid again replaces the rows instead of adding to them: still 30 rows,
        // and numbering starts again at 1.
        QCOMPARE(rig.Window().Model().RowCount(), 30);
        QCOMPARE(rig.Cell(0, 0), std::string("1"));
        QVERIFY(ReadFile(rig.Data().File("history.txt")).starts_with(head));
    }

    void pagingAccumulatesPages() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        // Page 2 adds the remaining 15 videos, making 45 rows. Next stays enabled until a further
        // click finds nothing more and disables it.
        QVERIFY(rig.ClickAndWait("按钮_下一页"));
        QCOMPARE(rig.Window().Model().RowCount(), 45);
        QCOMPARE(rig.Cell(44, 0), std::string("45"));
        QCOMPARE(rig.Text("编辑框_页码"), QStringLiteral("2"));
        QVERIFY(rig.Get<QPushButton>("按钮_下一页")->isEnabled());
        QVERIFY(rig.ClickAndWait("按钮_下一页"));
        QVERIFY(!rig.Get<QPushButton>("按钮_下一页")->isEnabled());
        rig.TakeLogLines();
        // Going back adds no rows, since 45 stays 45, and it logs only the page line.
        QVERIFY(rig.ClickAndWait("按钮_上一页"));
        QCOMPARE(rig.TakeLogLines(), std::vector<std::string>{"当前页码已获取！页码：1"});
        QCOMPARE(rig.Window().Model().RowCount(), 45);

        // Jump, then back page by page to a listed one.
        QVERIFY(rig.Parse(QString::number(demosite::kUidMany)));
        QVERIFY(rig.Get<QPushButton>("按钮_下一页")->isEnabled());
        QCOMPARE(rig.Text("编辑框_页码"), QStringLiteral("1"));
        rig.SetText("编辑框_页码", QStringLiteral("5"));
        // Jumping to page 5 puts videos 120 to 149 straight after page 1's 30 rows. Pages 4, 3 and
        // 2 then follow in the order they are fetched: 5 pages × 30 = 150 rows, with row 30
        // holding video 120.
        QVERIFY(rig.ClickAndWait("按钮_跳转"));
        QVERIFY(rig.Get<QPushButton>("按钮_上一页")->isEnabled());
        for (int page : {4, 3, 2}) {
            QVERIFY(rig.ClickAndWait("按钮_上一页"));
            QCOMPARE(rig.Text("编辑框_页码"), QString::number(page));
        }
        QCOMPARE(rig.Window().Model().RowCount(), 150);
        QCOMPARE(rig.Cell(30, 1), datautil::Utf8FromText(siteapi::SanitizeFileName(TextFromUtf8(
                                      Uploader(demosite::kUidMany).videos[120].title))));
        rig.TakeLogLines();
        QVERIFY(rig.ClickAndWait("按钮_上一页"));
        QCOMPARE(rig.TakeLogLines(), std::vector<std::string>{"当前页码已获取！页码：1"});

        // Beyond the last page: the last page, and next goes inert.
        QVERIFY(rig.Parse(QString::number(demosite::kUid60)));
        const int before = ListRequests();
        rig.SetText("编辑框_页码", QStringLiteral("99"));
        // Asking for page 99 of a 60-video uploader settles on page 3 with a single List request.
        // That page is empty, so the 30 rows from page 1 remain.
        QVERIFY(rig.ClickAndWait("按钮_跳转"));
        QCOMPARE(rig.Text("编辑框_页码"), QStringLiteral("3"));
        QVERIFY(!rig.Get<QPushButton>("按钮_下一页")->isEnabled());
        QCOMPARE(ListRequests(), before + 1);
        QCOMPARE(rig.Window().Model().RowCount(), 30);  // page 3 of 60 videos is empty
    }

    // Each row gives a uid, a page text, whether to parse first, which button to click, and the
    // one log line expected.
    void refusedInputsRequestNothing_data() {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("parseFirst");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("log");
        QTest::newRow("jump before any parse") << "20045"
                                               << "1" << false << "按钮_跳转"
                                               << "页码不能小于1";
        QTest::newRow("page 0") << "20045"
                                << "0" << true << "按钮_跳转"
                                << "页码不能小于1";
        QTest::newRow("negative page") << "20045"
                                       << "-3" << true << "按钮_跳转"
                                       << "页码不能小于1";
        // A 24-digit uid is beyond the 64-bit range and is refused before any request is made.
        QTest::newRow("UID beyond 64 bits")
            << "123456789012345678901234"
            << "1" << false << "按钮_解析用户"
            << "UID须为数字，且不超过64位，未解析：123456789012345678901234";
        QTest::newRow("empty UID") << ""
                                   << "1" << false << "按钮_解析用户"
                                   << "UID须为数字，且不超过64位，未解析：";
    }

    // A refused input must log exactly its one line, send no List request and leave the row count
    // as it was. When parseFirst is set, the uid from the row is parsed first.
    void refusedInputsRequestNothing() {
        QFETCH(QString, uid);
        QFETCH(QString, page);
        QFETCH(bool, parseFirst);
        QFETCH(QString, button);
        QFETCH(QString, log);
        WindowRig rig(&m_settings);
        if (parseFirst) {
            QVERIFY(rig.Parse(uid));
        }
        const int rows = rig.Window().Model().RowCount();
        const int before = ListRequests();
        rig.TakeLogLines();
        rig.SetText("编辑框_UID", uid);
        rig.SetText("编辑框_页码", page);
        QVERIFY(rig.ClickAndWait(button.toUtf8().constData()));
        QCOMPARE(rig.TakeLogLines(), std::vector<std::string>{log.toStdString()});
        QCOMPARE(ListRequests(), before);
        QCOMPARE(rig.Window().Model().RowCount(), rows);
    }

    void aLongUidIsParsedAsTyped() {
        WindowRig rig(&m_settings);
        // The leading space and the zeros go when focus leaves the box. The mid query then carries
        // the 16 remaining digits.
        rig.SetText("编辑框_UID", QStringLiteral(" 003493085335440290"));
        rig.LeaveBox("编辑框_UID");
        QCOMPARE(rig.Text("编辑框_UID"), QStringLiteral("3493085335440290"));
        // Clearing the log here makes front() the parse's own first request.
        m_site->ClearRequests();
        QVERIFY(rig.ClickAndWait("按钮_解析用户"));
        const auto requests = m_site->Requests();
        QVERIFY(!requests.empty());
        QCOMPARE(requests.front().Query("mid"), std::string("3493085335440290"));
    }

    void aFailedPageIsAskedForAgain() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QString::number(demosite::kUidMany)));
        demosite::Fault fault;
        // A cut answer: a plain failure, not the site refusing, so no client waits it out.
        fault.kind = demosite::FaultKind::CutShort;
        // With the answer cut short, page 2 fails, so the rows stay at 30 and the page box stays
        // "1". Once the fault is cleared, the same click lists page 2, giving 60 rows and "2".
        fault.cutAfter = 10;
        m_site->SetFault(demosite::RequestKind::List, fault);
        QVERIFY(rig.ClickAndWait("按钮_下一页"));
        QCOMPARE(rig.Window().Model().RowCount(), 30);
        QCOMPARE(rig.Text("编辑框_页码"), QStringLiteral("1"));
        m_site->ClearFaults();
        QVERIFY(rig.ClickAndWait("按钮_下一页"));
        QCOMPARE(rig.Window().Model().RowCount(), 60);
        QCOMPARE(rig.Text("编辑框_页码"), QStringLiteral("2"));
    }

    void anExistingFileIsMarkedDownloaded() {
        WindowRig rig(&m_settings);
        const demosite::Uploader& uploader = Uploader(demosite::kUid45);
        const std::string title = siteapi::SanitizeFileName(TextFromUtf8(uploader.videos[1].title));
        // Only video 1's expected file is created, so only row 1 may read "已下载".
        Touch(download::VideoTargetPath(rig.State().dataDir, TextFromUtf8(uploader.name), "20045",
                                        title)
                  .file);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        QCOMPARE(rig.Cell(1, 8), std::string("已下载"));
        QCOMPARE(rig.Cell(0, 8), std::string());
        QCOMPARE(rig.Cell(2, 8), std::string());
    }

    // A local TLS server answers the search path with two videos whose author is "../.." and gives
    // 404 for anything else. The expected marks show that the author becomes a folder named "...."
    // inside the data folder, not a path that climbs out of it.
    void anUploaderNameCannotLeaveTheDataFolder() {
        testsupport::TestCertificates certificates;
        QVERIFY(certificates.IsValid());
        const std::string answer =
            R"({"code":0,"data":{"list":{"vlist":[)"
            R"({"title":"escaped","author":"../..","bvid":"BV1aaaaaaaaa","length":"1:00",)"
            R"("created":1600000000,"play":5},)"
            R"({"title":"kept","author":"../..","bvid":"BV1bbbbbbbbb","length":"1:00",)"
            R"("created":1600000000,"play":5}]},"page":{"pn":1,"ps":30,"count":2}}})";
        testsupport::LoopbackServer server(
            [&](const testsupport::RecordedRequest& request) {
                testsupport::CannedResponse response;
                if (request.requestLine.find("/x/space/arc/search") != std::string::npos) {
                    response.headerLines = {"Content-Type: application/json"};
                    response.body = answer;
                } else {
                    response.statusLine = "HTTP/1.1 404 Not Found";
                }
                return response;
            },
            certificates.ServerCertFile(), certificates.ServerKeyFile());
        QVERIFY(server.IsRunning());
        siteapi::SiteSettings site;
        site.apiHost = "127.0.0.1:" + std::to_string(server.Port());
        site.webOrigin = "https://" + site.apiHost;
        // The client is pointed at the test certificates' CA file, so it accepts the loopback
        // server's certificate.
        site.transport.caFile = certificates.CaFile();
        // The data folder two levels down, so that "../.." would name the rig's own folder.
        WindowRig rig(&site, {}, "a/b");
        // A file at the data root matching the first title must not mark row 0, because the
        // author's folder cannot resolve there.
        Touch(rig.Data().File("escaped.mp4"));
        Touch(rig.Data().File("a/b/..../kept.mp4"));
        QVERIFY(rig.Parse(QStringLiteral("7")));
        QCOMPARE(rig.Window().Model().RowCount(), 2);
        QCOMPARE(rig.Cell(0, 8), std::string());
        QCOMPARE(rig.Cell(1, 8), std::string("已下载"));
    }

    // Runs several filters on one listed page of the 45-video uploader, each time changing which
    // boxes are ticked.
    void filterRules() {
        WindowRig rig(&m_settings);
        const demosite::Uploader& uploader = Uploader(demosite::kUid45);
        Touch(download::VideoTargetPath(
                  rig.State().dataDir, TextFromUtf8(uploader.name), "20045",
                  siteapi::SanitizeFileName(TextFromUtf8(uploader.videos[3].title)))
                  .file);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        app::VideoListModel& model = rig.Window().Model();
        QCOMPARE(rig.Cell(3, 8), std::string("已下载"));
        // Row 4 has row 3's title but is another video: its file is another file.
        QCOMPARE(rig.Cell(4, 1), rig.Cell(3, 1));
        QCOMPARE(rig.Cell(4, 8), std::string());

        // Only the "already downloaded" rule is not a rule.
        rig.TakeLogLines();
        rig.Get<QPushButton>("按钮_过滤")->click();
        // With only the downloaded filter ticked, the button logs one complaint and checks
        // nothing.
        QCOMPARE(rig.TakeLogLines(), std::vector<std::string>{"请勾选正确的过滤条件"});

        // Duration of at least a minute, no upper bound; marked rows end unchecked.
        model.SetChecked(3, true);
        rig.Get<QCheckBox>("选择框_时长")->setChecked(true);
        rig.SetText("编辑框_时长1", QStringLiteral("60"));
        rig.Get<QPushButton>("按钮_过滤")->click();
        for (int r = 0; r < 30; ++r) {
            const bool expected = uploader.videos[r].durationSeconds >= 60 && r != 3;
            const std::string at = std::to_string(r) + " " + uploader.videos[r].length + " " +
                                   std::to_string(uploader.videos[r].durationSeconds);
            QVERIFY2(model.IsChecked(r) == expected, at.c_str());
        }

        // Plays up to 2 000 000 000: a count above 32 bits fails.
        rig.Get<QCheckBox>("选择框_时长")->setChecked(false);
        rig.Get<QCheckBox>("选择框_下载过滤")->setChecked(false);
        rig.Get<QCheckBox>("选择框_播放过滤")->setChecked(true);
        rig.SetText("编辑框_播放2", QStringLiteral("2000000000"));
        rig.Get<QPushButton>("按钮_过滤")->click();
        bool sawBig = false;
        for (int r = 0; r < 30; ++r) {
            const auto& play = uploader.videos[r].play;
            const bool expected = !play || *play <= 2000000000;
            sawBig = sawBig || !expected;
            QVERIFY2(model.IsChecked(r) == expected, std::to_string(r).c_str());
        }
        QVERIFY(sawBig);

        // Publish date: both pickers on the day of one video.
        rig.Get<QCheckBox>("选择框_播放过滤")->setChecked(false);
        rig.Get<QCheckBox>("选择框_时间过滤")->setChecked(true);
        const std::int64_t created = uploader.videos[5].created;
        // Adding 8 hours gives the publish day in UTC+8. The pickers span 12:00 to 23:59:59 of
        // that day, yet a video from earlier that day is expected to pass too, so the filter works
        // by day.
        const app::CivilTime day = app::CivilFromSeconds(created + 8 * 3600);
        const QDate date(day.year, day.month, day.day);
        rig.Get<QDateTimeEdit>("日期框1")->setDateTime(QDateTime(date, QTime(12, 0)));
        rig.Get<QDateTimeEdit>("日期框2")->setDateTime(QDateTime(date, QTime(23, 59, 59)));
        rig.Get<QPushButton>("按钮_过滤")->click();
        int checked = 0;
        for (int r = 0; r < 30; ++r) {
            const std::int64_t seconds = uploader.videos[r].created + 8 * 3600;
            // A timestamp whose decimal text is not 10 digits long is expected never to pass.
            const bool sameDay = std::to_string(uploader.videos[r].created).size() == 10 &&
                                 app::CivilFromSeconds(seconds).day == day.day &&
                                 app::CivilFromSeconds(seconds).month == day.month &&
                                 app::CivilFromSeconds(seconds).year == day.year;
            checked += model.IsChecked(r) ? 1 : 0;
            QVERIFY2(model.IsChecked(r) == sameDay, std::to_string(r).c_str());
        }
        QVERIFY(checked >= 1);
    }

    // Each row names the box to leave, the lower and upper values, the one log line expected
    // (empty means none), and the box's text afterwards.
    void lostFocusChecks_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("lower");
        QTest::addColumn<QString>("upper");
        QTest::addColumn<QString>("log");
        QTest::addColumn<QString>("after");
        QTest::newRow("negative shortest") << "编辑框_时长1"
                                           << "-1"
                                           << "0"
                                           << "最小时间设置错误"
                                           << "0";
        QTest::newRow("negative lowest plays") << "编辑框_播放1"
                                               << "-5"
                                               << "0"
                                               << "最小播放量设置错误"
                                               << "0";
        // Leaving the lower box with lower above upper logs nothing and keeps the value. Only
        // leaving the upper box enforces the order.
        QTest::newRow("lower above upper, lower left") << "编辑框_播放1"
                                                       << "1000"
                                                       << "500"
                                                       << ""
                                                       << "1000";
        QTest::newRow("negative longest") << "编辑框_时长2"
                                          << "0"
                                          << "-1"
                                          << "最大时间设置错误"
                                          << "0";
        QTest::newRow("longest not above shortest") << "编辑框_时长2"
                                                    << "60"
                                                    << "60"
                                                    << "最大时间须大于最小时间"
                                                    << "0";
        QTest::newRow("longest above shortest") << "编辑框_时长2"
                                                << "60"
                                                << "61"
                                                << ""
                                                << "61";
        QTest::newRow("negative highest plays") << "编辑框_播放2"
                                                << "0"
                                                << "-2"
                                                << "最大播放量设置错误"
                                                << "0";
        QTest::newRow("highest not above lowest") << "编辑框_播放2"
                                                  << "1000"
                                                  << "500"
                                                  << "最大播放量须大于最小播放量"
                                                  << "0";
        // A lone "-" counts as 0, stays in the box as typed, and logs nothing.
        QTest::newRow("text reads as 0 and stays") << "编辑框_播放2"
                                                   << "5"
                                                   << "-"
                                                   << ""
                                                   << "-";
    }

    void lostFocusChecks() {
        QFETCH(QString, box);
        QFETCH(QString, lower);
        QFETCH(QString, upper);
        QFETCH(QString, log);
        QFETCH(QString, after);
        WindowRig rig(&m_settings);
        // The pair of boxes is chosen by whether the name contains "播放". Both boxes are set first,
        // so the check on leaving sees both bounds.
        const bool plays = box.contains(QStringLiteral("播放"));
        const char* lowerBox = plays ? "编辑框_播放1" : "编辑框_时长1";
        const char* upperBox = plays ? "编辑框_播放2" : "编辑框_时长2";
        rig.SetText(lowerBox, lower);
        rig.SetText(upperBox, upper);
        rig.TakeLogLines();
        const QByteArray name = box.toUtf8();
        rig.LeaveBox(name.constData());
        const std::vector<std::string> expected =
            log.isEmpty() ? std::vector<std::string>{} : std::vector{log.toStdString()};
        QCOMPARE(rig.TakeLogLines(), expected);
        QCOMPARE(rig.Text(name.constData()), after);
    }

    void twelveHourLocaleWritesItsMarker() {
        // The US English locale gives a 12-hour clock with "PM", and the China locale gives a
        // 24-hour clock.
        const app::ClockStyle clock =
            app::ClockStyleFromLocale(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(clock.twelveHour);
        QCOMPARE(clock.pm, std::string("PM"));
        QVERIFY(!app::ClockStyleFromLocale(QLocale(QLocale::Chinese, QLocale::China)).twelveHour);
        WindowRig rig(&m_settings, clock);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        const demosite::Video& video = Uploader(demosite::kUid45).videos[0];
        const app::CivilTime t = app::CivilFromSeconds(video.created + 8 * 3600);
        const std::string cell = rig.Cell(0, 4);
        // The marker follows the UTC+8 hour. TextToDateTime must read the cell back to the same
        // civil time.
        QVERIFY2(cell.ends_with(t.hour < 12 ? " AM" : " PM"), cell.c_str());
        QCOMPARE(app::TextToDateTime(TextFromUtf8(cell), clock), t);
    }

    void noApiHostAsksForNothing() {
        // Without settings, the parse logs one line, sends nothing, and the window is not left
        // busy.
        WindowRig rig(nullptr);
        rig.TakeLogLines();
        rig.SetText("编辑框_UID", QStringLiteral("20045"));
        QVERIFY(rig.ClickAndWait("按钮_解析用户"));
        QCOMPARE(rig.TakeLogLines(),
                 std::vector<std::string>{"未配置API主机（--api-host），解析不会发出请求"});
        QVERIFY(!rig.Window().Busy());
    }

    void controlsAreInertWhileAPageIsListed() {
        WindowRig rig(&m_settings);
        // A 150 ms delay keeps the listing running long enough to check the controls while it
        // runs.
        m_site->SetApiLatencyMs(150);
        QSignalSpy listed(&rig.Window(), &app::MainWindow::pageListed);
        rig.SetText("编辑框_UID", QStringLiteral("20045"));
        rig.Get<QPushButton>("按钮_解析用户")->click();
        QVERIFY(rig.Window().Busy());
        for (const char* name :
             {"按钮_上一页", "按钮_下一页", "按钮_跳转", "按钮_过滤", "按钮_下载"}) {
            QVERIFY2(!rig.Get<QPushButton>(name)->isEnabled(), name);
        }
        // The parse button is the listing's cancel button meanwhile.
        QCOMPARE(rig.Get<QPushButton>("按钮_解析用户")->text(), QStringLiteral("取消"));
        // The window keeps handling events meanwhile.
        QTest::qWait(50);
        // 50 ms is less than the 150 ms delay, so the listing is still in progress here.
        QVERIFY(rig.Window().Busy());
        QVERIFY(listed.wait(20000));
        for (const char* name :
             {"按钮_解析用户", "按钮_下一页", "按钮_跳转", "按钮_过滤", "按钮_下载"}) {
            QVERIFY2(rig.Get<QPushButton>(name)->isEnabled(), name);
        }
        // Page 1 has no previous page, so that button alone stays disabled once the listing ends.
        QVERIFY(!rig.Get<QPushButton>("按钮_上一页")->isEnabled());
    }

    // Every way a parse can come back empty says why in the log, in one line of its own.
    void listingFailuresNameTheirCause() {
        struct Case {
            const char* name;
            // The apiHost field is empty for cases that use the demo site.
            std::string apiHost;  // empty: the demo site
            QString uid;
            std::optional<demosite::Fault> listFault;
            std::string line;
        };
        using demosite::FaultKind;
        const std::vector<Case> cases = {
            {"closed port", "127.0.0.1:1", QStringLiteral("20045"), std::nullopt,
             "无法连接站点：连接被拒绝"},
            {"refused list", "", QStringLiteral("20045"),
             demosite::Fault{.kind = FaultKind::Status412},
             "站点拒绝访问：HTTP 412，页面标题：412 Precondition Failed"},
            {"html answer", "", QStringLiteral("20045"),
             demosite::Fault{.kind = FaultKind::HtmlPage},
             "站点拒绝访问：HTTP 200，页面标题：502 Bad Gateway"},
            {"error page", "", QStringLiteral("20045"),
             demosite::Fault{.kind = FaultKind::Status500},
             "站点的回答无法读取：HTTP 500，页面标题：500 Internal Server Error"},
            {"unknown uploader", "", QStringLiteral("99999999"), std::nullopt,
             "站点没有这个UP主：99999999"},
            {"no uploads", "", QStringLiteral("20000"), std::nullopt, "这个UP主还没有投稿：20000"},
        };
        for (const Case& c : cases) {
            m_site->ClearFaults();
            if (c.listFault) {
                m_site->SetFault(demosite::RequestKind::List, *c.listFault);
            }
            siteapi::SiteSettings settings = m_settings;
            // A refusal ends the listing at once here; sitting refusals out has its own case.
            settings.pacing.maxCoolDowns = 0;
            if (!c.apiHost.empty()) {
                settings.apiHost = c.apiHost;
            }
            WindowRig rig(&settings);
            rig.TakeLogLines();
            QVERIFY2(rig.Parse(c.uid), c.name);
            const std::vector<std::string> log = rig.TakeLogLines();
            std::string all;
            for (const std::string& line : log) {
                all += line + "\n";
            }
            // The cause must appear exactly once. The log must end with a count of 0 and carry no
            // raw HTML, and no rows may be listed.
            QVERIFY2(std::count(log.begin(), log.end(), c.line) == 1,
                     (c.name + (": " + all)).c_str());
            QVERIFY2(log.back() == "解析完成！视频数:0", all.c_str());
            QVERIFY2(all.find("<html") == std::string::npos, all.c_str());
            QCOMPARE(rig.Window().Model().RowCount(), 0);
        }
    }

    // While the site makes a listing wait, the window shows why and the parse button cancels it.
    void aCoolingListingShowsItsCountdownAndCanBeCancelled() {
        // A 412 that asks for 600 seconds keeps the listing cooling down while the rest of the
        // case runs.
        m_site->SetFault(demosite::RequestKind::List,
                         {.kind = demosite::FaultKind::Status412, .retryAfterSeconds = 600});
        WindowRig rig(&m_settings);
        const int listsBefore = ListRequests();
        QSignalSpy listed(&rig.Window(), &app::MainWindow::pageListed);
        rig.SetText("编辑框_UID", QStringLiteral("20045"));
        auto* parse = rig.Get<QPushButton>("按钮_解析用户");
        parse->click();
        QVERIFY(rig.Window().Busy());
        QCOMPARE(parse->text(), QStringLiteral("取消"));
        QVERIFY(parse->isEnabled());
        const QRegularExpression countdown(
            QStringLiteral("^正在获取第 1 页    站点拒绝访问，冷却 (\\d+) 秒$"));
        QTRY_VERIFY_WITH_TIMEOUT(countdown.match(rig.Window().StatusText()).hasMatch(), 20000);
        const int seconds = countdown.match(rig.Window().StatusText()).captured(1).toInt();
        // The countdown must already be running and not yet finished: more than 500 and at most
        // 600 seconds remain.
        QVERIFY2(seconds > 500 && seconds <= 600, qPrintable(rig.Window().StatusText()));
        // Other tabs and boxes still answer meanwhile.
        rig.SetText("编辑框_页码", QStringLiteral("3"));
        QCOMPARE(rig.Text("编辑框_页码"), QStringLiteral("3"));

        // The second click cancels, pageListed is still emitted, and the button text returns. Only
        // one List request went out, so nothing was retried during the cool-down.
        parse->click();
        QVERIFY(listed.wait(30000));
        QVERIFY(!rig.Window().Busy());
        QCOMPARE(parse->text(), QStringLiteral("解析用户"));
        QVERIFY(Contains(rig.TakeLogLines(), "已取消获取列表"));
        QCOMPARE(ListRequests(), listsBefore + 1);

        // The next parse goes out once the site is willing again, on a fresh client.
        m_site->ClearFaults();
        // A new rig brings a new client. With the fault cleared, it lists the full 30 rows.
        WindowRig next(&m_settings);
        QVERIFY(next.Parse(QStringLiteral("20045")));
        QCOMPARE(next.Window().Model().RowCount(), 30);
    }

    void theStatusLineCountsThePagesVideos() {
        m_site->SetApiLatencyMs(100);
        siteapi::SiteSettings settings = m_settings;
        // Two videos at a time with 100 ms each spread the page's work out, so the status line can
        // be caught between 1/30 and 30/30.
        settings.pageParallelism = 2;
        WindowRig rig(&settings);
        QSignalSpy listed(&rig.Window(), &app::MainWindow::pageListed);
        rig.SetText("编辑框_UID", QStringLiteral("20045"));
        rig.Get<QPushButton>("按钮_解析用户")->click();
        const QRegularExpression progress(QStringLiteral("^正在获取第 1 页 ([1-9]\\d*)/30$"));
        QTRY_VERIFY_WITH_TIMEOUT(progress.match(rig.Window().StatusText()).hasMatch(), 20000);
        // The signal may already have fired while QTRY polled; waiting again would then run until
        // the timeout.
        QVERIFY(listed.count() > 0 || listed.wait(30000));
    }

    // The rows appear with the list's answer; the quality of those not archived fills in after,
    // and an archived row shows its archive's quality without a request about it.
    void qualitiesFillInAfterTheRowsAppear() {
        m_site->SetApiLatencyMs(50);
        siteapi::SiteSettings settings = m_settings;
        settings.pageParallelism = 2;
        WindowRig rig(&settings);
        const demosite::Uploader& uploader = *m_site->catalog().FindUploader(demosite::kUid45);
        const demosite::Video& archivedVideo = uploader.videos[1];
        // With an empty title, only the uploader's folder is used. An archive entry there says
        // video 1 is kept at 480P.
        const std::string folder =
            download::VideoTargetPath(rig.State().dataDir, TextFromUtf8(uploader.name), "20045", "")
                .folder;
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "kept.mp4") << "x";
        QVERIFY(download::AppendArchiveEntry(
            folder, {archivedVideo.bvid, std::to_string(archivedVideo.cids.front()), "480P",
                     "kept.mp4", 1, 0}));
        // The request log is cleared, so only this parse's PageList requests are counted below.
        m_site->ClearRequests();
        QSignalSpy listed(&rig.Window(), &app::MainWindow::pageListed);
        rig.SetText("编辑框_UID", QStringLiteral("20045"));
        rig.Get<QPushButton>("按钮_解析用户")->click();
        QVERIFY(listed.wait(30000));
        QCOMPARE(rig.Window().Model().RowCount(), 30);
        int empty = 0;
        for (int r = 0; r < 30; ++r) {
            empty += rig.Cell(r, 7).empty() ? 1 : 0;
        }
        // Two at a time, a tenth of a second each: most are still to come.
        QVERIFY2(empty >= 20, std::to_string(empty).c_str());
        QCOMPARE(rig.Cell(1, 7), std::string("480P"));
        QCOMPARE(rig.Cell(1, 8), std::string("已下载"));
        // Every quality lookup has finished once this count reaches 0.
        QTRY_COMPARE_WITH_TIMEOUT(rig.Window().RowsBeingResolved(), 0, 30000);
        for (int r = 0; r < 30; ++r) {
            const demosite::Video& video = uploader.videos[static_cast<std::size_t>(r)];
            if (r == 1) {
                QCOMPARE(rig.Cell(r, 7), std::string("480P"));
                continue;
            }
            QCOMPARE(rig.Cell(r, 6), std::to_string(video.cids.front()));
            QCOMPARE(rig.Cell(r, 7), datautil::Utf8FromText(app::QualityLabel(std::to_string(
                                         video.GrantedQuality(rig.State().quality.load())))));
            QVERIFY(!rig.Cell(r, 9).empty());
        }
        long partLists = 0;
        for (const auto& request : m_site->Requests()) {
            partLists += request.kind == demosite::RequestKind::PageList ? 1 : 0;
        }
        // That makes 29 PageList requests: one for each of the 30 rows except the archived row 1.
        QCOMPARE(partLists, 29L);
    }

    // 只看新视频: the parse lists what the archive does not hold, and stops where it begins.
    void theNewOnlyBoxListsOnlyNewVideos() {
        WindowRig rig(&m_settings);
        const demosite::Uploader& uploader = *m_site->catalog().FindUploader(demosite::kUid45);
        const std::string folder =
            download::VideoTargetPath(rig.State().dataDir, TextFromUtf8(uploader.name), "20045", "")
                .folder;
        std::filesystem::create_directories(folder);
        // Every video except video 0 is archived, so the new-only parse stops when it reaches
        // video 1.
        for (std::size_t i = 1; i < uploader.videos.size(); ++i) {
            const demosite::Video& video = uploader.videos[i];
            const std::string file = "video " + std::to_string(i) + ".mp4";
            std::ofstream(folder + file) << "x";
            QVERIFY(download::AppendArchiveEntry(
                folder, {video.bvid, std::to_string(video.cids.front()), "720P", file, 1, 0}));
        }
        rig.Get<QCheckBox>("选择框_只看新视频")->setChecked(true);
        m_site->ClearRequests();
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        QCOMPARE(rig.Window().Model().RowCount(), 1);
        QCOMPARE(rig.Cell(0, 5), uploader.videos[0].bvid);
        QCOMPARE(rig.Cell(0, 6), std::to_string(uploader.videos[0].cids.front()));
        long lists = 0;
        for (const auto& request : m_site->Requests()) {
            lists += request.kind == demosite::RequestKind::List ? 1 : 0;
        }
        // The single List request shows that the parse stopped without asking for further pages.
        QCOMPARE(lists, 1L);
    }

    void closingTheWindowEndsAListingAtOnce() {
        struct Case {
            const char* name;
            demosite::Fault fault;
        };
        // Both faults last far beyond the 20 s wait, so passing means that closing cuts the
        // listing short instead of waiting the fault out.
        const Case cases[] = {
            // The site asks for ten minutes.
            {"cooling", {.kind = demosite::FaultKind::Status412, .retryAfterSeconds = 600}},
            // The answer never comes; the request itself gives up only after 30 s.
            {"unanswered", {.kind = demosite::FaultKind::Stall}},
        };
        for (const Case& c : cases) {
            m_site->ClearFaults();
            m_site->ClearRequests();
            m_site->SetFault(demosite::RequestKind::List, c.fault);
            WindowRig rig(&m_settings);
            rig.SetText("编辑框_UID", QStringLiteral("20045"));
            rig.Get<QPushButton>("按钮_解析用户")->click();
            // The window is closed only after the listing request has actually reached the site.
            QTRY_VERIFY_WITH_TIMEOUT(ListRequests() > 0, 20000);
            rig.Window().close();
            QVERIFY2(rig.Window().WaitListingEnded(std::chrono::seconds(20)), c.name);
        }
    }

    void writesBatchedForAClearedListAreDropped() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        const std::string title = rig.Cell(0, 1);
        // A worker's writes land in the pending batch; the parse clears the list before the
        // window thread gets to them.
        std::thread worker([] {
            windowport::InstalledWindow()->SetCellText(0, 1, "stale");
            windowport::InstalledWindow()->SetCellText(0, 8, "fail");
        });
        worker.join();
        // The model holds the written text at once, before the window thread shows it.
        QCOMPARE(rig.Window().Model().CellText(0, 1), std::string("stale"));
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        QTest::qWait(100);
        // After the second parse and 100 ms of events, the stale title and status are gone from
        // both the model and the view.
        QCOMPARE(rig.Cell(0, 1), title);
        QCOMPARE(rig.Cell(0, 8), std::string());
        auto* view = rig.Get<QTableView>("超级列表框1");
        QCOMPARE(view->model()->data(view->model()->index(0, 1)).toString().toStdString(), title);
    }

    void workerWritesReachTheViewInBatches() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        auto* view = rig.Get<QTableView>("超级列表框1");
        std::thread worker([] {
            for (int r = 0; r < 30; ++r) {
                windowport::InstalledWindow()->SetCellText(r, 8, "\xCD\xEA\xB3\xC9");  // 完成
            }
        });
        worker.join();
        // Row 29 is the last one written. Once it shows, row 0, which was written first, is
        // checked without waiting.
        QTRY_COMPARE(view->model()->data(view->model()->index(29, 8)).toString(),
                     QStringLiteral("完成"));
        QCOMPARE(view->model()->data(view->model()->index(0, 8)).toString(),
                 QStringLiteral("完成"));
    }

    void closingTheWindowWhileWorkersWrite() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        g_routinesStarted.store(0);
        g_routinesDone.store(0);
        for (int i = 0; i < 20; ++i) {
            QVERIFY(rig.Pool().Post(&WriteToWindow, i));
        }
        // Stopping drops queued work; the cases need routines that are writing when it comes.
        QTRY_VERIFY(g_routinesStarted.load() > 0);
        QElapsedTimer clock;
        clock.start();
        // This must return within 10 s even though routines are still writing, and at least one
        // routine must have finished.
        rig.CloseWindow();  // stops the pool without pumping
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(g_routinesDone.load() > 0);
    }

    void stoppingThePoolFromTheWindowThreadWhileWorkersWrite() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        g_routinesStarted.store(0);
        g_routinesDone.store(0);
        for (int i = 0; i < 20; ++i) {
            QVERIFY(rig.Pool().Post(&WriteToWindow, i));
        }
        // Stopping drops queued work; the cases need routines that are writing when it comes.
        QTRY_VERIFY(g_routinesStarted.load() > 0);
        // Stop is called on the window thread while routines still write to it. It must not hang,
        // and finished routines are counted afterwards.
        QVERIFY(rig.Pool().Stop());
        QVERIFY(g_routinesDone.load() > 0);
        // The writes that were carried out reach the view once the window thread runs again.
        QAbstractItemModel* shown = rig.Get<QTableView>("超级列表框1")->model();
        // Row 0 is the row written by the routine posted with 0. QTRY_COMPARE pumps events, which
        // lets the pending writes reach the view.
        QTRY_COMPARE(shown->data(shown->index(0, 8)).toString(), QStringLiteral("fail"));
    }
};

// QTEST_MAIN supplies main, which builds the application object that the widgets need and then
// runs the private slots.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"

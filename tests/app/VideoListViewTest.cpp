#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppTestSupport.h"
#include "TempFolder.h"
#include "TestFiles.h"
#include "app/VideoListModel.h"
#include "datautil/Encoding.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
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

QTableView* List(WindowRig& rig) {
    return rig.Get<QTableView>("超级列表框1");
}

// The model rows in the order the view shows them, by their ordinal cell.
QStringList ShownOrdinals(WindowRig& rig) {
    QAbstractItemModel* shown = List(rig)->model();
    QStringList ordinals;
    for (int r = 0; r < shown->rowCount(); ++r) {
        ordinals << shown->index(r, 0).data().toString();
    }
    return ordinals;
}

void ClickHeader(WindowRig& rig, int column) {
    QHeaderView* header = List(rig)->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + 5, 5));
}

QRect ShownRowRect(WindowRig& rig, int viewRow) {
    QTableView* view = List(rig);
    return view->visualRect(view->model()->index(viewRow, 1));
}

// The view row that shows the model row with this ordinal.
int ViewRowOf(WindowRig& rig, const std::string& ordinal) {
    return static_cast<int>(ShownOrdinals(rig).indexOf(QString::fromStdString(ordinal)));
}

bool Checked(WindowRig& rig, int row) {
    return rig.Window().Model().IsChecked(row);
}

std::vector<int> CheckedRows(WindowRig& rig) {
    std::vector<int> rows;
    for (int r = 0; r < rig.Window().Model().RowCount(); ++r) {
        if (Checked(rig, r)) {
            rows.push_back(r);
        }
    }
    return rows;
}

QAction* MenuItem(WindowRig& rig, const char* text) {
    for (QAction* action : rig.Window().findChild<QMenu*>(QStringLiteral("选择"))->actions()) {
        if (action->text() == QString::fromUtf8(text)) {
            return action;
        }
    }
    return nullptr;
}

// A right click over the view row, as the mouse gives it; the pop-up is left open.
void RightClick(WindowRig& rig, int viewRow) {
    QTest::mouseClick(List(rig)->viewport(), Qt::RightButton, {},
                      ShownRowRect(rig, viewRow).center());
}

bool LogHas(WindowRig& rig, const std::string& line) {
    const std::vector<std::string> lines = rig.LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

class VideoListViewTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<demosite::DemoSite> m_site;
    siteapi::SiteSettings m_settings;

    // The rows downloaded are exactly these, every byte.
    void OnlyTheseWereDownloaded(WindowRig& rig, const std::vector<int>& rows) {
        const std::vector<std::string> paths = TargetPaths(rig);
        for (int r = 0; r < rig.Window().Model().RowCount(); ++r) {
            const std::string& path = paths[static_cast<std::size_t>(r)];
            if (std::find(rows.begin(), rows.end(), r) == rows.end()) {
                QVERIFY2(!std::filesystem::exists(path), path.c_str());
                continue;
            }
            QCOMPARE(rig.Cell(r, 8), std::string("完成"));
            QVERIFY2(ReadFile(path) == apptest::ExpectedBytes(*m_site, rig, r), path.c_str());
        }
    }

private slots:
    void initTestCase() { QVERIFY(apptest::StartDemoSite(m_site, m_settings)); }

    void cleanupTestCase() { m_site->Stop(); }

    void init() { m_site->ClearFaults(); }

    // A multi-part video is one row; its title's tooltip names how many parts it has.
    void multiPartVideoIsOneRow() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QString::number(demosite::kUidParts)));
        const demosite::Uploader& uploader = *m_site->catalog().FindUploader(demosite::kUidParts);
        QCOMPARE(rig.Window().Model().RowCount(), static_cast<int>(uploader.videos.size()));
        QAbstractItemModel* shown = List(rig)->model();
        for (int r = 0; r < shown->rowCount(); ++r) {
            const std::size_t parts = uploader.videos[static_cast<std::size_t>(r)].cids.size();
            const QString tip = shown->index(r, 1).data(Qt::ToolTipRole).toString();
            const QString title = shown->index(r, 1).data().toString();
            if (parts > 1) {
                QCOMPARE(tip, title + QStringLiteral("\n共 %1 P").arg(parts));
            } else {
                QCOMPARE(tip, title);
            }
        }
    }

    // Enter parses and jumps; Ctrl+A selects every row and checks none; Space checks the
    // selected rows, or unchecks them when all were checked.
    void keyboard() {
        WindowRig rig(&m_settings);
        QSignalSpy listed(&rig.Window(), &app::MainWindow::pageListed);
        auto* uid = rig.Get<QLineEdit>("编辑框_UID");
        QTest::keyClicks(uid, "20045");
        QTest::keyClick(uid, Qt::Key_Return);
        QVERIFY(listed.wait(20000));
        QCOMPARE(rig.Window().Model().RowCount(), 30);
        auto* page = rig.Get<QLineEdit>("编辑框_页码");
        page->clear();
        QTest::keyClicks(page, "2");
        QTest::keyClick(page, Qt::Key_Enter);
        QVERIFY(listed.wait(20000));
        QCOMPARE(rig.Window().Model().RowCount(), 45);

        QTableView* view = List(rig);
        view->setFocus();
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(view->selectionModel()->selectedRows().size(), 45);
        QVERIFY(CheckedRows(rig).empty());
        QTest::keyClick(view, Qt::Key_Space);
        QCOMPARE(CheckedRows(rig).size(), std::size_t{45});
        QTest::keyClick(view, Qt::Key_Space);
        QVERIFY(CheckedRows(rig).empty());

        // Two rows picked with the mouse; one of them already checked: both end checked, then
        // both unchecked.
        rig.Window().Model().SetChecked(5, true);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, ShownRowRect(rig, 3).center());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          ShownRowRect(rig, 5).center());
        QTest::keyClick(view, Qt::Key_Space);
        QCOMPARE(CheckedRows(rig), (std::vector<int>{3, 5}));
        QTest::keyClick(view, Qt::Key_Space);
        QVERIFY(CheckedRows(rig).empty());
    }

    // A header click sorts the view by the column's value; the model's rows, which the engine
    // reads and writes by position, stay where they were.
    void sortingGoesByValueAndLeavesTheRowsInPlace_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<QStringList>("ascending");  // ordinals in the view's order
        QTest::newRow("ordinal") << 0 << QStringList{"8", "9", "10", "11"};
        QTest::newRow("duration") << 2 << QStringList{"11", "8", "9", "10"};
        QTest::newRow("plays, hidden lowest") << 3 << QStringList{"10", "8", "9", "11"};
        QTest::newRow("publish time") << 4 << QStringList{"10", "8", "9", "11"};
        QTest::newRow("quality") << 7 << QStringList{"10", "11", "8", "9"};
    }

    void sortingGoesByValueAndLeavesTheRowsInPlace() {
        QFETCH(int, column);
        QFETCH(QStringList, ascending);
        WindowRig rig(nullptr);
        // Each column's texts sort differently as text than as values.
        const char* rows[][5] = {
            {"8", "9:59", "900", "2020-9-13 20:26:40", "720P"},
            {"9", "10:00", "10000", "2020-10-01 08:00:00", "1080P"},
            {"10", "1:00:01", "--", "2019-12-31 23:59:59", "320P"},
            {"11", "0:59", "5000000000", "2021-01-02 00:00:00", "480P"},
        };
        std::vector<app::VideoListModel::Cells> cells(4);
        for (std::size_t r = 0; r < 4; ++r) {
            cells[r][0] = rows[r][0];
            cells[r][1] = "title " + std::string(rows[r][0]);
            cells[r][2] = rows[r][1];
            cells[r][3] = rows[r][2];
            cells[r][4] = rows[r][3];
            cells[r][7] = rows[r][4];
        }
        rig.Window().Model().AppendRows(cells);
        QCOMPARE(ShownOrdinals(rig), (QStringList{"8", "9", "10", "11"}));

        ClickHeader(rig, column);
        QStringList expected = ascending;
        if (List(rig)->horizontalHeader()->sortIndicatorOrder() == Qt::DescendingOrder) {
            std::reverse(expected.begin(), expected.end());
        }
        QCOMPARE(ShownOrdinals(rig), expected);
        ClickHeader(rig, column);
        std::reverse(expected.begin(), expected.end());
        QCOMPARE(ShownOrdinals(rig), expected);

        // The engine's view: row 2 is still the video with ordinal 10, and what it writes
        // there shows on the view's row of that video.
        windowport::WindowPort* window = windowport::InstalledWindow();
        QCOMPARE(window->CellText(2, 0), std::string("10"));
        window->SetCellText(2, 8, datautil::TextFromUtf8("完成"));
        QAbstractItemModel* shown = List(rig)->model();
        QCOMPARE(shown->index(ViewRowOf(rig, "10"), 8).data().toString(),
                 QString::fromUtf8("完成"));
        // A double click on a sorted row checks that row; as a mouse gives it, a click first.
        const QPoint at = ShownRowRect(rig, ViewRowOf(rig, "11")).center();
        QTest::mouseClick(List(rig)->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(List(rig)->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(CheckedRows(rig), std::vector<int>{3});
    }

    // Sorted and searched, the run downloads the rows checked in the view, hidden or not,
    // and no other.
    void checkedRowsDownloadWhetherShownOrNot() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        ClickHeader(rig, 3);
        QTableView* view = List(rig);
        // The first three rows of the sorted view, checked with the keyboard.
        view->setFocus();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, ShownRowRect(rig, 0).center());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          ShownRowRect(rig, 2).center());
        QTest::keyClick(view, Qt::Key_Space);
        const std::vector<int> checked = CheckedRows(rig);
        QCOMPARE(checked.size(), std::size_t{3});
        QVERIFY(checked != (std::vector<int>{0, 1, 2}));

        // Searching for one of them hides the other two.
        const QString title = QString::fromStdString(rig.Cell(checked[1], 1));
        auto* search = view->parentWidget()->findChild<QLineEdit*>(QStringLiteral("search"));
        QVERIFY(search != nullptr);
        search->setText(title);
        QVERIFY(view->model()->rowCount() < 30);
        QVERIFY(ShownOrdinals(rig).contains(QString::fromStdString(rig.Cell(checked[1], 0))));
        QVERIFY(!ShownOrdinals(rig).contains(QString::fromStdString(rig.Cell(checked[0], 0))));
        QVERIFY(!ShownOrdinals(rig).contains(QString::fromStdString(rig.Cell(checked[2], 0))));
        QCOMPARE(CheckedRows(rig), checked);

        rig.Get<QPushButton>("按钮_下载")->click();
        QTRY_VERIFY_WITH_TIMEOUT(LogHas(rig, "下载完成"), 60000);
        OnlyTheseWereDownloaded(rig, checked);
    }

    // Over a row the pop-up offers that row's actions: copy its title and id, download it
    // alone, try it again once it failed, open its file once it is there.
    void theRowMenu() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        ClickHeader(rig, 2);
        rig.Window().Model().SetChecked(7, true);
        const int row = 4;
        const int viewRow = ViewRowOf(rig, rig.Cell(row, 0));
        QVERIFY(viewRow >= 0 && viewRow != row);
        auto* menu = rig.Window().findChild<QMenu*>(QStringLiteral("选择"));

        RightClick(rig, viewRow);
        QTRY_VERIFY(menu->isVisible());
        for (const char* item : {"只下载此行", "复制标题", "复制视频ID", "全选", "反选"}) {
            QVERIFY2(MenuItem(rig, item)->isVisible() && MenuItem(rig, item)->isEnabled(), item);
        }
        QVERIFY(!MenuItem(rig, "重试此行")->isEnabled());
        QVERIFY(!MenuItem(rig, "打开文件")->isEnabled());
        // Nothing runs: pause and cancel cannot act.
        QVERIFY(!MenuItem(rig, "暂停/继续下载")->isEnabled());
        QVERIFY(!MenuItem(rig, "取消下载")->isEnabled());
        MenuItem(rig, "复制标题")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text().toStdString(), rig.Cell(row, 1));
        MenuItem(rig, "复制视频ID")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text().toStdString(), rig.Cell(row, 5));
        menu->hide();

        // Below the last row: no row items.
        const QRect last = ShownRowRect(rig, 29);
        QTest::mouseClick(List(rig)->viewport(), Qt::RightButton, {},
                          QPoint(last.center().x(), last.bottom() + 30));
        QTRY_VERIFY(menu->isVisible());
        QVERIFY(!MenuItem(rig, "只下载此行")->isVisible());
        QVERIFY(MenuItem(rig, "全选")->isVisible());
        menu->hide();

        // Downloaded alone although row 7 is checked; it fails at first.
        m_site->SetFault(RequestKind::Video, rig.Window().Model().CellText(row, 5),
                         Fault{.kind = FaultKind::Status404});
        RightClick(rig, viewRow);
        MenuItem(rig, "只下载此行")->trigger();
        menu->hide();
        QVERIFY(rig.Window().Downloading());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.Window().Downloading(), 30000);
        QCOMPARE(rig.Cell(row, 8), std::string("fail"));
        QCOMPARE(rig.Cell(7, 8), std::string());
        OnlyTheseWereDownloaded(rig, {});

        m_site->ClearFaults();
        RightClick(rig, viewRow);
        QVERIFY(MenuItem(rig, "重试此行")->isEnabled());
        MenuItem(rig, "重试此行")->trigger();
        menu->hide();
        QVERIFY(rig.Window().Downloading());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.Window().Downloading(), 30000);
        OnlyTheseWereDownloaded(rig, {row});
        QVERIFY(Checked(rig, 7));
        RightClick(rig, viewRow);
        QVERIFY(MenuItem(rig, "打开文件")->isEnabled());
        menu->hide();
    }

    // A quality chosen once rows are listed applies to the pages listed next; the log says so,
    // and the listed rows keep theirs.
    void aQualityChosenAfterListingIsExplained() {
        WindowRig rig(&m_settings);
        auto* quality = rig.Get<QComboBox>("组合框_清晰度");
        rig.TakeLogLines();
        quality->setCurrentIndex(2);
        QVERIFY(rig.TakeLogLines().empty());
        QVERIFY(rig.Parse(QStringLiteral("20045")));
        const std::string listed = rig.Cell(0, 7);
        rig.TakeLogLines();
        quality->setCurrentIndex(0);
        QCOMPARE(
            rig.TakeLogLines(),
            std::vector<std::string>{"清晰度改为1080P：对之后列出的页生效，已列出的行保持原清晰度"
                                     "（重新解析可全部更新）"});
        QCOMPARE(rig.Cell(0, 7), listed);
        QCOMPARE(rig.State().quality.load(), 80);
    }

    // Opening a folder where the desktop has nothing to open it with says so in the log.
    void openingAFolderWithNothingToOpenItSaysSo_data() {
        QTest::addColumn<QString>("opener");  // the script of a stand-in xdg-open; "": none
        QTest::addColumn<bool>("said");
        QTest::newRow("no xdg-open") << QString() << true;
        QTest::newRow("xdg-open finds no program") << QStringLiteral("exit 3") << true;
        QTest::newRow("xdg-open opens it") << QStringLiteral("exit 0") << false;
    }

    void openingAFolderWithNothingToOpenItSaysSo() {
        QFETCH(QString, opener);
        QFETCH(bool, said);
        testsupport::TempFolder bin;
        // The stand-in leaves a mark that it ran, with the path it was given.
        const std::string ran = bin.Path() + "/ran";
        if (!opener.isEmpty()) {
            const std::string script = bin.Path() + "/xdg-open";
            std::ofstream(script) << "#!/bin/sh\necho \"$1\" > '" << ran << "'\n"
                                  << opener.toStdString() << "\n";
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        }
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QByteArray::fromStdString(bin.Path()));
        WindowRig rig(&m_settings);
        const bool parsed = rig.Parse(QStringLiteral("20045"));
        const std::string folder =
            std::filesystem::path(TargetPaths(rig)[0]).parent_path().string();
        std::filesystem::create_directories(folder);
        rig.TakeLogLines();
        MenuItem(rig, "打开文件夹")->trigger();
        const std::string line = "没有可用的文件管理器或打开程序，无法打开：" + folder + "/";
        qputenv("PATH", path);
        QVERIFY(parsed);
        if (!opener.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(ran), 20000);
            QTRY_COMPARE(ReadFile(ran), folder + "/\n");
            // Its exit reaches the window soon after.
            QTest::qWait(500);
        }
        const bool logged = LogHas(rig, line);
        if (said) {
            QTRY_VERIFY(LogHas(rig, line));
        } else {
            QVERIFY2(!logged, qPrintable(QString::fromStdString(rig.LogLines().back())));
        }
    }
};

QTEST_MAIN(VideoListViewTest)
#include "VideoListViewTest.moc"

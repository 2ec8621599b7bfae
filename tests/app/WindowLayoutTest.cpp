#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTableView>
#include <QTest>

#include <map>

#include "AppTestSupport.h"
#include "app/VideoListModel.h"
#include "datautil/Encoding.h"

using namespace varnock;
using apptest::WindowRig;

namespace {

// The page "下载", the log and what stands under the list, by name: each must be whole and
// uncovered at any size the window takes.
const char* const kControls[] = {
    "编辑框_log",
    "超级列表框1",
    "分组框1",
    "透明标签1",
    "编辑框_UID",
    "按钮_解析用户",
    "选择框_只看新视频",
    "透明标签_作者",
    "按钮_上一页",
    "编辑框_页码",
    "按钮_下一页",
    "按钮_跳转",
    "分组框3",
    "选择框_时长",
    "编辑框_时长1",
    "透明标签3",
    "编辑框_时长2",
    "透明标签6",
    "选择框_播放过滤",
    "编辑框_播放1",
    "透明标签4",
    "编辑框_播放2",
    "选择框_时间过滤",
    "选择框_下载过滤",
    "日期框1",
    "透明标签5",
    "日期框2",
    "按钮_过滤",
    "分组框2",
    "标签1",
    "编辑框_线程数",
    "透明标签2",
    "组合框_清晰度",
    "按钮_下载",
    "status",
    "pause",
    "cancel",
    "search",
};

QRect InWindow(QWidget* window, QWidget* widget) {
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

std::map<std::string, QRect> Places(QWidget* window) {
    std::map<std::string, QRect> places;
    for (const char* name : kControls) {
        auto* widget = window->findChild<QWidget*>(QString::fromUtf8(name));
        places[name] = widget != nullptr ? InWindow(window, widget) : QRect();
    }
    return places;
}

}  // namespace

class WindowLayoutTest : public QObject {
    Q_OBJECT

private slots:
    // At the layout's size everything stands where startState checks it; larger, the list and
    // the log take the growth and the rest keeps its size and its edge; smaller, down to the
    // minimum, nothing is cut or covered.
    void theLayoutGrowsAroundTheList_data() {
        QTest::addColumn<QSize>("size");  // empty: the layout's own; (1, 1): as small as it goes
        QTest::newRow("layout size") << QSize();
        QTest::newRow("1600x1000") << QSize(1600, 1000);
        QTest::newRow("wide and low") << QSize(1400, 520);
        QTest::newRow("minimum") << QSize(1, 1);
    }

    void theLayoutGrowsAroundTheList() {
        QFETCH(QSize, size);
        WindowRig rig(nullptr);
        app::MainWindow& window = rig.Window();
        QCOMPARE(window.frameGeometry().size(), QSize(807, 572));
        const QSize layoutSize = window.size();
        const std::map<std::string, QRect> before = Places(&window);
        if (size.isValid()) {
            window.resize(size);
            QApplication::processEvents();
        }
        QVERIFY(window.width() >= window.minimumWidth() &&
                window.height() >= window.minimumHeight());
        const int dx = window.width() - layoutSize.width();
        const int dy = window.height() - layoutSize.height();
        const std::map<std::string, QRect> after = Places(&window);

        const QRect client = window.rect();
        for (const char* name : kControls) {
            const QRect place = after.at(name);
            QVERIFY2(client.contains(place), name);
            // A click at its middle reaches it: nothing lies over it.
            auto* widget = window.findChild<QWidget*>(QString::fromUtf8(name));
            QWidget* hit = window.childAt(place.center());
            QVERIFY2(hit == widget || widget->isAncestorOf(hit), name);
        }
        const QRect list = after.at("超级列表框1");
        const QRect listBefore = before.at("超级列表框1");
        QCOMPARE(list.topLeft(), listBefore.topLeft());
        QCOMPARE(list.width(), listBefore.width() + dx);
        QCOMPARE(list.height(), listBefore.height() + dy);
        // The panels on the right: their size, beside the list's right edge as before.
        for (const char* name : {"分组框1", "分组框3", "分组框2"}) {
            QCOMPARE(after.at(name).size(), before.at(name).size());
            QCOMPARE(after.at(name).left() - list.right(),
                     before.at(name).left() - listBefore.right());
            QCOMPARE(after.at(name).top(), before.at(name).top());
        }
        const QRect log = after.at("编辑框_log");
        QCOMPARE(log.topLeft(), before.at("编辑框_log").topLeft() + QPoint(dx, 0));
        QCOMPARE(log.size(), before.at("编辑框_log").size() + QSize(0, dy));
        // The status line spans the list's width on the bottom edge, its buttons at the corner.
        QCOMPARE(after.at("status").width(), before.at("status").width() + dx);
        for (const char* name : {"status", "pause", "cancel"}) {
            QCOMPARE(client.bottom() - after.at(name).bottom(),
                     layoutSize.height() - 1 - before.at(name).bottom());
        }
        QCOMPARE(client.right() - after.at("cancel").right(),
                 layoutSize.width() - 1 - before.at("cancel").right());
        // The search box stays above the list, at its right end.
        QVERIFY(after.at("search").bottom() < list.top());
        QCOMPARE(after.at("search").right(), list.right());
    }

    // The window can be made no smaller than a size where every control still fits.
    void theWindowStopsAtItsMinimumSize() {
        WindowRig rig(nullptr);
        app::MainWindow& window = rig.Window();
        window.resize(200, 150);
        QApplication::processEvents();
        QCOMPARE(window.size(), window.minimumSize());
        QVERIFY(window.minimumWidth() < 807 && window.minimumHeight() < 572);
    }

    // New controls join the end of the tab order; the layout's keep theirs.
    void theTabOrderIsTheLayoutsOwn() {
        WindowRig rig(nullptr);
        QStringList order;
        QWidget* widget = rig.Get<QWidget>("编辑框_UID");
        for (int i = 0; i < 200 && order.size() < 30; ++i) {
            // The tab bar's own scroll buttons are not the layout's.
            if ((widget->focusPolicy() & Qt::TabFocus) && !widget->objectName().isEmpty() &&
                !widget->objectName().startsWith(u"qt_") &&
                qobject_cast<QTabBar*>(widget->parentWidget()) == nullptr) {
                if (!order.isEmpty() && order.front() == widget->objectName()) {
                    break;
                }
                order << widget->objectName();
            }
            widget = widget->nextInFocusChain();
        }
        const QStringList expected = {
            "编辑框_UID",
            "按钮_解析用户",
            "选择框_只看新视频",
            "按钮_上一页",
            "编辑框_页码",
            "按钮_下一页",
            "按钮_跳转",
            "选择框_时长",
            "编辑框_时长1",
            "编辑框_时长2",
            "选择框_播放过滤",
            "编辑框_播放1",
            "编辑框_播放2",
            "选择框_时间过滤",
            "选择框_下载过滤",
            "日期框1",
            "日期框2",
            "按钮_过滤",
            "编辑框_线程数",
            "组合框_清晰度",
            "按钮_下载",
            "超级列表框2",
            "设置",
            "pause",
            "cancel",
            "search",
            "按钮_全部更新",
            "编辑框_log",
            "超级列表框1",
        };
        QVERIFY2(order == expected, qPrintable(order.join(u' ')));
    }

    // At the layout's size a four-digit ordinal, a ten-digit play count and a whole publish
    // time are shown uncut; widths the user gives are kept over a resize of the window.
    void columnsFitTheirContent() {
        WindowRig rig(nullptr);
        app::MainWindow& window = rig.Window();
        app::VideoListModel::Cells cells;
        cells[0] = "1000";
        cells[1] = "title";
        cells[2] = "75:00";
        cells[3] = "5000000000";
        cells[4] = "2020-09-13 20:26:40";
        cells[7] = "1080P";
        cells[8] = datautil::TextFromUtf8("已下载");
        window.Model().AppendRows({cells});
        auto* view = rig.Get<QTableView>("超级列表框1");
        for (const int column : {0, 2, 3, 4, 7, 8}) {
            const QModelIndex index = view->model()->index(0, column);
            QVERIFY2(view->sizeHintForIndex(index).width() <= view->columnWidth(column),
                     qPrintable(QString::number(column)));
        }
        // Every shown column fits the list without a horizontal scroll bar.
        int total = 0;
        for (int c = 0; c < app::VideoListModel::kColumns; ++c) {
            total += view->columnWidth(c);
        }
        QVERIFY2(total <= view->viewport()->width(), qPrintable(QString::number(total)));

        view->horizontalHeader()->resizeSection(3, 120);
        window.resize(1200, 800);
        QApplication::processEvents();
        QCOMPARE(view->columnWidth(3), 120);
        // The title column takes the list's growth.
        QVERIFY(view->columnWidth(1) > 200);
    }
};

QTEST_MAIN(WindowLayoutTest)
#include "WindowLayoutTest.moc"

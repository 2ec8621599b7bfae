/*
 * Checks the delegate that draws a download bar in the state column and builds that cell's
 * tooltip, driven by a RunProgress the tests feed directly. Each case fills a RunProgress through
 * Reset, RowStarted, RowBytes, RowIdle or RowFinished, puts a state text into a
 * QStandardItemModel, and then asks the delegate to paint a cell or give a tooltip. BarLine turns
 * a painted cell into a 20-character line, so a bar's length can be compared as text. The last
 * case checks the free size and duration formatters the tooltip text is built from.
 */
#include <QImage>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTest>

#include "app/ProgressDelegate.h"
#include "download/RunProgress.h"

using namespace varnock;

namespace {

// The delegate is built for this column. An index in any other column gets no bar, as the "another
// column" row shows.
constexpr int kStateColumn = 8;
// The cell is 200 pixels wide, so each of BarLine's 20 samples stands for 10 pixels, which is 5%
// of a transfer.
const QRect kCell(0, 0, 200, 24);

// Paints the state cell of row 0 into an image and tells, column by column along a line above
// the text, whether the bar's colour is there.
QString BarLine(const app::ProgressDelegate& delegate, const QModelIndex& index) {
    // A fresh white image on each call, so no bar from an earlier paint can be read back.
    QImage image(kCell.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QStyleOptionViewItem option;
    option.rect = kCell;
    option.state = QStyle::State_Enabled;
    option.fontMetrics = QFontMetrics(option.font);
    {
        // The painter is scoped so that it ends before the pixels are read.
        QPainter painter(&image);
        delegate.paint(&painter, option, index);
    }
    QString line;
    for (int x = 0; x < kCell.width(); x += 10) {
        // Samples the middle of each 10-pixel band at y = 2, above the text, and needs an exact
        // colour match. Example: 500 of 1000 bytes fills 100 pixels, so the samples at 5 through
        // 95 hit the bar and the line is 10 '#' followed by 10 '.'.
        line += image.pixelColor(x + 5, 2) == app::ProgressDelegate::BarColor() ? u'#' : u'.';
    }
    return line;
}

}  // namespace

class ProgressDelegateTest : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the state text, the column it goes into, whether the row was started, the
    // bytes done and total, and the expected BarLine. A quarter (250 of 1000) fills 50 pixels and
    // so hits 5 samples. A total of 0 draws nothing. Only the downloading text, on a started row,
    // in the state column, draws a bar.
    void paintsABarOnlyForARowThatIsDownloading_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("column");
        QTest::addColumn<bool>("running");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("bar");
        const QString downloading = QString::fromUtf8("下载中");
        // Twenty dots are the line of a cell with no bar.
        const QString none(20, u'.');
        QTest::newRow("half") << downloading << kStateColumn << true << qint64(500) << qint64(1000)
                              << QString(10, u'#') + QString(10, u'.');
        QTest::newRow("a quarter") << downloading << kStateColumn << true << qint64(250)
                                   << qint64(1000) << QString(5, u'#') + QString(15, u'.');
        QTest::newRow("all") << downloading << kStateColumn << true << qint64(1000) << qint64(1000)
                             << QString(20, u'#');
        QTest::newRow("size not known")
            << downloading << kStateColumn << true << qint64(500) << qint64(0) << none;
        QTest::newRow("not started")
            << downloading << kStateColumn << false << qint64(0) << qint64(0) << none;
        QTest::newRow("done") << QString::fromUtf8("完成") << kStateColumn << true << qint64(500)
                              << qint64(1000) << none;
        QTest::newRow("failed") << QStringLiteral("fail") << kStateColumn << true << qint64(500)
                                << qint64(1000) << none;
        QTest::newRow("downloaded before") << QString::fromUtf8("已下载") << kStateColumn << true
                                           << qint64(500) << qint64(1000) << none;
        QTest::newRow("empty") << QString() << kStateColumn << true << qint64(500) << qint64(1000)
                               << none;
        QTest::newRow("another column")
            << downloading << 1 << true << qint64(500) << qint64(1000) << none;
    }

    void paintsABarOnlyForARowThatIsDownloading() {
        QFETCH(QString, state);
        QFETCH(int, column);
        QFETCH(bool, running);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(QString, bar);
        download::RunProgress progress;
        progress.Reset(1, 1);
        // Without RowStarted the row stays unstarted, which is the "not started" case.
        if (running) {
            progress.RowStarted(0);
            progress.RowBytes(0, total, done, done, 100);
        }
        QStandardItemModel model(1, 10);
        model.setData(model.index(0, column), state);
        // The delegate looks rows up in the progress when it paints, so later RowBytes calls show
        // up without telling the delegate, as the next case relies on.
        const app::ProgressDelegate delegate(&progress, kStateColumn);
        QCOMPARE(BarLine(delegate, model.index(0, column)), bar);
        // The cell's text is left as the run wrote it.
        QCOMPARE(model.index(0, column).data().toString(), state);
        // A tooltip is given exactly for the rows that draw a bar. So a full bar ("all") still has
        // one, and a row with an unknown size has none.
        QCOMPARE(delegate.ToolTip(model.index(0, column)).isEmpty(), bar == QString(20, u'.'));
    }

    void aBarFollowsTheRowsProgress() {
        download::RunProgress progress;
        progress.Reset(2, 2);
        progress.RowStarted(1);
        QStandardItemModel model(2, 10);
        model.setData(model.index(1, kStateColumn), QString::fromUtf8("下载中"));
        const app::ProgressDelegate delegate(&progress, kStateColumn);
        const QModelIndex cell = model.index(1, kStateColumn);
        // 1000 of 4000 is a quarter: 50 pixels, which is 5 samples.
        progress.RowBytes(1, 4000, 1000, 1000, 100);
        QCOMPARE(BarLine(delegate, cell), QString(5, u'#') + QString(15, u'.'));
        // The bar follows the third argument: 3000 of 4000 is three quarters, which is 150 pixels
        // and 15 samples.
        progress.RowBytes(1, 4000, 3000, 2000, 100);
        QCOMPARE(BarLine(delegate, cell), QString(15, u'#') + QString(5, u'.'));
        // A finished row draws no bar, even though the cell's text still says it is downloading.
        progress.RowFinished(1, true);
        QCOMPARE(BarLine(delegate, cell), QString(20, u'.'));
    }

    // The view shows the rows sorted: each bar is its own row's, not the one at its place.
    void aSortedViewShowsEachRowsOwnBar() {
        download::RunProgress progress;
        progress.Reset(2, 2);
        progress.RowStarted(0);
        progress.RowBytes(0, 4000, 1000, 1000, 100);
        progress.RowStarted(1);
        progress.RowBytes(1, 4000, 3000, 3000, 100);
        QStandardItemModel model(2, 10);
        model.setData(model.index(0, 0), QStringLiteral("a"));
        model.setData(model.index(1, 0), QStringLiteral("b"));
        for (int r = 0; r < 2; ++r) {
            model.setData(model.index(r, kStateColumn), QString::fromUtf8("下载中"));
        }
        QSortFilterProxyModel sorted;
        sorted.setSourceModel(&model);
        // Sorting descending on column 0 puts "b" first. That is source row 1, at 3000 of 4000,
        // now at view row 0. The delegate must therefore map the proxy index back to its source
        // row before it looks up progress.
        sorted.sort(0, Qt::DescendingOrder);
        const app::ProgressDelegate delegate(&progress, kStateColumn);
        QCOMPARE(BarLine(delegate, sorted.index(0, kStateColumn)),
                 QString(15, u'#') + QString(5, u'.'));
        QCOMPARE(BarLine(delegate, sorted.index(1, kStateColumn)),
                 QString(5, u'#') + QString(15, u'.'));
    }

    // Paused, a downloading row says so in its tooltip, with its bytes and without a speed.
    void aPausedRowSaysSo() {
        download::RunProgress progress;
        progress.Reset(2, 2);
        progress.RowStarted(0);
        // 3 MB total, 1 MB done and 512 KB a second. The 2 MB left take 4 seconds, which is the
        // 00:04 shown once the run is not paused.
        progress.RowBytes(0, 3 * 1024 * 1024, 1024 * 1024, 1024 * 1024, 512 * 1024);
        QStandardItemModel model(2, 10);
        for (int r = 0; r < 2; ++r) {
            model.setData(model.index(r, kStateColumn), QString::fromUtf8("下载中"));
        }
        app::ProgressDelegate delegate(&progress, kStateColumn);
        bool paused = true;
        // The lambda captures paused by reference, so flipping the flag changes the next tooltip
        // without setting the query again.
        delegate.SetPausedQuery([&paused] { return paused; });
        QCOMPARE(delegate.ToolTip(model.index(0, kStateColumn)),
                 QString::fromUtf8("已暂停，1.0 MB / 3.0 MB"));
        // Not started yet: no size to tell.
        QCOMPARE(delegate.ToolTip(model.index(1, kStateColumn)), QString::fromUtf8("已暂停"));
        paused = false;
        QCOMPARE(delegate.ToolTip(model.index(0, kStateColumn)),
                 QString::fromUtf8("1.0 MB / 3.0 MB，512 KB/s，剩余 00:04"));
    }

    // A row that gets no byte says so and for how long; a pause is what its row says then.
    void aStalledRowSaysSo() {
        download::RunProgress progress;
        progress.Reset(2, 2);
        progress.RowStarted(0);
        progress.RowBytes(0, 3 * 1024 * 1024, 1024 * 1024, 1024 * 1024, 512 * 1024);
        // An idle time of 12400 shows as 12 seconds in the tooltip below. Row 1 idles for 6000 and
        // shows 6.
        progress.RowIdle(0, 12400, 60);
        progress.RowStarted(1);
        progress.RowIdle(1, 6000, 60);
        QStandardItemModel model(2, 10);
        for (int r = 0; r < 2; ++r) {
            model.setData(model.index(r, kStateColumn), QString::fromUtf8("下载中"));
        }
        app::ProgressDelegate delegate(&progress, kStateColumn);
        QCOMPARE(delegate.ToolTip(model.index(0, kStateColumn)),
                 QString::fromUtf8("停滞：12 秒没有收到数据，1.0 MB / 3.0 MB"));
        QCOMPARE(delegate.ToolTip(model.index(1, kStateColumn)),
                 QString::fromUtf8("停滞：6 秒没有收到数据"));
        // The bar stays where the bytes stopped.
        QCOMPARE(BarLine(delegate, model.index(0, kStateColumn)),
                 QString(7, u'#') + QString(13, u'.'));
        bool paused = true;
        // Once the pause query answers true, the paused text replaces the stall text.
        delegate.SetPausedQuery([&paused] { return paused; });
        QCOMPARE(delegate.ToolTip(model.index(0, kStateColumn)),
                 QString::fromUtf8("已暂停，1.0 MB / 3.0 MB"));
        paused = false;
        // New bytes end the stall. The 1 MB left at 512 KB a second gives 00:02.
        progress.RowBytes(0, 3 * 1024 * 1024, 2 * 1024 * 1024, 1024 * 1024, 512 * 1024);
        QCOMPARE(delegate.ToolTip(model.index(0, kStateColumn)),
                 QString::fromUtf8("2.0 MB / 3.0 MB，512 KB/s，剩余 00:02"));
    }

    void theTooltipTellsBytesSpeedAndTimeLeft() {
        download::RunProgress progress;
        progress.Reset(1, 1);
        progress.RowStarted(0);
        progress.RowBytes(0, 3 * 1024 * 1024, 1024 * 1024, 1024 * 1024, 512 * 1024);
        QStandardItemModel model(1, 10);
        model.setData(model.index(0, kStateColumn), QString::fromUtf8("下载中"));
        const app::ProgressDelegate delegate(&progress, kStateColumn);
        QCOMPARE(delegate.ToolTip(model.index(0, kStateColumn)),
                 QString::fromUtf8("1.0 MB / 3.0 MB，512 KB/s，剩余 00:04"));
    }

    void sizesAndDurations() {
        // 1536 bytes is 1.5 KB and shows as 2 KB, since there are no decimals below a megabyte.
        // Megabytes get one decimal and gigabytes two, so 1.5 GiB shows as 1.50 GB.
        const std::pair<qint64, const char*> sizes[] = {
            {0, "0 KB"},
            {1536, "2 KB"},
            {1024 * 1024, "1.0 MB"},
            {1024LL * 1024 * 1024 * 3 / 2, "1.50 GB"},
        };
        for (const auto& [bytes, text] : sizes) {
            QCOMPARE(app::SizeText(bytes), QString::fromUtf8(text));
        }
        // A negative count shows as unknown. Hours appear only from 3600 on, unpadded, and do not
        // wrap at a day: 90061 is 25 hours, 1 minute and 1 second.
        const std::pair<qint64, const char*> durations[] = {
            {-1, "--:--"}, {0, "00:00"},      {59, "00:59"},
            {61, "01:01"}, {3600, "1:00:00"}, {90061, "25:01:01"},
        };
        for (const auto& [seconds, text] : durations) {
            QCOMPARE(app::DurationText(seconds), QString::fromUtf8(text));
        }
    }
};

QTEST_MAIN(ProgressDelegateTest)
#include "ProgressDelegateTest.moc"

/*
 * Paints the state column of a download list and supplies its tooltips. For a cell whose text says
 * the row is downloading, it finds the row's progress by the model row beneath any proxies, then
 * draws a bar with a percentage, or shows the paused or stalled text when there is no bar. paint
 * and ToolTip apply the same checks in the same order: paused first, then stalled, then the bar.
 * Progress is read through the RunProgress pointer at each paint or help event, and nothing is
 * cached. SizeText and DurationText format the tooltip's numbers.
 */
#include "app/ProgressDelegate.h"

#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

#include "download/RunProgress.h"

namespace varnock::app {

namespace {

// The function-local static builds the text once, on first use. IsDownloading compares it with the
// cell's display text, so it must match what the run writes into the state column exactly.
const QString& Downloading() {
    static const QString text = QString::fromUtf8("下载中");
    return text;
}

const QString& PausedText() {
    static const QString text = QString::fromUtf8("已暂停");
    return text;
}

const QString& StalledText() {
    static const QString text = QString::fromUtf8("停滞");
    return text;
}

// The row of the model under any proxies the view shows it through.
int ModelRow(const QModelIndex& index) {
    QModelIndex source = index;
    // Each proxy maps its index one level down. A chain of proxies is unwound until the model is
    // no longer a proxy, so the row is the one RunProgress is indexed by.
    while (const auto* proxy = qobject_cast<const QAbstractProxyModel*>(source.model())) {
        source = proxy->mapToSource(source);
    }
    return source.row();
}

}  // namespace

// Sizes are in powers of 1024: whole KB below 1 MiB, one decimal of MB below 1 GiB, and two
// decimals of GB above that. For example, 3072 bytes gives "3 KB" and 1572864 gives "1.5 MB".
// Negative sizes fall into the KB branch.
QString SizeText(std::int64_t bytes) {
    constexpr double kMega = 1024.0 * 1024.0;
    if (bytes < 1024 * 1024) {
        return QString::number(static_cast<double>(bytes) / 1024.0, 'f', 0) + QStringLiteral(" KB");
    }
    if (bytes < 1024LL * 1024 * 1024) {
        return QString::number(static_cast<double>(bytes) / kMega, 'f', 1) + QStringLiteral(" MB");
    }
    return QString::number(static_cast<double>(bytes) / kMega / 1024.0, 'f', 2) +
           QStringLiteral(" GB");
}

// Hours are unpadded; minutes and seconds are padded to two digits. For example, 3725 gives
// "1:02:05" (3725/60 = 62, 62%60 = 2, 3725%60 = 5). Below an hour only "mm:ss" is shown, so 65
// gives "01:05".
QString DurationText(std::int64_t seconds) {
    if (seconds < 0) {
        return QStringLiteral("--:--");
    }
    const auto two = [](std::int64_t n) { return QString::number(n).rightJustified(2, u'0'); };
    const QString minutes = two(seconds / 60 % 60) + u':' + two(seconds % 60);
    return seconds >= 3600 ? QString::number(seconds / 3600) + u':' + minutes : minutes;
}

ProgressDelegate::ProgressDelegate(const download::RunProgress* progress, int stateColumn,
                                   QObject* parent)
    : QStyledItemDelegate(parent), m_progress(progress), m_stateColumn(stateColumn) {}

QColor ProgressDelegate::BarColor() {
    return QColor(134, 200, 120);
}

// A cell qualifies only when a progress source was given, the cell is in the state column, and its
// shown text equals the downloading text. Every other check in this delegate builds on this one.
bool ProgressDelegate::IsDownloading(const QModelIndex& index) const {
    return m_progress != nullptr && index.column() == m_stateColumn &&
           index.data(Qt::DisplayRole).toString() == Downloading();
}

int ProgressDelegate::PerMille(const QModelIndex& index) const {
    if (!IsDownloading(index)) {
        return -1;
    }
    const download::RowProgress row = m_progress->Row(ModelRow(index));
    // A row that is not running, or whose total is still unknown (zero or less), shows no bar.
    // This check also keeps the division below from dividing by zero.
    if (row.phase != download::RowPhase::Running || row.total <= 0) {
        return -1;
    }
    // The share is an integer per mille, clamped to 0..1000. For example, 512 done of 2048 gives
    // 250, which paint shows as 25%. Bytes done past the total still give a full bar.
    return static_cast<int>(std::clamp<std::int64_t>(row.done * 1000 / row.total, 0, 1000));
}

bool ProgressDelegate::Stalled(const QModelIndex& index) const {
    if (!IsDownloading(index)) {
        return false;
    }
    const download::RowProgress row = m_progress->Row(ModelRow(index));
    // A running row counts as stalled as soon as stalledMs is positive; the length of the stall
    // appears only in the tooltip.
    return row.phase == download::RowPhase::Running && row.stalledMs > 0;
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const int perMille = PerMille(index);
    // Paused takes precedence over stalled. Either one replaces the state text, and a bar is still
    // drawn under it when perMille is known.
    const bool paused = Paused() && IsDownloading(index);
    const bool stalled = !paused && Stalled(index);
    // Cells with nothing to add, including every cell outside the state column, are painted by the
    // base class.
    if (perMille < 0 && !paused && !stalled) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem cell = option;
    // initStyleOption fills the copy with the index's text, font and decoration, so the style
    // draws the cell as the base class would.
    initStyleOption(&cell, index);
    if (perMille < 0) {
        // There is no bar here (unknown total or not running) but the row is paused or stalled, so
        // the ordinary cell is drawn with only its text replaced.
        cell.text = paused ? PausedText() : StalledText();
        const QWidget* widget = option.widget;
        // Drawing through the widget's style respects style sheets and per-widget styles. The
        // application style is the fallback when the option carries no widget.
        QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
        return;
    }
    // The background and selection as usual, without the text; the bar and text over them.
    const QString text = paused ? PausedText() : stalled ? StalledText() : cell.text;
    cell.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

    // save and restore keep the pen set below from carrying over into later painting with the same
    // painter.
    painter->save();
    const QRect area = option.rect.adjusted(1, 1, -1, -1);
    QRect bar = area;
    // The area is inset by one pixel on every side. For example, with an area 200 pixels wide and
    // perMille 375, the bar is 200*375/1000 = 75 pixels.
    bar.setWidth(area.width() * perMille / 1000);
    painter->fillRect(bar, BarColor());
    // Dividing by 10 truncates, so 999 shows 99% and 100% appears only at a full 1000.
    const QString percent = QString::number(perMille / 10) + u'%';
    const QString both = text + u' ' + percent;
    const QString shown =
        option.fontMetrics.horizontalAdvance(both) <= area.width() - 2 ? both : percent;
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(area, Qt::AlignCenter, shown);
    painter->restore();
}

QString ProgressDelegate::ToolTip(const QModelIndex& index) const {
    // The cases are checked in the same order as paint. A paused row shows its bytes even when it
    // is not running, but only if the total is known.
    if (Paused() && IsDownloading(index)) {
        const download::RowProgress row = m_progress->Row(ModelRow(index));
        if (row.total <= 0) {
            return PausedText();
        }
        return PausedText() +
               QString::fromUtf8("，%1 / %2").arg(SizeText(row.done), SizeText(row.total));
    }
    if (Stalled(index)) {
        const download::RowProgress row = m_progress->Row(ModelRow(index));
        // The division truncates, so a stall of 2500 ms reads as 2 seconds.
        QString tip = QString::fromUtf8("停滞：%1 秒没有收到数据").arg(row.stalledMs / 1000);
        if (row.total > 0) {
            tip += QString::fromUtf8("，%1 / %2").arg(SizeText(row.done), SizeText(row.total));
        }
        return tip;
    }
    // Past the paused and stalled cases, a tooltip needs a bar. A non-negative PerMille also
    // guarantees that m_progress is set and the total is positive.
    if (PerMille(index) < 0) {
        return {};
    }
    const download::RowProgress row = m_progress->Row(ModelRow(index));
    return QString::fromUtf8("%1 / %2，%3/s，剩余 %4")
        .arg(SizeText(row.done), SizeText(row.total), SizeText(row.bytesPerSecond),
             DurationText(row.secondsLeft));
}

bool ProgressDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    const QString tip =
        event != nullptr && event->type() == QEvent::ToolTip ? ToolTip(index) : QString();
    if (tip.isEmpty()) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
}

}  // namespace varnock::app

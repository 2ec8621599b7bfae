#pragma once

#include <QStyledItemDelegate>

#include <cstdint>

namespace varnock::download {
class RunProgress;
}

namespace varnock::app {

// Draws the state cell of a row that is downloading as a bar of its share done with the
// percentage beside the cell's text, and gives the bytes, the speed and the time left as its
// tooltip. The cell's text stays what the run wrote; only its picture changes. Other cells and
// states are drawn as usual.
//
// Threading: window thread; reads the progress, which the transfers record, at paint time only.
class ProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // progress must outlive the delegate; stateColumn is the column that holds the row's state.
    ProgressDelegate(const download::RunProgress* progress, int stateColumn,
                     QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Bytes done and in all, speed and time left of a row that shows a bar; "" otherwise.
    QString ToolTip(const QModelIndex& index) const;

    // The bar's colour, for whoever checks the picture.
    static QColor BarColor();

private:
    // The share done in per mille, or -1 when the cell shows no bar.
    int PerMille(const QModelIndex& index) const;

    const download::RunProgress* m_progress;
    int m_stateColumn;
};

// "12.3 MB" style sizes and "1:02:03" style durations for the window's progress texts; a
// negative duration is unknown and reads "--:--".
QString SizeText(std::int64_t bytes);
QString DurationText(std::int64_t seconds);

}  // namespace varnock::app

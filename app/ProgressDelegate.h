#pragma once

#include <QStyledItemDelegate>

#include <cstdint>
#include <functional>

namespace varnock::download {
class RunProgress;
}

namespace varnock::app {

// Draws the state cell of a row that is downloading as a bar of its share done with the
// percentage beside the cell's text, and gives the bytes, the speed and the time left as its
// tooltip. While the run is paused such a row reads "已暂停" in picture and tooltip, with no
// speed; a row whose transfer gets no byte reads "停滞", and its tooltip says for how long. The
// cell's text stays what the run wrote; only its picture changes. Other cells and states are drawn
// as usual. The view may show the model through a sorting proxy: progress is looked up by the
// model's row.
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

    // Asked at paint time whether the run is paused; unset: never.
    void SetPausedQuery(std::function<bool()> paused) { m_paused = std::move(paused); }

    // Bytes done and in all, speed and time left of a row that shows a bar, "已暂停" and the
    // bytes for a downloading row of a paused run, "停滞" with the seconds without a byte and
    // the bytes for a stalled row; "" otherwise.
    QString ToolTip(const QModelIndex& index) const;

    // The bar's colour, for whoever checks the picture.
    static QColor BarColor();

private:
    // The share done in per mille, or -1 when the cell shows no bar.
    int PerMille(const QModelIndex& index) const;
    bool IsDownloading(const QModelIndex& index) const;
    bool Stalled(const QModelIndex& index) const;
    bool Paused() const { return m_paused && m_paused(); }

    const download::RunProgress* m_progress;
    int m_stateColumn;
    std::function<bool()> m_paused;
};

// "12.3 MB" style sizes and "1:02:03" style durations for the window's progress texts; a
// negative duration is unknown and reads "--:--".
QString SizeText(std::int64_t bytes);
QString DurationText(std::int64_t seconds);

}  // namespace varnock::app

#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QTimer>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/ListColumns.h"

namespace varnock::app {

// The video list: one row per listed video, ten columns of program text, a check mark per row.
// Rows are only appended (FillVideoList) or all removed (a new parse), never sorted or hidden,
// so a row position means one video until the next parse.
//
// Threading: rows are appended and removed on the window thread only. Any thread may read a
// cell or a mark and write one: a write from elsewhere lands at once in a pending batch that
// reads see, and reaches the rows the view shows in one batch on the window thread shortly
// after. Removing the rows drops the pending batch with them, so a write meant for the old list
// never reaches a new one. No call waits for the window thread.
class VideoListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int kColumns = download::kListColumns;
    using Cells = std::array<std::string, kColumns>;

    explicit VideoListModel(QObject* parent = nullptr);

    // Window thread.
    void Clear();
    // parts: each row's part count (absent or below 2: one part), named in its title's tooltip.
    void AppendRows(const std::vector<Cells>& rows, const std::vector<int>& parts = {});
    // A row's part count learnt after it was listed.
    void SetPartCount(int row, int parts);
    // One mark per row, index = row; one change signal for all.
    void SetAllChecked(const std::vector<bool>& checked);
    // Applies the pending writes now instead of at the next batch.
    void FlushPending();

    // Any thread.
    int RowCount() const;
    std::string CellText(int row, int column) const;
    bool IsChecked(int row) const;
    void SetCellText(int row, int column, std::string_view text);
    // Row -1 sets every row.
    void SetChecked(int row, bool checked);

    // QAbstractTableModel, window thread.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    struct Row {
        Cells text;
        std::array<QString, kColumns> shown;
        bool checked = false;
        int parts = 1;
    };
    // A cell write or, at column -1, a mark, waiting for the window thread.
    using CellKey = std::pair<int, int>;

    void ScheduleFlush();
    bool OnWindowThread() const;

    mutable std::mutex m_mutex;
    std::vector<Row> m_rows;
    std::map<CellKey, std::string> m_pendingText;
    std::map<int, bool> m_pendingChecks;
    bool m_flushScheduled = false;
    QTimer m_flushTimer;
};

// Column widths (0: hidden, still holding text) and alignments of the video list; the titles
// are download::kListColumnTitles.
struct ListColumn {
    int width;
    Qt::Alignment alignment;
};
extern const std::array<ListColumn, VideoListModel::kColumns> kVideoColumns;

QString QtText(std::string_view programText);
std::string ProgramText(const QString& text);

}  // namespace varnock::app

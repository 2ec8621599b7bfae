/*
 * Implements the table model behind the video list: each row holds its cells as program text, the
 * QString forms the view draws, a check mark and a part count. Writes from any thread go into two
 * pending maps under the mutex, and ScheduleFlush arranges for the single-shot timer to start on
 * the model's thread. When it fires, FlushPending moves the batch into the rows, converts the
 * changed texts and emits one dataChanged. CellText and IsChecked look in the pending maps first,
 * so a value is readable as soon as it is written. Clear drops the batch together with the rows,
 * while AppendRows, SetAllChecked and SetPartCount flush it first.
 */
#include "app/VideoListModel.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

#include "datautil/Encoding.h"

namespace varnock::app {

namespace {
// How long writes from other threads gather before the view hears of them.
constexpr int kBatchMs = 30;
}  // namespace

// Indexed by model column: data and headerData take each cell's and header's alignment from here,
// so the entries must stay in the model's column order.
const std::array<ListColumn, VideoListModel::kColumns> kVideoColumns = {{
    {44, Qt::AlignLeft | Qt::AlignVCenter},   // ID
    {200, Qt::AlignLeft | Qt::AlignVCenter},  // title
    {45, Qt::AlignCenter},                    // length
    {50, Qt::AlignCenter},                    // plays
    {100, Qt::AlignCenter},                   // published
    {0, Qt::AlignLeft | Qt::AlignVCenter},    // bvid
    {0, Qt::AlignLeft | Qt::AlignVCenter},    // cid
    {50, Qt::AlignCenter},                    // quality
    {50, Qt::AlignCenter},                    // state
    {0, Qt::AlignLeft | Qt::AlignVCenter},    // address
}};

QString QtText(std::string_view programText) {
    // A text with no byte of 0x80 or more reads the same as Latin-1 and as UTF-8, so it skips the
    // conversion.
    bool ascii = std::all_of(programText.begin(), programText.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        return QString::fromLatin1(programText.data(), static_cast<qsizetype>(programText.size()));
    }
    // Any other text goes through datautil::Utf8FromText before Qt reads it as UTF-8.
    const std::string utf8 = datautil::Utf8FromText(programText);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// The reverse of QtText, with no ASCII shortcut: Qt's UTF-8 bytes are turned into program text by
// datautil::TextFromUtf8.
std::string ProgramText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return datautil::TextFromUtf8(std::string_view(utf8.constData(), utf8.size()));
}

VideoListModel::VideoListModel(QObject* parent) : QAbstractTableModel(parent) {
    // Single-shot, so each scheduled batch fires once; writes made within kBatchMs of the first
    // one, 30 ms, are applied by the same FlushPending.
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kBatchMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &VideoListModel::FlushPending);
}

bool VideoListModel::OnWindowThread() const {
    // QObject::thread() is the thread the model lives on, which the model treats as the window
    // thread.
    return QThread::currentThread() == thread();
}

void VideoListModel::Clear() {
    // The pending maps are emptied inside the reset so a write queued for an old row never lands
    // on the new row at the same position; a flush already queued then finds nothing and emits
    // nothing.
    beginResetModel();
    {
        std::lock_guard lock(m_mutex);
        m_rows.clear();
        m_pendingText.clear();
        m_pendingChecks.clear();
    }
    endResetModel();
}

void VideoListModel::SetPartCount(int row, int parts) {
    FlushPending();
    if (row < 0 || row >= RowCount()) {
        return;
    }
    // A count below 1 is stored as 1. Only the title's tooltip shows parts, so only ToolTipRole of
    // column 1 is signalled.
    m_rows[static_cast<std::size_t>(row)].parts = std::max(1, parts);
    const QModelIndex title = index(row, 1);
    emit dataChanged(title, title, {Qt::ToolTipRole});
}

// parts is matched to rows by index: with 3 rows and parts {4}, the first row gets 4 and the other
// two keep 1. The shown texts are converted before the lock is taken, so the lock covers only the
// move.
void VideoListModel::AppendRows(const std::vector<Cells>& rows, const std::vector<int>& parts) {
    FlushPending();
    if (rows.empty()) {
        return;
    }
    std::vector<Row> added;
    added.reserve(rows.size());
    for (const Cells& cells : rows) {
        Row row;
        row.text = cells;
        if (added.size() < parts.size()) {
            row.parts = std::max(1, parts[added.size()]);
        }
        for (int c = 0; c < kColumns; ++c) {
            row.shown[c] = QtText(cells[c]);
        }
        added.push_back(std::move(row));
    }
    const int first = RowCount();
    // With 5 rows present and 3 added, the inserted range is rows 5 to 7.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(added.size()) - 1);
    {
        std::lock_guard lock(m_mutex);
        std::move(added.begin(), added.end(), std::back_inserter(m_rows));
    }
    endInsertRows();
}

// The flush comes first, so any pending marks are applied and then overwritten here. Only
// min(checked.size(), rows) rows change: rows beyond the vector keep their marks, and entries
// beyond the rows are ignored.
void VideoListModel::SetAllChecked(const std::vector<bool>& checked) {
    FlushPending();
    int count = 0;
    {
        std::lock_guard lock(m_mutex);
        count = static_cast<int>(std::min(checked.size(), m_rows.size()));
        for (int r = 0; r < count; ++r) {
            m_rows[r].checked = checked[r];
        }
    }
    if (count > 0) {
        emit dataChanged(index(0, 0), index(count - 1, 0), {Qt::CheckStateRole});
    }
}

// Swapping the pending maps out empties them under the lock, and clearing m_flushScheduled lets a
// write arriving after this point schedule a batch of its own.
void VideoListModel::FlushPending() {
    std::map<CellKey, std::string> texts;
    std::map<int, bool> checks;
    int firstRow = -1;
    int lastRow = -1;
    int firstColumn = kColumns;
    int lastColumn = -1;
    {
        std::lock_guard lock(m_mutex);
        m_flushScheduled = false;
        texts.swap(m_pendingText);
        checks.swap(m_pendingChecks);
        // Builds one rectangle around every touched cell, with marks counting as column 0. Writes
        // to (2,8) and (5,1) give rows 2 to 5 and columns 1 to 8, so one signal may also cover
        // unchanged cells.
        auto touch = [&](int row, int column) {
            firstRow = firstRow < 0 ? row : std::min(firstRow, row);
            lastRow = std::max(lastRow, row);
            firstColumn = std::min(firstColumn, column);
            lastColumn = std::max(lastColumn, column);
        };
        for (auto& [key, text] : texts) {
            Row& row = m_rows[key.first];
            row.text[key.second] = std::move(text);
            touch(key.first, key.second);
        }
        for (const auto& [row, checked] : checks) {
            m_rows[row].checked = checked;
            touch(row, 0);
        }
    }
    // Conversions for the view outside the lock: only this thread writes the texts.
    for (const auto& entry : texts) {
        // The text was moved out of the map entry above, so it is read back from the row.
        Row& row = m_rows[entry.first.first];
        row.shown[entry.first.second] = QtText(row.text[entry.first.second]);
    }
    if (firstRow >= 0) {
        // No role list is given, so a single signal covers both changed texts and changed marks.
        emit dataChanged(index(firstRow, firstColumn), index(lastRow, lastColumn));
    }
}

void VideoListModel::ScheduleFlush() {
    // Called with the mutex held.
    if (m_flushScheduled) {
        return;
    }
    m_flushScheduled = true;
    // A QTimer may be started only from its own thread, so the start is queued to the model's
    // thread.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // An active countdown is left alone, so a steady stream of writes cannot keep
            // postponing the flush. A window-thread write has already been flushed directly, so
            // this timer may fire on an empty batch.
            if (!m_flushTimer.isActive()) {
                m_flushTimer.start();
            }
        },
        Qt::QueuedConnection);
}

int VideoListModel::RowCount() const {
    // Locked because other threads call this while the window thread appends rows.
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_rows.size());
}

// Out-of-range cells give an empty string. A pending text takes precedence, so a thread reading
// right after its own write sees the new value before the flush.
std::string VideoListModel::CellText(int row, int column) const {
    std::lock_guard lock(m_mutex);
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0 || column >= kColumns) {
        return {};
    }
    if (auto it = m_pendingText.find({row, column}); it != m_pendingText.end()) {
        return it->second;
    }
    return m_rows[row].text[column];
}

bool VideoListModel::IsChecked(int row) const {
    std::lock_guard lock(m_mutex);
    if (row < 0 || row >= static_cast<int>(m_rows.size())) {
        return false;
    }
    if (auto it = m_pendingChecks.find(row); it != m_pendingChecks.end()) {
        return it->second;
    }
    return m_rows[row].checked;
}

// The bounds are checked against the rows present now, so a write to a row not yet appended is
// dropped. On the window thread the batch is applied at once, without waiting for the timer.
void VideoListModel::SetCellText(int row, int column, std::string_view text) {
    {
        std::lock_guard lock(m_mutex);
        if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0 || column >= kColumns) {
            return;
        }
        m_pendingText[{row, column}].assign(text);
        ScheduleFlush();
    }
    if (OnWindowThread()) {
        FlushPending();
    }
}

void VideoListModel::SetChecked(int row, bool checked) {
    {
        std::lock_guard lock(m_mutex);
        const int count = static_cast<int>(m_rows.size());
        // -1 queues a mark for every row present now; any other out-of-range row returns without
        // scheduling anything.
        if (row == -1) {
            for (int r = 0; r < count; ++r) {
                m_pendingChecks[r] = checked;
            }
        } else if (row >= 0 && row < count) {
            m_pendingChecks[row] = checked;
        } else {
            return;
        }
        ScheduleFlush();
    }
    if (OnWindowThread()) {
        FlushPending();
    }
}

int VideoListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : RowCount();
}

int VideoListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant VideoListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) {
        return {};
    }
    const int r = index.row();
    const int c = index.column();
    // The window thread is the only writer of the rows' size and shown texts, so the view,
    // which reads on that thread, needs no lock for them.
    if (r >= static_cast<int>(m_rows.size())) {
        return {};
    }
    switch (role) {
        case Qt::DisplayRole:
            return m_rows[r].shown[c];
        case Qt::ToolTipRole:
            // One row stands for the whole video; its parts are named where the title is.
            if (c == 1 && m_rows[r].parts > 1) {
                return m_rows[r].shown[c] + QStringLiteral("\n") +
                       QString::fromUtf8("共 %1 P").arg(m_rows[r].parts);
            }
            return m_rows[r].shown[c];
        case Qt::CheckStateRole:
            // Only column 0 carries a mark, which matches flags.
            if (c == 0) {
                return m_rows[r].checked ? Qt::Checked : Qt::Unchecked;
            }
            return {};
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(kVideoColumns[c].alignment);
        default:
            return {};
    }
}

bool VideoListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != 0 || role != Qt::CheckStateRole) {
        return false;
    }
    // Anything other than Qt::Checked, including a partial check, counts as unchecked.
    const bool checked = value.toInt() == Qt::Checked;
    {
        std::lock_guard lock(m_mutex);
        if (index.row() >= static_cast<int>(m_rows.size())) {
            return false;
        }
        // The operator's click is the latest word on this mark.
        m_pendingChecks.erase(index.row());
        // Written straight into the row rather than through the batch, so the click shows at once.
        m_rows[index.row()].checked = checked;
    }
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

Qt::ItemFlags VideoListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    // Column 0 is made checkable so the view sends clicks to setData.
    if (index.isValid() && index.column() == 0) {
        flags |= Qt::ItemIsUserCheckable;
    }
    return flags;
}

QVariant VideoListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal headers have content; the vertical header gets nothing.
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumns) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return QString::fromUtf8(download::kListColumnTitles[static_cast<std::size_t>(section)]);
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(kVideoColumns[section].alignment);
    }
    return {};
}

}  // namespace varnock::app

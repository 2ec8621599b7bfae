/*
 * Implements the in-memory window's port calls and test readers over vectors and maps, with every
 * call taking the one mutex so engine threads and the test can use it concurrently. Rows and
 * columns out of range are ignored on write and read as empty or unchecked. A cell written past a
 * row's end grows that row, and controls never disabled count as enabled.
 */
#include "MemoryWindow.h"

namespace varnock::testsupport {

void MemoryWindow::AppendLog(std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_log.emplace_back(text);
}

void MemoryWindow::SetClipboardText(std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_clipboard = text;
}

int MemoryWindow::RowCount() {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_rows.size());
}

std::string MemoryWindow::CellText(int row, int column) {
    std::lock_guard lock(m_mutex);
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0) {
        return {};
    }
    const auto& cells = m_rows[static_cast<size_t>(row)].cells;
    // A row shorter than the column reads as empty: a row with cells {"a","b"} gives "" for column
    // 5.
    return static_cast<size_t>(column) < cells.size() ? cells[static_cast<size_t>(column)] : "";
}

void MemoryWindow::SetCellText(int row, int column, std::string_view text) {
    std::lock_guard lock(m_mutex);
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0) {
        return;
    }
    auto& cells = m_rows[static_cast<size_t>(row)].cells;
    if (static_cast<size_t>(column) >= cells.size()) {
        // Grows the row with empty cells, so writing column 9 of a two-cell row leaves columns 2
        // to 8 empty.
        cells.resize(static_cast<size_t>(column) + 1);
    }
    cells[static_cast<size_t>(column)] = text;
}

bool MemoryWindow::IsRowChecked(int row) {
    std::lock_guard lock(m_mutex);
    return row >= 0 && row < static_cast<int>(m_rows.size()) &&
           m_rows[static_cast<size_t>(row)].checked;
}

void MemoryWindow::SetRowChecked(int row, bool checked) {
    std::lock_guard lock(m_mutex);
    // Row -1 sets every row at once.
    if (row == -1) {
        for (auto& r : m_rows) {
            r.checked = checked;
        }
    } else if (row >= 0 && row < static_cast<int>(m_rows.size())) {
        m_rows[static_cast<size_t>(row)].checked = checked;
    }
}

void MemoryWindow::SetControlEnabled(std::string_view control, bool enabled) {
    std::lock_guard lock(m_mutex);
    m_enabled[std::string(control)] = enabled;
}

std::string MemoryWindow::ControlText(std::string_view control) {
    std::lock_guard lock(m_mutex);
    auto it = m_texts.find(control);
    return it == m_texts.end() ? std::string() : it->second;
}

void MemoryWindow::SetControlText(std::string_view control, std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_texts[std::string(control)] = text;
}

void MemoryWindow::PumpMessages() {
    // Takes no mutex: m_pumps is atomic, and nothing else happens here because no call ever waits
    // to be pumped.
    ++m_pumps;
}

int MemoryWindow::AddRow(std::vector<std::string> cells, bool checked) {
    std::lock_guard lock(m_mutex);
    m_rows.push_back(Row{std::move(cells), checked});
    // Returns the new row's index, 0 for the first row added.
    return static_cast<int>(m_rows.size()) - 1;
}

std::string MemoryWindow::LogText() const {
    std::lock_guard lock(m_mutex);
    std::string all;
    for (const auto& line : m_log) {
        // Pieces are joined with nothing between them, so any line breaks come from the appended
        // text itself.
        all += line;
    }
    return all;
}

std::vector<std::string> MemoryWindow::LogLines() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

std::string MemoryWindow::Clipboard() const {
    std::lock_guard lock(m_mutex);
    return m_clipboard;
}

bool MemoryWindow::IsEnabled(const std::string& control) const {
    std::lock_guard lock(m_mutex);
    auto it = m_enabled.find(control);
    // A control never passed to SetControlEnabled counts as enabled.
    return it == m_enabled.end() || it->second;
}

}  // namespace varnock::testsupport

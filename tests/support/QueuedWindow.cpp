/*
 * Overrides the in-memory window so that the log, clipboard and enabled-state changes are handed
 * to Post as lambdas, while list and control-text reads and writes go straight to MemoryWindow on
 * the calling thread. Each posted lambda owns a std::string copy of its text. It calls the
 * MemoryWindow version by its qualified name, so the call does not dispatch back into this
 * override and post again.
 */
#include "QueuedWindow.h"

namespace varnock::testsupport {

// A queued call outlives the caller's view of the text, so it carries a copy.
void QueuedWindow::AppendLog(std::string_view text) {
    Post([this, line = std::string(text)] { MemoryWindow::AppendLog(line); });
}

void QueuedWindow::SetClipboardText(std::string_view text) {
    Post([this, copy = std::string(text)] { MemoryWindow::SetClipboardText(copy); });
}

// This read is not posted, so the caller gets the rows as they are now, even while posted calls
// still wait.
int QueuedWindow::RowCount() {
    return MemoryWindow::RowCount();
}

std::string QueuedWindow::CellText(int row, int column) {
    return MemoryWindow::CellText(row, column);
}

void QueuedWindow::SetCellText(int row, int column, std::string_view text) {
    MemoryWindow::SetCellText(row, column, text);
}

bool QueuedWindow::IsRowChecked(int row) {
    return MemoryWindow::IsRowChecked(row);
}

void QueuedWindow::SetRowChecked(int row, bool checked) {
    MemoryWindow::SetRowChecked(row, checked);
}

void QueuedWindow::SetControlEnabled(std::string_view control, bool enabled) {
    // The enabled flag is captured by value beside the copied name.
    Post([this, name = std::string(control), enabled] {
        MemoryWindow::SetControlEnabled(name, enabled);
    });
}

std::string QueuedWindow::ControlText(std::string_view control) {
    return MemoryWindow::ControlText(control);
}

void QueuedWindow::SetControlText(std::string_view control, std::string_view text) {
    MemoryWindow::SetControlText(control, text);
}

}  // namespace varnock::testsupport

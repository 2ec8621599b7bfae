#pragma once

#include <string>
#include <string_view>

#include "PumpingWindow.h"

namespace varnock::testsupport {

// The in-memory window with the threading of the program's Qt window: a call from another
// thread never waits for the owning (window) thread. The log, the clipboard and the enabled
// states are queued to the owning thread and land when it pumps; the list and the control texts
// are read and written at once under the store's lock, as the Qt window's model and text copy
// are. So a window thread that is busy without pumping holds no worker, and what a worker
// queued shows only after the next pump, as in the program.
//
// Calls from the owning thread run inline. Runs with WindowThread as PumpingWindow does.
class QueuedWindow : public PumpingWindow {
public:
    void AppendLog(std::string_view text) override;
    void SetClipboardText(std::string_view text) override;
    int RowCount() override;
    std::string CellText(int row, int column) override;
    void SetCellText(int row, int column, std::string_view text) override;
    bool IsRowChecked(int row) override;
    void SetRowChecked(int row, bool checked) override;
    void SetControlEnabled(std::string_view control, bool enabled) override;
    std::string ControlText(std::string_view control) override;
    void SetControlText(std::string_view control, std::string_view text) override;
};

}  // namespace varnock::testsupport

#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "windowport/WindowPort.h"

namespace varnock::testsupport {

// The window as tests see it: everything the engine writes lands in plain containers that a
// test can read back. Safe to call from any thread; every call runs at once on the caller's
// thread and PumpMessages only counts, so it cannot show a thread that waits for the window
// thread while that thread waits for it. PumpingWindow can.
class MemoryWindow : public windowport::WindowPort {
public:
    struct Row {
        std::vector<std::string> cells;
        bool checked = false;
    };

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
    void PumpMessages() override;

    // Test side.
    int AddRow(std::vector<std::string> cells, bool checked = false);
    std::string LogText() const;
    std::vector<std::string> LogLines() const;
    std::string Clipboard() const;
    bool IsEnabled(const std::string& control) const;
    int PumpCount() const { return m_pumps.load(); }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::string m_clipboard;
    std::vector<Row> m_rows;
    std::map<std::string, bool, std::less<>> m_enabled;
    std::map<std::string, std::string, std::less<>> m_texts;
    std::atomic<int> m_pumps{0};
};

}  // namespace varnock::testsupport

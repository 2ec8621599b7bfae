#pragma once

#include <string>
#include <string_view>

namespace varnock::windowport {

// What the engine needs of the window, and nothing more. The engine libraries link no toolkit:
// app/ implements this with Qt, tests with an in-memory window. Every text is program text
// (GB18030 bytes); the implementation converts at its own edge.
//
// Threading: the engine calls these from the window thread, the download dispatcher and pool
// workers. An implementation carries each call out on its window thread and returns when it
// is done, so two calls never interleave on one control. PumpMessages is the exception: it
// handles what is pending for the calling thread and returns at once.
class WindowPort {
public:
    virtual ~WindowPort() = default;

    // Appends one finished line (time prefix and line break included) to the activity log.
    virtual void AppendLog(std::string_view text) = 0;
    virtual void SetClipboardText(std::string_view text) = 0;

    // The video list. Reading a cell of a row that does not exist gives "".
    virtual int RowCount() = 0;
    virtual std::string CellText(int row, int column) = 0;
    virtual void SetCellText(int row, int column, std::string_view text) = 0;
    virtual bool IsRowChecked(int row) = 0;
    // Row -1 sets every row. No engine caller: kept as the list's own operation, used by tests.
    virtual void SetRowChecked(int row, bool checked) = 0;

    // Controls by their layout names ("按钮_下载", "编辑框_log", ...).
    virtual void SetControlEnabled(std::string_view control, bool enabled) = 0;
    virtual std::string ControlText(std::string_view control) = 0;
    // No engine caller: kept as the write half of ControlText, which every window carries out.
    virtual void SetControlText(std::string_view control, std::string_view text) = 0;

    // Handles every window message pending for the calling thread, then returns.
    virtual void PumpMessages() = 0;
};

// The process's window, installed once at start-up; nullptr (the default) means there is
// none, as in most tests, and PumpMessages then does nothing. It stays a process
// global beside the window a run is given: AppendLog and PumpMessages are called from every
// layer, also where no run is at hand (the API client, the pool), and both name the same window.
void InstallWindow(WindowPort* window);
WindowPort* InstalledWindow();

// Lets a waiting thread keep the window responsive; a no-op without a window.
void PumpMessages();

// Writes one activity-log line: the local time as "HH：mm：ss：" (full-width colons), text and
// CR LF, in one call so that lines from different threads never mix. Nothing without a window.
void AppendLog(std::string_view text);

}  // namespace varnock::windowport

#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "windowport/WindowPort.h"

namespace varnock::app {

class MainWindow;
class VideoListModel;

// The engine's view of the Qt window. A call from the window thread is carried out at once; a
// call from any other thread never waits for the window thread: writes are queued to it (list
// cells in batches through the model), reads come from the model and from a copy of the
// control texts kept here. So a window thread that waits for workers without pumping, as a
// pool stop does, can never deadlock with them.
//
// Lifetime: outlives the window. Until Attach and after Detach every call does nothing and
// reads give "" or 0.
class QtWindowPort : public windowport::WindowPort {
public:
    // Window thread.
    void Attach(MainWindow* window);
    void Detach();
    // The window tells the port what a named control now says (program text), so that other
    // threads can read it.
    void NoteControlText(std::string_view control, std::string_view text);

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

private:
    bool OnWindowThread() const;
    // Runs f(window) on the window thread: now when called there, queued otherwise.
    template <typename F>
    void OnWindow(F&& f);
    // Runs f(model) on the calling thread; without a window, returns a value-initialised result.
    template <typename F>
    auto WithModel(F&& f) -> decltype(f(std::declval<VideoListModel&>()));

    mutable std::mutex m_mutex;
    MainWindow* m_window = nullptr;
    std::map<std::string, std::string, std::less<>> m_texts;
};

}  // namespace varnock::app

/*
 * Carries the engine's window calls to the Qt main window from any thread. One mutex guards the
 * window pointer and the cached control texts. OnWindow runs writes directly when called on the
 * window thread and queues them there otherwise. WithModel runs reads and cell writes on the
 * calling thread against the model, and off the window thread it keeps the lock for the whole
 * call. Attach and Detach bracket the window's life; Detach also forgets the cached texts, so
 * later reads return empty.
 */
#include "app/QtWindowPort.h"

#include <QApplication>
#include <QClipboard>
#include <QThread>

#include "app/MainWindow.h"
#include "app/VideoListModel.h"

namespace varnock::app {

void QtWindowPort::Attach(MainWindow* window) {
    std::lock_guard lock(m_mutex);
    m_window = window;
}

void QtWindowPort::Detach() {
    std::lock_guard lock(m_mutex);
    m_window = nullptr;
    // With the texts cleared, a later Attach starts with none until the window notes them again.
    m_texts.clear();
}

bool QtWindowPort::OnWindowThread() const {
    // m_window is read here without locking, so callers must hold m_mutex.
    return m_window != nullptr && QThread::currentThread() == m_window->thread();
}

template <typename F>
void QtWindowPort::OnWindow(F&& f) {
    std::unique_lock lock(m_mutex);
    if (m_window == nullptr) {
        return;
    }
    MainWindow* window = m_window;
    if (QThread::currentThread() == window->thread()) {
        // The window goes only on this thread, so it stays while f runs; f may call back here.
        lock.unlock();
        f(window);
        return;
    }
    // The window is the context: should it be gone before the call is delivered, Qt drops it.
    QMetaObject::invokeMethod(
        window, [window, f = std::forward<F>(f)]() mutable { f(window); }, Qt::QueuedConnection);
}

template <typename F>
auto QtWindowPort::WithModel(F&& f) -> decltype(f(std::declval<VideoListModel&>())) {
    std::unique_lock lock(m_mutex);
    if (m_window == nullptr) {
        // The value-initialised result is 0 for RowCount, false for IsRowChecked and an empty
        // string for CellText.
        return {};
    }
    VideoListModel& model = m_window->Model();
    if (QThread::currentThread() == m_window->thread()) {
        // On the window thread the lock is dropped, so f may call back into the port without
        // deadlocking on the non-recursive mutex.
        lock.unlock();
    }
    // Elsewhere the lock stays held, so the window and its model cannot go while f runs.
    return f(model);
}

void QtWindowPort::NoteControlText(std::string_view control, std::string_view text) {
    std::lock_guard lock(m_mutex);
    // The transparent std::less<> comparator lets a string_view be looked up without building a
    // string. A new control name is added; a known one is overwritten.
    auto it = m_texts.find(control);
    if (it == m_texts.end()) {
        m_texts.emplace(std::string(control), std::string(text));
    } else {
        it->second.assign(text);
    }
}

void QtWindowPort::AppendLog(std::string_view text) {
    // The text is copied into the lambda because a queued call runs after the caller's string_view
    // may be gone.
    OnWindow([line = std::string(text)](MainWindow* window) { window->AppendLogLine(line); });
}

void QtWindowPort::SetClipboardText(std::string_view text) {
    OnWindow([utf8 = QtText(text)](MainWindow*) {
        if (QClipboard* clipboard = QApplication::clipboard()) {
            clipboard->setText(utf8);
        }
    });
}

int QtWindowPort::RowCount() {
    return WithModel([](VideoListModel& model) { return model.RowCount(); });
}

std::string QtWindowPort::CellText(int row, int column) {
    return WithModel([&](VideoListModel& model) { return model.CellText(row, column); });
}

void QtWindowPort::SetCellText(int row, int column, std::string_view text) {
    WithModel([&](VideoListModel& model) {
        // Returning 0 only gives WithModel a value type; the result is discarded.
        model.SetCellText(row, column, text);
        return 0;
    });
}

bool QtWindowPort::IsRowChecked(int row) {
    return WithModel([&](VideoListModel& model) { return model.IsChecked(row); });
}

void QtWindowPort::SetRowChecked(int row, bool checked) {
    WithModel([&](VideoListModel& model) {
        model.SetChecked(row, checked);
        return 0;
    });
}

void QtWindowPort::SetControlEnabled(std::string_view control, bool enabled) {
    OnWindow([name = std::string(control), enabled](MainWindow* window) {
        window->SetControlEnabled(name, enabled);
    });
}

std::string QtWindowPort::ControlText(std::string_view control) {
    std::lock_guard lock(m_mutex);
    if (m_window == nullptr) {
        return {};
    }
    const auto it = m_texts.find(control);
    // A control the window never noted reads as empty, even while a window is attached.
    return it == m_texts.end() ? std::string() : it->second;
}

void QtWindowPort::SetControlText(std::string_view control, std::string_view text) {
    {
        // Readers on any thread see the new text at once, as they would after a waited call.
        std::lock_guard lock(m_mutex);
        if (m_window == nullptr) {
            return;
        }
        // Only controls already noted are updated in the copy; an unknown name is not added here,
        // though the window is still asked to set it.
        if (auto it = m_texts.find(control); it != m_texts.end()) {
            it->second.assign(text);
        }
    }
    OnWindow([name = std::string(control), value = std::string(text)](MainWindow* window) {
        window->SetControlText(name, value);
    });
}

void QtWindowPort::PumpMessages() {
    {
        std::lock_guard lock(m_mutex);
        // Only the window thread may pump; calls from other threads return at once, so they never
        // run the window's event loop.
        if (!OnWindowThread()) {
            return;
        }
    }
    // Each call processes events for at most 20 ms.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace varnock::app

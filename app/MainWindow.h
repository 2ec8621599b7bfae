#pragma once

#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/logic/AppState.h"
#include "app/logic/Browser.h"
#include "app/logic/TimeText.h"
#include "siteapi/VideoApi.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QGroupBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QTableView;
class QTreeWidget;

namespace varnock::concurrency {
class ThreadPool;
}

namespace varnock::app {

class FocusLineEdit;
class QtWindowPort;
class VideoListModel;

// What the window is given at start-up. api is null when no API host is configured.
struct WindowConfig {
    AppState* state = nullptr;
    QtWindowPort* port = nullptr;
    siteapi::VideoApi* api = nullptr;
    concurrency::ThreadPool* pool = nullptr;
    ClockStyle clock;
    // Written to the log before the pool's line (program text).
    std::vector<std::string> startupLog;
};

// The user's locale's way of writing a time of day.
ClockStyle ClockStyleFromLocale(const class QLocale& locale);

// The main window: every control at its place in the layout, named after it, and the handlers
// of parsing, paging and filtering. A page is listed on a thread of its own so that the window
// stays responsive; until it ends, every control that would start another listing, a download
// or a filter run is inert.
//
// Threading: window thread, except what reaches it through the port.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(WindowConfig config, QWidget* parent = nullptr);
    ~MainWindow() override;

    VideoListModel& Model() { return *m_model; }
    const Browser& Browsing() const { return m_browser; }
    // A page request is out; the controls that would start another are inert.
    bool Busy() const { return m_busy; }
    // Waits for a listing thread to end; false when it is still running after timeout.
    bool WaitListingEnded(std::chrono::milliseconds timeout);

    // Window thread; names are program text.
    void AppendLogLine(std::string_view line);
    void SetControlEnabled(std::string_view control, bool enabled);
    void SetControlText(std::string_view control, std::string_view text);
    QWidget* Control(std::string_view control) const;

    // The handlers, public so that tests and the benchmark can drive them as a click would.
    void ParseUser();
    void PreviousPage();
    void NextPage();
    void JumpToPage();
    void ApplyFilters();
    void SelectAll();
    void InvertSelection();

signals:
    // A page request has ended and its rows, labels and buttons are in place.
    void pageListed();

protected:
    void closeEvent(class QCloseEvent* event) override;
    void showEvent(class QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildLayout();
    void WindowCreated();
    void Log(std::string_view programText);
    void Apply(const BrowseEffects& effects);
    void StartListing(std::int32_t page);
    void PageArrived(std::int64_t total, std::vector<siteapi::VideoEntry> entries,
                     std::string author, bool parse);
    void FillVideoList(const std::vector<siteapi::VideoEntry>& entries);
    void SetListingBusy(bool busy);
    void CheckLowerBound(FocusLineEdit* box, const char* message);
    void CheckUpperBound(FocusLineEdit* lower, FocusLineEdit* upper, const char* negative,
                         const char* notAbove);
    void SetLabelText(QLabel* label, std::string_view text);
    std::string Text(const QWidget* control) const;

    WindowConfig m_config;
    Browser m_browser;
    VideoListModel* m_model = nullptr;

    QWidget* m_tabs = nullptr;
    QTabBar* m_tabBar = nullptr;
    QStackedWidget* m_pages = nullptr;
    QPlainTextEdit* m_log = nullptr;
    QTableView* m_videoList = nullptr;
    QTreeWidget* m_userList = nullptr;
    FocusLineEdit* m_uid = nullptr;
    QPushButton* m_parse = nullptr;
    QLabel* m_author = nullptr;
    QPushButton* m_previous = nullptr;
    FocusLineEdit* m_page = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_jump = nullptr;
    QCheckBox* m_byDuration = nullptr;
    FocusLineEdit* m_duration1 = nullptr;
    FocusLineEdit* m_duration2 = nullptr;
    QCheckBox* m_byPlays = nullptr;
    FocusLineEdit* m_plays1 = nullptr;
    FocusLineEdit* m_plays2 = nullptr;
    QCheckBox* m_byDate = nullptr;
    QCheckBox* m_skipMarked = nullptr;
    QDateTimeEdit* m_date1 = nullptr;
    QDateTimeEdit* m_date2 = nullptr;
    QPushButton* m_filter = nullptr;
    FocusLineEdit* m_threads = nullptr;
    QComboBox* m_quality = nullptr;
    QPushButton* m_download = nullptr;
    QMenu* m_selectMenu = nullptr;

    bool m_sized = false;
    // What the paging buttons should be once a listing ends.
    bool m_previousWanted = true;
    bool m_nextWanted = true;

    bool m_busy = false;
    bool m_parseListing = false;
    std::thread m_listing;
    std::atomic<bool> m_listingRunning{false};
};

}  // namespace varnock::app

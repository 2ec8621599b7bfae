#pragma once

#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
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
class TaskQueue;
}  // namespace varnock::concurrency

namespace varnock::download {
class DownloadRun;
class RunProgress;
struct ListedVideo;
}  // namespace varnock::download

namespace varnock::app {

class FocusLineEdit;
class QtWindowPort;
class VideoListModel;

// The pauses of a download run; tests shorten them so that retries do not take seconds.
struct RunPacing {
    std::chrono::milliseconds retryPause{1000};
    std::chrono::milliseconds postPause{50};
    int stallSeconds = 60;
    std::int64_t minSpeedBps = 1000;
    int minSpeedWindowSeconds = 60;
};

// What the window is given at start-up. api is null when no API host is configured.
struct WindowConfig {
    AppState* state = nullptr;
    QtWindowPort* port = nullptr;
    siteapi::VideoApi* api = nullptr;
    concurrency::ThreadPool* pool = nullptr;
    concurrency::TaskQueue* queue = nullptr;
    ClockStyle clock;
    // Written to the log before the pool's line (program text).
    std::vector<std::string> startupLog;
    // "scheme://host[:port]" of the site's web pages: the Origin and Referer of downloads.
    std::string webOrigin;
    RunPacing pacing;
};

// The user's locale's way of writing a time of day.
ClockStyle ClockStyleFromLocale(const class QLocale& locale);

// The main window: every control at its place in the layout, named after it, and the handlers
// of parsing, paging, filtering, selecting, downloading and the users tab. A page is listed on a
// thread of its own so that the window stays responsive; until it ends, every control that
// would start another listing, a download or a filter run is inert. While a download run goes
// on, the parse and start buttons stay inert whatever a listing does meanwhile.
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
    void StartDownload();
    // Rebuilds the listed uploader's archive from the files in the folder.
    void RescanUploaderFolder();
    // The users tab became current: the list is read again from config.ini.
    void ReloadUsers();
    // A user's UID goes back into the UID box, checked as a typed one would be.
    void PickUser(int row);
    // A download run was started and has not ended yet.
    bool Downloading() const;
    // Pause or resume the running download; cancel it, keeping its temporary files.
    void PauseOrResume();
    void CancelDownload();
    // The status line under the list, as last refreshed.
    QString StatusText() const;
    const download::RunProgress& Progress() const { return *m_progress; }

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
    // The listed uploader's folder: the one the download run writes into.
    std::string UploaderFolder() const;
    // The file name of every row as the download run makes them: the same rules over the whole
    // list, consulting the folder's archive.
    static std::vector<std::string> FileNames(const std::vector<download::ListedVideo>& rows,
                                              const std::string& folder);
    // The parse and start buttons are on only when neither a listing nor a run is going on.
    void UpdateRunButtons();
    // Ten times a second at most: the run's numbers into the status line and the bars.
    void RefreshStatus();
    void OpenFolder(const std::string& utf8Folder);
    void RestoreWindowState();
    void SaveWindowState();
    // Logs a failed write of one of the window's files with its cause, once.
    void LogWriteFailure(const std::string& path, int error);
    std::string WindowStatePath() const;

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

    std::unique_ptr<download::DownloadRun> m_run;
    // Video id -> the size its play address announced, for the run to check bodies against.
    std::map<std::string, std::int64_t, std::less<>> m_announcedSizes;
    std::set<std::string> m_writeFailuresLogged;
    std::unique_ptr<download::RunProgress> m_progress;
    QLabel* m_status = nullptr;
    QPushButton* m_pause = nullptr;
    QPushButton* m_cancel = nullptr;
    class QTimer* m_statusTimer = nullptr;
    std::int32_t m_listingPage = 0;
    class QTimer* m_runWatch = nullptr;
    bool m_closing = false;

    bool m_busy = false;
    bool m_parseListing = false;
    std::thread m_listing;
    std::atomic<bool> m_listingRunning{false};
};

}  // namespace varnock::app

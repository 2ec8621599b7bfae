#pragma once

#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/logic/AppState.h"
#include "app/logic/Browser.h"
#include "app/logic/RunWiring.h"
#include "app/logic/TimeText.h"
#include "download/SideFiles.h"
#include "http/TransportSettings.h"
#include "siteapi/VideoApi.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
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
struct RunInput;
}  // namespace varnock::download

namespace varnock::app {

class FocusLineEdit;
class QtWindowPort;
class VideoListModel;
class VideoListProxy;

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
    // The site's TLS checks for downloads.
    http::TransportSettings transport;
    RunPacing pacing;
    ArchiveChoices archive;
    // The quality code and thread count when the state file remembers none (a first start).
    int defaultQuality = 64;
    int defaultThreads = 8;
};

// The user's locale's way of writing a time of day.
ClockStyle ClockStyleFromLocale(const class QLocale& locale);

// The main window: every control at its place in the layout, named after it, and the handlers
// of parsing, paging, filtering, selecting, downloading and the users tab. A page is listed on a
// thread of its own so that the window stays responsive; until it ends, every control that
// would start another listing, a download or a filter run is inert. While a download run goes
// on, the parse and start buttons stay inert whatever a listing does meanwhile.
//
// At the layout's size every control stands where the layout puts it. A larger window gives
// the video list the extra width and height and the log the extra height; the panels on the
// right keep their size beside the list, and the status line and its buttons stay at the
// bottom. A smaller one, down to the minimum size, takes from the list and the log alone.
//
// Threading: window thread, except what reaches it through the port.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(WindowConfig config, QWidget* parent = nullptr);
    ~MainWindow() override;

    VideoListModel& Model() { return *m_model; }
    // What the list shows: the model sorted and searched. Rows of the model keep their places.
    const VideoListProxy& View() const { return *m_proxy; }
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
    // Stops the page request that is out; its page comes back as not listed.
    void CancelListing();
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
    // "全部更新": every user of the users tab in turn, listed and its videos not on disk yet
    // downloaded with the current quality and thread count; clicked again while it goes on, it
    // stops.
    void UpdateAllUsers();
    // A 全部更新 goes on.
    bool UpdatingAll() const { return m_updateAll.has_value(); }
    // A download run was started and has not ended yet.
    bool Downloading() const;
    // Pause or resume the running download; cancel it, keeping its temporary files.
    void PauseOrResume();
    void CancelDownload();
    // The status line under the list, as last refreshed.
    QString StatusText() const;
    // One row alone, whatever is checked: a run of that row (a failed one is tried again).
    void DownloadOnlyRow(int row);
    // The row's file with the desktop's program for it; nothing when it is not on disk.
    void OpenRowFile(int row);
    // Hands a file or folder (UTF-8) to the desktop; a failure is said in the log.
    void OpenPath(const std::string& utf8Path);
    const download::RunProgress& Progress() const { return *m_progress; }

    // Settings changed while the program runs. The site only while neither a listing nor a run
    // goes on: both hold the API client they started with. api may be null (no site).
    void UseSite(siteapi::VideoApi* api, std::string webOrigin, http::TransportSettings transport);
    void SetStallSeconds(int seconds);
    void SetAddressMaxAgeS(int seconds);
    void SetArchiveChoices(ArchiveChoices choices);
    // The quality box's item with that code and the thread count box; 0 leaves one as it is.
    void SetChoices(int quality, int threads);

    // Rows of the listed pages whose cid, quality and address are still being asked for.
    int RowsBeingResolved() const { return m_rowsResolving; }

signals:
    // A page request has ended and its rows, labels and buttons are in place.
    void pageListed();
    // The user asked for the settings or the about dialog.
    void settingsRequested();
    void aboutRequested();

protected:
    void closeEvent(class QCloseEvent* event) override;
    void resizeEvent(class QResizeEvent* event) override;
    void showEvent(class QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildLayout();
    // Places the controls for the window's present size.
    void Relayout();
    // The column widths the layout gives, widened where the text would be cut.
    void SizeColumns();
    // Space over the list: the selected rows all checked, or all unchecked when they were.
    void ToggleSelectedChecks();
    // The model rows the view has selected, in the model's order.
    std::vector<int> SelectedRows() const;
    // The pop-up over the list; row is the model row under the pointer, -1 for none.
    void PopUpMenu(const QPoint& globalPosition, int row);
    void QualityChosen();
    // The row's target file, UTF-8; "" when the row does not exist.
    std::string RowFilePath(int row) const;
    // Starts a run over the rows given (none: the checked rows).
    void StartRun(const std::vector<int>& onlyRows);
    // The run numbered serial has ended (queued from its dispatcher).
    void RunEnded(int serial);
    // The list as it stands, for a run of the rows given (none: the checked rows).
    download::RunInput RunInputOf(const std::vector<int>& onlyRows) const;
    void WindowCreated();
    void Log(std::string_view programText);
    void Apply(const BrowseEffects& effects);
    void StartListing(std::int32_t page);
    void PageArrived(std::int64_t total, std::vector<siteapi::VideoEntry> entries,
                     std::string author, bool parse, const siteapi::ListOutcome& outcome);
    void FillVideoList(const std::vector<siteapi::VideoEntry>& entries);
    // Asks, on a thread of its own, the cid, quality and address of the rows from firstRow on
    // that the list does not show as downloaded; each fills in as it comes.
    void ResolveInBackground(std::vector<siteapi::VideoEntry> entries, int firstRow, int quality);
    void RowResolved(std::uint64_t generation, int row, const siteapi::VideoEntry& entry);
    // Ends the background requests and waits for their threads.
    void StopResolving();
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
    // The menu items that act only during a run, and the row items, as things stand.
    void UpdateMenuItems();
    void RestoreWindowState();
    void SaveWindowState();
    // The steps of 全部更新, each on the window thread when the last one's listing or run ended.
    void UpdateNextUser();
    void ContinueUpdateAll();
    void UpdateAllRunEnded();
    void FinishUpdateAll(bool stopped);
    // Logs a failed write of one of the window's files with its cause, once.
    void LogWriteFailure(const std::string& path, int error);
    std::string WindowStatePath() const;

    WindowConfig m_config;
    Browser m_browser;
    VideoListModel* m_model = nullptr;
    VideoListProxy* m_proxy = nullptr;

    QWidget* m_tabs = nullptr;
    QTabBar* m_tabBar = nullptr;
    QStackedWidget* m_pages = nullptr;
    QWidget* m_pane = nullptr;
    QGroupBox* m_step1 = nullptr;
    QGroupBox* m_filters = nullptr;
    QGroupBox* m_downloads = nullptr;
    QLineEdit* m_search = nullptr;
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
    QPushButton* m_settings = nullptr;
    QMenu* m_selectMenu = nullptr;
    QAction* m_pauseAction = nullptr;
    QAction* m_cancelAction = nullptr;
    QAction* m_rescanAction = nullptr;
    QAction* m_openFolderAction = nullptr;
    // The row items of the pop-up, shown only over a row; the separator ends them.
    std::vector<QAction*> m_rowActions;
    QAction* m_downloadRowAction = nullptr;
    QAction* m_retryRowAction = nullptr;
    QAction* m_openFileAction = nullptr;
    int m_menuRow = -1;

    bool m_sized = false;
    // Set once shown: changes of the list's width are the user's and move the title column.
    bool m_titleFollows = false;
    // What the paging buttons should be once a listing ends.
    bool m_previousWanted = true;
    bool m_nextWanted = true;

    std::unique_ptr<download::DownloadRun> m_run;
    // Video id -> the size its play address announced, for the run to check bodies against.
    std::map<std::string, std::int64_t, std::less<>> m_announcedSizes;
    // Video id -> what its side files keep of the listing.
    std::map<std::string, download::VideoMeta, std::less<>> m_videoMeta;
    // Video id -> when its listed play address was asked for.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> m_addressObtained;
    std::set<std::string> m_writeFailuresLogged;
    std::unique_ptr<download::RunProgress> m_progress;
    QLabel* m_status = nullptr;
    QPushButton* m_pause = nullptr;
    QPushButton* m_cancel = nullptr;
    class QTimer* m_statusTimer = nullptr;
    std::int32_t m_listingPage = 0;
    // Counts the runs started, so that the end of one replaced since is told apart.
    int m_runSerial = 0;
    bool m_closing = false;
    // The user cancelled the last run; its end says so.
    bool m_cancelled = false;
    // The quality the listed rows were made at; a later choice is told to apply to new pages.
    int m_listedQuality = 0;

    // 全部更新 as it goes: the users, the one at hand, what its listing found.
    struct UpdateAllState {
        std::vector<std::string> uids;
        std::vector<std::string> names;  // program text; "" where the record has none
        std::size_t index = 0;
        bool downloading = false;
        bool stopping = false;
        int fresh = 0;
        int freshTotal = 0;
    };
    std::optional<UpdateAllState> m_updateAll;
    // Why the last page came back as it did.
    siteapi::ListCause m_lastListCause = siteapi::ListCause::Listed;
    QPushButton* m_updateAllButton = nullptr;

    bool m_busy = false;
    bool m_parseListing = false;
    // The client the running listing uses; the settings may swap m_config.api only between.
    siteapi::VideoApi* m_listingApi = nullptr;
    std::thread m_listing;
    std::mutex m_listingMutex;
    std::condition_variable m_listingEnded;
    bool m_listingRunning = false;  // under m_listingMutex
    // Background requests for the quality column; results of an earlier parse are dropped.
    std::vector<std::thread> m_resolvers;
    std::atomic<bool> m_resolveStop{false};
    std::uint64_t m_listGeneration = 0;
    int m_rowsResolving = 0;
    int m_rowsToResolve = 0;
    QCheckBox* m_newOnly = nullptr;
};

}  // namespace varnock::app

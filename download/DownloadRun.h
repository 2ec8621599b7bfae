#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "download/Archive.h"
#include "download/FileTransfer.h"
#include "download/PauseGate.h"
#include "download/RunInput.h"
#include "download/SideFiles.h"
#include "download/StartThread.h"
#include "download/TargetNames.h"
#include "http/TransportSettings.h"
#include "siteapi/RequestPacer.h"

namespace varnock::concurrency {
class ThreadPool;
class TaskQueue;
}  // namespace varnock::concurrency

namespace varnock::windowport {
class WindowPort;
}

namespace varnock::download {

class RunProgress;

// The lock file in each uploader's folder; kept between runs, as unlinking a lock file lets two
// runs lock two different files.
inline constexpr std::string_view kRunLockFileName = "varnock.lock";
inline constexpr int kLeftoverDays = 30;

// Where a row of a run stands, as the run reports it.
enum class RowState {
    Downloading,
    Done,          // downloaded by this run
    AlreadyThere,  // on disk before it was needed, or when the run was cancelled
    Failed,        // code: the last attempt's transfer code
    Cancelled,     // the run was cancelled before the row's file was complete
};

struct RowReport {
    int row = -1;
    RowState state = RowState::Downloading;
    int code = 0;
};

// The row's state cell for a state: "下载中", "完成", "已下载", "fail", or none (program text).
std::string RowStateText(RowState state);

// What the site says of a row asked about just before its download. Program texts.
struct ResolvedRow {
    std::string cid;
    std::string quality;  // as the list shows it, e.g. "720P"
    std::string address;
    std::int64_t announcedSize = -1;
    // The part list the cid came from, so that later parts and side files need not ask again.
    std::vector<siteapi::VideoPart> parts;
};

// What a run takes from the program's start-up. The objects are the process-wide ones and must
// outlive the run; the texts are copied when the run is made.
struct RunSettings {
    windowport::WindowPort* window = nullptr;
    concurrency::ThreadPool* pool = nullptr;
    concurrency::TaskQueue* queue = nullptr;
    // How many downloads may run or wait in the pool at once; read anew before every post.
    const std::atomic<int>* threadCount = nullptr;
    // True once the uploader's record was stored since the last look-up; the run sets it.
    std::atomic<bool>* userRecordSaved = nullptr;
    std::string dataDir;    // UTF-8, with or without the trailing "/"
    std::string uid;        // program text
    std::string webOrigin;  // "scheme://host[:port]": the Origin and Referer of the downloads
    http::TransportSettings transport;  // the site's TLS checks, for every transfer of the run
    std::chrono::milliseconds retryPause{1000};  // after each failed attempt
    std::chrono::milliseconds postPause{50};     // after each post
    int stallSeconds = 60;
    // A transfer slower than this on average over the window fails its attempt; 0: no rule.
    std::int64_t minSpeedBps = 1000;
    int minSpeedWindowSeconds = 60;
    // The list as it stood at the start, and which of its rows to download.
    RunInput input;
    // A listed address older than this, or of unknown age, is asked for again before it is used.
    std::chrono::seconds addressMaxAge{1200};
    // The run's time: its pauses, the age of its addresses (the input's addressObtained is read
    // on it) and its transfers' stall and speed rules. Empty members: the steady clock. Waits on
    // it still end soon after a stop.
    siteapi::PacerClock clock;
    // Asks the site for a fresh play address of a listed video: video id, cid and the row's
    // quality cell (program texts); "" when none came. Called on pool workers and the
    // dispatcher. Empty: the listed addresses are used however old.
    std::function<std::string(const std::string& bvid, const std::string& cid,
                              const std::string& quality)>
        fetchAddress;
    // Asks the site for the part list and play address of a row listed without them (its cid is
    // empty), just before its first attempt: video id (program text). False when no address
    // came. Called on pool workers and the dispatcher. Empty: such a row is tried as it is.
    std::function<bool(const std::string& bvid, ResolvedRow& resolved)> resolveRow;
    // Bytes written to video files since the last call; called on pool workers. May be empty.
    std::function<void(std::int64_t bytes)> onBytes;
    // Each change of a row's state, also shown in its state cell; called on the thread that
    // makes it (dispatcher or pool worker). May be empty.
    std::function<void(const RowReport& report)> onRow;
    // Called once the run is over, after its last window call, on the dispatcher thread; not
    // when Start fails. May be empty.
    std::function<void()> onFinished;
    // Where the run records each row's bytes and outcome for the window to read; reset by the
    // window before Start, must outlive the run. May be null.
    RunProgress* progress = nullptr;
    // Shared with the API client. A video host that refuses (412, 429, an HTML page) makes the
    // whole run cool down and run fewer downloads at once; null: no pacing.
    std::shared_ptr<siteapi::RequestPacer> pacer;
    // Every part of a video as a file of its own; false: the first part only.
    bool allParts = false;
    // Beside each video its info file and its cover picture (SideFiles.h).
    bool writeInfo = false;
    bool writeCover = false;
    // The video file's time is its publish time rather than when it was fetched.
    bool publishTime = false;
    // Video id -> what the listing told of it.
    std::map<std::string, VideoMeta, std::less<>> videoMeta;
    // Asks the part list of a video whose parts the listing did not give; may be empty. Called
    // on pool workers and the dispatcher.
    std::function<std::vector<siteapi::VideoPart>(const std::string& bvid)> fetchParts;
};

// One download run: every wanted row of its input, at most threadCount at a time on the pool,
// then the rows that failed twice once more on the dispatcher thread. A row's file is written
// under a temporary name beside its target and renamed into place only when complete; an
// attempt that breaks off leaves the temporary file for the next attempt to continue. Each file
// renamed into place is recorded in the uploader's archive; a checked row whose video is
// archived, and whose file is still there at its recorded size, is not downloaded again. The run
// writes each row's state and address cells and its log lines through the window, and never
// reads the window back.
//
// One run at a time per uploader's folder, across processes: the run holds an exclusive lock on
// the folder's lock file (kRunLockFileName) from Start to its end, and a second run on the same
// folder does not start. At its start a run adopts the temporary files of its listed videos
// under their current names and removes others older than kLeftoverDays.
//
// Threading: Start, Stop and the destructor on the window thread; the dispatcher thread runs
// RunDownloads and the retry pass, pool workers run DownloadOne. Every window access goes
// through the WindowPort, which carries it out on the window thread, so the window thread only
// ever waits pumping. The run's tasks find it by number (a work item carries two integers), and
// the run does not end before the last of them has returned.
class DownloadRun {
public:
    explicit DownloadRun(RunSettings settings);
    // Stops the run and waits for it (pumping).
    ~DownloadRun();
    DownloadRun(const DownloadRun&) = delete;
    DownloadRun& operator=(const DownloadRun&) = delete;

    // The start button: makes the uploader's folder, logs "开始下载", turns the download and
    // parse buttons off and starts the dispatcher. False (buttons back on, nothing run) when the
    // dispatcher cannot be started, or another run holds the folder (HeldElsewhere). Call once.
    bool Start();
    // True when Start refused because another run (of any process) holds the uploader's folder.
    bool HeldElsewhere() const { return m_heldElsewhere; }
    // The writes that failed in the run, each "path: cause" (UTF-8), each once. Read once the
    // run is over.
    std::vector<std::string> WriteFailures() const;
    // Window closing: no new post and no retry pass, running transfers end, and this returns
    // (pumping) once the dispatcher and every task of the run have ended. "下载完成" is not
    // logged and the buttons are left as they are.
    void Stop();
    // The user's cancel: as Stop, without waiting, and the run then ends as one that is over
    // (buttons back on, "下载已取消" logged); rows that were not finished are left without a
    // state, or "已下载" where the file is there, and keep their temporary files.
    void Cancel();
    // Pause and resume: a paused run posts no row and its transfers close, to continue from
    // their temporary files on resume. Any thread.
    void Pause() { m_gate.Pause(); }
    void Resume() { m_gate.Resume(); }
    bool IsPaused() const { return m_gate.IsPaused(); }
    // True once the run is over (after "下载完成", or after Stop).
    bool IsFinished() const { return m_finished.load(); }
    // Waits pumping until the run is over; false after timeoutMs (below 0: no limit).
    bool WaitFinished(int timeoutMs = -1);

    // The uploader's folder of this run, UTF-8, ending with "/".
    const std::string& Folder() const { return m_folder; }

    // The work item posted to the pool: runs DownloadOne(row) for run number runId.
    static void DownloadWorkItem(std::int32_t row, std::int32_t runId);

private:
    static void DispatcherThreadMain(DownloadRun* run);
    void RunDownloads();
    // retrying: the retry pass, which asks for a fresh address first.
    void DownloadOne(int row, bool retrying = false);
    // One file of a row: its first part (number 1) or a later one.
    struct PartFile {
        int number = 1;
        std::string cid;   // program text
        std::string name;  // UTF-8, inside the folder
    };
    struct FileOutcome {
        int code = kTransferDone;
        siteapi::RefusalKind refusal = siteapi::RefusalKind::CoolDown;
        int refusedStatus = 0;
        std::string address;  // of the last attempt
    };
    // The row's files: the first part under name, with allParts the others after it.
    std::vector<PartFile> FilesOf(const RunRow& listed, int row, const std::string& name);
    // The video's parts as the listing or the row's resolving gave them; empty when neither did.
    std::vector<siteapi::VideoPart> KnownParts(const std::string& bvid, int row);
    // True when every later part among files is archived and on disk at its size.
    bool PartsOnDisk(const std::string& bvid, const std::vector<PartFile>& files);
    // Up to two attempts (and the cool-downs) at one file, renamed into place and archived.
    FileOutcome FetchFile(const RunRow& listed, int row, const PartFile& file, bool retrying);
    // A later part's play address: known, unless asked anew or none yet.
    std::string PartAddress(const PartFile& file, const std::string& bvid,
                            const std::string& quality, bool askAgain, const std::string& known);
    // A complete file's last steps before its rename: its time, and the first part's side files.
    // False when the info file could not be written: then the video is not renamed either.
    bool BeforeRename(const RunRow& listed, int row, const PartFile& file, const std::string& part,
                      const std::string& address);
    // The address a row's next attempt uses, asked anew when asked or when the one it has is
    // too old; the row's address cell shows a new one.
    std::string AddressFor(const RunRow& listed, int row, bool askAgain);
    // One attempt into the temporary file, continuing it when it belongs to this video.
    TransferResult Attempt(const RunRow& listed, int row, const std::string& address,
                           const std::string& part, const PartFile& file);
    // Waits pumping while the run is paused; false when it stops meanwhile.
    bool PassGate();
    // A refusal of a transfer sent at sentAt: what it meant to the site's pacer. A new cool-down
    // holds every download back and cuts how many run at once.
    siteapi::RefusalKind CoolDown(const TransferResult& refused,
                                  siteapi::RequestPacer::TimePoint sentAt, const std::string& bvid);
    // Waits until the site's cool-down is over; false when the run stops meanwhile.
    bool WaitCoolDown();
    // Ends the run's waits on the pacer, so that they see the stop.
    void WakeCoolDowns();
    int AllowedAtOnce() const;
    // The row of the input; null for a row the run was not given.
    const RunRow* RowOf(int row) const;
    // The row with what was asked about it during the run: a row listed without a cid gets its
    // cid, quality, address and size here, asked once, and the window's cells show them.
    RunRow Resolved(int row);
    // True (with the row's state "已下载") when the row's video is archived and on disk.
    bool SkipArchived(int row, const RunRow& listed);
    void StoreUserRecord(int row);
    // Waits pumping until fewer than limit tasks of the run are posted and unfinished.
    void WaitTasksBelow(int limit);
    bool IsArchivedOnDisk(const std::string& bvid);
    void Archive(const std::string& bvid, const std::string& cid, const std::string& quality,
                 const std::string& name, int part = 1);
    bool Claim(const std::string& path);
    void Release(const std::string& path);
    // Shows the row's state in its cell and reports it.
    void Report(int row, RowState state, int code = 0);
    // Logs a failed write once and counts it; a full disk holds the posting back.
    void WriteFailed(const std::string& path, int error);
    // False while the disk is full and still has no room for the row's video.
    bool RoomFor(int row);
    void TakeLeftovers();

    RunSettings m_settings;
    std::int32_t m_id = 0;
    std::string m_folder;
    // The file names made from the whole input list, one per row.
    std::vector<std::string> m_names;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_cancelled{false};
    // Transfers stop on its halt, which Stop and Cancel raise as well as a pause.
    PauseGate m_gate;
    ThreadHandle m_dispatcher;

    mutable std::mutex m_mutex;
    std::condition_variable m_taskEnded;
    int m_tasks = 0;               // posted and not yet returned
    std::set<std::string> m_busy;  // target paths being written
    ArchivedNames m_archived;      // video id -> file name, as of the start and since
    std::map<std::string, ArchiveEntry, std::less<>> m_lastArchived;  // video id -> last line
    PartEntries m_partsArchived;  // later parts: (video id, cid) -> last line
    std::vector<std::string> m_writeFailures;
    std::atomic<bool> m_diskFull{false};
    bool m_heldElsewhere = false;
    int m_lockFd = -1;
    // Addresses asked for during the run: row -> address and when.
    struct FreshAddress {
        std::string address;
        siteapi::PacerClock::TimePoint obtained;
    };
    std::map<int, FreshAddress> m_freshAddresses;
    std::map<int, ResolvedRow> m_resolved;
    bool m_halvingLogged = false;
};

}  // namespace varnock::download

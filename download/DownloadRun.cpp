/*
 * Runs one batch download of a user's listed videos. Start locks the target folder, registers the
 * run under a process-wide id and starts a dispatcher thread. The dispatcher walks the wanted
 * rows, skips those already archived on disk, and posts the rest to a thread pool while keeping
 * posted and running tasks within the allowed concurrency. Each task finds its run by id, and
 * DownloadOne resolves the row, works out a file for each wanted part and calls FetchFile.
 * FetchFile transfers into a .part file whose .part.meta sidecar records its source, then renames
 * it and appends an archive entry. m_mutex guards the task count, archive maps, address caches and
 * busy paths, while m_stop, the pause gate and the pacer's cool-downs let Stop and Cancel end
 * every wait from outside.
 */
#include "download/DownloadRun.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "datautil/Encoding.h"
#include "download/Archive.h"
#include "download/DurableFile.h"
#include "download/FileTransfer.h"
#include "download/ListColumns.h"
#include "download/OwnFiles.h"
#include "download/Parts.h"
#include "download/RunProgress.h"
#include "download/SideFiles.h"
#include "download/TargetPath.h"
#include "download/UserRecord.h"
#include "download/WaitPumping.h"
#include "windowport/WindowPort.h"

namespace varnock::download {

using datautil::TextFromUtf8;

namespace {

// A file's bytes go to its name plus this suffix until they are complete and renamed; MetaPathOf
// swaps this suffix for the meta suffix to find the sidecar.
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kMetaSuffix = ".part.meta";
// Version 2 adds the video id, so that a file can be adopted after a title edit.
constexpr std::string_view kMetaTag = "varnock-part 2";
// Still accepted when read: such a sidecar has no video id line, so ReadPartSource leaves bvid
// empty and Attempt compares the address instead.
constexpr std::string_view kOldMetaTag = "varnock-part 1";
// Free space below which a disk that filled up counts as still full.
constexpr std::int64_t kRoomMargin = 1 << 20;

// g_runs lets a pool task that holds only a run id learn whether its run is still registered; each
// Start takes the next id from g_lastRunId, so a late task for an ended run finds nothing and
// returns.
std::mutex g_runsMutex;
std::map<std::int32_t, DownloadRun*> g_runs;
std::int32_t g_lastRunId = 0;

// What a temporary file was downloaded from; only a file of the same source continues.
struct PartSource {
    std::string bvid;     // empty in files of the first version
    std::string address;  // without the query, whose signature changes with every listing
    std::string quality;
    // -1 means unknown; sidecars written by WritePartSource carry the expected total size.
    std::int64_t size = -1;
};

// Keeps everything before the first '?'; with no '?', find gives npos and substr keeps the whole
// address.
std::string WithoutQuery(const std::string& address) {
    return address.substr(0, address.find('?'));
}

// Reads the tag line, then the video id only for the current tag, then address, quality and size.
// A missing line, an unknown tag or an unparsable size gives false and may leave source partly
// filled.
bool ReadPartSource(const std::string& path, PartSource& source) {
    std::string text;
    if (ReadOwnFile(path, text) != OwnFileRead::Read) {
        return false;
    }
    std::istringstream in(text);
    std::string tag;
    std::string size;
    if (!std::getline(in, tag) || (tag != kMetaTag && tag != kOldMetaTag) ||
        (tag == kMetaTag && !std::getline(in, source.bvid)) || !std::getline(in, source.address) ||
        !std::getline(in, source.quality) || !std::getline(in, size)) {
        return false;
    }
    try {
        // stoll throws on a line without a leading number, which counts as an unreadable sidecar.
        source.size = std::stoll(size);
    } catch (...) {
        return false;
    }
    return true;
}

// Always writes the current tag, so a resumed first-version file gets upgraded once its transfer
// starts afresh.
bool WritePartSource(const std::string& path, const PartSource& source) {
    std::ostringstream out;
    out << kMetaTag << '\n'
        << source.bvid << '\n'
        << source.address << '\n'
        << source.quality << '\n'
        << source.size << '\n';
    // Made afresh, so that a link left at its name is never written through.
    const int fd = CreateOwnFile(path);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAllBytes(fd, out.str()) == 0;
    // The descriptor is closed even after a failed write; success needs both the write and the
    // close.
    return ::close(fd) == 0 && written;
}

// -1 for a missing file or any error, which callers treat as absent; 0 is a real, empty file.
std::int64_t FileSize(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

void RemoveFile(const std::string& path) {
    ::unlink(path.c_str());
}

// Expects part to end in kPartSuffix: "a.mp4.part" loses its five suffix characters and becomes
// "a.mp4.part.meta".
std::string MetaPathOf(const std::string& part) {
    return part.substr(0, part.size() - kPartSuffix.size()) + std::string(kMetaSuffix);
}

// A temporary file that already holds every byte: a kill came between its last byte and the
// rename. Synced, since the kill may have come before that too.
bool SyncExisting(const std::string& path) {
    // O_NOFOLLOW makes the open fail on a link, so only a regular file at this name is synced.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = SyncFile(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

// Gives the text for the state column; Cancelled leaves the cell empty.
std::string RowStateText(RowState state) {
    switch (state) {
        case RowState::Downloading:
            return TextFromUtf8("下载中");
        case RowState::Done:
            return TextFromUtf8("完成");
        case RowState::AlreadyThere:
            return TextFromUtf8("已下载");
        case RowState::Failed:
            return "fail";
        case RowState::Cancelled:
            return {};
    }
    return {};
}

DownloadRun::DownloadRun(RunSettings settings) : m_settings(std::move(settings)) {}

// Stop joins the dispatcher first, and the dispatcher sets m_lockFd to -1 after closing it, so the
// descriptor is closed once.
DownloadRun::~DownloadRun() {
    Stop();
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
    }
}

std::vector<std::string> DownloadRun::WriteFailures() const {
    std::lock_guard lock(m_mutex);
    return m_writeFailures;
}

// Fails without starting when another holder has the folder's lock or the dispatcher thread cannot
// start; in both cases m_finished is set, so the caller sees the run as over.
bool DownloadRun::Start() {
    windowport::WindowPort& window = *m_settings.window;
    const TargetPath target =
        VideoTargetPath(m_settings.dataDir, m_settings.input.author, m_settings.uid, "");
    m_folder = target.folder;
    std::error_code ignored;
    std::filesystem::create_directories(m_folder, ignored);
    // Two runs on one folder would write the same temporary files.
    const std::string lockPath = m_folder + std::string(kRunLockFileName);
    // A lock file that cannot be opened leaves m_lockFd below 0 and the run goes on unlocked; only
    // a lock held elsewhere stops it.
    m_lockFd = OpenOwnLockFile(lockPath);
    // LOCK_NB makes a held lock fail at once instead of blocking the caller.
    if (m_lockFd >= 0 && ::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
        m_heldElsewhere = true;
        windowport::AppendLog(TextFromUtf8("另一个下载正在使用这个文件夹，本次下载未开始：") +
                              TextFromUtf8(m_folder));
        m_finished = true;
        return false;
    }
    windowport::AppendLog(TextFromUtf8("开始下载"));
    // Off before the dispatcher starts, so that a second click cannot start a second run.
    window.SetControlEnabled(TextFromUtf8("按钮_下载"), false);
    window.SetControlEnabled(TextFromUtf8("按钮_解析用户"), false);
    {
        std::lock_guard lock(g_runsMutex);
        // Registered before the dispatcher starts, so the first task it posts can already find the
        // run.
        m_id = ++g_lastRunId;
        g_runs[m_id] = this;
    }
    // On failure the registration and the disabled buttons are undone, leaving the window as it
    // was.
    if (!StartThread([this] { DispatcherThreadMain(this); }, &m_dispatcher)) {
        {
            std::lock_guard lock(g_runsMutex);
            g_runs.erase(m_id);
        }
        window.SetControlEnabled(TextFromUtf8("按钮_下载"), true);
        window.SetControlEnabled(TextFromUtf8("按钮_解析用户"), true);
        m_finished = true;
        return false;
    }
    return true;
}

// Unlike Cancel, leaves m_cancelled unset, so the dispatcher neither re-enables the buttons nor
// logs a cancellation; it then blocks until the dispatcher has ended.
void DownloadRun::Stop() {
    m_stop = true;
    m_gate.Cancel();
    WakeCoolDowns();
    if (m_dispatcher.IsValid()) {
        m_dispatcher.Wait(-1, true);
    }
}

// Returns at once without joining; WaitFinished or the destructor waits for the dispatcher.
void DownloadRun::Cancel() {
    m_cancelled = true;
    m_stop = true;
    m_gate.Cancel();
    WakeCoolDowns();
}

void DownloadRun::WakeCoolDowns() {
    if (m_settings.pacer) {
        m_settings.pacer->Wake();
    }
}

// While the gate is paused, wakes every 50 ms to pump window messages and recheck m_stop; false
// means the run was stopped.
bool DownloadRun::PassGate() {
    while (!m_stop &&
           m_gate.WaitWhilePaused(std::chrono::milliseconds(50)) == PauseGate::State::Paused) {
        windowport::PumpMessages();
    }
    return !m_stop;
}

// True when no dispatcher was started or it ended within timeoutMs.
bool DownloadRun::WaitFinished(int timeoutMs) {
    return !m_dispatcher.IsValid() || m_dispatcher.Wait(timeoutMs, true);
}

void DownloadRun::DispatcherThreadMain(DownloadRun* run) {
    run->RunDownloads();
    // A run that finishes normally re-enables the buttons in RunDownloads; a cancelled one does it
    // here, since RunDownloads returns early on m_stop.
    if (run->m_cancelled) {
        windowport::WindowPort& window = *run->m_settings.window;
        window.SetControlEnabled(TextFromUtf8("按钮_下载"), true);
        window.SetControlEnabled(TextFromUtf8("按钮_解析用户"), true);
        windowport::AppendLog(TextFromUtf8("下载已取消"));
    }
    {
        // RunDownloads always ends after WaitTasksBelow(1) or later, so no task can still look
        // this id up and use the run.
        std::lock_guard lock(g_runsMutex);
        g_runs.erase(run->m_id);
    }
    // Every task has returned: the folder is free for another run.
    if (run->m_lockFd >= 0) {
        ::close(run->m_lockFd);
        run->m_lockFd = -1;
    }
    run->m_finished = true;
    // The run is not destroyed before this thread has ended.
    if (run->m_settings.onFinished) {
        run->m_settings.onFinished();
    }
}

// Static so the pool holds only a row and an id, never a pointer that could outlive the run.
void DownloadRun::DownloadWorkItem(std::int32_t row, std::int32_t runId) {
    DownloadRun* run = nullptr;
    {
        std::lock_guard lock(g_runsMutex);
        const auto found = g_runs.find(runId);
        if (found != g_runs.end()) {
            run = found->second;
        }
    }
    if (run == nullptr) {
        return;
    }
    // The run stays until m_tasks is back to 0, which this task holds above 0 until the end.
    if (!run->m_stop) {
        run->DownloadOne(row);
    }
    // Decremented under m_mutex and signalled, so WaitTasksBelow wakes without waiting out its 15
    // ms slice.
    std::lock_guard lock(run->m_mutex);
    --run->m_tasks;
    run->m_taskEnded.notify_all();
}

// Waits in 15 ms slices and pumps messages between them with the mutex released, so tasks can
// decrement m_tasks meanwhile.
void DownloadRun::WaitTasksBelow(int limit) {
    std::unique_lock lock(m_mutex);
    while (m_tasks >= limit) {
        m_taskEnded.wait_for(lock, std::chrono::milliseconds(15));
        lock.unlock();
        windowport::PumpMessages();
        lock.lock();
    }
}

// Records the author with this row's created time and cid. RunDownloads calls it for each checked
// row until userRecordSaved turns true, so after a failed store the next row tries again.
void DownloadRun::StoreUserRecord(int row) {
    const RunRow* listed = RowOf(row);
    if (listed == nullptr) {
        return;
    }
    std::string cid = listed->cid;
    if (cid.empty()) {
        // A row listed without its cid: the archive knows it, or the site is asked, which the
        // row's download would do anyway.
        {
            std::lock_guard lock(m_mutex);
            if (const auto found = m_lastArchived.find(listed->bvid);
                found != m_lastArchived.end()) {
                cid = TextFromUtf8(found->second.cid);
            }
        }
        // Resolved caches its answer in m_resolved, so the row's own DownloadOne later reuses it
        // instead of asking the site twice.
        if (cid.empty() && !IsArchivedOnDisk(listed->bvid)) {
            cid = Resolved(row).cid;
        }
    }
    UserRecord record;
    record.uid = m_settings.uid;
    record.nickname = m_settings.input.author;
    record.l_created = listed->created;
    record.l_cid = cid;
    int error = 0;
    const bool stored = AccessUserRecord(m_settings.dataDir, m_settings.uid, true, record, &error);
    m_settings.userRecordSaved->store(stored);
    // A false result with error 0 means nothing failed to write, so no write failure is recorded.
    if (!stored && error != 0) {
        WriteFailed(UserRecordFile(m_settings.dataDir), error);
    }
}

// Runs on the dispatcher thread: one pass posting every checked row, a wait for all tasks, then
// one retry pass over the failure queue on this same thread.
void DownloadRun::RunDownloads() {
    windowport::WindowPort& window = *m_settings.window;
    const std::vector<RunRow>& rows = m_settings.input.rows;
    std::vector<ListedVideo> listed;
    listed.reserve(rows.size());
    std::vector<int> checked;
    // listed is built in row order, so m_names[row] is the file name of that row.
    for (std::size_t row = 0; row < rows.size(); ++row) {
        listed.push_back({rows[row].title, rows[row].bvid});
        if (rows[row].wanted) {
            checked.push_back(static_cast<int>(row));
        }
    }
    // Names are made from the whole list, so that two rows never share a file.
    {
        std::lock_guard lock(m_mutex);
        // The archive maps are loaded before names are made, so VideoFileNames can use the
        // archived names.
        m_archived = ArchivedFilesPresent(m_folder);
        m_lastArchived = LastArchiveEntries(m_folder);
        m_partsArchived = LastPartEntries(m_folder);
    }
    m_names = VideoFileNames(listed, m_archived);
    // Needs m_names, so it follows VideoFileNames.
    TakeLeftovers();
    // Cuts from an earlier run or the listing do not hold this one back; a cool-down still does.
    if (m_settings.pacer) {
        m_settings.pacer->BeginRun();
    }

    for (const int row : checked) {
        if (m_stop) {
            break;
        }
        if (!m_settings.userRecordSaved->load()) {
            StoreUserRecord(row);
        }
        // A video already on disk costs neither a post nor the pause after one.
        if (SkipArchived(row, *RowOf(row))) {
            continue;
        }
        if (!PassGate()) {
            break;
        }
        // Posted and unfinished tasks together stay within the thread count, read anew here.
        WaitTasksBelow(AllowedAtOnce());
        if (m_stop) {
            break;
        }
        // RoomFor reports a refused row as failed itself; such a row is not queued for the retry
        // pass.
        if (!RoomFor(row)) {
            continue;
        }
        {
            // Counted before Post, so WaitTasksBelow never misses a task that is queued but not
            // yet running; undone when Post fails.
            std::lock_guard lock(m_mutex);
            ++m_tasks;
        }
        if (!m_settings.pool->Post(&DownloadRun::DownloadWorkItem, row, m_id)) {
            {
                std::lock_guard lock(m_mutex);
                --m_tasks;
            }
            windowport::AppendLog(TextFromUtf8("线程投递失败，序号：") + std::to_string(row + 1));
            continue;
        }
        // The pause between posts ends early once m_stop is set.
        WaitPumping(m_settings.postPause.count(), 0, &m_stop, m_settings.clock);
    }
    // Every task of the run has to be over before its failures are retried, and before the run
    // says it is done and a new parse may change the list under a late task.
    WaitTasksBelow(1);
    if (m_stop) {
        return;
    }

    // Count is read once: a row that fails again in this pass is pushed back by DownloadOne but
    // not popped until a later run, so each queued row gets one retry here.
    const std::int32_t retries = m_settings.queue->Count();
    for (std::int32_t i = 0; i < retries && !m_stop; ++i) {
        std::int32_t row = 0;
        if (m_settings.queue->PopInt(row)) {
            if (RoomFor(row)) {
                // Retries run one at a time with retrying set, which makes FetchFile ask for a
                // fresh address first.
                DownloadOne(row, true);
            }
        } else {
            windowport::AppendLog(TextFromUtf8("队列值弹出错误"));
        }
    }
    if (m_stop) {
        return;
    }
    window.SetControlEnabled(TextFromUtf8("按钮_下载"), true);
    window.SetControlEnabled(TextFromUtf8("按钮_解析用户"), true);
    windowport::AppendLog(TextFromUtf8("下载完成"));
}

// Null for a row outside the listed rows.
const RunRow* DownloadRun::RowOf(int row) const {
    const std::vector<RunRow>& rows = m_settings.input.rows;
    return row >= 0 && static_cast<std::size_t>(row) < rows.size()
               ? &rows[static_cast<std::size_t>(row)]
               : nullptr;
}

// Returns the row as listed when it already has a cid, no resolver is set or it has no video id.
// Otherwise it uses the m_resolved entry, or asks resolveRow once, caches the answer and fills the
// cid, quality and address columns.
RunRow DownloadRun::Resolved(int row) {
    RunRow current = *RowOf(row);
    if (!current.cid.empty() || !m_settings.resolveRow || current.bvid.empty()) {
        return current;
    }
    std::optional<ResolvedRow> known;
    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_resolved.find(row); found != m_resolved.end()) {
            known = found->second;
        }
    }
    if (!known) {
        ResolvedRow asked;
        // Taken before asking, so the address's age counts from before the request.
        const auto now = m_settings.clock.Now();
        // A failure is asked again by the next attempt, through the address.
        if (!m_settings.resolveRow(current.bvid, asked)) {
            return current;
        }
        {
            std::lock_guard lock(m_mutex);
            m_resolved[row] = asked;
            // Stored as a fresh address, so AddressFor reuses it until addressMaxAge passes.
            m_freshAddresses[row] = {asked.address, now};
        }
        windowport::WindowPort& window = *m_settings.window;
        window.SetCellText(row, kCidColumn, asked.cid);
        window.SetCellText(row, kQualityColumn, asked.quality);
        window.SetCellText(row, kAddressColumn, asked.address);
        known = std::move(asked);
    }
    current.cid = known->cid;
    current.quality = known->quality;
    current.address = known->address;
    current.announcedSize = known->announcedSize;
    return current;
}

// Without allParts, a first part that IsArchivedOnDisk accepts is the whole row: it is reported as
// already there and counted as a finished row without any post.
bool DownloadRun::SkipArchived(int row, const RunRow& listed) {
    // Every part wanted: whether later parts are whole needs the part list, asked by the task.
    if (m_settings.allParts || !IsArchivedOnDisk(listed.bvid)) {
        return false;
    }
    Report(row, RowState::AlreadyThere);
    if (m_settings.progress != nullptr) {
        m_settings.progress->RowStarted(row);
        m_settings.progress->RowFinished(row, true);
    }
    return true;
}

// Prefers this run's cached fresh address, then the listed address with its obtain time. It asks
// fetchAddress only when askAgain is set, when no obtain time is known, or when the address is at
// least addressMaxAge old; with a ten-minute limit, an address obtained four minutes ago is
// reused.
std::string DownloadRun::AddressFor(const RunRow& listed, int row, bool askAgain) {
    windowport::WindowPort& window = *m_settings.window;
    const std::string& bvid = listed.bvid;
    std::optional<FreshAddress> known;
    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_freshAddresses.find(row); found != m_freshAddresses.end()) {
            known = found->second;
        }
    }
    std::string address = known ? known->address : listed.address;
    // A listed address without an obtain time leaves known empty, so it is always fetched anew
    // when a fetcher and video id exist.
    if (!known && listed.addressObtained) {
        known = FreshAddress{address, *listed.addressObtained};
    }
    // A row without a video id has nothing to ask about.
    if (!m_settings.fetchAddress || bvid.empty()) {
        return address;
    }
    const auto now = m_settings.clock.Now();
    if (!askAgain && known && now - known->obtained < m_settings.addressMaxAge) {
        return address;
    }
    std::string fresh = m_settings.fetchAddress(bvid, listed.cid, listed.quality);
    // An empty answer is a failed fetch; the older address is used once more.
    if (fresh.empty()) {
        windowport::AppendLog(TextFromUtf8("重新获取下载地址失败：") + listed.title);
        return address;
    }
    {
        std::lock_guard lock(m_mutex);
        m_freshAddresses[row] = {fresh, now};
    }
    window.SetCellText(row, kAddressColumn, fresh);
    return fresh;
}

// True only when the archived file name exists on disk and, where the last archive entry records a
// size, the file has exactly that size: a file of 900 bytes recorded as 1000 counts as absent and
// is downloaded again.
bool DownloadRun::IsArchivedOnDisk(const std::string& bvid) {
    std::lock_guard lock(m_mutex);
    const auto found = m_archived.find(bvid);
    if (found == m_archived.end()) {
        return false;
    }
    const std::int64_t size = FileSize(m_folder + found->second);
    const auto entry = m_lastArchived.find(bvid);
    return size >= 0 &&
           (entry == m_lastArchived.end() || entry->second.size < 0 || entry->second.size == size);
}

// code is passed only to onRow; the cell shows the state's text.
void DownloadRun::Report(int row, RowState state, int code) {
    m_settings.window->SetCellText(row, kStateColumn, RowStateText(state));
    if (m_settings.onRow) {
        m_settings.onRow({row, state, code});
    }
}

// Each path and cause pair is logged once per run, so a disk error hit by many tasks does not
// flood the log.
void DownloadRun::WriteFailed(const std::string& path, int error) {
    const std::string cause = ErrorText(error);
    {
        std::lock_guard lock(m_mutex);
        const std::string failure = path + ": " + cause;
        if (std::find(m_writeFailures.begin(), m_writeFailures.end(), failure) !=
            m_writeFailures.end()) {
            return;
        }
        m_writeFailures.push_back(failure);
    }
    windowport::AppendLog(TextFromUtf8("写入失败：") + TextFromUtf8(path) + TextFromUtf8("：") +
                          TextFromUtf8(cause));
    // exchange makes only the first task to see a no-space error log the disk as full.
    if (IsNoSpace(error) && !m_diskFull.exchange(true)) {
        windowport::AppendLog(TextFromUtf8("磁盘已满：有空间之前不再开始新的下载"));
    }
}

// While the disk counts as full, a row starts only if free space reaches the larger of its
// announced size and kRoomMargin; an unknown size of -1 needs the margin, while 300 MiB announced
// needs 300 MiB. Reaching it clears the flag for every task.
bool DownloadRun::RoomFor(int row) {
    if (!m_diskFull) {
        return true;
    }
    const RunRow* listed = RowOf(row);
    const std::int64_t announced = listed != nullptr ? listed->announcedSize : -1;
    if (FreeBytes(m_folder) >= std::max(announced, kRoomMargin)) {
        if (m_diskFull.exchange(false)) {
            windowport::AppendLog(TextFromUtf8("磁盘又有空间了，继续下载"));
        }
        return true;
    }
    // Not fetched at all: a full disk would only throw the bytes away again.
    Report(row, RowState::Failed, kTransferFileFailed);
    if (m_settings.progress != nullptr) {
        m_settings.progress->RowFinished(row, false);
    }
    return false;
}

// Pairs leftover .part files with rows by the video id in their sidecars, moves each to its row's
// current name, and deletes unpaired ones older than kLeftoverDays.
void DownloadRun::TakeLeftovers() {
    std::map<std::string, std::size_t, std::less<>> rowOf;
    const std::vector<RunRow>& rows = m_settings.input.rows;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        // emplace keeps the first row for a video id listed twice.
        rowOf.emplace(rows[row].bvid, row);
    }
    std::vector<std::filesystem::directory_entry> parts;
    std::error_code error;
    // Collected before any rename so the iteration never sees its own changes; an error ends the
    // listing with what was found.
    for (const auto& item : std::filesystem::directory_iterator(m_folder, error)) {
        if (item.path().filename().string().ends_with(kPartSuffix) && item.is_regular_file(error)) {
            parts.push_back(item);
        }
    }
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& item : parts) {
        const std::string part = item.path().string();
        const std::string name = item.path().filename().string();
        const std::string meta = MetaPathOf(part);
        PartSource source;
        // Only sidecars of the current version carry a video id; first-version files go on to the
        // age check.
        const auto row = ReadPartSource(meta, source) && !source.bvid.empty()
                             ? rowOf.find(source.bvid)
                             : rowOf.end();
        if (row != rowOf.end()) {
            // The title changed since: the bytes belong to the video's current name.
            const std::string target = m_folder + m_names[row->second] + std::string(kPartSuffix);
            // Not moved when the target name already holds a file, so a newer temporary file under
            // the current name is never overwritten.
            if (target != part && FileSize(target) < 0 &&
                ::rename(part.c_str(), target.c_str()) == 0) {
                ::rename(meta.c_str(), MetaPathOf(target).c_str());
                windowport::AppendLog(TextFromUtf8("接续改名前的未完成下载：") +
                                      TextFromUtf8(name) + " -> " +
                                      TextFromUtf8(m_names[row->second]));
            }
            // A file whose video is listed is never deleted for its age, even when it was not
            // moved.
            continue;
        }
        const auto modified = item.last_write_time(error);
        // An unreadable modification time keeps the file.
        if (!error && now - modified > std::chrono::hours(24 * kLeftoverDays)) {
            RemoveFile(part);
            RemoveFile(meta);
            windowport::AppendLog(TextFromUtf8("删除30天前的未完成文件：") + TextFromUtf8(name));
        }
    }
}

// Appends an entry with the renamed file's size and the time in epoch seconds; the in-memory maps
// are updated even when the append failed, so this run treats the file as archived.
void DownloadRun::Archive(const std::string& bvid, const std::string& cid,
                          const std::string& quality, const std::string& name, int part) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const ArchiveEntry entry{datautil::Utf8FromText(bvid),
                             datautil::Utf8FromText(cid),
                             datautil::Utf8FromText(quality),
                             name,
                             FileSize(m_folder + name),
                             now,
                             part};
    int error = 0;
    if (!AppendArchiveEntry(m_folder, entry, &error)) {
        windowport::AppendLog(TextFromUtf8("下载记录写入失败：") + TextFromUtf8(name));
        WriteFailed(ArchivePath(m_folder), error);
    }
    std::lock_guard lock(m_mutex);
    // Later parts are keyed by video id and cid, so they never replace the first part's entry,
    // which IsArchivedOnDisk checks.
    if (part > 1) {
        m_partsArchived[{entry.bvid, entry.cid}] = entry;
        return;
    }
    m_archived[bvid] = name;
    m_lastArchived[bvid] = entry;
}

// Part lists from the run's video metadata come first, then a list that Resolved got from the
// site; an empty result means no later parts are known.
std::vector<siteapi::VideoPart> DownloadRun::KnownParts(const std::string& bvid, int row) {
    if (const auto found = m_settings.videoMeta.find(bvid);
        found != m_settings.videoMeta.end() && !found->second.parts.empty()) {
        return found->second.parts;
    }
    std::lock_guard lock(m_mutex);
    if (const auto found = m_resolved.find(row); found != m_resolved.end()) {
        return found->second.parts;
    }
    return {};
}

// The first entry is always part 1 with the row's cid and name. With allParts, every part list
// entry from index 1 on is added as number k + 1, so a list of three parts gives files numbered 1,
// 2 and 3, the list's first entry standing for part 1.
std::vector<DownloadRun::PartFile> DownloadRun::FilesOf(const RunRow& listed, int row,
                                                        const std::string& name) {
    const std::string& bvid = listed.bvid;
    std::vector<PartFile> files{{1, listed.cid, name}};
    if (!m_settings.allParts) {
        return files;
    }
    std::vector<siteapi::VideoPart> parts = KnownParts(bvid, row);
    if (parts.empty() && m_settings.fetchParts) {
        parts = m_settings.fetchParts(bvid);
    }
    for (std::size_t k = 1; k < parts.size(); ++k) {
        const int number = static_cast<int>(k) + 1;
        std::string partName = PartFileName(name, number, parts[k].title);
        // A name another video's first part has: this part's carries the video id.
        if (std::find(m_names.begin(), m_names.end(), partName) != m_names.end()) {
            partName = PartFileName(name, number, parts[k].title, bvid);
        }
        files.push_back({number, parts[k].cid, partName});
    }
    return files;
}

// Passes only the cids of later parts; part 1 is judged by IsArchivedOnDisk instead.
bool DownloadRun::PartsOnDisk(const std::string& bvid, const std::vector<PartFile>& files) {
    std::vector<std::string> later;
    for (const PartFile& file : files) {
        if (file.number != 1) {
            later.push_back(datautil::Utf8FromText(file.cid));
        }
    }
    std::lock_guard lock(m_mutex);
    return PartsWholeOnDisk(m_partsArchived, datautil::Utf8FromText(bvid), later, m_folder);
}

// The address from the previous attempt is reused unless askAgain is set; a failed fetch falls
// back to it, even when it is empty.
std::string DownloadRun::PartAddress(const PartFile& file, const std::string& bvid,
                                     const std::string& quality, bool askAgain,
                                     const std::string& known) {
    if (!known.empty() && !askAgain) {
        return known;
    }
    if (!m_settings.fetchAddress) {
        return known;
    }
    std::string fresh = m_settings.fetchAddress(bvid, file.cid, quality);
    if (fresh.empty()) {
        windowport::AppendLog(TextFromUtf8("获取分P下载地址失败：") + TextFromUtf8(file.name));
        return known;
    }
    return fresh;
}

// Runs on a complete temporary file before its rename: the publish time is set for every part,
// while the info and cover files belong to part 1 only. False, which keeps the file unrenamed,
// comes only from a failed info write.
bool DownloadRun::BeforeRename(const RunRow& listed, int row, const PartFile& file,
                               const std::string& part, const std::string& address) {
    const auto found = m_settings.videoMeta.find(listed.bvid);
    VideoMeta meta = found != m_settings.videoMeta.end() ? found->second : VideoMeta{};
    if (meta.parts.empty()) {
        meta.parts = KnownParts(listed.bvid, row);
    }
    if (m_settings.publishTime && meta.created >= 0) {
        // Set on the temporary file, so the renamed file keeps the time.
        if (const int error = SetFileTime(part, meta.created); error != 0) {
            WriteFailed(part, error);
        }
    }
    if (file.number != 1) {
        return true;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The info comes first, so that a video on disk always has its own.
    if (m_settings.writeInfo) {
        const std::string path = m_folder + InfoFileName(file.name);
        if (const int error =
                WriteFileAtomically(path, InfoJsonText(meta, listed.quality, address, now));
            error != 0) {
            // The complete temporary file stays, and the next attempt only renames it.
            WriteFailed(path, error);
            return false;
        }
    }
    if (m_settings.writeCover) {
        const std::string path = m_folder + CoverFileName(file.name);
        // Halted lets a stop or cancel end the cover fetch.
        const std::string failure = FetchCover(meta.pic, m_settings.webOrigin, m_settings.transport,
                                               path, m_gate.Halted(), m_settings.clock);
        // The video does not depend on its picture.
        if (!failure.empty()) {
            windowport::AppendLog(TextFromUtf8("封面下载失败（视频照常保存）：") +
                                  TextFromUtf8(CoverFileName(file.name) + "：" + failure));
        }
    }
    return true;
}

// False when another task of this run is already writing the same path.
bool DownloadRun::Claim(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return m_busy.insert(path).second;
}

void DownloadRun::Release(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_busy.erase(path);
}

// At least 1 even when the thread count is 0 or negative.
int DownloadRun::AllowedAtOnce() const {
    const int ceiling = std::max(1, m_settings.threadCount->load());
    return m_settings.pacer ? m_settings.pacer->AllowedConcurrency(ceiling) : ceiling;
}

// The pacer classifies the refusal; only a cool-down logs its wait, rounded up to whole seconds so
// 1500 ms shows as 2, and the reduced concurrency is logged once per run.
siteapi::RefusalKind DownloadRun::CoolDown(const TransferResult& refused,
                                           siteapi::RequestPacer::TimePoint sentAt,
                                           const std::string& bvid) {
    std::optional<std::int64_t> retryAfter;
    if (refused.retryAfterSeconds >= 0) {
        retryAfter = refused.retryAfterSeconds;
    }
    const siteapi::Refusal refusal = m_settings.pacer->ReportRefused(sentAt, retryAfter, bvid);
    if (refusal.kind != siteapi::RefusalKind::CoolDown) {
        return refusal.kind;
    }
    windowport::AppendLog(TextFromUtf8("站点拒绝访问，冷却 ") +
                          std::to_string((refusal.waitMs + 999) / 1000) + TextFromUtf8(" 秒"));
    const int ceiling = std::max(1, m_settings.threadCount->load());
    const int allowed = m_settings.pacer->AllowedConcurrency(ceiling);
    std::lock_guard lock(m_mutex);
    if (allowed < ceiling && !m_halvingLogged) {
        m_halvingLogged = true;
        windowport::AppendLog(TextFromUtf8("站点拒绝访问：同时下载数减为 ") +
                              std::to_string(allowed) + TextFromUtf8("（设定 ") +
                              std::to_string(ceiling) + TextFromUtf8("），之后没有拒绝时逐个恢复"));
    }
    return refusal.kind;
}

// False when the run was stopped before or during the wait.
bool DownloadRun::WaitCoolDown() {
    return !m_stop && m_settings.pacer->WaitCoolDown(&m_stop);
}

// Makes one transfer of one file into its temporary file, continuing earlier bytes when the
// sidecar shows they come from the same source, and returning done without a transfer when they
// are already complete.
TransferResult DownloadRun::Attempt(const RunRow& listed, int row, const std::string& address,
                                    const std::string& part, const PartFile& file) {
    const std::string meta = MetaPathOf(part);
    // Later parts are their own files: their temporary files are never taken for the first's.
    const std::string bvid = file.number == 1 ? listed.bvid : listed.bvid + "/" + file.cid;
    const std::string& quality = listed.quality;
    // Only the first part has a size announced by the listing; -1 leaves the size to the server.
    const std::int64_t announced = file.number == 1 ? listed.announcedSize : -1;
    PartSource wanted{bvid, WithoutQuery(address), quality, -1};
    PartSource stored;
    // A link or anything else but a file in the temporary file's place is none of ours: it goes,
    // and the video starts over, so that no byte lands outside the folder.
    if (struct stat info{}; ::lstat(part.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        std::error_code ignored;
        std::filesystem::remove_all(part, ignored);
    }
    const std::int64_t have = FileSize(part);
    // Addresses expire and come back on other hosts: the video and its quality say whose bytes
    // a file holds. Files of the first version name only the address.
    const bool same =
        ReadPartSource(meta, stored) &&
        (stored.bvid.empty() ? stored.address == wanted.address : stored.bvid == bvid) &&
        stored.quality == wanted.quality && stored.size > 0 &&
        (announced <= 0 || announced == stored.size);
    if (same && have == stored.size && SyncExisting(part)) {
        TransferResult whole;
        whole.code = kTransferDone;
        whole.fileSize = have;
        whole.resourceSize = have;
        return whole;
    }
    // Needs same, so a file with no matching sidecar never resumes.
    const bool resume = same && have > 0 && have < stored.size;

    TransferRequest request;
    request.url = address;
    request.path = part;
    request.headers = VideoHeaderBlock(m_settings.webOrigin);
    request.refuseHtml = true;
    request.limits.stallSeconds = m_settings.stallSeconds;
    request.limits.minBytesPerSecond = m_settings.minSpeedBps;
    request.limits.minSpeedWindowSeconds = m_settings.minSpeedWindowSeconds;
    request.limits.stop = m_gate.Halted();
    request.limits.clock = m_settings.clock;
    request.expectedSize = announced;
    // doneNow counts from each transfer's start; what is reported is what is new since.
    std::int64_t reported = 0;
    if (m_settings.progress) {
        request.progress = [this, &reported, row](std::int64_t total, std::int64_t done,
                                                  std::int64_t elapsedMs, std::int64_t doneNow) {
            if (m_settings.onBytes) {
                m_settings.onBytes(doneNow - reported);
            }
            m_settings.progress->RowBytes(row, total, done, doneNow - reported,
                                          doneNow * 1000 / std::max<std::int64_t>(elapsedMs, 1));
            reported = doneNow;
        };
    } else if (m_settings.onBytes) {
        request.progress = [this, &reported](std::int64_t, std::int64_t, std::int64_t,
                                             std::int64_t doneNow) {
            m_settings.onBytes(doneNow - reported);
            reported = doneNow;
        };
    }
    if (m_settings.progress) {
        request.idle = [this, row](std::int64_t idleMs) {
            m_settings.progress->RowIdle(row, idleMs, m_settings.stallSeconds);
        };
    }
    request.resumeFrom = resume ? have : -1;
    request.transport = m_settings.transport;
    // Captures stored, wanted and announced by reference. A partial answer (206) is accepted only
    // when its size equals the sidecar's; any other answer rewrites the sidecar with the new
    // source before any byte is written.
    request.check = [&](int status, std::int64_t size) {
        if (m_settings.pacer) {
            m_settings.pacer->ReportAccepted();
        }
        if (status == 206) {
            return size == stored.size;
        }
        // A fresh start: the file records where its bytes come from before the first one.
        wanted.size = announced > 0 ? announced : size;
        return WritePartSource(meta, wanted);
    };
    TransferResult result = TransferToFile(request);
    // Done once: a second wrong answer stays the result.
    if (resume && result.code == kTransferWrongAnswer && !result.refused) {
        // The continuation did not fit: start over from byte 0.
        RemoveFile(part);
        RemoveFile(meta);
        request.resumeFrom = -1;
        reported = 0;
        result = TransferToFile(request);
    }
    // A complete file keeps its meta until it is renamed, so that a kill before the rename
    // leaves it verifiable.
    if (result.code != kTransferDone && !result.filePrefix) {
        // Bytes that may not be the video's must not be continued.
        RemoveFile(part);
        RemoveFile(meta);
    }
    return result;
}

// Fetches one file with up to two ordinary attempts. Each attempt claims the path, calls Attempt,
// and on success runs BeforeRename, renames the file, syncs the folder and archives it; pauses and
// bounded cool-downs repeat without using an attempt.
DownloadRun::FileOutcome DownloadRun::FetchFile(const RunRow& listed, int row, const PartFile& file,
                                                bool retrying) {
    const std::string& bvid = listed.bvid;
    const std::string& quality = listed.quality;
    const std::string path = m_folder + file.name;
    const std::string part = path + std::string(kPartSuffix);
    FileOutcome outcome;
    outcome.code = kTransferFileFailed;
    int& code = outcome.code;
    std::string& address = outcome.address;
    auto& refusal = outcome.refusal;
    int& refusedStatus = outcome.refusedStatus;
    // The retry pass comes long after the listing: its address has most likely expired.
    bool askAgain = retrying;
    int coolDowns = 0;
    // Without a pacer refusals are not handled here, and the limit is 0.
    const int maxCoolDowns = m_settings.pacer ? m_settings.pacer->Settings().maxCoolDowns : 0;
    for (int attempt = 0; attempt < 2 && !m_stop;) {
        if ((m_settings.pacer && !WaitCoolDown()) || !PassGate()) {
            break;
        }
        const int pauses = m_gate.Pauses();
        // Part 1 goes through the row's address cache; later parts reuse the address of this
        // call's previous attempt.
        address = file.number == 1 ? AddressFor(listed, row, askAgain)
                                   : PartAddress(file, bvid, quality, askAgain, address);
        askAgain = false;
        // The same video listed twice must not be written by two tasks at once.
        bool refused = false;
        // An unclaimed path fails the attempt and uses it up, so a duplicate row gives up after
        // two tries.
        if (Claim(path)) {
            const auto sentAt =
                m_settings.pacer ? m_settings.pacer->Now() : siteapi::RequestPacer::TimePoint{};
            const TransferResult result = Attempt(listed, row, address, part, file);
            code = result.code;
            // What an expired or withdrawn address is answered with.
            askAgain = result.status == 403 || result.status == 404 || result.status == 410;
            if (result.refused && m_settings.pacer) {
                refused = true;
                refusal = CoolDown(result, sentAt, bvid);
                refusedStatus = result.status;
            } else if (m_settings.pacer && code == kTransferDone) {
                m_settings.pacer->ReportTransferDone();
            }
            if (code == kTransferFileFailed && result.fileError != 0) {
                WriteFailed(part, result.fileError);
            }
            // Only a transfer that reached done goes on; each failing step turns the code into a
            // file failure and leaves the rest undone.
            if (code == kTransferDone && !BeforeRename(listed, row, file, part, address)) {
                code = kTransferFileFailed;
            }
            if (code == kTransferDone && ::rename(part.c_str(), path.c_str()) != 0) {
                WriteFailed(path, errno);
                code = kTransferFileFailed;
            }
            if (code == kTransferDone) {
                // The sidecar goes only after the rename, so a kill in between leaves a complete,
                // checkable temporary file.
                RemoveFile(MetaPathOf(part));
                // The rename must outlive a power loss before the archive says it is there.
                if (const int error = SyncFolder(m_folder); error != 0) {
                    WriteFailed(m_folder, error);
                }
                Archive(bvid, file.cid, quality, file.name, file.number);
            }
            Release(path);
        } else {
            code = kTransferFileFailed;
        }
        if (code == kTransferDone) {
            return outcome;
        }
        // A pause closed the transfer: no attempt is spent, and the next one continues the
        // temporary file once the run resumes.
        if (m_gate.Pauses() != pauses && !m_stop) {
            continue;
        }
        // Another attempt would only fill the disk again.
        if (m_diskFull) {
            break;
        }
        // A cool-down is the site's doing, not the row's: it costs no attempt, up to a limit.
        if (refused) {
            // With a limit of 3, the fourth cool-down ends the file's attempts; a refusal of this
            // video alone ends them at once.
            if (refusal == siteapi::RefusalKind::OwnRefused || ++coolDowns > maxCoolDowns) {
                break;
            }
            // Back after the others, so that their answers can tell this video's refusals from
            // the site's.
            if (WaitCoolDown()) {
                WaitPumping(m_settings.retryPause.count(), 0, &m_stop, m_settings.clock);
            }
            continue;
        }
        ++attempt;
        // Waiting does not bring a withdrawn address back; a fresh one is what helps.
        if (!askAgain || !m_settings.fetchAddress) {
            WaitPumping(m_settings.retryPause.count(), 0, &m_stop, m_settings.clock);
        }
    }
    return outcome;
}

// Downloads every missing file of a row and reports its state. On failure it logs the details and,
// unless the site refused this video alone, queues the row for the retry pass.
void DownloadRun::DownloadOne(int row, bool retrying) {
    const RunRow* listed = RowOf(row);
    if (listed == nullptr) {
        return;
    }
    if (SkipArchived(row, *listed)) {
        return;
    }
    const std::string& title = listed->title;
    const std::string& bvid = listed->bvid;
    Report(row, RowState::Downloading);
    RunProgress* progress = m_settings.progress;
    if (progress != nullptr) {
        progress->RowStarted(row);
    }
    // Asked here, just before the first attempt, for a row listed without its address.
    const RunRow current = Resolved(row);
    const std::string& name = m_names[static_cast<std::size_t>(row)];
    std::string path = m_folder + name;
    const std::vector<PartFile> files = FilesOf(current, row, name);
    // The whole row is skipped only when part 1 and every later part are archived and whole on
    // disk.
    if (IsArchivedOnDisk(bvid) && PartsOnDisk(bvid, files)) {
        Report(row, RowState::AlreadyThere);
        if (progress != nullptr) {
            progress->RowFinished(row, true);
        }
        return;
    }
    ArchiveEntry archived;
    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_lastArchived.find(bvid); found != m_lastArchived.end()) {
            archived = found->second;
        }
    }
    // Only logged: IsArchivedOnDisk already fails for a size mismatch, so the loop below fetches
    // the file again.
    if (!archived.file.empty() && archived.size >= 0) {
        const std::int64_t size = FileSize(m_folder + archived.file);
        if (size >= 0 && size != archived.size) {
            windowport::AppendLog(TextFromUtf8("文件大小与下载记录不符（记录 ") +
                                  std::to_string(archived.size) + TextFromUtf8(" 字节，实有 ") +
                                  std::to_string(size) + TextFromUtf8(" 字节），重新下载：") +
                                  TextFromUtf8(archived.file));
        }
    }

    FileOutcome outcome;
    // Files already on disk are skipped one by one; the first failure ends the loop, and outcome
    // holds the last file fetched.
    for (const PartFile& file : files) {
        if (file.number == 1 ? IsArchivedOnDisk(bvid) : PartsOnDisk(bvid, {file})) {
            continue;
        }
        path = m_folder + file.name;
        outcome = FetchFile(current, row, file, retrying);
        if (outcome.code != kTransferDone) {
            break;
        }
    }
    const int code = outcome.code;
    const siteapi::RefusalKind refusal = outcome.refusal;
    const int refusedStatus = outcome.refusedStatus;
    // Falls back to the resolved row's address when FetchFile recorded none.
    const std::string& address = outcome.address.empty() ? current.address : outcome.address;
    if (code == kTransferDone && !m_stop) {
        Report(row, RowState::Done);
        if (progress != nullptr) {
            progress->RowFinished(row, true);
        }
        return;
    }
    if (m_stop) {
        // After a plain Stop the row is left as it is; a cancel marks it already there when the
        // last file tried exists, and otherwise clears the cell.
        if (m_cancelled) {
            Report(row, FileSize(path) >= 0 ? RowState::AlreadyThere : RowState::Cancelled);
            if (progress != nullptr) {
                progress->RowDropped(row);
            }
        }
        return;
    }
    Report(row, RowState::Failed, code);
    if (progress != nullptr) {
        progress->RowFinished(row, false);
    }
    // The retry pass skips rows the site refused alone; other failures are queued even during the
    // retry pass, for a later run.
    if (refusal == siteapi::RefusalKind::OwnRefused) {
        // Asking again in the retry pass would only be refused again.
        const std::string how = refusedStatus == 412 || refusedStatus == 429
                                    ? std::to_string(refusedStatus)
                                    : TextFromUtf8("验证页面");
        windowport::AppendLog(TextFromUtf8("站点单独拒绝这个视频（") + how +
                              TextFromUtf8("），其余继续下载：") + title);
    } else {
        m_settings.queue->PushInt(row, true);
    }
    windowport::AppendLog(TextFromUtf8("***下载失败：") + std::to_string(code) + "****");
    windowport::AppendLog(TextFromUtf8("标题：") + title + TextFromUtf8(" ## url：") + address);
    windowport::AppendLog(TextFromUtf8("保存路径：") + TextFromUtf8(path));
    windowport::AppendLog("*****end******");
}

}  // namespace varnock::download

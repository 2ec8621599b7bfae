/*
 * Carries a run without a window from the command line to an exit status. RunHeadlessMain routes
 * SIGINT, SIGTERM and SIGHUP into one Interruption. RunHeadless then reads the options, gathers
 * the uploaders and runs RunUploader for each in turn, with one VideoApi shared by all.
 * RunUploader lists the uploader's pages and selects rows by the filter rules. It then either
 * prints them (dry run) or drives a DownloadRun whose window is a HeadlessWindow writing log lines
 * and progress to the error stream. The statuses fold through WorstExitStatus, and a signal status
 * ends everything at once.
 */
#include "app/headless/HeadlessRun.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/headless/HeadlessOptions.h"
#include "app/headless/Interruption.h"
#include "app/logic/Browser.h"
#include "app/logic/Files.h"
#include "app/logic/Filters.h"
#include "app/logic/FreshAddress.h"
#include "app/logic/ListRows.h"
#include "app/logic/NumberText.h"
#include "app/logic/RunWiring.h"
#include "app/logic/TimeText.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "datautil/Encoding.h"
#include "datautil/JsonDocument.h"
#include "download/Archive.h"
#include "download/DownloadRun.h"
#include "download/TargetNames.h"
#include "download/TargetPath.h"
#include "download/UserRecord.h"
#include "http/TransportSettings.h"
#include "siteapi/RequestPacer.h"
#include "siteapi/VideoApi.h"
#include "windowport/WindowPort.h"

namespace varnock::app::headless {

namespace {

using datautil::TextFromUtf8;
using datautil::Utf8FromText;

// Text for the terminal, UTF-8: every control character (C0, DEL and C1) written out as
// "\xNN" or "\u00NN", so that site text cannot move the cursor, retitle the terminal or cut a
// line short.
std::string TerminalText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    char escaped[8];
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        // ESC, byte 0x1B, becomes "\x1b".
        if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out.append(escaped);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", next);
            out.append(escaped);
            ++i;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

// The row's file is there: downloaded now or before.
bool OnDisk(download::RowState state) {
    return state == download::RowState::Done || state == download::RowState::AlreadyThere;
}

// The window as the engine sees it, without a list: log lines to the error stream, each row's
// report to the progress printer. The run's state and address cells have nowhere to go.
//
// Threading: any thread; one lock around everything, and nothing waits on another thread.
class HeadlessWindow : public windowport::WindowPort {
public:
    // The rows and the selected count stay fixed for the window's life; expectedBytes only feeds
    // the ETA. The io reference is kept, so the HeadlessIo must outlive the window.
    HeadlessWindow(std::vector<download::ListedVideo> rows, int selected, const HeadlessIo& io,
                   bool quiet, std::int64_t expectedBytes)
        : m_rows(std::move(rows)),
          m_io(io),
          m_quiet(quiet),
          m_expectedBytes(expectedBytes),
          m_started(std::chrono::steady_clock::now()),
          m_selected(selected) {
        // One state slot per row, empty until the row is first reported.
        m_states.resize(m_rows.size());
    }

    void AppendLog(std::string_view text) override {
        std::string line = Utf8FromText(text);
        // Trailing line ends are dropped first so that an entry ending in CR LF does not print an
        // extra empty line.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        std::lock_guard lock(m_mutex);
        if (m_quiet) {
            return;
        }
        // CR LF parts the lines of one log entry; any other control character is escaped.
        for (std::size_t begin = 0;;) {
            const std::size_t end = line.find("\r\n", begin);
            // When no CR LF is left, end is npos and substr takes the rest. A lone LF inside the
            // entry is escaped as "\x0a" rather than breaking the line.
            PrintLocked(TerminalText(std::string_view(line).substr(begin, end - begin)));
            if (end == std::string::npos) {
                break;
            }
            begin = end + 2;
        }
    }
    // The listing's outcome says what the answer was; a terminal has no clipboard.
    void SetClipboardText(std::string_view) override {}
    // With no list here, these calls read as empty and their writes are dropped.
    int RowCount() override { return 0; }
    std::string CellText(int, int) override { return {}; }
    void SetCellText(int, int, std::string_view) override {}
    bool IsRowChecked(int) override { return false; }
    void SetRowChecked(int, bool) override {}
    void SetControlEnabled(std::string_view, bool) override {}
    std::string ControlText(std::string_view) override { return {}; }
    void SetControlText(std::string_view, std::string_view) override {}
    void PumpMessages() override {}

    // A row's new state: a finished row is counted once, and a finished or failed one printed.
    void RowReported(const download::RowReport& report) {
        using download::RowState;
        std::lock_guard lock(m_mutex);
        // Reports for rows outside the listing are ignored.
        if (report.row < 0 || static_cast<std::size_t>(report.row) >= m_rows.size()) {
            return;
        }
        const auto r = static_cast<std::size_t>(report.row);
        const bool done = OnDisk(report.state);
        // m_done rises only when a row goes from not on disk to on disk, so a row reported Done
        // twice, or AlreadyThere then Done, counts once.
        if (done && !(m_states[r] && OnDisk(*m_states[r]))) {
            ++m_done;
        }
        m_states[r] = report.state;
        if ((done || report.state == RowState::Failed) && !m_quiet) {
            // Printed as "[3/10] state  title  (bvid)", 3 being the rows on disk so far and 10 the
            // rows selected; each site-supplied part goes through TerminalText.
            PrintLocked("[" + std::to_string(m_done) + "/" + std::to_string(m_selected) + "] " +
                        TerminalText(Utf8FromText(download::RowStateText(report.state))) + "  " +
                        TerminalText(Utf8FromText(m_rows[r].title)) + "  (" +
                        TerminalText(Utf8FromText(m_rows[r].bvid)) + ")");
        }
    }
    // The row's state as its last report said; none for a row never reported. Done is a row's
    // last report: a row downloaded by this run is neither retried nor reported again.
    std::optional<download::RowState> StateOf(std::size_t row) {
        std::lock_guard lock(m_mutex);
        return row < m_states.size() ? m_states[row] : std::nullopt;
    }

    // Counted without the lock; m_bytes is atomic.
    void AddBytes(std::int64_t bytes) { m_bytes += bytes; }

    // The summary line: done/total, bytes, rate and what is left at that rate.
    void ShowLiveLine() {
        std::lock_guard lock(m_mutex);
        if (!m_io.liveLine || m_quiet) {
            return;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
        const double bytes = static_cast<double>(m_bytes.load());
        // The rate is the average since the window was made, not a recent one.
        const double rate = seconds > 0 ? bytes / seconds : 0;
        std::string eta = "--:--";
        // Example: with 150 MB expected and 30 MB so far at 1.6 MB/s, ceil(120 / 1.6) = 75 seconds
        // is left, shown as "1:15". With no rate yet, or once the bytes pass the expected total
        // (unknown sizes count as 0), "--:--" stays.
        if (rate > 0 && static_cast<double>(m_expectedBytes) > bytes) {
            const auto left = static_cast<std::int64_t>(
                std::ceil((static_cast<double>(m_expectedBytes) - bytes) / rate));
            char text[32];
            std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, left / 60, left % 60);
            eta = text;
        }
        char line[160];
        std::snprintf(line, sizeof line, "%d/%d  %.1f MB  %.2f MB/s  ETA %s", m_done, m_selected,
                      bytes / 1e6, rate / 1e6, eta.c_str());
        // "\r\033[K" returns to the line start and clears it, so each summary overwrites the last.
        // No newline follows, so a normal line must clear it first, which PrintLocked does.
        std::fprintf(m_io.err, "\r\033[K%s", line);
        std::fflush(m_io.err);
        m_liveShown = true;
    }
    // Clears a summary still on the line so that the messages that follow start on an empty line.
    void EndLiveLine() {
        std::lock_guard lock(m_mutex);
        if (m_liveShown) {
            std::fputs("\r\033[K", m_io.err);
            m_liveShown = false;
        }
    }

private:
    void PrintLocked(const std::string& line) {
        if (m_liveShown) {
            std::fputs("\r\033[K", m_io.err);
            m_liveShown = false;
        }
        std::fprintf(m_io.err, "%s\n", line.c_str());
        std::fflush(m_io.err);
    }

    // Guards m_states, m_done, m_liveShown and the writes to the error stream.
    mutable std::mutex m_mutex;
    const std::vector<download::ListedVideo> m_rows;
    std::vector<std::optional<download::RowState>> m_states;
    const HeadlessIo& m_io;
    const bool m_quiet;
    const std::int64_t m_expectedBytes;
    const std::chrono::steady_clock::time_point m_started;
    std::atomic<std::int64_t> m_bytes{0};
    const int m_selected;
    int m_done = 0;
    bool m_liveShown = false;
};

void Say(const HeadlessIo& io, const std::string& text) {
    std::fprintf(io.err, "varnock: %s\n", TerminalText(text).c_str());
    std::fflush(io.err);
}

bool Interrupted(const HeadlessIo& io) {
    // Without an Interruption attached, nothing counts as interrupted.
    return io.interrupt != nullptr && io.interrupt->Raised();
}

// 128 and the signal that stopped the run.
int InterruptedStatus(const HeadlessIo& io) {
    const int signal = io.interrupt != nullptr ? io.interrupt->Signal() : 0;
    // SIGINT, signal 2, gives 130; with no Interruption or no recorded signal, kExitInterrupted is
    // returned.
    return signal > 0 ? 128 + signal : kExitInterrupted;
}

std::string TransportReason(http::TransportFailure failure) {
    switch (failure) {
        case http::TransportFailure::Dns:
            return "the host name does not resolve";
        case http::TransportFailure::Refused:
            return "the connection was refused";
        case http::TransportFailure::TimedOut:
            return "the connection timed out";
        case http::TransportFailure::Tls:
            return "the TLS certificate was not accepted";
        default:
            return "a network error";
    }
}

// Why a page was not listed, one line; "" when it was.
std::string CauseText(const siteapi::ListOutcome& outcome, const std::string& uid) {
    using siteapi::ListCause;
    const std::string status = "HTTP " + std::to_string(outcome.status);
    const std::string title = outcome.pageTitle.empty()
                                  ? std::string()
                                  : ", page title \"" + Utf8FromText(outcome.pageTitle) + "\"";
    switch (outcome.cause) {
        case ListCause::Listed:
            return {};
        case ListCause::CannotConnect:
            return "cannot connect to the site: " + TransportReason(outcome.transport);
        case ListCause::Refused:
            return "the site refuses to answer: " + status + title;
        case ListCause::UnknownUploader:
            return "uploader " + uid + " is unknown to the site";
        case ListCause::NoUploads:
            return "uploader " + uid + " has no uploads";
        case ListCause::Unreadable:
            // With no page title, the answer's first bytes are quoted through EscapedBytes
            // instead.
            return "the site's answer cannot be read: " + status +
                   (outcome.pageTitle.empty()
                        ? ", it begins \"" + EscapedBytes(outcome.firstBytes) + "\""
                        : title);
        case ListCause::Stopped:
            return "listing interrupted";
    }
    return {};
}

// Ends the listing's waits as soon as a signal arrives; the handler itself may not lock.
class ListingInterrupter {
public:
    ListingInterrupter(siteapi::VideoApi& api, const HeadlessIo& io) {
        if (io.interrupt == nullptr) {
            return;
        }
        // The thread blocks on the interruption's descriptor and its own wakeup. On a signal it
        // stops the listing and ends; otherwise the destructor's wakeup lets it see m_done and
        // leave.
        m_thread = std::thread([this, &api, &io] {
            while (!m_done.load()) {
                if (Interrupted(io)) {
                    api.StopListing();
                    return;
                }
                WaitReadable({io.interrupt->Fd(), m_wake.Fd()}, -1);
            }
        });
    }
    ~ListingInterrupter() {
        // m_done is set before the wakeup so that the woken thread leaves its loop; the join
        // ensures the thread no longer touches api or io once the interrupter is gone.
        m_done = true;
        m_wake.Notify();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    ListingInterrupter(const ListingInterrupter&) = delete;
    ListingInterrupter& operator=(const ListingInterrupter&) = delete;

private:
    // Declared before m_thread, so both exist before the thread that reads them starts.
    std::atomic<bool> m_done{false};
    Wakeup m_wake;
    std::thread m_thread;
};

// Prints tab-separated text to out: a header of every column title, then one line for each checked
// row only.
void PrintRows(std::FILE* out, const std::vector<ListCells>& rows,
               const std::vector<bool>& checked) {
    using download::kListColumns;
    for (int column = 0; column < kListColumns; ++column) {
        std::fprintf(out, "%s%c", download::kListColumnTitles[static_cast<std::size_t>(column)],
                     column + 1 < kListColumns ? '\t' : '\n');
    }
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (!checked[row]) {
            continue;
        }
        for (int column = 0; column < kListColumns; ++column) {
            std::string cell = Utf8FromText(rows[row][static_cast<std::size_t>(column)]);
            for (char& c : cell) {
                // Tabs and line breaks in a cell become spaces so that each row stays one line of
                // tab-separated fields.
                if (c == '\t' || c == '\n' || c == '\r') {
                    c = ' ';
                }
            }
            std::fprintf(out, "%s%c", TerminalText(cell).c_str(),
                         column + 1 < kListColumns ? '\t' : '\n');
        }
    }
    std::fflush(out);
}

// Lists the pages asked for, each video with what the list page gives; a video's part list and
// address are asked for only when it is downloaded. A page that fails clears complete; a first
// page that names no uploader, a site that cannot be had, or an interruption gives its exit
// status.
int ListPages(siteapi::VideoApi& api, const HeadlessOptions& options, const HeadlessIo& io,
              std::vector<siteapi::VideoEntry>& entries, std::string& author, bool& complete) {
    // complete starts true, and only page failures clear it.
    complete = true;
    // Lives for the whole listing so that a signal cuts its waits short.
    const ListingInterrupter interrupter(api, io);
    // The plan starts from what ArchiveAwarePlan makes of the data folder and this uploader, then
    // takes the page range, quality and new-only choice from the options.
    siteapi::ListingPlan plan = ArchiveAwarePlan(options.settings.dataDir, options.uid);
    plan.firstPage = options.firstPage;
    plan.lastPage = options.lastPage;
    plan.quality = options.quality;
    plan.newOnly = options.newOnly;
    siteapi::Listing listing = api.ListUploader(plan);
    siteapi::ListOutcome outcome = listing.first;
    // A listing stopped by the interrupter, or an interruption before anything was listed, ends
    // the uploader with the signal's status.
    if (outcome.cause == siteapi::ListCause::Stopped || (Interrupted(io) && listing.total <= 0)) {
        Say(io, CauseText({.cause = siteapi::ListCause::Stopped}, options.uid));
        return InterruptedStatus(io);
    }
    if (listing.total <= 0) {
        // A page the site could not answer says so even when no cause came with it.
        if (outcome.cause == siteapi::ListCause::Listed) {
            outcome.cause = siteapi::ListCause::NoUploads;
        }
        Say(io, CauseText(outcome, options.uid));
        // No uploads clears entries and reports success, which RunUploader treats as nothing to
        // do. An unknown uploader is a usage error; any other cause means the site could not be
        // reached or read.
        switch (outcome.cause) {
            case siteapi::ListCause::NoUploads:
                entries.clear();
                return kExitAllOnDisk;
            case siteapi::ListCause::UnknownUploader:
                return kExitBadUse;
            default:
                return kExitSiteUnavailable;
        }
    }
    // Pages were listed, but the listing was cut short: the partial list is not downloaded.
    if (listing.stopped || Interrupted(io)) {
        return InterruptedStatus(io);
    }
    author = listing.author;
    // Failures of later pages are reported one by one but do not stop the run; complete turns
    // false so that the final status shows them.
    for (const siteapi::PageFailure& failure : listing.failures) {
        Say(io, "page " + std::to_string(failure.page) +
                    " could not be listed: " + CauseText(failure.outcome, options.uid));
        complete = false;
    }
    entries = std::move(listing.entries);
    return kExitAllOnDisk;
}

// What one uploader's run came to, for its summary line.
struct UploaderSummary {
    // True once the uploader's pages were listed, even when nothing was on them.
    bool listed = false;
    std::string author;  // program text
    int videos = 0;      // listed
    int fresh = 0;       // listed and not on disk when listed
    int downloaded = 0;
    int failed = 0;
};

// One uploader, options.uid: lists its pages and downloads what is selected.
int RunUploader(const HeadlessOptions& options, siteapi::VideoApi& api, const HeadlessIo& io,
                UploaderSummary& summary) {
    // Log lines of the listing go to the error stream as well, before the rows exist.
    HeadlessWindow listingWindow({}, 0, io, options.quiet, 0);
    // Installed before the listing so that its log lines reach the error stream; Uninstall clears
    // the installed window on every return.
    windowport::InstallWindow(&listingWindow);
    struct Uninstall {
        ~Uninstall() { windowport::InstallWindow(nullptr); }
    } uninstall;

    std::vector<siteapi::VideoEntry> entries;
    std::string author;
    bool complete = true;
    // Any status but success, or a successful listing with nothing in it, ends this uploader here;
    // only the success case counts as listed.
    if (const int status = ListPages(api, options, io, entries, author, complete);
        status != kExitAllOnDisk || entries.empty()) {
        summary.listed = status == kExitAllOnDisk;
        return status;
    }
    // The folder VideoTargetPath gives for this author and UID with an empty name; ListRows is
    // given it along with the entries.
    const std::string folder =
        download::VideoTargetPath(options.settings.dataDir, author, options.uid, "").folder;
    const ClockStyle clock;
    std::vector<ListCells> rows = ListRows({}, entries, folder, clock, options.settings.allParts);
    summary.listed = true;
    summary.author = author;
    summary.videos = static_cast<int>(rows.size());
    for (const ListCells& row : rows) {
        // A row counts as fresh when its state column does not read as already downloaded.
        summary.fresh += row[download::kStateColumn] != TextFromUtf8("已下载") ? 1 : 0;
    }
    std::vector<bool> checked(rows.size());
    std::int64_t expectedBytes = 0;
    int selected = 0;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        using namespace download;
        checked[row] = RowPasses(options.rules,
                                 {rows[row][kLengthColumn], rows[row][kPlaysColumn],
                                  rows[row][kCreatedColumn], rows[row][kStateColumn]},
                                 clock);
        if (checked[row]) {
            ++selected;
            // atoll gives 0 for a size that is not a number, so such rows add nothing to the
            // expected total or the ETA.
            expectedBytes += std::atoll(entries[row].playInfo.size.c_str());
        }
    }
    if (options.dryRun) {
        // A full dry run also asks the site for the selected rows' addresses, under a new
        // interrupter, and rebuilds the rows from the updated entries before printing.
        if (options.dryRunFull) {
            std::vector<std::size_t> selectedRows;
            for (std::size_t row = 0; row < rows.size(); ++row) {
                if (checked[row]) {
                    selectedRows.push_back(row);
                }
            }
            const ListingInterrupter interrupter(api, io);
            api.ResolveEntries(entries, selectedRows, options.quality);
            if (Interrupted(io)) {
                return InterruptedStatus(io);
            }
            rows = ListRows({}, entries, folder, clock, options.settings.allParts);
        }
        PrintRows(io.out, rows, checked);
        // A dry run fails only if a page could not be listed.
        return complete ? kExitAllOnDisk : kExitSomeFailed;
    }

    std::vector<download::ListedVideo> listed;
    for (const siteapi::VideoEntry& entry : entries) {
        listed.push_back({entry.title, entry.bvid});
    }
    // From here on, log lines and row reports go to this window, which replaces the listing one.
    HeadlessWindow window(std::move(listed), selected, io, options.quiet, expectedBytes);
    windowport::InstallWindow(&window);
    if (!options.quiet) {
        Say(io, std::to_string(selected) + " of " + std::to_string(rows.size()) +
                    " listed videos selected");
    }

    concurrency::ThreadPool pool;
    concurrency::TaskQueue queue;
    // Threads that cannot start end this uploader with the some-failed status, not a usage error.
    if (!pool.Start(options.jobs, std::max(options.jobs, 5))) {
        Say(io, "the download threads could not be started");
        return kExitSomeFailed;
    }
    std::atomic<int> threadCount{options.jobs};
    std::atomic<bool> userRecordSaved{false};
    download::RunSettings settings;
    settings.window = &window;
    settings.pool = &pool;
    settings.queue = &queue;
    settings.threadCount = &threadCount;
    settings.userRecordSaved = &userRecordSaved;
    settings.dataDir = options.settings.dataDir;
    settings.uid = options.uid;
    settings.webOrigin = options.settings.site.webOrigin;
    settings.transport = options.settings.site.transport;
    // The run reports through these callbacks. Bytes feed the summary line, and row reports feed
    // the counts and printed lines. The end notifies ended, which wakes the wait loop below.
    settings.onBytes = [&window](std::int64_t bytes) { window.AddBytes(bytes); };
    settings.onRow = [&window](const download::RowReport& report) { window.RowReported(report); };
    const Wakeup ended;
    settings.onFinished = [&ended] { ended.Notify(); };
    ApplyRunChoices(settings, PacingOf(options.settings), ArchiveOf(options.settings));
    ApplySiteSources(settings, api, options.quality);
    settings.input.author = author;
    for (std::size_t row = 0; row < entries.size(); ++row) {
        const siteapi::VideoEntry& entry = entries[row];
        settings.videoMeta[entry.bvid] = MetaOf(entry);
        download::RunRow& runRow = settings.input.rows.emplace_back(RunRowOf(rows[row]));
        // The size the listing announced goes with the row; an address obtained time is passed on
        // only when the listing came with a URL.
        runRow.announcedSize = std::atoll(entry.playInfo.size.c_str());
        if (!entry.playInfo.url.empty()) {
            runRow.addressObtained = entry.playInfo.obtained;
        }
        // Every listed row is handed to the run, but only checked ones are wanted.
        runRow.wanted = checked[row];
    }

    bool interrupted = false;
    std::vector<std::string> writeFailures;
    {
        // The run lives in this block so that it is destroyed before the pool is stopped; its
        // write failures are copied out first.
        download::DownloadRun run(settings);
        if (!run.Start()) {
            Say(io, run.HeldElsewhere()
                        ? "another run holds " + run.Folder() + " (its lock file " +
                              std::string(download::kRunLockFileName) + "); nothing was started"
                        : "the download run could not be started");
            return kExitSomeFailed;
        }
        // Woken by the run's end or a signal; on a terminal also twice a second for the line.
        const int lineMs = io.liveLine ? 500 : -1;
        while (!run.IsFinished()) {
            if (Interrupted(io)) {
                interrupted = true;
                api.Pacer()->Cancel();
                // Running transfers end and leave their temporary files; nothing is renamed.
                run.Stop();
                break;
            }
            window.ShowLiveLine();
            // Without an Interruption, the end's descriptor is passed twice, so only the end or
            // the timer wakes the loop.
            WaitReadable({ended.Fd(), io.interrupt != nullptr ? io.interrupt->Fd() : ended.Fd()},
                         lineMs);
        }
        window.EndLiveLine();
        writeFailures = run.WriteFailures();
    }
    pool.Stop(0, 0);
    windowport::InstallWindow(nullptr);
    if (interrupted) {
        Say(io,
            "interrupted; finished files and records are whole, partial downloads stay "
            "as .part files for the next run");
        return InterruptedStatus(io);
    }

    int failed = 0;
    // Only checked rows count. One never reported, or whose last state is not on disk, is a
    // failure; AlreadyThere counts as on disk but not as downloaded.
    for (std::size_t row = 0; row < entries.size(); ++row) {
        if (!checked[row]) {
            continue;
        }
        const std::optional<download::RowState> state = window.StateOf(row);
        summary.downloaded += state == download::RowState::Done ? 1 : 0;
        if (!state || !OnDisk(*state)) {
            ++failed;
            Say(io, "failed: " + Utf8FromText(entries[row].title) + " (" +
                        Utf8FromText(entries[row].bvid) + ")");
        }
    }
    summary.failed = failed;
    for (const std::string& failure : writeFailures) {
        Say(io, "write failed: " + failure);
    }
    // Any failed row, unlisted page or write failure turns the status to some-failed.
    if (failed > 0 || !complete || !writeFailures.empty()) {
        return kExitSomeFailed;
    }
    return kExitAllOnDisk;
}

bool IsSignalStatus(int status) {
    // InterruptedStatus gives 128 plus the signal number, so anything above 128 is taken as a
    // signal.
    return status > 128;
}

std::string SummaryCounts(int videos, int fresh, int downloaded, int failed) {
    return std::to_string(videos) + " listed, " + std::to_string(fresh) + " new, " +
           std::to_string(downloaded) + " downloaded, " + std::to_string(failed) + " failed";
}

// The uploaders of this run: every --uid as given, then those of config.ini not named yet.
std::vector<std::string> Uploaders(const HeadlessOptions& options, const HeadlessIo& io,
                                   int& status) {
    std::vector<std::string> uids = options.uids;
    // Without --all-known, the list is just the --uid values.
    if (!options.allKnown) {
        return uids;
    }
    for (const download::UserRecord& record : download::LoadUserRecords(options.settings.dataDir)) {
        // A section name may have been edited into anything.
        const std::optional<std::string> uid = ParseUid(record.uid);
        if (!uid) {
            Say(io, download::UserRecordFile(options.settings.dataDir) + ": [" +
                        Utf8FromText(record.uid) + "] is not a UID; left out");
            // A bad section raises the overall status to at least a usage error, but the other
            // uploaders still run.
            status = WorstExitStatus({status, kExitBadUse});
            continue;
        }
        if (std::find(uids.begin(), uids.end(), *uid) == uids.end()) {
            uids.push_back(*uid);
        }
    }
    return uids;
}

}  // namespace

// Folds statuses by taking the largest, but a signal status is returned as soon as it is met: {1,
// 130, 2} gives 130 whatever follows.
int WorstExitStatus(const std::vector<int>& statuses) {
    int worst = kExitAllOnDisk;
    for (const int status : statuses) {
        // A signal ended everything: nothing after it counts.
        if (IsSignalStatus(status)) {
            return status;
        }
        worst = std::max(worst, status);
    }
    return worst;
}

int RunHeadless(const std::vector<std::string>& arguments, const std::string& runDir,
                const HeadlessIo& io) {
    HeadlessOptions options;
    if (std::string error = ReadHeadlessOptions(arguments, runDir, options); !error.empty()) {
        Say(io, error);
        return kExitBadUse;
    }
    int worst = kExitAllOnDisk;
    // Gathering the uploaders can already worsen the status, when config.ini holds an unusable
    // section.
    const std::vector<std::string> uids = Uploaders(options, io, worst);
    // One uploader named on the command line prints as it always did; more, or the known ones,
    // add a line for each and the total.
    const bool several = options.allKnown || uids.size() > 1;
    // Reached only with --all-known, when neither --uid nor the file named an uploader; the status
    // may already carry a usage error.
    if (uids.empty()) {
        Say(io, "no uploaders in " + download::UserRecordFile(options.settings.dataDir));
        return worst;
    }
    // One client for all: the site's pace and cool-down hold across uploaders.
    siteapi::VideoApi api(options.settings.site);

    UploaderSummary total;
    for (const std::string& uid : uids) {
        // A signal between uploaders stops the run before the next one starts.
        if (Interrupted(io)) {
            return InterruptedStatus(io);
        }
        // options is local to this call, so setting uid per uploader changes nothing outside it.
        options.uid = uid;
        UploaderSummary summary;
        const int status = RunUploader(options, api, io, summary);
        if (IsSignalStatus(status)) {
            return status;
        }
        worst = WorstExitStatus({worst, status});
        // The last-run record, holding the time in seconds and the fresh count, is written for
        // each uploader that was listed, failed downloads included, and never in a dry run.
        if (summary.listed && !options.dryRun) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            download::WriteLastRun(
                options.settings.dataDir, uid,
                {std::chrono::duration_cast<std::chrono::seconds>(now).count(), summary.fresh});
        }
        // A single --uid returns its own status, with no summary lines.
        if (!several) {
            return status;
        }
        total.videos += summary.videos;
        total.fresh += summary.fresh;
        total.downloaded += summary.downloaded;
        total.failed += summary.failed;
        const std::string name =
            summary.author.empty() ? std::string() : " (" + Utf8FromText(summary.author) + ")";
        Say(io, "uploader " + uid + name + ": " +
                    (summary.listed ? SummaryCounts(summary.videos, summary.fresh,
                                                    summary.downloaded, summary.failed)
                                    : std::string("not listed")) +
                    "; status " + std::to_string(status));
    }
    Say(io, "total: " + std::to_string(uids.size()) + " uploaders, " +
                SummaryCounts(total.videos, total.fresh, total.downloaded, total.failed) +
                "; status " + std::to_string(worst));
    return worst;
}

namespace {

// Set before any handler is installed, so the handler always finds it.
Interruption* g_interruption = nullptr;

// Runs in signal context, so it only calls Raise.
void OnInterrupt(int signal) {
    g_interruption->Raise(signal);
}

}  // namespace

int RunHeadlessMain(int argc, char** argv, const std::string& runDir) {
    // Static so that it stays valid for the handlers, which stay installed after this function
    // returns.
    static Interruption interruption;
    g_interruption = &interruption;
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    HeadlessIo io;
    // The overwriting summary line is used only when the error stream is a terminal.
    io.liveLine = isatty(STDERR_FILENO) == 1;
    io.interrupt = &interruption;
    const int status = RunHeadless(std::vector<std::string>(argv + 1, argv + argc), runDir, io);
    return status;
}

}  // namespace varnock::app::headless

#include "app/headless/HeadlessRun.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/headless/HeadlessOptions.h"
#include "app/logic/Browser.h"
#include "app/logic/Files.h"
#include "app/logic/Filters.h"
#include "app/logic/FreshAddress.h"
#include "app/logic/NumberText.h"
#include "app/logic/TimeText.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "datautil/Encoding.h"
#include "datautil/JsonDocument.h"
#include "download/Archive.h"
#include "download/DownloadRun.h"
#include "download/TargetNames.h"
#include "download/TargetPath.h"
#include "http/TransportSettings.h"
#include "siteapi/RequestPacer.h"
#include "siteapi/VideoApi.h"
#include "windowport/WindowPort.h"

namespace varnock::app::headless {

namespace {

using datautil::TextFromUtf8;
using datautil::Utf8FromText;

constexpr int kColumns = 10;
constexpr int kPageSize = 30;
constexpr int kStateColumn = 8;
// The list's column titles, as the window shows them.
constexpr const char* kColumnTitles[kColumns] = {"ID",   "标题", "时长",   "播放量", "发布时间",
                                                 "bvid", "cid",  "清晰度", "状态",   "下载地址"};

using Cells = std::vector<std::string>;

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

// The window as the engine sees it, kept in memory: rows and marks in a vector, control texts
// in a map, log lines to the error stream. Finished rows are reported to the progress printer.
//
// Threading: any thread; one lock around everything, and nothing waits on another thread.
class HeadlessWindow : public windowport::WindowPort {
public:
    HeadlessWindow(std::vector<Cells> rows, std::vector<bool> checked, const HeadlessIo& io,
                   bool quiet, std::int64_t expectedBytes)
        : m_rows(std::move(rows)),
          m_checked(std::move(checked)),
          m_io(io),
          m_quiet(quiet),
          m_expectedBytes(expectedBytes),
          m_started(std::chrono::steady_clock::now()) {
        for (const bool on : m_checked) {
            m_selected += on ? 1 : 0;
        }
        m_finished.assign(m_rows.size(), false);
    }

    void AppendLog(std::string_view text) override {
        std::string line = Utf8FromText(text);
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
            PrintLocked(TerminalText(std::string_view(line).substr(begin, end - begin)));
            if (end == std::string::npos) {
                break;
            }
            begin = end + 2;
        }
    }
    // The listing's outcome says what the answer was; a terminal has no clipboard.
    void SetClipboardText(std::string_view) override {}
    int RowCount() override {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_rows.size());
    }
    std::string CellText(int row, int column) override {
        std::lock_guard lock(m_mutex);
        return InRange(row, column)
                   ? m_rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)]
                   : std::string();
    }
    void SetCellText(int row, int column, std::string_view text) override {
        std::lock_guard lock(m_mutex);
        if (!InRange(row, column)) {
            return;
        }
        const auto r = static_cast<std::size_t>(row);
        m_rows[r][static_cast<std::size_t>(column)] = text;
        if (column != kStateColumn) {
            return;
        }
        const bool done = text == TextFromUtf8("完成") || text == TextFromUtf8("已下载");
        if (done && !m_finished[r]) {
            m_finished[r] = true;
            ++m_done;
        }
        if ((done || text == "fail") && !m_quiet) {
            PrintLocked("[" + std::to_string(m_done) + "/" + std::to_string(m_selected) + "] " +
                        TerminalText(Utf8FromText(text)) + "  " +
                        TerminalText(Utf8FromText(m_rows[r][1])) + "  (" +
                        TerminalText(Utf8FromText(m_rows[r][5])) + ")");
        }
    }
    bool IsRowChecked(int row) override {
        std::lock_guard lock(m_mutex);
        return InRange(row, 0) && m_checked[static_cast<std::size_t>(row)];
    }
    void SetRowChecked(int row, bool checked) override {
        std::lock_guard lock(m_mutex);
        for (std::size_t r = 0; r < m_checked.size(); ++r) {
            if (row < 0 || static_cast<std::size_t>(row) == r) {
                m_checked[r] = checked;
            }
        }
    }
    void SetControlEnabled(std::string_view, bool) override {}
    std::string ControlText(std::string_view control) override {
        std::lock_guard lock(m_mutex);
        const auto found = m_controls.find(control);
        return found == m_controls.end() ? std::string() : found->second;
    }
    void SetControlText(std::string_view control, std::string_view text) override {
        std::lock_guard lock(m_mutex);
        m_controls[std::string(control)] = text;
    }
    void PumpMessages() override {}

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
        const double rate = seconds > 0 ? bytes / seconds : 0;
        std::string eta = "--:--";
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
        std::fprintf(m_io.err, "\r\033[K%s", line);
        std::fflush(m_io.err);
        m_liveShown = true;
    }
    void EndLiveLine() {
        std::lock_guard lock(m_mutex);
        if (m_liveShown) {
            std::fputs("\r\033[K", m_io.err);
            m_liveShown = false;
        }
    }

    std::vector<Cells> Rows() {
        std::lock_guard lock(m_mutex);
        return m_rows;
    }

private:
    bool InRange(int row, int column) const {
        return row >= 0 && static_cast<std::size_t>(row) < m_rows.size() && column >= 0 &&
               column < kColumns;
    }
    void PrintLocked(const std::string& line) {
        if (m_liveShown) {
            std::fputs("\r\033[K", m_io.err);
            m_liveShown = false;
        }
        std::fprintf(m_io.err, "%s\n", line.c_str());
        std::fflush(m_io.err);
    }

    mutable std::mutex m_mutex;
    std::vector<Cells> m_rows;
    std::vector<bool> m_checked;
    std::vector<bool> m_finished;
    std::map<std::string, std::string, std::less<>> m_controls;
    const HeadlessIo& m_io;
    const bool m_quiet;
    const std::int64_t m_expectedBytes;
    const std::chrono::steady_clock::time_point m_started;
    std::atomic<std::int64_t> m_bytes{0};
    int m_selected = 0;
    int m_done = 0;
    bool m_liveShown = false;
};

void Say(const HeadlessIo& io, const std::string& text) {
    std::fprintf(io.err, "varnock: %s\n", TerminalText(text).c_str());
    std::fflush(io.err);
}

bool Interrupted(const HeadlessIo& io) {
    return io.interrupt != nullptr && io.interrupt->load();
}

// 128 and the signal that stopped the run.
int InterruptedStatus(const HeadlessIo& io) {
    const int signal = io.signal != nullptr ? io.signal->load() : 0;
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
        m_thread = std::thread([this, &api, &io] {
            std::unique_lock lock(m_mutex);
            while (!m_done) {
                if (Interrupted(io)) {
                    api.StopListing();
                    return;
                }
                m_wake.wait_for(lock, std::chrono::milliseconds(20));
            }
        });
    }
    ~ListingInterrupter() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    ListingInterrupter(const ListingInterrupter&) = delete;
    ListingInterrupter& operator=(const ListingInterrupter&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

// Rows as the window fills them: the file names over the whole list in order, consulting the
// uploader's archive, and "已下载" where the named file is there.
std::vector<Cells> MakeRows(const std::vector<siteapi::VideoEntry>& entries,
                            const std::string& folder) {
    std::vector<download::ListedVideo> listed;
    for (const siteapi::VideoEntry& entry : entries) {
        listed.push_back({entry.title, entry.bvid});
    }
    const std::vector<std::string> names =
        download::VideoFileNames(listed, download::ArchivedFilesPresent(folder));
    // A file the archive records at another size was cut short: it is not downloaded.
    const download::LastEntries archived = download::LastArchiveEntries(folder);
    const ClockStyle clock;
    std::vector<Cells> rows;
    for (std::size_t row = 0; row < entries.size(); ++row) {
        const siteapi::VideoEntry& entry = entries[row];
        Cells cells(kColumns);
        cells[0] = std::to_string(row + 1);
        cells[1] = entry.title;
        cells[2] = entry.length;
        cells[3] = PlayCountText(entry.play);
        cells[4] = TimestampToText(entry.created, clock);
        cells[5] = entry.bvid;
        cells[6] = entry.cid;
        cells[7] = QualityLabel(entry.playInfo.quality);
        if (download::IsWholeOnDisk(archived, Utf8FromText(entry.bvid), folder, names[row])) {
            cells[kStateColumn] = TextFromUtf8("已下载");
        }
        cells[9] = entry.playInfo.url;
        rows.push_back(std::move(cells));
    }
    return rows;
}

void PrintRows(std::FILE* out, const std::vector<Cells>& rows, const std::vector<bool>& checked) {
    for (int column = 0; column < kColumns; ++column) {
        std::fprintf(out, "%s%c", kColumnTitles[column], column + 1 < kColumns ? '\t' : '\n');
    }
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (!checked[row]) {
            continue;
        }
        for (int column = 0; column < kColumns; ++column) {
            std::string cell = Utf8FromText(rows[row][static_cast<std::size_t>(column)]);
            for (char& c : cell) {
                if (c == '\t' || c == '\n' || c == '\r') {
                    c = ' ';
                }
            }
            std::fprintf(out, "%s%c", TerminalText(cell).c_str(),
                         column + 1 < kColumns ? '\t' : '\n');
        }
    }
    std::fflush(out);
}

// Lists the pages asked for. A page that fails clears complete; a first page that names no
// uploader, a site that cannot be had, or an interruption gives its exit status.
int ListPages(siteapi::VideoApi& api, const HeadlessOptions& options, const HeadlessIo& io,
              std::vector<siteapi::VideoEntry>& entries, std::string& author, bool& complete) {
    complete = true;
    const ListingInterrupter interrupter(api, io);
    std::vector<siteapi::VideoEntry> page;
    siteapi::ListOutcome outcome;
    const int total =
        api.FetchVideoPage(options.uid, options.firstPage, options.quality, page, author, &outcome);
    if (outcome.cause == siteapi::ListCause::Stopped || Interrupted(io)) {
        Say(io, CauseText({.cause = siteapi::ListCause::Stopped}, options.uid));
        return InterruptedStatus(io);
    }
    if (total <= 0) {
        // A page the site could not answer says so even when no cause came with it.
        if (outcome.cause == siteapi::ListCause::Listed) {
            outcome.cause = siteapi::ListCause::NoUploads;
        }
        Say(io, CauseText(outcome, options.uid));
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
    entries = std::move(page);
    const int pageCount = total / kPageSize + 1;
    const int last = options.lastPage == 0 ? pageCount : std::min(options.lastPage, pageCount);
    for (int number = options.firstPage + 1; number <= last; ++number) {
        if (Interrupted(io)) {
            return InterruptedStatus(io);
        }
        page.clear();
        std::string ignored;
        if (api.FetchVideoPage(options.uid, number, options.quality, page, ignored, &outcome) <=
            0) {
            if (outcome.cause == siteapi::ListCause::Stopped || Interrupted(io)) {
                return InterruptedStatus(io);
            }
            Say(io, "page " + std::to_string(number) +
                        " could not be listed: " + CauseText(outcome, options.uid));
            complete = false;
            continue;
        }
        entries.insert(entries.end(), page.begin(), page.end());
    }
    return Interrupted(io) ? InterruptedStatus(io) : kExitAllOnDisk;
}

}  // namespace

int RunHeadless(const std::vector<std::string>& arguments, const std::string& runDir,
                const HeadlessIo& io) {
    HeadlessOptions options;
    if (std::string error = ReadHeadlessOptions(arguments, runDir, options); !error.empty()) {
        Say(io, error);
        return kExitBadUse;
    }
    http::InstallTransportSettings(options.settings.site.transport);
    siteapi::VideoApi api(options.settings.site);

    // Log lines of the listing go to the error stream as well, before the rows exist.
    HeadlessWindow listingWindow({}, {}, io, options.quiet, 0);
    windowport::InstallWindow(&listingWindow);
    struct Uninstall {
        ~Uninstall() { windowport::InstallWindow(nullptr); }
    } uninstall;

    std::vector<siteapi::VideoEntry> entries;
    std::string author;
    bool complete = true;
    if (const int status = ListPages(api, options, io, entries, author, complete);
        status != kExitAllOnDisk || entries.empty()) {
        return status;
    }
    const std::string folder =
        download::VideoTargetPath(options.settings.dataDir, author, options.uid, "").folder;
    const std::vector<Cells> rows = MakeRows(entries, folder);
    std::vector<bool> checked(rows.size());
    std::int64_t expectedBytes = 0;
    int selected = 0;
    const ClockStyle clock;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        checked[row] = RowPasses(options.rules,
                                 {rows[row][2], rows[row][3], rows[row][4], rows[row][8]}, clock);
        if (checked[row]) {
            ++selected;
            expectedBytes += std::atoll(entries[row].playInfo.size.c_str());
        }
    }
    if (options.dryRun) {
        PrintRows(io.out, rows, checked);
        return complete ? kExitAllOnDisk : kExitSomeFailed;
    }

    HeadlessWindow window(rows, checked, io, options.quiet, expectedBytes);
    window.SetControlText(TextFromUtf8("透明标签_作者"), author);
    windowport::InstallWindow(&window);
    if (!options.quiet) {
        Say(io, std::to_string(selected) + " of " + std::to_string(rows.size()) +
                    " listed videos selected");
    }

    concurrency::ThreadPool pool;
    concurrency::TaskQueue queue;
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
    settings.stallSeconds = options.settings.stallSeconds;
    settings.onBytes = [&window](std::int64_t bytes) { window.AddBytes(bytes); };
    settings.pacer = api.Pacer();
    settings.minSpeedBps = options.settings.minSpeedBps;
    settings.minSpeedWindowSeconds = options.settings.minSpeedWindowSeconds;
    for (const siteapi::VideoEntry& entry : entries) {
        settings.announcedSizes[entry.bvid] = std::atoll(entry.playInfo.size.c_str());
        if (!entry.playInfo.url.empty()) {
            settings.addressObtained[entry.bvid] = entry.playInfo.obtained;
        }
    }
    settings.addressMaxAge = std::chrono::seconds(options.settings.addressMaxAgeS);
    settings.fetchAddress = FreshAddressSource(api, options.quality);

    bool interrupted = false;
    std::vector<std::string> writeFailures;
    {
        download::DownloadRun run(settings);
        if (!run.Start()) {
            Say(io, run.HeldElsewhere()
                        ? "another run holds " + run.Folder() + " (its lock file " +
                              std::string(download::kRunLockFileName) + "); nothing was started"
                        : "the download run could not be started");
            return kExitSomeFailed;
        }
        auto nextLine = std::chrono::steady_clock::now();
        while (!run.IsFinished()) {
            if (Interrupted(io)) {
                interrupted = true;
                api.Pacer()->Cancel();
                // Running transfers end and leave their temporary files; nothing is renamed.
                run.Stop();
                break;
            }
            if (std::chrono::steady_clock::now() >= nextLine) {
                window.ShowLiveLine();
                nextLine += std::chrono::milliseconds(500);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    const std::vector<Cells> after = window.Rows();
    for (std::size_t row = 0; row < after.size(); ++row) {
        const std::string& state = after[row][kStateColumn];
        if (checked[row] && state != TextFromUtf8("完成") && state != TextFromUtf8("已下载")) {
            ++failed;
            Say(io, "failed: " + Utf8FromText(after[row][1]) + " (" + Utf8FromText(after[row][5]) +
                        ")");
        }
    }
    for (const std::string& failure : writeFailures) {
        Say(io, "write failed: " + failure);
    }
    if (failed > 0 || !complete || !writeFailures.empty()) {
        return kExitSomeFailed;
    }
    return kExitAllOnDisk;
}

namespace {

std::atomic<bool> g_interrupt{false};
std::atomic<int> g_signal{0};

void OnInterrupt(int signal) {
    // The first signal names the status; a second one changes nothing.
    int none = 0;
    g_signal.compare_exchange_strong(none, signal);
    g_interrupt.store(true);
}

}  // namespace

int RunHeadlessMain(int argc, char** argv, const std::string& runDir) {
    static_assert(std::atomic<bool>::is_always_lock_free);
    static_assert(std::atomic<int>::is_always_lock_free);
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    HeadlessIo io;
    io.liveLine = isatty(STDERR_FILENO) == 1;
    io.interrupt = &g_interrupt;
    io.signal = &g_signal;
    const int status = RunHeadless(std::vector<std::string>(argv + 1, argv + argc), runDir, io);
    return status;
}

}  // namespace varnock::app::headless

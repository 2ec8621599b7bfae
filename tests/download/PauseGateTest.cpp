/*
 * Tests PauseGate's states and its waiting, then drives a whole DownloadRun against the local demo
 * site. The video rate is slowed so that a pause or cancel lands mid-transfer. The typed fixture
 * runs each run test with PumpingWindow and with QueuedWindow. SetUp fetches the demo user's video
 * list, fills one window row per video, checks the first kChecked rows, and fills RunSettings with
 * the pool, queue, progress and a snapshot of the list. The tests judge a run by the state column,
 * files on disk, the Range headers the site received, the log lines and the totals in RunProgress.
 */
#include "download/PauseGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ListSnapshot.h"
#include "PumpingWindow.h"
#include "QueuedWindow.h"
#include "TempFolder.h"
#include "TestFiles.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "datautil/Encoding.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "download/DownloadRun.h"
#include "download/RunProgress.h"
#include "download/TargetNames.h"
#include "siteapi/VideoApi.h"

namespace varnock::download {
namespace {

using namespace std::chrono_literals;
using State = PauseGate::State;
using demosite::FaultKind;
using demosite::RequestKind;
using testsupport::ReadFile;

// Cancelled is final: no later pause or resume leaves it ("cr", "cpr"). A second pause changes
// nothing, and resuming an open gate leaves it open ("rp").
TEST(PauseGateTest, StateAfterEachSequence) {
    struct Case {
        const char* steps;  // p = pause, r = resume, c = cancel
        State state;
    };
    const Case cases[] = {
        {"", State::Open},        {"p", State::Paused},     {"pr", State::Open},
        {"pp", State::Paused},    {"rp", State::Paused},    {"c", State::Cancelled},
        {"pc", State::Cancelled}, {"cr", State::Cancelled}, {"cpr", State::Cancelled},
        {"prp", State::Paused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        PauseGate gate;
        for (const char step : std::string(c.steps)) {
            if (step == 'p') {
                gate.Pause();
            } else if (step == 'r') {
                gate.Resume();
            } else {
                gate.Cancel();
            }
        }
        EXPECT_EQ(gate.Current(), c.state);
        // A transfer is told to stop whenever the gate is not open.
        EXPECT_EQ(gate.Halted()->load(), c.state != State::Open);
        // Halted() exposes an atomic flag that is true in both Paused and Cancelled.
        EXPECT_EQ(gate.IsPaused(), c.state == State::Paused);
        EXPECT_EQ(gate.IsCancelled(), c.state == State::Cancelled);
    }
}

TEST(PauseGateTest, AnOpenGateDoesNotWait) {
    PauseGate gate;
    const auto begin = std::chrono::steady_clock::now();
    // An open gate returns Open at once, far inside the 10 s timeout.
    EXPECT_EQ(gate.WaitWhilePaused(10s), State::Open);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST(PauseGateTest, APausedGateHoldsUntilTheTimeoutRunsOut) {
    PauseGate gate;
    gate.Pause();
    const auto begin = std::chrono::steady_clock::now();
    // When the timeout runs out the call returns Paused, having waited at least the full 100 ms.
    EXPECT_EQ(gate.WaitWhilePaused(100ms), State::Paused);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);
}

TEST(PauseGateTest, WaitersAreReleasedByResumeAndByCancel) {
    struct Case {
        const char* name;
        bool cancel;
        State released;
    };
    const Case cases[] = {{"resume", false, State::Open}, {"cancel", true, State::Cancelled}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PauseGate gate;
        gate.Pause();
        std::future<State> first =
            std::async(std::launch::async, [&gate] { return gate.WaitWhilePaused(30s); });
        std::future<State> second =
            std::async(std::launch::async, [&gate] { return gate.WaitWhilePaused(30s); });
        // Both are still held a while later.
        EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
        const auto begin = std::chrono::steady_clock::now();
        c.cancel ? gate.Cancel() : gate.Resume();
        // Each waiter returns the state that released it: Open after Resume, Cancelled after
        // Cancel.
        EXPECT_EQ(first.get(), c.released);
        EXPECT_EQ(second.get(), c.released);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    }
}

// A run against the demo site's videos, slowed down so that a pause or a cancel lands in the
// middle of every transfer. Window: the blocking window, or the queued one of the program.
template <typename Window>
class PausedRunTest : public testing::Test {
protected:
    // Rows checked for download. With m_threadCount at 3, three run at once and the fourth waits
    // for a free place.
    static constexpr int kChecked = 4;

    void SetUp() override {
        ASSERT_TRUE(m_site.Start());
        windowport::InstallWindow(&m_window);
        siteapi::SiteSettings site = demosite::SiteSettingsFor(m_site);
        siteapi::VideoApi api(site);
        std::string author;
        // Fetches page 1 of the demo user's videos into m_entries and the author's name, and
        // requires a result above zero.
        ASSERT_GT(api.FetchVideoPage(std::to_string(demosite::kUid45), 1, 64, m_entries, author),
                  0);
        for (const siteapi::VideoEntry& entry : m_entries) {
            const int row = m_window.RowCount();
            // Column 8, the state column read by State(), starts empty.
            m_window.AddRow({std::to_string(row + 1), entry.title, entry.length, entry.play,
                             entry.created, entry.bvid, entry.cid, entry.playInfo.quality, "",
                             entry.playInfo.url});
        }
        // The smallest complete video among the checked rows sets the slowed rate.
        std::int64_t smallest = INT64_MAX;
        for (int row = 0; row < kChecked; ++row) {
            m_window.SetRowChecked(row, true);
            smallest = std::min<std::int64_t>(smallest, ExpectedBytes(row).size());
        }
        // About six seconds a video.
        m_site.SetFault(RequestKind::Video,
                        {.kind = FaultKind::SlowRate, .bytesPerSecond = smallest / 6 + 1});
        // The pool must start before the run can hand it work.
        ASSERT_TRUE(m_pool.Start(20, 20));
        m_settings.window = &m_window;
        m_settings.pool = &m_pool;
        m_settings.queue = &m_queue;
        m_settings.threadCount = &m_threadCount;
        m_settings.userRecordSaved = &m_userRecordSaved;
        m_settings.dataDir = m_folder.Path() + "/data/";
        m_settings.uid = std::to_string(demosite::kUid45);
        m_settings.webOrigin = m_site.WebOrigin();
        m_settings.transport = site.transport;
        // A short retry pause and no post pause keep the test quick.
        m_settings.retryPause = std::chrono::milliseconds(20);
        m_settings.postPause = std::chrono::milliseconds(0);
        m_settings.progress = &m_progress;
        // The run works from this snapshot of the window rows and the author.
        m_settings.input = testsupport::ListSnapshot(m_window, author);
        // Reset takes the row count and the number selected (kChecked).
        m_progress.Reset(m_window.RowCount(), kChecked);
    }
    void TearDown() override { windowport::InstallWindow(nullptr); }

    // Returns every byte of the entry's video at its listed quality, from 0 to its size; a
    // finished file must equal this.
    std::string ExpectedBytes(int row) const {
        const siteapi::VideoEntry& entry = m_entries[static_cast<std::size_t>(row)];
        const demosite::Video& video = *m_site.catalog().FindVideo(entry.bvid);
        const int quality = std::stoi(entry.playInfo.quality);
        return demosite::VideoBytes(video, quality, 0, video.SizeOf(quality));
    }
    // Where the run saves the row's video: names are made from the whole list.
    std::string FileOf(const DownloadRun& run, int row) const {
        std::vector<ListedVideo> rows;
        for (const siteapi::VideoEntry& entry : m_entries) {
            rows.push_back({entry.title, entry.bvid});
        }
        return run.Folder() + VideoFileNames(rows)[static_cast<std::size_t>(row)];
    }
    static std::int64_t SizeOf(const std::string& path) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        // Returns -1 when the file does not exist, which the cancel test uses to prove no final
        // file was made.
        return error ? -1 : static_cast<std::int64_t>(size);
    }
    int VideoRequests() const {
        const auto requests = m_site.Requests();
        return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
            return r.kind == RequestKind::Video;
        }));
    }
    // The Range header of each request for the row's video, in order.
    std::vector<std::string> RangesOf(int row) const {
        std::vector<std::string> ranges;
        for (const auto& request : m_site.Requests()) {
            // A request belongs to a row when its path contains the row's bvid.
            if (request.kind == RequestKind::Video &&
                request.Path().find(m_entries[static_cast<std::size_t>(row)].bvid) !=
                    std::string::npos) {
                ranges.push_back(request.Header("Range"));
            }
        }
        return ranges;
    }
    bool LogHas(const char* utf8) const {
        for (const std::string& line : m_window.LogLines()) {
            // Log lines are in the window's text encoding, so the UTF-8 search text is converted
            // first.
            if (line.find(datautil::TextFromUtf8(utf8)) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Returns column 8, the state text the run writes for the row.
    std::string State(int row) { return m_window.CellText(row, 8); }

    // Waits until the first rows have some bytes on disk.
    void WaitForBytes() {
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls every 10 ms for up to 20 s until rows 0 and 2 each have at least 1000 bytes; only
        // row 2 is asserted afterwards.
        while (std::chrono::steady_clock::now() < due &&
               (m_progress.Row(0).done < 1000 || m_progress.Row(2).done < 1000)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(m_progress.Row(2).done, 1000);
    }
    void WaitForEnd(DownloadRun& run) {
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 10 ms for up to 60 s, then fails the test if the run is still going.
        while (!run.IsFinished() && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(run.IsFinished());
    }

    demosite::DemoSite m_site;
    testsupport::TempFolder m_folder;
    Window m_window;
    std::vector<siteapi::VideoEntry> m_entries;
    concurrency::ThreadPool m_pool;
    concurrency::TaskQueue m_queue;
    // At most three transfers run at once.
    std::atomic<int> m_threadCount{3};
    std::atomic<bool> m_userRecordSaved{false};
    RunProgress m_progress;
    RunSettings m_settings;
};

struct WindowName {
    // Names the typed tests "Blocking" and "Queued" in the output.
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, testsupport::QueuedWindow> ? "Queued" : "Blocking";
    }
};
using Windows = testing::Types<testsupport::PumpingWindow, testsupport::QueuedWindow>;
// Every TYPED_TEST below runs once with each window type.
TYPED_TEST_SUITE(PausedRunTest, Windows, WindowName);

TYPED_TEST(PausedRunTest, APauseHoldsEveryRowAndResumingLosesNoByte) {
    DownloadRun run(this->m_settings);
    testsupport::WindowThread windowThread(this->m_window);
    windowThread.Run("start", [&] { ASSERT_TRUE(run.Start()); });
    this->WaitForBytes();
    run.Pause();
    EXPECT_TRUE(run.IsPaused());
    // The transfers close within about a second; then nothing moves, however long the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Two samples taken 1.5 s apart must show the same byte total and the same count of video
    // requests.
    const std::int64_t bytes = this->m_progress.Sample(0).bytes;
    const int requests = this->VideoRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(this->m_progress.Sample(1).bytes, bytes);
    EXPECT_EQ(this->VideoRequests(), requests);
    for (int row = 0; row < 3; ++row) {
        // Paused rows keep showing the running state; a pause does not reset them.
        EXPECT_EQ(this->State(row), datautil::TextFromUtf8("下载中")) << row;
    }
    // The fourth row waits for a free place and is not started while paused.
    EXPECT_EQ(this->State(3), "");
    // The fourth row was never started, so its state cell is still empty.
    EXPECT_FALSE(run.IsFinished());

    // Full speed from here on, so that the test does not wait out the slow site.
    this->m_site.ClearFaults();
    // Resuming after faults are cleared lets the rows finish at full speed.
    run.Resume();
    this->WaitForEnd(run);
    // What the run queued for the window lands before the log is read.
    windowThread.Run("settle", [] {});
    // The settle pump has run, so every queued window update is now applied.
    for (int row = 0; row < this->kChecked; ++row) {
        EXPECT_EQ(this->State(row), datautil::TextFromUtf8("完成")) << row;
        EXPECT_TRUE(ReadFile(this->FileOf(run, row)) == this->ExpectedBytes(row)) << row;
    }
    // The paused rows went on from where they stopped, and the pause cost no attempt.
    for (int row = 0; row < 3; ++row) {
        const std::vector<std::string> ranges = this->RangesOf(row);
        // Each started row made exactly two requests: the first without a Range, and the resume
        // from a non-zero offset. So the pause neither restarted the file nor cost an extra
        // attempt.
        ASSERT_EQ(ranges.size(), 2u) << row;
        EXPECT_EQ(ranges[0], "");
        EXPECT_TRUE(ranges[1].starts_with("bytes=") && ranges[1] != "bytes=0-") << ranges[1];
    }
    // Nothing the run queued is left unprocessed.
    EXPECT_EQ(this->m_queue.Count(), 0);
    EXPECT_FALSE(this->LogHas("下载失败"));
    EXPECT_TRUE(this->LogHas("下载完成"));
    // Totals count all four rows done and none failed.
    const RunTotals totals = this->m_progress.Sample(2);
    EXPECT_EQ(totals.done, this->kChecked);
    EXPECT_EQ(totals.failed, 0);
}

TYPED_TEST(PausedRunTest, ACancelKeepsTheTemporaryFilesForTheNextRun) {
    {
        DownloadRun run(this->m_settings);
        testsupport::WindowThread windowThread(this->m_window);
        windowThread.Run("start", [&] { ASSERT_TRUE(run.Start()); });
        this->WaitForBytes();
        // A cancel also ends a paused run.
        run.Pause();
        // Pause then Cancel: a cancel also ends a paused run.
        run.Cancel();
        this->WaitForEnd(run);
        windowThread.Run("settle", [] {});
        for (int row = 0; row < this->kChecked; ++row) {
            // After a cancel, state cells are cleared back to empty and no final file exists. The
            // three started rows keep a ".part" file with bytes in it.
            EXPECT_EQ(this->State(row), "") << row;
            EXPECT_EQ(this->SizeOf(this->FileOf(run, row)), -1) << row;
        }
        for (int row = 0; row < 3; ++row) {
            EXPECT_GT(this->SizeOf(this->FileOf(run, row) + ".part"), 0) << row;
        }
        EXPECT_EQ(this->m_queue.Count(), 0);
        EXPECT_TRUE(this->LogHas("下载已取消"));
        EXPECT_FALSE(this->LogHas("下载完成"));
        EXPECT_FALSE(this->LogHas("下载失败"));
        const RunTotals totals = this->m_progress.Sample(0);
        // Dropped rows count as neither running, done nor failed.
        EXPECT_EQ(totals.running + totals.done + totals.failed, 0);
    }
    // The next run continues the temporary files.
    this->m_site.ClearFaults();
    // Progress is reset for the second run. The new DownloadRun uses the same settings, so it
    // finds the same folder and ".part" files.
    this->m_progress.Reset(this->m_window.RowCount(), this->kChecked);
    DownloadRun again(this->m_settings);
    testsupport::WindowThread windowThread(this->m_window);
    windowThread.Run("start", [&] { ASSERT_TRUE(again.Start()); });
    this->WaitForEnd(again);
    for (int row = 0; row < this->kChecked; ++row) {
        EXPECT_EQ(this->State(row), datautil::TextFromUtf8("完成")) << row;
        EXPECT_TRUE(ReadFile(this->FileOf(again, row)) == this->ExpectedBytes(row)) << row;
    }
    for (int row = 0; row < 3; ++row) {
        const std::vector<std::string> ranges = this->RangesOf(row);
        ASSERT_EQ(ranges.size(), 2u) << row;
        // The site's request log spans both runs. Each row's second request starts at a non-zero
        // offset, showing the ".part" file was continued.
        EXPECT_TRUE(ranges[1].starts_with("bytes=") && ranges[1] != "bytes=0-") << ranges[1];
    }
}

// The program's window never holds a worker: a window thread busy for the whole run (a modal
// dialog's own loop aside, a slow handler) must not stop the transfers, and what they queued
// for the window lands once it pumps again.
using QueuedRunTest = PausedRunTest<testsupport::QueuedWindow>;

// The whole run happens inside one window-thread task that sleeps without pumping, with a 90 s
// limit on that task.
TEST_F(QueuedRunTest, ARunEndsWhileTheWindowThreadDoesNotPump) {
    m_site.ClearFaults();
    DownloadRun run(m_settings);
    testsupport::WindowThread windowThread(m_window);
    bool endedWhileBusy = false;
    windowThread.Run(
        "start, then stay busy without pumping",
        [&] {
            ASSERT_TRUE(run.Start());
            const auto due = std::chrono::steady_clock::now() + 60s;
            while (!run.IsFinished() && std::chrono::steady_clock::now() < due) {
                std::this_thread::sleep_for(10ms);
            }
            endedWhileBusy = run.IsFinished();
        },
        90s);
    EXPECT_TRUE(endedWhileBusy);
    // Row states and files are already final before the window thread pumps; log lines and buttons
    // are checked only after the settle pump.
    for (int row = 0; row < kChecked; ++row) {
        EXPECT_EQ(State(row), datautil::TextFromUtf8("完成")) << row;
        EXPECT_TRUE(ReadFile(FileOf(run, row)) == ExpectedBytes(row)) << row;
    }
    windowThread.Run("settle", [] {});
    EXPECT_TRUE(LogHas("开始下载"));
    EXPECT_TRUE(LogHas("下载完成"));
    EXPECT_FALSE(LogHas("下载失败"));
    // The buttons the run turned off on the window thread are on again.
    EXPECT_TRUE(m_window.IsEnabled(datautil::TextFromUtf8("按钮_下载")));
    // Both buttons the run disabled are enabled again once the window thread has pumped.
    EXPECT_TRUE(m_window.IsEnabled(datautil::TextFromUtf8("按钮_解析用户")));
}

}  // namespace
}  // namespace varnock::download

#include "download/DownloadRun.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AddressDeadline.h"
#include "FakeClock.h"
#include "ListSnapshot.h"
#include "PumpingWindow.h"
#include "TempFolder.h"
#include "TestFiles.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "datautil/Encoding.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "download/Archive.h"
#include "download/DurableFile.h"
#include "download/TargetPath.h"
#include "download/UserRecord.h"
#include "siteapi/VideoApi.h"

namespace varnock::download {
namespace {

using datautil::TextFromUtf8;
using demosite::Fault;
using demosite::FaultKind;
using demosite::RequestKind;

using testsupport::ReadFile;

using testsupport::FilesIn;

// The window of the program as far as a run sees it, keeping count of the rows that show
// "下载中" at one time (when a row from CountFrom on starts).
class RunWindow : public testsupport::PumpingWindow {
public:
    void SetCellText(int row, int column, std::string_view text) override {
        PumpingWindow::SetCellText(row, column, text);
        if (column != 8) {
            return;
        }
        if (m_onState) {
            m_onState(row, text);
        }
        std::lock_guard lock(m_countMutex);
        if (text == TextFromUtf8("下载中")) {
            m_running.insert(row);
            if (row >= m_countFrom) {
                m_mostRunning = std::max(m_mostRunning, static_cast<int>(m_running.size()));
            }
        } else {
            m_running.erase(row);
        }
    }
    void CountFrom(int row) {
        std::lock_guard lock(m_countMutex);
        m_countFrom = row;
        m_mostRunning = 0;
    }
    int MostRunning() const {
        std::lock_guard lock(m_countMutex);
        return m_mostRunning;
    }
    // Called with every state a row is given, on the thread that gives it. Set before a run.
    void OnState(std::function<void(int row, std::string_view state)> hook) {
        m_onState = std::move(hook);
    }

private:
    mutable std::mutex m_countMutex;
    std::set<int> m_running;
    int m_mostRunning = 0;
    int m_countFrom = 0;
    std::function<void(int, std::string_view)> m_onState;
};

class DownloadRunTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_site.Start());
        windowport::InstallWindow(&m_window);
        siteapi::SiteSettings site = demosite::SiteSettingsFor(m_site);
        siteapi::VideoApi api(site);
        ASSERT_GT(api.FetchVideoPage(std::to_string(demosite::kUid45), 1, 64, m_entries, m_author),
                  0);
        for (const siteapi::VideoEntry& entry : m_entries) {
            const int row = m_window.RowCount();
            m_window.AddRow({std::to_string(row + 1), entry.title, entry.length, entry.play,
                             entry.created, entry.bvid, entry.cid, entry.playInfo.quality, "",
                             entry.playInfo.url});
            m_announced[entry.bvid] = std::stoll(entry.playInfo.size);
        }
        m_settings.window = &m_window;
        m_settings.pool = &m_pool;
        m_settings.queue = &m_queue;
        m_settings.threadCount = &m_threadCount;
        m_settings.userRecordSaved = &m_userRecordSaved;
        m_settings.dataDir = m_folder.Path() + "/data/";
        m_settings.uid = std::to_string(demosite::kUid45);
        m_settings.webOrigin = m_site.WebOrigin();
        m_settings.transport = site.transport;
        m_settings.retryPause = std::chrono::milliseconds(20);
        m_settings.postPause = std::chrono::milliseconds(0);
    }
    void TearDown() override { windowport::InstallWindow(nullptr); }

    const demosite::Video& VideoOf(int row) const {
        return *m_site.catalog().FindVideo(m_entries[static_cast<std::size_t>(row)].bvid);
    }
    std::string ExpectedBytes(int row) const {
        const demosite::Video& video = VideoOf(row);
        const int quality = std::stoi(m_entries[static_cast<std::size_t>(row)].playInfo.quality);
        return demosite::VideoBytes(video, quality, 0, video.SizeOf(quality));
    }
    std::string State(int row) { return m_window.CellText(row, 8); }
    // Between runs: no state shown, and no failed row of the last run left queued.
    void ClearStates() {
        for (int row = 0; row < m_window.RowCount(); ++row) {
            m_window.SetCellText(row, 8, "");
        }
        for (std::int32_t row = 0; m_queue.PopInt(row);) {
        }
    }
    // The uploader's folder a run of these settings writes to.
    std::string Folder() const {
        return VideoTargetPath(m_settings.dataDir, m_author, m_settings.uid, "").folder;
    }
    // The file a row of a unique title is saved under, UTF-8.
    std::string FileOf(int row) const {
        return Folder() + datautil::Utf8FromText(m_entries[static_cast<std::size_t>(row)].title) +
               ".mp4";
    }
    std::vector<std::string> RangesFor(const std::string& bvid) const {
        std::vector<std::string> ranges;
        for (const auto& request : m_site.Requests()) {
            if (request.kind == RequestKind::Video &&
                request.Path().find(bvid) != std::string::npos) {
                ranges.push_back(request.Header("Range"));
            }
        }
        return ranges;
    }
    int LogLinesStartingWith(const std::string& utf8) const {
        const std::string start = TextFromUtf8(utf8);
        const std::vector<std::string> log = LogTexts();
        return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.starts_with(start);
        }));
    }
    std::vector<std::string> LogTexts() const {
        // Each line is "HH：mm：ss：" (12 bytes in program text), the text and CR LF.
        std::vector<std::string> texts;
        for (const std::string& line : m_window.LogLines()) {
            texts.push_back(line.substr(12, line.size() - 14));
        }
        return texts;
    }

    // The settings with the list as the window shows it now.
    RunSettings Settings() {
        RunSettings settings = m_settings;
        settings.input = testsupport::ListSnapshot(m_window, m_author, m_announced, m_obtained);
        return settings;
    }

    // Runs the start button on a window thread and waits for the run's end.
    void RunToEnd(DownloadRun& run) {
        testsupport::WindowThread windowThread(m_window);
        bool started = false;
        windowThread.Run("start", [&] { started = run.Start(); });
        ASSERT_TRUE(started);
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!run.IsFinished() && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(run.IsFinished());
    }

    demosite::DemoSite m_site;
    testsupport::TempFolder m_folder;
    RunWindow m_window;
    std::vector<siteapi::VideoEntry> m_entries;
    std::string m_author;
    concurrency::ThreadPool m_pool;
    concurrency::TaskQueue m_queue;
    std::atomic<int> m_threadCount{3};
    std::atomic<bool> m_userRecordSaved{false};
    RunSettings m_settings;
    std::map<std::string, std::int64_t, std::less<>> m_announced;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> m_obtained;
};

TEST_F(DownloadRunTest, ThreeAtATimeRetriesAndStoresTheRecord) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    // Rows 3, 4 and 5 are three videos whose titles are equal once sanitized.
    constexpr int kChecked = 10;
    constexpr int kFailsTwice = 1;
    constexpr int kAlwaysFails = 7;
    constexpr int kCutOnce = 9;
    for (int row = 0; row < kChecked; ++row) {
        m_window.SetRowChecked(row, true);
    }
    // Slow enough that the throttle is what keeps downloads from running all at once.
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::SlowRate, .bytesPerSecond = 2000000});
    m_site.SetFault(RequestKind::Video, VideoOf(kFailsTwice).bvid,
                    {.kind = FaultKind::Status500, .times = 2});
    m_site.SetFault(RequestKind::Video, VideoOf(kAlwaysFails).bvid, {.kind = FaultKind::Status404});
    m_site.SetFault(RequestKind::Video, VideoOf(kCutOnce).bvid,
                    {.kind = FaultKind::CutShort, .times = 1, .cutAfter = 5000});

    DownloadRun run(Settings());
    RunToEnd(run);

    EXPECT_EQ(m_window.MostRunning(), 3);
    const std::string folder = run.Folder();
    std::set<std::string> expectedFiles;
    for (int row = 0; row < kChecked; ++row) {
        if (row == kAlwaysFails) {
            EXPECT_EQ(State(row), "fail");
            continue;
        }
        EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
    }
    for (const std::string& name : FilesIn(folder)) {
        EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".meta")) << name;
    }
    // Every finished file holds the site's bytes, each video in a file of its own.
    const std::string same = "同名视频第1集";
    const std::map<int, std::string> collided = {{3, same + ".mp4"},
                                                 {4, same + " [" + VideoOf(4).bvid + "].mp4"},
                                                 {5, same + " [" + VideoOf(5).bvid + "].mp4"}};
    for (const auto& [row, name] : collided) {
        EXPECT_TRUE(ReadFile(folder + name) == ExpectedBytes(row)) << name;
    }
    std::set<std::string> contents;
    for (const std::string& name : FilesIn(folder)) {
        contents.insert(ReadFile(folder + name));
    }
    for (int row = 0; row < kChecked; ++row) {
        EXPECT_EQ(contents.count(ExpectedBytes(row)), row == kAlwaysFails ? 0u : 1u) << row;
    }
    // The finished videos, the archive that records them and the run's lock file.
    EXPECT_EQ(FilesIn(folder).size(), std::size_t{kChecked + 1});
    EXPECT_EQ(LoadArchive(folder).size(), std::size_t{kChecked - 1});

    // The cut video continued where it broke off.
    std::vector<std::string> ranges;
    for (const auto& request : m_site.Requests()) {
        if (request.kind == RequestKind::Video &&
            request.Path().find(VideoOf(kCutOnce).bvid) != std::string::npos) {
            ranges.push_back(request.Header("Range"));
        }
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=5000-"}));

    // The row that always fails is queued once and reported after each of its two tries.
    EXPECT_EQ(m_queue.Count(), 1);
    std::int32_t queued = -1;
    EXPECT_TRUE(m_queue.PopInt(queued));
    EXPECT_EQ(queued, kAlwaysFails);
    const std::vector<std::string> failure = {
        TextFromUtf8("***下载失败：-5****"),
        TextFromUtf8("标题：") + m_entries[kAlwaysFails].title + TextFromUtf8(" ## url：") +
            m_entries[kAlwaysFails].playInfo.url,
        TextFromUtf8("保存路径：") + TextFromUtf8(folder) + m_entries[kAlwaysFails].title + ".mp4",
        "*****end******"};
    const std::vector<std::string> log = LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), TextFromUtf8("开始下载"));
    EXPECT_EQ(log.back(), TextFromUtf8("下载完成"));
    int failureBlocks = 0;
    for (std::size_t i = 0; i + failure.size() <= log.size(); ++i) {
        if (std::equal(failure.begin(), failure.end(), log.begin() + static_cast<long>(i))) {
            ++failureBlocks;
        }
    }
    EXPECT_EQ(failureBlocks, 2);
    // Fails twice, then the retry pass gets it: one report, with the 500's code.
    EXPECT_EQ(std::count(log.begin(), log.end(), TextFromUtf8("***下载失败：-5****")), 3);
    EXPECT_EQ(log.size(), std::size_t{2 + 3 * 4});

    EXPECT_TRUE(m_window.IsEnabled(TextFromUtf8("按钮_下载")));
    EXPECT_TRUE(m_window.IsEnabled(TextFromUtf8("按钮_解析用户")));
    EXPECT_TRUE(m_userRecordSaved.load());
    UserRecord record;
    ASSERT_TRUE(AccessUserRecord(m_settings.dataDir, m_settings.uid, false, record));
    EXPECT_EQ(record,
              (UserRecord{m_settings.uid, m_author, m_entries[0].created, m_entries[0].cid, ""}));
}

TEST_F(DownloadRunTest, ClosingTheWindowStopsTheRunWithoutPartialFiles) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    for (int row = 0; row < 6; ++row) {
        m_window.SetRowChecked(row, true);
    }
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::Stall});
    DownloadRun run(Settings());
    {
        testsupport::WindowThread windowThread(m_window);
        windowThread.Run("start", [&] { ASSERT_TRUE(run.Start()); });
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_window.MostRunning() < 3 && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(m_window.MostRunning(), 3);
        const auto closing = std::chrono::steady_clock::now();
        windowThread.Run("close", [&] { run.Stop(); });
        EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
    }
    EXPECT_TRUE(run.IsFinished());
    for (const std::string& name : FilesIn(run.Folder())) {
        EXPECT_TRUE(name.ends_with(".part") || name.ends_with(".meta") || name == kRunLockFileName)
            << name;
    }
    const std::vector<std::string> log = LogTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(), TextFromUtf8("下载完成")), 0);
    EXPECT_EQ(m_queue.Count(), 0);
}

TEST_F(DownloadRunTest, AnArchivedVideoIsNotDownloadedAgainAfterATitleEdit) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    for (int row = 0; row < 3; ++row) {
        m_window.SetRowChecked(row, true);
    }
    std::string folder;
    {
        DownloadRun run(Settings());
        RunToEnd(run);
        folder = run.Folder();
    }
    // Lines come in the order the downloads finished.
    std::map<std::string, ArchiveEntry> archived;
    for (ArchiveEntry& entry : LoadArchive(folder)) {
        archived[entry.bvid] = std::move(entry);
    }
    ASSERT_EQ(archived.size(), 3u);
    for (int row = 0; row < 3; ++row) {
        const ArchiveEntry& entry = archived[m_entries[static_cast<std::size_t>(row)].bvid];
        EXPECT_EQ(entry.cid, m_entries[static_cast<std::size_t>(row)].cid);
        EXPECT_EQ(entry.quality, m_entries[static_cast<std::size_t>(row)].playInfo.quality);
        EXPECT_EQ(entry.size, static_cast<std::int64_t>(ExpectedBytes(row).size()));
        EXPECT_TRUE(ReadFile(folder + entry.file) == ExpectedBytes(row)) << entry.file;
    }

    // The uploader renamed row 1; the next run lists it under its new title.
    m_window.SetCellText(1, 1, "edited title");
    for (int row = 0; row < 3; ++row) {
        m_window.SetCellText(row, 8, "");
    }
    m_site.ClearRequests();
    // A skipped row costs no pause: on the run's clock, even one would show.
    testsupport::FakeClock time;
    time.AdvanceOnSleep();
    m_settings.clock = time.Clock();
    m_settings.postPause = std::chrono::seconds(30);
    DownloadRun again(Settings());
    const auto started = time.Now();
    RunToEnd(again);
    EXPECT_LT(time.Now() - started, m_settings.postPause);
    for (const auto& request : m_site.Requests()) {
        EXPECT_NE(request.kind, RequestKind::Video) << request.Path();
    }
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(State(row), TextFromUtf8("已下载")) << row;
    }
    EXPECT_EQ(FilesIn(folder).size(), 5u);  // three videos, the archive and the lock file
    EXPECT_EQ(LoadArchive(folder).size(), 3u);
}

// Rows listed without their part list and address ask for both just before their first
// attempt, once, and the list shows what came.
TEST_F(DownloadRunTest, ARowListedWithoutItsAddressAsksForItBeforeItsDownload) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    // Rows whose titles make file names of their own.
    const std::vector<int> rows = {0, 1, 7};
    for (const int row : rows) {
        m_window.SetRowChecked(row, true);
        m_window.SetCellText(row, 6, "");
        m_window.SetCellText(row, 7, "");
        m_window.SetCellText(row, 9, "");
        m_announced.erase(m_entries[static_cast<std::size_t>(row)].bvid);
    }
    std::mutex mutex;
    std::map<std::string, int> asked;
    const siteapi::SiteSettings site = demosite::SiteSettingsFor(m_site);
    m_settings.resolveRow = [&](const std::string& bvid, ResolvedRow& resolved) {
        {
            std::lock_guard lock(mutex);
            ++asked[bvid];
        }
        resolved.cid = siteapi::FetchPartCid(site, bvid);
        siteapi::PlayInfo info;
        if (siteapi::FetchPlayAddress(site, bvid, resolved.cid, 64, &info).empty()) {
            return false;
        }
        resolved.quality = info.quality;
        resolved.address = info.url;
        resolved.announcedSize = std::stoll(info.size);
        return true;
    };
    m_site.ClearRequests();
    DownloadRun run(Settings());
    RunToEnd(run);

    std::map<std::string, ArchiveEntry> archived;
    for (ArchiveEntry& entry : LoadArchive(run.Folder())) {
        archived[entry.bvid] = std::move(entry);
    }
    for (const int row : rows) {
        const siteapi::VideoEntry& entry = m_entries[static_cast<std::size_t>(row)];
        EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
        EXPECT_TRUE(ReadFile(FileOf(row)) == ExpectedBytes(row)) << row;
        EXPECT_EQ(asked[entry.bvid], 1) << row;
        EXPECT_EQ(m_window.CellText(row, 6), entry.cid) << row;
        EXPECT_EQ(m_window.CellText(row, 7), entry.playInfo.quality) << row;
        EXPECT_FALSE(m_window.CellText(row, 9).empty()) << row;
        EXPECT_EQ(archived[entry.bvid].cid, entry.cid) << row;
    }
    int playAddresses = 0;
    for (const auto& request : m_site.Requests()) {
        playAddresses += request.kind == RequestKind::PlayUrl ? 1 : 0;
    }
    EXPECT_EQ(playAddresses, 3);
    UserRecord record;
    ASSERT_TRUE(AccessUserRecord(m_settings.dataDir, m_settings.uid, false, record));
    EXPECT_EQ(record.l_cid, m_entries[0].cid);
}

int RequestsFor(const demosite::DemoSite& site, const std::string& bvid) {
    int count = 0;
    for (const auto& request : site.Requests()) {
        count +=
            request.kind == RequestKind::Video && request.Path().find(bvid) != std::string::npos;
    }
    return count;
}

TEST_F(DownloadRunTest, ARefusingVideoHostCoolsTheRunDownWithoutCostingAttempts) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_threadCount = 4;
    for (int row = 0; row < 8; ++row) {
        m_window.SetRowChecked(row, true);
    }
    // Without the cool-down each of these would spend both of its attempts on refusals.
    m_site.SetFault(RequestKind::Video, VideoOf(1).bvid,
                    {.kind = FaultKind::Status412, .times = 2});
    m_site.SetFault(RequestKind::Video, VideoOf(2).bvid, {.kind = FaultKind::HtmlPage, .times = 2});
    // Real time: parallel refusals make one cool-down only while it runs, and a clock that jumps
    // to the end of each wait would end it before the others' refusals arrive.
    m_settings.pacer = std::make_shared<siteapi::RequestPacer>(
        siteapi::PacingSettings{.coolDownBaseMs = 30, .coolDownMaxMs = 100, .maxCoolDowns = 3});
    DownloadRun run(Settings());
    RunToEnd(run);

    for (int row = 0; row < 8; ++row) {
        EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
    }
    EXPECT_EQ(m_queue.Count(), 0);
    // Not a failure and a rescue by the retry pass: the refusals cost no attempt.
    EXPECT_EQ(LogLinesStartingWith("***下载失败"), 0);
    EXPECT_EQ(RequestsFor(m_site, VideoOf(1).bvid), 3);
    EXPECT_EQ(RequestsFor(m_site, VideoOf(2).bvid), 3);
    EXPECT_GE(LogLinesStartingWith("站点拒绝访问，冷却 1 秒"), 1);
    EXPECT_EQ(LogLinesStartingWith("站点拒绝访问：同时下载数减为 2（设定 4）"), 1);
}

// The window may change its list as soon as the start button has run: the run downloads the
// rows checked at the start, from the addresses they had, under the names they had, and
// reports each row as it ends.
TEST_F(DownloadRunTest, DownloadsTheListAsItStoodAtTheStart) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    constexpr int kFails = 3;
    for (const int row : {0, 1, kFails}) {
        m_window.SetRowChecked(row, true);
    }
    m_site.SetFault(RequestKind::Video, VideoOf(kFails).bvid, {.kind = FaultKind::Status404});
    std::mutex mutex;
    std::map<int, RowReport> last;
    m_settings.onRow = [&](const RowReport& report) {
        std::lock_guard lock(mutex);
        last[report.row] = report;
    };
    DownloadRun run(Settings());
    testsupport::WindowThread windowThread(m_window);
    bool started = false;
    windowThread.Run("start", [&] {
        started = run.Start();
        // On the window thread, before anything of the run can reach it.
        m_window.SetRowChecked(0, false);
        m_window.SetRowChecked(2, true);
        m_window.SetCellText(1, 1, "edited title");
        m_window.SetCellText(1, 9, "http://127.0.0.1:9/gone");
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(run.WaitFinished(60000));

    EXPECT_TRUE(ReadFile(FileOf(0)) == ExpectedBytes(0));
    EXPECT_TRUE(ReadFile(FileOf(1)) == ExpectedBytes(1));
    EXPECT_FALSE(std::filesystem::exists(FileOf(2)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(last.size(), 3u);
    EXPECT_EQ(last[0].state, RowState::Done);
    EXPECT_EQ(last[1].state, RowState::Done);
    EXPECT_EQ(last[kFails].state, RowState::Failed);
    // The code the log names for the failure.
    EXPECT_EQ(LogLinesStartingWith("***下载失败：" + std::to_string(last[kFails].code) + "****"),
              2);
    EXPECT_NE(last[kFails].code, kTransferDone);
}

TEST_F(DownloadRunTest, ARowRefusedPastTheCoolDownLimitFails) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    // One at a time: an answer for row 0 between row 1's refusals would make them its own.
    m_threadCount = 1;
    m_window.SetRowChecked(0, true);
    m_window.SetRowChecked(1, true);
    m_site.SetFault(RequestKind::Video, VideoOf(1).bvid, {.kind = FaultKind::Status412});
    testsupport::FakeClock time;
    time.AdvanceOnSleep();
    m_settings.clock = time.Clock();
    m_settings.pacer = std::make_shared<siteapi::RequestPacer>(
        siteapi::PacingSettings{.coolDownBaseMs = 20, .coolDownMaxMs = 40, .maxCoolDowns = 2},
        time.Clock());
    DownloadRun run(Settings());
    RunToEnd(run);

    EXPECT_EQ(State(0), TextFromUtf8("完成"));
    EXPECT_EQ(State(1), "fail");
    // Three tries (two cool-downs, then the limit) on the pool and three in the retry pass.
    EXPECT_EQ(RequestsFor(m_site, VideoOf(1).bvid), 6);
    const std::vector<std::string> log = LogTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(), TextFromUtf8("***下载失败：-5****")), 2);
}

TEST_F(DownloadRunTest, RefusalsOfParallelDownloadsMakeOneCoolDown) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_threadCount = 4;
    for (int row = 0; row < 4; ++row) {
        m_window.SetRowChecked(row, true);
    }
    // Refused until the test lifts it, so that any request sent while the time stands still is;
    // held a while, so that the four are sent before the first refusal comes back.
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::Status412, .delayMs = 1500});
    testsupport::FakeClock time;
    m_settings.pacer = std::make_shared<siteapi::RequestPacer>(
        siteapi::PacingSettings{.coolDownBaseMs = 5000}, time.Clock());
    // The four start together, as parallel workers do.
    std::mutex mutex;
    std::condition_variable arrived;
    int started = 0;
    const std::string running = TextFromUtf8("下载中");
    m_window.OnState([&](int, std::string_view state) {
        if (state != running) {
            return;
        }
        std::unique_lock lock(mutex);
        ++started;
        arrived.notify_all();
        arrived.wait_for(lock, std::chrono::seconds(20), [&] { return started >= 4; });
    });
    DownloadRun run(Settings());
    {
        testsupport::WindowThread windowThread(m_window);
        windowThread.Run("start", [&] { ASSERT_TRUE(run.Start()); });
        ASSERT_TRUE(time.WaitSleepers(4));
        int refused = 0;
        for (int row = 0; row < 4; ++row) {
            refused += RequestsFor(m_site, VideoOf(row).bvid);
        }
        ASSERT_GE(refused, 2);
        EXPECT_EQ(m_settings.pacer->CoolDownCount(), 1);
        m_site.ClearFaults();
        time.Advance(std::chrono::seconds(10));
        EXPECT_TRUE(run.WaitFinished(60000));
    }
    m_window.OnState({});

    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
    }
    EXPECT_EQ(m_settings.pacer->CoolDownCount(), 1);
    EXPECT_EQ(LogLinesStartingWith("站点拒绝访问，冷却 "), 1);
}

TEST_F(DownloadRunTest, DownloadsWaitOutTheListingsCoolDown) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    for (int row = 0; row < 3; ++row) {
        m_window.SetRowChecked(row, true);
    }
    testsupport::FakeClock time;
    m_settings.pacer = std::make_shared<siteapi::RequestPacer>(
        siteapi::PacingSettings{.coolDownBaseMs = 5000}, time.Clock());
    m_site.SetFault(RequestKind::PlayUrl, {.kind = FaultKind::Status412, .times = 1});
    m_site.ClearRequests();
    DownloadRun run(Settings());
    {
        testsupport::WindowThread windowThread(m_window);
        siteapi::PlayInfo info;
        std::thread listing([&] {
            siteapi::FetchPlayAddress(demosite::SiteSettingsFor(m_site), VideoOf(3).bvid,
                                      m_entries[3].cid, 64, &info, m_settings.pacer.get());
        });
        // The listing sits out its refusal; then the run starts and waits with it. (No early
        // return: the listing thread has to be joined.)
        EXPECT_TRUE(time.WaitSleepers(1));
        windowThread.Run("start", [&] { EXPECT_TRUE(run.Start()); });
        EXPECT_TRUE(time.WaitSleepers(4));
        for (int row = 0; row < 3; ++row) {
            EXPECT_EQ(RequestsFor(m_site, VideoOf(row).bvid), 0) << row;
        }
        time.Advance(std::chrono::seconds(10));
        listing.join();
        EXPECT_TRUE(run.WaitFinished(60000));
        EXPECT_FALSE(info.url.empty());
    }
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
        EXPECT_EQ(RequestsFor(m_site, VideoOf(row).bvid), 1) << row;
    }
}

TEST_F(DownloadRunTest, ClosingTheWindowEndsACoolDownAtOnce) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_window.SetRowChecked(0, true);
    m_window.SetRowChecked(1, true);
    m_settings.pacer = std::make_shared<siteapi::RequestPacer>();
    // Long enough that a stop waiting it out fails the bound below (or the test's time-out).
    m_settings.pacer->ReportRefused(m_settings.pacer->Now(), std::int64_t{600});
    DownloadRun run(Settings());
    {
        testsupport::WindowThread windowThread(m_window);
        windowThread.Run("start", [&] { ASSERT_TRUE(run.Start()); });
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_window.MostRunning() < 2 && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(m_window.MostRunning(), 2);
        const auto closing = std::chrono::steady_clock::now();
        windowThread.Run("close", [&] { run.Stop(); });
        EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(90));
    }
    EXPECT_TRUE(run.IsFinished());
    EXPECT_EQ(RequestsFor(m_site, VideoOf(0).bvid), 0);
    // The site's cool-down is not the run's to end.
    EXPECT_FALSE(m_settings.pacer->IsCancelled());
}

// The run's pause after a failed attempt is on its clock; a clock that never moves must not
// hold a closing window.
TEST_F(DownloadRunTest, ClosingTheWindowEndsAPauseOnAClockThatStandsStill) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_window.SetRowChecked(0, true);
    m_site.SetFault(RequestKind::Video, VideoOf(0).bvid, {.kind = FaultKind::Status500});
    testsupport::FakeClock time;
    m_settings.clock = time.Clock();
    m_settings.retryPause = std::chrono::minutes(10);
    DownloadRun run(Settings());
    {
        testsupport::WindowThread windowThread(m_window);
        windowThread.Run("start", [&] { ASSERT_TRUE(run.Start()); });
        // The worker sits in its pause after the first attempt.
        ASSERT_TRUE(time.WaitSleepers(1));
        EXPECT_EQ(RequestsFor(m_site, VideoOf(0).bvid), 1);
        // Run aborts the test when the stop waits for the clock.
        windowThread.Run("close", [&] { run.Stop(); });
    }
    EXPECT_TRUE(run.IsFinished());
    EXPECT_EQ(RequestsFor(m_site, VideoOf(0).bvid), 1);
}

TEST_F(DownloadRunTest, DownloadsCutByARefusalComeBackAndANewRunStartsFull) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_threadCount = 4;
    // Slow enough that four downloads overlap whenever four are let go.
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::SlowRate, .bytesPerSecond = 400000});
    m_settings.pacer = std::make_shared<siteapi::RequestPacer>(
        siteapi::PacingSettings{.coolDownBaseMs = 30, .regainAfterTransfers = 2});
    const auto runRows = [&](int first, int last, int refusedRow) {
        ClearStates();
        for (int row = 0; row < m_window.RowCount(); ++row) {
            m_window.SetRowChecked(row, row >= first && row <= last);
        }
        if (refusedRow >= 0) {
            m_site.SetFault(RequestKind::Video, VideoOf(refusedRow).bvid,
                            {.kind = FaultKind::Status412, .times = 1});
        }
        DownloadRun run(Settings());
        RunToEnd(run);
        for (int row = first; row <= last; ++row) {
            EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
        }
    };
    // Cut to two at the start; after every two finished transfers one more comes back, so the
    // last rows run four at once again.
    m_window.CountFrom(8);
    runRows(0, 13, 0);
    EXPECT_EQ(m_window.MostRunning(), 4);

    // A run that ends cut down: the next one still starts with four.
    runRows(14, 14, 14);
    ASSERT_EQ(m_settings.pacer->AllowedConcurrency(4), 2);
    m_window.CountFrom(15);
    runRows(15, 21, -1);
    EXPECT_EQ(m_window.MostRunning(), 4);
}

TEST_F(DownloadRunTest, AVideoRefusedOnItsOwnFailsWhileTheOthersDownload) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_threadCount = 3;
    // Long enough that the others are answered between two tries of the refused row.
    m_settings.retryPause = std::chrono::milliseconds(600);
    for (int row = 0; row < 10; ++row) {
        m_window.SetRowChecked(row, true);
    }
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::SlowRate, .bytesPerSecond = 200000});
    m_site.SetFault(RequestKind::Video, VideoOf(1).bvid, {.kind = FaultKind::Status412});
    m_settings.pacer = std::make_shared<siteapi::RequestPacer>(
        siteapi::PacingSettings{.coolDownBaseMs = 30, .coolDownMaxMs = 200, .maxCoolDowns = 20});
    DownloadRun run(Settings());
    RunToEnd(run);

    EXPECT_EQ(State(1), "fail");
    for (int row = 0; row < 10; ++row) {
        if (row != 1) {
            EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
        }
    }
    EXPECT_EQ(LogLinesStartingWith("站点单独拒绝这个视频（412），其余继续下载：" +
                                   datautil::Utf8FromText(m_entries[1].title)),
              1);
    // Not tried again in the retry pass, and at least two of its refusals held nobody back.
    const int refused = RequestsFor(m_site, VideoOf(1).bvid);
    EXPECT_GE(refused, 3);
    EXPECT_LE(LogLinesStartingWith("站点拒绝访问，冷却 "), refused - 2);
}

TEST_F(DownloadRunTest, ARunWithNothingCheckedStoresNothing) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    DownloadRun run(Settings());
    RunToEnd(run);
    EXPECT_EQ(LogTexts(),
              (std::vector<std::string>{TextFromUtf8("开始下载"), TextFromUtf8("下载完成")}));
    EXPECT_FALSE(m_userRecordSaved.load());
    EXPECT_TRUE(LoadUserRecords(m_settings.dataDir).empty());
}

TEST_F(DownloadRunTest, FailedPostsNameTheRowsListPosition) {
    // The pool was never started, so no post succeeds.
    m_window.SetRowChecked(2, true);
    m_window.SetRowChecked(4, true);
    DownloadRun run(Settings());
    RunToEnd(run);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              TextFromUtf8("开始下载"), TextFromUtf8("线程投递失败，序号：3"),
                              TextFromUtf8("线程投递失败，序号：5"), TextFromUtf8("下载完成")}));
    EXPECT_EQ(State(2), "");
}

// Bodies that are not what the play address announced are never renamed or archived; those
// that can be the start of the video stay for the next run to continue.
TEST_F(DownloadRunTest, BrokenBodiesAreNotArchivedAndShortOnesAreContinuedLater) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_settings.minSpeedWindowSeconds = 1;
    struct Case {
        int row;
        Fault fault;
        int code;
        bool continued;  // the next run asks for the rest only
    };
    const Case cases[] = {
        {0, {.kind = FaultKind::ShortLength}, -4, true},
        {1, {.kind = FaultKind::NoLength, .cutAfter = 3000}, -4, true},
        {10, {.kind = FaultKind::Gzip}, -5, false},
        {6, {.kind = FaultKind::SlowRate, .bytesPerSecond = 100}, -4, true},
        // The site sends more than the play address said: the bytes are not the video's.
        {8, {.kind = FaultKind::Redirect}, -5, false},
    };
    const std::string overlong = VideoOf(8).bvid;
    const std::int64_t announced = m_announced[overlong];
    m_announced[overlong] = announced - 10;
    for (const Case& c : cases) {
        m_window.SetRowChecked(c.row, true);
        m_site.SetFault(RequestKind::Video, VideoOf(c.row).bvid, c.fault);
    }
    {
        DownloadRun run(Settings());
        RunToEnd(run);
    }
    int parts = 0;
    for (const std::string& name : FilesIn(Folder())) {
        EXPECT_FALSE(name.ends_with(".mp4")) << name;
        parts += name.ends_with(".part") ? 1 : 0;
    }
    EXPECT_EQ(parts, 3);
    EXPECT_TRUE(LoadArchive(Folder()).empty());
    const std::vector<std::string> log = LogTexts();
    for (const Case& c : cases) {
        EXPECT_EQ(State(c.row), "fail") << c.row;
        const std::string line = TextFromUtf8("***下载失败：" + std::to_string(c.code) + "****");
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << c.row;
    }

    m_site.ClearFaults();
    m_site.ClearRequests();
    m_announced[overlong] = announced;
    ClearStates();
    {
        DownloadRun run(Settings());
        RunToEnd(run);
    }
    for (const Case& c : cases) {
        EXPECT_EQ(State(c.row), TextFromUtf8("完成")) << c.row;
        EXPECT_TRUE(ReadFile(FileOf(c.row)) == ExpectedBytes(c.row))
            << c.row << " " << FileOf(c.row) << " " << ReadFile(FileOf(c.row)).size() << " "
            << ExpectedBytes(c.row).size();
        const std::vector<std::string> ranges = RangesFor(VideoOf(c.row).bvid);
        ASSERT_EQ(ranges.size(), 1u) << c.row;
        EXPECT_EQ(ranges[0].starts_with("bytes="), c.continued) << c.row << " " << ranges[0];
    }
    EXPECT_EQ(LoadArchive(Folder()).size(), std::size(cases));
}

TEST_F(DownloadRunTest, AnArchivedFileOfAnotherSizeIsDownloadedAgain) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_window.SetRowChecked(0, true);
    {
        DownloadRun run(Settings());
        RunToEnd(run);
    }
    ASSERT_EQ(State(0), TextFromUtf8("完成"));
    // What a power loss before the data reached the disk leaves.
    std::filesystem::resize_file(FileOf(0), 1000);
    ClearStates();
    m_site.ClearRequests();
    {
        DownloadRun run(Settings());
        RunToEnd(run);
    }
    EXPECT_EQ(State(0), TextFromUtf8("完成"));
    EXPECT_EQ(RequestsFor(m_site, VideoOf(0).bvid), 1);
    EXPECT_TRUE(ReadFile(FileOf(0)) == ExpectedBytes(0));
    EXPECT_EQ(LogLinesStartingWith("文件大小与下载记录不符"), 1);
    const std::vector<ArchiveEntry> archived = LoadArchive(Folder());
    ASSERT_FALSE(archived.empty());
    EXPECT_EQ(archived.back().size, static_cast<std::int64_t>(ExpectedBytes(0).size()));
}

// All bytes in, and then the rename fails (here: a folder stands under the final name; in life,
// a kill): the next run renames the temporary file without asking the site again.
TEST_F(DownloadRunTest, ACompleteTemporaryFileIsRenamedWithoutARequest) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_window.SetRowChecked(0, true);
    std::filesystem::create_directories(FileOf(0) + "/in the way");
    {
        DownloadRun run(Settings());
        RunToEnd(run);
    }
    EXPECT_EQ(State(0), "fail");
    EXPECT_EQ(RequestsFor(m_site, VideoOf(0).bvid), 1);
    EXPECT_EQ(std::filesystem::file_size(FileOf(0) + ".part"), ExpectedBytes(0).size());
    EXPECT_EQ(LogLinesStartingWith("写入失败：" + FileOf(0) + "："), 1);

    std::filesystem::remove_all(FileOf(0));
    ClearStates();
    m_site.ClearRequests();
    {
        DownloadRun run(Settings());
        RunToEnd(run);
    }
    EXPECT_EQ(State(0), TextFromUtf8("完成"));
    EXPECT_EQ(RequestsFor(m_site, VideoOf(0).bvid), 0);
    EXPECT_TRUE(ReadFile(FileOf(0)) == ExpectedBytes(0));
    EXPECT_EQ(LoadArchive(Folder()).size(), 1u);
}

// Links left where the temporary files of a video go, pointing out of the data folder: the
// files they point at stay as they were, and the video arrives whole all the same.
TEST_F(DownloadRunTest, LinksInPlaceOfTemporaryFilesAreNeverWrittenThrough) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_window.SetRowChecked(0, true);
    const std::string kept = "not the program's";
    ASSERT_TRUE(m_folder.WriteFile("outside-part", kept));
    ASSERT_TRUE(m_folder.WriteFile("outside-meta", kept));
    std::filesystem::create_directories(Folder());
    std::filesystem::create_symlink(m_folder.File("outside-part"), FileOf(0) + ".part");
    std::filesystem::create_symlink(m_folder.File("outside-meta"), FileOf(0) + ".part.meta");
    {
        DownloadRun run(Settings());
        RunToEnd(run);
    }
    EXPECT_EQ(State(0), TextFromUtf8("完成"));
    EXPECT_TRUE(ReadFile(FileOf(0)) == ExpectedBytes(0));
    // Compared whole, so that a failure does not print a video's bytes.
    EXPECT_TRUE(ReadFile(m_folder.File("outside-part")) == kept);
    EXPECT_TRUE(ReadFile(m_folder.File("outside-meta")) == kept);
}

TEST_F(DownloadRunTest, LeftoversAreAdoptedAfterATitleEditOrRemovedWhenOld) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_window.SetRowChecked(0, true);
    m_site.SetFault(RequestKind::Video, VideoOf(0).bvid,
                    {.kind = FaultKind::CutShort, .cutAfter = 5000});
    {
        DownloadRun run(Settings());
        RunToEnd(run);
    }
    ASSERT_EQ(State(0), "fail");
    const std::string oldPart = FileOf(0) + ".part";
    const auto have = std::filesystem::file_size(oldPart);
    ASSERT_GT(have, 0u);
    // Leftovers of no listed video: one of 31 days, one of a day.
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& [name, age] :
         {std::pair{"stale.mp4.part", 31}, std::pair{"fresh.mp4.part", 1}}) {
        ASSERT_TRUE(m_folder.WriteFile("data/" + std::string(name), "bytes"));
        std::filesystem::last_write_time(m_folder.File("data/" + std::string(name)),
                                         now - std::chrono::hours(24 * age));
    }
    // The leftovers sit in the uploader's folder.
    for (const char* name : {"stale.mp4.part", "fresh.mp4.part"}) {
        std::filesystem::rename(m_folder.File(std::string("data/") + name), Folder() + name);
    }

    m_site.ClearFaults();
    m_site.ClearRequests();
    ClearStates();
    m_window.SetCellText(0, 1, "edited title");
    {
        DownloadRun run(Settings());
        RunToEnd(run);
    }
    EXPECT_EQ(State(0), TextFromUtf8("完成"));
    EXPECT_EQ(RangesFor(VideoOf(0).bvid),
              (std::vector<std::string>{"bytes=" + std::to_string(have) + "-"}));
    EXPECT_TRUE(ReadFile(Folder() + "edited title.mp4") == ExpectedBytes(0));
    const std::set<std::string> files = FilesIn(Folder());
    EXPECT_FALSE(files.contains(std::filesystem::path(oldPart).filename().string()));
    EXPECT_FALSE(files.contains("stale.mp4.part"));
    EXPECT_TRUE(files.contains("fresh.mp4.part"));
    EXPECT_EQ(LogLinesStartingWith("接续改名前的未完成下载："), 1);
    EXPECT_EQ(LogLinesStartingWith("删除30天前的未完成文件：stale.mp4.part"), 1);
}

TEST_F(DownloadRunTest, AFolderLockedByAnotherRunIsNotStarted) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_window.SetRowChecked(0, true);
    std::filesystem::create_directories(Folder());
    // flock locks belong to an open file: this one stands for another process's run.
    const int other = ::open((Folder() + std::string(kRunLockFileName)).c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    {
        DownloadRun run(Settings());
        testsupport::WindowThread windowThread(m_window);
        bool started = true;
        windowThread.Run("start", [&] { started = run.Start(); });
        EXPECT_FALSE(started);
        EXPECT_TRUE(run.HeldElsewhere());
        EXPECT_TRUE(run.IsFinished());
    }
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{TextFromUtf8(
                              "另一个下载正在使用这个文件夹，本次下载未开始：" + Folder())}));
    EXPECT_TRUE(m_window.IsEnabled(TextFromUtf8("按钮_下载")));
    EXPECT_EQ(RequestsFor(m_site, VideoOf(0).bvid), 0);

    ::close(other);
    DownloadRun run(Settings());
    RunToEnd(run);
    EXPECT_FALSE(run.HeldElsewhere());
    EXPECT_EQ(State(0), TextFromUtf8("完成"));
}

// A write that fails is logged with its cause once and counted; a full disk fetches nothing
// more.
TEST_F(DownloadRunTest, FailedWritesAreNamedAndAFullDiskFetchesNoMore) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_threadCount = 1;
    struct Case {
        const char* name;
        const char* failing;   // the end of the path whose writes fail
        const char* reported;  // the end of the path the failure names
        int videoRequests;
    };
    const Case cases[] = {
        {"video", ".mp4.part", ".mp4.part", 1},
        {"archive", "varnock-archive.txt", "varnock-archive.txt", 1},
        {"config.ini", "config.ini.tmp", "/config.ini", 0},
    };
    for (const Case& c : cases) {
        m_settings.dataDir = m_folder.Path() + "/" + c.name + "/";
        m_userRecordSaved = false;
        const auto logStart = static_cast<long>(LogTexts().size());
        ClearStates();
        m_site.ClearRequests();
        for (int row = 0; row < 3; ++row) {
            m_window.SetRowChecked(row, true);
        }
        std::vector<std::string> failures;
        {
            const ScopedWriteFault full(c.failing, 0, ENOSPC);
            DownloadRun run(Settings());
            RunToEnd(run);
            failures = run.WriteFailures();
        }
        ASSERT_EQ(failures.size(), 1u) << c.name;
        EXPECT_TRUE(failures[0].ends_with(std::string(c.reported) + ": No space left on device"))
            << c.name << ": " << failures[0];
        int requests = 0;
        for (const auto& request : m_site.Requests()) {
            requests += request.kind == RequestKind::Video ? 1 : 0;
        }
        EXPECT_EQ(requests, c.videoRequests) << c.name;
        const std::vector<std::string> log = LogTexts();
        const auto count = [&](const std::function<bool(const std::string&)>& test) {
            return std::count_if(log.begin() + logStart, log.end(), test);
        };
        EXPECT_EQ(count([](const std::string& line) {
                      return line.ends_with("No space left on device");
                  }),
                  1)
            << c.name;
        EXPECT_EQ(count([](const std::string& line) {
                      return line.starts_with(TextFromUtf8("磁盘已满"));
                  }),
                  1)
            << c.name;
        for (int row = 1; row < 3; ++row) {
            EXPECT_EQ(State(row), "fail") << c.name << row;
        }
    }
}

// Room made while the run waits: the rows not yet posted go on, and the row that met the full
// disk is fetched once more in the retry pass.
TEST_F(DownloadRunTest, AFullDiskHoldsDownloadsBackUntilThereIsRoom) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    m_threadCount = 1;
    // Rows of titles of their own, so that FileOf names their files.
    const int rows[] = {0, 1, 6};
    for (const int row : rows) {
        m_window.SetRowChecked(row, true);
    }
    ScopedWriteFault full(".mp4.part", 0, ENOSPC);
    // A row's state is set before its task ends, so the room is there before the next post.
    m_window.OnState([&full](int row, std::string_view state) {
        if (row == 0 && state == "fail") {
            full.Lift();
        }
    });
    DownloadRun run(Settings());
    RunToEnd(run);
    m_window.OnState({});

    for (const int row : rows) {
        EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
        EXPECT_TRUE(ReadFile(FileOf(row)) == ExpectedBytes(row)) << row;
    }
    EXPECT_EQ(RequestsFor(m_site, VideoOf(0).bvid), 2);
    EXPECT_EQ(RequestsFor(m_site, VideoOf(1).bvid), 1);
    EXPECT_EQ(LogLinesStartingWith("磁盘已满"), 1);
    EXPECT_EQ(LogLinesStartingWith("磁盘又有空间了"), 1);
    EXPECT_EQ(run.WriteFailures().size(), 1u);
}

// Each transfer goes over a connection the run opened before, TLS included, whichever pool
// thread runs it: no more connections than downloads at once.
TEST_F(DownloadRunTest, ThirtyVideosGoOverNoMoreConnectionsThanRunAtOnce) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    constexpr int kVideos = 30;
    ASSERT_GE(m_window.RowCount(), kVideos);
    for (int row = 0; row < kVideos; ++row) {
        m_window.SetRowChecked(row, true);
        std::string address = m_window.CellText(row, 9);
        ASSERT_TRUE(address.starts_with("http://")) << address;
        m_window.SetCellText(row, 9, "https://" + address.substr(7));
    }
    m_site.ClearRequests();
    DownloadRun run(Settings());
    RunToEnd(run);

    std::set<int> connections;
    int videoRequests = 0;
    for (const demosite::DemoRequest& request : m_site.Requests()) {
        if (request.kind == RequestKind::Video) {
            EXPECT_EQ(request.scheme, "https");
            connections.insert(request.connectionId);
            ++videoRequests;
        }
    }
    for (int row = 0; row < kVideos; ++row) {
        EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
    }
    EXPECT_EQ(videoRequests, kVideos);
    EXPECT_LE(connections.size(), static_cast<std::size_t>(m_threadCount.load()));
}

// Play addresses asked for during a run, counted per video.
class FreshAddressTest : public DownloadRunTest {
protected:
    // The run asks the demo site, taking the main address or (backup) the second backup one.
    void AskTheSite(bool backup = false) {
        m_settings.fetchAddress = [this, backup](const std::string& bvid, const std::string& cid,
                                                 const std::string& quality) {
            siteapi::PlayInfo info;
            siteapi::FetchPlayAddress(demosite::SiteSettingsFor(m_site), bvid, cid,
                                      std::stoi(quality), &info);
            std::lock_guard lock(m_askedMutex);
            ++m_asked[bvid];
            m_lastAddress[bvid] = backup ? info.backupUrl : info.url;
            return m_lastAddress[bvid];
        };
    }
    int Asked(int row) {
        std::lock_guard lock(m_askedMutex);
        return m_asked[VideoOf(row).bvid];
    }
    std::string LastAddress(int row) {
        std::lock_guard lock(m_askedMutex);
        return m_lastAddress[VideoOf(row).bvid];
    }
    // The listing's work for one row: its address asked for now, shown in its cell.
    std::string ListAddress(int row) {
        const siteapi::VideoEntry& entry = m_entries[static_cast<std::size_t>(row)];
        siteapi::PlayInfo info;
        const std::string address =
            siteapi::FetchPlayAddress(demosite::SiteSettingsFor(m_site), entry.bvid, entry.cid,
                                      std::stoi(entry.playInfo.quality), &info);
        m_window.SetCellText(row, 9, address);
        m_obtained[entry.bvid] = info.obtained;
        return address;
    }

    // The run's time, where a test sets it.
    testsupport::FakeClock m_time;
    std::mutex m_askedMutex;
    std::map<std::string, int> m_asked;
    std::map<std::string, std::string> m_lastAddress;
};

// Listed addresses the site has let expire by the time the run starts, fresh ones that expire a
// second after they are handed out, and downloads slow enough to outlast them.
TEST_F(FreshAddressTest, ExpiringAddressesAreAskedAgainAndEveryVideoArrivesWhole) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    // Rows whose titles make file names of their own.
    const std::vector<int> rows = {0, 1, 6, 7, 8, 10};
    m_threadCount = 2;
    m_site.SetAddressLifetimeMs(1);
    std::map<int, std::string> listed;
    for (const int row : rows) {
        m_window.SetRowChecked(row, true);
        listed[row] = ListAddress(row);
    }
    for (const int row : rows) {
        ASSERT_TRUE(testsupport::WaitPastDeadline(listed[row])) << listed[row];
    }
    m_site.SetAddressLifetimeMs(1000);
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::SlowRate, .bytesPerSecond = 200000});
    AskTheSite();
    // Young by the run's measure: only the site's 403 tells that they have expired.
    DownloadRun run(Settings());
    RunToEnd(run);

    for (const int row : rows) {
        EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
        EXPECT_TRUE(ReadFile(FileOf(row)) == ExpectedBytes(row)) << row;
        EXPECT_GE(Asked(row), 1) << row;
        EXPECT_NE(m_window.CellText(row, 9), listed[row]) << row;
        EXPECT_EQ(m_window.CellText(row, 9), LastAddress(row)) << row;
    }
    EXPECT_EQ(m_queue.Count(), 0);
}

// Which rows ask for a fresh address, and when: an old or unknown one before its first
// attempt, one answered as gone before the next, and every row of the retry pass.
TEST_F(FreshAddressTest, AddressesAreAskedAgainWhenOldOrAnsweredAsGone) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    enum class Age { Young, Old, Unknown };
    struct Case {
        Age age;
        std::optional<Fault> fault;
        bool asked;
    };
    const std::vector<Case> cases = {
        {Age::Young, std::nullopt, false},
        {Age::Old, std::nullopt, true},
        {Age::Unknown, std::nullopt, true},
        {Age::Young, Fault{.kind = FaultKind::Status403, .times = 1}, true},
        {Age::Young, Fault{.kind = FaultKind::Status404, .times = 1}, true},
        {Age::Young, Fault{.kind = FaultKind::Status410, .times = 1}, true},
        {Age::Young, Fault{.kind = FaultKind::Status500, .times = 1}, false},
        // Fails both attempts; the retry pass asks.
        {Age::Young, Fault{.kind = FaultKind::Status500, .times = 2}, true},
    };
    m_threadCount = 4;
    m_settings.addressMaxAge = std::chrono::seconds(60);
    m_settings.clock = m_time.Clock();
    m_time.AdvanceOnSleep();
    const auto now = m_time.Now();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int row = static_cast<int>(i);
        m_window.SetRowChecked(row, true);
        // The site ignores the mark, and a fresh address does not carry it.
        m_window.SetCellText(row, 9, m_entries[i].playInfo.url + "&listed=1");
        if (cases[i].age != Age::Unknown) {
            m_obtained[m_entries[i].bvid] =
                cases[i].age == Age::Old ? now - std::chrono::seconds(61) : now;
        }
        if (cases[i].fault) {
            m_site.SetFault(RequestKind::Video, m_entries[i].bvid, *cases[i].fault);
        }
    }
    AskTheSite();
    DownloadRun run(Settings());
    RunToEnd(run);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int row = static_cast<int>(i);
        EXPECT_EQ(State(row), TextFromUtf8("完成")) << row;
        EXPECT_EQ(Asked(row), cases[i].asked ? 1 : 0) << row;
        EXPECT_EQ(m_window.CellText(row, 9), cases[i].asked
                                                 ? m_entries[i].playInfo.url
                                                 : m_entries[i].playInfo.url + "&listed=1")
            << row;
    }
}

// A fresh address may point elsewhere; the bytes already fetched are the same video at the same
// quality, so the download goes on from them.
TEST_F(FreshAddressTest, AFreshAddressElsewhereContinuesTheTemporaryFile) {
    ASSERT_TRUE(m_pool.Start(20, 20));
    constexpr int kRow = 1;
    m_window.SetRowChecked(kRow, true);
    m_site.SetFault(RequestKind::Video, VideoOf(kRow).bvid,
                    {.kind = FaultKind::CutShort, .times = 1, .cutAfter = 5000});
    m_settings.addressMaxAge = std::chrono::seconds(1);
    // The pause after the cut attempt ages the address past its limit.
    m_settings.retryPause = std::chrono::milliseconds(1100);
    m_settings.clock = m_time.Clock();
    m_time.AdvanceOnSleep();
    m_obtained[VideoOf(kRow).bvid] = m_time.Now();
    AskTheSite(true);
    DownloadRun run(Settings());
    RunToEnd(run);

    EXPECT_EQ(State(kRow), TextFromUtf8("完成"));
    EXPECT_GE(Asked(kRow), 1);
    EXPECT_NE(LastAddress(kRow).find("/b2/"), std::string::npos) << LastAddress(kRow);
    EXPECT_EQ(m_window.CellText(kRow, 9), LastAddress(kRow));
    EXPECT_EQ(RangesFor(VideoOf(kRow).bvid), (std::vector<std::string>{"", "bytes=5000-"}));
    EXPECT_TRUE(ReadFile(FileOf(kRow)) == ExpectedBytes(kRow));
}

}  // namespace
}  // namespace varnock::download

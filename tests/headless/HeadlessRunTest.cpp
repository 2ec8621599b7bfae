/*
 * End-to-end tests of the run without a window, against a local demo site. They cover options and
 * exit statuses, listing failures, downloads and the archive they leave, repeated and new-only
 * runs, dry runs, stalls, expiring addresses, minimum speed, write failures, a lock shared between
 * processes, signals, and runs over several uploaders. Most tests call RunHeadless in-process with
 * stdout and stderr captured. Those about signals, locks and help spawn the built program and skip
 * when it is absent. The fixture starts the site in SetUp, and each test has its own temporary
 * folder.
 */
#include "app/headless/HeadlessRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "ListSnapshot.h"
#include "PumpingWindow.h"
#include "TempFolder.h"
#include "TestFiles.h"
#include "app/headless/HeadlessOptions.h"
#include "app/logic/Filters.h"
#include "app/logic/TimeText.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "datautil/Encoding.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "download/Archive.h"
#include "download/DownloadRun.h"
#include "download/DurableFile.h"
#include "download/UserRecord.h"
#include "siteapi/VideoApi.h"

// The process environment, handed unchanged to the spawned copies of the program.
extern char** environ;

namespace varnock::app::headless {
namespace {

using demosite::Fault;
using demosite::FaultKind;
using demosite::RequestKind;

using testsupport::Capture;
using testsupport::ReadFile;

// name -> content of every file in folder.
std::map<std::string, std::string> FilesIn(const std::string& folder) {
    std::map<std::string, std::string> files;
    // Errors go to an error_code, so a folder that does not exist gives an empty map instead of
    // throwing.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        files[entry.path().filename().string()] = ReadFile(entry.path().string());
    }
    return files;
}

// Holds the demo site, a temporary folder and the captured output of the latest Run. Each Run
// replaces m_out and m_err, so their text belongs to the last call only.
class HeadlessRunTest : public testing::Test {
protected:
    // A site that fails to start ends the test before anything runs against it.
    void SetUp() override { ASSERT_TRUE(m_site.Start()); }

    std::vector<std::string> SiteArguments(const std::string& dataDir) const {
        // The API host is at index 1; tests overwrite arguments[1] to aim the run at an
        // unreachable address.
        return {"--api-host", m_site.ApiHost(), "--web-origin", m_site.WebOrigin(),
                "--ca-file",  m_site.CaFile(),  "--data-dir",   dataDir};
    }
    // The data folder ends in a slash so names can be appended directly.
    std::string DataDir(const char* name) const { return m_folder.Path() + "/" + name + "/"; }
    // The uploader's folder of the 45-video demo uploader in dataDir.
    std::string UploaderFolder(const std::string& dataDir) const {
        // The folder is named after the uploader's name in the catalog, with the data folder's
        // trailing slash already in place.
        return dataDir + m_site.catalog().FindUploader(demosite::kUid45)->name + "/";
    }

    int Run(std::vector<std::string> arguments) {
        m_out = std::make_unique<Capture>();
        m_err = std::make_unique<Capture>();
        HeadlessIo io;
        io.out = m_out->File();
        io.err = m_err->File();
        // RunHeadless gets the fixture folder as its second argument and returns the exit status.
        return RunHeadless(arguments, m_folder.Path(), io);
    }
    int RunUploader(const std::string& dataDir, std::vector<std::string> more = {}) {
        // --uid of the 45-video uploader follows the site arguments, and any further options come
        // after it.
        std::vector<std::string> arguments = SiteArguments(dataDir);
        arguments.push_back("--uid=" + std::to_string(demosite::kUid45));
        arguments.insert(arguments.end(), more.begin(), more.end());
        return Run(arguments);
    }
    // How many requests of each kind the site has seen.
    std::map<RequestKind, int> KindsAsked() const {
        std::map<RequestKind, int> kinds;
        for (const auto& request : m_site.Requests()) {
            ++kinds[request.kind];
        }
        return kinds;
    }
    // The tab-separated cells of a printed row, an empty last one too.
    static std::vector<std::string> Cells(const std::string& line) {
        std::vector<std::string> cells;
        for (std::size_t begin = 0;;) {
            const std::size_t tab = line.find('\t', begin);
            // When no tab is left, tab is npos and npos - begin still exceeds the rest, so substr
            // takes the remainder. For "a\tb\t" this gives a, b and an empty third cell.
            cells.push_back(line.substr(begin, tab - begin));
            if (tab == std::string::npos) {
                return cells;
            }
            begin = tab + 1;
        }
    }
    int VideoRequests() const {
        int count = 0;
        for (const auto& request : m_site.Requests()) {
            count += request.kind == RequestKind::Video ? 1 : 0;
        }
        return count;
    }
    // The site's bytes of a video at the quality it grants for 80.
    std::string ExpectedBytes(const std::string& bvid) const {
        const demosite::Video& video = *m_site.catalog().FindVideo(bvid);
        // GrantedQuality(80) is the quality the site serves when 80 is asked for, and the range
        // from 0 to SizeOf is the whole file at that quality.
        const int quality = video.GrantedQuality(80);
        return demosite::VideoBytes(video, quality, 0, video.SizeOf(quality));
    }

    demosite::DemoSite m_site;
    testsupport::TempFolder m_folder;
    std::unique_ptr<Capture> m_out;
    std::unique_ptr<Capture> m_err;
};

TEST_F(HeadlessRunTest, BadOptionsAndUnknownUploadersEndWithStatus2) {
    const std::string data = DataDir("data");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;
    };
    // Each case fails before any video is fetched, and its message only has to appear somewhere in
    // stderr.
    const std::vector<Case> cases = {
        {"quality", {"--uid", "20045", "--quality", "99"}, "--quality"},
        {"pages from 0", {"--uid", "20045", "--pages", "0-3"}, "--pages"},
        {"pages backwards", {"--uid", "20045", "--pages", "3-2"}, "--pages"},
        {"jobs", {"--uid", "20045", "--jobs", "0"}, "--jobs"},
        {"date", {"--uid", "20045", "--filter-date", "2024-02-30..2024-03-01"}, "--filter-date"},
        {"plays", {"--uid", "20045", "--filter-plays", "9-3"}, "--filter-plays"},
        {"unknown option", {"--uid", "20045", "--colour"}, "unknown option --colour"},
        {"value missing", {"--uid"}, "--uid needs a value"},
        {"not a uid", {"--uid", "12a"}, "--uid"},
        {"unknown uploader", {"--uid", "999"}, "unknown to the site"},
        {"min speed", {"--uid", "20045", "--min-speed-bps", "fast"}, "--min-speed-bps"},
        {"speed window", {"--uid", "20045", "--min-speed-window-s", "0"}, "--min-speed-window-s"},
        {"no uploader", {"--quiet"}, "--uid or --all-known is needed"},
        {"a bad one of several", {"--uid", "20045", "--uid", "x"}, "--uid"},
        {"all known with a bad one", {"--all-known", "--uid", "-1"}, "--uid"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = SiteArguments(data);
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(Run(arguments), kExitBadUse) << c.name;
        EXPECT_NE(m_err->Text().find(c.message), std::string::npos) << c.name << m_err->Text();
    }
    // Without the site arguments there is no site to list from, which is also bad use.
    EXPECT_EQ(Run({"--uid", "20045", "--data-dir", data}), kExitBadUse) << "no site";
    // No bad use may have reached a video download.
    EXPECT_EQ(VideoRequests(), 0);
}

TEST_F(HeadlessRunTest, AnUploaderWithoutUploadsHasNothingToFetch) {
    std::vector<std::string> arguments = SiteArguments(DataDir("data"));
    arguments.insert(arguments.end(), {"--uid", "20000"});
    // An uploader with nothing uploaded ends like a run where everything is already on disk.
    EXPECT_EQ(Run(arguments), kExitAllOnDisk);
    EXPECT_NE(m_err->Text().find("has no uploads"), std::string::npos) << m_err->Text();
    EXPECT_EQ(VideoRequests(), 0);
}

// Why nothing was listed, one line on stderr, and an exit status a script can tell apart.
TEST_F(HeadlessRunTest, ListingFailuresNameTheirCauseAndStatus) {
    const std::string data = DataDir("data");
    struct Case {
        const char* name;
        std::string apiHost;  // empty: the demo site
        std::string uid;
        std::optional<Fault> listFault;
        int status;
        std::string line;
    };
    const std::string known = std::to_string(demosite::kUid45);
    // cutAfter 12 keeps the answer's first 12 bytes, which the message quotes as its beginning. A
    // Retry-After of 0 lets the refusals be retried at once.
    const std::vector<Case> cases = {
        {"closed port", "127.0.0.1:1", known, std::nullopt, kExitSiteUnavailable,
         "varnock: cannot connect to the site: the connection was refused\n"},
        // Retry-After 0: the refusals are sat out at once until the pacer gives up.
        {"refused list", "", known, Fault{.kind = FaultKind::Status412, .retryAfterSeconds = 0},
         kExitSiteUnavailable,
         "varnock: the site refuses to answer: HTTP 412, page title \"412 Precondition "
         "Failed\"\n"},
        {"error page", "", known, Fault{.kind = FaultKind::Status500}, kExitSiteUnavailable,
         "varnock: the site's answer cannot be read: HTTP 500, page title \"500 Internal Server "
         "Error\"\n"},
        {"answer cut short", "", known, Fault{.kind = FaultKind::ShortLength, .cutAfter = 12},
         kExitSiteUnavailable,
         "varnock: the site's answer cannot be read: HTTP 200, it begins \"{\"code\":0,\"m\"\n"},
        {"unknown uploader", "", "99999999", std::nullopt, kExitBadUse,
         "varnock: uploader 99999999 is unknown to the site\n"},
        {"no uploads", "", std::to_string(demosite::kUidNoVideos), std::nullopt, kExitAllOnDisk,
         "varnock: uploader 20000 has no uploads\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared each round so one case's fault cannot leak into the next.
        m_site.ClearFaults();
        if (c.listFault) {
            m_site.SetFault(RequestKind::List, *c.listFault);
        }
        std::vector<std::string> arguments = SiteArguments(data);
        if (!c.apiHost.empty()) {
            arguments[1] = c.apiHost;
        }
        arguments.insert(arguments.end(), {"--uid", c.uid});
        EXPECT_EQ(Run(arguments), c.status);
        const std::string err = m_err->Text();
        const std::size_t at = err.find(c.line);
        EXPECT_NE(at, std::string::npos) << err;
        // Searching again past the first hit checks the line is printed exactly once.
        EXPECT_EQ(err.find(c.line, at + 1), std::string::npos) << "once: " << err;
        // No page is poured out, whatever the site sent.
        EXPECT_EQ(err.find("<html"), std::string::npos) << err;
        // The combined wording must not appear; each cause gets its own line.
        EXPECT_EQ(err.find("unknown to the site, or"), std::string::npos) << err;
    }
    EXPECT_EQ(VideoRequests(), 0);
}

TEST_F(HeadlessRunTest, ASecondRunDownloadsNothingAlsoAfterATitleEdit) {
    const std::string data = DataDir("data");
    // With four jobs and --quiet, a clean first run prints nothing at all to stderr.
    ASSERT_EQ(RunUploader(data, {"--jobs", "4", "--quiet"}), kExitAllOnDisk) << m_err->Text();
    EXPECT_EQ(m_err->Text(), "");
    const std::string folder = UploaderFolder(data);
    const std::vector<download::ArchiveEntry> archived = download::LoadArchive(folder);
    ASSERT_EQ(archived.size(), 45u);
    for (const download::ArchiveEntry& entry : archived) {
        // Every archived file must match the site's bytes exactly, not just exist.
        EXPECT_TRUE(ReadFile(folder + entry.file) == ExpectedBytes(entry.bvid)) << entry.file;
    }
    // 45 videos, the archive, the lock file; no temporary file left.
    EXPECT_EQ(FilesIn(folder).size(), 47u);
    // The listed addresses were young enough to be used as they were.
    int playAddresses = 0;
    for (const auto& request : m_site.Requests()) {
        playAddresses += request.kind == RequestKind::PlayUrl ? 1 : 0;
    }
    EXPECT_EQ(playAddresses, 45);

    m_site.ClearRequests();
    // Even without --skip-downloaded, the second run fetches nothing, and its progress reaches
    // [45/45] from what is already there.
    EXPECT_EQ(RunUploader(data), kExitAllOnDisk) << m_err->Text();
    EXPECT_EQ(VideoRequests(), 0);
    EXPECT_NE(m_err->Text().find("[45/45]"), std::string::npos) << m_err->Text();
    // Nothing but the two pages of the list is asked.
    EXPECT_EQ(KindsAsked(), (std::map<RequestKind, int>{{RequestKind::List, 2}}));

    // A title edited on the site since: the archive names the file under its old title, which
    // the list's new title no longer gives.
    const download::ArchiveEntry& renamed = archived[7];
    // The file is renamed on disk and a second archive line naming "old title.mp4" is appended, so
    // the only record of the file is under a name the current title no longer produces.
    std::filesystem::rename(folder + renamed.file, folder + "old title.mp4");
    download::ArchiveEntry entry = renamed;
    entry.file = "old title.mp4";
    ASSERT_TRUE(download::AppendArchiveEntry(folder, entry));
    m_site.ClearRequests();
    // With --skip-downloaded the video is found through its archive line rather than its title, so
    // nothing is fetched and no second copy appears.
    EXPECT_EQ(RunUploader(data, {"--skip-downloaded"}), kExitAllOnDisk) << m_err->Text();
    EXPECT_EQ(VideoRequests(), 0);
    EXPECT_EQ(FilesIn(folder).size(), 47u);

    // And the dry run lists it as downloaded, with the list's columns.
    m_site.ClearRequests();
    // Page 1 of the list holds 30 rows.
    EXPECT_EQ(RunUploader(data, {"--dry-run", "--pages", "1"}), kExitAllOnDisk);
    std::istringstream rows(m_out->Text());
    std::string line;
    std::getline(rows, line);
    EXPECT_EQ(line, "ID\t标题\t时长\t播放量\t发布时间\tbvid\tcid\t清晰度\t状态\t下载地址");
    int count = 0;
    while (std::getline(rows, line)) {
        ++count;
        const std::vector<std::string> cells = Cells(line);
        // Ten columns in the order of the header above; column 5 holds the bvid and column 8 the
        // status.
        ASSERT_EQ(cells.size(), 10u) << line;
        // Column 0 numbers the rows from 1.
        EXPECT_EQ(cells[0], std::to_string(count));
        EXPECT_EQ(cells[8], "已下载") << line;
        // A hidden play count reads "--".
        const demosite::Video* video = m_site.catalog().FindVideo(cells[5]);
        ASSERT_NE(video, nullptr) << line;
        EXPECT_EQ(cells[3], video->play ? std::to_string(*video->play) : "--") << line;
    }
    EXPECT_EQ(count, 30);
    EXPECT_EQ(VideoRequests(), 0);
}

TEST_F(HeadlessRunTest, AFailedVideoIsNamedAndEndsWithStatus1) {
    const std::string data = DataDir("data");
    // A dry run with the duration filter prints the videos the real run will take, and creates no
    // file.
    ASSERT_EQ(RunUploader(data, {"--dry-run", "--filter-duration", "0-200"}), kExitAllOnDisk);
    std::vector<std::string> bvids;
    std::istringstream rows(m_out->Text());
    std::string line;
    std::getline(rows, line);
    while (std::getline(rows, line)) {
        std::istringstream fields(line);
        std::string cell;
        // Six tab-separated reads leave column 5, the bvid, in cell.
        for (int column = 0; column <= 5; ++column) {
            std::getline(fields, cell, '\t');
        }
        bvids.push_back(cell);
    }
    ASSERT_GE(bvids.size(), 2u);
    // Between 2 and 44 videos pass the filter, so the failure is one among several and not the
    // whole list.
    ASSERT_LT(bvids.size(), 45u);
    EXPECT_TRUE(FilesIn(UploaderFolder(data)).empty());

    // Only the second selected video gets a 404 on its download.
    m_site.SetFault(RequestKind::Video, bvids[1], {.kind = FaultKind::Status404});
    EXPECT_EQ(RunUploader(data, {"--filter-duration", "0-200"}), kExitSomeFailed);
    EXPECT_NE(m_err->Text().find("failed: "), std::string::npos);
    EXPECT_NE(m_err->Text().find("(" + bvids[1] + ")\n"), std::string::npos);
    // Every selected video but the failed one is archived.
    EXPECT_EQ(download::LoadArchive(UploaderFolder(data)).size(), bvids.size() - 1);
}

// Video addresses on https are checked against the CA file of the command line, as the API
// requests are.
TEST_F(HeadlessRunTest, VideosOnHttpsAddressesAreCheckedWithTheSitesCaFile) {
    for (const demosite::Video& video : m_site.catalog().FindUploader(demosite::kUid45)->videos) {
        // Each play address is replaced by an https one on the API host with the path the site
        // serves. The downloads then go over TLS, which is checked against the CA file.
        const std::string path =
            demosite::VideoPath(video.bvid, video.cids[0], video.GrantedQuality(80));
        m_site.SetFault(
            RequestKind::PlayUrl, video.bvid,
            {.kind = FaultKind::OtherScheme, .otherUrl = "https://" + m_site.ApiHost() + path});
    }
    const std::string data = DataDir("data");
    EXPECT_EQ(RunUploader(data, {"--filter-duration", "0-200", "--quiet"}), kExitAllOnDisk)
        << m_err->Text();
    const std::vector<download::ArchiveEntry> archived =
        download::LoadArchive(UploaderFolder(data));
    ASSERT_FALSE(archived.empty());
    for (const download::ArchiveEntry& entry : archived) {
        EXPECT_TRUE(ReadFile(UploaderFolder(data) + entry.file) == ExpectedBytes(entry.bvid))
            << entry.file;
    }
    for (const auto& request : m_site.Requests()) {
        if (request.kind == RequestKind::Video) {
            EXPECT_EQ(request.scheme, "https");
        }
    }
}

// The stall limit of the command line ends a stalled attempt, and the next one continues the file
// where it stopped: the run ends long before the default limit would let it.
TEST_F(HeadlessRunTest, AStallEndsOnTheCommandLinesLimitAndIsContinued) {
    const std::string data = DataDir("data");
    const demosite::Video& stalled = m_site.catalog().FindUploader(demosite::kUid45)->videos[0];
    // One stall: the first attempt receives 2000 bytes and then stops sending.
    m_site.SetFault(RequestKind::Video, stalled.bvid,
                    {.kind = FaultKind::Stall, .times = 1, .cutAfter = 2000});
    EXPECT_EQ(RunUploader(data, {"--pages", "1", "--quiet", "--stall-timeout-s", "5"}),
              kExitAllOnDisk)
        << m_err->Text();
    std::vector<std::string> ranges;
    std::vector<std::chrono::steady_clock::time_point> sent;
    for (const auto& request : m_site.Requests()) {
        if (request.kind == RequestKind::Video &&
            request.Path().find(stalled.bvid) != std::string::npos) {
            ranges.push_back(request.Header("Range"));
            sent.push_back(request.received);
        }
    }
    // The first attempt has no Range; the second resumes at byte 2000, right after what was
    // already written.
    ASSERT_EQ(ranges, (std::vector<std::string>{"", "bytes=2000-"}));
    // The stalled attempt ended on the command line's 5 s, not the default 60 s; only that one
    // attempt is timed, so a slow machine's other downloads do not count against it.
    EXPECT_LT(sent[1] - sent[0], std::chrono::seconds(40));
    const auto archive = download::LoadArchive(UploaderFolder(data));
    // All 30 videos of page 1 arrive, the stalled one whole.
    EXPECT_EQ(archive.size(), 30u);
    for (const download::ArchiveEntry& entry : archive) {
        if (entry.bvid == stalled.bvid) {
            EXPECT_TRUE(ReadFile(UploaderFolder(data) + entry.file) == ExpectedBytes(entry.bvid));
        }
    }
}

// Addresses that expire a second after they are handed out, and downloads slow enough that
// most start later than a second after the listing: each video asks for its address just before
// its download, once, and every video arrives whole.
TEST_F(HeadlessRunTest, ExpiringAddressesAreAskedAgainAndEveryVideoArrives) {
    const std::string data = DataDir("data");
    // Addresses expire 1000 ms after they are handed out.
    m_site.SetAddressLifetimeMs(1000);
    // At 300000 bytes per second for every video, the later downloads start after a listed address
    // would have expired.
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::SlowRate, .bytesPerSecond = 300000});
    // Not the one video of several megabytes, which would only make the test long.
    for (const demosite::Video& video : m_site.catalog().FindUploader(demosite::kUid45)->videos) {
        if (video.SizeOf(video.GrantedQuality(80)) > 1000000) {
            // Large videos are served at 100000000 bytes per second instead.
            m_site.SetFault(RequestKind::Video, video.bvid,
                            {.kind = FaultKind::SlowRate, .bytesPerSecond = 100000000});
        }
    }
    ASSERT_EQ(RunUploader(data, {"--pages", "1", "--jobs", "3", "--quiet"}), kExitAllOnDisk)
        << m_err->Text();
    const std::string folder = UploaderFolder(data);
    const std::vector<download::ArchiveEntry> archived = download::LoadArchive(folder);
    EXPECT_EQ(archived.size(), 30u);
    for (const download::ArchiveEntry& entry : archived) {
        EXPECT_TRUE(ReadFile(folder + entry.file) == ExpectedBytes(entry.bvid)) << entry.file;
    }
    const std::map<RequestKind, int> kinds = KindsAsked();
    // One address request and one download per video: each video asked once, just before its
    // transfer, and none needed a second address or attempt.
    EXPECT_EQ(kinds.at(RequestKind::PlayUrl), 30);
    EXPECT_EQ(kinds.at(RequestKind::Video), 30);
}

// New-only lists up to where the archive begins and asks only about what it downloads.
TEST_F(HeadlessRunTest, NewOnlyAsksOnlyAboutTheNewVideo) {
    const std::string data = DataDir("data");
    const std::string folder = UploaderFolder(data);
    std::filesystem::create_directories(folder);
    // Every video but the newest is archived and on disk (a byte each stands in for them).
    const std::vector<demosite::Video>& videos =
        m_site.catalog().FindUploader(demosite::kUid45)->videos;
    // Starting at 1 leaves videos[0], the newest, out of the archive and off disk.
    for (std::size_t i = 1; i < videos.size(); ++i) {
        const std::string file = "video " + std::to_string(i) + ".mp4";
        std::ofstream(folder + file) << "x";
        ASSERT_TRUE(download::AppendArchiveEntry(
            folder, {videos[i].bvid, std::to_string(videos[i].cids.front()), "1080P", file, 1, 0}));
    }
    ASSERT_EQ(RunUploader(data, {"--new-only"}), kExitAllOnDisk) << m_err->Text();
    // One list page suffices, because everything after the newest video is archived. The page
    // list, address and download are each asked once, for that one video.
    EXPECT_EQ(KindsAsked(), (std::map<RequestKind, int>{{RequestKind::List, 1},
                                                        {RequestKind::PageList, 1},
                                                        {RequestKind::PlayUrl, 1},
                                                        {RequestKind::Video, 1}}));
    const std::vector<download::ArchiveEntry> archived = download::LoadArchive(folder);
    ASSERT_EQ(archived.size(), videos.size());
    // The new video's line is appended after the existing ones, with the cid of its first part.
    EXPECT_EQ(archived.back().bvid, videos[0].bvid);
    EXPECT_EQ(archived.back().cid, std::to_string(videos[0].cids.front()));
    EXPECT_TRUE(ReadFile(folder + archived.back().file) == ExpectedBytes(videos[0].bvid));

    // Nothing new: the first page tells.
    m_site.ClearRequests();
    ASSERT_EQ(RunUploader(data, {"--new-only"}), kExitAllOnDisk) << m_err->Text();
    // When the newest listed video is archived already, one list request and nothing else is made.
    EXPECT_EQ(KindsAsked(), (std::map<RequestKind, int>{{RequestKind::List, 1}}));
}

// A dry run asks only for the list; a full one also for the selected videos' addresses, and
// shows their cid, quality and address.
TEST_F(HeadlessRunTest, ADryRunAsksForAddressesOnlyWhenFull) {
    const std::string data = DataDir("data");
    struct Case {
        const char* option;
        std::map<RequestKind, int> kinds;
    };
    const Case cases[] = {
        {"--dry-run", {{RequestKind::List, 1}}},
        {"--dry-run=full",
         {{RequestKind::List, 1}, {RequestKind::PageList, 30}, {RequestKind::PlayUrl, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        m_site.ClearRequests();
        ASSERT_EQ(RunUploader(data, {c.option, "--pages", "1"}), kExitAllOnDisk) << m_err->Text();
        EXPECT_EQ(KindsAsked(), c.kinds);
        std::istringstream rows(m_out->Text());
        std::string line;
        std::getline(rows, line);
        int count = 0;
        while (std::getline(rows, line)) {
            ++count;
            const std::vector<std::string> cells = Cells(line);
            ASSERT_EQ(cells.size(), 10u) << line;
            const demosite::Video* video = m_site.catalog().FindVideo(cells[5]);
            ASSERT_NE(video, nullptr) << line;
            // A full run is told apart by its expected kinds holding more than the list request.
            const bool full = c.kinds.size() > 1;
            // The cid, quality and address cells are empty in a plain dry run and filled in a full
            // one.
            EXPECT_EQ(cells[6], full ? std::to_string(video->cids.front()) : "") << line;
            EXPECT_EQ(cells[7].empty(), !full) << line;
            EXPECT_EQ(cells[9].empty(), !full) << line;
        }
        EXPECT_EQ(count, 30);
    }
    // An unknown value after --dry-run= is bad use.
    EXPECT_EQ(RunUploader(data, {"--dry-run=some"}), kExitBadUse);
}

// A video that drips fails on the minimum speed of the settings file, long before the stall
// rule would see it.
TEST_F(HeadlessRunTest, ADripFailsOnTheMinimumSpeedOfTheSettingsFile) {
    const std::string data = DataDir("data");
    std::filesystem::create_directories(data);
    // The settings file in the data folder sets a minimum of 1000 bytes per second over a 1-second
    // window. The drip's 100 bytes per second is far below it.
    std::ofstream(data + "varnock.conf") << "min-speed-bps = 1000\nmin-speed-window-s = 1\n";
    const demosite::Video& drip = m_site.catalog().FindUploader(demosite::kUid45)->videos[0];
    m_site.SetFault(RequestKind::Video, drip.bvid,
                    {.kind = FaultKind::SlowRate, .bytesPerSecond = 100});
    // No time bound needed: without the minimum the drip (no stall, ever) would end the run
    // with every video on disk, after the test's time-out.
    EXPECT_EQ(RunUploader(data, {"--pages", "1", "--quiet"}), kExitSomeFailed);
    EXPECT_NE(m_err->Text().find("(" + drip.bvid + ")\n"), std::string::npos) << m_err->Text();
    // The other 29 of page 1's 30 videos arrive.
    EXPECT_EQ(download::LoadArchive(UploaderFolder(data)).size(), 29u);
}

// A full disk under the archive: named, and the run ends with status 1. Once there is room, a
// file cut short since it was archived is fetched again, also when downloaded ones are skipped.
TEST_F(HeadlessRunTest, AFailedWriteEndsWithStatus1AndACutFileIsFetchedAgain) {
    const std::string data = DataDir("data");
    const std::string folder = UploaderFolder(data);
    {
        // While this is in scope, writes to the archive file fail with ENOSPC.
        const download::ScopedWriteFault full(std::string(download::kArchiveFileName), 0, ENOSPC);
        // One at a time, so that no second video is already on its way when the first one's
        // archive line fails, however slow the machine.
        EXPECT_EQ(RunUploader(data, {"--pages", "1", "--jobs", "1", "--quiet"}), kExitSomeFailed);
    }
    // The message names the full archive path and the system's text for ENOSPC.
    EXPECT_NE(m_err->Text().find("write failed: " + download::ArchivePath(folder) +
                                 ": No space left on device\n"),
              std::string::npos)
        << m_err->Text();
    // One video came in before the archive failed; nothing was fetched after.
    EXPECT_EQ(VideoRequests(), 1);

    // Without the fault the same run completes page 1.
    ASSERT_EQ(RunUploader(data, {"--pages", "1", "--quiet"}), kExitAllOnDisk) << m_err->Text();
    const std::vector<download::ArchiveEntry> archived = download::LoadArchive(folder);
    ASSERT_FALSE(archived.empty());
    const download::ArchiveEntry& cut = archived.back();
    // The last archived file is cut to half the size its archive line records.
    std::filesystem::resize_file(folder + cut.file, static_cast<std::uintmax_t>(cut.size / 2));
    m_site.ClearRequests();
    EXPECT_EQ(RunUploader(data, {"--pages", "1", "--skip-downloaded", "--quiet"}), kExitAllOnDisk)
        << m_err->Text();
    // Even with --skip-downloaded, a file shorter than its archive line is fetched once more and
    // ends whole.
    EXPECT_EQ(VideoRequests(), 1);
    EXPECT_TRUE(ReadFile(folder + cut.file) == ExpectedBytes(cut.bvid));
}

// Two copies of the program: the second on the same uploader says who holds its folder and
// starts nothing; a run on another uploader goes on meanwhile.
TEST_F(HeadlessRunTest, ASecondProcessOnTheSameUploaderIsRefused) {
    std::error_code error;
    // The built program is looked for two folders above the test executable, under app/.
    const std::filesystem::path program =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path() / "app" /
        "varnock";
    if (!std::filesystem::exists(program)) {
        GTEST_SKIP() << "the program is not built: " << program;
    }
    const std::string data = DataDir("data");
    // The first copy dawdles over the uploader's videos.
    for (const demosite::Video& video : m_site.catalog().FindUploader(demosite::kUid45)->videos) {
        // 100000 bytes per second keeps the first copy busy with its videos while the second one
        // starts.
        m_site.SetFault(RequestKind::Video, video.bvid,
                        {.kind = FaultKind::SlowRate, .bytesPerSecond = 100000});
    }
    std::vector<std::string> arguments = {program.string()};
    for (const std::string& argument : SiteArguments(data)) {
        arguments.push_back(argument);
    }
    for (const char* argument : {"--uid", "20045", "--jobs", "1", "--quiet"}) {
        arguments.emplace_back(argument);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Kills and reaps the child if the test returns early.
    struct Reap {
        pid_t child;
        // Only while the test has not waited for it itself.
        ~Reap() {
            if (child > 0) {
                ::kill(child, SIGKILL);
                int status = 0;
                ::waitpid(child, &status, 0);
            }
        }
    } reap{child};

    // The lock is taken before the first transfer.
    const std::string folder = UploaderFolder(data);
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A .part file in the uploader's folder shows a transfer has begun, and the lock is taken
    // before that.
    const auto transferring = [&] {
        for (const auto& [name, content] : FilesIn(folder)) {
            if (name.ends_with(".part")) {
                return true;
            }
        }
        return false;
    };
    while (!transferring() && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(transferring());

    const std::size_t archivedBefore = download::LoadArchive(folder).size();
    // The refused run reports a failure and names the held folder.
    EXPECT_EQ(RunUploader(data, {"--quiet"}), kExitSomeFailed);
    EXPECT_NE(m_err->Text().find("another run holds " + folder), std::string::npos)
        << m_err->Text();
    // The refused run adds nothing; at most one more video was archived by the first copy
    // meanwhile.
    EXPECT_LE(download::LoadArchive(folder).size(), archivedBefore + 1);

    std::vector<std::string> other = SiteArguments(data);
    other.insert(other.end(),
                 {"--uid", std::to_string(demosite::kUid60), "--pages", "1", "--quiet"});
    // Another uploader has its own folder and lock, so its run completes while the first copy is
    // still going.
    EXPECT_EQ(Run(other), kExitAllOnDisk) << m_err->Text();

    ASSERT_EQ(::kill(child, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Zeroed so the Reap destructor does not kill the child that has already been waited for.
    reap.child = 0;
    ASSERT_TRUE(WIFEXITED(status));
    // SIGINT makes the first copy exit normally with the interrupted status.
    EXPECT_EQ(WEXITSTATUS(status), kExitInterrupted);
}

// The headless run and a run driven like the window's start button leave the same files and
// records.
TEST_F(HeadlessRunTest, LeavesWhatTheWindowsRunLeaves) {
    const std::string headless = DataDir("headless");
    // Each way of running gets its own data folder so the results can be compared.
    ASSERT_EQ(RunUploader(headless, {"--pages", "1", "--quiet"}), kExitAllOnDisk) << m_err->Text();

    const std::string windowed = DataDir("window");
    testsupport::PumpingWindow window;
    windowport::InstallWindow(&window);
    std::string author;
    {
        siteapi::SiteSettings site = demosite::SiteSettingsFor(m_site);
        siteapi::VideoApi api(site);
        std::vector<siteapi::VideoEntry> entries;
        // The first list page is fetched through VideoApi directly. Each entry becomes a window
        // row with the ten columns of the list, numbered from 1 and with an empty status cell.
        ASSERT_GT(api.FetchVideoPage(std::to_string(demosite::kUid45), 1, 80, entries, author), 0);
        for (const siteapi::VideoEntry& entry : entries) {
            const int row = window.RowCount();
            window.AddRow({std::to_string(row + 1), entry.title, entry.length, entry.play,
                           TimestampToText(entry.created, ClockStyle{}), entry.bvid, entry.cid,
                           QualityLabel(entry.playInfo.quality), "", entry.playInfo.url},
                          true);
        }
    }
    concurrency::ThreadPool pool;
    concurrency::TaskQueue queue;
    ASSERT_TRUE(pool.Start(3, 5));
    std::atomic<int> threadCount{3};
    std::atomic<bool> saved{false};
    download::RunSettings settings;
    settings.window = &window;
    settings.pool = &pool;
    settings.queue = &queue;
    // threadCount is set to the same 3 that the pool is started with.
    settings.threadCount = &threadCount;
    settings.userRecordSaved = &saved;
    settings.dataDir = windowed;
    settings.uid = std::to_string(demosite::kUid45);
    settings.webOrigin = m_site.WebOrigin();
    settings.transport = demosite::SiteSettingsFor(m_site).transport;
    // ListSnapshot reads the rows back from the window, with the author, as the run's input.
    settings.input = testsupport::ListSnapshot(window, author);
    {
        download::DownloadRun run(settings);
        testsupport::WindowThread windowThread(window);
        // Start is called on the window's thread, as the start button would call it.
        windowThread.Run("start", [&] { ASSERT_TRUE(run.Start()); });
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls for up to 60 seconds for the run to finish.
        while (!run.IsFinished() && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(run.IsFinished());
    }
    // The pool is stopped and the window removed only after the run has been destroyed.
    pool.Stop();
    windowport::InstallWindow(nullptr);

    const std::map<std::string, std::string> ours = FilesIn(UploaderFolder(headless));
    const std::map<std::string, std::string> theirs = FilesIn(UploaderFolder(windowed));
    // 30 videos, the archive and the lock file.
    ASSERT_EQ(ours.size(), 32u);
    ASSERT_EQ(theirs.size(), ours.size());
    for (const auto& [name, content] : ours) {
        // The archive is compared entry by entry below instead of byte by byte.
        if (name == download::kArchiveFileName) {
            continue;
        }
        ASSERT_TRUE(theirs.contains(name)) << name;
        EXPECT_TRUE(theirs.at(name) == content) << name;
    }
    auto byVideo = [](const std::string& folder) {
        std::map<std::string, download::ArchiveEntry> entries;
        for (download::ArchiveEntry entry : download::LoadArchive(folder)) {
            // The times differ between the two runs, so they are zeroed before comparing.
            entry.time = 0;
            entries[entry.bvid] = entry;
        }
        return entries;
    };
    EXPECT_EQ(byVideo(UploaderFolder(headless)), byVideo(UploaderFolder(windowed)));
    // Both runs leave the same single user record.
    EXPECT_EQ(download::LoadUserRecords(headless), download::LoadUserRecords(windowed));
    EXPECT_EQ(download::LoadUserRecords(headless).size(), 1u);
}

// Ctrl-C in the middle of a run: the program stops its transfers, keeps nothing partial under a
// final name and leaves its records whole.
TEST_F(HeadlessRunTest, CtrlCStopsCleanlyWithStatus130) {
    std::error_code error;
    const std::filesystem::path program =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path() / "app" /
        "varnock";
    if (!std::filesystem::exists(program)) {
        GTEST_SKIP() << "the program is not built: " << program;
    }
    const std::string data = DataDir("data");
    // Slow enough that the run is mid-way when it is interrupted; a few videos finish first.
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::SlowRate, .bytesPerSecond = 400000});
    std::vector<std::string> arguments = {program.string()};
    for (const std::string& argument : SiteArguments(data)) {
        arguments.push_back(argument);
    }
    for (const char* argument : {"--uid", "20045", "--jobs", "3", "--quiet"}) {
        arguments.emplace_back(argument);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    const std::string folder = UploaderFolder(data);
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until two videos are archived, so the signal falls in the middle of the run.
    while (download::LoadArchive(folder).size() < 2 && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(download::LoadArchive(folder).size(), 2u);
    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(child, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The program must exit within 10 seconds of SIGINT.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExitInterrupted);

    // Every file under a final name is whole and archived; the rest are temporary files.
    const std::vector<download::ArchiveEntry> archived = download::LoadArchive(folder);
    std::set<std::string> archivedFiles;
    for (const download::ArchiveEntry& entry : archived) {
        archivedFiles.insert(entry.file);
        EXPECT_TRUE(ReadFile(folder + entry.file) == ExpectedBytes(entry.bvid)) << entry.file;
    }
    // Fewer than 45 archived: the interrupt came before the end.
    EXPECT_LT(archived.size(), 45u);
    int partial = 0;
    for (const auto& [name, content] : FilesIn(folder)) {
        if (name.ends_with(".mp4")) {
            // Every .mp4 present must be an archived one, so no partial data sits under a final
            // name.
            EXPECT_TRUE(archivedFiles.contains(name)) << name;
        } else if (name.ends_with(".part")) {
            ++partial;
        } else {
            // Apart from videos and .part files, only the archive, the run lock and .part.meta
            // files may be there.
            EXPECT_TRUE(name == download::kArchiveFileName || name == download::kRunLockFileName ||
                        name.ends_with(".part.meta"))
                << name;
        }
    }
    // At least one transfer was cut off in its temporary file.
    EXPECT_GE(partial, 1);
    const std::string archive = ReadFile(download::ArchivePath(folder));
    // The archive ends in a newline, so its last line is complete.
    EXPECT_TRUE(archive.ends_with("\n"));
    ASSERT_EQ(download::LoadUserRecords(data).size(), 1u);
    EXPECT_EQ(download::LoadUserRecords(data)[0].uid, "20045");
}

// A signal during a listing's cool-down ends the program at once, with 128 and the signal.
TEST_F(HeadlessRunTest, SignalsEndACoolDownAtOnce) {
    std::error_code error;
    const std::filesystem::path program =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path() / "app" /
        "varnock";
    if (!std::filesystem::exists(program)) {
        GTEST_SKIP() << "the program is not built: " << program;
    }
    // The site refuses the list and asks for ten minutes' rest.
    m_site.SetFault(RequestKind::List, {.kind = FaultKind::Status412, .retryAfterSeconds = 600});
    // Stderr goes to a file so the test can watch for the cool-down line while the child runs.
    const std::string errFile = m_folder.Path() + "/stderr.txt";
    for (const auto& [signal, expected] :
         {std::pair{SIGINT, kExitInterrupted}, std::pair{SIGTERM, kExitTerminated},
          std::pair{SIGHUP, kExitHangUp}}) {
        SCOPED_TRACE(signal);
        // Cleared so the single-request check below counts only this round's child.
        m_site.ClearRequests();
        std::vector<std::string> arguments = {program.string()};
        for (const std::string& argument : SiteArguments(DataDir("data"))) {
            arguments.push_back(argument);
        }
        arguments.insert(arguments.end(), {"--uid", "20045"});
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // errFile becomes the child's stderr, truncated for each signal.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        struct Reap {
            pid_t child;
            ~Reap() {
                if (child > 0) {
                    ::kill(child, SIGKILL);
                    int status = 0;
                    ::waitpid(child, &status, 0);
                }
            }
        } reap{child};

        // The refusal has reached the program once its cool-down line is written.
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ReadFile(errFile).find("站点拒绝访问，冷却") == std::string::npos &&
               std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_NE(ReadFile(errFile).find("站点拒绝访问，冷却"), std::string::npos)
            << ReadFile(errFile);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(child, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        reap.child = 0;
        // Far less than the ten minutes asked for, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(90));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), expected);
        EXPECT_NE(ReadFile(errFile).find("listing interrupted"), std::string::npos)
            << ReadFile(errFile);
        // Only the one refused list request was sent, and nothing was retried after the signal.
        EXPECT_EQ(m_site.Requests().size(), 1u);
    }
}

// Every uploader of config.ini in one process, in its order: one the site does not know gives
// status 2 and the others are downloaded all the same; a line for each and the total.
TEST_F(HeadlessRunTest, AllKnownRunsEveryUploaderOfConfigIniWithTheWorstStatus) {
    const std::string data = DataDir("data");
    std::filesystem::create_directories(data);
    // Four sections: two known UIDs, one the site does not know, and [../x], which is no UID.
    std::ofstream(data + "config.ini")
        << "[20045]\r\nData={\"nickname\":\"a\"}\r\n[99999999]\r\nData={\"nickname\":\"b\"}"
           "\r\n[20060]\r\nData={\"nickname\":\"c\"}\r\n[../x]\r\nData={}\r\n";
    std::vector<std::string> arguments = SiteArguments(data);
    arguments.insert(arguments.end(), {"--all-known", "--pages", "1", "--quiet"});
    // The unknown uploader's status 2 is the worst of the run, yet the two known uploaders are
    // still downloaded.
    EXPECT_EQ(Run(arguments), kExitBadUse);
    const std::string name45 = m_site.catalog().FindUploader(demosite::kUid45)->name;
    const std::string name60 = m_site.catalog().FindUploader(demosite::kUid60)->name;
    // A section edited into something that is no UID is named and left out.
    EXPECT_EQ(m_err->Text(),
              "varnock: " + data +
                  "config.ini: [../x] is not a UID; left out\n"
                  "varnock: uploader 20045 (" +
                  name45 +
                  "): 30 listed, 30 new, 30 downloaded, 0 failed; status 0\n"
                  "varnock: uploader 99999999 is unknown to the site\n"
                  "varnock: uploader 99999999: not listed; status 2\n"
                  "varnock: uploader 20060 (" +
                  name60 +
                  "): 30 listed, 30 new, 30 downloaded, 0 failed; status 0\n"
                  "varnock: total: 3 uploaders, 60 listed, 60 new, 60 downloaded, 0 failed; "
                  "status 2\n");
    // Each known uploader has its 30 videos whole and a last run recording 30 new.
    for (const auto uid : {demosite::kUid45, demosite::kUid60}) {
        const std::string folder = data + m_site.catalog().FindUploader(uid)->name + "/";
        const std::vector<download::ArchiveEntry> archived = download::LoadArchive(folder);
        EXPECT_EQ(archived.size(), 30u) << uid;
        for (const download::ArchiveEntry& entry : archived) {
            EXPECT_TRUE(ReadFile(folder + entry.file) == ExpectedBytes(entry.bvid)) << entry.file;
        }
        const std::optional<download::LastRun> last =
            download::ReadLastRun(data, std::to_string(uid));
        ASSERT_TRUE(last.has_value()) << uid;
        EXPECT_EQ(last->newVideos, 30) << uid;
        EXPECT_GT(last->time, 1700000000) << uid;
    }
    // An uploader that was never listed gets no last run.
    EXPECT_EQ(download::ReadLastRun(data, "99999999"), std::nullopt);
    // The [../x] section is still read back as a record, making four.
    EXPECT_EQ(download::LoadUserRecords(data).size(), 4u);

    // Several --uid, in the order given, each once; the new ones are what is not on disk yet.
    m_site.ClearRequests();
    arguments = SiteArguments(data);
    // 20060 is given twice, once as --uid=20060, and is run once. Pages 1-2 list 60 of 20060's
    // videos but all 45 of 20045's, and only those not on disk are new.
    arguments.insert(arguments.end(), {"--uid", "20060", "--uid", "20045", "--uid=20060", "--pages",
                                       "1-2", "--quiet"});
    EXPECT_EQ(Run(arguments), kExitAllOnDisk);
    EXPECT_EQ(m_err->Text(),
              "varnock: uploader 20060 (" + name60 +
                  "): 60 listed, 30 new, 30 downloaded, 0 failed; status 0\n"
                  "varnock: uploader 20045 (" +
                  name45 +
                  "): 45 listed, 15 new, 15 downloaded, 0 failed; status 0\n"
                  "varnock: total: 2 uploaders, 105 listed, 45 new, 45 downloaded, 0 failed; "
                  "status 0\n");
    // 45 downloads: 30 of 20060 and 15 of 20045.
    EXPECT_EQ(VideoRequests(), 45);
    EXPECT_EQ(download::ReadLastRun(data, "20045")->newVideos, 15);

    // A site that cannot be reached: every uploader says so, and the status is 3.
    arguments = SiteArguments(data);
    // An unreachable host makes every uploader of config.ini fail to list.
    arguments[1] = "127.0.0.1:1";
    arguments.insert(arguments.end(), {"--all-known", "--quiet"});
    EXPECT_EQ(Run(arguments), kExitSiteUnavailable);
    EXPECT_NE(m_err->Text().find("varnock: uploader 20060: not listed; status 3\n"),
              std::string::npos)
        << m_err->Text();
    EXPECT_NE(m_err->Text().find("varnock: total: 3 uploaders, 0 listed, 0 new, 0 downloaded, "
                                 "0 failed; status 3\n"),
              std::string::npos)
        << m_err->Text();
    // Nothing listed: the last runs stay as they were.
    EXPECT_EQ(download::ReadLastRun(data, "20045")->newVideos, 15);
}

// A signal in the middle of the first of several uploaders ends the whole run: no later one is
// listed, and the status is the signal's.
TEST_F(HeadlessRunTest, ASignalStopsEveryUploaderAtOnce) {
    std::error_code error;
    const std::filesystem::path program =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path() / "app" /
        "varnock";
    if (!std::filesystem::exists(program)) {
        GTEST_SKIP() << "the program is not built: " << program;
    }
    const std::string data = DataDir("data");
    // 400000 bytes per second for every video.
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::SlowRate, .bytesPerSecond = 400000});
    std::vector<std::string> arguments = {program.string()};
    for (const std::string& argument : SiteArguments(data)) {
        arguments.push_back(argument);
    }
    for (const char* argument : {"--uid", "20045", "--uid", "20060", "--pages", "1", "--quiet"}) {
        arguments.emplace_back(argument);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    struct Reap {
        pid_t child;
        ~Reap() {
            if (child > 0) {
                ::kill(child, SIGKILL);
                int status = 0;
                ::waitpid(child, &status, 0);
            }
        }
    } reap{child};

    const std::string folder = UploaderFolder(data);
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the first uploader has archived a video.
    while (download::LoadArchive(folder).empty() && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(download::LoadArchive(folder).empty());
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reap.child = 0;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExitTerminated);
    // SIGTERM arrived before page 1's 30 videos were all archived.
    EXPECT_LT(download::LoadArchive(folder).size(), 30u);
    const std::string first = std::to_string(demosite::kUid45);
    const std::string second = std::to_string(demosite::kUid60);
    // Lists by uploader: the first one's page, none of the second's.
    std::map<std::string, int> lists;
    for (const auto& request : m_site.Requests()) {
        // List requests are counted by their mid query parameter, which holds the uploader's UID.
        lists[request.Query("mid")] += request.kind == RequestKind::List ? 1 : 0;
    }
    EXPECT_EQ(lists[first], 1);
    EXPECT_EQ(lists[second], 0);
}

// Among ordinary statuses the highest wins, and an empty list gives the all-on-disk status. A
// signal status wins over everything, and the first signal listed wins, as HangUp before
// Interrupted shows.
TEST(WorstExitStatusTest, TheHighestStatusWinsAndASignalEndsAll) {
    struct Case {
        std::vector<int> statuses;
        int worst;
    };
    const std::vector<Case> cases = {
        {{}, kExitAllOnDisk},
        {{kExitAllOnDisk, kExitAllOnDisk}, kExitAllOnDisk},
        {{kExitAllOnDisk, kExitSomeFailed, kExitAllOnDisk}, kExitSomeFailed},
        {{kExitSomeFailed, kExitBadUse, kExitAllOnDisk}, kExitBadUse},
        {{kExitSiteUnavailable, kExitBadUse, kExitSomeFailed}, kExitSiteUnavailable},
        {{kExitSiteUnavailable, kExitTerminated, kExitSomeFailed}, kExitTerminated},
        {{kExitAllOnDisk, kExitHangUp, kExitInterrupted}, kExitHangUp},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WorstExitStatus(c.statuses), c.worst) << testing::PrintToString(c.statuses);
    }
    // --all-known and --new-only ask for the run without a window; --api-host alone does not.
    EXPECT_TRUE(WantsHeadless({"--all-known", "--new-only"}));
    EXPECT_FALSE(WantsHeadless({"--api-host", "h"}));
}

// The one help text shows both ways to run, and every option it names for the run without a
// window is one that run takes.
TEST_F(HeadlessRunTest, HelpShowsBothWaysToRunAndTheExitStatuses) {
    std::error_code error;
    const std::filesystem::path program =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path() / "app" /
        "varnock";
    if (!std::filesystem::exists(program)) {
        GTEST_SKIP() << "the program is not built: " << program;
    }
    // The path is single-quoted for the shell that popen starts.
    std::FILE* pipe = ::popen(("'" + program.string() + "' --help").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string help;
    char block[4096];
    // The help is read through the pipe in 4096-byte blocks until fread returns 0.
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) {
        help.append(block, got);
    }
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char* text :
         {"--api-host", "--data-dir", "--uid <uid>", "--pages", "--dry-run", "--skip-downloaded",
          "  2    bad options", "  3    nothing could be", "143 by SIGTERM", "129 by SIGHUP"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    }
    // Only the options listed after the "Without a window" heading are checked.
    const std::size_t headless = help.find("Without a window");
    ASSERT_NE(headless, std::string::npos) << help;
    std::istringstream lines(help.substr(headless));
    int named = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("  --")) {
            continue;
        }
        // The option name runs from column 2 to the first space or equals sign.
        const std::string option = line.substr(2, line.find_first_of(" =", 2) - 2);
        ++named;
        std::vector<std::string> arguments = SiteArguments(DataDir("data"));
        arguments.insert(arguments.end(), {"--uid", "20045", option});
        HeadlessOptions options;
        // Each named option is passed to ReadHeadlessOptions. It may fail, for example for a
        // missing value, but must never be called unknown.
        const std::string message = ReadHeadlessOptions(arguments, m_folder.Path(), options);
        EXPECT_EQ(message.find("unknown option"), std::string::npos) << option << ": " << message;
    }
    // More than five options must be checked, so a help text without that section cannot pass.
    EXPECT_GT(named, 5);
}

}  // namespace
}  // namespace varnock::app::headless

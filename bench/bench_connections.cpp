// Downloads the 60 videos of the demo site's sixty-video uploader over https through the
// engine's download run, as the start button does (every row checked, the pool of 20 threads,
// at most --threads at once), and prints per round the wall time and how many connections the
// site saw for the videos and the CPU time of the process (the site's side included: it runs in
// this process on loopback), then the medians.
//
//   bench_connections [--threads N] [--post-pause-ms N] [--rounds N]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ListSnapshot.h"
#include "MemoryWindow.h"
#include "TempFolder.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "datautil/Encoding.h"
#include "demosite/DemoSite.h"
#include "download/DownloadRun.h"
#include "http/TransportSettings.h"
#include "windowport/WindowPort.h"

using namespace varnock;

namespace {

// Sums user and system CPU time for the whole process. The demo site runs in this process, so its
// TLS and serving work count too. Only the difference between two calls is used, which gives one
// round's CPU cost.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One round's results: the wall time, the CPU time, the number of distinct connections the site
// saw for video requests, and how many rows ended with the status cell reading 完成.
struct Round {
    double seconds = 0;
    double cpuSeconds = 0;
    std::size_t connections = 0;
    int done = 0;
};

// Takes the values by copy, so sorting leaves the caller's vector alone. With an even count it
// picks the upper middle: {1,2,3,4} gives values[2] = 3. It needs at least one value, and main
// keeps rounds at 1 or more.
template <typename T>
T Median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Round RunOnce(demosite::DemoSite& site, const std::string& dataDir, int threads, int postPauseMs) {
    const demosite::Uploader& uploader = *site.catalog().FindUploader(demosite::kUid60);
    testsupport::MemoryWindow window;
    windowport::InstallWindow(&window);
    download::RunSettings settings;
    std::map<std::string, std::int64_t, std::less<>> announcedSizes;
    for (const demosite::Video& video : uploader.videos) {
        // The quality granted for a request of 64 decides both the address and the announced size,
        // so the two agree.
        const int quality = video.GrantedQuality(64);
        const std::string url =
            "https://" + site.ApiHost() + demosite::VideoPath(video.bvid, video.cids[0], quality);
        // Cells 5, 6, 7 and 9 carry the bvid, cid, quality and address. Cell 8 is the one read
        // back afterwards as the row's status.
        window.AddRow({"", video.bvid, "", "", "", video.bvid, std::to_string(video.cids[0]),
                       std::to_string(quality), "", url},
                      true);
        announcedSizes[video.bvid] = static_cast<std::int64_t>(video.SizeOf(quality));
    }
    concurrency::ThreadPool pool;
    concurrency::TaskQueue queue;
    Round round;
    // If the pool does not start, the round comes back with every count at zero. Because done is
    // then below 60, main ends with status 1.
    if (!pool.Start(20, 20)) {
        return round;
    }
    // The run is given pointers to these locals, so they must outlive it. The inner block below
    // destroys the run before the function returns.
    std::atomic<int> threadCount{threads};
    std::atomic<bool> saved{true};
    settings.window = &window;
    settings.pool = &pool;
    settings.queue = &queue;
    settings.threadCount = &threadCount;
    settings.userRecordSaved = &saved;
    settings.dataDir = dataDir;
    settings.uid = "1";
    settings.webOrigin = site.WebOrigin();
    settings.transport = {false, site.CaFile()};
    settings.postPause = std::chrono::milliseconds(postPauseMs);
    settings.input = testsupport::ListSnapshot(window, "bench", announcedSizes);

    // Clears requests left over from earlier rounds, so the connection count below covers this
    // round only.
    site.ClearRequests();
    const double cpu = CpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    {
        download::DownloadRun run(settings);
        if (run.Start()) {
            run.WaitFinished();
        }
    }
    round.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    round.cpuSeconds = CpuSeconds() - cpu;
    // Video requests that reuse a kept-alive connection share its id and count once: 60 videos
    // fetched over 8 connections give 8.
    std::set<int> connections;
    for (const demosite::DemoRequest& request : site.Requests()) {
        if (request.kind == demosite::RequestKind::Video) {
            connections.insert(request.connectionId);
        }
    }
    round.connections = connections.size();
    for (int row = 0; row < window.RowCount(); ++row) {
        round.done += window.CellText(row, 8) == datautil::TextFromUtf8("完成") ? 1 : 0;
    }
    // Stops the pool and removes the window every round, so the next round starts from scratch.
    pool.Stop();
    windowport::InstallWindow(nullptr);
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    int postPauseMs = 50;
    int rounds = 5;
    // Arguments are read in name and value pairs; a lone trailing name is ignored because i + 1 <
    // argc fails. atoi turns a non-number into 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--threads") {
            threads = value;
        } else if (name == "--post-pause-ms") {
            postPauseMs = value;
        } else if (name == "--rounds") {
            rounds = std::max(1, value);
        } else {
            std::fprintf(stderr,
                         "usage: bench_connections [--threads N] [--post-pause-ms N] "
                         "[--rounds N]\n");
            return 2;
        }
    }
    demosite::DemoSite site;
    testsupport::TempFolder folder;
    if (!site.Start() || !folder.IsValid()) {
        std::fprintf(stderr, "the demo site does not start\n");
        return 2;
    }
    std::vector<double> seconds;
    std::vector<double> cpuSeconds;
    std::vector<std::size_t> connections;
    bool whole = true;
    for (int i = 0; i < rounds; ++i) {
        // Each round writes to a folder of its own that is removed afterwards, so every round
        // starts empty. Failures to remove it are ignored.
        const std::string dataDir = folder.Path() + "/round" + std::to_string(i) + "/";
        const Round round = RunOnce(site, dataDir, threads, postPauseMs);
        std::printf("round %d: %d of 60 videos in %.3f s (CPU %.3f s) over %zu connections\n",
                    i + 1, round.done, round.seconds, round.cpuSeconds, round.connections);
        seconds.push_back(round.seconds);
        cpuSeconds.push_back(round.cpuSeconds);
        connections.push_back(round.connections);
        // The exit status is 1 if any round finished fewer than all 60 rows.
        whole = whole && round.done == 60;
        std::error_code ignored;
        std::filesystem::remove_all(dataDir, ignored);
    }
    std::printf(
        "median of %d rounds, %d at once, %d ms between posts: %.3f s, CPU %.3f s, %zu "
        "connections\n",
        rounds, threads, postPauseMs, Median(seconds), Median(cpuSeconds), Median(connections));
    return whole ? 0 : 1;
}

// Downloads the given addresses through the engine's download run, as the start button does:
// every row checked, the pool of 20 threads, at most --threads at once. For bench_download.sh,
// which times it beside other download clients; prints the wall time and exits 1 when a row
// did not finish.
//
//   bench_download [--threads N] [--post-pause-ms N] OUTPUT_DATA_DIR URL...
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ListSnapshot.h"
#include "MemoryWindow.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "datautil/Encoding.h"
#include "download/DownloadRun.h"
#include "windowport/WindowPort.h"

using namespace varnock;

int main(int argc, char** argv) {
    int threads = 8;
    int postPauseMs = 50;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t at = 0;
    for (; at + 1 < args.size() && args[at].starts_with("--"); at += 2) {
        (args[at] == "--threads" ? threads : postPauseMs) = std::atoi(args[at + 1].c_str());
    }
    if (args.size() < at + 2) {
        std::fprintf(stderr,
                     "usage: bench_download [--threads N] [--post-pause-ms N] DIR URL...\n");
        return 2;
    }
    testsupport::MemoryWindow window;
    windowport::InstallWindow(&window);
    for (std::size_t i = at + 1; i < args.size(); ++i) {
        const std::string name = "file" + std::to_string(i - at);
        window.AddRow({"", name, "", "", "", "BV" + name, "", "", "", args[i]}, true);
    }
    concurrency::ThreadPool pool;
    concurrency::TaskQueue queue;
    if (!pool.Start(20, 20)) {
        return 2;
    }
    std::atomic<int> threadCount{threads};
    std::atomic<bool> saved{true};
    download::RunSettings settings;
    settings.window = &window;
    settings.pool = &pool;
    settings.queue = &queue;
    settings.threadCount = &threadCount;
    settings.userRecordSaved = &saved;
    settings.dataDir = args[at];
    settings.uid = "1";
    settings.webOrigin = "http://127.0.0.1";
    settings.postPause = std::chrono::milliseconds(postPauseMs);
    settings.input = testsupport::ListSnapshot(window, "bench");

    const auto started = std::chrono::steady_clock::now();
    download::DownloadRun run(settings);
    if (!run.Start()) {
        return 2;
    }
    run.WaitFinished();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int done = 0;
    for (int row = 0; row < window.RowCount(); ++row) {
        done += window.CellText(row, 8) == datautil::TextFromUtf8("完成") ? 1 : 0;
    }
    std::printf("%d of %d files in %.3f s\n", done, window.RowCount(), seconds);
    pool.Stop();
    windowport::InstallWindow(nullptr);
    return done == window.RowCount() ? 0 : 1;
}

/*
 * Checks that five writers of whole program files (settings, config.ini, archive rescan, history
 * and window state) fail without harm when the disk fills up mid-write. Each case seeds its file
 * with old text and runs the write under a ScopedWriteFault that makes writes to ".tmp" files fail
 * with ENOSPC. It then checks that the old text survives and no temporary file is left. Once the
 * fault's scope ends, the same write must succeed and change the file. Each Writer record ties a
 * file name and its seed text to a callback that reports success as a bool.
 */
#include <QTest>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "TestFiles.h"
#include "app/WindowState.h"
#include "app/logic/Files.h"
#include "app/logic/Settings.h"
#include "download/Archive.h"
#include "download/DurableFile.h"
#include "download/IniFile.h"

using namespace varnock;

namespace {

using testsupport::ReadFile;

// Lists the names of leftover temporary files directly in the folder, without recursing; both
// names ending in ".tmp" and names with ".tmp." inside count.
std::vector<std::string> Leftovers(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tmp") || name.find(".tmp.") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

// One program file written whole: its name in the folder, what it held before, and the write.
struct Writer {
    // Label printed with each failed check, so the failing writer can be told apart.
    const char* what;
    std::string file;
    std::string old;
    // Returns true only on success; each lambda turns its writer's own result into this bool, such
    // as an empty error list or the rescan's written flag.
    std::function<bool(const std::string& folder)> write;
};

}  // namespace

class WholeFileWritersTest : public QObject {
    Q_OBJECT

private slots:
    // A disk that fills up in the middle of the new text leaves every file as it was, with no
    // temporary file beside it; once there is room again the same write lands.
    void fullDiskLeavesTheOldFile() {
        const std::vector<Writer> writers = {
            {"settings file", "varnock.conf", "api-host = old.example:443\n",
             [](const std::string& folder) {
                 return app::WriteSettingsFile(folder + "/varnock.conf",
                                               {{"api-host", "new.example:8443"}})
                     .empty();
             }},
            {"config.ini", "config.ini", "[Options]\r\nThreads=3\r\n",
             [](const std::string& folder) {
                 return download::IniFile(folder + "/config.ini")
                     .WriteString("Options", "Threads", "12");
             }},
            {"archive rescan", std::string(download::kArchiveFileName), "an old archive\n",
             [](const std::string& folder) {
                 // The rescan needs a real file in the folder that matches the listed candidate's
                 // name, or it has nothing to record.
                 std::ofstream(folder + "/clip [BV1aa411c7xy].mp4", std::ios::binary) << "video";
                 download::RescanCandidate listed;
                 listed.bvid = "BV1aa411c7xy";
                 listed.cid = "1001";
                 listed.quality = "80";
                 listed.file = "clip [BV1aa411c7xy].mp4";
                 return download::RescanFolder(folder, {listed}).written;
             }},
            {"history", "history.txt", "111:old   2020-01-01 00:00:00\r\n",
             [](const std::string& folder) {
                 return app::WriteHistoryFile(folder, "222:new   2026-01-01 00:00:00\r\n");
             }},
            {"window state", std::string(app::kWindowStateFileName), "varnock-state 1\n",
             [](const std::string& folder) {
                 app::WindowState state;
                 state.width = 800;
                 state.height = 600;
                 state.columns = {40, 200};
                 return app::WriteWindowState(folder + "/" + std::string(app::kWindowStateFileName),
                                              state);
             }},
        };
        for (const Writer& writer : writers) {
            testsupport::TempFolder folder;
            QVERIFY(folder.WriteFile(writer.file, writer.old));
            {
                // The fault lives only inside these braces, so the retry further down runs with
                // room on the disk again.
                const download::ScopedWriteFault full(".tmp", 4, ENOSPC);
                QVERIFY2(!writer.write(folder.Path()), writer.what);
            }
            // A failed write must leave the target exactly as seeded, not truncated or partly
            // replaced.
            QVERIFY2(ReadFile(folder.File(writer.file)) == writer.old, writer.what);
            QVERIFY2(Leftovers(folder.Path()).empty(), writer.what);

            QVERIFY2(writer.write(folder.Path()), writer.what);
            // Differing from the seed shows the retry really replaced the file, not just that it
            // reported success.
            QVERIFY2(ReadFile(folder.File(writer.file)) != writer.old, writer.what);
        }
    }
};

QTEST_GUILESS_MAIN(WholeFileWritersTest)
#include "WholeFileWritersTest.moc"

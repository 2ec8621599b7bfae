/*
 * Tests the helpers that read, create, append to and lock files inside the program's data folder,
 * and checks that a folder, a symbolic link or a pipe at the path is refused rather than used. The
 * fixture gives each test a data folder and an outside folder holding a "secret" file that must
 * never change. It also installs an in-memory window as the log target, so refusals can be found
 * in the log text.
 */
#include "download/OwnFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "MemoryWindow.h"
#include "TempFolder.h"
#include "TestFiles.h"
#include "datautil/Encoding.h"

namespace varnock::download {
namespace {

using testsupport::ReadFile;

class OwnFilesTest : public testing::Test {
protected:
    // Both folders must exist before the secret is written into the outside one.
    void SetUp() override {
        ASSERT_TRUE(m_data.IsValid() && m_outside.IsValid());
        ASSERT_TRUE(m_outside.WriteFile("secret", "outside\n"));
        // Log output goes to m_window. TearDown uninstalls it with nullptr before the member is
        // destroyed.
        windowport::InstallWindow(&m_window);
    }
    void TearDown() override { windowport::InstallWindow(nullptr); }

    // The log is converted to UTF-8 so it can be searched with the UTF-8 reason strings in the
    // cases.
    std::string Log() const { return datautil::Utf8FromText(m_window.LogText()); }

    testsupport::TempFolder m_data;
    testsupport::TempFolder m_outside;
    testsupport::MemoryWindow m_window;
};

// One path kind: make builds it from the target path and the outside folder, and reported is the
// reason text expected in the log.
struct ReadCase {
    const char* name;
    std::function<void(const std::string& path, const std::string& outside)> make;
    OwnFileRead expected;
    const char* reported;  // in the log line, or nullptr for none
};

// Each case uses its own path, named after the case, inside the data folder. text starts as
// "stale" and must come back empty unless the result is Read, so every outcome overwrites it.
TEST_F(OwnFilesTest, OnlyARegularFileIsReadAndAnythingElseIsReportedOnce) {
    const ReadCase cases[] = {
        {"missing", [](const std::string&, const std::string&) {}, OwnFileRead::Missing, nullptr},
        {"regular",
         [](const std::string& path, const std::string&) { std::ofstream(path) << "kept\n"; },
         OwnFileRead::Read, nullptr},
        {"folder",
         [](const std::string& path, const std::string&) {
             std::filesystem::create_directory(path);
         },
         OwnFileRead::Unusable, "是文件夹"},
        {"link out of the folder",
         [](const std::string& path, const std::string& outside) {
             std::filesystem::create_symlink(outside + "/secret", path);
         },
         OwnFileRead::Unusable, "是符号链接"},
        // Opening a pipe to read would wait for a writer that never comes.
        {"pipe", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0644); },
         OwnFileRead::Unusable, "不是普通文件"},
    };
    for (const auto& c : cases) {
        const std::string path = m_data.File(c.name);
        c.make(path, m_outside.Path());
        std::string text = "stale";
        EXPECT_EQ(ReadOwnFile(path, text), c.expected) << c.name;
        EXPECT_EQ(text, c.expected == OwnFileRead::Read ? "kept\n" : "") << c.name;
        if (c.reported != nullptr) {
            // The log line holds the path followed by the reason in full-width parentheses.
            EXPECT_NE(Log().find(path + "（" + c.reported + "）"), std::string::npos)
                << c.name << "\n"
                << Log();
        }
    }
    // Only the three Unusable cases log a line; the missing and regular cases log nothing.
    EXPECT_EQ(m_window.LogLines().size(), 3u) << Log();
    // Read again: not reported twice while it stays as it is.
    std::string text;
    // Reading the unchanged folder again still returns Unusable but adds no fourth line.
    EXPECT_EQ(ReadOwnFile(m_data.File("folder"), text), OwnFileRead::Unusable);
    EXPECT_EQ(m_window.LogLines().size(), 3u) << Log();
}

TEST_F(OwnFilesTest, WritesNeverGoThroughALink) {
    const std::string secret = m_outside.File("secret");
    // A leftover temporary name that links outside is replaced, not written through.
    const std::string temporary = m_data.File("config.ini.tmp");
    std::filesystem::create_symlink(secret, temporary);
    // CreateOwnFile swaps the link for a new regular file instead of opening its target, so the
    // written bytes land in the data folder and the secret is unchanged.
    const int fd = CreateOwnFile(temporary);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    EXPECT_EQ(ReadFile(temporary), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(temporary));
    EXPECT_EQ(ReadFile(secret), "outside\n");

    const std::string archive = m_data.File("varnock-archive.txt");
    std::filesystem::create_symlink(secret, archive);
    // Appending through a link fails with -1 and errno ELOOP, the POSIX error for a symbolic link
    // met where it must not be followed. The path is also logged.
    EXPECT_EQ(OpenOwnFileForAppend(archive), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(ReadFile(secret), "outside\n");
    EXPECT_NE(Log().find(archive), std::string::npos);

    const std::string folder = m_data.File("folder");
    std::filesystem::create_directory(folder);
    // A directory is refused both for appending and for creating, and is left in place.
    EXPECT_EQ(OpenOwnFileForAppend(folder), -1);
    EXPECT_EQ(CreateOwnFile(folder), -1);
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    const std::string lock = m_data.File("config.ini.lock");
    std::filesystem::create_symlink(m_outside.File("made-by-lock"), lock);
    // A dangling link at a lock path is refused, and its target is never created.
    EXPECT_EQ(OpenOwnLockFile(lock), -1);
    EXPECT_FALSE(std::filesystem::exists(m_outside.File("made-by-lock")));
}

}  // namespace
}  // namespace varnock::download

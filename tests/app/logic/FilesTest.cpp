#include "app/logic/Files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TempFolder.h"
#include "TestFiles.h"
#include "download/DurableFile.h"

namespace varnock::app {
namespace {

using testsupport::ReadFile;

TEST(FilesTest, HistoryFileHoldsOneGbkLine) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // 测试 in GBK is B2 E2 CA D4; 年 C4 EA, 月 D4 C2, 日 C8 D5, 时 CA B1, 分 B7 D6, 秒 C3 EB.
    const std::string line =
        HistoryLine("20045", "\xB2\xE2\xCA\xD4", CivilTime{2024, 5, 3, 10, 5, 7});
    EXPECT_EQ(line,
              "20045:\xB2\xE2\xCA\xD4   2024\xC4\xEA"
              "5\xD4\xC2"
              "3\xC8\xD5"
              "10\xCA\xB1"
              "5\xB7\xD6"
              "7\xC3\xEB\r\n");
    ASSERT_TRUE(WriteHistoryFile(folder.Path(), line));
    EXPECT_EQ(ReadFile(folder.File("history.txt")), line);

    // A second look-up replaces the line; no temporary file stays behind.
    const std::string second = HistoryLine("20060", "", CivilTime{2024, 5, 3, 0, 0, 0});
    EXPECT_EQ(second,
              "20060:   2024\xC4\xEA"
              "5\xD4\xC2"
              "3\xC8\xD5\r\n");
    ASSERT_TRUE(WriteHistoryFile(folder.Path() + "/", second));
    EXPECT_EQ(ReadFile(folder.File("history.txt")), second);
    EXPECT_FALSE(FileExists(folder.File("history.txt.tmp")));

    int error = 0;
    EXPECT_FALSE(WriteHistoryFile(folder.File("missing/deeper"), second, &error));
    EXPECT_EQ(error, ENOENT);

    // A full disk: the cause comes back and the last line stays whole.
    {
        const download::ScopedWriteFault full("history.txt.tmp", 4, ENOSPC);
        EXPECT_FALSE(WriteHistoryFile(folder.Path(), line, &error));
    }
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(ReadFile(folder.File("history.txt")), second);
    EXPECT_FALSE(FileExists(folder.File("history.txt.tmp")));
}

TEST(FilesTest, HistoryFileIsNeverWrittenThroughALink) {
    testsupport::TempFolder folder;
    testsupport::TempFolder outside;
    ASSERT_TRUE(outside.WriteFile("elsewhere", "kept"));
    // A temporary name left as a link out of the data folder.
    std::filesystem::create_symlink(outside.File("elsewhere"), folder.File("history.txt.tmp"));
    ASSERT_TRUE(WriteHistoryFile(folder.Path(), "1:a   x\r\n"));
    EXPECT_EQ(ReadFile(folder.File("history.txt")), "1:a   x\r\n");
    EXPECT_EQ(ReadFile(outside.File("elsewhere")), "kept");

    // A folder in the history file's place: a failed write, not an abort.
    std::filesystem::remove(folder.File("history.txt"));
    std::filesystem::create_directory(folder.File("history.txt"));
    EXPECT_FALSE(WriteHistoryFile(folder.Path(), "2:b   y\r\n"));
    EXPECT_TRUE(std::filesystem::is_directory(folder.File("history.txt")));
    EXPECT_FALSE(FileExists(folder.File("history.txt.tmp")));
}

TEST(FilesTest, EnsureDirectoryAndFileExists) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.IsValid());
    EXPECT_TRUE(EnsureDirectory(folder.File("a/b")));
    EXPECT_TRUE(EnsureDirectory(folder.File("a/b/")));
    EXPECT_TRUE(EnsureDirectory(folder.File("data/")));
    EXPECT_TRUE(std::filesystem::is_directory(folder.File("data")));
    EXPECT_TRUE(FileExists(folder.File("a/b")));
    EXPECT_FALSE(FileExists(folder.File("a/c")));
    EXPECT_FALSE(FileExists(""));

    ASSERT_TRUE(folder.WriteFile("plain", "x"));
    EXPECT_TRUE(FileExists(folder.File("plain")));
    EXPECT_FALSE(EnsureDirectory(folder.File("plain/sub")));
    EXPECT_FALSE(EnsureDirectory(""));
}

// The window and headless runs must fall back to one folder, or a cron job and the window would
// keep two archives of one uploader.
TEST(FilesTest, UserDataFolderFollowsXdgThenHome) {
    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string xdg = savedXdg != nullptr ? savedXdg : "";
    const std::string home = savedHome != nullptr ? savedHome : "";
    const struct {
        const char* xdg;  // nullptr: unset
        const char* home;
        const char* expected;
    } cases[] = {
        {"/srv/data", "/home/a", "/srv/data/varnock/"},
        {"/srv/data/", "/home/a", "/srv/data/varnock/"},
        {"relative", "/home/a", "/home/a/.local/share/varnock/"},  // not absolute: ignored
        {nullptr, "/home/b", "/home/b/.local/share/varnock/"},
    };
    for (const auto& c : cases) {
        if (c.xdg != nullptr) {
            setenv("XDG_DATA_HOME", c.xdg, 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        setenv("HOME", c.home, 1);
        EXPECT_EQ(UserDataFolder(), c.expected) << (c.xdg != nullptr ? c.xdg : "(unset)");
    }
    savedXdg != nullptr ? setenv("XDG_DATA_HOME", xdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(WithSlash("a"), "a/");
}

// An older version kept varnock.conf in the user's data folder; it is still found there until a
// settings file stands in the configuration folder.
TEST(FilesTest, UserConfigFileFollowsXdgThenHomeAndFindsTheOlderPlace) {
    testsupport::TempFolder folder;
    const char* names[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    std::string saved[3];
    bool was[3];
    for (int i = 0; i < 3; ++i) {
        const char* value = std::getenv(names[i]);
        was[i] = value != nullptr;
        saved[i] = was[i] ? value : "";
    }
    const std::string home = folder.File("home");
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserConfigFile(), home + "/.config/varnock/varnock.conf");
    setenv("XDG_CONFIG_HOME", folder.File("cfg").c_str(), 1);
    EXPECT_EQ(UserConfigFile(), folder.File("cfg") + "/varnock/varnock.conf");

    ASSERT_TRUE(EnsureDirectory(home + "/.local/share/varnock"));
    ASSERT_TRUE(folder.WriteFile("home/.local/share/varnock/varnock.conf", "api-host = h\n"));
    EXPECT_EQ(UserConfigFile(), home + "/.local/share/varnock/varnock.conf");
    ASSERT_TRUE(EnsureDirectory(folder.File("cfg/varnock")));
    ASSERT_TRUE(folder.WriteFile("cfg/varnock/varnock.conf", ""));
    EXPECT_EQ(UserConfigFile(), folder.File("cfg") + "/varnock/varnock.conf");
    for (int i = 0; i < 3; ++i) {
        was[i] ? setenv(names[i], saved[i].c_str(), 1) : unsetenv(names[i]);
    }
    EXPECT_EQ(WithSlash("a/"), "a/");
}

}  // namespace
}  // namespace varnock::app

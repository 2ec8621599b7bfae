/*
 * Exercises the per-folder download archive, a text file of one line per finished video, through
 * writing, reading, filtering against the files on disk and rebuilding. Each test works in a fresh
 * TempFolder and checks the folder's own archive. AppendRaw writes bytes straight into that
 * archive to stand for a crash mid-line, a line in an older format or a hand edit. The rest goes
 * through the public calls only: AppendArchiveEntry, LoadArchive, ArchivedFilesPresent,
 * LastArchiveEntries and LastPartEntries, IsWholeOnDisk, RescanFolder and VideoFileNames.
 */
#include "download/Archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MemoryWindow.h"
#include "TempFolder.h"
#include "TestFiles.h"
#include "download/TargetNames.h"

namespace varnock::download {
namespace {

using testsupport::ReadFile;

using namespace std::string_literals;

// Binary append mode writes the text exactly as given, with no newline added, so a test can leave
// the file ending in a torn line.
void AppendRaw(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

const ArchiveEntry kFirst{"BV1a", "11", "64", "first.mp4", 5, 1700000000};
// A name with the characters the line format has to escape.
const ArchiveEntry kOdd{"BV1b", "12", "80", "tab\there\\back\nline.mp4", 3, 1700000060};

TEST(ArchiveTest, EntriesReadBackAndATornLineIsSkippedAndClosed) {
    testsupport::TempFolder folder;
    // A folder with no archive file yet reads as an empty list rather than failing.
    EXPECT_TRUE(LoadArchive(folder.Path()).empty());
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), kFirst));
    // A trailing slash on the folder must reach the same archive as the bare path.
    ASSERT_TRUE(AppendArchiveEntry(folder.Path() + "/", kOdd));
    EXPECT_EQ(LoadArchive(folder.Path()), (std::vector<ArchiveEntry>{kFirst, kOdd}));
    const std::string text = ReadFile(ArchivePath(folder.Path()));
    EXPECT_EQ(text.substr(0, text.find('\n')), "BV1a\t11\t64\t5\t2023-11-14T22:13:20Z\tfirst.mp4");

    // A crash in the middle of a line, and a line from someone's editor that does not read.
    const std::string path = ArchivePath(folder.Path());
    // No newline at the end: this line is torn, and LoadArchive must not count it.
    AppendRaw(path, "BV1c\t13\t64\t7\t2023-11-14T22:1");
    EXPECT_EQ(LoadArchive(folder.Path()).size(), 2u);
    const ArchiveEntry later{"BV1d", "14", "32", "later.mp4", 9, 1700000120};
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), later));
    AppendRaw(path, "not an entry\n");
    EXPECT_EQ(LoadArchive(folder.Path()), (std::vector<ArchiveEntry>{kFirst, kOdd, later}));
}

TEST(ArchiveTest, OnlyEntriesWhoseFileIsThereAtItsSizeCount) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile("first.mp4", "12345"));
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), kFirst));
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), kOdd));
    // The later entry of a video wins.
    ASSERT_TRUE(folder.WriteFile("renamed.mp4", "12345"));
    // A second line for BV1a: the later line decides which file stands for the video, so first.mp4
    // no longer counts for it.
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), {"BV1a", "11", "64", "renamed.mp4", 5, 1}));
    // Cut short since it was recorded: no longer the archived video.
    ASSERT_TRUE(folder.WriteFile("cut.mp4", "1234"));
    // The entry records 9 bytes but the file holds 4, so it is left out below.
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), {"BV1e", "15", "64", "cut.mp4", 9, 1}));
    // A line of an older archive, which wrote no size, counts whatever the size.
    ASSERT_TRUE(folder.WriteFile("old.mp4", "123"));
    AppendRaw(ArchivePath(folder.Path()), "BV1f\t16\t64\t2023-11-14T22:13:20Z\told.mp4\n");
    EXPECT_EQ(LoadArchive(folder.Path()).back(),
              (ArchiveEntry{"BV1f", "16", "64", "old.mp4", -1, 1700000000}));
    // kOdd is absent because no file of its name exists; BV1e is absent because its size differs.
    EXPECT_EQ(ArchivedFilesPresent(folder.Path()),
              (ArchivedNames{{"BV1a", "renamed.mp4"}, {"BV1f", "old.mp4"}}));

    // What the list shows as downloaded.
    const LastEntries last = LastArchiveEntries(folder.Path());
    EXPECT_TRUE(IsWholeOnDisk(last, "BV1a", folder.Path(), "renamed.mp4"));
    EXPECT_FALSE(IsWholeOnDisk(last, "BV1e", folder.Path(), "cut.mp4"));
    EXPECT_TRUE(IsWholeOnDisk(last, "BV1f", folder.Path(), "old.mp4"));
    // BV1z has no entry, so only whether the file is there decides: first.mp4 exists, missing.mp4
    // does not.
    EXPECT_TRUE(IsWholeOnDisk(last, "BV1z", folder.Path(), "first.mp4"));
    EXPECT_FALSE(IsWholeOnDisk(last, "BV1z", folder.Path(), "missing.mp4"));
}

TEST(ArchiveTest, NamesThatWouldAddressAnotherFileAreSkipped) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile("victim.mp4", "12345"));
    // Its name only begins with the archive's name, and it is 2 bytes as BV1b records, so it
    // counts; only the exact archive name is refused.
    ASSERT_TRUE(folder.WriteFile("varnock-archive.txt.mp4", "12"));
    // Lines as an earlier version wrote them for titles with a NUL: the system would have
    // read the first name as "victim.mp4", another video's file.
    AppendRaw(ArchivePath(folder.Path()),
              "BV1v\t1\t64\t5\t2023-11-14T22:13:20Z\tvictim.mp4\n"
              "BV1e\t2\t64\t5\t2023-11-14T22:13:20Z\tvictim.mp4\0evil.mp4\n"
              "BV1a\t3\t64\t5\t2023-11-14T22:13:20Z\tvarnock-archive.txt\n"
              "BV1p\t4\t64\t5\t2023-11-14T22:13:20Z\tvictim.mp4.part\n"
              "BV1b\t5\t64\t2\t2023-11-14T22:13:20Z\tvarnock-archive.txt.mp4\n"s);
    // The NUL name, the archive's own name and the .part name are dropped; victim.mp4 counts once,
    // for BV1v only.
    EXPECT_EQ(ArchivedFilesPresent(folder.Path()),
              (ArchivedNames{{"BV1v", "victim.mp4"}, {"BV1b", "varnock-archive.txt.mp4"}}));
}

// A folder or a link where the archive should be: reported, read as empty, never written
// through, and nothing aborts.
TEST(ArchiveTest, AnArchiveThatIsNoRegularFileIsLeftAlone) {
    testsupport::TempFolder folder;
    testsupport::TempFolder outside;
    testsupport::MemoryWindow window;
    windowport::InstallWindow(&window);
    // The destructor uninstalls the window even when an ASSERT below returns early, so a later
    // test never logs into a destroyed window.
    struct Uninstall {
        ~Uninstall() { windowport::InstallWindow(nullptr); }
    } uninstall;
    ASSERT_TRUE(folder.WriteFile("first.mp4", "12345"));

    // A directory takes the archive's place: reads give nothing, appends and rescans report
    // failure, and the directory survives.
    ASSERT_TRUE(std::filesystem::create_directory(ArchivePath(folder.Path())));
    EXPECT_TRUE(LoadArchive(folder.Path()).empty());
    EXPECT_TRUE(ArchivedFilesPresent(folder.Path()).empty());
    EXPECT_FALSE(AppendArchiveEntry(folder.Path(), kFirst));
    EXPECT_FALSE(RescanFolder(folder.Path(), {}).written);
    EXPECT_TRUE(std::filesystem::is_directory(ArchivePath(folder.Path())));
    // The log must name the offending path.
    EXPECT_NE(window.LogText().find(ArchivePath(folder.Path())), std::string::npos);

    const std::string line = "BV1a\t11\t64\t5\t2023-11-14T22:13:20Z\tfirst.mp4\n";
    ASSERT_TRUE(outside.WriteFile("elsewhere.txt", line));
    std::filesystem::remove(ArchivePath(folder.Path()));
    std::filesystem::create_symlink(outside.File("elsewhere.txt"), ArchivePath(folder.Path()));
    EXPECT_TRUE(LoadArchive(folder.Path()).empty());
    EXPECT_FALSE(AppendArchiveEntry(folder.Path(), kOdd));
    EXPECT_EQ(ReadFile(outside.File("elsewhere.txt")), line);
}

TEST(ArchiveTest, RescanRebuildsFromTheFilesOnDisk) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile("kept.mp4", "abc"));
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), {"BV1k", "1", "64", "kept.mp4", 3, 1}));
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), {"BV1g", "2", "64", "gone.mp4", 3, 1}));
    ASSERT_TRUE(folder.WriteFile("by name.mp4", "12345"));
    ASSERT_TRUE(folder.WriteFile("wrong size.mp4", "1234"));
    ASSERT_TRUE(folder.WriteFile("old title [BV1m].mp4", "xy"));
    ASSERT_TRUE(folder.WriteFile("empty.mp4", ""));
    ASSERT_TRUE(folder.WriteFile("half.mp4.part", "12"));

    struct Case {
        const char* name;
        RescanCandidate video;
        const char* expectedFile;  // "" when it stays out of the archive
    };
    // The expectations trace as follows: BV1k keeps kept.mp4 (kept 1); BV1n by exact name and BV1m
    // by "[BV1m]" in an older name are found (found 2); BV1g's gone.mp4 is missing (dropped 1). A
    // size mismatch, an empty file, a .part file or a file another entry holds yields nothing.
    const Case cases[] = {
        {"a file of its name", {"BV1n", "3", "80", "by name.mp4", -1}, "by name.mp4"},
        {"name and size", {"BV1s", "4", "80", "wrong size.mp4", 5}, ""},
        {"the video id in the name",
         {"BV1m", "5", "32", "new title.mp4", -1},
         "old title [BV1m].mp4"},
        {"an empty file is no download", {"BV1e", "6", "32", "empty.mp4", -1}, ""},
        {"a temporary file is no download", {"BV1h", "7", "32", "half.mp4", -1}, ""},
        {"an archived video keeps its entry", {"BV1k", "1", "64", "other.mp4", -1}, "kept.mp4"},
        {"a file another entry holds", {"BV1x", "8", "64", "kept.mp4", -1}, ""},
    };
    std::vector<RescanCandidate> listed;
    for (const Case& c : cases) {
        listed.push_back(c.video);
    }
    const RescanResult result = RescanFolder(folder.Path(), listed);
    EXPECT_TRUE(result.written);
    EXPECT_EQ(result.kept, 1);
    EXPECT_EQ(result.found, 2);
    EXPECT_EQ(result.dropped, 1);

    const ArchivedNames names = ArchivedFilesPresent(folder.Path());
    for (const Case& c : cases) {
        const auto found = names.find(c.video.bvid);
        EXPECT_EQ(found == names.end() ? std::string() : found->second, c.expectedFile) << c.name;
    }
    // Three videos end up archived: BV1k, BV1n and BV1m.
    EXPECT_EQ(names.size(), 3u);
    for (const ArchiveEntry& entry : LoadArchive(folder.Path())) {
        EXPECT_NE(entry.bvid, "BV1g");
        if (entry.bvid == "BV1m") {
            // A found file is recorded under its own name and measured size (2 bytes), with the
            // candidate's cid and quality.
            EXPECT_EQ(entry,
                      (ArchiveEntry{"BV1m", "5", "32", "old title [BV1m].mp4", 2, entry.time}));
        }
    }
}

TEST(ArchiveTest, AnArchivedVideoKeepsItsFileWhateverItsTitleIsNow) {
    const ArchivedNames archived = {{"BV1", "old title.mp4"}};
    struct Case {
        const char* name;
        std::vector<ListedVideo> rows;
        std::vector<std::string> expected;
    };
    // An archived id keeps its old file whatever its title now is; another video whose title would
    // take that name gets " [id]" appended, as a second video of a title already used does.
    const Case cases[] = {
        {"a title edit", {{"new title", "BV1"}}, {"old title.mp4"}},
        {"another video titled like the archived file",
         {{"old title", "BV2"}, {"new title", "BV1"}},
         {"old title [BV2].mp4", "old title.mp4"}},
        {"videos outside the archive as before",
         {{"x", "BV3"}, {"x", "BV4"}},
         {"x.mp4", "x [BV4].mp4"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoFileNames(c.rows, archived), c.expected) << c.name;
    }
}

TEST(ArchiveTest, LaterPartsHaveLinesOfTheirOwnThatLeaveTheFirstPartAlone) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile("first.mp4", "12345"));
    ASSERT_TRUE(folder.WriteFile("first P2 b.mp4", "123"));
    // The seventh field, 2, marks a later part of BV1a with its own cid.
    ArchiveEntry second{"BV1a", "21", "64", "first P2 b.mp4", 3, 1700000001, 2};
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), kFirst));
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), second));
    EXPECT_EQ(LoadArchive(folder.Path()), (std::vector<ArchiveEntry>{kFirst, second}));
    const std::string text = ReadFile(ArchivePath(folder.Path()));
    // The part is written as a trailing "P2" column.
    EXPECT_NE(text.find("\tfirst P2 b.mp4\tP2\n"), std::string::npos) << text;

    // Written after the first part's line, the part's does not stand for the video.
    EXPECT_EQ(ArchivedFilesPresent(folder.Path()), (ArchivedNames{{"BV1a", "first.mp4"}}));
    // Part lines never replace the video's main entry, although written later.
    EXPECT_EQ(LastArchiveEntries(folder.Path()).at("BV1a"), kFirst);
    const PartEntries parts = LastPartEntries(folder.Path());
    ASSERT_EQ(parts.size(), 1u);
    // Parts are keyed by bvid and cid together.
    EXPECT_EQ(parts.at({"BV1a", "21"}), second);

    // Part numbers that are no numbers, or no later part, do not read.
    const std::string path = ArchivePath(folder.Path());
    // P1 is no later part; P, Px and 2 lack digits or the P; P-3 is negative. None of these lines
    // may load.
    for (const char* part : {"P1", "P", "Px", "2", "P-3"}) {
        AppendRaw(path, "BV1z\t9\t64\t3\t2023-11-14T22:13:20Z\tz.mp4\t" + std::string(part) + "\n");
    }
    EXPECT_EQ(LoadArchive(folder.Path()).size(), 2u);
}

TEST(ArchiveTest, RescanKeepsSideFilesWithTheirVideoAndDropsTheOthers) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile("kept.mp4", "abc"));
    ASSERT_TRUE(folder.WriteFile("kept P2 x.mp4", "de"));
    for (const char* side : {"kept.info.json", "kept.jpg", "gone.info.json", "gone.jpg", "mine.jpg",
                             "mine.info.json"}) {
        ASSERT_TRUE(folder.WriteFile(side, "{}"));
    }
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), {"BV1k", "1", "64", "kept.mp4", 3, 1}));
    // A second part whose file is there; the third part's file, kept P3 y.mp4, is never written.
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), {"BV1k", "11", "64", "kept P2 x.mp4", 2, 1, 2}));
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), {"BV1k", "12", "64", "kept P3 y.mp4", 2, 1, 3}));
    ASSERT_TRUE(AppendArchiveEntry(folder.Path(), {"BV1g", "2", "64", "gone.mp4", 3, 1}));

    const RescanResult result = RescanFolder(folder.Path(), {});
    EXPECT_TRUE(result.written);
    // Only gone's two side files go: their video's file is missing. kept's stay with kept.mp4, and
    // mine's, with no entry at all, are left alone.
    EXPECT_EQ(result.sideFilesDropped, 2);
    for (const char* kept : {"kept.info.json", "kept.jpg", "mine.jpg", "mine.info.json"}) {
        EXPECT_TRUE(std::filesystem::exists(folder.File(kept))) << kept;
    }
    for (const char* gone : {"gone.info.json", "gone.jpg"}) {
        EXPECT_FALSE(std::filesystem::exists(folder.File(gone))) << gone;
    }
    // The part whose file is there stays; the one whose file is gone goes.
    const PartEntries parts = LastPartEntries(folder.Path());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts.begin()->second.file, "kept P2 x.mp4");
    EXPECT_EQ(ArchivedFilesPresent(folder.Path()), (ArchivedNames{{"BV1k", "kept.mp4"}}));
}

}  // namespace
}  // namespace varnock::download

/*
 * Tests the INI handling in two layers: the text functions in ini:: and the IniFile class that
 * applies them to a file on disk. FindValue, SectionNames and WithValue are checked against tables
 * of text, and each case prints its name on failure. The IniFile tests use a real temporary
 * folder. They cover creating the file, cutting values at the read buffer, refusing names that
 * cannot be one line, and keeping the old file when a write fails. They also cover refusing paths
 * that are not regular files and four concurrent writers. Writes pass through a ".tmp" file and a
 * rename, alongside a ".lock" file.
 */
#include "download/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "TestFiles.h"

namespace varnock::download {
namespace {

using testsupport::ReadFile;

// A file as the platform's profile functions leave it: CR LF, no blank lines between sections.
constexpr std::string_view kPlatformFile =
    "[20045]\r\nData={\"nickname\":\"a\"}\r\n[20060]\r\nData={\"nickname\":\"b\"}\r\n";

// One lookup: the text, the section and key asked for, whether FindValue must report a hit, and
// the value expected on a hit.
struct ReadCase {
    const char* name;
    std::string_view text;
    std::string_view section;
    std::string_view key;
    bool found;
    std::string_view value;
};

TEST(IniFileTest, FindsValuesByTheProfileRules) {
    // Names match without regard to ASCII letter case, and blanks around names and values are
    // trimmed. Surrounding quotes are removed, and the value runs from the first '=' to the end of
    // the line. Only the first section of a given name is searched: in "first of two equal
    // sections" [a] lacks k, so the later [A] with k=2 is never reached and the lookup fails.
    const ReadCase cases[] = {
        {"first section", kPlatformFile, "20045", "Data", true, "{\"nickname\":\"a\"}"},
        {"second section", kPlatformFile, "20060", "Data", true, "{\"nickname\":\"b\"}"},
        {"missing section", kPlatformFile, "1", "Data", false, ""},
        {"missing key", kPlatformFile, "20045", "Other", false, ""},
        {"key letter case", "[U]\r\nDATA=1\r\n", "u", "data", true, "1"},
        {"LF line ends", "[a]\nk=v\n", "a", "k", true, "v"},
        {"no line end at the end", "[a]\r\nk=v", "a", "k", true, "v"},
        {"blanks around names and value", " [ a ] \r\n  k  =  v w  \r\n", "a", "k", true, "v w"},
        {"quotes taken off", "[a]\r\nk=\"v\"\r\n", "a", "k", true, "v"},
        {"empty value", "[a]\r\nk=\r\n", "a", "k", true, ""},
        {"comment line", "[a]\r\n;k=1\r\nk=2\r\n", "a", "k", true, "2"},
        {"key of the next section not taken", "[a]\r\n[b]\r\nk=1\r\n", "a", "k", false, ""},
        {"first of two equal sections", "[a]\r\nx=1\r\n[A]\r\nk=2\r\n", "a", "k", false, ""},
        {"first of two equal keys", "[a]\r\nk=1\r\nK=2\r\n", "a", "k", true, "1"},
        {"value holding =", "[a]\r\nk=x=y\r\n", "a", "k", true, "x=y"},
        // 0xC4 0x41 is one double-byte character; its trail byte is not the letter A.
        {"trail byte not folded", "[\xC4\x41]\r\nk=1\r\n", "\xC4\x61", "k", false, ""},
        {"double-byte name", "[\xC4\x41]\r\nk=1\r\n", "\xC4\x41", "k", true, "1"},
    };
    for (const auto& c : cases) {
        std::string value;
        // value starts empty on each pass, so the next check proves that a miss writes nothing
        // into it.
        EXPECT_EQ(ini::FindValue(c.text, c.section, c.key, value), c.found) << c.name;
        EXPECT_EQ(value, c.found ? c.value : "") << c.name;
    }
}

TEST(IniFileTest, ListsSectionsInFileOrderOnce) {
    // Sections come out in first-seen order. [B] repeats [b] in another letter case and is
    // dropped, ";[c]" is a comment line, and the final "[d]" counts even without a line end.
    EXPECT_EQ(ini::SectionNames("[b]\r\nk=1\r\n[a]\r\n[B]\r\n;[c]\r\n[d]"),
              (std::vector<std::string>{"b", "a", "d"}));
    // Empty text yields no names, not one empty name.
    EXPECT_TRUE(ini::SectionNames("").empty());
}

// One edit: the text before, the section, key and value written, and the whole text expected
// after.
struct WriteCase {
    const char* name;
    std::string_view before;
    std::string_view section;
    std::string_view key;
    std::string_view value;
    std::string_view after;
};

// WithValue touches only the line it must. A replaced key line takes the key as passed ("data"
// over "Data"), while the section header keeps its own spelling ("[Ab]"). A new key goes after the
// section's last line and before the blank line that ends it, and a new section goes at the end.
// Added lines use the file's own line end, with CR LF for an empty file. A missing final line end
// is supplied only when something is appended after that line.
TEST(IniFileTest, WritesChangeOnlyTheirLine) {
    const WriteCase cases[] = {
        {"new file", "", "1", "Data", "{}", "[1]\r\nData={}\r\n"},
        {"new section at the end", "[1]\r\nData=a\r\n", "2", "Data", "b",
         "[1]\r\nData=a\r\n[2]\r\nData=b\r\n"},
        {"last line without line end", "[1]\r\nData=a", "2", "Data", "b",
         "[1]\r\nData=a\r\n[2]\r\nData=b\r\n"},
        {"value replaced in place", "[1]\r\nData=a\r\n[2]\r\nData=b\r\n", "1", "data", "c",
         "[1]\r\ndata=c\r\n[2]\r\nData=b\r\n"},
        {"replaced last line keeps having no end", "[1]\r\nData=a", "1", "Data", "c",
         "[1]\r\nData=c"},
        {"new key before the blank line", "[1]\r\nx=1\r\n\r\n[2]\r\n", "1", "Data", "v",
         "[1]\r\nx=1\r\nData=v\r\n\r\n[2]\r\n"},
        {"LF file stays LF", "[1]\nx=1\n", "2", "k", "v", "[1]\nx=1\n[2]\nk=v\n"},
        {"section letter case", "[Ab]\r\nk=1\r\n", "aB", "k", "2", "[Ab]\r\nk=2\r\n"},
        {"comments and other lines kept", "; note\r\n[1]\r\nfree text\r\nk=1\r\n", "1", "k", "2",
         "; note\r\n[1]\r\nfree text\r\nk=2\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ini::WithValue(c.before, c.section, c.key, c.value), c.after) << c.name;
    }
}

// IniFile copes with a file that does not exist yet: reads return the default, no sections are
// listed, and the first WriteString creates it.
TEST(IniFileTest, FileIsCreatedReadAndCutAtTheReadBuffer) {
    testsupport::TempFolder folder;
    IniFile file(folder.File("config.ini"));
    // The third argument is what ReadString returns when the file or key is absent.
    EXPECT_EQ(file.ReadString("1", "Data", "{}"), "{}");
    EXPECT_TRUE(file.SectionNames().empty());

    ASSERT_TRUE(file.WriteString("1", "Data", "x"));
    // A brand-new file is written with CR LF line ends.
    EXPECT_EQ(ReadFile(file.Path()), "[1]\r\nData=x\r\n");
    const std::string longValue(IniFile::kReadBuffer + 5, 'v');
    ASSERT_TRUE(file.WriteString("2", "Data", longValue));
    // The value written is kReadBuffer + 5 bytes long, but ReadString returns only its first
    // kReadBuffer - 1 bytes.
    EXPECT_EQ(file.ReadString("2", "Data"), longValue.substr(0, IniFile::kReadBuffer - 1));
    EXPECT_EQ(file.SectionNames(), (std::vector<std::string>{"1", "2"}));
    // Nothing but the file and its lock stays beside it.
    EXPECT_FALSE(std::ifstream(file.Path() + ".tmp").good());
}

// A write is refused for an empty section, a line break in a name, ']' in the section, an empty
// key, '=' in the key, a key starting with ';', or a line break in the value.
TEST(IniFileTest, RefusesWhatCannotBeOneLine) {
    testsupport::TempFolder folder;
    IniFile file(folder.File("config.ini"));
    const std::pair<std::string_view, std::string_view> names[] = {
        {"", "k"}, {"a\r\nb", "k"}, {"a]", "k"}, {"a", ""}, {"a", "k=1"}, {"a", ";k"}};
    for (const auto& [section, key] : names) {
        EXPECT_FALSE(file.WriteString(section, key, "v")) << section << " " << key;
    }
    EXPECT_FALSE(file.WriteString("a", "k", "two\nlines"));
    // A refused write creates no file at all, not even an empty one.
    EXPECT_FALSE(std::ifstream(file.Path()).good());
}

TEST(IniFileTest, AFailedWriteLeavesTheOldFileWhole) {
    testsupport::TempFolder folder;
    IniFile file(folder.File("config.ini"));
    ASSERT_TRUE(file.WriteString("1", "Data", "kept"));
    // A folder where the temporary file would go makes the write fail before the rename.
    ASSERT_EQ(::mkdir((file.Path() + ".tmp").c_str(), 0755), 0);
    // The directory at the .tmp path makes the second write fail, and the check below shows the
    // first write's text survives byte for byte.
    EXPECT_FALSE(file.WriteString("2", "Data", "lost"));
    EXPECT_EQ(ReadFile(file.Path()), "[1]\r\nData=kept\r\n");
}

// config.ini a folder or a link out of the data folder: it reads as nothing and is never
// written, through the link or over it.
TEST(IniFileTest, AFileThatIsNoRegularFileIsNeitherReadNorReplaced) {
    // The outside folder holds a readable file, so a read that followed the link would find
    // section 20045.
    testsupport::TempFolder folder;
    testsupport::TempFolder outside;
    const std::string elsewhere = outside.File("elsewhere.ini");
    ASSERT_TRUE(outside.WriteFile("elsewhere.ini", std::string(kPlatformFile)));
    IniFile linked(folder.File("linked.ini"));
    std::filesystem::create_symlink(elsewhere, linked.Path());
    // Getting the default back shows the link was not followed.
    EXPECT_EQ(linked.ReadString("20045", "Data", "{}"), "{}");
    EXPECT_TRUE(linked.SectionNames().empty());
    // The write is refused, the link stays a link, and the file it points to keeps its bytes.
    EXPECT_FALSE(linked.WriteString("20045", "Data", "changed"));
    EXPECT_TRUE(std::filesystem::is_symlink(linked.Path()));
    EXPECT_EQ(ReadFile(elsewhere), kPlatformFile);

    IniFile directory(folder.File("config.ini"));
    // A directory occupies the config path itself.
    ASSERT_TRUE(std::filesystem::create_directory(directory.Path()));
    EXPECT_EQ(directory.ReadString("1", "Data", "{}"), "{}");
    // Neither read nor write treats the directory as a file, and the directory is left standing.
    EXPECT_FALSE(directory.WriteString("1", "Data", "v"));
    EXPECT_TRUE(std::filesystem::is_directory(directory.Path()));

    // Nor is the lock file made through a link.
    IniFile locked(folder.File("locked.ini"));
    // A dangling link sits where the lock file goes. The write must fail rather than create the
    // link's target outside the folder.
    std::filesystem::create_symlink(outside.File("made.lock"), locked.Path() + ".lock");
    EXPECT_FALSE(locked.WriteString("1", "Data", "v"));
    EXPECT_FALSE(std::filesystem::exists(outside.File("made.lock")));
}

// Each thread owns its own IniFile, so only what they share on disk keeps them apart. Section
// names are w*100+s, giving 0..24, 100..124, 200..224 and 300..324, so no two writers ever use the
// same name.
TEST(IniFileTest, ConcurrentWritersKeepEachOthersSections) {
    testsupport::TempFolder folder;
    const std::string path = folder.File("config.ini");
    constexpr int kWriters = 4;
    constexpr int kSectionsEach = 25;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // Each writer its own object, as two running copies of the program would have.
        writers.emplace_back([&path, w] {
            IniFile file(path);
            for (int s = 0; s < kSectionsEach; ++s) {
                // The result is not checked per call; the final count of 100 sections shows that
                // no writer's replace dropped another's sections.
                file.WriteString(std::to_string(w * 100 + s), "Data", "v");
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(IniFile(path).SectionNames().size(), std::size_t{kWriters * kSectionsEach});
}

}  // namespace
}  // namespace varnock::download

#include "download/TargetPath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "TempFolder.h"
#include "datautil/Encoding.h"
#include "download/TargetNames.h"

namespace varnock::download {
namespace {

using datautil::TextFromUtf8;

std::string Repeat(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text.append(piece);
    }
    return text;
}

struct FolderCase {
    const char* name;
    std::string authorUtf8;
    std::string expected;
};

TEST(TargetPathTest, FolderNameStaysInsideTheDataFolder) {
    const FolderCase cases[] = {
        {"plain", "Some Uploader", "Some Uploader"},
        {"chinese", "测试作者", "测试作者"},
        // Leading dots would hide the folder from the user.
        {"parent twice", "../..", "123"},
        {"climbing to a name", "../../evil", "evil"},
        {"hidden", ".hidden", "hidden"},
        {"inner and trailing dots stay", "a..b.", "a..b."},
        {"parent", "..", "123"},
        {"dot", ".", "123"},
        {"empty", "", "123"},
        {"only removed characters", "/\\:*?\"<>|", "123"},
        {"slashes removed", "a/b\\c", "abc"},
        {"only dots", "...", "123"},
        {"dots around a slash", "./.", "123"},
        // A NUL would cut the name short for the system.
        {"nul", std::string("ev\0il", 5), "evil"},
        {"escape sequence", "\x1b[31mred\x07", "[31mred"},
        {"only controls", std::string("\0\x01\x1f\x7f", 4), "123"},
        {"c1 control",
         "a\xC2\x9B"
         "31mb",
         "a31mb"},
        {"program file", "config.ini", "config.ini [123]"},
        {"program file before a nul", std::string("history.txt\0", 12), "history.txt [123]"},
        {"program file after dots", "..varnock.state", "varnock.state [123]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UploaderFolderName(TextFromUtf8(c.authorUtf8), "123"), c.expected) << c.name;
    }
}

TEST(TargetPathTest, LongNamesAreShortenedAtACharacterBoundary) {
    // 100 Chinese characters are 300 bytes of UTF-8.
    const std::string chinese = Repeat("测", 100);
    const std::string folder = UploaderFolderName(TextFromUtf8(chinese), "1");
    EXPECT_EQ(folder, Repeat("测", 85));  // 255 bytes exactly

    const std::string file = VideoFileName(TextFromUtf8(chinese));
    EXPECT_LE(file.size() + kTempSuffixBytes, kMaxNameBytes);
    EXPECT_EQ(file, Repeat("测", 78) + ".mp4");  // 234 bytes of title, a 235th would split one

    const std::string ascii = Repeat("a", 300);
    EXPECT_EQ(VideoFileName(ascii), Repeat("a", 235) + ".mp4");
    EXPECT_EQ(UploaderFolderName(ascii, "1"), Repeat("a", 255));

    const std::string fits = Repeat("b", 235);
    EXPECT_EQ(VideoFileName(fits), fits + ".mp4");
}

TEST(TargetPathTest, TruncateNeverSplitsACharacter) {
    const std::string text =
        "a\xE6\xB5\x8B"      // a, then a 3-byte character
        "\xF0\x9F\x98\x80";  // and a 4-byte one
    EXPECT_EQ(TruncateUtf8(text, 0), "");
    EXPECT_EQ(TruncateUtf8(text, 1), "a");
    EXPECT_EQ(TruncateUtf8(text, 2), "a");
    EXPECT_EQ(TruncateUtf8(text, 3), "a");
    EXPECT_EQ(TruncateUtf8(text, 4), "a\xE6\xB5\x8B");
    EXPECT_EQ(TruncateUtf8(text, 7), "a\xE6\xB5\x8B");
    EXPECT_EQ(TruncateUtf8(text, 8), text);
    EXPECT_EQ(TruncateUtf8(text, 100), text);
}

TEST(TargetPathTest, PathJoinsDataFolderUploaderAndTitle) {
    const TargetPath path =
        VideoTargetPath("/srv/data/", TextFromUtf8("作者"), "42", TextFromUtf8("标题: 一"));
    EXPECT_EQ(path.folder, "/srv/data/作者/");
    EXPECT_EQ(path.file, "/srv/data/作者/标题 一.mp4");

    EXPECT_EQ(VideoTargetPath("/srv/data", "", "42", "t").file, "/srv/data/42/t.mp4");
    EXPECT_EQ(VideoTargetPath("/srv/data/", "../../etc", "42", "../passwd").file,
              "/srv/data/etc/..passwd.mp4");
    // The NUL would have made this "victim.mp4", another video's file.
    EXPECT_EQ(VideoTargetPath("/srv/data/", "a", "42", std::string("victim.mp4\0evil", 15)).file,
              "/srv/data/a/victim.mp4evil.mp4");
    EXPECT_EQ(
        VideoTargetPath("/srv/data/", "a", "42", std::string("varnock-archive.txt\0", 20)).file,
        "/srv/data/a/varnock-archive.txt.mp4");
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// What every name of a folder entry we make must be: one whole UTF-8 name without a control
// character, that is none of the program's own files.
void ExpectUsableName(std::string_view name, const std::string& context) {
    ASSERT_FALSE(name.empty()) << context;
    EXPECT_EQ(name.find('/'), std::string_view::npos) << context;
    EXPECT_NE(name, "..") << context;
    EXPECT_LE(name.size(), kMaxNameBytes) << context;
    EXPECT_TRUE(IsValidUtf8(name)) << context;
    EXPECT_FALSE(IsReservedName(name)) << context;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << context << " holds byte " << int(byte);
        // U+0080 to U+009F, the C1 controls.
        EXPECT_FALSE(byte == 0xC2 && i + 1 < name.size() &&
                     static_cast<unsigned char>(name[i + 1]) <= 0x9F)
            << context;
    }
}

TEST(TargetPathTest, EveryByteValueGivesAUsableName) {
    const std::string data = "/srv/data/";
    for (int value = 0; value <= 0xFF; ++value) {
        const std::string b(1, static_cast<char>(value));
        // Alone, between letters, between GBK characters (中 D6 D0, 文 CE C4), after a lead byte,
        // before a trail byte, inside a four-byte form, and next to a name of our own.
        const std::string texts[] = {b,
                                     "a" + b + "z",
                                     "\xD6\xD0" + b + "\xCE\xC4",
                                     "\x81" + b,
                                     b + "\x40",
                                     "\x81\x30" + b + "\x30",
                                     "\x81" + b + "\x81\x30",
                                     "config.ini" + b,
                                     ".." + b + "/.."};
        for (const std::string& text : texts) {
            const std::string context = "byte " + std::to_string(value) + " in \"" + text + "\"";
            const TargetPath path = VideoTargetPath(data, text, "42", text);
            ASSERT_TRUE(path.folder.starts_with(data)) << context;
            ASSERT_TRUE(path.folder.ends_with("/")) << context;
            const std::string folder =
                path.folder.substr(data.size(), path.folder.size() - data.size() - 1);
            ExpectUsableName(folder, context);
            EXPECT_NE(folder.front(), '.') << context;  // a hidden folder is lost to the user
            ASSERT_TRUE(path.file.starts_with(path.folder)) << context;
            ExpectUsableName(path.file.substr(path.folder.size()), context);
            // The names the run writes under: an empty title takes the video id.
            for (const std::string& file : VideoFileNames({{text, "BV1"}, {text, "BV2"}})) {
                ExpectUsableName(file, context);
                EXPECT_TRUE(file.ends_with(".mp4")) << context;
            }
        }
    }
}

TEST(TargetPathTest, ReservedNamesAreThoseOfTheProgramsOwnFiles) {
    const std::pair<const char*, bool> cases[] = {
        {"config.ini", true},
        {"history.txt", true},
        {"varnock.state", true},
        {"varnock-archive.txt", true},
        {"varnock.lock", true},
        {"a.mp4.part", true},
        {"a.mp4.part.meta", true},
        {"config.ini.tmp", true},
        {"config.ini.lock", true},
        {"a.mp4", false},
        {"varnock-archive.txt.mp4", false},
        {"a.part.mp4", false},
        {"Config.ini2", false},
        // A data folder on a drive that ignores letter case.
        {"CONFIG.INI", true},
        {"A.MP4.Part", true},
    };
    for (const auto& [name, reserved] : cases) {
        EXPECT_EQ(IsReservedName(name), reserved) << name;
    }
}

TEST(TargetPathTest, AnUploaderKeepsTheFolderAnEarlierVersionGaveIt) {
    testsupport::TempFolder data;
    ASSERT_TRUE(data.IsValid());
    const std::string author = "../../evil";
    // Nothing on disk yet: the current name.
    EXPECT_EQ(VideoTargetPath(data.Path(), author, "42", "t").folder, data.Path() + "/evil/");

    // An earlier version made "....evil"; its archive is there.
    ASSERT_TRUE(std::filesystem::create_directory(data.File("....evil")));
    EXPECT_EQ(VideoTargetPath(data.Path(), author, "42", "t").file,
              data.Path() + "/....evil/t.mp4");

    // A folder of the current name wins once it exists.
    ASSERT_TRUE(std::filesystem::create_directory(data.File("evil")));
    EXPECT_EQ(VideoTargetPath(data.Path(), author, "42", "t").folder, data.Path() + "/evil/");

    // Only a real folder counts: a link is not followed out of the data folder.
    testsupport::TempFolder outside;
    std::filesystem::create_directory_symlink(outside.Path(), data.File("..away"));
    EXPECT_EQ(VideoTargetPath(data.Path(), "..away", "42", "t").folder, data.Path() + "/away/");
}

}  // namespace
}  // namespace varnock::download

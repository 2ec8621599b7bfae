#include "download/TargetPath.h"

#include <gtest/gtest.h>

#include <string>

#include "datautil/Encoding.h"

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
        {"parent twice", "../..", "...."},  // no separator is left, so it stays inside
        {"parent", "..", "123"},
        {"dot", ".", "123"},
        {"empty", "", "123"},
        {"only removed characters", "/\\:*?\"<>|", "123"},
        {"slashes removed", "a/b\\c", "abc"},
        {"dots kept when more than two", "...", "..."},
        {"dots around a slash", "./.", "123"},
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
              "/srv/data/....etc/..passwd.mp4");
}

}  // namespace
}  // namespace varnock::download

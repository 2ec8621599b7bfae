/*
 * Tests VideoFileNames, which turns listed title and video-id rows into one .mp4 name each. A
 * title that clashes with an earlier one, after sanitizing or ignoring letter case, gets the later
 * row's id in brackets. The same id listed twice shares its name. Names already given stay put as
 * rows are appended, and a suffixed name still leaves room for the temporary suffix.
 */
#include "download/TargetNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datautil/Encoding.h"
#include "download/TargetPath.h"

namespace varnock::download {
namespace {

using datautil::TextFromUtf8;

struct NamesCase {
    const char* name;
    std::vector<ListedVideo> rows;
    std::vector<std::string> expected;
};

TEST(TargetNamesTest, DifferentVideosNeverShareAName) {
    const std::string same = TextFromUtf8("同名视频第1集");
    // In the last case the first row's plain title is already "a [BV2]". The third row's own
    // suffix would repeat it, so it counts on to "-2".
    const NamesCase cases[] = {
        {"unique titles keep plain names", {{"a", "BV1"}, {"b", "BV2"}}, {"a.mp4", "b.mp4"}},
        {"later rows get the suffix",
         {{same, "BV1"}, {same, "BV2"}, {same, "BV3"}},
         {"同名视频第1集.mp4", "同名视频第1集 [BV2].mp4", "同名视频第1集 [BV3].mp4"}},
        {"titles equal once sanitized", {{"a?", "BV1"}, {"a", "BV2"}}, {"a.mp4", "a [BV2].mp4"}},
        // One file on a drive that ignores letter case.
        {"titles equal but for case",
         {{"Cat", "BV1"}, {"cAT", "BV2"}},
         {"Cat.mp4", "cAT [BV2].mp4"}},
        {"the same video listed twice shares its name",
         {{"a", "BV1"}, {"a", "BV1"}},
         {"a.mp4", "a.mp4"}},
        {"an empty title uses the video id", {{"", "BV9"}, {"?*", "BV8"}}, {"BV9.mp4", "BV8.mp4"}},
        // The system would read the second name up to its NUL: the first video's file.
        {"a nul cannot lead to another video's file",
         {{"victim", "BV1"}, {std::string("victim.mp4\0evil", 15), "BV2"}},
         {"victim.mp4", "victim.mp4evil.mp4"}},
        {"nothing but control characters",
         {{"\x1b\x07", "BV9"}, {"\x01", std::string("\0", 1)}},
         {"BV9.mp4", "video.mp4"}},
        {"a suffixed name that is taken counts on",
         {{"a [BV2]", "BV1"}, {"a", "BV3"}, {"a", "BV2"}},
         {"a [BV2].mp4", "a.mp4", "a [BV2-2].mp4"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoFileNames(c.rows), c.expected) << c.name;
    }
}

// Each name depends only on the rows before it. A run that later sees more rows therefore keeps
// every file name it already gave.
TEST(TargetNamesTest, EarlierRowsKeepTheirNamesAsRowsAreAppended) {
    std::vector<ListedVideo> rows = {{"x", "BV1"}, {"y", "BV2"}};
    const std::vector<std::string> before = VideoFileNames(rows);
    rows.push_back({"x", "BV3"});
    const std::vector<std::string> after = VideoFileNames(rows);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2), before);
    EXPECT_EQ(after.back(), "x [BV3].mp4");
}

TEST(TargetNamesTest, ASuffixedLongTitleStillLeavesRoomForTheTemporarySuffix) {
    const std::string title(400, 'a');
    // Both rows carry the same 400-byte title, so the second must be cut far enough to fit its
    // suffix.
    const std::vector<std::string> names = VideoFileNames({{title, "BV1"}, {title, "BV2"}});
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
    EXPECT_TRUE(names[1].ends_with(" [BV2].mp4"));
    // kTempSuffixBytes is held back from kMaxNameBytes. The name with the temporary suffix added
    // still fits, and the title is what gets shortened, never the bracketed id.
    EXPECT_LE(names[1].size() + kTempSuffixBytes, kMaxNameBytes);
}

}  // namespace
}  // namespace varnock::download

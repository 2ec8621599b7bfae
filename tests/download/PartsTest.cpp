/*
 * Tests PartFileName, which names the file of a later part of a multi-part video from the first
 * part's file name, the part number, the part's title and an optional video id. Every case also
 * checks that the name plus kTempSuffixBytes fits in kMaxNameBytes, so the temporary name fits as
 * well.
 */
#include "download/Parts.h"

#include <gtest/gtest.h>

#include <string>

#include "datautil/Encoding.h"
#include "download/TargetPath.h"

namespace varnock::download {
namespace {

TEST(PartsTest, PartNamesFollowTheFirstPartsName) {
    // 240 'a' bytes make VideoFileName return a name long enough that the part name must cut its
    // stem.
    const std::string longTitle(240, 'a');
    const std::string longName = VideoFileName(longTitle);
    struct Case {
        const char* name;
        std::string firstName;
        int number;
        std::string partTitle;  // UTF-8
        std::string bvid;
        std::string expected;
    };
    // Characters a file name cannot hold are removed from the title, and a title left empty adds
    // nothing after the number. A video id goes in brackets before the part number.
    const Case cases[] = {
        {"plain", "讲座.mp4", 2, "第二讲", "", "讲座 P2 第二讲.mp4"},
        {"what a name cannot hold goes", "讲座.mp4", 3, "a/b:c?\x01", "", "讲座 P3 abc.mp4"},
        {"no part title", "讲座.mp4", 12, "", "", "讲座 P12.mp4"},
        {"a title of nothing a name can hold", "讲座.mp4", 2, "/?", "", "讲座 P2.mp4"},
        {"with the video id", "讲座.mp4", 2, "x", "BV1abc", "讲座 [BV1abc] P2 x.mp4"},
        // The number stays, so that two parts of a long title never share a name.
        {"a long title", longName, 2, "第二讲", "",
         longName.substr(0, kMaxNameBytes - 4 - kTempSuffixBytes - 3) + " P2.mp4"},
    };
    for (const Case& c : cases) {
        const std::string name =
            PartFileName(c.firstName, c.number, datautil::TextFromUtf8(c.partTitle),
                         datautil::TextFromUtf8(c.bvid));
        // For the long title, the stem is cut to kMaxNameBytes - 4 - kTempSuffixBytes - 3 bytes,
        // and " P2.mp4" (3 + 4 bytes) is added. The total is then exactly kMaxNameBytes -
        // kTempSuffixBytes, and the part title is dropped.
        EXPECT_EQ(name, c.expected) << c.name;
        EXPECT_LE(name.size() + kTempSuffixBytes, kMaxNameBytes) << c.name;
    }
}

}  // namespace
}  // namespace varnock::download

/*
 * Checks the two side files written beside a downloaded video. The first test covers the names
 * they take from the video's file name. The second covers the JSON info text built from a
 * VideoMeta, a quality label, a download address and a Unix time. Each info case parses the
 * produced text back with ordered_json, so member order can be checked as well as content.
 */
#include "download/SideFiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "datautil/Encoding.h"

namespace varnock::download {
namespace {

using OrderedJson = nlohmann::ordered_json;

TEST(SideFilesTest, NamesBesideTheVideo) {
    // The .mp4 ending gives way to .info.json and .jpg, in that order, while the spaces and
    // non-ASCII characters of the stem pass through unchanged.
    EXPECT_EQ(SideFileNames("标题 P2 x.mp4"),
              (std::vector<std::string>{"标题 P2 x.info.json", "标题 P2 x.jpg"}));
}

TEST(SideFilesTest, InfoReadsWhateverTheSiteSent) {
    struct Case {
        const char* name;
        std::string listJson;
        std::string partTitle;  // program text
        OrderedJson expectedList;
    };
    // Each case's expected list is what info["list"] must hold: the site's object exactly as sent,
    // or null when the list text is empty or does not parse.
    const Case cases[] = {
        {"members in the site's order, not sorted", R"({"zeta":1,"title":"猫😀","alpha":null})",
         datautil::TextFromUtf8("第一P"),
         OrderedJson::parse(R"({"zeta":1,"title":"猫😀","alpha":null})")},
        {"no list text", "", "", nullptr},
        {"a list text that does not read", "{\"title\":", "", nullptr},
        // Bytes that are no character: the file still reads.
        {"a broken part title", "{}", "\x81\x30", OrderedJson::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoMeta meta;
        meta.listJson = c.listJson;
        // Two parts are always given, so the checks on parts[1] below hold whatever the case does
        // to the first part's title.
        meta.parts = {{"111", c.partTitle}, {"222", "b"}};
        const std::string text =
            InfoJsonText(meta, "1080P", "http://h/v/a.mp4?e=1&sig=x", 1700000000);
        // Parsing with exceptions off yields a discarded value instead of throwing, so malformed
        // output fails the is_object assertion and prints the text.
        const OrderedJson info = OrderedJson::parse(text, nullptr, false);
        ASSERT_TRUE(info.is_object()) << text;
        EXPECT_EQ(info["list"], c.expectedList);
        // Comparing the dumps checks the exact serialized text, member order included.
        EXPECT_EQ(info["list"].dump(), c.expectedList.dump());
        ASSERT_EQ(info["parts"].size(), 2u);
        // The second part's page number comes from its position, 2, and its cid stays a string.
        EXPECT_EQ(info["parts"][1], OrderedJson::parse(R"({"page":2,"cid":"222","part":"b"})"));
        EXPECT_EQ(info["quality"], "1080P");
        // The query string is dropped from the address, so ?e=1&sig=x is not written to the file.
        EXPECT_EQ(info["address"], "http://h/v/a.mp4");
        // The Unix time is written in UTC with a trailing Z.
        EXPECT_EQ(info["downloaded"], "2023-11-14T22:13:20Z");
    }
}

}  // namespace
}  // namespace varnock::download

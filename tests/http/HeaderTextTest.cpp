#include "http/HeaderText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnock::http {
namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(HeaderText, Base64EncodeFollowsRfc4648) {
    const std::vector<TextCase> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"},
        {"\xFF\xFE\xFD", "//79"},    // the last two alphabet characters
        {"\xD6\xD0:1", "1tA6MQ=="},  // GBK bytes as they are
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(Base64Encode(c.input), c.expected) << c.input;
    }
    // No line breaks however long the input.
    EXPECT_EQ(Base64Encode(std::string(300, 'a')).find('\n'), std::string::npos);
}

struct LineCase {
    std::string line;
    std::string name;
    std::string value;
};

TEST(HeaderText, HeaderNameAndValueSplitAtTheFirstColonAndTrimSpacesOnly) {
    const std::vector<LineCase> cases = {
        {"Accept: */*", "Accept", "*/*"},
        {"  Host :  a:b  ", "Host", "a:b"},
        {"Referer: http://x/y", "Referer", "http://x/y"},
        {"no colon here", "", ""},
        {":value", "", "value"},
        {"Name:", "Name", ""},
        {"X-A: v\r", "X-A", "v\r"},                                // a CR stays
        {"\tTab:\tv", "\tTab", "\tv"},                             // tabs stay
        {"\xA1\xA1Wide\xA1\xA1: \xA1\xA1v\xA1\xA1", "Wide", "v"},  // ideographic spaces go
        {"X-caf\xE9: v", "X-caf\xE9", "v"},                        // ':' is no trail byte
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(HeaderName(c.line), c.name) << c.line;
        EXPECT_EQ(HeaderValue(c.line), c.value) << c.line;
    }
}

TEST(HeaderText, HeaderLineValueTakesTheFirstLineStartingWithTheName) {
    const std::string block = "Accept: a\r\nConnection: keep-alive\r\nConnection: close";
    EXPECT_EQ(HeaderLineValue(block, "Connection"), "keep-alive");
    EXPECT_EQ(HeaderLineValue(block, "connection"), "");  // letter case counts
    EXPECT_EQ(HeaderLineValue(block, "Cookie"), "");
    // A Latin-1 byte ending a value leaves the line break after it alone.
    EXPECT_EQ(HeaderLineValue("Server: caf\xE9\r\nConnection: close", "Connection"), "close");
    // A longer name that starts with the name is its first line.
    EXPECT_EQ(HeaderLineValue("Connection-X: 1\r\nConnection: keep-alive", "Connection"), "");
}

}  // namespace
}  // namespace varnock::http

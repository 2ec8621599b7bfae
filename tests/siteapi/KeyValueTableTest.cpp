#include "siteapi/KeyValueTable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "siteapi/UrlEncode.h"

namespace varnock::siteapi {
namespace {

using testing::ElementsAre;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// 中 is D6 D0 in GBK and E4 B8 AD in UTF-8; 81 5C is a GBK character ending in '\'.
Pairs PairsOf(const KeyValueTable& table) {
    std::vector<std::string> names;
    std::vector<std::string> values;
    table.Names(names);
    table.Values(values);
    Pairs pairs;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        pairs.emplace_back(names[i], values[i]);
    }
    EXPECT_EQ(names.size(), values.size());
    return pairs;
}

TEST(KeyValueTable, RepeatedNamesActOnTheFirstPair) {
    KeyValueTable table;
    table.Add("k", "1");
    table.Add("k", "2");
    table.Add("K", "3");
    EXPECT_EQ(table.Get("k"), "1");
    EXPECT_EQ(table.Get("K"), "3");
    EXPECT_EQ(table.Get("k "), "");

    table.Set("k", "one");
    EXPECT_EQ(PairsOf(table), (Pairs{{"k", "one"}, {"k", "2"}, {"K", "3"}}));
    table.Set("new", "\xD6\xD0");
    EXPECT_EQ(table.Get("new"), "\xD6\xD0");

    table.Remove("k");
    EXPECT_EQ(PairsOf(table), (Pairs{{"k", "2"}, {"K", "3"}, {"new", "\xD6\xD0"}}));
    table.Remove("absent");
    EXPECT_EQ(PairsOf(table).size(), 3U);

    table.Clear();
    EXPECT_TRUE(PairsOf(table).empty());
    EXPECT_EQ(table.ToHeaders(), "");
    EXPECT_EQ(table.ToForm(), "");
    EXPECT_EQ(table.ToJson(), "{}");
}

TEST(KeyValueTable, AddForm) {
    struct Case {
        const char* name;
        std::string form;
        Pairs expected;
    };
    const std::vector<Case> cases = {
        {"pieces", "a=1&&b=2=3&c", {{"a", "1"}, {"", ""}, {"b", "2=3"}, {"c", ""}}},
        {"empty form", "", {}},
        {"trailing ampersand", "a=1&", {{"a", "1"}}},
        {"leading ampersand", "&a=1", {{"", ""}, {"a", "1"}}},
        {"empty value and name", "a=&=x", {{"a", ""}, {"", "x"}}},
        {"padding kept", "t=YQ==", {{"t", "YQ=="}}},
        {"nothing decoded", "q=a%20b+c", {{"q", "a%20b+c"}}},
        // E9 (a Latin-1 byte) takes no "=" or "&" as its second byte.
        {"lead byte before equals", "caf\xE9=1&b=2", {{"caf\xE9", "1"}, {"b", "2"}}},
        {"lead byte before ampersand", "a=caf\xE9&b=2", {{"a", "caf\xE9"}, {"b", "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyValueTable table;
        table.AddForm(c.form);
        EXPECT_EQ(PairsOf(table), c.expected);
    }
    KeyValueTable converted;
    converted.AddForm("\xD6\xD0=\xD6\xD0", true);
    EXPECT_EQ(PairsOf(converted), (Pairs{{"\xD6\xD0", "\xE4\xB8\xAD"}}));
}

TEST(KeyValueTable, Renderings) {
    KeyValueTable table;
    table.Add("accept", "x");
    EXPECT_EQ(table.ToHeaders(), "accept: x");
    table.Add("user-agent", "y z");
    EXPECT_EQ(table.ToHeaders(), "accept: x\r\nuser-agent: y z");
    EXPECT_EQ(table.ToHeaders(true), "accept: x\r\nuser-agent: y%20z");
    EXPECT_EQ(table.ToForm(), "accept=x&user-agent=y z");

    KeyValueTable query;
    query.Add("q", "a b/c");
    EXPECT_EQ(query.ToForm(true), "q=a%20b%2Fc");
    query.Add("u", "\xD6\xD0", true);
    EXPECT_EQ(query.ToForm(true), "q=a%20b%2Fc&u=%E4%B8%AD");
}

TEST(KeyValueTable, ToJsonIsValidJsonOfTheValues) {
    const Pairs pairs = {{"plain", "v"},
                         {"quote", R"(say "hi")"},
                         {"backslash", R"(C:\dir\)"},
                         {"escaped quote", R"(a\"b)"},
                         {"controls", "l1\r\nl2\t\x01"},
                         {"na\"me", ""}};
    KeyValueTable table;
    for (const auto& [name, value] : pairs) {
        table.Add(name, value);
    }
    const nlohmann::json parsed = nlohmann::json::parse(table.ToJson());
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.size(), pairs.size());
    for (const auto& [name, value] : pairs) {
        EXPECT_EQ(parsed.value(name, std::string("<absent>")), value) << name;
    }

    KeyValueTable single;
    single.Add("a", "1");
    EXPECT_EQ(single.ToJson(), R"({"a":"1"})");
}

// UTF-8 values end a character on a byte that GBK rules would pair with the next byte, so a
// quote, backslash or control character after it must still be escaped.
TEST(KeyValueTable, ToJsonOfUtf8ValuesParsesToThoseValues) {
    const std::vector<std::string> values = {
        "\xD6\xD0\"",        // 中 then a quote
        "\xD6\xD0\\",        // 中 then a backslash
        "\xD6\xD0\n\x01",    // 中 then control characters
        "\xD6\xD0\xCE\xC4",  // 中文
        "\xD6\xD0"
        R"(",")"
        "\xCE\xC4",            // 中","文
        "\x94\x39\xFC\x36\"",  // a four-byte character then a quote
    };
    KeyValueTable table;
    for (size_t i = 0; i < values.size(); ++i) {
        table.Add("k" + std::to_string(i), values[i], true);
    }
    const nlohmann::json parsed = nlohmann::json::parse(table.ToJson(), nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << table.ToJson();
    ASSERT_EQ(parsed.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(parsed.value("k" + std::to_string(i), std::string()), ToUtf8(values[i])) << i;
    }
}

TEST(KeyValueTable, ToJsonEscapesEachValueByItsOwnBytes) {
    KeyValueTable table;
    table.Add("g", "\x81\x5C");          // GBK: the backslash is a second byte
    table.Add("u", "\xD6\xD0\\", true);  // UTF-8: the backslash stands alone
    table.Set("s", "\x81\x5C");          // Set stores program text
    EXPECT_EQ(table.ToJson(), "{\"g\":\"\x81\x5C\",\"u\":\"\xE4\xB8\xAD\\\\\",\"s\":\"\x81\x5C\"}");
    table.Set("u", "\x81\x5C");
    EXPECT_EQ(table.Clone().ToJson(), "{\"g\":\"\x81\x5C\",\"u\":\"\x81\x5C\",\"s\":\"\x81\x5C\"}");
}

TEST(KeyValueTable, EscapeJsonKeepsDoubleByteCharactersWhole) {
    EXPECT_EQ(KeyValueTable::EscapeJson("\x81\x5C"), "\x81\x5C");
    EXPECT_EQ(KeyValueTable::EscapeJson("\xD6\xD0\"\\"), "\xD6\xD0\\\"\\\\");
    EXPECT_EQ(KeyValueTable::EscapeJson(""), "");
    // A Latin-1 byte that starts no character is escaped, so that it cannot pair with the
    // backslash of the escape after it.
    EXPECT_EQ(KeyValueTable::EscapeJson("caf\xE9\"\xE9\n"), "caf\\u00e9\\\"\\u00e9\\n");
}

// A byte that starts no GBK character, before a quote or backslash: written raw, a GBK reader
// pairs it with the escaping backslash and the string never closes. Each value is followed by
// another member, which must still be there.
TEST(KeyValueTable, ToJsonOfStrayBytesBeforeQuoteOrBackslashStaysValid) {
    const Pairs cases = {
        {"\x81\"", "\xC2\x81\""},      // lead byte, quote
        {"\xFE\"\"", "\xC3\xBE\"\""},  // lead byte, two quotes
        {"a\x80\"", "a\xC2\x80\""},    // no lead byte at all
        {"\xFF\\n", "\xC3\xBF\\n"},    // neither, before a backslash
        {"\x81"
         "0\"",
         "\xC2\x81"
         "0\""},  // a four-byte start cut short
        {"\x94\x39\xFC\"",
         "\xC2\x94"
         "9\xC3\xBC\""},       // the same, one byte later
        {"\xD6", "\xC3\x96"},  // a lead byte at the very end
    };
    for (const auto& [value, expected] : cases) {
        KeyValueTable table;
        table.Add("k", value);
        table.Add("next", "1");
        const std::string json = table.ToJson();
        const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << testing::PrintToString(json);
        EXPECT_EQ(parsed.value("k", std::string("<absent>")), expected)
            << testing::PrintToString(json);
        EXPECT_EQ(parsed.value("next", std::string("<absent>")), "1")
            << testing::PrintToString(json);
    }
}

TEST(KeyValueTable, TrimAffix) {
    struct Case {
        std::string text;
        std::string affix;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a,b,", ",", "a,b"}, {",a,", ",", "a"},   {",,a,,", ",", ",a,"},  {"abc", "", "abc"},
        {",", ",", ""},       {"xyax", "x", "ya"}, {"<<a>>", "<<", "a>>"}, {"", ",", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.affix);
        std::string text = c.text;
        EXPECT_EQ(KeyValueTable::TrimAffix(text, c.affix), c.expected);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(KeyValueTable, CloneSharesNothing) {
    KeyValueTable table;
    table.Add("a", "1");
    KeyValueTable clone = table.Clone();
    clone.Set("a", "2");
    clone.Add("b", "3");
    table.Remove("a");
    EXPECT_TRUE(PairsOf(table).empty());
    EXPECT_EQ(PairsOf(clone), (Pairs{{"a", "2"}, {"b", "3"}}));
}

TEST(KeyValueTable, NamesAndValuesReplaceTheCallersArray) {
    KeyValueTable table;
    table.Add("a", "1");
    std::vector<std::string> out = {"old", "older"};
    EXPECT_EQ(&table.Names(out), &out);
    EXPECT_THAT(out, ElementsAre("a"));
    EXPECT_THAT(table.Values(out), ElementsAre("1"));
}

TEST(UrlEncode, Table) {
    struct Case {
        const char* name;
        std::string text;
        bool keepUnreserved;
        bool toUtf8;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", true, true, ""},
        {"gbk bytes", "\xD6\xD0", false, false, "%D6%D0"},
        {"utf-8 bytes", "\xD6\xD0", false, true, "%E4%B8%AD"},
        {"everything encoded by default", "aZ9-.", false, false, "%61%5A%39%2D%2E"},
        {"unreserved kept", "aZ09-.", true, false, "aZ09-."},
        {"always encoded", "_~/ +", true, false, "%5F%7E%2F%20%2B"},
        {"low byte gets a leading zero", std::string("\x00\x0A", 2), true, false, "%00%0A"},
        {"high bytes", "\xFF\x80", true, false, "%FF%80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UrlEncode(c.text, c.keepUnreserved, c.toUtf8), c.expected);
    }
}

}  // namespace
}  // namespace varnock::siteapi

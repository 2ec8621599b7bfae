/*
 * Tests JsonDocument, a JSON tree that is read and written through dotted paths. The tests cover
 * how Parse treats failures, blanks and texts that hold one JSON string, and the path reads
 * GetText, GetDocument, TypeOf, Count, Exists and Keys. They also cover writes to the user record,
 * sharing between clones against copies, the moved-from state, array operations and the depth
 * limit. Fixture answers pass through ConvertEncoding before parsing, and expectations written in
 * UTF-8 pass through TextFromUtf8, so both sides are compared as program text. The out-of-memory
 * cases run in a child process under an address-space limit.
 */
#include "datautil/JsonDocument.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "AddressSpaceLimit.h"
#include "datautil/Encoding.h"
#include "datautil/JsonText.h"

namespace varnock::datautil {
namespace {

// Reads the whole file in binary so every byte reaches the parser unchanged. If the file does not
// open, no bytes are copied and the result is empty text, which fails the Parse in ParsedAnswer.
std::string Fixture(const std::string& name) {
    std::ifstream in(std::string(VARNOCK_TEST_DATA_DIR) + "/json/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// An API answer as the requests read it: UTF-8 converted to program text, then parsed.
JsonDocument ParsedAnswer(const std::string& fixture) {
    JsonDocument doc;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // On failure the test goes on with whatever the failed Parse left.
    EXPECT_TRUE(doc.Parse(ConvertEncoding(Fixture(fixture))));
    return doc;
}

// ---- Parse and ToText ----

struct ParseCase {
    const char* name;
    std::string text;
    // parsed is the expected return of Parse. written is ToText afterwards, which also shows what
    // a failed parse leaves behind.
    bool parsed;
    std::string written;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonDocumentParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(JsonDocumentParseTest, ResultAndText) {
    const ParseCase& c = GetParam();
    JsonDocument doc;
    EXPECT_EQ(doc.Parse(c.text), c.parsed);
    EXPECT_EQ(doc.ToText(), c.written);
}

// A failed parse mostly leaves a null root ("null"). Empty text, blank text and a string holding
// only blanks instead leave a value that writes nothing. A string whose content is a number or
// array is parsed again from that content, while a word or an object inside a string is refused.
// Numbers are written as the script writes them: 1.50 gives 1.5, -0 gives 0 and 1e21 gives 1e+21,
// while a 20-digit integer keeps every digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonDocumentParseTest,
    testing::Values(ParseCase{"Null", "null", false, "null"}, ParseCase{"Empty", "", false, ""},
                    ParseCase{"Blank", " \r\n", false, ""},
                    ParseCase{"Malformed", "{\"a\":", false, "null"},
                    ParseCase{"HtmlErrorPage", "<html>502 Bad Gateway</html>", false, "null"},
                    ParseCase{"Zero", "0", true, "0"}, ParseCase{"EmptyArray", "[]", true, "[]"},
                    ParseCase{"False", "false", true, "false"},
                    ParseCase{"StringHoldingWord", "\"word\"", false, "null"},
                    ParseCase{"StringHoldingNumber", "\"42\"", true, "42"},
                    ParseCase{"StringHoldingArray", "\"[1,2]\"", true, "[1,2]"},
                    ParseCase{"StringHoldingObject", "\"{\\\"a\\\":1}\"", false, "null"},
                    // eval of nothing but blanks gives undefined.
                    ParseCase{"StringHoldingNothing", "\"\"", false, ""},
                    ParseCase{"StringHoldingBlanks", "\" \\t \"", false, ""},
                    ParseCase{"BlankAsScriptSees", "\v\f", false, ""},
                    // One bad character or number must not lose the whole page.
                    ParseCase{"LoneSurrogate", "{\"title\":\"a\\ud800\",\"n\":1}", true,
                              "{\"title\":\"a\\ufffd\",\"n\":1}"},
                    ParseCase{"NumberBeyondDoubleRange", "{\"play\":1e400,\"n\":1}", true,
                              "{\"play\":null,\"n\":1}"},
                    ParseCase{"MemberOrderKept", "{\"z\":1, \"a\":{\"y\":2,\"b\":3}}", true,
                              "{\"z\":1,\"a\":{\"y\":2,\"b\":3}}"},
                    ParseCase{"NumbersAsTheScriptWritesThem",
                              "[1.50,1E2,-0,1e21,1.5e-7,12345678901234567890]", true,
                              "[1.5,100,0,1e+21,1.5e-7,12345678901234567890]"},
                    ParseCase{"TooDeep", std::string(100000, '['), false, "null"},
                    // GBK 0x81 0x5C has a backslash byte as its second byte; it is one character.
                    ParseCase{"GbkTrailByteIsNoEscape", "[\"\x81\x5C\"]", true, "[\"\x81\x5C\"]"},
                    ParseCase{"ChineseAndEmojiKept", "[\"\xD6\xD0\x94\x39\xFC\x36\"]", true,
                              "[\"\xD6\xD0\x94\x39\xFC\x36\"]"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Parse replaces the tree even when it fails. The earlier member "a" is gone and the root reads as
// null, not as the previous object.
TEST(JsonDocumentParse, StartsFromAFreshTree) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse("{\"a\":1}"));
    EXPECT_FALSE(doc.Parse("{broken"));
    EXPECT_EQ(doc.GetText("a"), "");
    EXPECT_EQ(doc.ToText(), "null");
}

// Texts whose trees need many times their size; under a tight limit on the address space the
// parse runs out of memory part way through, and must give false rather than end the process.
struct OutOfMemoryCase {
    const char* name;
    // One value's text, repeated until the whole text passes 6 MiB.
    const char* item;
    bool members = false;  // items as the members of one object rather than an array's elements
};

void PrintTo(const OutOfMemoryCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonDocumentOutOfMemoryTest : public testing::TestWithParam<OutOfMemoryCase> {};

// Passes only when the child exits with 0, meaning the huge parse failed, the root is null and the
// same document parses again.
TEST_P(JsonDocumentOutOfMemoryTest, ParseGivesFalseAndTheDocumentStaysUsable) {
    // Skipped because the limit cannot be applied when the sanitizers' runtime is present.
    if (!testing_support::kCanLimitAddressSpace) {
        GTEST_SKIP() << "the sanitizers' runtime cannot run under a limit on the address space";
    }
    const OutOfMemoryCase& c = GetParam();
    std::string text = c.members ? "{" : "[";
    // Appends items with a trailing comma until the text reaches 6 << 20 = 6291456 bytes. For
    // MembersOfOneObject, each item gets a numeric name, as in {"0":[""],"1":[""],...}.
    for (int i = 0; text.size() < (6u << 20); ++i) {
        if (c.members) {
            text += '"' + std::to_string(i) + "\":";
        }
        text += c.item;
        text += ',';
    }
    // Overwrites the last trailing comma with the closing bracket or brace, so the text is well
    // formed.
    text.back() = c.members ? '}' : ']';
    // Runs inside the limited child process. Each failure gives a distinct return code that the
    // message below names.
    const auto body = [&] {
        JsonDocument doc;
        if (doc.Parse(text)) {
            return 2;
        }
        // After an out-of-memory failure the root must be null and write as "null", the same as
        // any other failed parse.
        if (doc.TypeOf() != JsonType::Null || doc.ToText() != "null") {
            return 3;
        }
        // A second, small Parse must succeed, which shows the document is still usable after the
        // failure.
        return doc.Parse("[1]") && doc.ToText() == "[1]" ? 0 : 4;
    };
    // The threadsafe style starts a fresh process for the death test rather than forking the
    // current one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Limits the child's address space to 48 << 20 bytes (48 MiB), far less than the tree of a 6
    // MiB text needs.
    EXPECT_EXIT(testing_support::ExitUnderAddressSpaceLimit(48u << 20, body),
                testing::ExitedWithCode(0), "")
        << "exit code 2: parsed, 3: root not null, 4: unusable after, 100: threw";
}

INSTANTIATE_TEST_SUITE_P(Shapes, JsonDocumentOutOfMemoryTest,
                         testing::Values(OutOfMemoryCase{"EmptyStrings", "\"\""},
                                         OutOfMemoryCase{"EmptyObjects", "{}"},
                                         OutOfMemoryCase{"ObjectsWithAMember", "{\"a\":[]}"},
                                         OutOfMemoryCase{"NestedArrays", "[[[\"\"]]]"},
                                         OutOfMemoryCase{"MembersOfOneObject", "[\"\"]", true}),
                         [](const testing::TestParamInfo<OutOfMemoryCase>& info) {
                             return info.param.name;
                         });

// ---- Reads at the paths the API requests use ----

struct ReadCase {
    const char* name;
    const char* fixture;
    std::string path;
    // GetText of the path, for example a string's content or a number's text.
    std::string text;      // GetText, UTF-8
    // ToText of the copy from GetDocument. A string member gives "null" here when its content is
    // not script text, and a missing path gives "".
    std::string document;  // ToText of GetDocument, UTF-8
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonDocumentReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(JsonDocumentReadTest, TextAndDocument) {
    const ReadCase& c = GetParam();
    JsonDocument doc = ParsedAnswer(c.fixture);
    // Expectations are converted from UTF-8 to program text so they compare equal to the converted
    // fixture.
    EXPECT_EQ(doc.GetText(c.path), TextFromUtf8(c.text));
    EXPECT_EQ(doc.GetDocument(c.path).ToText(), TextFromUtf8(c.document));
}

constexpr const char* kPage = "upload_page.json";
constexpr const char* kPlay = "play_answer.json";

// A null member gives "" from GetText but "null" from GetDocument, while a missing member,
// past-the-end element, missing parent or member of a string gives "" for both. A quoted '0'
// indexes the array because it is canonical. The paths "[0]" and "vlist.0" are outside the syntax
// under the dot rule, so they read nothing.
INSTANTIATE_TEST_SUITE_P(
    Paths, JsonDocumentReadTest,
    testing::Values(
        ReadCase{"Title", kPage, "data.list.vlist[0].title", "标题<一>", "null"},
        ReadCase{"Author", kPage, "data.list.vlist[0].author", "测试UP主", "null"},
        ReadCase{"DescriptionWithLineFeedAndEmoji", kPage, "data.list.vlist[0].description",
                 "第一行\n第二行 😀", "null"},
        ReadCase{"Pic", kPage, "data.list.vlist[1].pic", "https://img.example.test/b.jpg", "null"},
        ReadCase{"LengthText", kPage, "data.list.vlist[0].length", "12:34", "null"},
        ReadCase{"Play", kPage, "data.list.vlist[0].play", "34567", "34567"},
        ReadCase{"PlayAsText", kPage, "data.list.vlist[1].play", "--", "null"},
        ReadCase{"Created", kPage, "data.list.vlist[1].created", "1690000000", "1690000000"},
        ReadCase{"Typeid", kPage, "data.list.vlist[0].typeid", "27", "27"},
        ReadCase{"PageCount", kPage, "data.page.count", "455", "455"},
        ReadCase{"Boolean", kPage, "data.list.vlist[1].hide_click", "true", "true"},
        ReadCase{"NullMember", kPage, "data.list.vlist[1].subtitle", "", "null"},
        ReadCase{"Object", kPage, "data.page", R"({"pn":1,"ps":30,"count":455})",
                 R"({"pn":1,"ps":30,"count":455})"},
        ReadCase{"PastTheEnd", kPage, "data.list.vlist[2].author", "", ""},
        ReadCase{"MissingMember", kPage, "data.nothing", "", ""},
        ReadCase{"MissingParent", kPage, "data.nothing.deeper", "", ""},
        ReadCase{"MemberOfText", kPage, "data.list.vlist[0].title.x", "", ""},
        ReadCase{"IndexReadsNumericName", kPage, "data.list.tlist[1].name", "动画", "null"},
        ReadCase{"QuotedIndexOnArray", kPage, "data.list.vlist['0'].bvid", "Vxx411c7aa", "null"},
        ReadCase{"RootIndexOnObject", kPage, "[0]", "", ""},
        ReadCase{"EmptyPath", kPage, "", "", ""},
        ReadCase{"OutsideTheSyntax", kPage, "data.list.vlist.0", "", ""},
        ReadCase{"PlayUrl", kPlay, "data.durl[0].url", "https://cdn.example.test/v.mp4?e=1&u=2",
                 "null"},
        ReadCase{"BackupUrl", kPlay, "data.durl[0]['backup_url'][1]",
                 "https://b2.example.test/v.mp4", "null"},
        ReadCase{"BackupUrlDoubleQuoted", kPlay, "data.durl[0][\"backup_url\"][0]",
                 "https://b1.example.test/v.mp4", "null"},
        ReadCase{"Size", kPlay, "data.durl[0].size", "34567890", "34567890"},
        ReadCase{"Timelength", kPlay, "data.timelength", "123456", "123456"},
        ReadCase{"Quality", kPlay, "data.quality", "64", "64"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// GetText writes numbers with 13 significant digits. 12.5 stays as it is, but 1234567890123456
// becomes 1.234567890123e+15, while GetDocument keeps all 20 digits of f.
TEST(JsonDocumentRead, NumbersAsTextUseThirteenDigits) {
    JsonDocument doc;
    ASSERT_TRUE(
        doc.Parse("{\"a\":12.5,\"b\":1700000000,\"c\":0.1,\"d\":1234567890123456,"
                  "\"e\":-3,\"f\":12345678901234567890}"));
    const std::pair<const char*, const char*> cases[] = {
        {"a", "12.5"}, {"b", "1700000000"},         {"c", "0.1"}, {"d", "1.234567890123e+15"},
        {"e", "-3"},   {"f", "1.234567890123e+19"},
    };
    for (const auto& [path, text] : cases) {
        EXPECT_EQ(doc.GetText(path), text) << path;
    }
    // The document keeps every digit.
    EXPECT_EQ(doc.GetDocument("f").ToText(), "12345678901234567890");
}

// A string member goes through JSON text and back, and its content is read as script.
TEST(JsonDocumentRead, DocumentOfAStringMember) {
    // Each string member's content is read as script: empty or blank content gives nothing, " 12 "
    // gives 12, and a word or lone surrogate gives null. The same content is checked again as an
    // array element through GetElementDocument.
    const std::pair<const char*, const char*> cases[] = {
        {R"("")", ""},           {R"(" ")", ""},        {R"(" \r\n\t")", ""},
        {R"(" 12 ")", "12"},     {R"("word")", "null"}, {R"("[1, 2]")", "[1,2]"},
        {R"("\ud800")", "null"},
    };
    for (const auto& [member, written] : cases) {
        JsonDocument doc;
        ASSERT_TRUE(doc.Parse(std::string("{\"s\":") + member + "}")) << member;
        EXPECT_EQ(doc.GetDocument("s").ToText(), written) << member;
        // Parse's result is not checked here. The array form uses the same string that the object
        // form accepted.
        doc.Parse(std::string("[") + member + "]");
        EXPECT_EQ(doc.GetElementDocument(0).ToText(), written) << member;
    }
}

TEST(JsonDocumentRead, TypeOfCountAndExists) {
    JsonDocument doc = ParsedAnswer(kPage);
    // A missing member of an existing object is Null, but one under a missing parent is Unknown. A
    // member of a string is also Null, as with "title.x".
    const std::pair<const char*, JsonType> types[] = {
        {"", JsonType::Object},
        {"data", JsonType::Object},
        {"data.list.vlist", JsonType::Array},
        {"data.page.count", JsonType::Number},
        {"data.list.vlist[0].title", JsonType::String},
        {"data.list.vlist[0].hide_click", JsonType::Boolean},
        {"data.list.vlist[1].subtitle", JsonType::Null},
        {"data.nothing", JsonType::Null},
        {"data.nothing.deeper", JsonType::Unknown},
        {"data.list.vlist[0].title.x", JsonType::Null},
        {"[0]", JsonType::Unknown},  // the dot rule puts "." before "["
    };
    for (const auto& [path, type] : types) {
        EXPECT_EQ(doc.TypeOf(path), type) << path;
    }

    // Count gives an array's length. It gives 0 for an object with no "length" member, for the
    // root object, for a missing path and for scalars.
    const std::pair<const char*, int> counts[] = {
        {"data.list.vlist", 2}, {"data.list", 0},       {"", 0},
        {"data.nothing", 0},    {"data.page.count", 0}, {"data.list.vlist[0].title", 0},
    };
    for (const auto& [path, count] : counts) {
        EXPECT_EQ(doc.Count(path), count) << path;
    }

    // Exists is false for a member that holds null, not only for a path that cannot be resolved.
    EXPECT_TRUE(doc.Exists("data.page.count"));
    EXPECT_FALSE(doc.Exists("data.list.vlist[1].subtitle"));
    EXPECT_FALSE(doc.Exists("data.nothing.deeper"));
}

// For an object, Count reads its "length" member: 3.9 is cut to 3 and the string "7" gives 7.
TEST(JsonDocumentRead, CountOfEmptyArrayAndOfObjectLength) {
    JsonDocument doc;
    ASSERT_TRUE(
        doc.Parse(R"({"data":{"list":{"vlist":[]}},"o":{"length":3.9},"s":{"length":"7"}})"));
    EXPECT_EQ(doc.Count("data.list.vlist"), 0);
    EXPECT_EQ(doc.Count("o"), 3);
    EXPECT_EQ(doc.Count("s"), 7);
    ASSERT_TRUE(doc.Parse("[1,2,3]"));
    EXPECT_EQ(doc.Count(), 3);
    EXPECT_EQ(doc.TypeOf(), JsonType::Array);
}

// Even when only "a" was parsed, a missing member reads as Null while a member under it reads as
// Unknown.
TEST(JsonDocumentRead, MissingMemberAfterParsingOnlyA) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse("{\"a\":1}"));
    EXPECT_EQ(doc.GetText("b"), "");
    EXPECT_EQ(doc.GetDocument("b").ToText(), "");
    EXPECT_EQ(doc.TypeOf("b"), JsonType::Null);
    EXPECT_EQ(doc.TypeOf("b.c"), JsonType::Unknown);
}

TEST(JsonDocumentRead, KeysInMemberOrder) {
    JsonDocument doc = ParsedAnswer(kPage);
    // Keys starts by clearing the vector, so "stale" never shows in any result.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(doc.Keys(names), 4);
    EXPECT_EQ(names, (std::vector<std::string>{"code", "message", "ttl", "data"}));
    // For an array the keys are the indices as text, in order.
    EXPECT_EQ(doc.Keys(names, "data.list.vlist"), 2);
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(doc.Keys(names, "data.list.vlist[0]"), 18);
    EXPECT_EQ(names.front(), "comment");
    EXPECT_EQ(names.back(), "is_pay");
    // A number, a missing member and an unresolvable path all give 0 and leave the vector empty.
    for (const char* path : {"data.page.count", "data.nothing", "data.nothing.deeper"}) {
        EXPECT_EQ(doc.Keys(names, path), 0) << path;
        EXPECT_TRUE(names.empty()) << path;
    }

    // Names come back converted to program text. A comma inside a name stays part of that one
    // name.
    ASSERT_TRUE(doc.Parse(TextFromUtf8(R"({"名字":1,"a,b":2})")));
    EXPECT_EQ(doc.Keys(names), 2);
    EXPECT_EQ(names, (std::vector<std::string>{TextFromUtf8("名字"), "a,b"}));
}

// ---- The user record: SetValue, ToText and reading back ----

TEST(JsonDocumentRecord, NewRecordKeepsTheOrderWritten) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse("{}"));
    // A non-const std::string is used because SetValue takes the value by reference; with the JSON
    // flag it can rewrite the value, as SetValueAsJson shows.
    std::string values[] = {TextFromUtf8("中文名"), "2023-11-15 06:13:20", "123", ""};
    const char* names[] = {"nickname", "l_created", "l_cid", "islast"};
    for (int i = 0; i < 4; ++i) {
        // Each new name is appended after the earlier ones, so ToText keeps the order the names
        // were written.
        doc.SetValue(names[i], values[i]);
    }
    EXPECT_EQ(doc.ToText(),
              TextFromUtf8(R"({"nickname":"中文名","l_created":"2023-11-15 06:13:20",)"
                           R"("l_cid":"123","islast":""})"));
}

TEST(JsonDocumentRecord, OverwriteKeepsPlacesAndOtherMembers) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(R"({"l_cid":"1","extra":[1],"nickname":"old"})"));
    std::string nickname = "new";
    std::string cid = "2";
    std::string islast;
    doc.SetValue("nickname", nickname);
    doc.SetValue("l_cid", cid);
    doc.SetValue("islast", islast);
    // Overwritten members keep their places and "extra" is untouched. The new "islast" goes at the
    // end.
    EXPECT_EQ(doc.ToText(), R"({"l_cid":"2","extra":[1],"nickname":"new","islast":""})");
}

// Every text comes back exactly; the record text is standard JSON that any reader accepts.
TEST(JsonDocumentRecord, TextsRoundTripThroughTheRecord) {
    struct Case {
        const char* name;
        std::string value;
        std::string written;  // the member as ToText writes it
    };
    const Case cases[] = {
        {"Backslash", "D:\\data\\x", R"("D:\\data\\x")"},
        {"TrailingBackslash", "end\\", R"("end\\")"},
        {"BackslashQuote", "a\\\"b", R"("a\\\"b")"},
        {"ApostropheAndQuote", "it's \"so\"", R"("it's \"so\"")"},
        {"CarriageReturnLineFeed", "a\r\nb", R"("a\r\nb")"},
        {"GbkTrailBackslashByte", "\x81\x5C", "\"\x81\x5C\""},
        {"ControlAndSoftHyphen", "\x01\x81\x30\x85\x32", R"("\u0001\u00ad")"},
        {"Emoji", "\x94\x39\xFC\x36", "\"\x94\x39\xFC\x36\""},
    };
    // Each case checks four things: SetValue leaves the caller's string alone, ToText writes the
    // exact member text, a standard JSON reader accepts it after conversion to UTF-8, and Parse
    // reads the same text back.
    for (const Case& c : cases) {
        JsonDocument doc;
        std::string value = c.value;
        doc.SetValue("nickname", value);
        EXPECT_EQ(value, c.value) << c.name;
        const std::string text = doc.ToText();
        EXPECT_EQ(text, "{\"nickname\":" + c.written + "}") << c.name;
        EXPECT_TRUE(nlohmann::json::accept(Utf8FromText(text))) << c.name;

        JsonDocument reread;
        ASSERT_TRUE(reread.Parse(text)) << c.name;
        EXPECT_EQ(reread.GetText("nickname"), c.value) << c.name;
    }
}

TEST(JsonDocumentRecord, OldRecordWithBareBackslashesReadsAndIsRewrittenAsJson) {
    JsonDocument doc;
    // The fixture holds backslashes that start no escape. ReadJsonText keeps them as literal
    // characters, so the folder reads back with single backslashes.
    ASSERT_TRUE(doc.Parse(Fixture("old_record.txt")));
    EXPECT_EQ(doc.GetText("nickname"), TextFromUtf8("中文名"));
    EXPECT_EQ(doc.GetText("folder"), TextFromUtf8("D:\\视频\\downloads\\1080P"));

    std::string nickname = TextFromUtf8("新名");
    doc.SetValue("nickname", nickname);
    const std::string text = doc.ToText();
    // On rewrite, each backslash is escaped, the member order is kept and the new nickname stays
    // in its first place.
    EXPECT_EQ(text,
              TextFromUtf8(R"({"nickname":"新名","l_created":"2023-11-15 06:13:20","l_cid":"123",)"
                           R"("islast":"","folder":"D:\\视频\\downloads\\1080P"})"));
    EXPECT_TRUE(nlohmann::json::accept(Utf8FromText(text)));
}

TEST(JsonDocumentRecord, SetValueAsJson) {
    JsonDocument doc;
    std::string empty;
    // With the JSON flag, an empty value is turned into "{}" and written back into the caller's
    // string.
    doc.SetValue("a", empty, true);
    EXPECT_EQ(empty, "{}");
    std::string list = "[1,\"x\"]";
    doc.SetValue("b", list, true);
    std::string broken = "[1,";
    // "[1," is not JSON, so member "c" is never added.
    doc.SetValue("c", broken, true);
    std::string quotedNumber = "\"5\"";
    // The text holding the string "5" is parsed again by the single-string rule, so "d" stores the
    // number 5.
    doc.SetValue("d", quotedNumber, true);
    EXPECT_EQ(doc.ToText(), R"({"a":{},"b":[1,"x"],"d":5})");
}

TEST(JsonDocumentRecord, WritesUnderMissingParentsChangeNothing) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(R"({"s":"text","n":null,"list":[0]})"));
    std::string value = "v";
    // The paths cover a missing parent, a parent that is a string, a null or an array reached by
    // name, an empty path, and paths outside the syntax. No write or Delete on any of them may
    // change the tree.
    for (const char* path : {"missing.x", "s.x", "n.x", "list.name", "", "a..b", "[0]"}) {
        doc.SetValue(path, value);
        doc.SetJson(path, "1");
        doc.SetNumber(path, 1);
        doc.Delete(path);
    }
    EXPECT_EQ(doc.ToText(), R"({"s":"text","n":null,"list":[0]})");
}

// ---- Sharing and copies ----

TEST(JsonDocumentSharing, CloneSharesCopiesDoNot) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(R"({"a":{"b":1}})"));
    // Clone shares the same tree, while GetDocument returns an independent copy of the subtree.
    JsonDocument clone = doc.Clone();
    JsonDocument copy = doc.GetDocument("a");
    std::string value = "2";
    clone.SetValue("a.b", value);
    EXPECT_EQ(doc.GetText("a.b"), "2");
    EXPECT_EQ(copy.ToText(), R"({"b":1})");

    std::string other = "3";
    copy.SetValue("b", other);
    EXPECT_EQ(doc.GetText("a.b"), "2");

    // Reset changes the shared tree in place, so the clone sees the empty array and the engines
    // stay equal.
    doc.Reset(JsonType::Array);  // in place: the clone sees it
    EXPECT_EQ(clone.ToText(), "[]");
    EXPECT_EQ(doc.Engine(), clone.Engine());

    // Parse builds a new tree for doc alone, so the clone keeps the old one and the engines
    // differ.
    ASSERT_TRUE(doc.Parse("[1]"));  // a fresh tree: the clone keeps the old one
    EXPECT_EQ(clone.ToText(), "[]");
    EXPECT_NE(doc.Engine(), clone.Engine());
}

TEST(JsonDocumentSharing, MovedFromDocumentReadsEmpty) {
    JsonDocument doc;
    JsonDocument taken = std::move(doc);
    // A default document is an empty object, and moving it hands that tree over.
    EXPECT_EQ(taken.ToText(), "{}");
    // The moved-from document has no engine. Every call then fails quietly: Parse returns false,
    // reads give empty text and TypeOf gives Unknown.
    EXPECT_FALSE(doc.Parse("[1]"));  // moved from: no tree left
    EXPECT_EQ(doc.ToText(), "");
    EXPECT_EQ(doc.GetText("a"), "");
    EXPECT_EQ(doc.TypeOf(), JsonType::Unknown);
    EXPECT_EQ(doc.Engine(), nullptr);
}

// ---- The operations the program does not call ----

TEST(JsonDocumentOperations, ArrayOperations) {
    JsonDocument doc;
    // Append on a root that is not an array first replaces it with an empty array.
    doc.Append("a");  // the root object is replaced by an array
    // With the third argument true the value is parsed as JSON. Invalid JSON such as "[" is
    // dropped.
    doc.Append("{\"x\":1}", "", true);
    doc.Append("[", "", true);  // not JSON: nothing happens
    EXPECT_EQ(doc.ToText(), R"(["a",{"x":1}])");
    EXPECT_EQ(doc.GetElementText(0), "a");
    // The second argument names the array, not a path inside the element, so GetElementText(1,
    // "x") looks for an array "x" and gives "".
    EXPECT_EQ(doc.GetElementText(1, "", true), R"({"x":1})");
    EXPECT_EQ(doc.GetElementText(1, "x"), "");
    EXPECT_EQ(doc.GetElementText(5), "");
    EXPECT_EQ(doc.GetElementDocument(1).ToText(), R"({"x":1})");
    EXPECT_EQ(doc.GetElementDocument(-1).ToText(), "");

    doc.SetElement(0, "b");
    // Writing at index 3 of a two-element array fills index 2 with null.
    doc.SetElement(3, "2", true);  // past the end: the gap is null
    EXPECT_EQ(doc.ToText(), R"(["b",{"x":1},null,2])");
    // -1 removes the last element. Index 7 is out of range and changes nothing.
    doc.RemoveElement(-1);  // counts from the end
    doc.RemoveElement(0);
    doc.RemoveElement(7);
    EXPECT_EQ(doc.ToText(), R"([{"x":1},null])");
    // Delete on an element nulls it and keeps the length, unlike RemoveElement.
    doc.Delete("[0]");  // leaves a hole
    EXPECT_EQ(doc.ToText(), "[null,null]");
}

TEST(JsonDocumentOperations, AppendUnderAPath) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(R"({"list":[1],"text":"t"})"));
    // Appends the number 2, because the JSON flag is set.
    doc.Append("2", "list", true);
    doc.Append("x", "text");   // not an array: replaced by one
    doc.Append("y", "fresh");  // missing: made
    // With "missing" absent there is no parent for "deeper", so nothing is made.
    doc.Append("z", "missing.deeper");
    EXPECT_EQ(doc.ToText(), R"({"list":[1,2],"text":["x"],"fresh":["y"]})");
    EXPECT_EQ(doc.GetElementText(1, "list"), "2");
}

TEST(JsonDocumentOperations, RemoveAtWorksOnTheParent) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(R"({"a":{"list":[1,2,3]},"b":"k"})"));
    // Removes index 1 from a.list, so [1,2,3] becomes [1,3].
    doc.RemoveAt("a.list[1]");
    doc.RemoveAt("a.list");      // no index: nothing
    doc.RemoveAt("missing[0]");  // no parent: nothing
    EXPECT_EQ(doc.ToText(), R"({"a":{"list":[1,3]},"b":"k"})");
}

TEST(JsonDocumentOperations, NumbersJsonAndRoot) {
    JsonDocument doc;
    // 0.1+0.2 written with "%.13g" gives 0.3, and 1234567890123456 gives 1.234567890123e+15,
    // stored as 1234567890123000.
    doc.SetNumber("n", 0.1 + 0.2);  // written with "%.13g" first
    doc.SetNumber("big", 1234567890123456.0);
    // The tree keeps no member for infinity, as the expected text shows.
    doc.SetNumber("inf", std::numeric_limits<double>::infinity());
    doc.SetJson("j", "{\"k\":[true]}");
    // A string holding "12" is stored as 12. The string "word" in the next call is refused, so "w"
    // is never written.
    doc.SetJson("s", "\"12\"");
    doc.SetJson("w", "\"word\"");
    EXPECT_EQ(doc.ToText(), R"({"n":0.3,"big":1234567890123000,"j":{"k":[true]},"s":12})");
    EXPECT_EQ(doc.GetJson("j"), R"({"k":[true]})");
    EXPECT_EQ(doc.GetJson("missing"), "");
    EXPECT_DOUBLE_EQ(doc.GetNumber("n"), 0.3);
    // A number is only read from a number, bool or numeric string, so the object "j" gives 0.
    EXPECT_DOUBLE_EQ(doc.GetNumber("j"), 0);
    EXPECT_DOUBLE_EQ(doc.GetNumber("missing.x"), 0);

    ASSERT_TRUE(doc.Parse(R"({"a":" 42 ","b":"12abc","c":true})"));
    // GetNumber trims blanks, so " 42 " gives 42. A string with trailing letters gives 0, and true
    // gives 1.
    EXPECT_DOUBLE_EQ(doc.GetNumber("a"), 42);
    EXPECT_DOUBLE_EQ(doc.GetNumber("b"), 0);
    EXPECT_DOUBLE_EQ(doc.GetNumber("c"), 1);

    // Without the flag the root becomes a string value. With it the text is parsed as JSON.
    doc.SetRoot("it's");
    EXPECT_EQ(doc.ToText(), R"("it's")");
    doc.SetRoot("[1]", true);
    EXPECT_EQ(doc.ToText(), "[1]");
    // Clear leaves an empty object, the same as a new document.
    doc.Clear();
    EXPECT_EQ(doc.ToText(), "{}");
    doc.Reset(JsonType::Number);  // no such reset: unchanged
    EXPECT_EQ(doc.ToText(), "{}");
}

TEST(JsonDocumentOperations, DeleteMember) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(R"({"a":1,"b":{"c":2,"d":3}})"));
    // Deleting a nested member leaves its siblings, and deleting a missing name does nothing.
    doc.Delete("b.c");
    doc.Delete("a");
    doc.Delete("x");
    EXPECT_EQ(doc.ToText(), R"({"b":{"d":3}})");
}

TEST(JsonDocumentOperations, WritesCannotNestPastTheLimit) {
    JsonDocument doc;
    std::string path = "a";
    std::string empty = "{}";
    // Each write nests one level deeper; the tree stops growing at the depth limit.
    constexpr int kDeepest = kJsonMaxDepth;
    // Goes 50 writes past the limit. Each write sets "{}" one level below the previous one.
    for (int i = 0; i < kDeepest + 50; ++i) {
        doc.SetValue(path, empty, true);
        path += ".a";
    }
    // The expected tree is the root plus kJsonMaxDepth-1 nested "a" objects, so kJsonMaxDepth
    // containers in all. ReadJsonText accepts that depth, so Parse succeeds.
    std::string expected = "{";
    for (int i = 0; i < kDeepest - 1; ++i) {
        expected += "\"a\":{";
    }
    expected += std::string(kDeepest, '}');
    const std::string text = doc.ToText();
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(doc.Parse(text));
}

}  // namespace
}  // namespace varnock::datautil

#include "datautil/RegexObject.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "AddressSpaceLimit.h"

namespace varnock::datautil {
namespace {

// Program text is GB18030: 中 is D6 D0, "#引号" is 23 D2 FD BA C5, 81 41 is one character whose
// second byte looks like 'A', 94 39 FC 36 is an emoji (its second byte looks like '9').
constexpr const char* kCharsetPattern = R"(<meta.+?charset=[^\w]?([-\w]+))";

using Found = std::vector<std::pair<std::string, std::ptrdiff_t>>;

struct Flags {
    bool caseSensitive = false;
    bool multiline = true;
    bool global = true;
};

struct MatchCase {
    const char* name;
    std::string pattern;
    std::string subject;
    Flags flags;
    Found expected;  // every match's text and byte offset
};

Found AllMatches(const RegexObject& regex) {
    Found found;
    for (int i = 1; i <= regex.MatchCount(); ++i) {
        std::ptrdiff_t position = -1;
        std::string text = regex.MatchText(i, &position);
        found.emplace_back(std::move(text), position);
    }
    return found;
}

TEST(RegexObject, MatchesWithPositionsInProgramText) {
    const Flags caseSensitive{true, true, true};
    const Flags singleLine{false, false, true};
    const Flags firstOnly{false, true, false};
    const std::vector<MatchCase> cases = {
        {"global finds all", R"(\d+)", "a1b22c333", {}, {{"1", 1}, {"22", 3}, {"333", 6}}},
        {"not global finds the first", R"(\d+)", "a1b22", firstOnly, {{"1", 1}}},
        {"empty matches advance one character",
         "x*",
         "axxb",
         {},
         {{"", 0}, {"xx", 1}, {"", 3}, {"", 4}}},
        {"empty match steps over a double-byte character", "", "\xD6\xD0", {}, {{"", 0}, {"", 2}}},
        {"ignore case by default", "abc", "xABC", {}, {{"ABC", 1}}},
        {"case sensitive", "abc", "xABC", caseSensitive, {}},
        {"multiline anchors", "^b$", "a\r\nb\nc", {}, {{"b", 3}}},
        {"single-line anchors", "^b", "a\nb", singleLine, {}},
        {"dollar only at the very end", "a$", "a\n", singleLine, {}},
        {"dot never takes LF", "a.b", "a\nb", {}, {}},
        {"dot never takes CR", "a.b", "a\rb", {}, {}},
        {"dot takes a double-byte character whole",
         "a.b",
         "a\xD6\xD0"
         "b",
         {},
         {{"a\xD6\xD0"
           "b",
           0}}},
        {"positions count bytes", "y", "\xD6\xD0\xD6\xD0xyxy", {}, {{"y", 5}, {"y", 7}}},
        {"trail byte is not a letter", "A", "\x81\x41", caseSensitive, {}},
        {"four-byte character is one", "9|.", "\x94\x39\xFC\x36", {}, {{"\x94\x39\xFC\x36", 0}}},
        {"word class is ASCII",
         R"(\w+)",
         "\xD6\xD0"
         "ab\xD6\xD0",
         {},
         {{"ab", 2}}},
        {"non-word class takes a whole character", R"([^\w])", "a\xD6\xD0", {}, {{"\xD6\xD0", 1}}},
        {"stray bytes kept and skipped",
         "b",
         "a\xFF"
         "b\x80",
         {},
         {{"b", 2}}},
        {"double-byte literal", "\xD6\xD0", "a\xD6\xD0", {}, {{"\xD6\xD0", 1}}},
        {"unicode escape", R"(\u4E2D)", "a\xD6\xD0", {}, {{"\xD6\xD0", 1}}},
        {"empty class matches nothing", "a[]", "a]", {}, {}},
        {"unset back reference matches empty", R"((a)?\1b)", "b", {}, {{"b", 0}}},
        {"lazy quantifier", "<.+?>", "<a><b>", {}, {{"<a>", 0}, {"<b>", 3}}},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        RegexObject regex;
        ASSERT_TRUE(regex.Execute(c.pattern, c.subject, c.flags.caseSensitive, c.flags.multiline,
                                  c.flags.global));
        EXPECT_EQ(AllMatches(regex), c.expected);
    }
}

TEST(RegexObject, CharsetDetection) {
    struct Case {
        const char* name;
        std::string subject;
        std::string charset;
    };
    const std::vector<Case> cases = {
        {"unquoted", "<html><head><meta charset=utf-8></head>", "utf-8"},
        {"quoted", R"(<meta charset="gbk">)", "gbk"},
        {"content attribute",
         R"(<META http-equiv="Content-Type" content="text/html; CHARSET=GBK">)", "GBK"},
        {"after double-byte text", "\xD6\xD0<meta  charset='big5'>", "big5"},
        {"no meta tag", "<html><body>charset=utf-8</body>", ""},
        {"tag split by a line break", "<meta\ncharset=utf-8>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegexObject regex;
        ASSERT_TRUE(regex.Execute(kCharsetPattern, c.subject));
        EXPECT_EQ(regex.SubMatchText(1, 1), c.charset);
        EXPECT_EQ(regex.MatchCount(), c.charset.empty() ? 0 : 1);
        EXPECT_EQ(regex.SubMatchCount(), c.charset.empty() ? 0 : 1);
    }
}

TEST(RegexObject, GroupsAndIndexes) {
    RegexObject regex;
    ASSERT_TRUE(regex.Execute("(a)|(b)",
                              "\xD6\xD0"
                              "ba"));
    ASSERT_EQ(regex.MatchCount(), 2);
    EXPECT_EQ(regex.SubMatchCount(), 2);

    std::ptrdiff_t position = 0;
    EXPECT_EQ(regex.SubMatchText(1, 2, &position), "b");
    EXPECT_EQ(position, 2);
    // A group that did not take part, and indexes out of range.
    EXPECT_EQ(regex.SubMatchText(1, 1, &position), "");
    EXPECT_EQ(position, -2);
    EXPECT_EQ(regex.SubMatchText(1, 0, &position), "");
    EXPECT_EQ(position, -2);
    EXPECT_EQ(regex.SubMatchText(1, 3), "");
    EXPECT_EQ(regex.SubMatchText(3, 1), "");
    EXPECT_EQ(regex.MatchText(0, &position), "");
    EXPECT_EQ(position, -2);
    EXPECT_EQ(regex.MatchText(3), "");

    // A group's position is its own, not the first occurrence of its text after the match start.
    ASSERT_TRUE(regex.Execute("a(a)",
                              "\xD6\xD0"
                              "aa"));
    EXPECT_EQ(regex.SubMatchText(1, 1, &position), "a");
    EXPECT_EQ(position, 3);
    // An empty match that exists has a real position.
    ASSERT_TRUE(regex.Execute("x*$", "ab"));
    EXPECT_EQ(regex.MatchText(1, &position), "");
    EXPECT_EQ(position, 2);
}

TEST(RegexObject, InvalidPatternAndQuoteMarker) {
    RegexObject regex;
    EXPECT_EQ(regex.Pattern(), "");
    EXPECT_EQ(regex.Replace("x"), "");
    EXPECT_EQ(regex.MatchCount(), 0);

    ASSERT_TRUE(regex.Execute("a", "a"));
    EXPECT_FALSE(regex.Execute("(a", "a"));
    EXPECT_EQ(regex.Pattern(), "(a");
    EXPECT_EQ(regex.MatchCount(), 0);
    EXPECT_EQ(regex.MatchText(1), "");
    EXPECT_FALSE(regex.Execute(R"(a\C)", "ab"));

    const std::string marked = "=#\xD2\xFD\xBA\xC5(\\w+)";
    ASSERT_TRUE(regex.Execute(marked, R"(x="v")", false, true, true, true));
    EXPECT_EQ(regex.Pattern(), "=\"(\\w+)");
    EXPECT_EQ(regex.SubMatchText(1, 1), "v");
    ASSERT_TRUE(regex.Execute(marked, R"(x="v")"));
    EXPECT_EQ(regex.MatchCount(), 0);
    // A Latin-1 byte before the marker does not swallow its "#".
    regex.Execute("\xE9#\xD2\xFD\xBA\xC5", "x", false, true, true, true);
    EXPECT_EQ(regex.Pattern(), "\xE9\"");
}

// Runs of "a" of the given length, each ended by an "x", up to about total bytes.
std::string Runs(size_t length, size_t total) {
    std::string text;
    text.reserve(total + length + 1);
    while (text.size() < total) {
        text.append(length, 'a');
        text += 'x';
    }
    return text;
}

// A long subject is searched a few thousand starts at a time; none of that shows in the matches.
TEST(RegexObject, LongSubjectsMatchAsAWhole) {
    // Each CR LF has its CR where a run of starts might end.
    std::string crLf(70'000, 'x');
    for (size_t bit = 6; bit <= 16; ++bit) {
        crLf[(size_t{1} << bit) - 1] = '\r';
        crLf[size_t{1} << bit] = '\n';
    }
    const std::vector<MatchCase> cases = {
        // The first alternative backtracks for long at one start, then the second matches.
        {"costly start after many cheap ones",
         R"((a+)+!|a+\?)",
         std::string(5'000, 'y') + std::string(16, 'a') + "?",
         {},
         {{std::string(16, 'a') + "?", 5'000}}},
        {"match running on past its first starts",
         R"(\d+)",
         std::string(4'090, 'x') + std::string(20, '7'),
         {},
         {{std::string(20, '7'), 4'090}}},
        {"no line start between CR and LF", "^(?!x)", crLf, {}, {}},
        {"no start between CR and LF", "(?<!x)(?!x)", crLf, {}, {}},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        RegexObject regex;
        ASSERT_TRUE(regex.Execute(c.pattern, c.subject, c.flags.caseSensitive, c.flags.multiline,
                                  c.flags.global));
        EXPECT_EQ(AllMatches(regex), c.expected);
    }
}

// A pattern that would take too long or too much memory on a subject fails instead.
TEST(RegexObject, EngineLimitsFailTheExecute) {
    struct Case {
        const char* name;
        std::string pattern;
        std::string subject;
    };
    const std::vector<Case> cases = {
        {"runaway backtracking", "(a+)+$", std::string(40, 'a') + "!"},
        // Every repetition of the group leaves a backtracking point: far past the memory limit.
        {"backtracking memory", "(a|b)*$", std::string(4'000'000, 'a')},
        // The group's run is retried from every start: quadratic unless the run is refused.
        {"group retried from every start", "(?:a|b)*c", std::string(520'000, 'a')},
        {"group retried on a shorter subject", "(?:a|b)*(?:c|d)", std::string(20'000, 'a')},
        // One match per character: more than is kept.
        {"too many matches", ".", std::string(2'000'000, 'a')},
        // Runs shorter than the group's bound, each retried from every one of its starts: each
        // start stays within the limits, the whole search would take many seconds before it
        // found the "c" at the end.
        {"group retried over many runs", "(?:a|b)*c", Runs(8'000, 1'000'000) + "c"},
        {"group retried over many short runs", "(?:a|b)*c", Runs(2'000, 4'000'000) + "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegexObject regex;
        EXPECT_FALSE(regex.Execute(c.pattern, c.subject));
        EXPECT_EQ(regex.MatchCount(), 0);
    }
}

// Under a tight limit on the address space the subject's conversion runs out of memory. Nothing
// in the subject matches, so only the lack of memory can fail the Execute.
TEST(RegexObject, OutOfMemoryFailsTheExecute) {
    if (!testing_support::kCanLimitAddressSpace) {
        GTEST_SKIP() << "the sanitizers' runtime cannot run under a limit on the address space";
    }
    const std::string subject(4u << 20, 'b');
    const auto body = [&] {
        RegexObject regex;
        if (regex.Execute("a", subject)) {
            return 2;
        }
        if (regex.MatchCount() != 0) {
            return 3;
        }
        return regex.Execute("b", "abc") && regex.MatchCount() == 1 ? 0 : 4;
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(testing_support::ExitUnderAddressSpaceLimit(24u << 20, body),
                testing::ExitedWithCode(0), "")
        << "exit code 2: succeeded, 3: matches kept, 4: unusable after, 100: threw";
}

TEST(RegexObject, Replace) {
    struct Case {
        const char* name;
        std::string pattern;
        std::string subject;
        bool global;
        std::string replacement;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"groups swapped", R"((\w+)@(\w+))", "me@host, you@there", true, "$2 at $1",
         "host at me, there at you"},
        {"first only", "o", "foo", false, "0", "f0o"},
        {"whole match and dollar", R"(\d)", "a1b2", true, "[$&$$]", "a[1$]b[2$]"},
        {"before and after", "b", "abc", true, "<$`|$'>", "a<a|c>c"},
        {"missing group written literally", "(a)", "a", true, "$2$0$", "$2$0$"},
        {"two-digit group falls back to one", "(a)", "a", true, "$10", "a0"},
        {"group that did not take part is empty", "(x)?a", "a", true, "[$1]", "[]"},
        {"empty matches insert", "", "ab", true, "-", "-a-b-"},
        {"double-byte kept", "\xD6\xD0",
         "\xD6\xD0"
         "a\xD6\xD0",
         true, "x", "xax"},
        {"stray bytes survive", "b",
         "a\xFF"
         "b",
         true, "\xCE\xC4", "a\xFF\xCE\xC4"},
        {"no match", "z", "abc", true, "x", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegexObject regex;
        ASSERT_TRUE(regex.Execute(c.pattern, c.subject, false, true, c.global));
        EXPECT_EQ(regex.Replace(c.replacement), c.expected);
    }
}

TEST(RegexObject, CloneKeepsItsMatches) {
    RegexObject regex;
    ASSERT_TRUE(regex.Execute(R"(\d)", "a1b2"));
    const RegexObject clone = regex.Clone();
    ASSERT_TRUE(regex.Execute("z", "xyz"));
    EXPECT_EQ(clone.MatchCount(), 2);
    EXPECT_EQ(clone.MatchText(2), "2");
    EXPECT_EQ(clone.Pattern(), R"(\d)");
    EXPECT_EQ(clone.Replace("#"), "a#b#");
    EXPECT_EQ(regex.MatchText(1), "z");
}

}  // namespace
}  // namespace varnock::datautil

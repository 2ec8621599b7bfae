/*
 * Table-driven tests for the byte-level text helpers used on HTTP headers and cookies. The cases
 * check that a GBK pair is treated as one character, so a separator hidden in its second byte
 * never matches. They also check that non-GBK wire bytes (Latin-1, UTF-8) placed before CR, LF,
 * ';', '=', '&' or a blank do not swallow that byte. Every table runs each row under SCOPED_TRACE
 * with its name, so a failure names the row that broke.
 */
#include "http/TextHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnock::http {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Pieces = std::vector<std::string>;

// GBK characters whose second byte looks like ASCII: 0x81 0x7C ends in '|', 0x81 0x5C in '\',
// 0x81 0x41 in 'A', 0x81 0x61 in 'a'. 中 is D6 D0, the ideographic space A1 A1, "#引号" is
// 23 D2 FD BA C5. A GB18030 four-byte character: 94 39 FC 36.
// Wire text is not always GBK: E9 is a Latin-1 "é" whose next byte is no trail byte when it is a
// CR, LF, ";", "=", "&", a blank or a digit outside a four-byte character.
constexpr const char* kPipeTrail = "\x81|";
// The TextBetween cases show this marker matching a double quote in the text, so markers that
// contain quotes need no escaping.
constexpr const char* kQuoteMarker = "#\xD2\xFD\xBA\xC5";

// One row for FindText: from is a byte offset into text, and expected is the byte offset of the
// match, or npos when there is none.
struct FindCase {
    const char* name;
    std::string text;
    std::string needle;
    size_t from;
    bool ignoreCase;
    size_t expected;
};

TEST(TextHelpers, FindTextNeverStartsOnASecondByte) {
    constexpr size_t npos = std::string::npos;
    // Worked rows: in 81 7C 'x' '|' the first '|' is the pair's second byte, so the match is at 3.
    // Starting at 1 lands inside that pair, and the search resumes at the next character, byte 2.
    // In 94 39 FC 36 '9' the 0x39 inside the four-byte character is skipped, so '9' is found at 4.
    const std::vector<FindCase> cases = {
        {"plain", "a:b", ":", 0, false, 1},
        {"from skips earlier", "a:b:", ":", 2, false, 3},
        {"absent", "abc", ":", 0, false, npos},
        {"empty needle", "abc", "", 0, false, npos},
        {"from past end", "abc", "a", 9, false, npos},
        {"trail byte is not a match", std::string(kPipeTrail) + "x|", "|", 0, false, 3},
        {"only a trail byte", kPipeTrail, "|", 0, false, npos},
        {"from inside a pair moves on", std::string(kPipeTrail) + "|", "|", 1, false, 2},
        {"case counts by default", "xAy", "a", 0, false, npos},
        {"ascii case ignored", "xAy", "a", 0, true, 1},
        {"trail byte never folded", "\x81\x41", "\x81\x61", 0, true, npos},
        {"pair compared exactly", "x\x81\x61", "\x81\x61", 0, true, 1},
        {"four-byte walks as two pairs",
         "\x94\x39\xFC\x36"
         "9",
         "9", 0, false, 4},
        {"lone lead byte at end", "ab\xD6", "\xD6", 0, false, 2},
        {"lead byte does not take CR", "caf\xE9\r\nx", "\r\n", 0, false, 4},
        {"lead byte does not take a semicolon", "caf\xE9;x", ";", 0, false, 4},
        {"lead byte does not take 0x7F", "\x81\x7F", "\x7F", 0, false, 1},
        {"digit outside a four-byte character",
         "\x81"
         "9;",
         "9", 0, false, 1},
        {"0x80 is no lead byte", "\x80|", "|", 0, false, 1},
        {"0xFF is no lead byte", "\xFF|", "|", 0, false, 1},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindText(c.text, c.needle, c.from, c.ignoreCase), c.expected);
    }
}

// One row shape for helpers that take text and at most one string argument; tests of one-argument
// helpers leave separator empty.
struct CutCase {
    const char* name;
    std::string text;
    std::string separator;
    std::string expected;
};

TEST(TextHelpers, TextBefore) {
    // TextBefore cuts at the first occurrence, and an absent separator yields empty text rather
    // than the whole input.
    const std::vector<CutCase> cases = {
        {"duration minutes", "4:05", ":", "4"},
        {"first occurrence", "a:b:c", ":", "a"},
        {"absent", "abc", ":", ""},
        {"at start", ":x", ":", ""},
        {"multi-byte separator", "Set-Cookie: a=1", ": ", "Set-Cookie"},
        {"trail byte skipped", std::string(kPipeTrail) + "x|y", "|", std::string(kPipeTrail) + "x"},
        {"empty text", "", ":", ""},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TextBefore(c.text, c.separator), c.expected);
    }
    // The fourth argument ignores ASCII case, so "a" matches the 'A' at byte 0 and nothing
    // precedes it.
    EXPECT_EQ(TextBefore("A=1", "a", 0, true), "");
    EXPECT_EQ(TextBefore("xA=1", "a", 0, true), "x");
    // The third argument is a start offset: from byte 2 the ':' at byte 3 is the first found,
    // leaving "a:b".
    EXPECT_EQ(TextBefore("a:b:c", ":", 2), "a:b");
}

TEST(TextHelpers, TextAfter) {
    // TextAfter takes the last occurrence that still leaves a byte after it. In "xaaay" the "aa"
    // at bytes 1 and 2 overlap, and the one at 2 ends at 4, giving "y".
    const std::vector<CutCase> cases = {
        {"duration seconds", "4:05", ":", "05"},
        {"last occurrence", "a:b:c", ":", "c"},
        {"separator ending the text does not count", "a:b:", ":", "b:"},
        {"only a final separator", "ab:", ":", ""},
        {"absent", "abc", ":", ""},
        {"empty text", "", ":", ""},
        {"overlapping occurrences", "xaaay", "aa", "y"},
        {"multi-byte separator ending the text", "x<>y<>", "<>", "y<>"},
        {"trail byte skipped", "x|" + std::string(kPipeTrail) + "y", "|",
         std::string(kPipeTrail) + "y"},
        {"after a double-byte character", "\xD6\xD0=\xD6\xD0", "=", "\xD6\xD0"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TextAfter(c.text, c.separator), c.expected);
    }
    // An explicit start: only occurrences ending at or before it count.
    EXPECT_EQ(TextAfter("a:b:c", ":", 3), "b:c");
    // With start 4 the ':' at byte 3 ends exactly at 4 and counts, giving "c".
    EXPECT_EQ(TextAfter("a:b:c", ":", 4), "c");
    // nullopt sets no limit; ignoring case, 'A' at 1 and 'a' at 3 both match, and the last one
    // leaves "z".
    EXPECT_EQ(TextAfter("xAyaz", "a", std::nullopt, true), "z");
}

TEST(TextHelpers, TextBetween) {
    struct Case {
        const char* name;
        std::string text;
        std::string open;
        std::string close;
        std::string expected;
    };
    // The close marker is searched only after the open marker ends, so a ']' before the '[' is
    // ignored. A missing marker on either side, or an empty open marker, yields empty text.
    const std::vector<Case> cases = {
        {"brackets", "x[12]y", "[", "]", "12"},
        {"no end marker", "x[12", "[", "]", ""},
        {"no start marker", "x12]y", "[", "]", ""},
        {"end searched after start", "]x[12]y", "[", "]", "12"},
        {"adjacent markers", "x[]y", "[", "]", ""},
        {"quote placeholder", R"({"cid":123,"page":1})",
         std::string(kQuoteMarker) + "cid" + kQuoteMarker + ":", ",", "123"},
        {"placeholder in end marker", R"(a="v" b)", "=" + std::string(kQuoteMarker), kQuoteMarker,
         "v"},
        {"end marker as trail byte skipped", "[" + std::string("\x81]") + "x]", "[", "]", "\x81]x"},
        {"empty start marker", "x[1]", "", "]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TextBetween(c.text, c.open, c.close), c.expected);
    }
    // From offset 1 the first '[' is at byte 3, so the second bracket's content "2" comes back.
    EXPECT_EQ(TextBetween("[1][2]", "[", "]", 1), "2");
    // With case ignored, both markers match letters of either case.
    EXPECT_EQ(TextBetween("<A>x</a>", "<a>", "</A>", 0, true), "x");
}

TEST(TextHelpers, TrimText) {
    // Only ASCII blanks and the double-byte A1 A1 space are trimmed, from both ends; tabs, CR and
    // LF stay. A blank right after a lead byte is no trail byte, so it is still trimmed.
    const std::vector<CutCase> cases = {
        {"spaces", "  a b  ", "", "a b"},
        {"ideographic spaces",
         "\xA1\xA1"
         "a\xA1\xA1",
         "", "a"},
        {"mixed", " \xA1\xA1 a \xA1\xA1 ", "", "a"},
        {"tabs and line breaks stay", "\ta\r\n", "", "\ta\r\n"},
        {"only spaces", "  \xA1\xA1", "", ""},
        // B0 A1 is one character, so the A1 A1 bytes after B0 are not an ideographic space.
        {"A1 A1 straddling characters", "x\xB0\xA1\xA1", "", "x\xB0\xA1\xA1"},
        {"lead byte does not take a space", "x\xD6 ", "", "x\xD6"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrimText(c.text), c.expected);
    }
}

TEST(TextHelpers, SplitText) {
    struct Case {
        const char* name;
        std::string text;
        std::string separator;
        Pieces expected;
    };
    // A trailing separator adds no empty piece, but leading and adjacent separators do, so "&"
    // alone gives one empty piece. Empty text gives no pieces, and an empty separator returns the
    // text whole.
    const std::vector<Case> cases = {
        {"plain", "a; b", "; ", {"a", "b"}},
        {"adjacent separators", "a&&b", "&", {"a", "", "b"}},
        {"leading separator", "&a", "&", {"", "a"}},
        {"trailing separator", "a&", "&", {"a"}},
        {"only a separator", "&", "&", {""}},
        {"empty text", "", "&", {}},
        {"no separator", "abc", "&", {"abc"}},
        {"trail byte is not a separator",
         "a|" + std::string(kPipeTrail) + "|b",
         "|",
         {"a", kPipeTrail, "b"}},
        {"empty separator", "abc", "", {"abc"}},
        {"latin-1 byte before a line break", "a=caf\xE9\r\nX: y", "\r\n", {"a=caf\xE9", "X: y"}},
        {"lead byte before an ampersand", "a=\xE9&b", "&", {"a=\xE9", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitText(c.text, c.separator), c.expected);
    }
}

TEST(TextHelpers, RemoveAll) {
    // The third argument ignores case; without it "set-cookie:" misses "Set-Cookie:".
    EXPECT_EQ(RemoveAll("Set-Cookie: a=1", "set-cookie:", true), " a=1");
    EXPECT_EQ(RemoveAll("Set-Cookie: a=1", "set-cookie:"), "Set-Cookie: a=1");
    // Every standalone '|' is removed, but the one inside the 81 7C pair survives.
    EXPECT_EQ(RemoveAll("a|b" + std::string(kPipeTrail) + "|", "|"),
              "ab" + std::string(kPipeTrail));
    EXPECT_EQ(RemoveAll("abc", ""), "abc");
}

TEST(TextHelpers, CapitalizeFirst) {
    // Only an ASCII lowercase first byte is raised; later bytes, digits and double-byte characters
    // are left as they are.
    const std::vector<CutCase> cases = {
        {"lower", "accept", "", "Accept"},
        {"already upper", "Accept", "", "Accept"},
        {"rest keeps case", "cONTENT", "", "CONTENT"},
        {"digit", "1a", "", "1a"},
        {"empty", "", "", ""},
        {"double-byte", "\xD6\xD0", "", "\xD6\xD0"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CapitalizeFirst(c.text), c.expected);
    }
}

TEST(TextHelpers, NormalizeHeaderNames) {
    // Lines are split on CRLF. Up to the first colon, the first letter and every letter after a
    // hyphen are upper-cased, while the rest keep their case. Empty and colonless lines are
    // dropped, and the survivors are joined by CRLF with none at the end.
    const std::vector<CutCase> cases = {
        {"drops empty and colonless lines", "accept: */*\r\nuser-agent: x\r\n\r\nno colon here", "",
         "Accept: */*\r\nUser-Agent: x"},
        {"no colon at all", "abc\r\ndef", "", ""},
        {"empty", "", "", ""},
        {"later letters keep their case", "cONTENT-type: a", "", "CONTENT-Type: a"},
        {"value untouched, first colon splits", "referer: http://h/x-y", "",
         "Referer: http://h/x-y"},
        {"hyphens stay where they were", "-x--y-: 1", "", "-X--Y-: 1"},
        {"trailing line break", "a: 1\r\n", "", "A: 1"},
        {"empty name kept", ": 1", "", ": 1"},
        {"latin-1 byte before the colon", "x-caf\xE9: 1\r\nuser-agent: y", "",
         "X-Caf\xE9: 1\r\nUser-Agent: y"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NormalizeHeaderNames(c.text), c.expected);
    }
}

TEST(TextHelpers, CollectResponseCookies) {
    // Only lines that start exactly with "Set-Cookie: " count. Each value is cut at its first ';',
    // trimmed, and skipped when empty; the pairs are joined by "; ". Since attributes are cut away
    // first, a CR among them does not drop the pair.
    const std::vector<CutCase> cases = {
        {"two cookies, attributes dropped",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nContent-Type: text/html\r\n"
         "Set-Cookie: b=2\r\n\r\n",
         "", "a=1; b=2"},
        {"no set-cookie lines", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "", ""},
        {"other letter case not collected", "set-cookie: a=1\r\nSET-COOKIE: b=2", "", ""},
        {"name without the blank not collected", "Set-Cookie:a=1", "", ""},
        {"empty cookies skipped", "Set-Cookie: \r\nSet-Cookie:  ; path=/\r\nSet-Cookie: a=1", "",
         "a=1"},
        {"ideographic space trimmed", "Set-Cookie: \xA1\xA1z=\xD6\xD0", "", "z=\xD6\xD0"},
        {"empty text", "", "", ""},
        // Values from the wire that are not GBK must not swallow the line break or the ";".
        {"latin-1 byte before the line break",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=caf\xE9\r\nContent-Type: text/html\r\n"
         "Set-Cookie: b=2\r\n\r\n",
         "", "a=caf\xE9; b=2"},
        {"latin-1 byte before the attributes", "Set-Cookie: a=caf\xE9; path=/\r\nSet-Cookie: b=2",
         "", "a=caf\xE9; b=2"},
        {"utf-8 value before the line break", "Set-Cookie: n=\xE4\xB8\xAD\r\nSet-Cookie: b=2", "",
         "n=\xE4\xB8\xAD; b=2"},
        // A pair that cannot go back on one Cookie line is dropped whole; the others stay.
        {"lone CR in the value", "Set-Cookie: a=1\rInjected: 1\r\nSet-Cookie: b=2", "", "b=2"},
        {"lone LF before the attributes", "Set-Cookie: a=1\nInjected: 1; Path=/\r\nSet-Cookie: b=2",
         "", "b=2"},
        {"lone CR in the name", "Set-Cookie: b=2\r\nSet-Cookie: x\ry=1; Path=/", "", "b=2"},
        {"NUL in the value", "Set-Cookie: a=1" + std::string(1, '\0') + "\r\nSet-Cookie: b=2", "",
         "b=2"},
        {"CR only among the attributes", "Set-Cookie: a=1; Path=/\rX\r\nSet-Cookie: b=2", "",
         "a=1; b=2"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CollectResponseCookies(c.text), c.expected);
    }
}

TEST(TextHelpers, MergeCookies) {
    struct Case {
        const char* name;
        std::string sent;
        std::string fresh;
        std::string expected;
        std::string freshAfter;
    };
    // First row: fresh b=3 leads, c=deleted vanishes, and sent b=2 loses to b=3 by name while a=1
    // is kept, giving "b=3; a=1". Of two sent pairs with one name, the first wins.
    const std::vector<Case> cases = {
        {"fresh first, deleted vanish", "a=1; b=2", "b=3; c=deleted", "b=3; a=1", "b=3; c=deleted"},
        {"trailing semicolon", "a=1;", "", "a=1", ""},
        {"exact repeats vanish", "", "x=1; x=1", "x=1", "x=1; x=1"},
        {"first of two sent with one name", "a=1; a=2", "", "a=1", ""},
        {"fresh trimmed, trailing semicolon", "a=1", " a=9;", "a=9", "a=9; "},
        {"everything deleted", "a=deleted", "", "", ""},
        {"both empty", "", "", "", ""},
        {"name without value", "flag; a=1", "a=2", "a=2; flag", "a=2"},
        {"latin-1 byte before the separator", "a=caf\xE9; b=2", "b=3", "b=3; a=caf\xE9", "b=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // MergeCookies changes both arguments in place, so each row works on copies of its inputs.
        std::string sent = c.sent;
        std::string fresh = c.fresh;
        EXPECT_EQ(MergeCookies(sent, fresh), c.expected);
        // The returned string and the rewritten sent are the same merged list.
        EXPECT_EQ(sent, c.expected);
        // fresh is changed as well: " a=9;" comes back as "a=9; ".
        EXPECT_EQ(fresh, c.freshAfter);
    }
}

TEST(TextHelpers, CookieNames) {
    // CookieName trims and keeps what precedes the first '='; with no '=' the whole trimmed text
    // is the name.
    const std::vector<CutCase> cases = {
        {"plain", "a=1", "", "a"},
        {"trimmed", " a =1", "", "a"},
        {"no equals", " flag ", "", "flag"},
        {"first equals", "a=b=c", "", "a"},
        {"empty name", "=x", "", ""},
        {"latin-1 byte before equals", "caf\xE9=1", "", "caf\xE9"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CookieName(c.text), c.expected);
    }
    const Pieces pieces = {"a=1", " B =2"};
    // Names are compared after trimming but case-sensitively, so " B =2" matches "B" and not "b".
    EXPECT_TRUE(CookieListHasName(pieces, "B"));
    EXPECT_FALSE(CookieListHasName(pieces, "b"));
    EXPECT_FALSE(CookieListHasName({}, ""));
}

TEST(TextHelpers, RemoveDuplicatesAndFindInList) {
    // In list mode each separator-delimited piece is kept once, in first-seen order, and the
    // pieces are joined by the same separator.
    EXPECT_EQ(RemoveDuplicates("p; q; p", "; ", true), "p; q");
    EXPECT_EQ(RemoveDuplicates("p; p", "; ", true), "p");
    EXPECT_EQ(RemoveDuplicates("", "; ", true), "");
    EXPECT_EQ(RemoveDuplicates("aXbXa", "X", true), "aXb");
    // Character mode: each character once, joined by the separator.
    EXPECT_EQ(RemoveDuplicates("abca", ",", false), "a,b,c");
    // A double-byte pair counts as one character, and an empty separator joins with nothing
    // between.
    EXPECT_EQ(RemoveDuplicates("\xD6\xD0x\xD6\xD0", "", false), "\xD6\xD0x");

    const Pieces list = {"a", "b", "a"};
    // FindInList gives the 1-based index of the first exact match, or -1: "a" sits at positions 1
    // and 3, so it returns 1.
    EXPECT_EQ(FindInList(list, "a"), 1);
    EXPECT_EQ(FindInList(list, "b"), 2);
    EXPECT_EQ(FindInList(list, "A"), -1);
    EXPECT_EQ(FindInList({}, ""), -1);
}

TEST(TextHelpers, SplitCharacters) {
    // CRLF stays one piece, a lead byte with a valid trail forms a pair, and a four-byte GB18030
    // sequence stays whole; a lone CR or LF stands alone.
    EXPECT_THAT(SplitCharacters("a\xD6\xD0"
                                "b"),
                ElementsAre("a", "\xD6\xD0", "b"));
    EXPECT_THAT(SplitCharacters("a\r\nb\r"), ElementsAre("a", "\r\n", "b", "\r"));
    EXPECT_THAT(SplitCharacters("\n\r"), ElementsAre("\n", "\r"));
    // 0x80 is a byte of its own here; the last byte always stands alone.
    EXPECT_THAT(SplitCharacters("\x80"
                                "a\xD6"),
                ElementsAre("\x80", "a", "\xD6"));
    EXPECT_THAT(SplitCharacters("\x94\x39\xFC\x36"), ElementsAre("\x94\x39\xFC\x36"));
    // E9 does not take the CR, so the CRLF after it stays together.
    EXPECT_THAT(SplitCharacters("\xE9\r\n"), ElementsAre("\xE9", "\r\n"));
    EXPECT_THAT(SplitCharacters(""), IsEmpty());
}

}  // namespace
}  // namespace varnock::http

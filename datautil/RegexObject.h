#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace varnock::datautil {

// Runs one regular expression over one subject and gives access to the matches and their groups.
// Patterns use the usual ECMAScript-like syntax; "." never matches a line break, and \w, \d and \s
// are ASCII classes. Subject, pattern and results are program text (GB18030); matching happens on
// UTF-8 internally, so a match never splits a double-byte character. Indexes are 1-based.
//
// An object is used by one thread. Clone shares the matches, which are never changed after
// Execute made them, so a clone stays valid when either object runs Execute again.
class RegexObject {
public:
    RegexObject();
    ~RegexObject();
    RegexObject(const RegexObject&) = default;
    RegexObject& operator=(const RegexObject&) = default;
    RegexObject(RegexObject&&) noexcept = default;
    RegexObject& operator=(RegexObject&&) noexcept = default;

    RegexObject Clone() const;
    // Compiles pattern and collects the matches in subject: all non-overlapping ones when global
    // is true, else the first. With quoteMarker, every "#引号" in the pattern stands for a double
    // quote. False when the pattern is invalid, when matching hit the engine's limits (a
    // repeated group runs for some ten thousand repetitions at most), when the search has taken
    // about a second of the thread's time, when there are more than about a million matches and
    // groups to keep, or when memory runs out; no match at all is still true.
    bool Execute(std::string_view pattern, std::string_view subject, bool caseSensitive = false,
                 bool multiline = true, bool global = true, bool quoteMarker = false);
    // Holds the slot that the component's operation table keeps free; does nothing.
    void NoOperation() const {}
    // The pattern of the last Execute as compiled (quote markers replaced); "" before it.
    std::string Pattern() const;
    // The subject of the last successful Execute with its matches replaced. In replacement, $1 to
    // $99 stand for a group, $& for the match, $` and $' for the text before and after it, $$
    // for "$". "" when there is no such Execute.
    std::string Replace(std::string_view replacement) const;
    int MatchCount() const;
    // The text of a match; "" when there is none. position, when given, receives the byte offset
    // of the match in the subject, or -2 when there is no such match.
    std::string MatchText(int index, std::ptrdiff_t* position = nullptr) const;
    // The text of a capture group of a match; "" when either does not exist or the group did not
    // take part. position as for MatchText, -2 also for a group that did not take part.
    std::string SubMatchText(int matchIndex, int groupIndex,
                             std::ptrdiff_t* position = nullptr) const;
    // The number of capture groups of the first match; 0 when there is no match.
    int SubMatchCount() const;

private:
    struct MatchSet;

    bool Run(std::string_view pattern, std::string_view subject, bool caseSensitive, bool multiline,
             bool global, bool quoteMarker);
    // Group 0 is the match itself.
    std::string GroupText(int matchIndex, int groupIndex, std::ptrdiff_t* position) const;

    std::shared_ptr<const MatchSet> m_matches;
    std::string m_subject;
    std::string m_pattern;
};

}  // namespace varnock::datautil

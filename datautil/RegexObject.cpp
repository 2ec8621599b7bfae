#include "datautil/RegexObject.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <iconv.h>
#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "datautil/Encoding.h"
#include "datautil/Gb18030.h"

namespace varnock::datautil {

namespace {

// "#引号" in GBK: how callers write a double quote inside a pattern literal.
constexpr std::string_view kQuoteMarker = "#\xD2\xFD\xBA\xC5";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD
// Enough for the program's patterns on a page start; stops runaway backtracking on odd input.
// Both engines count it afresh at every start position, so on its own it does not bound a whole
// search: a call that may try many starts gets a share of it per start (see below).
constexpr uint32_t kMatchLimit = 5'000'000;
// A search tries at most 1 << kMaxWindowShift start positions (bytes) per call and gives each
// start kMatchLimit divided by that window, so one call costs no more than one start could before;
// a start that needs more is tried again in a smaller window, down to one start with the whole
// limit. Between calls the search looks at its clock.
constexpr int kMaxWindowShift = 12;
// A search that has taken this much of its thread's time fails: many starts that each stay
// within the limits can still add up to minutes (a repeated group over runs of a few thousand
// characters retries every run from each of its starts).
constexpr int64_t kSearchTimeNs = 1'000'000'000;
// Backtracking memory grows with the subject for patterns such as "(a|b)*$"; a page start needs
// a tiny fraction of this. The interpreter counts it as heap; compiled code has its own stack.
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
// A repeated group takes a frame per repetition, and a pattern such as "(?:a|b)*c" retries the
// whole run from every start position: on a long run the search is quadratic (25 s on 520 KB),
// and compiled code stops looking ahead for the "c" past 500 KB. Room for about ten thousand
// repetitions makes such a search fail at its first start instead; the program's patterns
// repeat single characters, which take no frames.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 256 * 1024;
// The same bound for the interpreter, which runs when compiled code is not available.
constexpr uint32_t kDepthLimit = 10'000;
// Kept spans (a match and each of its groups, 16 bytes apiece): a global search for "." keeps
// one per character, which on a long subject is more memory than the subject many times over.
// More matches than this make Execute fail.
constexpr size_t kMaxSpans = size_t{1} << 20;

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct CompileContextFree {
    void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct JitStackFree {
    void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};
struct IconvClose {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

using Code = std::unique_ptr<pcre2_code, CodeFree>;
using CompileContext = std::unique_ptr<pcre2_compile_context, CompileContextFree>;
using MatchContext = std::unique_ptr<pcre2_match_context, MatchContextFree>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;
using JitStack = std::unique_ptr<pcre2_jit_stack, JitStackFree>;
using Iconv = std::unique_ptr<void, IconvClose>;

unsigned char Byte(std::string_view text, size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// Replaces the quote marker, never starting a match on the second byte of a double-byte
// character.
std::string ReplaceQuoteMarkers(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    size_t i = 0;
    while (i < pattern.size()) {
        if (pattern.substr(i).starts_with(kQuoteMarker)) {
            out += '"';
            i += kQuoteMarker.size();
            continue;
        }
        const size_t length = Gb18030CharLength(pattern, i);
        out.append(pattern.substr(i, length));
        i += length;
    }
    return out;
}

size_t Utf8Length(std::string_view utf8, size_t i) {
    const unsigned char lead = Byte(utf8, i);
    const size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(length, utf8.size() - i);
}

int64_t ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The end of a search's time. The coarse clock costs a few nanoseconds and is read after every
// call; the thread's own CPU time, a system call, only when the coarse clock says the time may be
// up, so that a search on a busy machine is not cut short for the time it spent waiting.
class SearchDeadline {
public:
    SearchDeadline()
        : m_cpuStart(ClockNs(CLOCK_THREAD_CPUTIME_ID)),
          m_nextLook(ClockNs(CLOCK_MONOTONIC_COARSE) + kSearchTimeNs) {}

    bool Passed() {
        if (ClockNs(CLOCK_MONOTONIC_COARSE) < m_nextLook) {
            return false;
        }
        const int64_t used = ClockNs(CLOCK_THREAD_CPUTIME_ID) - m_cpuStart;
        if (used >= kSearchTimeNs) {
            return true;
        }
        m_nextLook = ClockNs(CLOCK_MONOTONIC_COARSE) + (kSearchTimeNs - used);
        return false;
    }

private:
    int64_t m_cpuStart;
    int64_t m_nextLook;
};

// The subject in UTF-8 with, for every UTF-8 offset, the offset of the program-text character it
// came from, so that match positions and texts are taken from the program text itself.
struct Utf8Subject {
    std::string utf8;
    std::vector<size_t> programOffset;
};

std::optional<Utf8Subject> ConvertSubject(std::string_view text) {
    iconv_t cd = iconv_open("UTF-8", IconvCharsetName("GBK").c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    const Iconv handle(cd);
    Utf8Subject result;
    result.utf8.reserve(text.size() + text.size() / 2);
    result.programOffset.reserve(text.size() + text.size() / 2 + 1);
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = Gb18030CharLength(text, i);
        if (Byte(text, i) < 0x80) {
            result.utf8 += text[i];
        } else {
            // One character at a time keeps the offsets exact; an undecodable one becomes U+FFFD.
            char buffer[16];
            char* in = const_cast<char*>(text.data() + i);
            size_t inLeft = length;
            char* out = buffer;
            size_t outLeft = sizeof buffer;
            const size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
            if (rc == static_cast<size_t>(-1) || inLeft != 0) {
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                result.utf8 += kReplacementUtf8;
            } else {
                result.utf8.append(buffer, sizeof buffer - outLeft);
            }
        }
        result.programOffset.resize(result.utf8.size(), i);
        i += length;
    }
    result.programOffset.push_back(text.size());
    return result;
}

}  // namespace

// One Execute's matches: groupCount + 1 spans per match (the match itself first), as byte
// offsets into the program-text subject.
struct RegexObject::MatchSet {
    struct Span {
        size_t begin = std::string::npos;
        size_t end = std::string::npos;
        bool TookPart() const { return begin != std::string::npos; }
    };
    size_t groupCount = 0;
    std::vector<Span> spans;

    size_t Count() const { return spans.size() / (groupCount + 1); }
    const Span& At(size_t match, size_t group) const {
        return spans[match * (groupCount + 1) + group];
    }
};

RegexObject::RegexObject() = default;
RegexObject::~RegexObject() = default;

RegexObject RegexObject::Clone() const {
    return *this;
}

bool RegexObject::Execute(std::string_view pattern, std::string_view subject, bool caseSensitive,
                          bool multiline, bool global, bool quoteMarker) {
    m_matches.reset();
    // Out of memory is one more limit the search hit: no matches, and false.
    try {
        return Run(pattern, subject, caseSensitive, multiline, global, quoteMarker);
    } catch (const std::bad_alloc&) {
        m_matches.reset();
        return false;
    }
}

bool RegexObject::Run(std::string_view pattern, std::string_view subject, bool caseSensitive,
                      bool multiline, bool global, bool quoteMarker) {
    m_pattern = quoteMarker ? ReplaceQuoteMarkers(pattern) : std::string(pattern);
    m_subject = std::string(subject);

    CompileContext compileContext(pcre2_compile_context_create(nullptr));
    if (!compileContext) {
        return false;
    }
    // CR, LF and CR LF end lines, as line terminators do in the component's syntax.
    pcre2_set_newline(compileContext.get(), PCRE2_NEWLINE_ANYCRLF);
    // The options that make PCRE2 read patterns the ECMAScript way; \C is refused because it
    // could end a match inside a UTF-8 sequence.
    uint32_t options = PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS |
                       PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C |
                       PCRE2_USE_OFFSET_LIMIT;
    if (!caseSensitive) {
        options |= PCRE2_CASELESS;
    }
    if (multiline) {
        options |= PCRE2_MULTILINE;
    }
    const std::string utf8Pattern = Utf8FromText(m_pattern);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(utf8Pattern.data()), utf8Pattern.size(),
                            options, &errorCode, &errorOffset, compileContext.get()));
    if (!code) {
        return false;
    }
    std::optional<Utf8Subject> converted = ConvertSubject(m_subject);
    MatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    MatchContext matchContext(pcre2_match_context_create(nullptr));
    if (!converted || !data || !matchContext) {
        return false;
    }
    pcre2_set_heap_limit(matchContext.get(), kHeapLimitKiB);
    pcre2_set_depth_limit(matchContext.get(), kDepthLimit);
    // Compiled matching finds a caseless first letter in one pass; the interpreter looks for
    // each case to the subject's end on every search, which makes a global Execute quadratic
    // when one case is missing. Without compiled code (no executable memory) it still works.
    JitStack jitStack;
    if (pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) == 0) {
        jitStack.reset(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
        if (!jitStack) {
            return false;
        }
        pcre2_jit_stack_assign(matchContext.get(), nullptr, jitStack.get());
    }

    uint32_t groupCount = 0;
    pcre2_pattern_info(code.get(), PCRE2_INFO_CAPTURECOUNT, &groupCount);
    auto matches = std::make_shared<MatchSet>();
    matches->groupCount = groupCount;

    // The engine never starts a match on the LF of a CR LF unless the pattern names CR or LF;
    // a window that ends on the CR must not start the next one there either.
    uint32_t newline = 0;
    uint32_t namesCrOrLf = 0;
    pcre2_pattern_info(code.get(), PCRE2_INFO_NEWLINE, &newline);
    pcre2_pattern_info(code.get(), PCRE2_INFO_HASCRORLF, &namesCrOrLf);
    const bool skipLfAfterCr =
        namesCrOrLf == 0 && (newline == PCRE2_NEWLINE_ANYCRLF || newline == PCRE2_NEWLINE_ANY ||
                             newline == PCRE2_NEWLINE_CRLF);

    const std::string& utf8 = converted->utf8;
    const std::vector<size_t>& programOffset = converted->programOffset;
    SearchDeadline deadline;
    uint64_t workSinceLook = 0;
    // The window is 1 << windowShift starts; a shift keeps divisions out of the loop.
    int windowShift = kMaxWindowShift;
    size_t start = 0;
    // The first search checks the whole subject's UTF-8; checking it again for every match
    // would make a global Execute quadratic. Later starts are always character boundaries.
    uint32_t matchOptions = 0;
    while (start <= utf8.size()) {
        const size_t window = size_t{1} << windowShift;
        const uint32_t perStartLimit = kMatchLimit >> windowShift;
        size_t lastStart = start + window - 1;
        // Compiled code does start on such an LF when it is the last start allowed.
        if (skipLfAfterCr && lastStart > start && lastStart < utf8.size() &&
            utf8[lastStart] == '\n' && utf8[lastStart - 1] == '\r') {
            --lastStart;
        }
        pcre2_set_offset_limit(matchContext.get(), lastStart);
        pcre2_set_match_limit(matchContext.get(), perStartLimit);
        const int rc =
            pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), start,
                        matchOptions, data.get(), matchContext.get());
        matchOptions = PCRE2_NO_UTF_CHECK;
        // A call that matched at one of its first starts cost little: the clock is read once
        // the starts tried, at their share of the limit, add up to what one call may cost.
        const PCRE2_SIZE matchStart = pcre2_get_ovector_pointer(data.get())[0];
        const size_t tried = rc > 0 && matchStart >= start && matchStart - start < window
                                 ? matchStart - start + 1
                                 : window;
        workSinceLook += tried * perStartLimit;
        if (workSinceLook >= kMatchLimit) {
            workSinceLook = 0;
            if (deadline.Passed()) {
                return false;
            }
        }
        if (rc == PCRE2_ERROR_MATCHLIMIT && windowShift > 0) {
            --windowShift;
            continue;
        }
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (lastStart >= utf8.size()) {
                break;
            }
            start = lastStart + 1;
            while (start < utf8.size() && (Byte(utf8, start) & 0xC0) == 0x80) {
                ++start;
            }
            if (skipLfAfterCr && start < utf8.size() && utf8[start] == '\n' &&
                utf8[start - 1] == '\r') {
                ++start;
            }
            windowShift = std::min(windowShift + 1, kMaxWindowShift);
            continue;
        }
        if (rc < 0) {
            // Match, heap or stack limit: the result would be incomplete, so report failure.
            return false;
        }
        windowShift = std::min(windowShift + 1, kMaxWindowShift);
        if (matches->spans.size() + groupCount + 1 > kMaxSpans) {
            return false;
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        for (uint32_t group = 0; group <= groupCount; ++group) {
            MatchSet::Span span;
            if (static_cast<int>(group) < rc && ovector[2 * group] != PCRE2_UNSET) {
                const size_t begin = ovector[2 * group];
                span.begin = programOffset[begin];
                span.end = programOffset[std::max(begin, ovector[2 * group + 1])];
            }
            matches->spans.push_back(span);
        }
        if (!global) {
            break;
        }
        // After an empty match the next search starts one character further on.
        size_t next = ovector[1];
        if (ovector[1] <= ovector[0] || next <= start) {
            const size_t from = std::max<size_t>(ovector[1], start);
            if (from >= utf8.size()) {
                break;
            }
            next = from + Utf8Length(utf8, from);
        }
        start = next;
    }
    m_matches = std::move(matches);
    return true;
}

std::string RegexObject::Pattern() const {
    return m_pattern;
}

std::string RegexObject::Replace(std::string_view replacement) const {
    if (!m_matches) {
        return {};
    }
    const MatchSet& matches = *m_matches;
    std::string out;
    size_t copied = 0;
    for (size_t m = 0; m < matches.Count(); ++m) {
        const MatchSet::Span& whole = matches.At(m, 0);
        out.append(m_subject, copied, whole.begin - copied);
        copied = whole.end;
        auto appendGroup = [&](size_t group) {
            const MatchSet::Span& span = matches.At(m, group);
            if (span.TookPart()) {
                out.append(m_subject, span.begin, span.end - span.begin);
            }
        };
        auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        size_t i = 0;
        while (i < replacement.size()) {
            const char c = replacement[i];
            if (c != '$' || i + 1 == replacement.size()) {
                out += c;
                ++i;
                continue;
            }
            const char next = replacement[i + 1];
            if (next == '$') {
                out += '$';
                i += 2;
            } else if (next == '&') {
                appendGroup(0);
                i += 2;
            } else if (next == '`') {
                out.append(m_subject, 0, whole.begin);
                i += 2;
            } else if (next == '\'') {
                out.append(m_subject, whole.end);
                i += 2;
            } else if (isDigit(next)) {
                // Two digits when they name a group, else one; a group that does not exist is
                // written literally.
                const size_t one = static_cast<size_t>(next - '0');
                const size_t two = i + 2 < replacement.size() && isDigit(replacement[i + 2])
                                       ? one * 10 + static_cast<size_t>(replacement[i + 2] - '0')
                                       : 0;
                if (two >= 1 && two <= matches.groupCount) {
                    appendGroup(two);
                    i += 3;
                } else if (one >= 1 && one <= matches.groupCount) {
                    appendGroup(one);
                    i += 2;
                } else {
                    out += '$';
                    ++i;
                }
            } else {
                out += '$';
                ++i;
            }
        }
    }
    out.append(m_subject, copied);
    return out;
}

int RegexObject::MatchCount() const {
    return m_matches ? static_cast<int>(m_matches->Count()) : 0;
}

std::string RegexObject::MatchText(int index, std::ptrdiff_t* position) const {
    return GroupText(index, 0, position);
}

std::string RegexObject::SubMatchText(int matchIndex, int groupIndex,
                                      std::ptrdiff_t* position) const {
    return GroupText(matchIndex, groupIndex < 1 ? -1 : groupIndex, position);
}

std::string RegexObject::GroupText(int matchIndex, int groupIndex, std::ptrdiff_t* position) const {
    if (position) {
        *position = -2;
    }
    if (!m_matches || matchIndex < 1 || groupIndex < 0 ||
        static_cast<size_t>(matchIndex) > m_matches->Count() ||
        static_cast<size_t>(groupIndex) > m_matches->groupCount) {
        return {};
    }
    const MatchSet::Span& span =
        m_matches->At(static_cast<size_t>(matchIndex - 1), static_cast<size_t>(groupIndex));
    if (!span.TookPart()) {
        return {};
    }
    if (position) {
        *position = static_cast<std::ptrdiff_t>(span.begin);
    }
    return m_subject.substr(span.begin, span.end - span.begin);
}

int RegexObject::SubMatchCount() const {
    return m_matches && m_matches->Count() > 0 ? static_cast<int>(m_matches->groupCount) : 0;
}

}  // namespace varnock::datautil

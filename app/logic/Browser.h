#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "siteapi/VideoApi.h"

namespace varnock::app {

// The log line that names why a page was not listed, program text; "" for a listed page.
std::string ListCauseLine(const siteapi::ListOutcome& outcome, std::string_view uid);
// Bytes as a line can show them: printable ASCII as it is, every other byte (and "\") as
// "\xNN"; at most `limit` bytes are shown.
std::string EscapedBytes(std::string_view bytes, std::size_t limit = 80);
// The status line while a page is listed: the page, how many of its videos are complete, and
// the cool-down's seconds left when one runs. Program text.
std::string ListingStatus(std::int32_t page, int done, int size, std::int64_t coolDownLeftMs);

// What the window does after a click or a finished page: the log lines to write, the page box,
// the two paging buttons, and the page to list (at most one, off the window thread).
struct BrowseEffects {
    std::vector<std::string> logLines;  // program text
    std::optional<std::string> pageBox;
    std::optional<bool> previousEnabled;
    std::optional<bool> nextEnabled;
    std::optional<std::int32_t> fetchPage;
};

// The paging rules of the parse, previous, next and jump buttons, without the window: pages
// accumulate in the list, and a page counts as listed only once its request has succeeded.
//
// Threading: window thread only. While a page request is out (Busy) the window keeps every
// control that would start another one inert.
class Browser {
public:
    // A click of the parse button with a valid UID; always lists page 1.
    BrowseEffects StartParse(std::string_view uid);
    BrowseEffects Previous();
    BrowseEffects Next();
    BrowseEffects Jump(std::string_view pageBoxText);
    // The request started by the last effects ended; total is FetchVideoPage's result, of
    // which 0 means the answer was not read (or the uploader has no uploads); outcome says why,
    // and adds its line to the log.
    BrowseEffects PageDone(std::int64_t total, const siteapi::ListOutcome& outcome = {});

    bool Busy() const { return m_pending.has_value(); }
    const std::string& CurrentUid() const { return m_currentUid; }
    std::int32_t CurrentPage() const { return m_currentPage; }
    const std::set<std::int32_t>& FetchedPages() const { return m_fetchedPages; }
    std::int64_t TotalVideos() const { return m_totalVideos; }
    double PageCount() const { return m_pageCount; }
    // True once per new UID until the download engine stores its record.
    bool UidChangedAtLastParse() const { return m_uidChanged; }

private:
    struct Pending {
        bool parse = false;
        std::int32_t page = 0;
        std::int32_t pageBefore = 0;
        std::string pageBoxBefore;
    };

    BrowseEffects Fetch(std::int32_t page, bool parse, std::string pageBoxBefore);
    static std::string AlreadyListed(std::int32_t page);

    std::string m_currentUid;
    std::int32_t m_currentPage = 0;
    std::set<std::int32_t> m_fetchedPages;
    std::int64_t m_totalVideos = 0;
    double m_pageCount = 0;
    bool m_uidChanged = false;
    std::string m_pageBox = "1";
    std::optional<Pending> m_pending;
};

}  // namespace varnock::app

/*
 * Keeps the paging state of one uploader's video list and turns each click, or each finished
 * request, into BrowseEffects for the window. StartParse, Previous, Next and Jump either log that
 * a page is already listed or go through Fetch, which records a Pending request and names the page
 * to list. The window must then call PageDone, which clears Pending, logs the outcome's cause, and
 * then either adds the page to m_fetchedPages or rolls the current page and page box back.
 */
#include "app/logic/Browser.h"

#include <cmath>
#include <cstdio>

#include "app/logic/NumberText.h"
#include "datautil/Encoding.h"
#include "siteapi/VideoApi.h"

namespace varnock::app {

namespace {

// Truncates toward zero, so a page count held as a double prints without a fraction: 3.0 gives
// "3".
std::string PageText(double page) {
    return std::to_string(static_cast<std::int64_t>(page));
}

std::string TransportReason(http::TransportFailure failure) {
    switch (failure) {
        case http::TransportFailure::Dns:
            return "域名解析失败";
        case http::TransportFailure::Refused:
            return "连接被拒绝";
        case http::TransportFailure::TimedOut:
            return "连接超时";
        case http::TransportFailure::Tls:
            return "TLS证书验证失败";
        default:
            return "网络错误";
    }
}

}  // namespace

// The backslash is escaped too, so every "\x" in the output marks an escaped byte: 'A', 0x0A and
// '\' give "A\x0a\x5c". The 8-byte buffer holds the four characters of one escape and its
// terminator.
std::string EscapedBytes(std::string_view bytes, std::size_t limit) {
    std::string out;
    char escaped[8];
    for (const char c : bytes.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out.push_back(c);
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out.append(escaped);
        }
    }
    return out;
}

// The title part is built once and shared by the refused and unreadable cases. When an unreadable
// answer has no title, its first bytes are shown escaped instead, so the log still shows what came
// back.
std::string ListCauseLine(const siteapi::ListOutcome& outcome, std::string_view uid) {
    using siteapi::ListCause;
    const std::string status = "HTTP " + std::to_string(outcome.status);
    const std::string title = outcome.pageTitle.empty()
                                  ? std::string()
                                  : datautil::TextFromUtf8("，页面标题：") + outcome.pageTitle;
    switch (outcome.cause) {
        case ListCause::Listed:
            return {};
        case ListCause::CannotConnect:
            return datautil::TextFromUtf8("无法连接站点：" + TransportReason(outcome.transport));
        case ListCause::Refused:
            return datautil::TextFromUtf8("站点拒绝访问：") + status + title;
        case ListCause::UnknownUploader:
            return datautil::TextFromUtf8("站点没有这个UP主：") + std::string(uid);
        case ListCause::NoUploads:
            return datautil::TextFromUtf8("这个UP主还没有投稿：") + std::string(uid);
        case ListCause::Unreadable:
            return datautil::TextFromUtf8("站点的回答无法读取：") + status +
                   (outcome.pageTitle.empty()
                        ? datautil::TextFromUtf8("，开头：") + EscapedBytes(outcome.firstBytes)
                        : title);
        case ListCause::Stopped:
            return datautil::TextFromUtf8("已取消获取列表");
    }
    return {};
}

std::string ListingStatus(std::int32_t page, int done, int size, std::int64_t coolDownLeftMs) {
    std::string text = datautil::TextFromUtf8("正在获取第 ") + std::to_string(page) +
                       datautil::TextFromUtf8(" 页");
    if (size > 0) {
        text += " " + std::to_string(done) + "/" + std::to_string(size);
    }
    // Rounds the milliseconds up to whole seconds, so 1 ms left still shows 1 and 1500 ms shows 2.
    if (coolDownLeftMs > 0) {
        text += "    " + datautil::TextFromUtf8("站点拒绝访问，冷却 ") +
                std::to_string((coolDownLeftMs + 999) / 1000) + datautil::TextFromUtf8(" 秒");
    }
    return text;
}

std::string Browser::AlreadyListed(std::int32_t page) {
    return datautil::TextFromUtf8("当前页码已获取！页码：") + std::to_string(page);
}

BrowseEffects Browser::Fetch(std::int32_t page, bool parse, std::string pageBoxBefore) {
    // Overwrites any earlier Pending, since the window starts no request while Busy. pageBefore is
    // taken from m_currentPage as it stands now, so a caller that moves the page first must
    // correct it afterwards.
    m_pending = Pending{parse, page, m_currentPage, std::move(pageBoxBefore)};
    BrowseEffects effects;
    effects.fetchPage = page;
    return effects;
}

BrowseEffects Browser::StartParse(std::string_view uid) {
    BrowseEffects effects;
    m_uidChanged = uid != m_currentUid;
    if (m_uidChanged) {
        m_currentUid.assign(uid);
        m_totalVideos = 0;
        m_currentPage = 0;
        m_pageCount = 0;
        effects.previousEnabled = false;
        effects.nextEnabled = true;
    }
    // Every parse lists page 1 into an emptied list, so the box says 1 whatever it said.
    m_pageBox = "1";
    effects.pageBox = m_pageBox;
    m_fetchedPages.clear();
    // When the UID changed, m_currentPage was reset to 0 above, so a rollback returns to 0.
    const std::int32_t before = m_currentPage;
    BrowseEffects fetch = Fetch(1, true, m_pageBox);
    m_pending->pageBefore = before;
    m_currentPage = 1;
    effects.fetchPage = fetch.fetchPage;
    return effects;
}

BrowseEffects Browser::Previous() {
    BrowseEffects effects;
    if (m_currentPage < 2) {
        return effects;
    }
    const std::int32_t page = m_currentPage - 1;
    if (m_fetchedPages.contains(page)) {
        effects.logLines.push_back(AlreadyListed(page));
        return effects;
    }
    effects = Fetch(page, false, m_pageBox);
    m_currentPage = page;
    m_pageBox = std::to_string(page);
    effects.pageBox = m_pageBox;
    return effects;
}

BrowseEffects Browser::Next() {
    BrowseEffects effects;
    // The current page is the last one, within the rounding of the double count. Nothing comes
    // after it, so only the button is turned off.
    if (std::fabs(m_pageCount - m_currentPage) <= 1e-7) {
        effects.nextEnabled = false;
        return effects;
    }
    // The page is advanced before Fetch, so the Pending it records would name the new page as the
    // one before. The old value is kept here and written back just after.
    const std::int32_t before = m_currentPage;
    ++m_currentPage;
    effects.previousEnabled = true;
    if (m_fetchedPages.contains(m_currentPage)) {
        effects.logLines.push_back(AlreadyListed(m_currentPage));
        return effects;
    }
    const std::string boxBefore = m_pageBox;
    const std::int32_t page = m_currentPage;
    BrowseEffects fetch = Fetch(page, false, boxBefore);
    m_pending->pageBefore = before;
    m_pageBox = std::to_string(page);
    effects.pageBox = m_pageBox;
    effects.fetchPage = fetch.fetchPage;
    return effects;
}

BrowseEffects Browser::Jump(std::string_view pageBoxText) {
    BrowseEffects effects;
    m_pageBox.assign(pageBoxText);
    std::int32_t page = ReadInteger<std::int32_t>(pageBoxText);
    // Page 0 and below would list page 1 a second time; nothing before the first parse either.
    if (m_currentPage < 1 || page < 1) {
        effects.logLines.push_back(datautil::TextFromUtf8("页码不能小于1"));
        return effects;
    }
    // A page past the last is clamped to the last page, and the box and the Next button follow:
    // typing 9 with 4 pages lists page 4.
    if (page - m_pageCount > 1e-7) {
        m_pageBox = PageText(m_pageCount);
        effects.pageBox = m_pageBox;
        effects.nextEnabled = false;
        page = static_cast<std::int32_t>(m_pageCount);
    }
    if (m_fetchedPages.contains(page)) {
        effects.logLines.push_back(AlreadyListed(page));
        return effects;
    }
    const std::string boxBefore = m_pageBox;
    BrowseEffects fetch = Fetch(page, false, boxBefore);
    m_currentPage = page;
    effects.fetchPage = fetch.fetchPage;
    return effects;
}

BrowseEffects Browser::PageDone(std::int64_t total, const siteapi::ListOutcome& outcome) {
    BrowseEffects effects;
    if (!m_pending) {
        return effects;
    }
    // Copied out and cleared first, so Busy is false on every return path below and the window can
    // start the next request.
    const Pending pending = *m_pending;
    m_pending.reset();
    const bool listed = total > 0;
    // Logged before any branch, so a failed parse writes its cause and then the completion line
    // with a total of 0.
    if (std::string cause = ListCauseLine(outcome, m_currentUid); !cause.empty()) {
        effects.logLines.push_back(std::move(cause));
    }
    if (pending.parse && outcome.cause == siteapi::ListCause::Stopped) {
        // Nothing of the uploader is listed: paging waits for the next parse.
        m_totalVideos = 0;
        m_pageCount = 0;
        m_currentPage = 0;
        return effects;
    }
    if (pending.parse) {
        m_totalVideos = total;
        // One more than the number of whole pages: a total worth two and a half pages floors to 2
        // and gives 3 pages, and a total of 0 still gives 1.
        m_pageCount = std::floor(static_cast<double>(total) / siteapi::kListPageSize) + 1;
        // Page 1 counts as listed only when videos came back, so after a failed parse a Jump to
        // page 1 lists it again.
        if (listed) {
            m_fetchedPages.insert(1);
        }
        effects.logLines.push_back(datautil::TextFromUtf8("解析完成！视频数:") +
                                   std::to_string(total));
        return effects;
    }
    if (!listed) {
        // Not listed: the page stays open to another try and the paging goes back to where it was.
        m_currentPage = pending.pageBefore;
        m_pageBox = pending.pageBoxBefore;
        effects.pageBox = m_pageBox;
        return effects;
    }
    m_fetchedPages.insert(pending.page);
    // Previous is only ever turned on here, once the box names a page above 1.
    if (ReadInteger<std::int32_t>(m_pageBox) > 1) {
        effects.previousEnabled = true;
    }
    return effects;
}

}  // namespace varnock::app

#include "app/logic/Browser.h"

#include <cmath>

#include "app/logic/NumberText.h"
#include "datautil/Encoding.h"

namespace varnock::app {

namespace {

constexpr int kPageSize = 30;

std::string PageText(double page) {
    return std::to_string(static_cast<std::int64_t>(page));
}

}  // namespace

std::string Browser::AlreadyListed(std::int32_t page) {
    return datautil::TextFromUtf8("当前页码已获取！页码：") + std::to_string(page);
}

BrowseEffects Browser::Fetch(std::int32_t page, bool parse, std::string pageBoxBefore) {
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
    if (std::fabs(m_pageCount - m_currentPage) <= 1e-7) {
        effects.nextEnabled = false;
        return effects;
    }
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

BrowseEffects Browser::PageDone(std::int64_t total) {
    BrowseEffects effects;
    if (!m_pending) {
        return effects;
    }
    const Pending pending = *m_pending;
    m_pending.reset();
    const bool listed = total > 0;
    if (pending.parse) {
        m_totalVideos = total;
        m_pageCount = std::floor(static_cast<double>(total) / kPageSize) + 1;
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
    if (ReadInteger<std::int32_t>(m_pageBox) > 1) {
        effects.previousEnabled = true;
    }
    return effects;
}

}  // namespace varnock::app

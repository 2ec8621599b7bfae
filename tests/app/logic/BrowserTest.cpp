/*
 * Google Test cases for Browser, which turns a parse request, paging clicks and page answers into
 * BrowseEffects: a page to fetch, button states, page box text and log lines for the window to
 * apply. No network is involved; each test answers a requested page itself by calling PageDone
 * with a video total, where 0 marks a failed page, and optionally a list outcome. StartParse comes
 * first, and its page 1 must be answered before Next, Previous or Jump can page anywhere. The last
 * tests check the text made by ListCauseLine and ListingStatus.
 */
#include "app/logic/Browser.h"

#include <gtest/gtest.h>

#include "datautil/Encoding.h"

namespace varnock::app {
namespace {

using datautil::TextFromUtf8;

// The line expected when a requested page is already in FetchedPages, so nothing is fetched; the
// page number is appended in decimal.
std::string Listed(int page) {
    return TextFromUtf8("当前页码已获取！页码：") + std::to_string(page);
}

// Parses uid with total videos, the page request answering at once.
void Parse(Browser& browser, std::string_view uid, std::int64_t total) {
    // On failure ASSERT_EQ only returns from this helper; the calling test goes on.
    const BrowseEffects start = browser.StartParse(uid);
    ASSERT_EQ(start.fetchPage, 1);
    browser.PageDone(total);
}

// Clicks through one step; when it asks for a page, the page answers with total.
BrowseEffects Step(Browser& browser, BrowseEffects effects, std::int64_t total = 100) {
    // Only a step that asked for a page gets an answer; its log lines are appended, and its page
    // box and previous button replace the step's own only when PageDone set them.
    if (effects.fetchPage) {
        const BrowseEffects done = browser.PageDone(total);
        effects.logLines.insert(effects.logLines.end(), done.logLines.begin(), done.logLines.end());
        if (done.pageBox) {
            effects.pageBox = done.pageBox;
        }
        if (done.previousEnabled) {
            effects.previousEnabled = done.previousEnabled;
        }
    }
    return effects;
}

TEST(BrowserTest, ParseResetsForANewUidAndCountsPages) {
    struct Case {
        std::int64_t total;
        double pages;
    };
    // Pages are total / 30 + 1 in whole numbers: 45 gives 1 + 1 = 2, 59 gives 2, 60 gives 2 + 1 =
    // 3, 30 gives 2 and 0 gives 1, so an exact multiple of 30 counts one more page.
    for (const Case c : {Case{45, 2}, Case{60, 3}, Case{59, 2}, Case{0, 1}, Case{30, 2}}) {
        Browser browser;
        const BrowseEffects start = browser.StartParse("20045");
        EXPECT_EQ(start.previousEnabled, false);
        EXPECT_EQ(start.nextEnabled, true);
        EXPECT_EQ(start.pageBox, "1");
        // Busy holds from StartParse until PageDone answers page 1.
        EXPECT_TRUE(browser.Busy());
        const BrowseEffects done = browser.PageDone(c.total);
        EXPECT_FALSE(browser.Busy());
        EXPECT_EQ(browser.PageCount(), c.pages) << c.total;
        ASSERT_EQ(done.logLines.size(), 1u);
        EXPECT_EQ(done.logLines[0], TextFromUtf8("解析完成！视频数:") + std::to_string(c.total));
    }
}

TEST(BrowserTest, SameUidKeepsButtonsButSetsThePageBoxBackTo1) {
    Browser browser;
    Parse(browser, "20045", 100);
    Step(browser, browser.Jump("3"));
    // A parse of the same uid leaves both buttons untouched (no value) but still puts 1 in the
    // page box.
    const BrowseEffects again = browser.StartParse("20045");
    EXPECT_FALSE(again.previousEnabled.has_value());
    EXPECT_FALSE(again.nextEnabled.has_value());
    EXPECT_EQ(again.pageBox, "1");
    EXPECT_FALSE(browser.UidChangedAtLastParse());
    browser.PageDone(100);
    // Page 3 from before is forgotten; only page 1 of the new parse is listed.
    EXPECT_EQ(browser.FetchedPages(), (std::set<std::int32_t>{1}));
}

TEST(BrowserTest, JumpThenPreviousDownToAListedPage) {
    Browser browser;
    Parse(browser, "20347", 347);  // 12 pages
    EXPECT_EQ(Step(browser, browser.Jump("5")).fetchPage, 5);
    for (int page : {4, 3, 2}) {
        const BrowseEffects back = Step(browser, browser.Previous());
        EXPECT_EQ(back.fetchPage, page);
        EXPECT_EQ(back.pageBox, std::to_string(page));
    }
    // Page 1 was listed by the parse, so Previous only logs the listed line and CurrentPage stays
    // at 2.
    const BrowseEffects last = browser.Previous();
    EXPECT_FALSE(last.fetchPage.has_value());
    EXPECT_EQ(last.logLines, std::vector<std::string>{Listed(1)});
    EXPECT_EQ(browser.CurrentPage(), 2);
}

TEST(BrowserTest, NextListsThenDisablesAtTheLastPage) {
    Browser browser;
    // 45 / 30 + 1 = 2 pages, so the first Next already reaches the last page.
    Parse(browser, "20045", 45);
    const BrowseEffects second = Step(browser, browser.Next());
    EXPECT_EQ(second.fetchPage, 2);
    EXPECT_EQ(second.previousEnabled, true);
    EXPECT_FALSE(second.nextEnabled.has_value());  // landing on the last page keeps it enabled
    // Past the last page, Next fetches nothing and disables itself.
    const BrowseEffects beyond = browser.Next();
    EXPECT_EQ(beyond.nextEnabled, false);
    EXPECT_FALSE(beyond.fetchPage.has_value());
}

TEST(BrowserTest, JumpEdges) {
    struct Case {
        const char* name;
        const char* typed;
        std::optional<std::int32_t> fetch;
        std::optional<std::string> pageBox;
        std::optional<bool> nextEnabled;
        std::vector<std::string> log;
    };
    // With 60 videos there are 3 pages. A number past the last, even one too big for 32 bits,
    // lists page 3 and disables Next. 0, a negative number and text all get the same under-1
    // refusal. Page 1 is already listed, and page 2 is fetched without setting the box or Next.
    const Case cases[] = {
        {"beyond the last page lists the last", "99", 3, "3", false, {}},
        {"huge number saturates, then the last page", "99999999999999", 3, "3", false, {}},
        {"page 0 is refused",
         "0",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {TextFromUtf8("页码不能小于1")}},
        {"negative page is refused",
         "-4",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {TextFromUtf8("页码不能小于1")}},
        {"text is page 0",
         "abc",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {TextFromUtf8("页码不能小于1")}},
        {"listed page", "1", std::nullopt, std::nullopt, std::nullopt, {Listed(1)}},
        {"unlisted page", "2", 2, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        Browser browser;
        Parse(browser, "20060", 60);
        const BrowseEffects effects = browser.Jump(c.typed);
        EXPECT_EQ(effects.fetchPage, c.fetch) << c.name;
        EXPECT_EQ(effects.pageBox, c.pageBox) << c.name;
        EXPECT_EQ(effects.nextEnabled, c.nextEnabled) << c.name;
        EXPECT_EQ(effects.logLines, c.log) << c.name;
    }
}

TEST(BrowserTest, JumpBeforeAnyParseRequestsNothing) {
    Browser browser;
    // With no parse yet, even page 1 is refused with the same line as page 0.
    const BrowseEffects effects = browser.Jump("1");
    EXPECT_FALSE(effects.fetchPage.has_value());
    EXPECT_EQ(effects.logLines, std::vector<std::string>{TextFromUtf8("页码不能小于1")});
}

TEST(BrowserTest, AFailedPageIsNotCountedAsListed) {
    Browser browser;
    Parse(browser, "20347", 347);
    // An answer of 0 videos counts as a failed page: page 4 was requested but is neither listed
    // nor made current.
    const BrowseEffects failed = Step(browser, browser.Jump("4"), 0);
    EXPECT_EQ(failed.fetchPage, 4);
    EXPECT_FALSE(browser.FetchedPages().contains(4));
    EXPECT_EQ(browser.CurrentPage(), 1);
    // The same page is requested again rather than answered "already listed".
    EXPECT_EQ(Step(browser, browser.Jump("4")).fetchPage, 4);
    EXPECT_TRUE(browser.FetchedPages().contains(4));

    // A failed next goes back, so the following next asks for the same page.
    Browser paging;
    Parse(paging, "20347", 347);
    // A failed Next puts both the box and the current page back to 1.
    const BrowseEffects nextFailed = Step(paging, paging.Next(), 0);
    EXPECT_EQ(nextFailed.pageBox, "1");
    EXPECT_EQ(paging.CurrentPage(), 1);
    EXPECT_EQ(paging.Next().fetchPage, 2);
}

TEST(BrowserTest, AFailedParseLeavesPage1OpenToAJump) {
    Browser browser;
    // A parse answering 0 lists nothing yet still gives one page (0 / 30 + 1), so a jump to page 1
    // fetches it instead of calling it listed.
    Parse(browser, "20045", 0);
    EXPECT_TRUE(browser.FetchedPages().empty());
    EXPECT_EQ(browser.PageCount(), 1);
    EXPECT_EQ(browser.Jump("1").fetchPage, 1);
}

TEST(BrowserTest, PagesBetweenListedOnesCanStillBeListed) {
    Browser browser;
    Parse(browser, "20347", 347);
    Step(browser, browser.Jump("12"));
    EXPECT_EQ(Step(browser, browser.Jump("2")).fetchPage, 2);
    // FetchedPages is a set of single pages, so listing 12 does not mark 2 to 11 as listed.
    EXPECT_EQ(browser.FetchedPages(), (std::set<std::int32_t>{1, 2, 12}));
}

TEST(BrowserTest, EachCauseHasItsOwnLogLine) {
    using siteapi::ListCause;
    using siteapi::ListOutcome;
    struct Case {
        ListOutcome outcome;
        std::string line;  // UTF-8
    };
    const std::string title = TextFromUtf8("412 拦截");
    // ListCauseLine is compared after conversion back to UTF-8, so the expected lines can be UTF-8
    // literals. Listed gives an empty line, and each transport failure names its own cause.
    // Refused and Unreadable show the HTTP status and any page title, and the uploader causes name
    // the uid. In the byte case the input starts with 9 bytes, so 80 - 9 = 71 of the x bytes are
    // kept before escaping.
    const std::vector<Case> cases = {
        {{.cause = ListCause::Listed}, ""},
        {{.cause = ListCause::CannotConnect, .transport = http::TransportFailure::Dns},
         "无法连接站点：域名解析失败"},
        {{.cause = ListCause::CannotConnect, .transport = http::TransportFailure::Refused},
         "无法连接站点：连接被拒绝"},
        {{.cause = ListCause::CannotConnect, .transport = http::TransportFailure::TimedOut},
         "无法连接站点：连接超时"},
        {{.cause = ListCause::CannotConnect, .transport = http::TransportFailure::Tls},
         "无法连接站点：TLS证书验证失败"},
        {{.cause = ListCause::Refused, .status = 412, .pageTitle = title},
         "站点拒绝访问：HTTP 412，页面标题：412 拦截"},
        {{.cause = ListCause::Refused, .status = 429}, "站点拒绝访问：HTTP 429"},
        {{.cause = ListCause::UnknownUploader}, "站点没有这个UP主：20045"},
        {{.cause = ListCause::NoUploads}, "这个UP主还没有投稿：20045"},
        {{.cause = ListCause::Unreadable, .status = 500, .pageTitle = TextFromUtf8("出错")},
         "站点的回答无法读取：HTTP 500，页面标题：出错"},
        // Control bytes, a backslash and a stray high byte are written out; at most 80 bytes.
        {{.cause = ListCause::Unreadable,
          .status = 200,
          .firstBytes = std::string("ok\\\x1b[2J\n\xff") + std::string(80, 'x')},
         "站点的回答无法读取：HTTP 200，开头：ok\\x5c\\x1b[2J\\x0a\\xff" + std::string(71, 'x')},
        {{.cause = ListCause::Stopped}, "已取消获取列表"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(datautil::Utf8FromText(ListCauseLine(c.outcome, "20045")), c.line);
    }
}

TEST(BrowserTest, PageDoneLogsTheCauseAndAStoppedParseListsNothing) {
    using siteapi::ListCause;
    Browser browser;
    browser.StartParse("20045");
    // An outcome passed to PageDone logs its cause line before the completion line.
    BrowseEffects done = browser.PageDone(0, {.cause = ListCause::NoUploads});
    ASSERT_EQ(done.logLines.size(), 2u);
    EXPECT_EQ(done.logLines[0], TextFromUtf8("这个UP主还没有投稿：20045"));
    EXPECT_EQ(done.logLines[1], TextFromUtf8("解析完成！视频数:0"));

    Parse(browser, "20045", 100);
    // 100 videos make 4 pages; this Next lists page 2, so the next Next asks for page 3.
    Step(browser, browser.Next());
    // A later page that is stopped goes back to where the paging was.
    const BrowseEffects next = browser.Next();
    ASSERT_EQ(next.fetchPage, 3);
    done = browser.PageDone(0, {.cause = ListCause::Stopped});
    EXPECT_EQ(done.logLines, std::vector<std::string>{TextFromUtf8("已取消获取列表")});
    EXPECT_EQ(done.pageBox, "2");
    EXPECT_EQ(browser.CurrentPage(), 2);
    EXPECT_EQ(browser.Next().fetchPage, 3);
    browser.PageDone(100);

    // A stopped parse leaves no page count behind to page through.
    browser.StartParse("20046");
    // A Stopped answer to the parse itself leaves Browser idle with a page count of 0, so Next
    // fetches nothing and Jump gets the under-1 refusal.
    done = browser.PageDone(0, {.cause = ListCause::Stopped});
    EXPECT_EQ(done.logLines, std::vector<std::string>{TextFromUtf8("已取消获取列表")});
    EXPECT_FALSE(browser.Busy());
    EXPECT_EQ(browser.PageCount(), 0);
    EXPECT_FALSE(browser.Next().fetchPage.has_value());
    EXPECT_EQ(browser.Jump("2").logLines, std::vector<std::string>{TextFromUtf8("页码不能小于1")});
}

TEST(BrowserTest, ListingStatusShowsProgressAndCoolDown) {
    // The arguments are the page, the two numbers shown as 12/30, and a cool-down. With both
    // numbers 0 no count is shown. The cool-down rounds up to whole seconds: 36001 gives 37.
    EXPECT_EQ(datautil::Utf8FromText(ListingStatus(2, 0, 0, 0)), "正在获取第 2 页");
    EXPECT_EQ(datautil::Utf8FromText(ListingStatus(2, 12, 30, 0)), "正在获取第 2 页 12/30");
    // Seconds left round up: the countdown reaches 0 only when the cool-down is over.
    EXPECT_EQ(datautil::Utf8FromText(ListingStatus(1, 0, 0, 36001)),
              "正在获取第 1 页    站点拒绝访问，冷却 37 秒");
}

}  // namespace
}  // namespace varnock::app

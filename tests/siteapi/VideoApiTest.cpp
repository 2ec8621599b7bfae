/*
 * Tests VideoApi against a local demo site that plays the video site's API, comparing what the
 * client returns with the site's own rendered answers and with the requests the site recorded.
 * Each test starts the DemoSite and installs an in-memory window, so clipboard and log output can
 * be read back. Each test then builds a VideoApi, or calls the free fetch functions, with settings
 * that point at that site. Faults set on the site per request kind, and optionally per bvid, drive
 * the failure paths. ClearFaults and ClearRequests reset the site between table cases, because one
 * site serves a whole test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datautil/Encoding.h"
#include "demosite/Answers.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "siteapi/VideoApi.h"
#include "windowport/WindowPort.h"

#include "MemoryWindow.h"

namespace varnock::siteapi {
namespace {

using demosite::DemoRequest;
using demosite::DemoSite;
using demosite::Fault;
using demosite::FaultKind;
using demosite::RequestKind;
using nlohmann::json;

// "数据解析错误！！"
const std::string kParseError = "\xCA\xFD\xBE\xDD\xBD\xE2\xCE\xF6\xB4\xED\xCE\xF3\xA3\xA1\xA3\xA1";

// A number member read back as the script engine writes it; a string that is not a number
// (the site's hidden play count "--") reads back as null.
std::string NumberText(const json& value) {
    // Numbers go back through dump, so 45 becomes "45" and the text matches what the client stores
    // for number members.
    if (value.is_number()) {
        return value.dump();
    }
    // A null value gives empty text, and any other non-number, such as the string "--", gives the
    // text "null".
    return value.is_null() ? "" : "null";
}

// Keeps the site's recorded order, so tests can count requests of one kind and compare their
// order.
std::vector<DemoRequest> OfKind(const std::vector<DemoRequest>& requests, RequestKind kind) {
    std::vector<DemoRequest> result;
    for (const DemoRequest& request : requests) {
        if (request.kind == kind) {
            result.push_back(request);
        }
    }
    return result;
}

class VideoApiTest : public testing::Test {
protected:
    // Every test needs the site running, so a failed start stops the test. Installing the window
    // routes the client's clipboard and log calls into m_window.
    void SetUp() override {
        ASSERT_TRUE(m_site.Start());
        windowport::InstallWindow(&m_window);
    }
    // Uninstalls before m_window is destroyed, so no later code reaches a window that no longer
    // exists.
    void TearDown() override { windowport::InstallWindow(nullptr); }

    // Base settings come from the running site, so the host and transport fit it. Only parallelism
    // and cool-downs are changed.
    SiteSettings Settings(int parallelism = 4) const {
        SiteSettings settings = demosite::SiteSettingsFor(m_site);
        settings.pageParallelism = parallelism;
        // One request each and nothing more, as without pacing; cool-downs have their own tests.
        settings.pacing.maxCoolDowns = 0;
        return settings;
    }

    // The page as the site answers it, read by another JSON reader than ours.
    json SiteAnswer(int64_t uid, int page) const { return json::parse(SiteText(uid, page)); }
    // Renders the site's page answer directly from the catalog with a page size of 30, without a
    // request. The expected values therefore come from the site's code and not from the client
    // under test.
    std::string SiteText(int64_t uid, int page) const {
        return demosite::UploadListAnswer(m_site.catalog(), std::to_string(uid),
                                          std::to_string(page), "30", "http://" + m_site.ApiHost());
    }

    // Checks every field of every entry against the site's own answers.
    void ExpectEntriesMatch(const std::vector<VideoEntry>& entries, int64_t uid, int page,
                            int quality) {
        // The plain json view gives values by key. The ordered view keeps member order, which the
        // listJson comparison below needs, because it compares dumped text.
        const json answer = SiteAnswer(uid, page);
        const json& vlist = answer["data"]["list"]["vlist"];
        const auto ordered = nlohmann::ordered_json::parse(SiteText(uid, page));
        // Asserted, not expected, so the indexing into vlist below stays in bounds.
        ASSERT_EQ(entries.size(), vlist.size());
        for (size_t j = 0; j < entries.size(); ++j) {
            SCOPED_TRACE("entry " + std::to_string(j));
            const json& item = vlist[j];
            const VideoEntry& entry = entries[j];
            // Looks each listed bvid up in the catalog, so cid and part checks use the catalog's
            // truth rather than the answer.
            const demosite::Video* video =
                m_site.catalog().FindVideo(item["bvid"].get<std::string>());
            ASSERT_NE(video, nullptr);
            EXPECT_EQ(entry.bvid, video->bvid);
            // Titles are converted to program text and then sanitized. Descriptions are only
            // converted, so the two expectations differ.
            EXPECT_EQ(entry.title,
                      SanitizeFileName(datautil::TextFromUtf8(item["title"].get<std::string>())));
            EXPECT_EQ(entry.length, item["length"].get<std::string>());
            EXPECT_EQ(entry.pic, item["pic"].get<std::string>());
            EXPECT_EQ(entry.description,
                      datautil::TextFromUtf8(item["description"].get<std::string>()));
            EXPECT_EQ(entry.created, NumberText(item["created"]));
            EXPECT_EQ(entry.play, NumberText(item["play"]));
            EXPECT_EQ(entry.typeId, NumberText(item["typeid"]));
            // With several parts, the entry's cid is the first part's cid.
            EXPECT_EQ(entry.cid, std::to_string(video->cids.front()));
            // The site's own text of the video, members in its order.
            EXPECT_EQ(entry.listJson, ordered["data"]["list"]["vlist"][j].dump());
            ASSERT_EQ(entry.parts.size(), video->cids.size());
            for (size_t k = 0; k < entry.parts.size(); ++k) {
                EXPECT_EQ(entry.parts[k].cid, std::to_string(video->cids[k]));
                EXPECT_EQ(entry.parts[k].title,
                          datautil::TextFromUtf8(demosite::PartTitle(*video, k + 1)));
            }

            // The play answer is rendered for the entry's own cid and the same quality the page
            // was fetched with.
            const json play = json::parse(
                demosite::PlayUrlAnswer(m_site.catalog(), video->bvid, entry.cid,
                                        std::to_string(quality), "http://" + m_site.ApiHost()));
            const json& durl = play["data"]["durl"][0];
            EXPECT_EQ(entry.playInfo.quality, NumberText(play["data"]["quality"]));
            // The quality reported is the one the video grants for the requested code, not the
            // requested code itself.
            EXPECT_EQ(entry.playInfo.quality, std::to_string(video->GrantedQuality(quality)));
            EXPECT_EQ(entry.playInfo.url, durl["url"].get<std::string>());
            // The entry keeps the second element of backup_url.
            EXPECT_EQ(entry.playInfo.backupUrl, durl["backup_url"][1].get<std::string>());
            EXPECT_EQ(entry.playInfo.timelength, NumberText(play["data"]["timelength"]));
            EXPECT_EQ(entry.playInfo.size, NumberText(durl["size"]));
        }
    }

    DemoSite m_site;
    testsupport::MemoryWindow m_window;
};

// A 45-video uploader: page 1 holds 30 entries, while the returned total is 45.
TEST_F(VideoApiTest, FullPageMatchesTheSiteFieldByField) {
    VideoApi api(Settings());
    std::vector<VideoEntry> entries;
    std::string author = "before";
    // The two time points bracket the whole call, so every obtained stamp must fall between them.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(api.FetchVideoPage(std::to_string(demosite::kUid45), 1, 64, entries, author), 45);
    const auto after = std::chrono::steady_clock::now();
    // Each address carries when it was asked for, so that a download can tell its age.
    for (const VideoEntry& entry : entries) {
        EXPECT_TRUE(entry.playInfo.obtained >= before && entry.playInfo.obtained <= after)
            << entry.bvid;
    }
    // The author comes from the uploader's name converted to program text.
    const demosite::Uploader* uploader = m_site.catalog().FindUploader(demosite::kUid45);
    ASSERT_NE(uploader, nullptr);
    EXPECT_EQ(author, datautil::TextFromUtf8(uploader->name));
    ExpectEntriesMatch(entries, demosite::kUid45, 1, 64);
    // The clipboard holds the raw answer, in program text.
    EXPECT_EQ(m_window.Clipboard(), datautil::TextFromUtf8(SiteText(demosite::kUid45, 1)));
    // A good page writes nothing to the log.
    EXPECT_TRUE(m_window.LogLines().empty());
}

// Table of page numbers and uploaders at the edges, all run against one client.
TEST_F(VideoApiTest, PagesAndUploadersAtTheEdges) {
    struct Case {
        const char* name;
        int64_t uid;
        int page;
        int expectedTotal;
        size_t expectedCount;
        bool authorSet;  // otherwise it keeps what it held
    };
    // With 45 videos and 30 per page, page 2 holds 15 and page 3 holds none, yet both report 45
    // and set the author. Uploaders without videos report 0 and leave the author alone.
    const Case cases[] = {
        {"last partial page", demosite::kUid45, 2, 45, 15, true},
        {"page beyond the last", demosite::kUid45, 3, 45, 0, true},
        {"page 0 is page 1", demosite::kUid60, 0, 60, 30, true},
        {"no uploads", demosite::kUidNoVideos, 1, 0, 0, false},
        {"unknown uploader", 123456789, 1, 0, 0, false},
    };
    VideoApi api(Settings());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so the request counts below are only this case's.
        m_site.ClearRequests();
        // Three placeholder entries prove that the page replaces the vector, down to zero entries
        // where nothing is listed.
        std::vector<VideoEntry> entries(3);
        std::string author = "kept";
        EXPECT_EQ(api.FetchVideoPage(std::to_string(c.uid), c.page, 32, entries, author),
                  c.expectedTotal);
        EXPECT_EQ(entries.size(), c.expectedCount);
        if (!c.authorSet) {
            EXPECT_EQ(author, "kept");
        } else if (c.expectedCount == 0) {
            // Read from a member that is not there.
            EXPECT_EQ(author, "");
        } else {
            EXPECT_EQ(author, datautil::TextFromUtf8(m_site.catalog().FindUploader(c.uid)->name));
        }
        const auto lists = OfKind(m_site.Requests(), RequestKind::List);
        ASSERT_EQ(lists.size(), 1u);
        // Page 0 goes on the wire as pn=1, and only one list request is sent per call.
        EXPECT_EQ(lists[0].Query("pn"), std::to_string(c.page == 0 ? 1 : c.page));
        if (c.expectedCount > 0) {
            ExpectEntriesMatch(entries, c.uid, c.page == 0 ? 1 : c.page, 32);
        }
        // One play request per listed entry. Pages with no entries cause none.
        EXPECT_EQ(OfKind(m_site.Requests(), RequestKind::PlayUrl).size(), c.expectedCount);
    }
}

// A non-JSON list answer must leave the caller's entries and author exactly as they were.
TEST_F(VideoApiTest, AnswerThatIsNotJsonIsLoggedAndChangesNothing) {
    m_site.SetFault(RequestKind::List, Fault{FaultKind::HtmlPage});
    VideoApi api(Settings());
    std::vector<VideoEntry> entries(2);
    entries[0].title = "old";
    std::string author = "kept";
    // The total is 0 on failure.
    EXPECT_EQ(api.FetchVideoPage(std::to_string(demosite::kUid45), 1, 64, entries, author), 0);
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].title, "old");
    EXPECT_EQ(author, "kept");
    // The unparseable page still reaches the clipboard, so it can be inspected.
    const std::string page = m_window.Clipboard();
    EXPECT_NE(page.find("<html"), std::string::npos);
    const auto lines = m_window.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    // "HH：mm：ss：" then the message and the log's own line end; the page itself is not
    // poured into the log.
    EXPECT_EQ(lines[0].substr(12), kParseError + "\r\n\r\n");
    // The separator after the two hour digits is two bytes. Three digit pairs and three separators
    // take 2×3 + 2×3 = 12 bytes, which is why the message starts at offset 12.
    EXPECT_EQ(lines[0].substr(2, 2), "\xA3\xBA");
    // No request for videos that were never listed.
    EXPECT_TRUE(OfKind(m_site.Requests(), RequestKind::PageList).empty());
}

// Port 1 on loopback refuses the connection. The empty answer then fails to parse and gives the
// same log line as a non-JSON page.
TEST_F(VideoApiTest, UnreachableSiteLogsTheEmptyAnswer) {
    SiteSettings settings = Settings(1);
    settings.apiHost = "127.0.0.1:1";
    VideoApi api(settings);
    std::vector<VideoEntry> entries;
    std::string author;
    // Parallelism 1 and any uid. The request never reaches a site.
    EXPECT_EQ(api.FetchVideoPage("1", 1, 64, entries, author), 0);
    const auto lines = m_window.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(12), kParseError + "\r\n\r\n");
}

// Each case sets up one failure, or none, and checks how the outcome classifies it, including the
// transport failure, HTTP status, page title and a bounded prefix of the body.
TEST_F(VideoApiTest, OutcomeNamesWhyAPageIsNotListed) {
    using http::TransportFailure;
    struct Case {
        const char* name;
        std::string uid;
        std::function<void(SiteSettings&)> setUp;
        ListCause cause;
        TransportFailure transport;
        int status;
        std::string pageTitle;
        std::string firstBytes;  // a prefix of what the outcome holds
    };
    const std::string known = std::to_string(demosite::kUid45);
    // No setup, for cases driven only by the uid.
    const auto none = [](SiteSettings&) {};
    const std::vector<Case> cases = {
        {"listed", known, none, ListCause::Listed, TransportFailure::None, 200, "", ""},
        {"closed port", known, [](SiteSettings& s) { s.apiHost = "127.0.0.1:1"; },
         ListCause::CannotConnect, TransportFailure::Refused, 0, "", ""},
        {"no such host", known, [](SiteSettings& s) { s.apiHost = "nothing-here.invalid"; },
         ListCause::CannotConnect, TransportFailure::Dns, 0, "", ""},
        {"certificate not trusted", known, [](SiteSettings& s) { s.transport.caFile.clear(); },
         ListCause::CannotConnect, TransportFailure::Tls, 0, "", ""},
        {"refused", known,
         [this](SiteSettings&) { m_site.SetFault(RequestKind::List, {FaultKind::Status412}); },
         ListCause::Refused, TransportFailure::None, 412, "412 Precondition Failed", ""},
        {"verification page", known,
         [this](SiteSettings&) { m_site.SetFault(RequestKind::List, {FaultKind::HtmlPage}); },
         ListCause::Refused, TransportFailure::None, 200, "502 Bad Gateway", ""},
        {"error page", known,
         [this](SiteSettings&) { m_site.SetFault(RequestKind::List, {FaultKind::Status500}); },
         ListCause::Unreadable, TransportFailure::None, 500, "500 Internal Server Error",
         "<!DOCTYPE html>"},
        {"answer cut short", known,
         [this](SiteSettings&) {
             // The body is cut after 100 bytes, so the answer starts as valid JSON and cannot be
             // parsed. The outcome keeps its first bytes.
             m_site.SetFault(RequestKind::List, {.kind = FaultKind::ShortLength, .cutAfter = 100});
         },
         ListCause::Unreadable, TransportFailure::None, 200, "", "{\"code\":0,"},
        {"unknown uploader", "99999999", none, ListCause::UnknownUploader, TransportFailure::None,
         200, "", ""},
        {"no uploads", std::to_string(demosite::kUidNoVideos), none, ListCause::NoUploads,
         TransportFailure::None, 200, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's fault first. The setUp call below may then install this
        // case's fault.
        m_site.ClearFaults();
        SiteSettings settings = Settings(2);
        c.setUp(settings);
        // A new client per case, so the settings changed by setUp take effect.
        VideoApi api(settings);
        std::vector<VideoEntry> entries;
        std::string author;
        ListOutcome outcome;
        // A stale title must be overwritten. The cases expecting an empty title prove the outcome
        // is reset on every call.
        outcome.pageTitle = "stale";
        const int total = api.FetchVideoPage(c.uid, 1, 64, entries, author, &outcome);
        // A positive total comes back exactly when the page is listed.
        EXPECT_EQ(total > 0, c.cause == ListCause::Listed);
        EXPECT_EQ(outcome.cause, c.cause);
        EXPECT_EQ(outcome.transport, c.transport);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.pageTitle, c.pageTitle);
        // firstBytes is capped at 80 bytes and filled only for unreadable answers, which the last
        // two checks enforce together.
        EXPECT_TRUE(outcome.firstBytes.starts_with(c.firstBytes)) << outcome.firstBytes;
        EXPECT_LE(outcome.firstBytes.size(), 80u);
        EXPECT_EQ(outcome.firstBytes.empty(), c.firstBytes.empty());
    }
}

// A listing waiting out a site-requested cool-down must end promptly when stopped, and must send
// no further request.
TEST_F(VideoApiTest, StoppedListingEndsItsCoolDownAndSendsNothingMore) {
    // The site refuses once and asks for ten minutes' rest.
    m_site.SetFault(RequestKind::List,
                    {.kind = FaultKind::Status412, .times = 1, .retryAfterSeconds = 600});
    SiteSettings settings = Settings(2);
    // Allowing cool-downs makes the 412 lead to a wait instead of an immediate failure.
    settings.pacing.maxCoolDowns = 3;
    VideoApi api(settings);
    std::vector<VideoEntry> entries;
    std::string author;
    ListOutcome outcome;
    // Runs on its own thread, because the call blocks inside the cool-down.
    std::thread listing([&] {
        api.FetchVideoPage(std::to_string(demosite::kUid45), 1, 64, entries, author, &outcome);
    });
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms, for up to 30 s, until the pacer reports that the cool-down has begun.
    while (api.Pacer()->CoolDownLeftMs() == 0 && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // More than 60000 ms of the 600 s asked for are still left, so the stop below happens early in
    // the wait.
    EXPECT_GT(api.Pacer()->CoolDownLeftMs(), 60000);
    const auto stopped = std::chrono::steady_clock::now();
    // Called from this thread while the listing sleeps, so it has to wake the wait and not just
    // mark a flag for later.
    api.StopListing();
    listing.join();
    // Far less than the cool-down asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(60));
    EXPECT_EQ(outcome.cause, ListCause::Stopped);
    EXPECT_TRUE(entries.empty());
    // Only the refused request was sent. Nothing went out after the stop.
    EXPECT_EQ(OfKind(m_site.Requests(), RequestKind::List).size(), 1u);

    // Stopped stays stopped until allowed again; then the next listing goes through. The pacer's
    // cool-down is the site's and still runs, so a fresh client asks.
    VideoApi fresh(Settings(2));
    // Stopping before any call makes the next call return 0 with cause Stopped, without sending a
    // request.
    fresh.StopListing();
    EXPECT_EQ(
        fresh.FetchVideoPage(std::to_string(demosite::kUid45), 1, 64, entries, author, &outcome),
        0);
    EXPECT_EQ(outcome.cause, ListCause::Stopped);
    EXPECT_EQ(OfKind(m_site.Requests(), RequestKind::List).size(), 1u);
    // AllowListing clears the stop. The same client then lists page 1: a total of 45 and 30
    // entries.
    fresh.AllowListing();
    EXPECT_EQ(
        fresh.FetchVideoPage(std::to_string(demosite::kUid45), 1, 64, entries, author, &outcome),
        45);
    EXPECT_EQ(outcome.cause, ListCause::Listed);
    EXPECT_EQ(entries.size(), 30u);

    // A site that takes its time over the answer: the request itself ends.
    m_site.ClearRequests();
    // 600000 ms, ten minutes, so only a stop can end the request within the test.
    m_site.SetApiLatencyMs(600000);
    VideoApi slow(Settings(2));
    std::thread slowListing([&] {
        slow.FetchVideoPage(std::to_string(demosite::kUid45), 1, 64, entries, author, &outcome);
    });
    // Waits until the site has recorded the list request, so the stop arrives while that request
    // is in flight.
    while (OfKind(m_site.Requests(), RequestKind::List).empty() &&
           std::chrono::steady_clock::now() < due + std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto stoppedSlow = std::chrono::steady_clock::now();
    slow.StopListing();
    slowListing.join();
    // Restores the latency so that later requests in this fixture are not slowed.
    m_site.SetApiLatencyMs(0);
    // Well before the request's own 15 s time-out would have ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedSlow, std::chrono::seconds(10));
    EXPECT_EQ(outcome.cause, ListCause::Stopped);
}

// One video's part list and another's play request fail, and the rest of the page must still be
// whole.
TEST_F(VideoApiTest, VideosWhoseOwnRequestsFail) {
    const demosite::Uploader* uploader = m_site.catalog().FindUploader(demosite::kUid45);
    // The entries come back in catalog order, so catalog videos 1 and 2 become entries 1 and 2.
    const std::string noCid = uploader->videos[1].bvid;
    const std::string noPlay = uploader->videos[2].bvid;
    m_site.SetFault(RequestKind::PageList, noCid, Fault{FaultKind::HtmlPage});
    m_site.SetFault(RequestKind::PlayUrl, noPlay, Fault{FaultKind::Status500});
    VideoApi api(Settings());
    std::vector<VideoEntry> entries;
    std::string author;
    // Per-video failures still return the full total and all 30 entries.
    ASSERT_EQ(api.FetchVideoPage(std::to_string(demosite::kUid45), 1, 80, entries, author), 45);
    ASSERT_EQ(entries.size(), 30u);

    // No cid: the play address is still asked for, with "cid=" followed directly by "&bvid=".
    EXPECT_EQ(entries[1].cid, "");
    bool askedWithEmptyCid = false;
    for (const DemoRequest& request : OfKind(m_site.Requests(), RequestKind::PlayUrl)) {
        // Finds the play request for the video whose part list failed and checks its exact query
        // text.
        if (request.Query("bvid") == noCid) {
            askedWithEmptyCid =
                request.Path() == "/x/player/playurl" &&
                request.requestLine.find("?cid=&bvid=" + noCid + "&qn=80") != std::string::npos;
        }
    }
    EXPECT_TRUE(askedWithEmptyCid);
    // An unreadable play answer leaves the video's PlayInfo empty; its neighbours are whole.
    EXPECT_EQ(entries[2].playInfo, PlayInfo{});
    EXPECT_FALSE(entries[2].cid.empty());
    EXPECT_FALSE(entries[3].playInfo.url.empty());
    // Failures of single videos are not logged.
    EXPECT_TRUE(m_window.LogLines().empty());
}

TEST_F(VideoApiTest, FirstCidOfSeveralPartsWins) {
    const demosite::Video* multiPart = nullptr;
    // Picks the first video of this uploader that has more than one part.
    for (const demosite::Video& video : m_site.catalog().FindUploader(demosite::kUidMany)->videos) {
        if (video.cids.size() > 1) {
            multiPart = &video;
            break;
        }
    }
    ASSERT_NE(multiPart, nullptr);
    // Returns the first part's cid. An unknown bvid gives empty text.
    EXPECT_EQ(FetchPartCid(Settings(), multiPart->bvid), std::to_string(multiPart->cids.front()));
    EXPECT_EQ(FetchPartCid(Settings(), "BV1notthere0"), "");
}

TEST_F(VideoApiTest, EveryPartWithItsTitle) {
    const demosite::Video& lecture = m_site.catalog().FindUploader(demosite::kUidParts)->videos[0];
    ASSERT_EQ(lecture.cids.size(), 3U);
    const std::vector<VideoPart> parts = FetchParts(Settings(), lecture.bvid);
    ASSERT_EQ(parts.size(), 3U);
    for (size_t k = 0; k < parts.size(); ++k) {
        EXPECT_EQ(parts[k].cid, std::to_string(lecture.cids[k]));
    }
    // Part titles keep characters such as "/" and "?", which SanitizeFileName would remove from
    // entry titles.
    EXPECT_EQ(parts[1].title, datautil::TextFromUtf8("第二讲：矩阵/乘法"));
    EXPECT_EQ(parts[2].title, datautil::TextFromUtf8("第三讲 行列式?"));
    // No video, or an answer that is no part list: no parts.
    EXPECT_TRUE(FetchParts(Settings(), "BV1notthere0").empty());
    // A fault with no bvid applies to every part-list request.
    m_site.SetFault(demosite::RequestKind::PageList,
                    demosite::Fault{demosite::FaultKind::HtmlPage});
    EXPECT_TRUE(FetchParts(Settings(), lecture.bvid).empty());
}

TEST_F(VideoApiTest, QualityCodesOnTheWire) {
    const demosite::Video& video = m_site.catalog().FindUploader(demosite::kUid45)->videos[0];
    const std::string cid = std::to_string(video.cids.front());
    const struct {
        int asked;
        const char* onWire;
    } cases[] = {{0, "80"}, {8, "80"}, {15, "80"}, {16, "16"}, {32, "32"}, {64, "64"}, {80, "80"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        m_site.ClearRequests();
        PlayInfo info;
        const std::string url = FetchPlayAddress(Settings(), video.bvid, cid, c.asked, &info);
        const auto requests = m_site.Requests();
        // FetchPlayAddress sends only the play request and asks for no part list.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Query("qn"), c.onWire);
        // The granted quality matches what the site gives for the code actually sent.
        EXPECT_EQ(info.quality, std::to_string(video.GrantedQuality(std::stoi(c.onWire))));
        // The returned address is the one stored in info.url, and the backup differs from it.
        EXPECT_EQ(url, info.url);
        EXPECT_NE(info.backupUrl, info.url);
        EXPECT_FALSE(info.backupUrl.empty());
    }
}

TEST_F(VideoApiTest, PlayAnswerWithoutDataEmptiesEveryField) {
    // A valid answer lacking "data" (the site's error answer for an unknown video).
    PlayInfo info{"1", "2", "3", "4", "5"};
    const std::string url = FetchPlayAddress(Settings(), "BV1notthere0", "1", 64, &info);
    EXPECT_EQ(url, "");
    EXPECT_EQ(info, PlayInfo{});
    // Not JSON at all: nothing is touched.
    m_site.SetFault(RequestKind::PlayUrl, Fault{FaultKind::HtmlPage});
    PlayInfo kept{"1", "2", "3", "4", "5"};
    // When the answer cannot be parsed at all, the call returns empty and leaves every field as it
    // was.
    EXPECT_EQ(FetchPlayAddress(Settings(), "BV1notthere0", "1", 64, &kept), "");
    EXPECT_EQ(kept, (PlayInfo{"1", "2", "3", "4", "5"}));
}

TEST_F(VideoApiTest, HeaderLinesOnTheWire) {
    VideoApi api(Settings(1));
    std::vector<VideoEntry> entries;
    std::string author;
    // Page 3 lists nothing and page 2 lists 15, so exactly 15 part-list and 15 play requests
    // follow. lists[1] is the page 2 request.
    ASSERT_EQ(api.FetchVideoPage(std::to_string(demosite::kUid45), 3, 64, entries, author), 45);
    ASSERT_EQ(api.FetchVideoPage(std::to_string(demosite::kUid45), 2, 64, entries, author), 45);
    const auto requests = m_site.Requests();
    const std::string host = m_site.ApiHost();

    const auto lists = OfKind(requests, RequestKind::List);
    ASSERT_EQ(lists.size(), 2u);
    // The Referer is the full https address of the list request itself.
    const std::string listUrl = "https://" + host +
                                "/x/space/arc/search?mid=" + std::to_string(demosite::kUid45) +
                                "&pn=2&ps=30&index=1&jsonp=jsonp";
    EXPECT_EQ(lists[1].scheme, "https");
    EXPECT_EQ(lists[1].requestLine,
              "GET /x/space/arc/search?mid=" + std::to_string(demosite::kUid45) +
                  "&pn=2&ps=30&index=1&jsonp=jsonp HTTP/1.1");
    EXPECT_EQ(lists[1].Header("Accept"), "application/json, text/plain, */*");
    EXPECT_EQ(lists[1].Header("Referer"), listUrl);
    EXPECT_EQ(lists[1].Header("Accept-Language"), "zh-cn");
    // The table's names, capitalised by the layer, in the table's order, then the completions.
    std::vector<std::string> ours;
    // Host is skipped, since the HTTP layer adds it. The remaining names must appear in this exact
    // order.
    for (const std::string& name : lists[1].HeaderNames()) {
        if (name != "Host") {
            ours.push_back(name);
        }
    }
    EXPECT_EQ(ours,
              (std::vector<std::string>{"Accept", "User-Agent", "Referer", "Accept-Language"}));
    // List and part-list requests carry different User-Agent strings.
    EXPECT_NE(lists[1].Header("User-Agent").find("Win64; x64"), std::string::npos);

    const auto parts = OfKind(requests, RequestKind::PageList);
    const auto plays = OfKind(requests, RequestKind::PlayUrl);
    ASSERT_EQ(parts.size(), 15u);
    ASSERT_EQ(plays.size(), 15u);
    const VideoEntry& first = entries[0];
    // Part lists go over https and play addresses over plain http, each with its own header set.
    EXPECT_EQ(parts[0].scheme, "https");
    EXPECT_EQ(parts[0].requestLine,
              "GET /x/player/pagelist?bvid=" + first.bvid + "&jsonp=jsonp HTTP/1.1");
    EXPECT_FALSE(parts[0].HasHeader("Connection"));
    EXPECT_FALSE(parts[0].HasHeader("Referer"));
    EXPECT_EQ(parts[0].Header("Accept"), "application/json, text/javascript, */*; q=0.01");
    EXPECT_EQ(parts[0].Header("Accept-Language"), "zh-CN,zh;q=0.9");
    EXPECT_EQ(parts[0].Header("Accept-Encoding"), "gbk, GB2312");
    EXPECT_EQ(parts[0].Header("Cache-Control"), "no-cache");
    EXPECT_NE(parts[0].Header("User-Agent").find("WOW64"), std::string::npos);

    EXPECT_EQ(plays[0].scheme, "http");
    const std::string playUrl =
        "http://" + host + "/x/player/playurl?cid=" + first.cid + "&bvid=" + first.bvid + "&qn=64";
    EXPECT_EQ(plays[0].requestLine,
              "GET /x/player/playurl?cid=" + first.cid + "&bvid=" + first.bvid + "&qn=64 HTTP/1.1");
    EXPECT_FALSE(plays[0].HasHeader("Connection"));
    EXPECT_EQ(plays[0].Header("Referer"), playUrl);
    EXPECT_EQ(plays[0].Header("Accept-Language"), "zh-CN,zh;q=0.9");
    // One video's part list comes before its play address.
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].kind == RequestKind::PlayUrl) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(requests[i - 1].kind, RequestKind::PageList);
            EXPECT_EQ(requests[i - 1].Query("bvid"), requests[i].Query("bvid"));
        }
    }
}

// Sequential and four-worker clients must give equal totals, authors and entries, with the entries
// in the same order.
TEST_F(VideoApiTest, ParallelPageGivesTheSameRecordsAsSequential) {
    for (const int64_t uid : {demosite::kUid45, demosite::kUidMany}) {
        SCOPED_TRACE(uid);
        const size_t total = m_site.catalog().FindUploader(uid)->videos.size();
        std::vector<VideoEntry> sequential;
        std::vector<VideoEntry> parallel;
        std::string author1;
        std::string author2;
        VideoApi one(Settings(1));
        VideoApi four(Settings(4));
        for (int page = 1; page <= 2; ++page) {
            EXPECT_EQ(one.FetchVideoPage(std::to_string(uid), page, 32, sequential, author1),
                      four.FetchVideoPage(std::to_string(uid), page, 32, parallel, author2));
            EXPECT_EQ(author1, author2);
            // Page 2 holds the remainder: 45 − 30 = 15 for the 45-video uploader.
            ASSERT_EQ(sequential.size(), page == 1 ? 30u : std::min<size_t>(30, total - 30));
            EXPECT_EQ(parallel, sequential);
        }
    }
}

TEST_F(VideoApiTest, WorkersKeepTheirConnectionsAcrossPages) {
    VideoApi api(Settings(4));
    std::vector<VideoEntry> entries;
    std::string author;
    const std::string uid = std::to_string(demosite::kUidMany);
    for (int page = 1; page <= 3; ++page) {
        // Three pages, each returning the uploader's full count as its total.
        ASSERT_EQ(api.FetchVideoPage(uid, page, 64, entries, author), demosite::kManyVideoCount);
    }
    std::set<int> connections;
    size_t videoRequests = 0;
    for (const DemoRequest& request : m_site.Requests()) {
        if (request.kind == RequestKind::PageList || request.kind == RequestKind::PlayUrl) {
            connections.insert(request.connectionId);
            ++videoRequests;
        }
    }
    // 3 pages × 30 videos × 2 requests (part list and play address) = 180.
    EXPECT_EQ(videoRequests, 180u);
    // Each worker holds one https and one http connection at most.
    EXPECT_LE(connections.size(), 8u);
}

}  // namespace
// A listing asks about a video only where it is wanted; new-only stops where the archive begins.
TEST_F(VideoApiTest, ListUploaderAsksOnlyWhatThePlanWants) {
    const std::vector<demosite::Video>& videos =
        m_site.catalog().FindUploader(demosite::kUidMany)->videos;
    // Builds an isArchived test in which the first count catalog videos are new and every other
    // video counts as archived.
    const auto newest = [&](std::size_t count) {
        return [&videos, count](const VideoEntry& entry) {
            for (std::size_t i = 0; i < count && i < videos.size(); ++i) {
                if (videos[i].bvid == entry.bvid) {
                    return false;
                }
            }
            return true;
        };
    };
    struct Case {
        const char* name;
        std::size_t newVideos;  // the newest this many are not archived
        bool newOnly;
        Resolve resolve;
        std::size_t lists;
        std::size_t resolved;  // part lists, and as many play addresses
        std::size_t listed;    // the first this many videos, in list order
    };
    const std::size_t all = videos.size();
    const Case cases[] = {
        {"everything, nothing asked about", all, false, Resolve::None, 12, 0, all},
        {"an archived re-run", 0, false, Resolve::NotArchived, 12, 0, all},
        {"new ones resolved", 2, false, Resolve::NotArchived, 12, 2, all},
        {"new only, nothing new", 0, true, Resolve::NotArchived, 1, 0, 0},
        {"new only, one new", 1, true, Resolve::NotArchived, 1, 1, 1},
        {"new only, into the second page", 35, true, Resolve::NotArchived, 2, 35, 35},
        {"new only, a whole page new", 60, true, Resolve::None, 3, 0, 60},
    };
    // Both parallelism settings must send the same requests and give the same entries.
    for (const int parallelism : {1, 4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", parallelism " + std::to_string(parallelism));
            m_site.ClearRequests();
            VideoApi api(Settings(parallelism));
            ListingPlan plan;
            plan.uid = std::to_string(demosite::kUidMany);
            plan.quality = 32;
            plan.isArchived = newest(c.newVideos);
            plan.newOnly = c.newOnly;
            plan.resolve = c.resolve;
            const Listing listing = api.ListUploader(plan);
            // The total is the uploader's count, however few pages were listed.
            EXPECT_EQ(listing.total, demosite::kManyVideoCount);
            EXPECT_FALSE(listing.stopped);
            EXPECT_TRUE(listing.failures.empty());
            const std::vector<DemoRequest> requests = m_site.Requests();
            EXPECT_EQ(OfKind(requests, RequestKind::List).size(), c.lists);
            EXPECT_EQ(OfKind(requests, RequestKind::PageList).size(), c.resolved);
            EXPECT_EQ(OfKind(requests, RequestKind::PlayUrl).size(), c.resolved);
            ASSERT_EQ(listing.entries.size(), c.listed);
            for (std::size_t i = 0; i < listing.entries.size(); ++i) {
                const VideoEntry& entry = listing.entries[i];
                ASSERT_EQ(entry.bvid, videos[i].bvid) << i;
                EXPECT_EQ(entry.length, videos[i].length);
                // A video is resolved only if resolving is on and it is one of the new ones.
                // Resolve::None leaves the cid and quality empty even for new videos.
                const bool resolved = c.resolve != Resolve::None && i < c.newVideos;
                EXPECT_EQ(entry.cid, resolved ? std::to_string(videos[i].cids.front()) : "");
                EXPECT_EQ(entry.playInfo.quality,
                          resolved ? std::to_string(videos[i].GrantedQuality(32)) : "");
            }
        }
    }
}

TEST_F(VideoApiTest, ListUploaderGivesTheRecordsOfFetchVideoPage) {
    VideoApi api(Settings(4));
    ListingPlan plan;
    plan.uid = std::to_string(demosite::kUid45);
    plan.quality = 64;
    // Resolve::All resolves every video, so the listing must equal two FetchVideoPage pages of 30
    // and 15.
    plan.resolve = Resolve::All;
    const Listing listing = api.ListUploader(plan);
    EXPECT_EQ(listing.total, 45);
    // The last page listed is page 2 of 45 videos.
    EXPECT_EQ(listing.lastListed, 2);
    ASSERT_EQ(listing.entries.size(), 45u);
    const std::vector<VideoEntry> first(listing.entries.begin(), listing.entries.begin() + 30);
    const std::vector<VideoEntry> second(listing.entries.begin() + 30, listing.entries.end());
    ExpectEntriesMatch(first, demosite::kUid45, 1, 64);
    ExpectEntriesMatch(second, demosite::kUid45, 2, 64);
    EXPECT_EQ(listing.author, datautil::TextFromUtf8("演示君"));
}

TEST_F(VideoApiTest, TheNextPageIsAskedWhileThisOnesVideosAreResolved) {
    // A 10 ms delay per answer makes the overlap of list and video requests measurable.
    m_site.SetApiLatencyMs(10);
    VideoApi api(Settings(4));
    ListingPlan plan;
    plan.uid = std::to_string(demosite::kUidMany);
    plan.newOnly = true;
    // lastPage caps the listing at two list requests, giving 60 entries.
    plan.lastPage = 2;
    plan.resolve = Resolve::NotArchived;
    const Listing listing = api.ListUploader(plan);
    ASSERT_EQ(listing.entries.size(), 60u);
    const std::vector<DemoRequest> requests = m_site.Requests();
    const std::vector<DemoRequest> lists = OfKind(requests, RequestKind::List);
    ASSERT_EQ(lists.size(), 2u);
    std::set<std::string> firstPage;
    for (std::size_t i = 0; i < 30; ++i) {
        firstPage.insert(listing.entries[i].bvid);
    }
    std::chrono::steady_clock::time_point lastOfFirstPage{};
    for (const DemoRequest& request : OfKind(requests, RequestKind::PlayUrl)) {
        if (firstPage.contains(request.Query("bvid"))) {
            lastOfFirstPage = std::max(lastOfFirstPage, request.received);
        }
    }
    // The page 2 list request arrives before the last play request of page 1's videos, so the next
    // page is asked while the current page is still being resolved.
    EXPECT_LT(lists[1].received, lastOfFirstPage);
}

TEST_F(VideoApiTest, AListingWithoutAFirstPageOrStoppedListsNothing) {
    VideoApi api(Settings(4));
    std::vector<VideoEntry> entries;
    std::string author;
    ListingPlan plan;
    plan.uid = std::to_string(demosite::kUid45);
    // ListVideoPage lists only: one request, and entries without cids.
    ASSERT_EQ(api.ListVideoPage(plan.uid, 1, entries, author), 45);
    EXPECT_EQ(entries.size(), 30u);
    EXPECT_TRUE(entries.front().cid.empty());
    EXPECT_EQ(m_site.Requests().size(), 1u);
    // The first page's list request fails. The listing gives a total of 0, no entries, and the
    // first page's cause in listing.first.
    m_site.SetFault(RequestKind::List, Fault{FaultKind::Status500, 1});
    Listing listing = api.ListUploader(plan);
    EXPECT_EQ(listing.total, 0);
    EXPECT_EQ(listing.first.cause, ListCause::Unreadable);
    EXPECT_TRUE(listing.entries.empty());
    m_site.ClearFaults();
    m_site.ClearRequests();
    // Once faults are cleared, the same client lists all 45 entries.
    listing = api.ListUploader(plan);
    EXPECT_EQ(listing.entries.size(), 45u);
    // After StopListing, the next listing reports stopped and lists nothing.
    api.StopListing();
    listing = api.ListUploader(plan);
    EXPECT_TRUE(listing.stopped);
    EXPECT_TRUE(listing.entries.empty());
}

}  // namespace varnock::siteapi

/*
 * Starts one demo site for the whole suite and checks its JSON API answers, fetched over HTTP and
 * HTTPS by a client that trusts the site's CA. Fetch requires a 200 status, a UTF-8 JSON content
 * type and a compact body, then parses without throwing, so a body that is not JSON shows up as a
 * discarded value. Each test compares the answers with the site's catalog, read through
 * UploaderOf. The shared site must exist before any fixture object is built, because each test's
 * client is constructed from the site's CA file.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "SiteClient.h"
#include "demosite/DemoSite.h"

namespace varnock::demosite {
namespace {

using Json = nlohmann::json;

class ApiAnswer : public testing::Test {
protected:
    // The site is built once and shared by every test in the suite; a site that fails to start is
    // reported as a failure.
    static void SetUpTestSuite() {
        s_site = new DemoSite(DemoSiteOptions{});
        ASSERT_TRUE(s_site->Start());
    }
    static void TearDownTestSuite() {
        delete s_site;
        s_site = nullptr;
    }

    // The same host serves both schemes, so only the scheme part of the URL differs between plain
    // and TLS requests.
    static std::string Url(const std::string& scheme, const std::string& target) {
        return scheme + "://" + s_site->ApiHost() + target;
    }
    // The answer parsed; a discarded value when it is not JSON.
    Json Fetch(const std::string& scheme, const std::string& target) {
        const Reply reply = m_client.Get(Url(scheme, target));
        EXPECT_EQ(reply.result, CURLE_OK) << target;
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
        // Compact: the site writes no spaces or line breaks between members.
        EXPECT_EQ(reply.body.find("\n"), std::string::npos);
        // A space after a member name's closing quote and colon would mean the body was
        // pretty-printed.
        EXPECT_EQ(reply.body.find("\": "), std::string::npos);
        // The third argument turns off exceptions, so a parse error returns a discarded value that
        // callers test with is_discarded or is_object.
        return Json::parse(reply.body, nullptr, false);
    }
    // FindUploader's result is dereferenced unchecked, so only uids present in the catalog may be
    // passed.
    static const Uploader& UploaderOf(int64_t uid) { return *s_site->catalog().FindUploader(uid); }

    static DemoSite* s_site;
    // The initializer reads s_site, so it depends on SetUpTestSuite having run; each test gets a
    // fresh client.
    SiteClient m_client{s_site->CaFile()};
};

DemoSite* ApiAnswer::s_site = nullptr;

TEST_F(ApiAnswer, UploadListPages) {
    struct Case {
        int64_t uid;
        std::string pn;
        std::string ps;
        size_t first;  // index of the first video of the page
        size_t listed;
        int64_t answeredPn;
    };
    // With kUid45's 45 videos and ps=30, page 2 starts at index 30 and lists 15, and page 3 lists
    // none. pn=0 is answered as page 1. For kUidMany, page 12 starts at 330 and lists 17, so these
    // cases expect 347 videos in all.
    const Case cases[] = {
        {kUid45, "1", "30", 0, 30, 1},       {kUid45, "2", "30", 30, 15, 2},
        {kUid45, "3", "30", 45, 0, 3},       {kUid45, "0", "30", 0, 30, 1},
        {kUid60, "2", "30", 30, 30, 2},      {kUid60, "3", "30", 60, 0, 3},
        {kUidMany, "12", "30", 330, 17, 12}, {kUidMany, "2", "50", 50, 50, 2},
        {kUidNoVideos, "1", "30", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + " pn=" + c.pn + " ps=" + c.ps);
        const std::string target = "/x/space/arc/search?mid=" + std::to_string(c.uid) +
                                   "&pn=" + c.pn + "&ps=" + c.ps + "&index=1&jsonp=jsonp";
        const Json answer = Fetch("https", target);
        ASSERT_FALSE(answer.is_discarded());
        EXPECT_EQ(answer["code"], 0);
        EXPECT_EQ(answer["message"], "0");
        EXPECT_EQ(answer["ttl"], 1);
        const Uploader& uploader = UploaderOf(c.uid);
        // count is the uploader's total number of videos, not the size of this page.
        EXPECT_EQ(answer["data"]["page"]["count"], uploader.videos.size());
        EXPECT_EQ(answer["data"]["page"]["pn"], c.answeredPn);
        EXPECT_EQ(answer["data"]["page"]["ps"], std::stoi(c.ps));
        EXPECT_TRUE(answer["data"]["list"]["tlist"].is_object());
        const Json& vlist = answer["data"]["list"]["vlist"];
        ASSERT_TRUE(vlist.is_array());
        ASSERT_EQ(vlist.size(), c.listed);
        for (size_t j = 0; j < vlist.size(); ++j) {
            // Entries are matched by position against the catalog, so the list must keep the
            // catalog's order.
            const Video& video = uploader.videos[c.first + j];
            const Json& entry = vlist[j];
            EXPECT_EQ(entry["bvid"], video.bvid);
            EXPECT_EQ(entry["title"], video.title);
            EXPECT_EQ(entry["length"], video.length);
            EXPECT_EQ(entry["author"], uploader.name);
            EXPECT_EQ(entry["description"], video.description);
            // Covers are served by the site itself.
            EXPECT_EQ(entry["pic"], "http://" + s_site->ApiHost() + CoverPath(video));
            EXPECT_TRUE(entry["created"].is_number_integer());
            EXPECT_EQ(entry["created"], video.created);
            EXPECT_TRUE(entry["typeid"].is_number_integer());
            EXPECT_EQ(entry["aid"], video.aid);
            EXPECT_EQ(entry["mid"], c.uid);
            // Hidden play counts are written as the string "--" rather than as a number.
            if (video.play) {
                EXPECT_TRUE(entry["play"].is_number_integer());
                EXPECT_EQ(entry["play"], *video.play);
            } else {
                EXPECT_EQ(entry["play"], "--");
            }
            // These members are checked only for presence, not for their values.
            for (const char* member : {"comment", "subtitle", "copyright", "review", "video_review",
                                       "hide_click", "is_pay", "is_union_video"}) {
                EXPECT_TRUE(entry.contains(member)) << member;
            }
        }
    }
}

// Targets cover an unknown mid, a non-numeric mid, a missing mid and unknown bvids. Each is still
// answered with status 200, because Fetch requires it, but with a nonzero code and no data member.
TEST_F(ApiAnswer, RefusedRequestsCarryACodeAndNoData) {
    const std::string targets[] = {
        "/x/space/arc/search?mid=99999&pn=1&ps=30",
        "/x/space/arc/search?mid=abc&pn=1&ps=30",
        "/x/space/arc/search?pn=1&ps=30",
        "/x/player/pagelist?bvid=BV1xxxxxxxxx&jsonp=jsonp",
        "/x/player/playurl?cid=1&bvid=BV1xxxxxxxxx&qn=64",
        // A known video with an empty cid, or with a cid of another video.
        "/x/player/playurl?cid=&bvid=" + UploaderOf(kUid45).videos[0].bvid + "&qn=64",
        "/x/player/playurl?cid=" + std::to_string(UploaderOf(kUid45).videos[1].cids[0]) +
            "&bvid=" + UploaderOf(kUid45).videos[0].bvid + "&qn=64",
    };
    for (const std::string& target : targets) {
        const Json answer = Fetch("http", target);
        ASSERT_TRUE(answer.is_object()) << target;
        EXPECT_NE(answer["code"], 0) << target;
        EXPECT_TRUE(answer["message"].is_string()) << target;
        EXPECT_FALSE(answer.contains("data")) << target;
    }
}

TEST_F(ApiAnswer, PartListNamesEveryPartFirstPartFirst) {
    const Video& twoParts = UploaderOf(kUid45).videos[0];
    ASSERT_GT(twoParts.cids.size(), 1U);
    for (const std::string scheme : {"http", "https"}) {
        const Reply reply =
            m_client.Get(Url(scheme, "/x/player/pagelist?bvid=" + twoParts.bvid + "&jsonp=jsonp"));
        ASSERT_EQ(reply.status, 200);
        // The program takes the text between the first `cid":` and the next comma.
        const size_t marker = reply.body.find("cid\":");
        ASSERT_NE(marker, std::string::npos);
        // Adding 5 skips the five characters of the marker. The text up to the next comma must be
        // exactly the first part's cid, which relies on the compact output and on the first part
        // coming first.
        EXPECT_EQ(reply.body.substr(marker + 5, reply.body.find(',', marker) - marker - 5),
                  std::to_string(twoParts.cids[0]));
        // Unlike Fetch, this parse throws if the body is not JSON.
        const Json answer = Json::parse(reply.body);
        EXPECT_EQ(answer["code"], 0);
        ASSERT_EQ(answer["data"].size(), twoParts.cids.size());
        for (size_t i = 0; i < twoParts.cids.size(); ++i) {
            EXPECT_EQ(answer["data"][i]["cid"], twoParts.cids[i]);
            // Page numbers are 1-based and follow the order of the data array.
            EXPECT_EQ(answer["data"][i]["page"], i + 1);
            for (const char* member : {"from", "part", "duration", "vid", "weblink", "dimension"}) {
                EXPECT_TRUE(answer["data"][i].contains(member)) << member;
            }
        }
    }
}

TEST_F(ApiAnswer, PlayAddressGrantsTheBestOfferedAtOrBelowTheAsked) {
    const std::vector<Video>& videos = UploaderOf(kUid45).videos;
    // find_if's result is dereferenced unchecked, so the catalog must hold a video with each of
    // the quality lists used below.
    const auto find = [&videos](const std::vector<int>& qualities) -> const Video& {
        return *std::find_if(videos.begin(), videos.end(),
                             [&](const Video& v) { return v.qualities == qualities; });
    };
    struct Case {
        const Video& video;
        int asked;
        int granted;
    };
    // A video is granted the highest offered quality at or below the asked one. Asking 32 from
    // {80, 64} finds none that low and gets 64, the lowest offered. Asking 80 from {32, 16} gets
    // 32.
    const Case cases[] = {
        {find({80, 64, 32, 16}), 80, 80}, {find({80, 64, 32, 16}), 64, 64},
        {find({80, 64, 32, 16}), 16, 16}, {find({80, 64}), 32, 64},
        {find({32, 16}), 80, 32},         {find({32, 16}), 64, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.video.bvid + " qn=" + std::to_string(c.asked));
        const Json answer =
            Fetch("http", "/x/player/playurl?cid=" + std::to_string(c.video.cids[0]) +
                              "&bvid=" + c.video.bvid + "&qn=" + std::to_string(c.asked));
        ASSERT_EQ(answer["code"], 0);
        const Json& data = answer["data"];
        EXPECT_EQ(data["quality"], c.granted);
        EXPECT_TRUE(data["timelength"].is_number_integer());
        EXPECT_EQ(data["accept_quality"], Json(c.video.qualities));
        const Json& durl = data["durl"][0];
        // The size must be that of the granted quality, not of the asked one.
        EXPECT_EQ(durl["size"], c.video.SizeOf(c.granted));
        const std::string url = durl["url"];
        EXPECT_TRUE(url.starts_with("http://" + s_site->ApiHost() + "/")) << url;
        EXPECT_NE(url.find(VideoPath(c.video.bvid, c.video.cids[0], c.granted)), std::string::npos)
            << url;
        // There must be two backups, different from each other and from the main URL.
        ASSERT_EQ(durl["backup_url"].size(), 2U);
        EXPECT_NE(durl["backup_url"][0], url);
        EXPECT_NE(durl["backup_url"][1], url);
        EXPECT_NE(durl["backup_url"][0], durl["backup_url"][1]);
        for (const char* member :
             {"from", "result", "format", "accept_format", "accept_description", "video_codecid",
              "seek_param", "seek_type"}) {
            EXPECT_TRUE(data.contains(member)) << member;
        }
        for (const char* member : {"order", "length", "ahead", "vhead"}) {
            EXPECT_TRUE(durl.contains(member)) << member;
        }
    }
}

// One port, both schemes: the same answer over plain HTTP and over verified TLS.
TEST_F(ApiAnswer, BothSchemesOnOnePort) {
    const std::string target = "/x/space/arc/search?mid=" + std::to_string(kUid60) + "&pn=1&ps=30";
    const Reply plain = m_client.Get(Url("http", target));
    const Reply secure = m_client.Get(Url("https", target));
    ASSERT_EQ(plain.result, CURLE_OK);
    ASSERT_EQ(secure.result, CURLE_OK) << curl_easy_strerror(secure.result);
    // Identical bodies show that the answer does not depend on the scheme.
    EXPECT_EQ(plain.body, secure.body);

    // A client that does not trust the site's CA is refused the handshake.
    SiteClient untrusting("/nonexistent-ca.pem");
    // The CA file does not exist, so the server's certificate cannot be verified and the transfer
    // fails.
    EXPECT_NE(untrusting.Get(Url("https", target)).result, CURLE_OK);
    // The last two recorded requests must be the plain one and then the secure one, so the refused
    // handshake must add no entry.
    const std::vector<DemoRequest> requests = s_site->Requests();
    ASSERT_GE(requests.size(), 2U);
    EXPECT_EQ(requests[requests.size() - 2].scheme, "http");
    EXPECT_EQ(requests.back().scheme, "https");
}

TEST_F(ApiAnswer, UnknownPathIsNotFound) {
    EXPECT_EQ(m_client.Get(Url("http", "/x/unknown")).status, 404);
}

}  // namespace
}  // namespace varnock::demosite

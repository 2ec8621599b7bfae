/*
 * Checks the video file and cover routes of DemoSite through SiteClient: whole bodies and byte
 * ranges, HEAD, the Referer rule, unknown files, the backup and redirect prefixes, per-part bytes
 * and parallel clients. Each test starts a site in SetUp and compares what comes back with the
 * bytes the catalog gives for each file, via VideoBytes and CoverBytes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "SiteClient.h"
#include "demosite/DemoSite.h"

namespace varnock::demosite {
namespace {

class VideoFile : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_site.Start()); }

    const Video& VideoAt(size_t index) const {
        return m_site.catalog().FindUploader(kUid45)->videos[index];
    }
    // prefix goes in front of the file path, for example "/b1" for a backup address.
    std::string UrlOf(const Video& video, int quality, const std::string& prefix = "") const {
        return "http://" + m_site.ApiHost() + prefix +
               VideoPath(video.bvid, video.cids[0], quality);
    }
    // Without the web origin's Referer, the file routes answer 403, as a case below checks.
    std::vector<std::string> Referer() const {
        return {"Referer: " + m_site.WebOrigin() + "/video"};
    }

    DemoSite m_site;
    // Declared after m_site, so the site exists when this initializer reads its CaFile.
    SiteClient m_client{m_site.CaFile()};
};

TEST_F(VideoFile, WholeBodyAndRanges) {
    const Video& video = VideoAt(3);
    const uint64_t size = video.SizeOf(64);
    const std::string url = UrlOf(video, 64);

    const Reply whole = m_client.Get(url, Referer());
    ASSERT_EQ(whole.result, CURLE_OK);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.Header("Content-Length"), std::to_string(size));
    EXPECT_EQ(whole.Header("Content-Type"), "video/mp4");
    EXPECT_TRUE(whole.body == VideoBytes(video, 64, 0, size));

    struct Case {
        std::string range;
        int status;
        uint64_t first;
        uint64_t length;
    };
    // A suffix range such as -100 gives the last 100 bytes. An end past the file is cut to its
    // last byte, so size-5 to size+50 gives 5 bytes. A start at the end, a reversed range and -0
    // all give 416.
    const Case cases[] = {
        {"bytes=0-9", 206, 0, 10},
        {"bytes=1000-", 206, 1000, size - 1000},
        {"bytes=-100", 206, size - 100, 100},
        {"bytes=" + std::to_string(size - 5) + "-" + std::to_string(size + 50), 206, size - 5, 5},
        {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
        {"bytes=10-5", 416, 0, 0},
        {"bytes=-0", 416, 0, 0},
        {"bytes=0-1,5-6", 200, 0, size},  // several ranges: the whole body
        {"items=0-9", 200, 0, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        std::vector<std::string> headers = Referer();
        headers.push_back("Range: " + c.range);
        const Reply reply = m_client.Get(url, headers);
        ASSERT_EQ(reply.result, CURLE_OK);
        EXPECT_EQ(reply.status, c.status);
        // A 416 answer carries only the total size in Content-Range; its body is not checked.
        if (c.status == 416) {
            EXPECT_EQ(reply.Header("Content-Range"), "bytes */" + std::to_string(size));
            continue;
        }
        EXPECT_TRUE(reply.body == VideoBytes(video, 64, c.first, c.length));
        if (c.status == 206) {
            // The last byte is first + length - 1, so bytes=0-9 gives "bytes 0-9/size".
            EXPECT_EQ(reply.Header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                         std::to_string(c.first + c.length - 1) +
                                                         "/" + std::to_string(size));
        }
    }
}

TEST_F(VideoFile, HeadAnnouncesTheLengthWithoutABody) {
    const Video& video = VideoAt(4);
    // HEAD announces the same length that the GET below brings.
    const Reply head = m_client.Head(UrlOf(video, 32), Referer());
    ASSERT_EQ(head.result, CURLE_OK);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(video.SizeOf(32)));
    EXPECT_TRUE(head.body.empty());
    // The connection is still good for a GET after it.
    const Reply get = m_client.Get(UrlOf(video, 32), Referer());
    EXPECT_EQ(get.body.size(), video.SizeOf(32));
    const std::vector<DemoRequest> requests = m_site.Requests();
    ASSERT_EQ(requests.size(), 2U);
    // The HEAD left the connection usable, so both requests share one id.
    EXPECT_EQ(requests[0].connectionId, requests[1].connectionId);
}

TEST_F(VideoFile, RefusedWithoutTheSitesRefererOrForAnUnknownFile) {
    const Video& video = VideoAt(3);
    struct Case {
        std::string url;
        std::vector<std::string> headers;
        long status;
    };
    // A Referer on the web origin passes with or without /video, while an http one on the API host
    // does not. A quality not offered, another video's cid, an unknown bvid and an unknown prefix
    // such as /x each give 404.
    const Case cases[] = {
        {UrlOf(video, 64), {}, 403},
        {UrlOf(video, 64), {"Referer: https://elsewhere.invalid/video"}, 403},
        {UrlOf(video, 64), {"Referer: http://" + m_site.ApiHost() + "/video"}, 403},
        {UrlOf(video, 64), {"Referer: " + m_site.WebOrigin()}, 200},
        {UrlOf(video, 48), Referer(), 404},  // a quality it does not offer
        {"http://" + m_site.ApiHost() + VideoPath(video.bvid, VideoAt(5).cids[0], 64), Referer(),
         404},
        {"http://" + m_site.ApiHost() + VideoPath("BV1000000000", 1, 64), Referer(), 404},
        // The backup addresses and the redirect target serve the same file.
        {UrlOf(video, 64, "/b1"), Referer(), 200},
        {UrlOf(video, 64, "/b2"), Referer(), 200},
        {UrlOf(video, 64, "/r"), Referer(), 200},
        {UrlOf(video, 64, "/x"), Referer(), 404},
    };
    for (const Case& c : cases) {
        const Reply reply = m_client.Get(c.url, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.url;
        // Each address that answers 200 must give this video's whole quality-64 file.
        if (c.status == 200) {
            EXPECT_TRUE(reply.body == VideoBytes(video, 64, 0, video.SizeOf(64))) << c.url;
        }
    }
}

TEST_F(VideoFile, EveryAddressOfAPlayAnswerDownloads) {
    const Video& video = VideoAt(0);
    const Reply play = m_client.Get("http://" + m_site.ApiHost() +
                                    "/x/player/playurl?cid=" + std::to_string(video.cids[0]) +
                                    "&bvid=" + video.bvid + "&qn=80");
    ASSERT_EQ(play.status, 200);
    const nlohmann::json durl = nlohmann::json::parse(play.body)["data"]["durl"][0];
    // The main address and both backups come from one play answer at quality 80, and each must
    // give that whole file.
    for (const std::string url : {durl["url"], durl["backup_url"][0], durl["backup_url"][1]}) {
        const Reply reply = m_client.Get(url, Referer());
        EXPECT_EQ(reply.status, 200) << url;
        EXPECT_TRUE(reply.body == VideoBytes(video, 80, 0, video.SizeOf(80))) << url;
    }
}

// Parallel clients are served in parallel and each gets its own bytes.
TEST_F(VideoFile, ParallelDownloads) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own slot and no reallocation
    // moves it.
    std::vector<std::string> bodies(6);
    for (size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([this, i, &bodies] {
            SiteClient client(m_site.CaFile());
            // Videos 6 to 11, each at the last quality its list names.
            const Video& video = VideoAt(i + 6);
            bodies[i] = client.Get(UrlOf(video, video.qualities.back()), Referer()).body;
        });
    }
    for (std::thread& thread : threads) {
        // Joined before checking, so every body is complete.
        thread.join();
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
        const Video& video = VideoAt(i + 6);
        const int quality = video.qualities.back();
        EXPECT_TRUE(bodies[i] == VideoBytes(video, quality, 0, video.SizeOf(quality))) << i;
    }
}

TEST_F(VideoFile, EveryPartHasBytesOfItsOwn) {
    // The first video of kUidParts must have three parts, each with its own cid.
    const Video& video = m_site.catalog().FindUploader(kUidParts)->videos[0];
    ASSERT_EQ(video.cids.size(), 3U);
    const int quality = video.qualities.front();
    const uint64_t size = video.SizeOf(quality);
    std::vector<std::string> bodies;
    for (const int64_t cid : video.cids) {
        const Reply reply = m_client.Get(
            "http://" + m_site.ApiHost() + VideoPath(video.bvid, cid, quality), Referer());
        ASSERT_EQ(reply.status, 200);
        // Passing the cid picks that part's bytes; every part has the size SizeOf gives for this
        // quality.
        EXPECT_TRUE(reply.body == VideoBytes(video, quality, 0, size, cid));
        bodies.push_back(reply.body);
    }
    // The first part's bytes are those it always had.
    EXPECT_TRUE(bodies[0] == VideoBytes(video, quality, 0, size));
    // Neighbouring parts must differ in content, not only in cid.
    EXPECT_NE(bodies[0], bodies[1]);
    EXPECT_NE(bodies[1], bodies[2]);
}

TEST_F(VideoFile, CoversServedToTheSitesPagesOnly) {
    const Video& video = VideoAt(2);
    const std::string url = "http://" + m_site.ApiHost() + CoverPath(video);
    const Reply cover = m_client.Get(url, Referer());
    EXPECT_EQ(cover.status, 200);
    EXPECT_EQ(cover.Header("Content-Type"), "image/jpeg");
    EXPECT_TRUE(cover.body == CoverBytes(video));
    EXPECT_TRUE(cover.body.starts_with("\xFF\xD8"));
    // Without the Referer the cover is refused, as the video files are.
    EXPECT_EQ(m_client.Get(url).status, 403);
    // A cover name the catalog does not know gives 404.
    EXPECT_EQ(m_client.Get("http://" + m_site.ApiHost() + "/cover/none.jpg", Referer()).status,
              404);
}

}  // namespace
}  // namespace varnock::demosite

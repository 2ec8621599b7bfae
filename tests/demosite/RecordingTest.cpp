/*
 * Checks what DemoSite records of each request: method, path, query and header lines as sent, plus
 * the request kind, body, scheme and connection id. Raw bytes go through RawExchange, so header
 * spelling and pipelining are exactly as written, while https requests go through SiteClient. The
 * other tests check connection reuse and what a site given a fixed seed, port and state directory
 * reports.
 */
#include <gtest/gtest.h>

#include <string>

#include "SiteClient.h"
#include "demosite/DemoSite.h"

namespace varnock::demosite {
namespace {

TEST(Recording, RequestsAsTheyReachedTheWire) {
    DemoSite site;
    ASSERT_TRUE(site.Start());
    const Video& video = site.catalog().FindUploader(kUid45)->videos[0];
    // Header names in mixed letter case and a value with spaces on both sides, to check they are
    // recorded verbatim.
    const std::string list = "GET /x/space/arc/search?mid=" + std::to_string(kUid45) +
                             "&pn=2&ps=30&index=1&jsonp=jsonp HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\n"
                             "accept: application/json, text/plain, */*\r\n"
                             "user-agent: Agent/1\r\n"
                             "X-MiXeD-CaSe:  spaced value \r\n\r\n";
    const std::string post = "POST /x/player/pagelist?bvid=" + video.bvid +
                             "&jsonp=jsonp HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
    // Both requests go on one connection, the second right behind the first, and the read waits
    // for two complete answers.
    const std::string answers = RawExchange(site.Port(), list + post, 2);
    EXPECT_EQ(answers.find("HTTP/1.1 200 OK\r\n"), 0U);
    // Searching from offset 10 skips the first status line, so this finds the second answer's.
    EXPECT_NE(answers.find("HTTP/1.1 200 OK\r\n", 10), std::string::npos);

    SiteClient client(site.CaFile());
    // cid is present but empty, which the third request's HasQuery and Query checks rely on.
    ASSERT_EQ(client
                  .Get("https://" + site.ApiHost() + "/x/player/playurl?cid=&bvid=" + video.bvid +
                       "&qn=80")
                  .status,
              200);

    const std::vector<DemoRequest> requests = site.Requests();
    ASSERT_EQ(requests.size(), 3U);
    const DemoRequest& first = requests[0];
    EXPECT_EQ(first.scheme, "http");
    EXPECT_EQ(first.kind, RequestKind::List);
    EXPECT_EQ(first.Method(), "GET");
    EXPECT_EQ(first.Path(), "/x/space/arc/search");
    EXPECT_EQ(first.Query("pn"), "2");
    EXPECT_EQ(first.Query("jsonp"), "jsonp");
    EXPECT_FALSE(first.HasQuery("absent"));
    EXPECT_EQ(first.headerLines, (std::vector<std::string>{
                                     "Host: 127.0.0.1", "accept: application/json, text/plain, */*",
                                     "user-agent: Agent/1", "X-MiXeD-CaSe:  spaced value "}));
    // The lookup ignores letter case and drops the spaces around the value, while headerLines
    // keeps them.
    EXPECT_EQ(first.Header("x-mixed-case"), "spaced value");
    EXPECT_EQ(first.HeaderNames(),
              (std::vector<std::string>{"Host", "accept", "user-agent", "X-MiXeD-CaSe"}));

    const DemoRequest& second = requests[1];
    EXPECT_EQ(second.kind, RequestKind::PageList);
    EXPECT_EQ(second.body, "hello");
    // Pipelined requests on one socket share a connection id.
    EXPECT_EQ(second.connectionId, first.connectionId);

    const DemoRequest& third = requests[2];
    EXPECT_EQ(third.scheme, "https");
    EXPECT_EQ(third.kind, RequestKind::PlayUrl);
    EXPECT_TRUE(third.HasQuery("cid"));
    EXPECT_EQ(third.Query("cid"), "");
    // SiteClient opened its own https connection, so the id differs.
    EXPECT_NE(third.connectionId, first.connectionId);

    site.ClearRequests();
    EXPECT_TRUE(site.Requests().empty());
}

TEST(Recording, KeepAliveKeepsTheConnectionAndCloseEndsIt) {
    DemoSite site;
    ASSERT_TRUE(site.Start());
    SiteClient client(site.CaFile());
    const std::string url = "https://" + site.ApiHost() + "/x/space/arc/search?mid=1";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.Get(url).status, 200);
    }
    // Connection: close is answered with the same header, and the site ends that connection after
    // the answer.
    EXPECT_EQ(client.Get(url, {"Connection: close"}).Header("Connection"), "close");
    EXPECT_EQ(client.Get(url).status, 200);
    const std::vector<DemoRequest> requests = site.Requests();
    ASSERT_EQ(requests.size(), 5U);
    // The first four requests, the close request included, went on one connection; only the fifth
    // opened a new one.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(requests[i].connectionId, requests[0].connectionId) << i;
    }
    EXPECT_NE(requests[4].connectionId, requests[0].connectionId);
}

TEST(Recording, SameSeedSameSiteOnAFixedPortAndStateDir) {
    DemoSite probe;
    ASSERT_TRUE(probe.Start());
    // Learns a port that was just free, so the second site can be given it as a fixed port.
    const int port = probe.Port();
    probe.Stop();
    EXPECT_FALSE(probe.IsRunning());

    const std::string stateDir = testing::TempDir() + "demo-site-state";
    DemoSite site(DemoSiteOptions{.seed = 1, .port = port, .stateDir = stateDir});
    ASSERT_TRUE(site.Start());
    EXPECT_EQ(site.Port(), port);
    EXPECT_EQ(site.ApiHost(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(site.WebOrigin(), "https://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(site.CaFile(), stateDir + "/ca.pem");
    // The probe, started with default options, and the seed-1 site are expected to give the same
    // bvid for this video.
    EXPECT_EQ(site.catalog().FindUploader(kUid60)->videos[7].bvid,
              probe.catalog().FindUploader(kUid60)->videos[7].bvid);
    SiteClient client(site.CaFile());
    // The name localhost also passes the certificate check; only the transfer result is checked,
    // not the status for the unknown path.
    EXPECT_EQ(client.Get("https://localhost:" + std::to_string(port) + "/x/unknown").result,
              CURLE_OK);
}

}  // namespace
}  // namespace varnock::demosite

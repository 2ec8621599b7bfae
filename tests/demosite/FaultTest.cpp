/*
 * Drives a DemoSite through each fault it can inject and checks, with a SiteClient, what actually
 * reaches the client. Each test gets a started site from the fixture's SetUp, sets faults for a
 * whole request kind or for one video, makes requests, and compares status, headers and bytes
 * against the catalog's own video data. A fault given a times count is used up by the requests it
 * hits; one without a count stays until ClearFaults. Gunzip undoes the one compressed body so it
 * can be compared with the plain file.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "AddressDeadline.h"
#include "SiteClient.h"
#include "demosite/DemoSite.h"

namespace varnock::demosite {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The bytes of a gzip stream; "" when it is not one.
std::string Gunzip(const std::string& packed) {
    // Window bits 15 + 16 make zlib accept only a gzip header and trailer, not a raw or
    // zlib-wrapped stream.
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return {};
    }
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int result = Z_OK;
    // Each pass fills at most one 64 KiB block. inflate returns Z_OK while it makes progress,
    // Z_STREAM_END at the trailer, and an error such as Z_BUF_ERROR once the input runs out early.
    // A 150000-byte result takes three passes: 65536, 65536, then 18928 with Z_STREAM_END.
    while (result == Z_OK) {
        char block[65536];
        stream.next_out = reinterpret_cast<Bytef*>(block);
        stream.avail_out = sizeof block;
        result = inflate(&stream, Z_NO_FLUSH);
        // Appends only what this pass produced: the block size less the room inflate left unused.
        out.append(block, sizeof block - stream.avail_out);
    }
    inflateEnd(&stream);
    // A stream that ends early, a corrupt stream and empty input all give "", even if some bytes
    // were already inflated.
    return result == Z_STREAM_END ? out : std::string();
}

class Faults : public testing::Test {
protected:
    // An ASSERT in SetUp ends the test before its body runs when the site fails to start.
    void SetUp() override { ASSERT_TRUE(m_site.Start()); }

    const Video& VideoAt(size_t index) const {
        // Every test here draws its videos from the kUid45 uploader by index, up to index 6.
        return m_site.catalog().FindUploader(kUid45)->videos[index];
    }
    std::string Api(const std::string& target) const {
        return "http://" + m_site.ApiHost() + target;
    }
    std::string ListUrl(int64_t uid) const {
        return Api("/x/space/arc/search?mid=" + std::to_string(uid) + "&pn=1&ps=30");
    }
    std::string PageListUrl(const Video& video) const {
        return Api("/x/player/pagelist?bvid=" + video.bvid + "&jsonp=jsonp");
    }
    // Asks for quality 64 of the first part, the same file that FileUrl names.
    std::string PlayUrl(const Video& video) const {
        return Api("/x/player/playurl?cid=" + std::to_string(video.cids[0]) +
                   "&bvid=" + video.bvid + "&qn=64");
    }
    std::string FileUrl(const Video& video) const {
        return "http://" + m_site.ApiHost() + VideoPath(video.bvid, video.cids[0], 64);
    }
    // The file routes refuse requests without the web origin's Referer, so file requests pass this
    // header; API requests in these tests go without it.
    std::vector<std::string> Referer() const {
        return {"Referer: " + m_site.WebOrigin() + "/video"};
    }

    // Declared before m_client, so the site already exists when m_client's initializer reads its
    // CaFile.
    DemoSite m_site;
    SiteClient m_client{m_site.CaFile()};
};

TEST_F(Faults, ErrorAnswersInsteadOfTheResource) {
    struct Case {
        RequestKind kind;
        FaultKind fault;
        long status;
    };
    const Case cases[] = {
        {RequestKind::List, FaultKind::HtmlPage, 200},
        {RequestKind::List, FaultKind::Status412, 412},
        {RequestKind::PageList, FaultKind::Status500, 500},
        {RequestKind::PlayUrl, FaultKind::HtmlPage, 200},
        {RequestKind::Video, FaultKind::Status403, 403},
        {RequestKind::Video, FaultKind::Status404, 404},
        {RequestKind::Video, FaultKind::Status410, 410},
        {RequestKind::Video, FaultKind::Status500, 500},
        {RequestKind::Video, FaultKind::HtmlPage, 200},
    };
    const Video& video = VideoAt(3);
    for (const Case& c : cases) {
        // Tags failures with kind*100+fault. For example, kind 3 with fault 2 shows as 302, so
        // each case can be told apart by number.
        SCOPED_TRACE(static_cast<int>(c.kind) * 100 + static_cast<int>(c.fault));
        // Each case sets its fault without a times count, so it would otherwise stay; clearing
        // first leaves only this case's fault.
        m_site.ClearFaults();
        m_site.SetFault(c.kind, Fault{.kind = c.fault});
        // Any kind other than List, PageList or PlayUrl falls to the video file address.
        const std::string url = c.kind == RequestKind::List       ? ListUrl(kUid45)
                                : c.kind == RequestKind::PageList ? PageListUrl(video)
                                : c.kind == RequestKind::PlayUrl  ? PlayUrl(video)
                                                                  : FileUrl(video);
        const Reply reply = m_client.Get(url, Referer());
        // Curl reports CURLE_OK for 4xx and 5xx answers too; only a transport failure stops here.
        ASSERT_EQ(reply.result, CURLE_OK);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(reply.body.starts_with("<!DOCTYPE html>"));
        // Parsing without exceptions marks a non-JSON body as discarded, which is what an HTML
        // error page must give.
        EXPECT_TRUE(Json::parse(reply.body, nullptr, false).is_discarded());
        // Other kinds are untouched.
        const std::string other =
            c.kind == RequestKind::List ? PageListUrl(video) : ListUrl(kUid45);
        // PageList is the control for the List cases and List for all the others, so the control
        // request never has the faulted kind.
        EXPECT_FALSE(Json::parse(m_client.Get(other).body, nullptr, false).is_discarded());
    }
}

// Addresses handed out while a lifetime is set work until it has passed, then get 403; those
// handed out before keep working.
TEST_F(Faults, PlayAddressesExpireAfterTheirLifetime) {
    const Video& video = VideoAt(3);
    // Reads the first durl address out of a fresh play answer; each call is a new API request.
    const auto address = [&] {
        return Json::parse(m_client.Get(PlayUrl(video)).body)["data"]["durl"][0]["url"]
            .get<std::string>();
    };
    // Fetched before any lifetime is set, so this address is not bound by one.
    const std::string lasting = address();
    m_site.SetAddressLifetimeMs(300);
    const std::string expiring = address();
    // The forged address below relies on the expiring address carrying a deadline_ms query part.
    ASSERT_NE(expiring, lasting);
    EXPECT_EQ(m_client.Get(expiring, Referer()).status, 200);
    // The checks after this need the deadline to have passed, so a failed wait stops the test and
    // prints the address.
    ASSERT_TRUE(testsupport::WaitPastDeadline(expiring)) << expiring;
    const Reply expired = m_client.Get(expiring, Referer());
    EXPECT_EQ(expired.status, 403);
    EXPECT_TRUE(expired.body.starts_with("<!DOCTYPE html>"));
    EXPECT_EQ(m_client.Get(lasting, Referer()).status, 200);
    // A freshly handed-out address gets a new deadline, so it works after the old one has passed.
    EXPECT_EQ(m_client.Get(address(), Referer()).status, 200);
    // A deadline that is not a number is no way round it.
    const std::string forged =
        expiring.substr(0, expiring.find("&deadline_ms=")) + "&deadline_ms=x";
    // Keeps everything before deadline_ms and replaces only its value.
    EXPECT_EQ(m_client.Get(forged, Referer()).status, 403);
}

TEST_F(Faults, FailTheFirstAttemptsOfOneVideoThenSucceed) {
    const Video& target = VideoAt(5);
    const Video& bystander = VideoAt(6);
    // Only target's PlayUrl requests count against times = 2; the bystander's requests neither
    // fail nor use up the count.
    m_site.SetFault(RequestKind::PlayUrl, target.bvid,
                    Fault{.kind = FaultKind::Status412, .times = 2});
    EXPECT_EQ(m_client.Get(PlayUrl(bystander)).status, 200);
    EXPECT_EQ(m_client.Get(PlayUrl(target)).status, 412);
    EXPECT_EQ(m_client.Get(PlayUrl(bystander)).status, 200);
    EXPECT_EQ(m_client.Get(PlayUrl(target)).status, 412);
    // The two 412 answers used the fault up, so the third attempt gets a normal answer with code
    // 0.
    const Reply third = m_client.Get(PlayUrl(target));
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(Json::parse(third.body)["code"], 0);

    // A video's own fault wins over the one for its whole kind.
    m_site.SetFault(RequestKind::Video, Fault{.kind = FaultKind::Status500});
    m_site.SetFault(RequestKind::Video, target.bvid, Fault{.kind = FaultKind::Status404});
    EXPECT_EQ(m_client.Get(FileUrl(target), Referer()).status, 404);
    // The bystander has no fault of its own, so the kind-wide 500 applies to it.
    EXPECT_EQ(m_client.Get(FileUrl(bystander), Referer()).status, 500);
    // Removes both the kind-wide fault and the per-video fault.
    m_site.ClearFaults();
    EXPECT_EQ(m_client.Get(FileUrl(target), Referer()).status, 200);
}

TEST_F(Faults, BodyCutShortOfItsLength) {
    const Video& video = VideoAt(3);
    const uint64_t size = video.SizeOf(64);
    // Without cutAfter, the video body stops at half its size: a 1000-byte file would send 500
    // bytes under a Content-Length of 1000.
    m_site.SetFault(RequestKind::Video, Fault{.kind = FaultKind::CutShort, .times = 1});
    const Reply cut = m_client.Get(FileUrl(video), Referer());
    // Curl saw fewer bytes than Content-Length promised before the connection ended, so it reports
    // a partial file.
    EXPECT_EQ(cut.result, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.Header("Content-Length"), std::to_string(size));
    EXPECT_TRUE(cut.body == VideoBytes(video, 64, 0, size / 2));

    // cutAfter picks the cut point, here the first 10 bytes, which the next check spells out.
    m_site.SetFault(RequestKind::List, Fault{.kind = FaultKind::CutShort, .cutAfter = 10});
    const Reply list = m_client.Get(ListUrl(kUid45));
    EXPECT_EQ(list.result, CURLE_PARTIAL_FILE);
    EXPECT_EQ(list.body, "{\"code\":0,");
    // The cut answer cost its connection; the next request gets the whole file on a new one.
    const Reply whole = m_client.Get(FileUrl(video), Referer());
    EXPECT_EQ(whole.result, CURLE_OK);
    EXPECT_EQ(whole.body.size(), size);
}

// Bodies a client cannot tell from whole ones by the connection alone.
TEST_F(Faults, BodiesThatDifferFromTheAnnouncedFile) {
    const Video& video = VideoAt(3);
    const uint64_t size = video.SizeOf(64);
    const std::string bytes = VideoBytes(video, 64, 0, size);

    // Here the announced length itself is halved, so the half body matches it and curl reports
    // success.
    m_site.SetFault(RequestKind::Video, Fault{.kind = FaultKind::ShortLength, .times = 1});
    const Reply shortLength = m_client.Get(FileUrl(video), Referer());
    EXPECT_EQ(shortLength.result, CURLE_OK);
    EXPECT_EQ(shortLength.Header("Content-Length"), std::to_string(size / 2));
    EXPECT_TRUE(shortLength.body == bytes.substr(0, size / 2));

    // With no Content-Length, the site closes after cutAfter bytes, and curl takes the close as
    // the end of the body, so the short body passes as whole.
    m_site.SetFault(RequestKind::Video,
                    Fault{.kind = FaultKind::NoLength, .times = 1, .cutAfter = 1000});
    const Reply noLength = m_client.Get(FileUrl(video), Referer());
    EXPECT_EQ(noLength.result, CURLE_OK);
    EXPECT_EQ(noLength.Header("Content-Length"), "");
    EXPECT_EQ(noLength.Header("Connection"), "close");
    EXPECT_TRUE(noLength.body == bytes.substr(0, 1000));

    m_site.SetFault(RequestKind::Video, Fault{.kind = FaultKind::Gzip, .times = 1});
    // Curl is not asked to decode, so the body stays compressed and Content-Length is the
    // compressed length.
    const Reply gzip = m_client.Get(FileUrl(video), Referer());
    EXPECT_EQ(gzip.result, CURLE_OK);
    EXPECT_EQ(gzip.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(gzip.Header("Content-Length"), std::to_string(gzip.body.size()));
    EXPECT_FALSE(gzip.body == bytes);
    EXPECT_TRUE(Gunzip(gzip.body) == bytes);

    // Each fault was used up; the file comes whole again.
    EXPECT_TRUE(m_client.Get(FileUrl(video), Referer()).body == bytes);
}

TEST_F(Faults, StallAfterTheHeadersUntilTheClientGivesUpOrTheSiteStops) {
    const Video& video = VideoAt(3);
    m_site.SetFault(RequestKind::Video, Fault{.kind = FaultKind::Stall});
    // A 400 ms limit on the whole transfer. The headers arrive before the stall, so the status is
    // already 200 while the body stays empty.
    const Reply stalled = m_client.Get(FileUrl(video), Referer(), 400);
    EXPECT_EQ(stalled.result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(stalled.status, 200);
    EXPECT_TRUE(stalled.body.empty());

    // Stop does not wait for a stalled client.
    auto pending = std::async(std::launch::async, [this, &video] {
        // A second client on its own thread and connection, with a 20 s limit, so that Stop is
        // measured while this request is held.
        SiteClient client(m_site.CaFile());
        return client.Get(FileUrl(video), Referer(), 20000);
    });
    // Waits until the site has recorded both the first stalled request and this one, so Stop runs
    // while the second is held.
    while (m_site.Requests().size() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto start = Clock::now();
    m_site.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // Stop cut the held request off, so it does not end in CURLE_OK.
    EXPECT_NE(pending.get().result, CURLE_OK);
}

TEST_F(Faults, SlowRate) {
    const Video& video = VideoAt(3);
    m_site.SetFault(RequestKind::Video,
                    Fault{.kind = FaultKind::SlowRate, .bytesPerSecond = 40000});
    std::vector<std::string> headers = Referer();
    // Asks for bytes 100 to 20099, which is 20000 bytes, so the answer is 206 and the pace alone
    // sets the time.
    headers.push_back("Range: bytes=100-20099");
    const auto start = Clock::now();
    const Reply reply = m_client.Get(FileUrl(video), headers);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(reply.status, 206);
    EXPECT_TRUE(reply.body == VideoBytes(video, 64, 100, 20000));
    // 20000 bytes at 40000 a second, in steps of a twentieth of a second.
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST_F(Faults, RedirectsAndOtherSchemes) {
    const Video& video = VideoAt(3);
    m_site.SetFault(RequestKind::Video, Fault{.kind = FaultKind::Redirect});
    // Curl here does not follow redirects, so the 302 itself is the reply.
    const Reply moved = m_client.Get(FileUrl(video) + "?e=1", Referer());
    EXPECT_EQ(moved.status, 302);
    const std::string location = moved.Header("Location");
    // The redirect target puts /r before the same file path and keeps the query, here ?e=1.
    EXPECT_EQ(location, "http://" + m_site.ApiHost() + "/r" +
                            VideoPath(video.bvid, video.cids[0], 64) + "?e=1");
    // The /r address serves the file even though the Redirect fault stays set for the Video kind.
    const Reply followed = m_client.Get(location, Referer());
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body.size(), video.SizeOf(64));

    m_site.SetFault(RequestKind::List, Fault{.kind = FaultKind::Redirect});
    const Reply listMoved = m_client.Get(ListUrl(kUid45));
    EXPECT_EQ(listMoved.status, 302);
    EXPECT_EQ(Json::parse(m_client.Get(listMoved.Header("Location")).body)["code"], 0);
    // The redirect target is itself recorded as a List request.
    EXPECT_EQ(m_site.Requests().back().kind, RequestKind::List);

    // otherUrl is sent back verbatim as the Location.
    m_site.SetFault(RequestKind::Video,
                    Fault{.kind = FaultKind::OtherScheme, .otherUrl = "ftp://127.0.0.1/x.mp4"});
    const Reply away = m_client.Get(FileUrl(video), Referer());
    EXPECT_EQ(away.status, 302);
    EXPECT_EQ(away.Header("Location"), "ftp://127.0.0.1/x.mp4");

    // Without otherUrl, the play answer keeps code 0 and carries a file-scheme address in its durl
    // entry, the second backup included.
    m_site.SetFault(RequestKind::PlayUrl, Fault{.kind = FaultKind::OtherScheme});
    const Json play = Json::parse(m_client.Get(PlayUrl(video)).body);
    EXPECT_EQ(play["code"], 0);
    EXPECT_EQ(play["data"]["durl"][0]["url"], "file:///etc/passwd");
    EXPECT_EQ(play["data"]["durl"][0]["backup_url"][1], "file:///etc/passwd");
}

TEST_F(Faults, ApiLatencyHoldsOnlyItsOwnConnection) {
    // Each API answer is held 600 ms; the test checks that the delay stays on the delayed
    // connection.
    m_site.SetApiLatencyMs(600);
    auto slow = std::async(std::launch::async, [this] {
        SiteClient client(m_site.CaFile());
        const auto start = Clock::now();
        const Reply reply = client.Get(ListUrl(kUid45));
        return std::make_pair(reply.status, Clock::now() - start);
    });
    // Waits until the slow request has reached the site, so the file request below overlaps it.
    while (m_site.Requests().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A video file is not an API answer, and another connection does not wait for the slow one.
    const auto start = Clock::now();
    const Reply file = m_client.Get(FileUrl(VideoAt(3)), Referer());
    EXPECT_EQ(file.status, 200);
    // This is far below the 600 ms delay: the file answer neither got the delay nor waited behind
    // the other connection.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
    const auto [status, elapsed] = slow.get();
    EXPECT_EQ(status, 200);
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace varnock::demosite

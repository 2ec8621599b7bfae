/*
 * Drives TransferToFile and DownloadToFile against a local DemoSite, which serves video bytes over
 * http and https, records each request it receives, and can be told to fail one kind of request in
 * a chosen way. The fixture starts the site and a temporary folder for each test. It builds
 * requests that carry the site's header block, refuse HTML and trust the site's CA file. Tests
 * then compare the result code, its flags and the file on disk with what the site was set to send.
 * Some tests install a FakeClock, so the time-based limits depend only on how far the test
 * advances it.
 */
#include "download/FileTransfer.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "TempFolder.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "demosite/DemoSite.h"
#include "download/DurableFile.h"
#include "http/TransportSettings.h"

namespace varnock::download {
namespace {

using demosite::DemoSite;
using demosite::Fault;
using demosite::FaultKind;
using demosite::RequestKind;
using demosite::Video;

using testsupport::ReadFile;

// Reports whether the path can be opened for reading; the tests use this to tell that a transfer
// never created its file.
bool Exists(const std::string& path) {
    return std::ifstream(path).good();
}

class FileTransferTest : public testing::Test {
protected:
    // Both must hold before any test runs, because every request targets the site and every output
    // path is built inside the folder.
    void SetUp() override {
        ASSERT_TRUE(m_site.Start());
        ASSERT_TRUE(m_folder.IsValid());
    }

    const Video& VideoAt(std::size_t index) const {
        // Index must lie within that uploader's video list.
        return m_site.catalog().FindUploader(demosite::kUid45)->videos[index];
    }
    // Addresses the video's first cid at the site's API host; only the scheme varies between
    // tests.
    std::string Url(const Video& video, const std::string& scheme = "http") const {
        return scheme + "://" + m_site.ApiHost() +
               demosite::VideoPath(video.bvid, video.cids[0], 64);
    }
    static std::string Bytes(const Video& video) {
        // The whole expected body: the site's bytes from offset 0 up to the size it announces,
        // used as the reference for every read-back.
        return demosite::VideoBytes(video, 64, 0, video.SizeOf(64));
    }
    TransferRequest Request(const Video& video, const std::string& name) const {
        TransferRequest request;
        request.url = Url(video);
        request.path = m_folder.File(name);
        request.headers = VideoHeaderBlock(m_site.WebOrigin());
        // With HTML refused, a 200 answer that carries a page counts as a wrong answer, as the
        // HtmlPage case below expects.
        request.refuseHtml = true;
        request.transport = Trusting();
        return request;
    }

    // The first field left false keeps certificate checks on, and the checks-off case below sets
    // it true; only the site's CA file is trusted.
    http::TransportSettings Trusting() const { return {false, m_site.CaFile()}; }

    DemoSite m_site;
    testsupport::TempFolder m_folder;
};

TEST_F(FileTransferTest, WholeBodiesArriveByteForByteOverBothSchemes) {
    const Video& video = VideoAt(14);  // the 3 MiB one
    // Each scheme writes its own file, so a failed https run cannot be hidden by the file the http
    // run left.
    for (const std::string scheme : {"http", "https"}) {
        TransferRequest request = Request(video, scheme + ".mp4");
        request.url = Url(video, scheme);
        std::int64_t calls = 0;
        std::int64_t lastDone = 0;
        // On a fresh transfer, total must stay the announced size, done must only grow, and the
        // bytes done in this run must equal done.
        request.progress = [&](std::int64_t total, std::int64_t done, std::int64_t elapsedMs,
                               std::int64_t doneNow) {
            ++calls;
            EXPECT_EQ(total, static_cast<std::int64_t>(video.SizeOf(64)));
            EXPECT_GT(done, lastDone);
            EXPECT_EQ(doneNow, done);
            EXPECT_GE(elapsedMs, 1);
            lastDone = done;
        };
        const TransferResult result = TransferToFile(request);
        EXPECT_EQ(result.code, kTransferDone) << scheme;
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(lastDone, static_cast<std::int64_t>(video.SizeOf(64)));
        EXPECT_GT(calls, 0);
        // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both multi-megabyte
        // bodies.
        EXPECT_TRUE(ReadFile(request.path) == Bytes(video)) << scheme;
    }
}

TEST_F(FileTransferTest, SendsTheVideoHeaderBlockInOrder) {
    const Video& video = VideoAt(1);
    // Clearing first makes the single recorded request this transfer's own.
    m_site.ClearRequests();
    ASSERT_EQ(TransferToFile(Request(video, "a.mp4")).code, kTransferDone);
    const auto requests = m_site.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // HeaderNames gives the names in the order they were sent, so reordering the header block
    // fails this check.
    const std::vector<std::string> expected = {
        "Host",   "Connection", "User-Agent",      "Accept",
        "Origin", "Referer",    "Accept-Encoding", "Accept-Language"};
    EXPECT_EQ(requests[0].HeaderNames(), expected);
    EXPECT_EQ(requests[0].Header("Referer"), m_site.WebOrigin() + "/video");
    EXPECT_EQ(requests[0].Header("Accept-Encoding"), "identity");
    // A fresh transfer asks for the whole body, so it sends no Range header.
    EXPECT_FALSE(requests[0].HasHeader("Range"));
}

TEST_F(FileTransferTest, ResultCodesForTheSitesFaults) {
    struct Case {
        const char* name;
        Fault fault;
        int code;
        bool fileTouched;
    };
    // fileTouched tells whether the planted content was replaced: refused answers leave it alone,
    // while a body that is cut short has already written its first bytes.
    const Case cases[] = {
        {"404", {.kind = FaultKind::Status404}, kTransferWrongAnswer, false},
        {"500", {.kind = FaultKind::Status500}, kTransferWrongAnswer, false},
        {"412", {.kind = FaultKind::Status412}, kTransferWrongAnswer, false},
        {"HTML page with 200", {.kind = FaultKind::HtmlPage}, kTransferWrongAnswer, false},
        {"cut short", {.kind = FaultKind::CutShort, .cutAfter = 5000}, kTransferBodyFailed, true},
        {"redirect", {.kind = FaultKind::Redirect}, kTransferDone, true},
        {"redirect to a file address", {.kind = FaultKind::OtherScheme}, kTransferNoAnswer, false},
        {"redirect to an ftp address",
         {.kind = FaultKind::OtherScheme, .otherUrl = "ftp://127.0.0.1/x"},
         kTransferNoAnswer,
         false},
    };
    const Video& video = VideoAt(2);
    for (const Case& c : cases) {
        // Faults are cleared for each case, so only this case's fault applies to video requests.
        m_site.ClearFaults();
        m_site.SetFault(RequestKind::Video, c.fault);
        const TransferRequest request = Request(video, "out.mp4");
        // What stands under the name before must stay when the answer is refused.
        ASSERT_TRUE(m_folder.WriteFile("out.mp4", "before"));
        const TransferResult result = TransferToFile(request);
        EXPECT_EQ(result.code, c.code) << c.name;
        // Any content other than the planted word counts as touched.
        EXPECT_EQ(ReadFile(request.path) != "before", c.fileTouched) << c.name;
        if (c.code == kTransferDone) {
            EXPECT_TRUE(ReadFile(request.path) == Bytes(video)) << c.name;
        }
    }
}

TEST_F(FileTransferTest, AddressesThatAreNotWebAddressesTouchNothing) {
    ASSERT_TRUE(m_folder.WriteFile("secret", "local bytes"));
    const std::string addresses[] = {"", "file://" + m_folder.File("secret"), "ftp://127.0.0.1/",
                                     "no scheme at all", "http://127.0.0.1:1/closed-port"};
    for (const std::string& address : addresses) {
        EXPECT_EQ(DownloadToFile(address, m_folder.File("out.mp4")), kTransferNoAnswer) << address;
        // Each address must leave out.mp4 absent, so no file is created before an address is
        // accepted.
        EXPECT_FALSE(Exists(m_folder.File("out.mp4"))) << address;
    }
}

// CAs that cannot be read fail every https transfer, before a byte reaches the file, and no
// plain http one.
TEST_F(FileTransferTest, UnreadableCasFailHttpsOnly) {
    for (const std::string scheme : {"https", "http"}) {
        TransferRequest request = Request(VideoAt(2), scheme + ".mp4");
        request.url = Url(VideoAt(2), scheme);
        request.transport = {false, m_folder.File("no-such-ca.pem")};
        const int code = TransferToFile(request).code;
        EXPECT_EQ(code, scheme == "https" ? kTransferNoAnswer : kTransferDone) << scheme;
        // Only the http run may create its file.
        EXPECT_EQ(Exists(request.path), scheme == "http") << scheme;
    }
    // The code-only form takes its settings too.
    const std::string url = Url(VideoAt(2), "https");
    const std::string headers = VideoHeaderBlock(m_site.WebOrigin());
    // Only the transport differs between these two calls, so their results follow from the CA file
    // alone.
    EXPECT_EQ(DownloadToFile(url, m_folder.File("bare.mp4"), {}, -1, headers, {},
                             {false, m_folder.File("no-such-ca.pem")}),
              kTransferNoAnswer);
    EXPECT_EQ(DownloadToFile(url, m_folder.File("bare.mp4"), {}, -1, headers, {}, Trusting()),
              kTransferDone);
}

// A body is complete only when it is what the answer and the play address announced.
TEST_F(FileTransferTest, BodiesOtherThanAnnouncedAreNeverComplete) {
    const Video& video = VideoAt(2);
    const auto size = static_cast<std::int64_t>(video.SizeOf(64));
    struct Case {
        const char* name;
        Fault fault;
        std::int64_t expectedSize;
        int code;
        bool prefix;  // the file may be continued
        bool fileTouched;
    };
    // In the last row the site sends the full body while the request expects ten bytes fewer, so
    // what was written cannot be a prefix of the announced resource.
    const Case cases[] = {
        {"200 announcing half",
         {.kind = FaultKind::ShortLength},
         size,
         kTransferBodyFailed,
         true,
         true},
        {"no length, closed at half",
         {.kind = FaultKind::NoLength, .cutAfter = size / 2},
         size,
         kTransferBodyFailed,
         true,
         true},
        {"no length, whole", {.kind = FaultKind::NoLength}, size, kTransferDone, true, true},
        {"gzip", {.kind = FaultKind::Gzip}, size, kTransferWrongAnswer, true, false},
        {"more than the play address said",
         {.kind = FaultKind::Redirect},
         size - 10,
         kTransferWrongAnswer,
         false,
         true},
    };
    for (const Case& c : cases) {
        m_site.ClearFaults();
        m_site.SetFault(RequestKind::Video, c.fault);
        ASSERT_TRUE(m_folder.WriteFile("out.mp4", "before"));
        TransferRequest request = Request(video, "out.mp4");
        request.expectedSize = c.expectedSize;
        const TransferResult result = TransferToFile(request);
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.filePrefix, c.prefix) << c.name;
        const std::string stored = ReadFile(request.path);
        EXPECT_EQ(stored != "before", c.fileTouched) << c.name;
        // A file that may be continued must hold the start of the real body, wherever it was cut.
        if (c.prefix && c.fileTouched) {
            EXPECT_TRUE(Bytes(video).starts_with(stored)) << c.name;
        }
    }
}

// The body comes at full speed; the clock says how far apart its blocks were, so that the
// limits are tested on their own time, not the machine's.
TEST_F(FileTransferTest, TheStallAndMinimumSpeedRulesGoByTheTimeBetweenBlocks) {
    const Video& video = VideoAt(14);
    // More than 1 MiB gives dozens of blocks, enough for every limit to be reached before the body
    // ends.
    ASSERT_GT(video.SizeOf(64), 1024 * 1024u);
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;  // of the clock, after each block
        std::int64_t minBytesPerSecond;
        int code;
        bool stalled;
        bool tooSlow;
    };
    using namespace std::chrono_literals;
    // In the drip case, one block of at most 16384 bytes every 30 s comes to at most about 546
    // bytes a second, under the 1000 minimum; at 100 ms a block needs only 100 bytes to reach 1000
    // a second.
    const Case cases[] = {
        // A block at most every 59 s moves, however slowly: no stall.
        {"slow but moving", 59s, 0, kTransferDone, false, false},
        {"nothing for the stall limit", 60s, 0, kTransferBodyFailed, true, false},
        // Blocks of at most 16 KiB every 30 s: a drip under 1000 bytes a second.
        {"drip", 30s, 1000, kTransferBodyFailed, false, true},
        {"fast enough", 100ms, 1000, kTransferDone, false, false},
    };
    for (const Case& c : cases) {
        // A fresh clock for each case, passed in through limits.clock, so no time carries over
        // between cases.
        testsupport::FakeClock clock;
        TransferRequest request = Request(video, "timed.mp4");
        request.limits.stallSeconds = 60;
        request.limits.minBytesPerSecond = c.minBytesPerSecond;
        // Short, so that the fast body fills it many times over.
        request.limits.minSpeedWindowSeconds = 2;
        request.limits.clock = clock.Clock();
        // Advancing the clock in the progress callback puts exactly the case's gap after each
        // block, as seen on the transfer's clock.
        request.progress = [&](std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
            clock.Advance(c.gap);
        };
        const TransferResult result = TransferToFile(request);
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.stalled, c.stalled) << c.name;
        EXPECT_EQ(result.tooSlow, c.tooSlow) << c.name;
        const std::string stored = ReadFile(request.path);
        // A failed transfer must still leave a prefix of the body.
        EXPECT_TRUE(c.code == kTransferDone ? stored == Bytes(video)
                                            : Bytes(video).starts_with(stored))
            << c.name;
    }
}

TEST_F(FileTransferTest, AFailedWriteNamesItsCause) {
    // Writes to full.mp4 fail with ENOSPC once 4096 bytes are in, so exactly that many bytes stay
    // on disk.
    const ScopedWriteFault full("full.mp4", 4096, ENOSPC);
    const TransferResult result = TransferToFile(Request(VideoAt(2), "full.mp4"));
    EXPECT_EQ(result.code, kTransferFileFailed);
    EXPECT_EQ(result.fileError, ENOSPC);
    // ErrorText turns the errno into the system's message, checked here against the C library's
    // English text for ENOSPC.
    EXPECT_EQ(ErrorText(result.fileError), "No space left on device");
    EXPECT_EQ(ReadFile(m_folder.File("full.mp4")).size(), 4096u);
}

TEST_F(FileTransferTest, TooManyRedirectsFail) {
    // Every answer redirects to the same address again.
    m_site.SetFault(RequestKind::Video,
                    {.kind = FaultKind::OtherScheme, .otherUrl = Url(VideoAt(2))});
    // Following the loop must end in no answer, and no file is created.
    EXPECT_EQ(TransferToFile(Request(VideoAt(2), "loop.mp4")).code, kTransferNoAnswer);
    EXPECT_FALSE(Exists(m_folder.File("loop.mp4")));
}

TEST_F(FileTransferTest, AStalledBodyFailsAfterTheStallLimit) {
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::Stall});
    TransferRequest request = Request(VideoAt(2), "stall.mp4");
    // A one-second limit on the real clock; the ten-second bound allows for a slow machine but
    // catches a wait far past the limit.
    request.limits.stallSeconds = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(TransferToFile(request).code, kTransferBodyFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(FileTransferTest, StopEndsARunningTransfer) {
    m_site.SetFault(RequestKind::Video, {.kind = FaultKind::Stall});
    std::atomic<bool> stop{false};
    TransferRequest request = Request(VideoAt(2), "stop.mp4");
    // The transfer reads this flag while it waits; the thread sets it after 300 ms.
    request.limits.stop = &stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(TransferToFile(request).code, kTransferBodyFailed);
    // Five seconds allows for scheduling but catches a transfer that ignores the flag until some
    // longer timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    stopper.join();
}

TEST_F(FileTransferTest, ResumeContinuesTheFileWithARangeRequest) {
    const Video& video = VideoAt(14);
    const std::string bytes = Bytes(video);
    const std::int64_t have = 1000;
    // The tail after the first 1000 bytes must be discarded, so that the final file equals the
    // body exactly.
    ASSERT_TRUE(m_folder.WriteFile("part.mp4", bytes.substr(0, have) + "tail to be cut"));
    TransferRequest request = Request(video, "part.mp4");
    request.resumeFrom = have;
    std::int64_t firstTotal = -1;
    std::int64_t firstDone = -1;
    // Only the first call is recorded; done minus now gives the bytes already on disk before this
    // run, 1000 here, while total is the whole resource rather than the size of the 206 range.
    request.progress = [&](std::int64_t total, std::int64_t done, std::int64_t, std::int64_t now) {
        if (firstTotal < 0) {
            firstTotal = total;
            firstDone = done - now;
        }
    };
    m_site.ClearRequests();
    const TransferResult result = TransferToFile(request);
    EXPECT_EQ(result.code, kTransferDone);
    EXPECT_EQ(result.status, 206);
    EXPECT_EQ(result.resourceSize, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(firstTotal, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(firstDone, have);
    // bytes=1000- asks for everything from the offset to the end.
    EXPECT_EQ(m_site.Requests().at(0).Header("Range"), "bytes=1000-");
    EXPECT_TRUE(ReadFile(request.path) == bytes);
}

TEST_F(FileTransferTest, AResumeAnswerThatDoesNotFitIsRefusedOrStartsOver) {
    const Video& video = VideoAt(1);
    const std::string bytes = Bytes(video);
    const std::string referer = "Referer: " + m_site.WebOrigin() + "/video\r\n";
    struct Case {
        const char* name;
        std::int64_t resumeFrom;
        // The site takes the first Range line, so one of the caller's own decides the answer.
        std::string headers;
        int code;
        bool startsOver;
    };
    // An offset 10 past the end draws a 416. Range bytes=0- gets a 206 that starts at 0 although 4
    // was asked for. An unreadable range gets the whole body with a 200, which the transfer takes
    // as a fresh start, replacing the ten-byte file.
    const Case cases[] = {
        {"offset past the end: 416", static_cast<std::int64_t>(bytes.size()) + 10, referer,
         kTransferWrongAnswer, false},
        {"206 from another offset", 4, referer + "Range: bytes=0-", kTransferWrongAnswer, false},
        {"200 with the whole body", 4, referer + "Range: bytes=x-", kTransferDone, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m_folder.WriteFile("part.mp4", "0123456789"));
        TransferRequest request = Request(video, "part.mp4");
        request.resumeFrom = c.resumeFrom;
        request.headers = c.headers;
        EXPECT_EQ(TransferToFile(request).code, c.code) << c.name;
        EXPECT_TRUE(ReadFile(request.path) == (c.startsOver ? bytes : "0123456789")) << c.name;
    }
}

TEST_F(FileTransferTest, AFileThatCannotBeOpenedIsMinusThree) {
    // A parent folder that does not exist stops the open.
    EXPECT_EQ(TransferToFile(Request(VideoAt(1), "no-such-folder/a.mp4")).code,
              kTransferFileFailed);
    // Resuming a file shorter than the offset cannot give the right bytes.
    ASSERT_TRUE(m_folder.WriteFile("short.mp4", "12"));
    TransferRequest request = Request(VideoAt(1), "short.mp4");
    // The file holds 2 bytes, but the transfer is asked to resume from 100.
    request.resumeFrom = 100;
    EXPECT_EQ(TransferToFile(request).code, kTransferFileFailed);
}

// The connections the site saw for video requests, in order of first use.
std::vector<int> VideoConnections(const DemoSite& site) {
    // Each connection id appears once, at the place of its first video request; other kinds of
    // request are ignored.
    std::vector<int> ids;
    for (const demosite::DemoRequest& request : site.Requests()) {
        if (request.kind == RequestKind::Video &&
            std::find(ids.begin(), ids.end(), request.connectionId) == ids.end()) {
            ids.push_back(request.connectionId);
        }
    }
    return ids;
}

TEST_F(FileTransferTest, ConsecutiveTransfersGoOverOneConnectionUntilTheTlsSettingsChange) {
    for (const std::string scheme : {"http", "https"}) {
        m_site.ClearRequests();
        // Four different videos in a row; a single connection id for all of them shows that each
        // transfer reused the idle connection left by the one before.
        for (std::size_t i = 0; i < 4; ++i) {
            TransferRequest request = Request(VideoAt(i), scheme + std::to_string(i) + ".mp4");
            request.url = Url(VideoAt(i), scheme);
            ASSERT_EQ(TransferToFile(request).code, kTransferDone) << scheme << i;
            EXPECT_TRUE(ReadFile(request.path) == Bytes(VideoAt(i))) << scheme << i;
        }
        EXPECT_EQ(VideoConnections(m_site).size(), 1u) << scheme;
    }
    // Trusted under other settings, a connection is not trusted under these.
    m_site.ClearRequests();
    TransferRequest request = Request(VideoAt(5), "after.mp4");
    request.url = Url(VideoAt(5), "https");
    ASSERT_EQ(TransferToFile(request).code, kTransferDone);
    // Checks off, then back to the site's CA: each switch needs its own connection, so the three
    // transfers give three connections.
    request.transport = {true, ""};
    ASSERT_EQ(TransferToFile(request).code, kTransferDone);
    request.transport = Trusting();
    ASSERT_EQ(TransferToFile(request).code, kTransferDone);
    EXPECT_EQ(VideoConnections(m_site).size(), 3u);
}

// Transfers under different TLS settings at the same time each go by their own, whatever
// connections the others leave idle.
TEST_F(FileTransferTest, TransfersAtTheSameTimeEachKeepTheirOwnTlsSettings) {
    const testsupport::TestCertificates other;
    ASSERT_TRUE(other.IsValid());
    struct Case {
        const char* name;
        http::TransportSettings transport;
        int code;
    };
    const std::vector<Case> cases = {
        {"the site's CA", Trusting(), kTransferDone},
        {"checks switched off", {true, ""}, kTransferDone},
        {"a CA that did not sign the site's certificate",
         {false, other.CaFile()},
         kTransferNoAnswer},
    };
    constexpr int kRounds = 4;
    // The barrier releases all three threads together in each round, so transfers under different
    // settings overlap and leave idle connections for one another.
    std::barrier together(static_cast<std::ptrdiff_t>(cases.size()));
    std::vector<std::vector<int>> codes(cases.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                TransferRequest request =
                    Request(VideoAt(i), std::to_string(i) + "-" + std::to_string(round) + ".mp4");
                request.url = Url(VideoAt(i), "https");
                request.transport = cases[i].transport;
                together.arrive_and_wait();
                // Each thread writes only its own entry in codes, so the vectors need no lock.
                codes[i].push_back(TransferToFile(request).code);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Every round must give the case's code: the CA that did not sign the site's certificate
        // fails each time, even while a connection made with checks off sits idle.
        EXPECT_EQ(codes[i], std::vector<int>(kRounds, cases[i].code)) << cases[i].name;
    }
}

// Bytes reach the disk in large writes whatever size of blocks the connection gives.
TEST_F(FileTransferTest, TheBodyIsWrittenInLargePieces) {
    const Video& video = VideoAt(14);
    ASSERT_GT(video.SizeOf(64), 2 * 1024 * 1024u);
    struct Case {
        std::string scheme;
        std::int64_t resumeFrom;
    };
    // The last case resumes from 12345, an offset that lines up with no write boundary.
    for (const Case& c : {Case{"http", -1}, Case{"https", -1}, Case{"https", 12345}}) {
        const std::string name = c.scheme + std::to_string(c.resumeFrom) + ".mp4";
        if (c.resumeFrom > 0) {
            ASSERT_TRUE(m_folder.WriteFile(name, Bytes(video).substr(0, c.resumeFrom)));
        }
        TransferRequest request = Request(video, name);
        request.url = Url(video, c.scheme);
        request.resumeFrom = c.resumeFrom;
        const ScopedWriteRecorder writes(name);
        ASSERT_EQ(TransferToFile(request).code, kTransferDone) << name;
        EXPECT_TRUE(ReadFile(request.path) == Bytes(video)) << name;
        const std::vector<std::size_t> sizes = writes.Sizes();
        ASSERT_FALSE(sizes.empty()) << name;
        std::size_t total = 0;
        // Every write except the last must be at least kGatherBytes; only the final write may
        // carry a smaller remainder.
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            total += sizes[i];
            if (i + 1 < sizes.size()) {
                EXPECT_GE(sizes[i], kGatherBytes) << name << " write " << i;
            }
        }
        // The sum must equal the bytes fetched: the size minus the resume offset, with -1 counted
        // as zero.
        EXPECT_EQ(total, video.SizeOf(64) -
                             static_cast<std::size_t>(std::max<std::int64_t>(c.resumeFrom, 0)))
            << name;
    }
}

// Whatever ends a transfer part-way, every byte it reported is in the file, and the next
// transfer continues from there by a range request.
TEST_F(FileTransferTest, ABodyEndedPartWayKeepsWhatCameAndIsContinued) {
    const Video& video = VideoAt(14);
    const std::int64_t cut = 100000;  // far less than one write's worth
    ASSERT_LT(cut, static_cast<std::int64_t>(kGatherBytes));
    enum class End { StallLimit, Stop };
    for (const End end : {End::StallLimit, End::Stop}) {
        // The site sends the first 100000 bytes and then stops, and only once, so the resumed
        // request gets a normal answer.
        m_site.SetFault(RequestKind::Video,
                        {.kind = FaultKind::Stall, .times = 1, .cutAfter = cut});
        std::atomic<bool> stop{false};
        testsupport::FakeClock clock;
        TransferRequest request = Request(video, "stall.mp4");
        request.url = Url(video, "https");
        request.limits.clock = clock.Clock();
        std::int64_t reported = 0;
        std::int64_t longestIdle = 0;
        // Once the site has stopped sending, time passes: the stall limit, or a second
        // before the stop.
        request.progress = [&](std::int64_t, std::int64_t done, std::int64_t, std::int64_t) {
            reported = done;
            if (done == cut) {
                // The clock moves once the last byte before the stop is reported: 60 s reaches the
                // stall limit, while 1 s stays under it.
                clock.Advance(end == End::StallLimit ? std::chrono::seconds(60)
                                                     : std::chrono::seconds(1));
            }
        };
        // idle receives how long no bytes have come; in the Stop case it raises the flag after a
        // second without data, once all bytes up to the cut are in.
        request.idle = [&](std::int64_t idleMs) {
            longestIdle = std::max(longestIdle, idleMs);
            if (end == End::Stop && reported == cut && idleMs >= 1000) {
                stop = true;
            }
        };
        request.limits.stallSeconds = 60;
        if (end == End::Stop) {
            request.limits.stop = &stop;
        }
        const TransferResult stalled = TransferToFile(request);
        const int which = static_cast<int>(end);
        EXPECT_EQ(stalled.code, kTransferBodyFailed) << which;
        EXPECT_EQ(stalled.stalled, end == End::StallLimit) << which;
        EXPECT_EQ(reported, cut) << which;
        // fileSize equals the bytes reported, so the gathered data, less than one write's worth,
        // was still flushed to the file.
        EXPECT_EQ(stalled.fileSize, cut) << which;
        EXPECT_TRUE(ReadFile(request.path) == Bytes(video).substr(0, cut)) << which;
        EXPECT_GE(longestIdle, end == End::StallLimit ? 60000 : 1000) << which;

        m_site.ClearRequests();
        // Limits are reset so that neither the stall limit nor the stop flag affects the
        // continuation, which resumes from the size the failed transfer returned.
        request.limits = {};
        request.resumeFrom = stalled.fileSize;
        EXPECT_EQ(TransferToFile(request).code, kTransferDone) << which;
        EXPECT_EQ(m_site.Requests().at(0).Header("Range"), "bytes=" + std::to_string(cut) + "-");
        EXPECT_TRUE(ReadFile(request.path) == Bytes(video)) << which;
    }
}

}  // namespace
}  // namespace varnock::download

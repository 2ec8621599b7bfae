/*
 * Tests how the request pacer classifies refusals, keeps a minimum gap between requests, counts
 * cool-downs, cuts and regains download concurrency, judges refusals per video, and ends waits on
 * stop or cancel. Most tests drive a FakeClock so that time moves only when advanced; the gap and
 * wake tests use the real steady clock. The fixture tests run VideoApi and FetchPlayAddress
 * against a DemoSite with injected faults, capturing log output in a MemoryWindow installed
 * through windowport.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "datautil/Encoding.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "siteapi/RequestPacer.h"
#include "siteapi/VideoApi.h"
#include "windowport/WindowPort.h"

#include "MemoryWindow.h"

namespace varnock::siteapi {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Real elapsed milliseconds, used to show that a wait ended on a wake rather than when its full
// cool-down ran out.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The table expects 412 and 429 to be refusals whatever the body, and a 200 whose body opens with
// an HTML tag after leading whitespace, in any case, to be one too; HTML under 404 or 500 is an
// error, and JSON, empty bodies or status 0 are not refusals.
TEST(RefusalTest, TellsRefusalsFromAnswersAndErrors) {
    const struct {
        int status;
        const char* body;
        bool refused;
    } cases[] = {
        {412, "<html>blocked</html>", true},
        {429, "", true},
        {200, "  \r\n<!DOCTYPE html><html>verify</html>", true},
        {200, "<HTML><body>check</body>", true},
        {200, "{\"code\":0}", false},
        {200, "", false},
        {404, "<html>not found</html>", false},
        {500, "<html>error</html>", false},
        {0, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsRefusal(c.status, c.body), c.refused) << c.status << " " << c.body;
    }
}

// Retry-After is found in any case, with or without a space after the colon; the HTTP-date form
// and a missing header both give nullopt.
TEST(RefusalTest, ReadsRetryAfterSeconds) {
    EXPECT_EQ(RetryAfterSeconds("HTTP/1.1 429 Too Many\r\nretry-after: 30\r\n\r\n"), 30);
    EXPECT_EQ(RetryAfterSeconds("Content-Type: text/html\r\nRetry-After:7"), 7);
    EXPECT_EQ(RetryAfterSeconds("Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n"), std::nullopt);
    EXPECT_EQ(RetryAfterSeconds("Content-Type: text/html\r\n"), std::nullopt);
}

// Three threads take two turns each; once all six start times are sorted, neighbours must be at
// least 39 ms apart, a millisecond under the gap to allow for the truncation in duration_cast.
TEST(RequestPacerTest, KeepsTheMinimumGapBetweenRequestsFromAnyThread) {
    RequestPacer pacer(PacingSettings{.minRequestGapMs = 40});
    std::vector<Clock::time_point> starts;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2; ++i) {
                ASSERT_TRUE(pacer.WaitTurn());
                std::lock_guard lock(mutex);
                starts.push_back(Clock::now());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::sort(starts.begin(), starts.end());
    ASSERT_EQ(starts.size(), 6u);
    for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - starts[i - 1])
                      .count(),
                  39);
    }
}

// Base 1000 ms with ±25% jitter gives 750..1250; the second cool-down doubles to 2000
// (1500..2500); the third would be 4000 but is capped at 3000 (2250..3750).
TEST(RequestPacerTest, RefusalsSentBeforeOrArrivingDuringACoolDownAreCountedOnce) {
    testsupport::FakeClock time;
    RequestPacer pacer(PacingSettings{.coolDownBaseMs = 1000, .coolDownMaxMs = 3000}, time.Clock());
    // Parallel requests sent together, refused one after the other.
    const auto sentTogether = pacer.Now();
    time.Advance(100ms);
    const Refusal first = pacer.ReportRefused(sentTogether);
    EXPECT_EQ(first.kind, RefusalKind::CoolDown);
    EXPECT_GE(first.waitMs, 750);
    EXPECT_LE(first.waitMs, 1250);
    time.Advance(200ms);
    // A second refusal for the same batch, or one for a request sent during the cool-down, reports
    // only the time left: 200 ms in, first.waitMs - 200.
    for (const auto sentAt : {sentTogether, pacer.Now()}) {
        // A longer Retry-After does not lengthen the running cool-down either.
        const Refusal during = pacer.ReportRefused(sentAt, int64_t{60});
        EXPECT_EQ(during.kind, RefusalKind::SameCoolDown);
        EXPECT_EQ(during.waitMs, first.waitMs - 200);
    }
    // 2000 ms later the first cool-down (at most 1250 ms) is over, yet a request sent before it
    // began still maps to it, so the count stays 1.
    time.Advance(2000ms);
    // Over by now, but this request went out before it began.
    EXPECT_EQ(pacer.ReportRefused(sentTogether).kind, RefusalKind::SameCoolDown);
    EXPECT_EQ(pacer.CoolDownCount(), 1);

    // Refused again for a request sent after it: the next in a row, doubled, up to the cap.
    const Refusal second = pacer.ReportRefused(pacer.Now());
    EXPECT_EQ(second.kind, RefusalKind::CoolDown);
    EXPECT_GE(second.waitMs, 1500);
    EXPECT_LE(second.waitMs, 2500);
    time.Advance(3000ms);
    const Refusal third = pacer.ReportRefused(pacer.Now());
    EXPECT_GE(third.waitMs, 2250);
    EXPECT_LE(third.waitMs, 3750);
    // A finished transfer or an accepted answer ends the streak.
    for (const bool transfer : {true, false}) {
        // 4000 ms clears even the longest previous cool-down (3750 ms), so each refusal below
        // starts a new one, back at base length.
        time.Advance(4000ms);
        transfer ? pacer.ReportTransferDone() : pacer.ReportAccepted();
        EXPECT_LE(pacer.ReportRefused(pacer.Now()).waitMs, 1250) << transfer;
    }
    time.Advance(2000ms);
    // An explicit Retry-After of 12 s sets the wait to exactly 12000 ms, with no jitter. Count so
    // far: three in the streak, two after resets, this one makes 6.
    const Refusal asked = pacer.ReportRefused(pacer.Now(), int64_t{12});
    EXPECT_EQ(asked.kind, RefusalKind::CoolDown);
    EXPECT_EQ(asked.waitMs, 12000);
    EXPECT_EQ(pacer.CoolDownCount(), 6);
}

// A refusal halves 8 to 4; one slot returns after 10 finished transfers or 60 s since the previous
// step.
TEST(RequestPacerTest, DownloadsCutByACoolDownComeBackOneAtATime) {
    testsupport::FakeClock time;
    RequestPacer pacer(
        PacingSettings{.coolDownBaseMs = 1000, .regainAfterTransfers = 10, .regainAfterMs = 60000},
        time.Clock());
    EXPECT_EQ(pacer.AllowedConcurrency(8), 8);
    pacer.ReportRefused(pacer.Now());
    EXPECT_EQ(pacer.AllowedConcurrency(8), 4);
    time.Advance(2000ms);
    for (int i = 0; i < 9; ++i) {
        pacer.ReportTransferDone();
    }
    EXPECT_EQ(pacer.AllowedConcurrency(8), 4);
    pacer.ReportTransferDone();
    EXPECT_EQ(pacer.AllowedConcurrency(8), 5);
    // The step to 5 happened at 2 s, so 59 s later is still 5 and one more second gives 6.
    time.Advance(59s);
    EXPECT_EQ(pacer.AllowedConcurrency(8), 5);
    time.Advance(1s);
    EXPECT_EQ(pacer.AllowedConcurrency(8), 6);

    // A further cool-down halves what is allowed now, never below one.
    pacer.ReportRefused(pacer.Now());
    EXPECT_EQ(pacer.AllowedConcurrency(8), 3);
    for (int i = 0; i < 3; ++i) {
        time.Advance(10s);
        pacer.ReportRefused(pacer.Now());
    }
    EXPECT_EQ(pacer.AllowedConcurrency(8), 1);
    // A new run starts from the operator's count.
    pacer.BeginRun();
    EXPECT_EQ(pacer.AllowedConcurrency(8), 8);

    // Back at the count, the cut is gone: a count raised later holds in full.
    time.Advance(10s);
    pacer.ReportRefused(pacer.Now());
    EXPECT_EQ(pacer.AllowedConcurrency(8), 4);
    // Four minutes is four 60 s steps, 4 back to 8; from there a larger count of 12 is allowed in
    // full.
    time.Advance(4min);
    EXPECT_EQ(pacer.AllowedConcurrency(8), 8);
    EXPECT_EQ(pacer.AllowedConcurrency(12), 12);
}

TEST(RequestPacerTest, AVideoRefusedWhileOthersAreAnsweredIsRefusedOnItsOwn) {
    testsupport::FakeClock time;
    RequestPacer pacer(PacingSettings{.coolDownBaseMs = 1000}, time.Clock());
    // Each call advances 10 s so any earlier 1 s cool-down has ended and the refusal is judged
    // afresh.
    const auto refuse = [&](std::string_view video) {
        time.Advance(10s);
        return pacer.ReportRefused(pacer.Now(), {}, video).kind;
    };
    // The first refusal cannot tell the video from the site.
    EXPECT_EQ(refuse("BV1"), RefusalKind::CoolDown);
    // An accepted answer between refusals of the same video makes the next one OwnSuspect, which
    // starts no cool-down.
    pacer.ReportAccepted();
    EXPECT_EQ(refuse("BV1"), RefusalKind::OwnSuspect);
    EXPECT_EQ(pacer.CoolDownCount(), 1);
    // Nobody answered since: that may be the site again.
    EXPECT_EQ(refuse("BV1"), RefusalKind::CoolDown);
    EXPECT_EQ(pacer.CoolDownCount(), 2);
    // Another video is counted apart.
    pacer.ReportTransferDone();
    EXPECT_EQ(refuse("BV2"), RefusalKind::CoolDown);
    // BV1 refused again after other traffic became OwnRefused, still without a cool-down, so the
    // count stays at 3.
    pacer.ReportTransferDone();
    EXPECT_EQ(refuse("BV1"), RefusalKind::OwnRefused);
    EXPECT_EQ(pacer.CoolDownCount(), 3);
    // A refusal that names no video is always the site's.
    pacer.ReportAccepted();
    EXPECT_EQ(refuse(""), RefusalKind::CoolDown);
    // A new run gives every video a fresh start.
    pacer.BeginRun();
    pacer.ReportAccepted();
    EXPECT_EQ(refuse("BV1"), RefusalKind::CoolDown);
}

TEST(RequestPacerTest, ACoolDownHoldsEveryWaiterUntilItEnds) {
    testsupport::FakeClock time;
    RequestPacer pacer(PacingSettings{}, time.Clock());
    // With Retry-After 0 the cool-down has no length, so WaitTurn returns at once.
    pacer.ReportRefused(pacer.Now(), int64_t{0});  // Retry-After 0: no wait at all
    EXPECT_TRUE(pacer.WaitTurn());

    EXPECT_EQ(pacer.ReportRefused(pacer.Now(), int64_t{5}).waitMs, 5000);
    std::atomic<int> done{0};
    bool turn = false;
    bool coolDown = false;
    std::thread requester([&] {
        turn = pacer.WaitTurn();
        ++done;
    });
    std::thread downloader([&] {
        coolDown = pacer.WaitCoolDown();
        ++done;
    });
    // Both threads must be asleep on the fake clock before time moves, else an advance could land
    // before they start waiting.
    ASSERT_TRUE(time.WaitSleepers(2));
    time.Advance(4999ms);
    ASSERT_TRUE(time.WaitSleepers(2));
    EXPECT_EQ(done.load(), 0);
    // The last millisecond ends the 5000 ms cool-down and releases both waiters together.
    time.Advance(1ms);
    requester.join();
    downloader.join();
    EXPECT_TRUE(turn);
    EXPECT_TRUE(coolDown);
}

TEST(RequestPacerTest, AStopOrACancelEndsTheWaitAtOnce) {
    // The real clock: the wait must end on the wake, not when the minute is over.
    RequestPacer pacer;
    pacer.ReportRefused(pacer.Now(), int64_t{60});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
        pacer.Wake();
    });
    auto start = Clock::now();
    // The stop flag plus Wake ends only this WaitCoolDown, returning false long before the 60 s
    // cool-down would finish.
    EXPECT_FALSE(pacer.WaitCoolDown(&stop));
    EXPECT_LT(MsSince(start), 30000);
    stopper.join();
    // A stopped wait leaves the others waiting.
    EXPECT_FALSE(pacer.IsCancelled());

    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        // Cancel is pacer-wide: it ends WaitTurn now, and a later WaitCoolDown returns false
        // without waiting.
        pacer.Cancel();
    });
    start = Clock::now();
    EXPECT_FALSE(pacer.WaitTurn());
    EXPECT_LT(MsSince(start), 30000);
    canceller.join();
    EXPECT_FALSE(pacer.WaitCoolDown());
}

// Starts the demo site and routes log output to the fixture's window for each test; TearDown
// removes it. Settings keeps the demo site's settings but uses a 40 ms base cool-down and the
// given cool-down limit.
class CoolDownAgainstDemoSiteTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_site.Start());
        windowport::InstallWindow(&m_window);
    }
    void TearDown() override { windowport::InstallWindow(nullptr); }

    SiteSettings Settings(int maxCoolDowns) const {
        SiteSettings settings = demosite::SiteSettingsFor(m_site);
        settings.pacing = PacingSettings{.coolDownBaseMs = 40, .maxCoolDowns = maxCoolDowns};
        return settings;
    }

    // Picks out the cool-down log lines by their message text, converted from UTF-8 into the
    // program's text encoding.
    static std::vector<std::string> CoolDownLines(const testsupport::MemoryWindow& window) {
        std::vector<std::string> lines;
        for (const std::string& line : window.LogLines()) {
            if (line.find(datautil::TextFromUtf8("站点拒绝访问，冷却 ")) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    demosite::DemoSite m_site;
    testsupport::MemoryWindow m_window;
};

// Each fault kind fails the list request twice, then the site answers: two cool-downs are logged,
// and the log holds those two lines and nothing else. A fresh window per pass keeps each pass's
// lines apart; the fixture's window is restored at the end.
TEST_F(CoolDownAgainstDemoSiteTest, RefusedListIsSatOutAndAskedAgain) {
    using demosite::FaultKind;
    for (const FaultKind kind : {FaultKind::Status412, FaultKind::HtmlPage}) {
        SCOPED_TRACE(static_cast<int>(kind));
        m_site.ClearFaults();
        m_site.ClearRequests();
        testsupport::MemoryWindow window;
        windowport::InstallWindow(&window);
        m_site.SetFault(demosite::RequestKind::List, demosite::Fault{.kind = kind, .times = 2});
        VideoApi api(Settings(6));
        std::vector<VideoEntry> entries;
        std::string author;
        EXPECT_EQ(api.FetchVideoPage(std::to_string(demosite::kUid45), 1, 64, entries, author), 45);
        EXPECT_EQ(entries.size(), 30u);
        EXPECT_EQ(api.Pacer()->CoolDownCount(), 2);
        const auto lines = CoolDownLines(window);
        ASSERT_EQ(lines.size(), 2u);
        // 40 ms and 80 ms round up to a second.
        EXPECT_EQ(lines[0].substr(12), datautil::TextFromUtf8("站点拒绝访问，冷却 1 秒\r\n"));
        // The page is not logged as unreadable.
        EXPECT_EQ(window.LogLines().size(), 2u);
        windowport::InstallWindow(&m_window);
    }
}

// The fault has no times limit, so every play-URL request is refused: with a limit of 2 the call
// gives up after two cool-downs and three requests, returns an empty address and leaves info
// untouched.
TEST_F(CoolDownAgainstDemoSiteTest, GivesUpAfterItsLimitAsAnUnreadableAnswer) {
    m_site.SetFault(demosite::RequestKind::PlayUrl,
                    demosite::Fault{.kind = demosite::FaultKind::Status412});
    const demosite::Video& video = m_site.catalog().FindUploader(demosite::kUid45)->videos[0];
    RequestPacer pacer(Settings(2).pacing);
    PlayInfo info;
    info.quality = "kept";
    EXPECT_EQ(FetchPlayAddress(Settings(2), video.bvid, std::to_string(video.cids.front()), 64,
                               &info, &pacer),
              "");
    EXPECT_EQ(info.quality, "kept");
    EXPECT_EQ(pacer.CoolDownCount(), 2);
    EXPECT_EQ(CoolDownLines(m_window).size(), 2u);
    EXPECT_EQ(m_site.Requests().size(), 3u);
}

}  // namespace
}  // namespace varnock::siteapi

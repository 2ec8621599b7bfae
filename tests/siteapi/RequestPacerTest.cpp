#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "siteapi/RequestPacer.h"
#include "siteapi/VideoApi.h"
#include "windowport/WindowPort.h"

#include "MemoryWindow.h"

namespace varnock::siteapi {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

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

TEST(RefusalTest, ReadsRetryAfterSeconds) {
    EXPECT_EQ(RetryAfterSeconds("HTTP/1.1 429 Too Many\r\nretry-after: 30\r\n\r\n"), 30);
    EXPECT_EQ(RetryAfterSeconds("Content-Type: text/html\r\nRetry-After:7"), 7);
    EXPECT_EQ(RetryAfterSeconds("Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n"), std::nullopt);
    EXPECT_EQ(RetryAfterSeconds("Content-Type: text/html\r\n"), std::nullopt);
}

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

TEST(RequestPacerTest, CoolDownsDoubleWithJitterAndHonourRetryAfter) {
    RequestPacer pacer(PacingSettings{.coolDownBaseMs = 1000, .coolDownMaxMs = 3000});
    const int64_t first = pacer.ReportRefused();
    const int64_t second = pacer.ReportRefused();
    const int64_t third = pacer.ReportRefused();
    EXPECT_GE(first, 750);
    EXPECT_LE(first, 1250);
    EXPECT_GE(second, 1500);
    EXPECT_LE(second, 2500);
    EXPECT_GE(third, 2250);  // capped at 3000 before the jitter
    EXPECT_LE(third, 3750);
    pacer.ReportAccepted();
    const int64_t afterAnswer = pacer.ReportRefused();
    EXPECT_LE(afterAnswer, 1250);
    EXPECT_EQ(pacer.ReportRefused(std::optional<int64_t>{12}), 12000);
    EXPECT_EQ(pacer.CoolDownCount(), 5);
}

TEST(RequestPacerTest, HalvesTheDownloadsAtEachCoolDownButNeverBelowOne) {
    RequestPacer pacer(PacingSettings{.coolDownBaseMs = 1});
    EXPECT_EQ(pacer.AllowedConcurrency(8), 8);
    pacer.ReportRefused();
    EXPECT_EQ(pacer.AllowedConcurrency(8), 4);
    EXPECT_EQ(pacer.AllowedConcurrency(3), 1);
    pacer.ReportRefused();
    pacer.ReportRefused();
    pacer.ReportRefused();
    EXPECT_EQ(pacer.AllowedConcurrency(8), 1);
    EXPECT_EQ(pacer.AllowedConcurrency(20), 1);
}

TEST(RequestPacerTest, CoolDownHoldsEveryWaiterAndCancelReleasesThem) {
    RequestPacer pacer(PacingSettings{.coolDownBaseMs = 200});
    pacer.ReportRefused(std::optional<int64_t>{0});  // Retry-After 0: no wait at all
    auto start = Clock::now();
    EXPECT_TRUE(pacer.WaitTurn());
    EXPECT_LT(MsSince(start), 100);

    pacer.ReportRefused();
    start = Clock::now();
    EXPECT_TRUE(pacer.WaitCoolDown());
    EXPECT_GE(MsSince(start), 140);

    pacer.ReportRefused(std::optional<int64_t>{60});
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pacer.Cancel();
    });
    start = Clock::now();
    EXPECT_FALSE(pacer.WaitTurn());
    EXPECT_LT(MsSince(start), 2000);
    canceller.join();
    EXPECT_FALSE(pacer.WaitCoolDown());
}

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

    static std::vector<std::string> CoolDownLines(const testsupport::MemoryWindow& window) {
        std::vector<std::string> lines;
        for (const std::string& line : window.LogLines()) {
            if (line.find("cooling down ") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    demosite::DemoSite m_site;
    testsupport::MemoryWindow m_window;
};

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
        // "cooling down 1 s": 40 ms and 80 ms round up to a second.
        EXPECT_EQ(lines[0].substr(12), "cooling down 1 s\r\n");
        // The page is not logged as unreadable.
        EXPECT_EQ(window.LogLines().size(), 2u);
        windowport::InstallWindow(&m_window);
    }
}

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

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

namespace varnock::siteapi {

// How politely a run treats the site: a minimum gap between API requests, and how long to cool
// down when the site says it is being asked too much.
struct PacingSettings {
    // Between the starts of two API requests. 0 for the demo site; for a real site a few hundred
    // milliseconds keeps a long listing from being refused.
    int minRequestGapMs = 0;
    // The first cool-down; each further one in a row doubles it, up to coolDownMaxMs. A quarter
    // of jitter either way keeps parallel clients from coming back at the same moment.
    int coolDownBaseMs = 5000;
    int coolDownMaxMs = 300000;
    // How many cool-downs one request (or one download) may sit out before it fails as usual.
    int maxCoolDowns = 6;
};

// A run's shared view of how hard it may press the site. Every API request waits its turn here;
// an answer that shows the site refusing (412, 429, a verification page where JSON was due)
// starts a cool-down that holds every later request and download back, and halves how many
// downloads the run lets go at once, for the rest of the run.
//
// Threading: every call may come from any thread; waits end early when Cancel() is called.
class RequestPacer {
public:
    explicit RequestPacer(PacingSettings settings = {});

    const PacingSettings& Settings() const { return m_settings; }

    // Blocks until the cool-down (if any) is over and the minimum gap since the last request has
    // passed, then counts a request as started. False when cancelled, or when stop is set (look
    // with WakeWaits after setting it).
    bool WaitTurn(const std::atomic<bool>* stop = nullptr);
    // Blocks until no cool-down is running; counts nothing. False when cancelled or stopped.
    bool WaitCoolDown(const std::atomic<bool>* stop = nullptr);
    // Milliseconds left of the running cool-down; 0 when none runs.
    int64_t CoolDownLeftMs() const;
    // Makes every wait look at its stop flag again; for a flag set since the wait began.
    void WakeWaits();

    // The site refused: starts (or lengthens) the run's cool-down and returns its length in
    // milliseconds. retryAfterSeconds is the site's own Retry-After when it sent one.
    int64_t ReportRefused(std::optional<int64_t> retryAfterSeconds = {});
    // An answer came through: the next cool-down starts again from the base.
    void ReportAccepted();

    // How many downloads may run at once: ceiling while nothing was refused, then halved at each
    // cool-down (never below 1). The operator's own count stays the ceiling.
    int AllowedConcurrency(int ceiling) const;
    int CoolDownCount() const { return m_coolDowns.load(); }

    void Cancel();
    bool IsCancelled() const { return m_cancelled.load(); }

private:
    using Clock = std::chrono::steady_clock;

    // Waits on the lock until `until`, cancellation or stop; false when cancelled or stopped.
    bool SleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                    const std::atomic<bool>* stop = nullptr);

    const PacingSettings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    Clock::time_point m_nextStart{};
    Clock::time_point m_coolUntil{};
    int m_refusedInARow = 0;
    std::atomic<int> m_coolDowns{0};
    std::atomic<bool> m_cancelled{false};
    std::minstd_rand m_random{std::random_device{}()};
};

// Whether an answer shows the site refusing rather than answering: status 412 or 429, or an HTML
// page served as 200 where JSON was expected.
bool IsRefusal(int statusCode, std::string_view body);
// The Retry-After seconds in a header block ("Retry-After: 30"); nothing when absent or given as
// a date.
std::optional<int64_t> RetryAfterSeconds(std::string_view responseHeaders);

}  // namespace varnock::siteapi

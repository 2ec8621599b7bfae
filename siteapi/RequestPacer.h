#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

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
    // Downloads cut by a cool-down come back one at a time: after this many finished transfers,
    // or this long, without a further cool-down.
    int regainAfterTransfers = 10;
    int regainAfterMs = 60000;
    // A video whose requests are refused this many times while other requests are answered in
    // between is refused on its own, not the site as a whole.
    int ownRefusals = 3;
};

// The time of the pacer, a download run and its transfers: what it is now, and a sleep until a
// moment that may end early (the caller looks again after it). Tests drive time through it
// instead of sleeping. Empty members: the steady clock.
struct PacerClock {
    using TimePoint = std::chrono::steady_clock::time_point;
    std::function<TimePoint()> now;
    std::function<void(TimePoint until)> sleepUntil;

    TimePoint Now() const { return now ? now() : std::chrono::steady_clock::now(); }
    void SleepUntil(TimePoint until) const {
        if (sleepUntil) {
            sleepUntil(until);
        } else {
            std::this_thread::sleep_until(until);
        }
    }
};

// What a refusal meant to the site's pacer.
enum class RefusalKind {
    CoolDown,      // a new cool-down began: every request and download waits it out
    SameCoolDown,  // the running cool-down, or the last one, already stands for it
    OwnSuspect,    // the video was refused again while others were answered: no cool-down
    OwnRefused,    // the video is refused on its own: give it up
};

struct Refusal {
    RefusalKind kind = RefusalKind::CoolDown;
    std::int64_t waitMs = 0;  // until the cool-down ends, from now
};

// The site's one view of how hard it may press: listing and downloads share it. Every API request
// waits its turn here; an answer that shows the site refusing (412, 429, a verification page
// where JSON was due) starts a cool-down that holds every later request and download back, and
// halves how many downloads a run lets go at once, until transfers finish without refusals.
//
// Threading: every call may come from any thread; waits end early when Cancel() is called.
class RequestPacer {
public:
    using TimePoint = PacerClock::TimePoint;

    explicit RequestPacer(PacingSettings settings = {}, PacerClock clock = {});

    const PacingSettings& Settings() const { return m_settings; }
    TimePoint Now() const;

    // Blocks until the cool-down (if any) is over and the minimum gap since the last request has
    // passed, then counts a request as started. False when cancelled, or when *stop turns true
    // (Wake must follow setting it).
    bool WaitTurn(const std::atomic<bool>* stop = nullptr);
    // Blocks until no cool-down is running; counts nothing. False when cancelled, or when *stop
    // turns true (Wake must follow it).
    bool WaitCoolDown(const std::atomic<bool>* stop = nullptr);
    // Milliseconds left of the running cool-down; 0 when none runs.
    int64_t CoolDownLeftMs() const;
    // Ends the waits so that they look at their stop flag again.
    void Wake();

    // The site refused a request sent at sentAt; video names the video it was for (empty when
    // none). A refusal that arrives during a cool-down, or for a request sent before it began,
    // belongs to it. retryAfterSeconds is the site's own Retry-After when it sent one.
    Refusal ReportRefused(TimePoint sentAt, std::optional<std::int64_t> retryAfterSeconds = {},
                          std::string_view video = {});
    // An answer came through: the next cool-down starts again from the base.
    void ReportAccepted();
    // A download finished: an answer, and a step towards getting cut downloads back.
    void ReportTransferDone();

    // A download run begins: it may run as many downloads at once as the operator asks.
    void BeginRun();
    // How many downloads may run at once: ceiling, or less after a cool-down in this run (never
    // below 1).
    int AllowedConcurrency(int ceiling);
    int CoolDownCount() const { return m_coolDowns.load(); }

    void Cancel();
    bool IsCancelled() const { return m_cancelled.load(); }

private:
    using Clock = std::chrono::steady_clock;

    // Waits on the lock until `until`, cancellation or *stop; false when cancelled or stopped.
    bool SleepUntil(std::unique_lock<std::mutex>& lock, TimePoint until,
                    const std::atomic<bool>* stop = nullptr);
    // Gives back downloads for the time passed; under the lock.
    void RegainByTime(TimePoint now);
    void Regained(TimePoint now);

    struct VideoRefusals {
        int own = 0;                  // refusals with other answers in between, the first counted
        std::uint64_t answersAt = 0;  // m_answers at its last refusal
    };

    const PacingSettings m_settings;
    const PacerClock m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    TimePoint m_nextStart{};
    TimePoint m_coolStart{};
    TimePoint m_coolUntil{};
    int m_refusedInARow = 0;
    std::uint64_t m_answers = 0;
    std::map<std::string, VideoRefusals, std::less<>> m_videos;
    // The cut on downloads at once: 0 none, else at most this many. m_ceiling is the operator's
    // last count.
    int m_cap = 0;
    int m_ceiling = 0;
    int m_doneSinceChange = 0;
    TimePoint m_lastChange{};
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

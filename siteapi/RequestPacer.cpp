/*
 * Paces a site's requests through one lock-guarded state: when the next request may start, the
 * running cool-down, the streak of refusals, per-video refusal counts and a cut on downloads at
 * once. WaitTurn and WaitCoolDown block in SleepUntil, which ends on the clock, on Cancel, or on a
 * caller's stop flag followed by Wake. Callers classify answers with IsRefusal and
 * RetryAfterSeconds. ReportRefused starts or joins a cool-down and halves the cut, while the other
 * reports reset the streak and, together with AllowedConcurrency's time check, give downloads back
 * step by step.
 */
#include "siteapi/RequestPacer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace varnock::siteapi {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

RequestPacer::RequestPacer(PacingSettings settings, PacerClock clock)
    : m_settings(settings), m_clock(std::move(clock)) {}

RequestPacer::TimePoint RequestPacer::Now() const {
    return m_clock.Now();
}

bool RequestPacer::SleepUntil(std::unique_lock<std::mutex>& lock, TimePoint until,
                              const std::atomic<bool>* stop) {
    const auto stopped = [&] { return m_cancelled.load() || (stop != nullptr && stop->load()); };
    // Loops because a wait may end early. An injected sleep runs with the lock released so that
    // other threads can report meanwhile; Wake's notify reaches only the condition-variable wait.
    // A moment already past returns at once.
    while (!stopped() && Now() < until) {
        if (m_clock.sleepUntil) {
            lock.unlock();
            m_clock.sleepUntil(until);
            lock.lock();
        } else {
            m_wake.wait_until(lock, until);
        }
    }
    return !stopped();
}

bool RequestPacer::WaitTurn(const std::atomic<bool>* stop) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!SleepUntil(lock, m_coolUntil, stop)) {
            return false;
        }
        // The slot is due when m_nextStart is not in the future. Example with a 300 ms gap:
        // m_nextStart at 1000 and now at 800 sleeps to 1000, finds the slot free and sets
        // m_nextStart to 1300; with gap 0 the next caller passes at once.
        const TimePoint slot = std::max(m_nextStart, Now());
        if (slot <= Now()) {
            break;
        }
        // Another request may take the slot or a cool-down may begin meanwhile: look again.
        if (!SleepUntil(lock, slot, stop)) {
            return false;
        }
        if (Now() >= m_nextStart && Now() >= m_coolUntil) {
            break;
        }
    }
    m_nextStart = Now() + std::chrono::milliseconds(m_settings.minRequestGapMs);
    return true;
}

bool RequestPacer::WaitCoolDown(const std::atomic<bool>* stop) {
    std::unique_lock lock(m_mutex);
    TimePoint until = m_coolUntil;
    // A cool-down started while waiting extends the wait.
    while (SleepUntil(lock, until, stop)) {
        // Only a cool-down ending later than the moment waited for sends the loop round again.
        if (m_coolUntil <= until) {
            return true;
        }
        until = m_coolUntil;
    }
    return false;
}

void RequestPacer::Wake() {
    // Under the lock, so that a waiter between its look at the flag and its wait is not missed.
    { std::lock_guard lock(m_mutex); }
    m_wake.notify_all();
}

Refusal RequestPacer::ReportRefused(TimePoint sentAt, std::optional<int64_t> retryAfterSeconds,
                                    std::string_view video) {
    std::lock_guard lock(m_mutex);
    const TimePoint now = Now();
    // Parallel requests refused together are one refusal, not several in a row.
    if (now < m_coolUntil || sentAt < m_coolStart) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_coolUntil - now);
        return {RefusalKind::SameCoolDown, std::max<int64_t>(0, left.count())};
    }
    if (!video.empty()) {
        auto found = m_videos.find(video);
        if (found == m_videos.end()) {
            found = m_videos.emplace(std::string(video), VideoRefusals{}).first;
        }
        VideoRefusals& refusals = found->second;
        // Others were answered since this video's last refusal: the site refuses the video, not
        // the run, and holding everyone back would not help.
        if (refusals.own > 0 && m_answers > refusals.answersAt) {
            ++refusals.own;
            refusals.answersAt = m_answers;
            return {refusals.own >= m_settings.ownRefusals ? RefusalKind::OwnRefused
                                                           : RefusalKind::OwnSuspect,
                    0};
        }
        refusals.own = std::max(refusals.own, 1);
        refusals.answersAt = m_answers;
    }
    int64_t delayMs = 0;
    if (retryAfterSeconds && *retryAfterSeconds >= 0) {
        // The site's Retry-After wins, capped at a day: 30 gives 30000 ms.
        delayMs = std::min<int64_t>(*retryAfterSeconds, 24 * 3600) * 1000;
    } else {
        // Doubles per refusal in a row. With base 5000 and two in a row: 20000, jittered to
        // 15000..25000; from six in a row the 300000 cap holds. The shift stops at 20, far inside
        // int64.
        const int shift = std::min(m_refusedInARow, 20);
        const int64_t base = std::min<int64_t>(int64_t{m_settings.coolDownBaseMs} << shift,
                                               m_settings.coolDownMaxMs);
        std::uniform_int_distribution<int64_t> jitter(-base / 4, base / 4);
        delayMs = std::max<int64_t>(1, base + jitter(m_random));
    }
    ++m_refusedInARow;
    m_coolDowns.fetch_add(1);
    m_coolStart = now;
    m_coolUntil = std::max(m_coolUntil, now + std::chrono::milliseconds(delayMs));
    // The cut applies only once AllowedConcurrency has set a ceiling; it halves the count in force
    // but never goes below 1: ceiling 8 goes to 4, then 2, then 1.
    if (m_ceiling > 0) {
        const int current = m_cap > 0 ? std::min(m_cap, m_ceiling) : m_ceiling;
        m_cap = std::max(1, current / 2);
    }
    m_doneSinceChange = 0;
    m_lastChange = now;
    return {RefusalKind::CoolDown, delayMs};
}

void RequestPacer::ReportAccepted() {
    std::lock_guard lock(m_mutex);
    m_refusedInARow = 0;
    ++m_answers;
}

void RequestPacer::ReportTransferDone() {
    std::lock_guard lock(m_mutex);
    m_refusedInARow = 0;
    ++m_answers;
    // One download comes back per regainAfterTransfers finished transfers, only while a cut is in
    // force.
    if (m_cap > 0 && ++m_doneSinceChange >= m_settings.regainAfterTransfers) {
        Regained(Now());
    }
}

void RequestPacer::Regained(TimePoint now) {
    ++m_cap;
    m_doneSinceChange = 0;
    m_lastChange = now;
    // Reaching the ceiling lifts the cut: with ceiling 8 and a cut of 4, four regains end at 0.
    if (m_cap >= m_ceiling) {
        m_cap = 0;
    }
}

void RequestPacer::RegainByTime(TimePoint now) {
    // One step per regainAfterMs that has passed, each dated at its own interval's end so the
    // remainder carries over: with 60000 and 150000 ms passed, two steps, and 30000 ms count
    // towards the next. The 1 ms floor keeps the loop finite.
    const auto step = std::chrono::milliseconds(std::max(1, m_settings.regainAfterMs));
    while (m_cap > 0 && now - m_lastChange >= step) {
        Regained(m_lastChange + step);
    }
}

void RequestPacer::BeginRun() {
    std::lock_guard lock(m_mutex);
    // The cool-down and the refusal streak carry over; only the cut and the per-video counts are
    // cleared.
    m_cap = 0;
    m_doneSinceChange = 0;
    m_videos.clear();
}

int RequestPacer::AllowedConcurrency(int ceiling) {
    std::lock_guard lock(m_mutex);
    // The ceiling is stored before regaining, because Regained lifts the cut on reaching it; a
    // ceiling lowered below the cut wins.
    m_ceiling = std::max(1, ceiling);
    RegainByTime(Now());
    return m_cap > 0 ? std::min(m_cap, m_ceiling) : m_ceiling;
}

int64_t RequestPacer::CoolDownLeftMs() const {
    std::lock_guard lock(m_mutex);
    const auto left = m_coolUntil - Now();
    // Rounded up, so a fraction of a millisecond left reads 1, not 0.
    return std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void RequestPacer::Cancel() {
    {
        std::lock_guard lock(m_mutex);
        m_cancelled.store(true);
    }
    m_wake.notify_all();
}

bool IsRefusal(int statusCode, std::string_view body) {
    if (statusCode == 412 || statusCode == 429) {
        return true;
    }
    // A verification page comes with 200; other error pages are failures, not refusals.
    if (statusCode != 200) {
        return false;
    }
    // Leading blanks are skipped and letter case is ignored: a 200 body "  <HTML>" is a refusal,
    // and an empty or blank body is not.
    const size_t start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
        return false;
    }
    const std::string_view text = body.substr(start);
    return StartsWithNoCase(text, "<!doctype html") || StartsWithNoCase(text, "<html");
}

std::optional<int64_t> RetryAfterSeconds(std::string_view responseHeaders) {
    size_t lineStart = 0;
    while (lineStart < responseHeaders.size()) {
        size_t lineEnd = responseHeaders.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = responseHeaders.size();
        }
        std::string_view line = responseHeaders.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (!StartsWithNoCase(line, "retry-after:")) {
            continue;
        }
        // 12 is the length of "retry-after:". A trailing CR stays, but from_chars stops at it:
        // "Retry-After: 30\r" gives 30. A date or an out-of-range value gives nothing, and only
        // the first such line counts.
        line.remove_prefix(12);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        int64_t seconds = 0;
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), seconds);
        if (error != std::errc() || end == line.data()) {
            return std::nullopt;
        }
        return seconds;
    }
    return std::nullopt;
}

}  // namespace varnock::siteapi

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

RequestPacer::RequestPacer(PacingSettings settings) : m_settings(settings) {}

bool RequestPacer::SleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                              const std::atomic<bool>* stop) {
    const auto stopped = [&] { return m_cancelled.load() || (stop != nullptr && stop->load()); };
    while (!stopped() && Clock::now() < until) {
        m_wake.wait_until(lock, until);
    }
    return !stopped();
}

bool RequestPacer::WaitTurn(const std::atomic<bool>* stop) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!SleepUntil(lock, m_coolUntil, stop)) {
            return false;
        }
        const Clock::time_point slot = std::max(m_nextStart, Clock::now());
        if (slot <= Clock::now()) {
            break;
        }
        // Another request may take the slot or a cool-down may begin meanwhile: look again.
        if (!SleepUntil(lock, slot, stop)) {
            return false;
        }
        if (Clock::now() >= m_nextStart && Clock::now() >= m_coolUntil) {
            break;
        }
    }
    m_nextStart = Clock::now() + std::chrono::milliseconds(m_settings.minRequestGapMs);
    return true;
}

bool RequestPacer::WaitCoolDown(const std::atomic<bool>* stop) {
    std::unique_lock lock(m_mutex);
    Clock::time_point until = m_coolUntil;
    // A cool-down started while waiting extends the wait.
    while (SleepUntil(lock, until, stop)) {
        if (m_coolUntil <= until) {
            return true;
        }
        until = m_coolUntil;
    }
    return false;
}

int64_t RequestPacer::ReportRefused(std::optional<int64_t> retryAfterSeconds) {
    std::lock_guard lock(m_mutex);
    int64_t delayMs = 0;
    if (retryAfterSeconds && *retryAfterSeconds >= 0) {
        delayMs = std::min<int64_t>(*retryAfterSeconds, 24 * 3600) * 1000;
    } else {
        const int shift = std::min(m_refusedInARow, 20);
        const int64_t base = std::min<int64_t>(int64_t{m_settings.coolDownBaseMs} << shift,
                                               m_settings.coolDownMaxMs);
        std::uniform_int_distribution<int64_t> jitter(-base / 4, base / 4);
        delayMs = std::max<int64_t>(1, base + jitter(m_random));
    }
    ++m_refusedInARow;
    m_coolDowns.fetch_add(1);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(delayMs);
    m_coolUntil = std::max(m_coolUntil, until);
    return delayMs;
}

void RequestPacer::ReportAccepted() {
    std::lock_guard lock(m_mutex);
    m_refusedInARow = 0;
}

int RequestPacer::AllowedConcurrency(int ceiling) const {
    const int halvings = std::min(m_coolDowns.load(), 30);
    return std::max(1, ceiling >> halvings);
}

int64_t RequestPacer::CoolDownLeftMs() const {
    std::lock_guard lock(m_mutex);
    const auto left = m_coolUntil - Clock::now();
    return std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void RequestPacer::WakeWaits() {
    // Under the lock, so a waiter between its look at the flag and its wait cannot miss this.
    std::lock_guard lock(m_mutex);
    m_wake.notify_all();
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

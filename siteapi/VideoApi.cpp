#include "siteapi/VideoApi.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "datautil/Encoding.h"
#include "datautil/Gb18030.h"
#include "datautil/JsonDocument.h"
#include "http/HttpRequestNative.h"
#include "http/HttpRequestScripted.h"
#include "http/TextHelpers.h"
#include "http/TransportSettings.h"
#include "siteapi/KeyValueTable.h"
#include "windowport/WindowPort.h"

namespace varnock::siteapi {

namespace {

// "数据解析错误！！" and a line break; the answer follows it in the same log entry.
constexpr std::string_view kParseErrorLog =
    "\xCA\xFD\xBE\xDD\xBD\xE2\xCE\xF6\xB4\xED\xCE\xF3\xA3\xA1\xA3\xA1\r\n";

constexpr std::string_view kRemovedFromNames = "<>/\\|:\"*?";

// The header set of the part-list and play-address requests, rendered as lines.
std::string PlayerHeaders() {
    KeyValueTable table;
    table.Add("Connection", "keep-alive");
    table.Add("Accept", "application/json, text/javascript, */*; q=0.01");
    table.Add("User-Agent",
              "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/86.0.4240.198 Safari/537.36");
    table.Add("Accept-Language", "zh-CN,zh;q=0.9");
    return table.ToHeaders();
}

// A value read the way a script reads it back: a number member gives its digits.
std::string ValueText(const datautil::JsonDocument& document, std::string_view path) {
    return document.GetDocument(path).ToText();
}

// Leading digits (with an optional sign) as a number, saturated to int; 0 when there are none.
int ToInt(std::string_view text) {
    long long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    while (first != last && (*first == ' ' || *first == '\t')) {
        ++first;
    }
    if (first != last && *first == '+') {
        ++first;
    }
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range) {
        return first != last && *first == '-' ? std::numeric_limits<int>::min()
                                              : std::numeric_limits<int>::max();
    }
    if (end == first) {
        return 0;
    }
    return static_cast<int>(std::clamp<long long>(value, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

// The HTTP layers read TLS settings process-wide; the site's must be the ones in force.
void UseSiteTransport(const SiteSettings& site) {
    const http::TransportSettings installed = http::InstalledTransportSettings();
    if (installed.insecureTls != site.transport.insecureTls ||
        installed.caFile != site.transport.caFile) {
        http::InstallTransportSettings(site.transport);
    }
}

// Logs the cool-down the site asked for, in whole seconds rounded up; the same line as a
// download's cool-down.
void LogCoolDown(int64_t delayMs) {
    windowport::AppendLog(datautil::TextFromUtf8("站点拒绝访问，冷却 ") +
                          std::to_string((delayMs + 999) / 1000) + datautil::TextFromUtf8(" 秒"));
}

// How one paced request ended, beyond its body.
struct Reply {
    int status = 0;
    http::TransportFailure failure = http::TransportFailure::None;
    bool stopped = false;
};

// Makes a request through `exchange` (which returns the body and fills the status, the header
// block and the transport's failure), waiting its turn with the pacer and sitting out refusals up
// to the pacer's limit. Without a pacer it is one plain request. A set stop ends the waits and
// sends nothing more. video names the video asked about (empty for none), so that a video the
// site refuses on its own is given up without holding everything else back.
template <typename Exchange>
std::string PacedRequest(RequestPacer* pacer, Exchange exchange,
                         const std::atomic<bool>* stop = nullptr, Reply* reply = nullptr,
                         std::string_view video = {}) {
    Reply ignored;
    Reply& out = reply != nullptr ? *reply : ignored;
    std::string responseHeaders;
    const auto stopped = [&] { return stop != nullptr && stop->load(); };
    if (stopped()) {
        out.stopped = true;
        return {};
    }
    if (pacer == nullptr) {
        std::string body = exchange(out, responseHeaders);
        out.stopped = stopped();
        return out.stopped ? std::string() : body;
    }
    for (int coolDowns = 0;; ++coolDowns) {
        if (!pacer->WaitTurn(stop) || stopped()) {
            out.stopped = stopped();
            return {};
        }
        const RequestPacer::TimePoint sentAt = pacer->Now();
        std::string body = exchange(out, responseHeaders);
        if (stopped()) {
            out.stopped = true;
            return {};
        }
        if (!IsRefusal(out.status, body)) {
            pacer->ReportAccepted();
            return body;
        }
        if (coolDowns >= pacer->Settings().maxCoolDowns) {
            return body;
        }
        const Refusal refusal =
            pacer->ReportRefused(sentAt, RetryAfterSeconds(responseHeaders), video);
        if (refusal.kind == RefusalKind::OwnRefused) {
            return body;
        }
        if (refusal.kind == RefusalKind::CoolDown) {
            LogCoolDown(refusal.waitMs);
        }
    }
}

std::string ScriptedGet(const std::string& url, const std::string& headers, RequestPacer* pacer,
                        const std::atomic<bool>* stop = nullptr, Reply* reply = nullptr,
                        std::string_view video = {}) {
    return PacedRequest(
        pacer,
        [&](Reply& out, std::string& responseHeaders) {
            http::ScriptedRequest request;
            request.url = url;
            request.method = 0;
            request.headers = headers;
            request.abort = stop;
            std::string body = http::HttpRequestScripted(request);
            out.status = request.statusCode;
            out.failure = request.failure;
            responseHeaders = request.responseHeaders;
            return body;
        },
        stop, reply, video);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

size_t FindNoCase(std::string_view text, std::string_view needle, size_t from = 0) {
    for (size_t at = from; at + needle.size() <= text.size(); ++at) {
        if (StartsWithNoCase(text.substr(at), needle)) {
            return at;
        }
    }
    return std::string_view::npos;
}

// The text of an HTML page's <title>, blanks folded, at most 120 bytes; "" when there is none.
std::string PageTitle(std::string_view page) {
    const size_t open = FindNoCase(page, "<title");
    if (open == std::string_view::npos) {
        return {};
    }
    const size_t start = page.find('>', open);
    if (start == std::string_view::npos) {
        return {};
    }
    const size_t end = FindNoCase(page, "</title", start);
    std::string_view inner =
        page.substr(start + 1, end == std::string_view::npos ? 120 : end - start - 1);
    std::string title;
    for (const char c : inner) {
        const bool blank = static_cast<unsigned char>(c) < 0x20 || c == ' ';
        if (blank) {
            if (!title.empty() && title.back() != ' ') {
                title.push_back(' ');
            }
        } else {
            title.push_back(c);
        }
    }
    while (!title.empty() && title.back() == ' ') {
        title.pop_back();
    }
    if (title.size() > 120) {
        // Cut at a character's start, never inside one.
        size_t keep = 0;
        for (size_t i = 0; i < title.size();) {
            const size_t length = std::max<size_t>(1, datautil::Gb18030CharLength(title, i));
            if (i + length > 120) {
                break;
            }
            i += length;
            keep = i;
        }
        title.resize(keep);
    }
    return title;
}

bool LooksLikeHtml(std::string_view body) {
    const size_t start = body.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos &&
           (StartsWithNoCase(body.substr(start), "<!doctype html") ||
            StartsWithNoCase(body.substr(start), "<html"));
}

std::string PartListBody(const SiteSettings& site, std::string_view bvid, RequestPacer* pacer,
                         const std::atomic<bool>* stop);

// The part list answer read as JSON: cid and title of each part.
std::vector<VideoPart> ReadParts(const std::string& body) {
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    std::vector<VideoPart> parts;
    if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array()) {
        return parts;
    }
    for (const auto& item : answer["data"]) {
        if (!item.is_object() || !item.contains("cid") ||
            !(item["cid"].is_number_integer() || item["cid"].is_string())) {
            return {};
        }
        VideoPart part;
        part.cid = item["cid"].is_string() ? item["cid"].get<std::string>() : item["cid"].dump();
        if (item.contains("part") && item["part"].is_string()) {
            part.title = datautil::TextFromUtf8(item["part"].get<std::string>());
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

// Completes one listed video: its parts, then its play address at quality.
void CompleteEntry(const SiteSettings& site, VideoEntry& entry, int quality, RequestPacer* pacer,
                   const std::atomic<bool>* stop) {
    const std::string partList = PartListBody(site, entry.bvid, pacer, stop);
    entry.cid = http::TextBetween(partList, "cid\":", ",");
    entry.parts = ReadParts(partList);
    PlayInfo playInfo;
    FetchPlayAddress(site, entry.bvid, entry.cid, quality, &playInfo, pacer, stop);
    entry.playInfo = playInfo;
}

}  // namespace

std::string SanitizeFileName(std::string_view title) {
    std::string result;
    result.reserve(title.size());
    for (size_t i = 0; i < title.size(); ++i) {
        const auto byte = static_cast<unsigned char>(title[i]);
        const size_t length = datautil::Gb18030CharLength(title, i);
        if (length > 1) {
            // A character stays whole, so its second byte is never read as "\" or "|".
            result.append(title.substr(i, length));
            i += length - 1;
            continue;
        }
        if (kRemovedFromNames.find(static_cast<char>(byte)) == std::string_view::npos) {
            result.push_back(static_cast<char>(byte));
        }
    }
    return result;
}

namespace {

std::string PartListBody(const SiteSettings& site, std::string_view bvid, RequestPacer* pacer,
                         const std::atomic<bool>* stop) {
    UseSiteTransport(site);
    const std::string url =
        "https://" + site.apiHost + "/x/player/pagelist?bvid=" + std::string(bvid) + "&jsonp=jsonp";
    const std::string body = PacedRequest(
        pacer,
        [&](Reply& out, std::string& responseHeaders) {
            http::NativeRequest request;
            request.url = url;
            request.method = 0;
            request.headers = PlayerHeaders();
            http::HttpRequestNative(request);
            out.status = ToInt(request.statusText);
            responseHeaders = request.responseHeaders;
            return request.responseBody;
        },
        stop);
    return body;
}

}  // namespace

std::string FetchPartCid(const SiteSettings& site, std::string_view bvid, RequestPacer* pacer,
                         const std::atomic<bool>* stop) {
    // Only searched for its first cid, so no parsing and no conversion.
    return http::TextBetween(PartListBody(site, bvid, pacer, stop), "cid\":", ",");
}

std::vector<VideoPart> FetchParts(const SiteSettings& site, std::string_view bvid,
                                  RequestPacer* pacer, const std::atomic<bool>* stop) {
    return ReadParts(PartListBody(site, bvid, pacer, stop));
}

std::string FetchPlayAddress(const SiteSettings& site, std::string_view bvid, std::string_view cid,
                             int quality, PlayInfo* playInfo, RequestPacer* pacer,
                             const std::atomic<bool>* stop) {
    UseSiteTransport(site);
    if (quality < 16) {
        quality = 80;
    }
    const std::string url = "http://" + site.apiHost + "/x/player/playurl?cid=" + std::string(cid) +
                            "&bvid=" + std::string(bvid) + "&qn=" + std::to_string(quality);
    const auto asked = std::chrono::steady_clock::now();
    const std::string text =
        datautil::ConvertEncoding(ScriptedGet(url, PlayerHeaders(), pacer, stop, nullptr, bvid));

    datautil::JsonDocument document;
    document.Initialise();
    if (!document.Parse(text)) {
        return {};
    }
    PlayInfo filled;
    filled.timelength = ValueText(document, "data.timelength");
    filled.quality = ValueText(document, "data.quality");
    filled.url = document.GetText("data.durl[0].url");
    filled.size = ValueText(document, "data.durl[0].size");
    filled.backupUrl = document.GetText("data.durl[0]['backup_url'][1]");
    filled.obtained = asked;
    if (playInfo != nullptr) {
        *playInfo = filled;
    }
    return filled.url;
}

// Threads that complete the videos of a page. Each keeps its own HTTP session, so its
// connections stay open from one video, and one page, to the next.
class VideoApi::Workers {
public:
    Workers(const SiteSettings& site, RequestPacer* pacer, int count, const std::atomic<bool>* stop,
            std::atomic<int>* progress)
        : m_site(site), m_pacer(pacer), m_stop(stop), m_progress(progress) {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this] { Run(); });
        }
    }

    ~Workers() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }

    // Completes every entry at quality; returns when all are done, pumping the window meanwhile.
    void CompleteAll(std::vector<VideoEntry>& entries, int quality) {
        {
            std::lock_guard lock(m_mutex);
            m_entries = &entries;
            m_quality = quality;
            m_next = 0;
            m_done = 0;
        }
        m_wake.notify_all();
        std::unique_lock lock(m_mutex);
        while (m_done < entries.size()) {
            lock.unlock();
            windowport::PumpMessages();
            lock.lock();
            m_finished.wait_for(lock, std::chrono::milliseconds(5),
                                [&] { return m_done >= entries.size(); });
        }
        m_entries = nullptr;
    }

private:
    void Run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] {
                return m_stopping || (m_entries != nullptr && m_next < m_entries->size());
            });
            if (m_stopping) {
                return;
            }
            while (m_entries != nullptr && m_next < m_entries->size()) {
                VideoEntry& entry = (*m_entries)[m_next++];
                const int quality = m_quality;
                lock.unlock();
                CompleteEntry(m_site, entry, quality, m_pacer, m_stop);
                lock.lock();
                ++m_done;
                m_progress->store(static_cast<int>(m_done));
                m_finished.notify_all();
            }
        }
    }

    const SiteSettings& m_site;
    RequestPacer* m_pacer;
    const std::atomic<bool>* m_stop;
    std::atomic<int>* m_progress;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::vector<VideoEntry>* m_entries = nullptr;
    int m_quality = 0;
    size_t m_next = 0;
    size_t m_done = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

VideoApi::VideoApi(SiteSettings site)
    : m_site(std::move(site)), m_pacer(std::make_shared<RequestPacer>(m_site.pacing)) {
    if (m_site.pageParallelism > 1) {
        m_workers = std::make_unique<Workers>(m_site, m_pacer.get(), m_site.pageParallelism,
                                              &m_stop, &m_pageDone);
    }
}

VideoApi::~VideoApi() = default;

void VideoApi::StopListing() {
    m_stop.store(true);
    m_pacer->Wake();
}

void VideoApi::AllowListing() {
    m_stop.store(false);
}

int VideoApi::FetchVideoPage(std::string_view uid, int page, int quality,
                             std::vector<VideoEntry>& entries, std::string& author,
                             ListOutcome* outcome) {
    ListOutcome ignored;
    ListOutcome& result = outcome != nullptr ? *outcome : ignored;
    result = ListOutcome{};
    UseSiteTransport(m_site);
    if (page == 0) {
        page = 1;
    }
    KeyValueTable table;
    table.Add("accept", "application/json, text/plain, */*");
    table.Add("user-agent",
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/86.0.4240.198 Safari/537.36");
    datautil::JsonDocument document;
    document.Initialise();

    char query[64];
    std::snprintf(query, sizeof query, "&pn=%d&ps=30&index=1&jsonp=jsonp", page);
    const std::string url =
        "https://" + m_site.apiHost + "/x/space/arc/search?mid=" + std::string(uid) + query;
    Reply reply;
    const std::string body = ScriptedGet(url, table.ToHeaders(), m_pacer.get(), &m_stop, &reply);
    if (reply.stopped) {
        result.cause = ListCause::Stopped;
        return 0;
    }
    const std::string text = datautil::ConvertEncoding(body);
    result.status = reply.status;

    if (windowport::WindowPort* window = windowport::InstalledWindow()) {
        window->SetClipboardText(text);
    }
    if (!document.Parse(text)) {
        const bool html = LooksLikeHtml(text);
        std::string line(kParseErrorLog);
        // A whole HTML page would bury the log; the cause line names its title instead.
        if (!html) {
            line += text;
        }
        windowport::AppendLog(line);
        if (html) {
            result.pageTitle = PageTitle(text);
        }
        if (reply.status == 0) {
            result.cause = ListCause::CannotConnect;
            result.transport = reply.failure == http::TransportFailure::None
                                   ? http::TransportFailure::Other
                                   : reply.failure;
        } else if (IsRefusal(reply.status, body)) {
            result.cause = ListCause::Refused;
        } else {
            result.cause = ListCause::Unreadable;
            result.firstBytes = body.substr(0, 80);
        }
        return 0;
    }

    const int count = std::max(0, document.Count("data.list.vlist"));
    std::vector<VideoEntry> listed(static_cast<size_t>(count));
    const int total = ToInt(ValueText(document, "data.page.count"));
    if (total > 0) {
        author = document.GetText("data.list.vlist[0].author");
    }
    const std::string code = document.GetText("code");
    if (code == "-412") {
        // Refused in the site's own words, with a JSON answer.
        result.cause = ListCause::Refused;
        result.status = 412;
    } else if (code != "0" || !document.Exists("data")) {
        result.cause = ListCause::UnknownUploader;
    } else if (total <= 0) {
        result.cause = ListCause::NoUploads;
    }

    // The site's own text of each video, for the side file written beside it.
    const auto raw = nlohmann::ordered_json::parse(body, nullptr, false);
    const nlohmann::ordered_json* vlist = nullptr;
    if (raw.is_object() && raw.contains("data") && raw["data"].is_object() &&
        raw["data"].contains("list") && raw["data"]["list"].is_object() &&
        raw["data"]["list"].contains("vlist") && raw["data"]["list"]["vlist"].is_array() &&
        raw["data"]["list"]["vlist"].size() == static_cast<size_t>(count)) {
        vlist = &raw["data"]["list"]["vlist"];
    }
    m_pageDone.store(0);
    m_pageSize.store(count);
    for (int j = 0; j < count; ++j) {
        const std::string at = "data.list.vlist[" + std::to_string(j);
        VideoEntry& entry = listed[static_cast<size_t>(j)];
        entry.pic = document.GetText(at + "].pic");
        entry.description = document.GetText(at + "].description");
        entry.title = SanitizeFileName(document.GetText(at + "].title"));
        entry.created = ValueText(document, at + "].created");
        entry.length = document.GetText(at + "].length");
        entry.bvid = document.GetText(at + "].bvid");
        entry.play = ValueText(document, at + "].play");
        entry.typeId = ValueText(document, at + "].typeid");
        if (vlist != nullptr) {
            entry.listJson = (*vlist)[static_cast<size_t>(j)].dump();
        }
        if (!m_workers) {
            CompleteEntry(m_site, entry, quality, m_pacer.get(), &m_stop);
            m_pageDone.store(j + 1);
        }
    }
    if (m_workers) {
        m_workers->CompleteAll(listed, quality);
    }
    m_pageDone.store(0);
    m_pageSize.store(0);
    if (m_stop.load()) {
        // Videos left without their addresses are not listed as if whole.
        result.cause = ListCause::Stopped;
        return 0;
    }
    entries = std::move(listed);
    return total;
}

}  // namespace varnock::siteapi

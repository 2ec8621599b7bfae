/*
 * Client for the site's video API: it lists an uploader's videos page by page, then completes each
 * video with its part list and play address. Every request goes through PacedRequest, which waits
 * for a turn with the shared RequestPacer, sits out refusals and gives up at once when the
 * client's stop flag, or a caller's own, is set. List pages come from AskListPage; CompleteEntry
 * fills one VideoEntry. With pageParallelism above 1, this work runs as tasks on a Workers pool
 * and is counted in a Batch that the calling thread waits on while pumping the window. StopListing
 * sets the shared stop; it stays set until AllowListing clears it.
 */
#include "siteapi/VideoApi.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <thread>

#include "datautil/Encoding.h"
#include "datautil/Gb18030.h"
#include "datautil/JsonDocument.h"
#include "http/HttpRequestNative.h"
#include "http/HttpRequestScripted.h"
#include "http/TextHelpers.h"
#include "siteapi/KeyValueTable.h"
#include "windowport/WindowPort.h"

namespace varnock::siteapi {

namespace {

// "数据解析错误！！" and a line break; the answer follows it in the same log entry.
constexpr std::string_view kParseErrorLog =
    "\xCA\xFD\xBE\xDD\xBD\xE2\xCE\xF6\xB4\xED\xCE\xF3\xA3\xA1\xA3\xA1\r\n";

// Only bytes that form a single-byte character are checked against this set, so a multi-byte
// character is never cut apart.
constexpr std::string_view kRemovedFromNames = "<>/\\|:\"*?";

// The header set of the part-list and play-address requests, rendered as lines.
std::string PlayerHeaders() {
    // Built anew on each call; the part-list and play-address requests send the same lines
    // whatever transport carries them.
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
    // Leading spaces and tabs are skipped and a "+" is dropped, because std::from_chars accepts
    // neither.
    while (first != last && (*first == ' ' || *first == '\t')) {
        ++first;
    }
    if (first != last && *first == '+') {
        ++first;
    }
    const auto [end, error] = std::from_chars(first, last, value);
    // Too many digits even for long long: the sign picks the bound, so "-99999999999999999999"
    // gives INT_MIN.
    if (error == std::errc::result_out_of_range) {
        return first != last && *first == '-' ? std::numeric_limits<int>::min()
                                              : std::numeric_limits<int>::max();
    }
    // No digits at all, as in "", "abc" or a lone "-", gives 0.
    if (end == first) {
        return 0;
    }
    // Fits long long but not int: clamped, so "3000000000" gives 2147483647.
    return static_cast<int>(std::clamp<long long>(value, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

// Logs the cool-down the site asked for, in whole seconds rounded up; the same line as a
// download's cool-down.
void LogCoolDown(int64_t delayMs) {
    // (delayMs + 999) / 1000 rounds up: 1 ms logs 1, 1500 ms logs 2 and 2000 ms logs 2.
    windowport::AppendLog(datautil::TextFromUtf8("站点拒绝访问，冷却 ") +
                          std::to_string((delayMs + 999) / 1000) + datautil::TextFromUtf8(" 秒"));
}

// How one paced request ended, beyond its body.
struct Reply {
    // The status the exchange reported; AskListPage reads 0 as no answer at all.
    int status = 0;
    http::TransportFailure failure = http::TransportFailure::None;
    // Set when the stop ended the request; the body returned is then empty.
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
    // Callers that don't need the outcome pass no reply, so it is written to a local and the
    // exchange always has a target.
    Reply ignored;
    Reply& out = reply != nullptr ? *reply : ignored;
    std::string responseHeaders;
    // A null stop means the request is never stopped.
    const auto stopped = [&] { return stop != nullptr && stop->load(); };
    if (stopped()) {
        out.stopped = true;
        return {};
    }
    // Nothing waits or retries without a pacer, but a stop raised during the exchange still
    // discards its body.
    if (pacer == nullptr) {
        std::string body = exchange(out, responseHeaders);
        out.stopped = stopped();
        return out.stopped ? std::string() : body;
    }
    // coolDowns counts the refusals already sat out; the loop ends only through a return.
    for (int coolDowns = 0;; ++coolDowns) {
        // A failed turn returns an empty body; stopped is set only when the stop flag is what
        // ended it.
        if (!pacer->WaitTurn(stop) || stopped()) {
            out.stopped = stopped();
            return {};
        }
        // Taken before sending, so the pacer can relate a refusal to the moment its request went
        // out.
        const RequestPacer::TimePoint sentAt = pacer->Now();
        std::string body = exchange(out, responseHeaders);
        if (stopped()) {
            out.stopped = true;
            return {};
        }
        // Whatever IsRefusal does not flag is passed back as it is and reported to the pacer as
        // accepted.
        if (!IsRefusal(out.status, body)) {
            pacer->ReportAccepted();
            return body;
        }
        // With maxCoolDowns of 2, the third refusal is returned to the caller without being
        // reported to the pacer.
        if (coolDowns >= pacer->Settings().maxCoolDowns) {
            return body;
        }
        // The pacer's verdict decides what follows: OwnRefused gives up this request only,
        // CoolDown is logged, and every other verdict goes back round to wait for another turn.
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

// The stop is also handed to the transport as its abort, so a raised stop can end a request
// already in flight, not only the pacer's waits.
std::string ScriptedGet(const SiteSettings& site, const std::string& url,
                        const std::string& headers, RequestPacer* pacer,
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
            request.transport = site.transport;
            std::string body = http::HttpRequestScripted(request);
            out.status = request.statusCode;
            out.failure = request.failure;
            responseHeaders = request.responseHeaders;
            return body;
        },
        stop, reply, video);
}

// Byte by byte through std::tolower, with each byte cast to unsigned char first, since tolower is
// undefined for negative values other than EOF.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Tries every start from `from` on; npos when the needle no longer fits, including when from is
// past the end.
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
    // Matches "<title" with or without attributes; the text starts after the first ">" that
    // follows it.
    const size_t open = FindNoCase(page, "<title");
    if (open == std::string_view::npos) {
        return {};
    }
    const size_t start = page.find('>', open);
    if (start == std::string_view::npos) {
        return {};
    }
    const size_t end = FindNoCase(page, "</title", start);
    // Without a closing tag, up to 120 bytes after ">" are taken; substr clips them at the page's
    // end.
    std::string_view inner =
        page.substr(start + 1, end == std::string_view::npos ? 120 : end - start - 1);
    std::string title;
    for (const char c : inner) {
        // Control bytes and spaces fold into one space, and leading blanks are dropped because
        // nothing is pushed while the title is empty: "\n  My  Page \n" becomes "My Page".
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
            // A length of 0 counts as 1, so the walk always advances; a 2-byte character at bytes
            // 119 and 120 would end past the limit, so keep stops at 119.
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

// Only the first non-blank bytes are checked, case-insensitively, for a doctype or an <html
// opening.
bool LooksLikeHtml(std::string_view body) {
    const size_t start = body.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos &&
           (StartsWithNoCase(body.substr(start), "<!doctype html") ||
            StartsWithNoCase(body.substr(start), "<html"));
}

// Declared here because CompleteEntry uses it, while its definition follows SanitizeFileName.
std::string PartListBody(const SiteSettings& site, std::string_view bvid, RequestPacer* pacer,
                         const std::atomic<bool>* stop);

// The part list answer read as JSON: cid and title of each part.
std::vector<VideoPart> ReadParts(const std::string& body) {
    // With exceptions off, bad JSON parses to a discarded value that fails is_object, so an
    // unreadable answer gives no parts.
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    std::vector<VideoPart> parts;
    if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array()) {
        return parts;
    }
    for (const auto& item : answer["data"]) {
        // One malformed item empties the whole list rather than leaving a partial one.
        if (!item.is_object() || !item.contains("cid") ||
            !(item["cid"].is_number_integer() || item["cid"].is_string())) {
            return {};
        }
        VideoPart part;
        // An integer cid is written out as its digits by dump; a string cid is taken as it is.
        part.cid = item["cid"].is_string() ? item["cid"].get<std::string>() : item["cid"].dump();
        if (item.contains("part") && item["part"].is_string()) {
            // Part titles arrive as UTF-8 and are turned into program text.
            part.title = datautil::TextFromUtf8(item["part"].get<std::string>());
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

// Completes one listed video: its parts, then its play address at quality.
void CompleteEntry(const SiteSettings& site, VideoEntry& entry, int quality, RequestPacer* pacer,
                   const std::atomic<bool>* stop) {
    // One part-list body serves both: cid is the text after the first "cid\":" up to the next
    // comma, found without parsing, and parts is the parsed list.
    const std::string partList = PartListBody(site, entry.bvid, pacer, stop);
    entry.cid = http::TextBetween(partList, "cid\":", ",");
    entry.parts = ReadParts(partList);
    PlayInfo playInfo;
    // The play address is asked for even when no cid was found; if the stop is already set,
    // PacedRequest returns before sending anything.
    FetchPlayAddress(site, entry.bvid, entry.cid, quality, &playInfo, pacer, stop);
    // playInfo keeps its defaults when the answer was not JSON, because FetchPlayAddress fills it
    // only after a successful parse.
    entry.playInfo = playInfo;
}

// One list request's answer. parsed is false when the answer is not JSON (or none came): then
// nothing else but outcome holds.
struct PageAnswer {
    bool parsed = false;
    // The video count over all pages, read from data.page.count; ListUploader divides it by
    // kListPageSize to find how many pages there are.
    int total = 0;
    std::string author;
    std::vector<VideoEntry> entries;
    ListOutcome outcome;
};

PageAnswer AskListPage(const SiteSettings& site, RequestPacer* pacer, const std::atomic<bool>* stop,
                       std::string_view uid, int page) {
    PageAnswer answer;
    ListOutcome& result = answer.outcome;
    // Page 0 is asked as page 1; other numbers are sent as they are.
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

    // 64 bytes hold the query for any int: the fixed text is 28 bytes, plus two numbers of at most
    // 11 characters each.
    char query[64];
    std::snprintf(query, sizeof query, "&pn=%d&ps=%d&index=1&jsonp=jsonp", page, kListPageSize);
    const std::string url =
        "https://" + site.apiHost + "/x/space/arc/search?mid=" + std::string(uid) + query;
    Reply reply;
    // Sent without a video name, so the pacer never treats a refusal here as one video's own.
    const std::string body = ScriptedGet(site, url, table.ToHeaders(), pacer, stop, &reply);
    // A stopped request brings no answer, so nothing else in the outcome is set.
    if (reply.stopped) {
        result.cause = ListCause::Stopped;
        return answer;
    }
    // The converted text is parsed, logged and copied; body stays unconverted for IsRefusal,
    // firstBytes and each video's listJson.
    const std::string text = datautil::ConvertEncoding(body);
    result.status = reply.status;

    // The converted answer goes to the clipboard whenever a window is installed, whether it parses
    // or not.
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
        // Status 0 means nothing came back; a missing transport failure is still reported as
        // Other, so the outcome always names one.
        if (reply.status == 0) {
            result.cause = ListCause::CannotConnect;
            result.transport = reply.failure == http::TransportFailure::None
                                   ? http::TransportFailure::Other
                                   : reply.failure;
        } else if (IsRefusal(reply.status, body)) {
            result.cause = ListCause::Refused;
        } else {
            result.cause = ListCause::Unreadable;
            // At most 80 raw bytes, unconverted.
            result.firstBytes = body.substr(0, 80);
        }
        return answer;
    }
    answer.parsed = true;

    // A negative Count is treated as an empty list.
    const int count = std::max(0, document.Count("data.list.vlist"));
    answer.entries.resize(static_cast<size_t>(count));
    answer.total = ToInt(ValueText(document, "data.page.count"));
    if (answer.total > 0) {
        // The author is read only when there are videos, from the first one listed.
        answer.author = document.GetText("data.list.vlist[0].author");
    }
    // Checked in order: -412 wins even when data is missing, and NoUploads applies only when the
    // code is 0 and data exists; any other parsed answer leaves cause at ListOutcome's default.
    const std::string code = document.GetText("code");
    if (code == "-412") {
        // Refused in the site's own words, with a JSON answer.
        result.cause = ListCause::Refused;
        result.status = 412;
    } else if (code != "0" || !document.Exists("data")) {
        result.cause = ListCause::UnknownUploader;
    } else if (answer.total <= 0) {
        result.cause = ListCause::NoUploads;
    }

    // The site's own text of each video, for the side file written beside it.
    const auto raw = nlohmann::ordered_json::parse(body, nullptr, false);
    const nlohmann::ordered_json* vlist = nullptr;
    // The raw vlist is used only when its length matches the parsed count, so listJson of entry j
    // always comes from item j; otherwise every listJson stays empty. Parsing body rather than
    // text keeps the site's own bytes, and ordered_json keeps its member order.
    if (raw.is_object() && raw.contains("data") && raw["data"].is_object() &&
        raw["data"].contains("list") && raw["data"]["list"].is_object() &&
        raw["data"]["list"].contains("vlist") && raw["data"]["list"]["vlist"].is_array() &&
        raw["data"]["list"]["vlist"].size() == static_cast<size_t>(count)) {
        vlist = &raw["data"]["list"]["vlist"];
    }
    for (int j = 0; j < count; ++j) {
        // A path prefix without the closing bracket; each read appends "]." and the member name.
        const std::string at = "data.list.vlist[" + std::to_string(j);
        VideoEntry& entry = answer.entries[static_cast<size_t>(j)];
        if (vlist != nullptr) {
            entry.listJson = (*vlist)[static_cast<size_t>(j)].dump();
        }
        entry.pic = document.GetText(at + "].pic");
        entry.description = document.GetText(at + "].description");
        // Titles lose the characters barred from file names before they are stored.
        entry.title = SanitizeFileName(document.GetText(at + "].title"));
        // created, play and typeid are read with ValueText so that numbers give their digits; the
        // other members are read as text.
        entry.created = ValueText(document, at + "].created");
        entry.length = document.GetText(at + "].length");
        entry.bvid = document.GetText(at + "].bvid");
        entry.play = ValueText(document, at + "].play");
        entry.typeId = ValueText(document, at + "].typeid");
    }
    return answer;
}

}  // namespace

// Only single-byte characters are tested against kRemovedFromNames, so "a:b|c" becomes "abc".
std::string SanitizeFileName(std::string_view title) {
    std::string result;
    result.reserve(title.size());
    for (size_t i = 0; i < title.size(); ++i) {
        const auto byte = static_cast<unsigned char>(title[i]);
        // A length of 0 or 1 is handled as one byte.
        const size_t length = datautil::Gb18030CharLength(title, i);
        if (length > 1) {
            // A character stays whole, so its second byte is never read as "\" or "|".
            result.append(title.substr(i, length));
            // i lands on the character's last byte, and the loop's ++i moves past it; a character
            // cut short at the end is copied as far as it goes and ends the loop.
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
    const std::string url =
        "https://" + site.apiHost + "/x/player/pagelist?bvid=" + std::string(bvid) + "&jsonp=jsonp";
    // No reply and no video name are passed, so callers see only the body, which is empty when the
    // request was stopped.
    return PacedRequest(
        pacer,
        [&](Reply& out, std::string& responseHeaders) {
            // Unlike the list and play-address requests, this one goes through the native
            // transport, whose status comes back as text and is turned into a number with ToInt.
            http::NativeRequest request;
            request.url = url;
            request.method = 0;
            request.headers = PlayerHeaders();
            // A stopped listing ends this request at once instead of at its time-out.
            request.abort = stop;
            request.transport = site.transport;
            http::HttpRequestNative(request);
            out.status = ToInt(request.statusText);
            responseHeaders = request.responseHeaders;
            return request.responseBody;
        },
        stop);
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
    // A quality below 16 is replaced by 80 before it goes into the query.
    if (quality < 16) {
        quality = 80;
    }
    const std::string url = "http://" + site.apiHost + "/x/player/playurl?cid=" + std::string(cid) +
                            "&bvid=" + std::string(bvid) + "&qn=" + std::to_string(quality);
    // Taken before any pacer wait, so obtained is when the address was asked for, not when the
    // answer arrived.
    const auto asked = std::chrono::steady_clock::now();
    const std::string text = datautil::ConvertEncoding(
        ScriptedGet(site, url, PlayerHeaders(), pacer, stop, nullptr, bvid));

    datautil::JsonDocument document;
    document.Initialise();
    // An answer that does not parse returns "" and leaves *playInfo untouched.
    if (!document.Parse(text)) {
        return {};
    }
    PlayInfo filled;
    filled.timelength = ValueText(document, "data.timelength");
    filled.quality = ValueText(document, "data.quality");
    filled.url = document.GetText("data.durl[0].url");
    filled.size = ValueText(document, "data.durl[0].size");
    // Index 1 of backup_url, the second entry of the list.
    filled.backupUrl = document.GetText("data.durl[0]['backup_url'][1]");
    filled.obtained = asked;
    if (playInfo != nullptr) {
        *playInfo = filled;
    }
    return filled.url;
}

// Tasks posted together and waited for together; what they share is changed under its lock.
class VideoApi::Batch {
public:
    // Counted before the task is posted, so Wait cannot see zero while a task is still queued.
    void Added() {
        std::lock_guard lock(m_mutex);
        ++m_pending;
    }
    void Done() {
        Update([this] { --m_pending; });
    }
    // Runs change under the lock and wakes the waiters. The wake is under the lock too: a waiter
    // that sees the last task done may destroy the batch as soon as the lock is free.
    template <typename Change>
    void Update(Change change) {
        std::lock_guard lock(m_mutex);
        change();
        m_changed.notify_all();
    }
    // Waits, pumping the window, until ready() holds; ready is called under the lock.
    template <typename Ready>
    void WaitUntil(Ready ready) {
        // The lock is dropped while messages are pumped so that workers can report, and each wait
        // lasts at most 5 ms so the window keeps being served even when no task finishes.
        std::unique_lock lock(m_mutex);
        while (!ready()) {
            lock.unlock();
            windowport::PumpMessages();
            lock.lock();
            m_changed.wait_for(lock, std::chrono::milliseconds(5), ready);
        }
    }
    void Wait() {
        WaitUntil([this] { return m_pending == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Tasks added but not yet done; Wait returns once it reaches 0.
    int m_pending = 0;
};

// Threads that run the client's requests. Each keeps its own HTTP session, so its connections
// stay open from one video, and one page, to the next.
class VideoApi::Workers {
public:
    // All count threads start at once and block until tasks arrive.
    explicit Workers(int count) {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this] { Run(); });
        }
    }

    ~Workers() {
        {
            // Raised under the lock so that no worker misses the wake between its check and its
            // wait. Tasks still queued are dropped, and a running task finishes before join
            // returns.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }

    void Post(std::function<void()> task, bool urgent) {
        {
            std::lock_guard lock(m_mutex);
            // Urgent tasks go to the front, so the list pages ListUploader asks for run before the
            // video tasks already queued.
            if (urgent) {
                m_tasks.push_front(std::move(task));
            } else {
                m_tasks.push_back(std::move(task));
            }
        }
        m_wake.notify_one();
    }

private:
    void Run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            // Stopping wins over any tasks still queued.
            if (m_stopping) {
                return;
            }
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // The task runs unlocked, so others can post and other workers can take tasks while it
            // runs.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

VideoApi::VideoApi(SiteSettings site)
    : m_site(std::move(site)), m_pacer(std::make_shared<RequestPacer>(m_site.pacing)) {
    // With a pageParallelism of 1 or less there are no workers, and Run executes every task on the
    // calling thread.
    if (m_site.pageParallelism > 1) {
        m_workers = std::make_unique<Workers>(m_site.pageParallelism);
    }
}

VideoApi::~VideoApi() = default;

void VideoApi::StopListing() {
    m_stop.store(true);
    // Waking the pacer lets requests that are waiting their turn notice the stop.
    m_pacer->Wake();
}

void VideoApi::AllowListing() {
    // Until this is called, every paced request made with the client's stop returns empty.
    m_stop.store(false);
}

// Added before the task can run, and Done after it finishes on whichever thread runs it; every
// caller waits on batch before it goes out of scope, so the reference stays valid.
void VideoApi::Run(Batch& batch, std::function<void()> task, bool urgent) {
    batch.Added();
    if (!m_workers) {
        task();
        batch.Done();
        return;
    }
    m_workers->Post(
        [&batch, task = std::move(task)] {
            task();
            batch.Done();
        },
        urgent);
}

// Asks for one list page only; its entries are left without parts or play addresses. author
// changes only when the total is positive, and entries is replaced whenever the answer parsed.
int VideoApi::ListVideoPage(std::string_view uid, int page, std::vector<VideoEntry>& entries,
                            std::string& author, ListOutcome* outcome) {
    PageAnswer answer = AskListPage(m_site, m_pacer.get(), &m_stop, uid, page);
    if (outcome != nullptr) {
        *outcome = answer.outcome;
    }
    if (!answer.parsed) {
        return 0;
    }
    if (answer.total > 0) {
        author = std::move(answer.author);
    }
    entries = std::move(answer.entries);
    return answer.total;
}

void VideoApi::ResolveEntries(std::vector<VideoEntry>& entries,
                              const std::vector<std::size_t>& which, int quality,
                              const std::function<void(std::size_t)>& onResolved,
                              const std::atomic<bool>* stop) {
    // A caller's own stop flag replaces the client's, so one resolution can be halted without
    // stopping the listing.
    const std::atomic<bool>* halt = stop != nullptr ? stop : &m_stop;
    Batch batch;
    for (const std::size_t at : which) {
        // Indexes past the end are skipped.
        if (at >= entries.size()) {
            continue;
        }
        Run(batch, [this, &entries, at, quality, &onResolved, halt] {
            // Checked when the task starts, so tasks still queued when the stop is raised send
            // nothing.
            if (halt->load()) {
                return;
            }
            CompleteEntry(m_site, entries[at], quality, m_pacer.get(), halt);
            // With workers, onResolved runs on their threads, and may run for different entries at
            // the same time.
            if (onResolved && !halt->load()) {
                onResolved(at);
            }
        });
    }
    batch.Wait();
}

int VideoApi::FetchVideoPage(std::string_view uid, int page, int quality,
                             std::vector<VideoEntry>& entries, std::string& author,
                             ListOutcome* outcome) {
    ListOutcome ignored;
    ListOutcome& result = outcome != nullptr ? *outcome : ignored;
    PageAnswer answer = AskListPage(m_site, m_pacer.get(), &m_stop, uid, page);
    result = answer.outcome;
    if (!answer.parsed) {
        return 0;
    }
    std::vector<VideoEntry>& listed = answer.entries;
    // m_pageDone and m_pageSize show the page's progress while it resolves; both are zeroed
    // afterwards, so 0 of 0 means no page is in progress.
    m_pageDone.store(0);
    m_pageSize.store(static_cast<int>(listed.size()));
    std::vector<std::size_t> every(listed.size());
    std::iota(every.begin(), every.end(), std::size_t{0});
    // Every listed entry is resolved; m_pageDone is atomic because the callback runs on worker
    // threads.
    ResolveEntries(listed, every, quality, [this](std::size_t) { ++m_pageDone; });
    m_pageDone.store(0);
    m_pageSize.store(0);
    // The client's stop decides this: after a stop nothing is returned, not even the entries
    // already resolved.
    if (m_stop.load()) {
        // Videos left without their addresses are not listed as if whole.
        result.cause = ListCause::Stopped;
        return 0;
    }
    if (answer.total > 0) {
        author = std::move(answer.author);
    }
    entries = std::move(listed);
    return answer.total;
}

Listing VideoApi::ListUploader(const ListingPlan& plan) {
    Listing listing;
    // Pages start at 1, so a firstPage below that is raised to 1.
    const int first = std::max(1, plan.firstPage);
    listing.lastListed = first;
    PageAnswer firstAnswer = AskListPage(m_site, m_pacer.get(), &m_stop, plan.uid, first);
    listing.first = firstAnswer.outcome;
    if (firstAnswer.outcome.cause == ListCause::Stopped) {
        listing.stopped = true;
        return listing;
    }
    // An unparsed or empty first page ends the listing with only first filled in.
    if (!firstAnswer.parsed || firstAnswer.total <= 0) {
        return listing;
    }
    listing.total = firstAnswer.total;
    listing.author = firstAnswer.author;
    if (plan.onFirstPage) {
        plan.onFirstPage(listing.author);
    }
    // Pages that hold something: a total of 60 is two pages, not three.
    const int count = (listing.total + kListPageSize - 1) / kListPageSize;
    // A lastPage of 0 means up to the last page; a larger one is capped at the count, and last is
    // never before first. With count 5, first 2 and lastPage 9, last is 5.
    int last = std::max(first, plan.lastPage == 0 ? count : std::min(plan.lastPage, count));

    struct Page {
        bool arrived = false;
        bool kept = false;
        PageAnswer answer;
    };
    // Sized once, so that the workers' pages stay where they are.
    std::vector<Page> pages(static_cast<std::size_t>(last - first + 1));
    // The first page was asked on the calling thread before any other, because its total decides
    // how many pages there are.
    pages[0].arrived = true;
    pages[0].answer = std::move(firstAnswer);
    Batch batch;
    // Each page task writes only its own slot, under the batch lock, and is posted urgent so that
    // pages go ahead of queued video tasks.
    const auto ask = [&](int number) {
        Page& page = pages[static_cast<std::size_t>(number - first)];
        Run(
            batch,
            [this, &batch, &page, &plan, number] {
                PageAnswer answer = AskListPage(m_site, m_pacer.get(), &m_stop, plan.uid, number);
                batch.Update([&] {
                    page.answer = std::move(answer);
                    page.arrived = true;
                });
            },
            true);
    };
    // Without newOnly, every page is asked at once; with it, each page is asked only after the one
    // before it is seen, so the asking stops where the archive begins.
    if (!plan.newOnly) {
        for (int number = first + 1; number <= last; ++number) {
            ask(number);
        }
    }
    // Pages are taken in order whatever order they arrive in; with newOnly, last can shrink inside
    // the loop.
    for (int number = first; number <= last; ++number) {
        Page& page = pages[static_cast<std::size_t>(number - first)];
        batch.WaitUntil([&] { return page.arrived; });
        listing.lastListed = number;
        // A stop ends the loop; the tasks already posted are still waited for below.
        if (page.answer.outcome.cause == ListCause::Stopped || m_stop.load()) {
            listing.stopped = true;
            break;
        }
        if (!page.answer.parsed || page.answer.total <= 0) {
            // The first page's outcome is already in listing.first, so it is not repeated as a
            // failure.
            if (number != first) {
                listing.failures.push_back({number, page.answer.outcome});
            }
            // Whether it held something new is not known: the next page tells.
            if (plan.newOnly && number < last) {
                ask(number + 1);
            }
            continue;
        }
        std::vector<VideoEntry>& entries = page.answer.entries;
        std::vector<bool> archived(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // isArchived is optional; without it nothing counts as archived.
            archived[i] = plan.isArchived && plan.isArchived(entries[i]);
        }
        // Newest first: a page whose oldest video is archived reaches what earlier runs had.
        const bool reachesArchive = entries.empty() || archived.back();
        if (plan.newOnly) {
            std::size_t kept = 0;
            // Archived entries are compacted out in place, keeping order: with flags [no, yes,
            // no], entries 0 and 2 remain as 0 and 1.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (archived[i]) {
                    continue;
                }
                if (kept != i) {
                    entries[kept] = std::move(entries[i]);
                }
                ++kept;
            }
            entries.resize(kept);
            // archived now matches the kept entries, all false.
            archived.assign(kept, false);
        }
        // Marked before the resolve tasks are posted; only kept pages give entries at the end.
        page.kept = true;
        // An empty page also ends a new-only listing here.
        if (plan.newOnly && reachesArchive) {
            last = number;
        } else if (plan.newOnly && number < last) {
            // In flight while this page's videos are resolved.
            ask(number + 1);
        }
        for (std::size_t at = 0; at < entries.size(); ++at) {
            if (plan.resolve == Resolve::None ||
                (plan.resolve == Resolve::NotArchived && archived[at])) {
                continue;
            }
            // The task holds a reference into this page's entries, which stay in place because
            // pages was sized once and entries is not resized after this point.
            Run(batch, [this, &entries, at, &plan] {
                if (!m_stop.load()) {
                    CompleteEntry(m_site, entries[at], plan.quality, m_pacer.get(), &m_stop);
                }
            });
        }
    }
    // Every page and resolve task is waited for before the pages they point into go away,
    // including after a break.
    batch.Wait();
    // A stop raised while the tasks ran still marks the listing stopped.
    if (m_stop.load()) {
        listing.stopped = true;
    }
    // Entries are gathered in page order, so the listing stays newest first.
    for (Page& page : pages) {
        if (page.kept) {
            std::move(page.answer.entries.begin(), page.answer.entries.end(),
                      std::back_inserter(listing.entries));
        }
    }
    return listing;
}

}  // namespace varnock::siteapi

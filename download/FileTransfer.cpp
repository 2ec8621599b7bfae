#include "download/FileTransfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "download/DurableFile.h"
#include "http/CurlExchange.h"
#include "http/TransportSettings.h"

namespace varnock::download {

namespace {

struct CurlCloser {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListCloser {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class FileHandle {
public:
    FileHandle() = default;
    ~FileHandle() { Close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    void Reset(int fd) {
        Close();
        m_fd = fd;
    }
    int Get() const { return m_fd; }
    bool Close() {
        const bool ok = m_fd < 0 || ::close(m_fd) == 0;
        m_fd = -1;
        return ok;
    }

private:
    int m_fd = -1;
};

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
        if (lower(text[i]) != lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

bool IsWebAddress(std::string_view url) {
    return StartsWithIgnoreCase(url, "http://") || StartsWithIgnoreCase(url, "https://");
}

std::int64_t MillisecondsSinceBoot() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool ParseNumber(std::string_view text, std::int64_t& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() && number >= 0;
}

// "bytes first-last/size" (size may be "*").
bool ParseContentRange(std::string_view value, std::int64_t& first, std::int64_t& size) {
    if (!StartsWithIgnoreCase(value, "bytes ")) {
        return false;
    }
    value.remove_prefix(6);
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    std::int64_t last = 0;
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash ||
        !ParseNumber(value.substr(0, dash), first) ||
        !ParseNumber(value.substr(dash + 1, slash - dash - 1), last) || last < first) {
        return false;
    }
    const std::string_view total = value.substr(slash + 1);
    if (total == "*") {
        size = -1;
        return true;
    }
    return ParseNumber(total, size) && size > last;
}

std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// "scheme://host[:port]" of an address, lower case: the connections a handle holds are to it.
std::string OriginOf(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t end =
        scheme == std::string_view::npos ? url.size() : url.find_first_of("/?#", scheme + 3);
    std::string origin(url.substr(0, end));
    for (char& c : origin) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return origin;
}

// Handles kept between transfers, each with the connections (TLS sessions included) it holds
// open. A transfer takes the handle that last fetched from the same origin, else the one given
// back last, else a new one, and gives it back when it ends; so a run never holds more handles,
// nor connections to one host, than it runs transfers at once. A handle serves one transfer at a
// time, on whichever thread; libcurl's own sharing of connections between threads is not safe.
//
// Threading: any thread.
class HandleCache {
public:
    struct Lease {
        std::unique_ptr<CURL, CurlCloser> curl;
        std::string origin;
        // Connections are good only for the TLS settings they were checked under.
        std::string tls;
    };

    Lease Take(const std::string& origin, const std::string& tls) {
        std::vector<Lease> stale;
        Lease lease;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_idle.begin(); it != m_idle.end();) {
                if (it->tls != tls) {
                    stale.push_back(std::move(*it));
                    it = m_idle.erase(it);
                } else {
                    ++it;
                }
            }
            auto found = m_idle.end();
            for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
                if (it->origin == origin) {
                    found = std::prev(it.base());
                    break;
                }
            }
            if (found == m_idle.end() && !m_idle.empty()) {
                found = std::prev(m_idle.end());
            }
            if (found != m_idle.end()) {
                lease = std::move(*found);
                m_idle.erase(found);
            }
        }
        // Closing connections may wait on the network: outside the lock.
        stale.clear();
        if (!lease.curl) {
            lease.curl.reset(curl_easy_init());
        }
        lease.tls = tls;
        return lease;
    }

    void Give(Lease lease) {
        if (!lease.curl) {
            return;
        }
        std::vector<Lease> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_idle.push_back(std::move(lease));
            while (m_idle.size() > kMostIdle) {
                dropped.push_back(std::move(m_idle.front()));
                m_idle.erase(m_idle.begin());
            }
        }
    }

    // Never destroyed: transfers may still end on other threads while the process exits.
    static HandleCache& Instance() {
        static auto* cache = new HandleCache;
        return *cache;
    }

private:
    // More than the pool has threads, so that a full run keeps every connection.
    static constexpr std::size_t kMostIdle = 24;

    std::mutex m_mutex;
    std::vector<Lease> m_idle;  // the one given back last at the end
};

// Gives the handle back on every way out of a transfer, with nothing of it left set.
class HandleLease {
public:
    HandleLease(const std::string& origin, const std::string& tls)
        : m_lease(HandleCache::Instance().Take(origin, tls)) {
        if (m_lease.curl) {
            curl_easy_reset(m_lease.curl.get());
        }
    }
    ~HandleLease() {
        if (m_lease.curl) {
            const char* effective = nullptr;
            curl_easy_getinfo(m_lease.curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
            if (effective != nullptr && *effective != '\0') {
                m_lease.origin = OriginOf(effective);
            }
            // The options point into the transfer that ends here.
            curl_easy_reset(m_lease.curl.get());
        }
        HandleCache::Instance().Give(std::move(m_lease));
    }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;
    CURL* Get() const { return m_lease.curl.get(); }

private:
    HandleCache::Lease m_lease;
};

// How often a transfer tells how long it has had no byte.
constexpr std::chrono::milliseconds kIdleReportEvery{200};

// One transfer's state, shared with libcurl's callbacks.
class Transfer {
public:
    explicit Transfer(const TransferRequest& request) : m_request(request) {}

    TransferResult Run();

private:
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
    static int OnTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    // Decides on the final answer and opens the file; false sets m_result.code.
    bool BeginBody();
    // Takes a block for the file: gathered, and written once enough has come.
    bool TakeBlock(const char* data, std::size_t size);
    // Writes what was gathered followed by block, in one write.
    bool Write(std::string_view gathered, std::string_view block = {});
    // Writes what was gathered; false when the write failed.
    bool Flush();
    int CodeFor(CURLcode failure) const;
    // After a clean end: the bytes against every size announced.
    int CheckComplete();
    using TimePoint = std::chrono::steady_clock::time_point;
    TimePoint Now() const;
    std::int64_t ElapsedMs(TimePoint now) const;

    const TransferRequest& m_request;
    CURL* m_curl = nullptr;
    TransferResult m_result;
    FileHandle m_file;
    // Bytes received by a certain time, for the minimum speed rule.
    struct Sample {
        std::int64_t ms;
        std::int64_t bytes;
    };
    bool TooSlow(TimePoint now);
    bool Stalled(TimePoint now) const;

    bool m_headersSeen = false;
    bool m_bodyBegun = false;
    bool m_stalledOut = false;      // ended by the stall limit
    int m_failure = kTransferDone;  // set by a callback that ends the transfer
    std::string m_contentRange;     // of the latest answer
    std::string m_contentEncoding;  // of the latest answer
    std::int64_t m_length = -1;     // Content-Length of the final answer, when sent
    std::deque<Sample> m_samples;
    std::int64_t m_offset = 0;  // where this transfer's bytes begin in the file
    std::int64_t m_total = 0;
    std::int64_t m_received = 0;  // body bytes taken for the file
    std::int64_t m_written = 0;   // of them, those in the file
    // Body bytes not written yet: libcurl hands them over in blocks of 16 KiB at most.
    std::string m_gathered;
    TimePoint m_started;
    TimePoint m_lastByte;      // of the body
    TimePoint m_lastReceived;  // of anything, headers included: the stall limit's start
    TimePoint m_lastIdleReport;
};

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    transfer.m_headersSeen = true;
    transfer.m_lastReceived = transfer.Now();
    if (StartsWithIgnoreCase(line, "HTTP/")) {
        // Each answer of a redirect chain starts afresh.
        transfer.m_contentRange.clear();
        transfer.m_contentEncoding.clear();
        transfer.m_result.retryAfterSeconds = -1;
    } else if (StartsWithIgnoreCase(line, "Content-Encoding:")) {
        transfer.m_contentEncoding = Trim(line.substr(17));
    } else if (StartsWithIgnoreCase(line, "Content-Range:")) {
        transfer.m_contentRange = Trim(line.substr(14));
    } else if (StartsWithIgnoreCase(line, "Retry-After:")) {
        std::int64_t seconds = -1;
        if (ParseNumber(Trim(line.substr(12)), seconds)) {
            transfer.m_result.retryAfterSeconds = seconds;
        }
    }
    return size * count;
}

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    if (!transfer.m_bodyBegun && !transfer.BeginBody()) {
        return CURL_WRITEFUNC_ERROR;
    }
    return transfer.TakeBlock(data, size * count) ? size * count : CURL_WRITEFUNC_ERROR;
}

int Transfer::OnTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(self);
    const TimePoint now = transfer.Now();
    if (transfer.m_request.idle) {
        if (now - transfer.m_lastIdleReport >= kIdleReportEvery) {
            transfer.m_lastIdleReport = now;
            transfer.m_request.idle(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.m_lastByte)
                    .count());
        }
    }
    const std::atomic<bool>* stop = transfer.m_request.limits.stop;
    if (stop != nullptr && stop->load()) {
        return 1;
    }
    if (transfer.Stalled(now)) {
        transfer.m_stalledOut = true;
        return 1;
    }
    if (transfer.TooSlow(now)) {
        transfer.m_result.tooSlow = true;
        transfer.m_failure = kTransferBodyFailed;
        return 1;
    }
    return 0;
}

bool Transfer::Stalled(TimePoint now) const {
    const int limit = m_request.limits.stallSeconds;
    return limit > 0 && now - m_lastReceived >= std::chrono::seconds(limit);
}

bool Transfer::TooSlow(TimePoint at) {
    const TransferLimits& limits = m_request.limits;
    if (limits.minBytesPerSecond <= 0 || limits.minSpeedWindowSeconds <= 0) {
        return false;
    }
    const std::int64_t now = ElapsedMs(at);
    const std::int64_t window = std::int64_t{limits.minSpeedWindowSeconds} * 1000;
    // A sample every tenth of a second is enough, and keeps the list short on fast links.
    if (m_samples.empty() || now - m_samples.back().ms >= 100) {
        m_samples.push_back({now, m_received});
    }
    // The front stays the latest sample at least one window old.
    while (m_samples.size() > 1 && m_samples[1].ms <= now - window) {
        m_samples.pop_front();
    }
    if (m_samples.front().ms > now - window) {
        return false;  // not one window yet
    }
    const std::int64_t moved = m_received - m_samples.front().bytes;
    const std::int64_t span = now - m_samples.front().ms;
    return moved * 1000 < limits.minBytesPerSecond * span;
}

bool Transfer::BeginBody() {
    m_bodyBegun = true;
    long status = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    m_result.status = static_cast<int>(status);

    const bool resuming = m_request.resumeFrom >= 0;
    bool acceptable = status == 200;
    m_offset = 0;
    m_result.resourceSize = length;
    if (resuming && status == 206) {
        std::int64_t first = 0;
        std::int64_t size = -1;
        acceptable =
            ParseContentRange(m_contentRange, first, size) && first == m_request.resumeFrom;
        m_offset = first;
        m_result.resourceSize = size;
    }
    const char* contentType = nullptr;
    curl_easy_getinfo(m_curl, CURLINFO_CONTENT_TYPE, &contentType);
    if (m_request.refuseHtml && contentType != nullptr &&
        StartsWithIgnoreCase(Trim(contentType), "text/html")) {
        acceptable = false;
        // A verification page comes as a success; an error page of another status is no
        // refusal.
        m_result.refused = status == 200 || status == 206;
    }
    if (status == 412 || status == 429) {
        m_result.refused = true;
    }
    // We ask for identity; an encoded body would be stored as the video.
    if (!m_contentEncoding.empty() && !StartsWithIgnoreCase(m_contentEncoding, "identity")) {
        acceptable = false;
    }
    if (!acceptable ||
        (m_request.check && !m_request.check(m_result.status, m_result.resourceSize))) {
        m_failure = kTransferWrongAnswer;
        return false;
    }

    // Never through a link: the file is ours, in the folder the caller named.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (m_offset == 0) {
        flags |= O_TRUNC;
    }
    errno = 0;
    m_file.Reset(::open(m_request.path.c_str(), flags, 0644));
    struct stat info {};
    if (m_file.Get() < 0 || ::fstat(m_file.Get(), &info) != 0 ||
        (m_offset > 0 && (info.st_size < m_offset || ::ftruncate(m_file.Get(), m_offset) != 0 ||
                          ::lseek(m_file.Get(), m_offset, SEEK_SET) != m_offset))) {
        m_result.fileError = errno != 0 ? errno : EIO;
        m_failure = kTransferFileFailed;
        return false;
    }
    m_result.fileSize = m_offset;
    m_length = length;
    m_total = m_offset + (length >= 0 ? length : 0);
    return true;
}

Transfer::TimePoint Transfer::Now() const {
    return m_request.limits.clock.Now();
}

std::int64_t Transfer::ElapsedMs(TimePoint now) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - m_started).count();
}

bool Transfer::TakeBlock(const char* data, std::size_t size) {
    const auto bytes = static_cast<std::int64_t>(size);
    if ((m_length >= 0 && m_received + bytes > m_length) ||
        (m_request.expectedSize > 0 && m_offset + m_received + bytes > m_request.expectedSize)) {
        // More than announced: whatever this is, it is not the video we were told of.
        m_result.filePrefix = false;
        m_failure = kTransferWrongAnswer;
        return false;
    }
    if (m_gathered.size() + size < kGatherBytes) {
        if (m_gathered.capacity() < kGatherBytes) {
            m_gathered.reserve(kGatherBytes);
        }
        m_gathered.append(data, size);
    } else {
        // The block that fills the buffer goes out from libcurl's own buffer beside what was
        // gathered, not copied into it first.
        if (!Write(m_gathered, std::string_view(data, size))) {
            return false;
        }
        m_gathered.clear();
    }
    m_received += bytes;
    const TimePoint now = Now();
    m_lastByte = m_lastReceived = now;
    if (m_request.progress) {
        const std::int64_t elapsed = ElapsedMs(now);
        m_request.progress(m_total, m_offset + m_received, elapsed > 0 ? elapsed : 1, m_received);
    }
    return true;
}

bool Transfer::Write(std::string_view gathered, std::string_view block) {
    if (const int error = WriteAllBytes(m_file.Get(), gathered, block); error != 0) {
        m_result.fileError = error;
        m_failure = kTransferFileFailed;
        return false;
    }
    m_written += static_cast<std::int64_t>(gathered.size() + block.size());
    m_result.fileSize = m_offset + m_written;
    return true;
}

bool Transfer::Flush() {
    if (m_gathered.empty()) {
        return true;
    }
    const bool written = Write(m_gathered);
    m_gathered.clear();
    return written;
}

int Transfer::CodeFor(CURLcode failure) const {
    if (m_failure != kTransferDone) {
        return m_failure;
    }
    if (m_stalledOut) {
        return m_headersSeen ? kTransferBodyFailed : kTransferNoAnswer;
    }
    if (failure == CURLE_OK) {
        return kTransferDone;
    }
    // Once the body has begun, whatever ends the transfer (a cut, a stall, a stop) is a body
    // that broke off; before that, the address could not be opened.
    if (m_bodyBegun || failure == CURLE_ABORTED_BY_CALLBACK ||
        (failure == CURLE_OPERATION_TIMEDOUT && m_headersSeen)) {
        return kTransferBodyFailed;
    }
    return kTransferNoAnswer;
}

int Transfer::CheckComplete() {
    const std::int64_t inFile = m_offset + m_written;
    const std::int64_t wanted[] = {m_length >= 0 ? m_offset + m_length : -1, m_result.resourceSize,
                                   m_request.expectedSize > 0 ? m_request.expectedSize : -1};
    for (const std::int64_t size : wanted) {
        if (size < 0) {
            continue;
        }
        if (inFile < size) {
            return kTransferBodyFailed;
        }
        if (inFile > size) {
            m_result.filePrefix = false;
            return kTransferWrongAnswer;
        }
    }
    return kTransferDone;
}

TransferResult Transfer::Run() {
    if (!IsWebAddress(m_request.url)) {
        return m_result;
    }
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) {
        m_result.code = kTransferNoHandle;
        return m_result;
    }
    // The handle is chosen for the settings its checks are made under.
    const http::TransportSettings& tls = m_request.transport;
    const HandleLease curl(OriginOf(m_request.url), http::TlsKey(tls));
    if (curl.Get() == nullptr) {
        m_result.code = kTransferNoHandle;
        return m_result;
    }
    m_curl = curl.Get();

    std::string headers =
        m_request.headers.empty() ? std::string(kDefaultHeaderBlock) : m_request.headers;
    if (m_request.resumeFrom >= 0) {
        headers += "\r\nRange:bytes=" + std::to_string(m_request.resumeFrom) + "-";
    }
    std::unique_ptr<curl_slist, ListCloser> lines;
    for (std::size_t begin = 0; begin < headers.size();) {
        std::size_t end = headers.find("\r\n", begin);
        if (end == std::string::npos) {
            end = headers.size();
        }
        const std::string line(Trim(std::string_view(headers).substr(begin, end - begin)));
        if (line.find(':') != std::string::npos) {
            curl_slist* grown = curl_slist_append(lines.get(), line.c_str());
            if (grown == nullptr) {
                m_result.code = kTransferNoHandle;
                return m_result;
            }
            (void)lines.release();
            lines.reset(grown);
        }
        begin = end + 2;
    }
    // The agent a header line does not replace; a new one each call, as the old client had.
    const std::string agent = "Agent" + std::to_string(MillisecondsSinceBoot());

    curl_easy_setopt(m_curl, CURLOPT_URL, m_request.url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, lines.get());
    curl_easy_setopt(m_curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    curl_easy_setopt(m_curl, CURLOPT_BUFFERSIZE, kTransferBlock);
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &Transfer::OnTick);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
    // The stall limit is kept here, not by libcurl, so that it runs on the given clock.
    const bool ticks = m_request.limits.stop != nullptr || m_request.limits.minBytesPerSecond > 0 ||
                       m_request.limits.stallSeconds > 0 || m_request.idle;
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, ticks ? 0L : 1L);
    // More than one run's downloads at once, so that none closes another's idle connection.
    curl_easy_setopt(m_curl, CURLOPT_MAXCONNECTS, 32L);
    // The process's one parsed CA store, as the API requests use it, read at the first handshake.
    if (!http::ApplyTls(m_curl, tls)) {
        m_result.code = kTransferNoAnswer;
        return m_result;
    }

    m_started = m_lastByte = m_lastReceived = m_lastIdleReport = Now();
    CURLcode outcome = curl_easy_perform(m_curl);
    // An answer without a body never reached the write callback.
    if (outcome == CURLE_OK && !m_bodyBegun && !BeginBody()) {
        outcome = CURLE_WRITE_ERROR;
    }
    if (m_request.idle) {
        m_request.idle(
            std::chrono::duration_cast<std::chrono::milliseconds>(Now() - m_lastByte).count());
    }
    m_result.stalled = m_stalledOut && m_headersSeen;
    // Whatever ended the transfer, the bytes it took belong in the file: a pause, a stop or a
    // stall continues from there.
    if (m_failure != kTransferFileFailed && m_file.Get() >= 0) {
        (void)Flush();  // a failure is m_failure's
    }
    m_result.code = CodeFor(outcome);
    if (m_result.code == kTransferDone) {
        m_result.code = CheckComplete();
    }
    if (m_result.code == kTransferDone) {
        // The file must be on the disk before anyone renames it into place.
        if (const int error = SyncFile(m_file.Get()); error != 0) {
            m_result.fileError = error;
            m_result.code = kTransferFileFailed;
        }
    }
    if (!m_file.Close() && m_result.code == kTransferDone) {
        m_result.fileError = errno;
        m_result.code = kTransferFileFailed;
    }
    return m_result;
}

}  // namespace

std::string VideoHeaderBlock(std::string_view webOrigin) {
    std::string block =
        "Connection: keep-alive\r\n"
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
        "Gecko) Chrome/86.0.4240.198 Safari/537.36\r\n"
        "Accept: */*\r\n";
    block.append("Origin: ").append(webOrigin).append("\r\n");
    block.append("Referer: ").append(webOrigin).append("/video\r\n");
    block.append("Accept-Encoding: identity\r\nAccept-Language: zh-CN,zh;q=0.9\r\n");
    return block;
}

TransferResult TransferToFile(const TransferRequest& request) {
    return Transfer(request).Run();
}

int DownloadToFile(std::string_view url, const std::string& path, const ProgressRoutine& progress,
                   std::int64_t resumeFrom, std::string_view headers, const TransferLimits& limits,
                   const http::TransportSettings& transport) {
    TransferRequest request;
    request.url.assign(url);
    request.path = path;
    request.progress = progress;
    request.resumeFrom = resumeFrom;
    request.headers.assign(headers);
    request.limits = limits;
    request.transport = transport;
    return TransferToFile(request).code;
}

}  // namespace varnock::download

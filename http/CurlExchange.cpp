#include "http/CurlExchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include "datautil/Encoding.h"
#include "http/CurlSession.h"
#include "http/TransportSettings.h"

namespace varnock::http {

namespace {

using Clock = std::chrono::steady_clock;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view LineName(std::string_view line) {
    std::string_view name = line.substr(0, std::min(line.find(':'), line.size()));
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    while (!name.empty() && name.front() == ' ')
        name.remove_prefix(1);
    return name;
}

bool HasHeaderNamed(const std::vector<std::string>& lines, std::string_view name) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return EqualsIgnoreCase(LineName(line), name);
    });
}

// The address as libcurl takes it: UTF-8, and the path and query percent-encoded where they hold
// bytes a request line cannot carry (spaces, controls, non-ASCII).
std::string WireUrl(std::string_view url) {
    const std::string utf8 = datautil::Utf8FromText(url);
    const size_t schemeEnd = utf8.find("://");
    const size_t authorityEnd =
        utf8.find_first_of("/?#", schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
    if (authorityEnd == std::string::npos) {
        return utf8;
    }
    std::string wire = utf8.substr(0, authorityEnd);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t i = authorityEnd; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte <= 0x20 || byte >= 0x7F) {
            wire += '%';
            wire += kHex[byte >> 4];
            wire += kHex[byte & 0x0F];
        } else {
            wire += static_cast<char>(byte);
        }
    }
    return wire;
}

int StatusOfLine(std::string_view statusLine) {
    // "HTTP/1.1 200 OK": the three digits after the first blank.
    const size_t blank = statusLine.find(' ');
    if (blank == std::string_view::npos || statusLine.size() < blank + 4) {
        return 0;
    }
    int status = 0;
    for (size_t i = blank + 1; i < blank + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(statusLine[i]))) {
            return 0;
        }
        status = status * 10 + (statusLine[i] - '0');
    }
    return status;
}

struct Transfer {
    CURL* curl = nullptr;
    const std::function<bool(std::string_view)>* sink = nullptr;
    std::string body;
    std::string block;      // header block being received
    std::string lastBlock;  // last complete final (not 1xx) header block
    int completeBlocks = 0;
    long idleTimeoutMs = 0;
    Clock::time_point lastProgress = Clock::now();
    curl_off_t lastDown = -1;
    curl_off_t lastUp = -1;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    transfer->lastProgress = Clock::now();
    if (line.starts_with("HTTP/")) {
        transfer->block.clear();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        // Interim (1xx) answers are not the response; chunked trailers have no status line.
        if (transfer->block.starts_with("HTTP/") && StatusOfLine(transfer->block) / 100 != 1) {
            transfer->lastBlock = transfer->block;
            ++transfer->completeBlocks;
        }
        transfer->block.clear();
        return size * count;
    }
    transfer->block.append(line);
    transfer->block.append("\r\n");
    return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->lastProgress = Clock::now();
    // libcurl skips the body of a redirect it follows: what arrives here is the answer's.
    if (transfer->sink != nullptr) {
        return (*transfer->sink)(std::string_view(data, size * count)) ? size * count : 0;
    }
    transfer->body.append(data, size * count);
    return size * count;
}

// libcurl has one time-out for the whole transfer but none for "no progress for so long", which
// is what a send or receive time-out means; this callback runs at least once a second.
int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (downloaded != transfer->lastDown || uploaded != transfer->lastUp) {
        transfer->lastDown = downloaded;
        transfer->lastUp = uploaded;
        transfer->lastProgress = now;
        return 0;
    }
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) {
        // Still resolving, connecting or shaking hands: the connect time-out governs.
        transfer->lastProgress = now;
        return 0;
    }
    const auto idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->lastProgress);
    return transfer->idleTimeoutMs > 0 && idle.count() > transfer->idleTimeoutMs ? 1 : 0;
}

Slist BuildList(const std::vector<std::string>& lines) {
    Slist list;
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) {
            return nullptr;
        }
        (void)list.release();
        list.reset(grown);
    }
    return list;
}

void SetMethodAndBody(CURL* curl, const ExchangeRequest& request) {
    const std::string& method = request.method;
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        return;
    }
    const bool sendBody = !request.body.empty() || method == "POST" || method == "PUT";
    if (sendBody) {
        // Without a copy: the body outlives the perform call.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
    // POST stays a plain POST so that a 301/302/303 turns it into a GET as browsers do.
    if (method != "POST" && (method != "GET" || sendBody)) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

void SetTls(CURL* curl) {
    const TransportSettings settings = InstalledTransportSettings();
    if (settings.insecureTls) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        return;
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.caFile.empty()) {
        // The system bundle alone. libcurl keeps a parsed store on the handle across requests
        // only when no CA folder is set, and parsing the bundle costs ~25 ms of CPU per new
        // connection; the folder holds the same CAs as the bundle.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    } else {
        // The extra CAs in place of the bundle file, the system's CAs from its hashed folder
        // (the default CA path), which is read lazily, one CA file per lookup.
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
    }
}

}  // namespace

bool IsWebAddress(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return false;
    }
    const std::string_view scheme = url.substr(0, schemeEnd);
    return EqualsIgnoreCase(scheme, "http") || EqualsIgnoreCase(scheme, "https");
}

ExchangeResult PerformExchange(CurlSession& session, const ExchangeRequest& request) {
    ExchangeResult result;
    if (!session.IsValid() || !IsWebAddress(request.url)) {
        return result;
    }
    std::lock_guard use(session.UseLock());
    CURL* curl = static_cast<CURL*>(session.Handle());
    curl_easy_reset(curl);

    std::vector<std::string> lines = request.headerLines;
    // libcurl's own headers that nobody asked for. A "Name:" entry keeps libcurl from adding
    // its header of that name and sends nothing itself.
    for (const char* own : {"Accept", "Expect", "Content-Type", "Proxy-Connection"}) {
        if (!HasHeaderNamed(lines, own)) {
            lines.push_back(std::string(own) + ":");
        }
    }
    Slist headers = BuildList(lines);
    // The CONNECT request to a proxy carries only the proxy's own lines.
    Slist proxyHeaders = BuildList({"Proxy-Connection:"});
    if (!headers || !proxyHeaders) {
        return result;
    }

    Transfer transfer;
    transfer.curl = curl;
    transfer.idleTimeoutMs = request.idleTimeoutMs;
    if (request.bodySink) {
        transfer.sink = &request.bodySink;
    }

    const std::string url = WireUrl(request.url);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_PROXYHEADER, proxyHeaders.get());
    curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty proxy also overrides http_proxy and friends from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    if (request.proxyCredentials) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, request.proxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    if (request.serverCredentials) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    SetTls(curl);
    SetMethodAndBody(curl, request);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);

    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // Nothing of this request may stay on the handle: the lists die with this call.
    curl_easy_reset(curl);

    result.body = std::move(transfer.body);
    if (code == CURLE_OK || transfer.completeBlocks > redirects) {
        result.rawHeaders = std::move(transfer.lastBlock);
        result.statusCode = StatusOfLine(result.rawHeaders);
        result.outcome =
            code == CURLE_OK ? ExchangeOutcome::Completed : ExchangeOutcome::BodyIncomplete;
        return result;
    }
    result.body.clear();
    result.outcome = pretransfer > 0 && code != CURLE_SEND_ERROR ? ExchangeOutcome::NoResponse
                                                                 : ExchangeOutcome::NotSent;
    return result;
}

}  // namespace varnock::http

#include "http/CurlExchange.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "datautil/Encoding.h"
#include "http/CurlSession.h"
#include "http/TransportSettings.h"

namespace varnock::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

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

void RemoveHeadersNamed(std::vector<std::string>& lines, std::string_view name) {
    std::erase_if(lines,
                  [&](const std::string& line) { return EqualsIgnoreCase(LineName(line), name); });
}

// Percent-encodes the bytes a request line cannot carry (spaces, controls, non-ASCII) from
// `from` on; before it only controls, which no address may hold anyway.
std::string PercentEncode(std::string_view text, size_t from) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F || (i >= from && (byte == 0x20 || byte > 0x7F))) {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        } else {
            encoded += static_cast<char>(byte);
        }
    }
    return encoded;
}

size_t AuthorityEnd(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    return std::min(
        url.find_first_of("/?#", schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3),
        url.size());
}

// libcurl's reading of an already encoded address, without what must not reach the wire.
std::string CleanAddress(const std::string& encoded) {
    Url url(curl_url());
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, encoded.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
        return {};
    }
    for (CURLUPart part :
         {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT}) {
        curl_url_set(url.get(), part, nullptr, 0);
    }
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return {};
    }
    std::string clean(text);
    curl_free(text);
    return clean;
}

// Where a Location value leads from `base`, as a browser reads it; empty when nowhere.
std::string ResolveLocation(const std::string& base, std::string_view location) {
    Url url(curl_url());
    const std::string target = PercentEncode(location, AuthorityEnd(location));
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
        return {};
    }
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return {};
    }
    const std::string resolved(text);
    curl_free(text);
    return IsWebAddress(resolved) ? CleanAddress(resolved) : std::string();
}

// Scheme, host and port: what credentials and cookies are bound to.
std::string OriginOf(const std::string& address) {
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    std::string origin;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(url.get(), part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            for (const char* c = text; *c != '\0'; ++c) {
                origin += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
            }
            curl_free(text);
        }
        origin += '|';
    }
    return origin;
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

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The value of the block's Location line; empty when there is none.
std::string LocationOf(std::string_view block) {
    for (size_t start = block.find("\r\n"); start != std::string_view::npos;) {
        start += 2;
        const size_t end = std::min(block.find("\r\n", start), block.size());
        const std::string_view line = block.substr(start, end - start);
        if (const size_t colon = line.find(':');
            colon != std::string_view::npos && EqualsIgnoreCase(LineName(line), "Location")) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            return std::string(value);
        }
        start = end < block.size() ? end : std::string_view::npos;
    }
    return {};
}

// The trusted CAs, parsed once per process for each set of files and shared by every handle
// (parsing the system bundle costs ~25 ms of CPU; libcurl would do it per handle, or per
// connection when a CA folder is set as well).
X509_STORE* SharedCaStore(const std::string& caFile) {
    static std::mutex mutex;
    static std::map<std::string, Store> stores;
    std::lock_guard lock(mutex);
    if (const auto found = stores.find(caFile); found != stores.end()) {
        return found->second.get();
    }
    // libcurl's own defaults say where the system's CAs are.
    static const auto [systemBundle, systemFolder] = [] {
        std::pair<std::string, std::string> defaults;
        const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(),
                                                                        &curl_easy_cleanup);
        char* text = nullptr;
        if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &text) == CURLE_OK &&
            text != nullptr) {
            defaults.first = text;
        }
        text = nullptr;
        if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &text) == CURLE_OK &&
            text != nullptr) {
            defaults.second = text;
        }
        return defaults;
    }();
    Store store(X509_STORE_new());
    if (!store) {
        return nullptr;
    }
    if (caFile.empty()) {
        // The system bundle alone.
        if (X509_STORE_load_file(store.get(), systemBundle.c_str()) != 1) {
            return nullptr;
        }
    } else {
        // The extra CAs, and the system's from its hashed folder, read lazily one CA file per
        // lookup and kept in the store.
        if (X509_STORE_load_file(store.get(), caFile.c_str()) != 1 ||
            (!systemFolder.empty() &&
             X509_STORE_load_path(store.get(), systemFolder.c_str()) != 1)) {
            return nullptr;
        }
    }
    // As libcurl sets up a store of its own: chains end at the first trusted certificate.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return stores.emplace(caFile, std::move(store)).first->second.get();
}

CURLcode OnSslContext(CURL*, void* context, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// The CA file a handle's TLS context looks its store up by. Kept for the process: libcurl holds
// the pointer for as long as the handle may connect.
const std::string* CaFileKey(const std::string& caFile) {
    static std::mutex mutex;
    static auto* keys = new std::set<std::string>;
    std::lock_guard lock(mutex);
    return &*keys->insert(caFile).first;
}

// The store is parsed at the first handshake that needs it, not for plain http.
CURLcode OnSslContextLazily(CURL* curl, void* context, void* caFile) {
    X509_STORE* store = SharedCaStore(*static_cast<const std::string*>(caFile));
    return store == nullptr ? CURLE_SSL_CACERT_BADFILE : OnSslContext(curl, context, store);
}

// One request on the wire, redirects not followed.
struct Hop {
    std::string url;  // clean and encoded
    std::string method;
    std::string body;
    std::vector<std::string> headerLines;
    bool serverCredentials = false;
};

struct Transfer {
    CURL* curl = nullptr;
    const std::function<bool(std::string_view)>* sink = nullptr;
    bool followRedirects = false;
    bool discardBody = false;  // the body of a redirect that is to be followed
    std::string body;
    std::string block;  // header block being received
    bool blockIsTunnel = false;
    bool blockIsInterim = false;
    std::optional<curl_off_t> blockLength;  // the block's Content-Length so far
    bool blockLengthBad = false;
    std::string lastBlock;    // last complete final (not 1xx) header block of the request
    std::string tunnelBlock;  // last complete final answer of a proxy to CONNECT
    Clock::time_point start = Clock::now();
    Clock::time_point lastProgress = start;
    curl_off_t lastDown = -1;
    curl_off_t lastUp = -1;
};

curl_off_t PretransferMicroseconds(CURL* curl) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return pretransfer;
}

// A Content-Length value that frames a body: digits only, within what a length can hold.
// libcurl reads "1e3" as 1 and "0x10" as 0, and takes a value it cannot hold as no length.
std::optional<curl_off_t> PlainLength(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.empty()) {
        return std::nullopt;
    }
    constexpr curl_off_t kMax = std::numeric_limits<curl_off_t>::max();
    curl_off_t length = 0;
    for (const char c : value) {
        if (c < '0' || c > '9' || length > (kMax - (c - '0')) / 10) {
            return std::nullopt;
        }
        length = length * 10 + (c - '0');
    }
    return length;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->block.clear();
        // Before the request itself goes out, only a proxy's answer to CONNECT can come.
        transfer->blockIsTunnel = PretransferMicroseconds(transfer->curl) == 0;
        transfer->blockIsInterim = StatusOfLine(line) / 100 == 1;
        transfer->blockLength.reset();
        transfer->blockLengthBad = false;
    }
    // Interim answers are no progress towards the response: a server that sends them without
    // end must not keep the request from timing out.
    if (!transfer->blockIsInterim) {
        transfer->lastProgress = Clock::now();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        // Interim (1xx) answers are not the response; chunked trailers have no status line.
        const int status = StatusOfLine(transfer->block);
        const bool isFinal = transfer->block.starts_with("HTTP/") && status / 100 != 1;
        if (isFinal) {
            if (transfer->blockIsTunnel) {
                transfer->tunnelBlock = transfer->block;
            } else {
                transfer->lastBlock = transfer->block;
                transfer->discardBody = transfer->followRedirects && IsRedirect(status) &&
                                        !LocationOf(transfer->block).empty();
            }
        }
        transfer->block.clear();
        transfer->blockIsInterim = false;
        // Where the body ends is unknown: whatever came would be a cut or overlong body.
        if (isFinal && !transfer->blockIsTunnel && transfer->blockLengthBad) {
            return 0;
        }
        return size * count;
    }
    if (transfer->block.starts_with("HTTP/") && !transfer->blockIsInterim &&
        EqualsIgnoreCase(LineName(line), "Content-Length")) {
        const size_t colon = line.find(':');
        const std::optional<curl_off_t> length =
            colon == std::string_view::npos ? std::nullopt : PlainLength(line.substr(colon + 1));
        if (!length || (transfer->blockLength && *transfer->blockLength != *length)) {
            transfer->blockLengthBad = true;
        }
        transfer->blockLength = length;
    }
    transfer->block.append(line);
    transfer->block.append("\r\n");
    return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->lastProgress = Clock::now();
    if (transfer->discardBody) {
        return size * count;
    }
    if (transfer->sink != nullptr) {
        return (*transfer->sink)(std::string_view(data, size * count)) ? size * count : 0;
    }
    transfer->body.append(data, size * count);
    return size * count;
}

// Sending counts as progress too.
int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(user);
    if (downloaded != transfer->lastDown || uploaded != transfer->lastUp) {
        transfer->lastDown = downloaded;
        transfer->lastUp = uploaded;
        transfer->lastProgress = Clock::now();
    }
    return 0;
}

// libcurl has one time-out for the whole transfer but none for "no progress for so long", which
// is what a send or receive time-out means. The transfer runs in the session's multi handle so
// that the wait can end right at the moment the time-out is over.
CURLcode RunTransfer(CURLM* multi, CURL* curl, Transfer& transfer, long idleTimeoutMs,
                     const std::atomic<bool>* abort) {
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        return CURLE_FAILED_INIT;
    }
    CURLcode code = CURLE_OK;
    bool sent = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                code = message->data.result;
                done = true;
            }
        }
        if (done) {
            break;
        }
        if (abort != nullptr && abort->load()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        const auto now = Clock::now();
        long waitMs = abort != nullptr ? 100 : 1000;
        if (!sent) {
            // Resolving, connecting and the handshake are the connect time-out's; the idle
            // time starts when the request goes out.
            if (const curl_off_t pretransfer = PretransferMicroseconds(curl); pretransfer > 0) {
                sent = true;
                transfer.lastProgress = std::max(
                    transfer.lastProgress, transfer.start + std::chrono::microseconds(pretransfer));
            }
        }
        if (sent && idleTimeoutMs > 0) {
            const auto left =
                std::chrono::milliseconds(idleTimeoutMs) -
                std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.lastProgress);
            if (left.count() <= 0) {
                code = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            waitMs = std::min(waitMs, static_cast<long>(left.count()));
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
    curl_multi_remove_handle(multi, curl);
    return code;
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

void SetMethodAndBody(CURL* curl, const Hop& hop) {
    const std::string& method = hop.method;
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        return;
    }
    const bool sendBody = !hop.body.empty() || method == "POST" || method == "PUT";
    if (sendBody) {
        // Without a copy: the body outlives the perform call.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body.data());
    }
    if (method != "POST" && (method != "GET" || sendBody)) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// False when the CAs to check against cannot be read.
bool SetTls(CURL* curl, const TransportSettings& settings, bool lazily = false) {
    if (settings.insecureTls) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        return true;
    }
    X509_STORE* store = lazily ? nullptr : SharedCaStore(settings.caFile);
    if (!lazily && store == nullptr) {
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads no CA file of its own; the shared store takes the place of its store.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (lazily) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &OnSslContextLazily);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, CaFileKey(settings.caFile));
    } else {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
    }
    return true;
}

TransportFailure FailureOf(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransportFailure::Dns;
        case CURLE_COULDNT_CONNECT:
            return TransportFailure::Refused;
        case CURLE_OPERATION_TIMEDOUT:
            return TransportFailure::TimedOut;
        case CURLE_ABORTED_BY_CALLBACK:
            return TransportFailure::Aborted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return TransportFailure::Tls;
        default:
            return TransportFailure::Other;
    }
}

struct HopResult {
    CURLcode code = CURLE_FAILED_INIT;
    curl_off_t pretransfer = 0;
    Transfer transfer;
};

void PerformHop(CurlSession& session, const ExchangeRequest& request, const Hop& hop,
                HopResult& out) {
    CURL* curl = static_cast<CURL*>(session.Handle());
    Transfer& transfer = out.transfer;
    transfer.curl = curl;
    transfer.followRedirects = request.followRedirects;
    if (request.bodySink) {
        transfer.sink = &request.bodySink;
    }

    std::vector<std::string> lines = hop.headerLines;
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
        return;
    }

    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_PROXYHEADER, proxyHeaders.get());
    curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    // An empty proxy also overrides http_proxy and friends from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    if (request.proxyCredentials) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, request.proxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    if (hop.serverCredentials) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    if (!SetTls(curl, request.transport)) {
        curl_easy_reset(curl);
        out.code = CURLE_SSL_CACERT_BADFILE;
        return;
    }
    SetMethodAndBody(curl, hop);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    transfer.start = transfer.lastProgress = Clock::now();
    out.code = RunTransfer(static_cast<CURLM*>(session.Multi()), curl, transfer,
                           request.idleTimeoutMs, request.abort);
    out.pretransfer = PretransferMicroseconds(curl);
    // Nothing of this request may stay on the handle: the lists die with this call.
    curl_easy_reset(curl);
}

// The next request after a redirect with `status` to `target`.
void Redirect(Hop& hop, int status, std::string target, const std::string& origin) {
    if ((status == 303 && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
        hop.method = "GET";
        hop.body.clear();
        RemoveHeadersNamed(hop.headerLines, "Content-Type");
    }
    if (OriginOf(target) != origin) {
        hop.serverCredentials = false;
        RemoveHeadersNamed(hop.headerLines, "Authorization");
        RemoveHeadersNamed(hop.headerLines, "Cookie");
    }
    hop.url = std::move(target);
}

}  // namespace

bool ApplyTls(void* curlHandle, const TransportSettings& settings) {
    return SetTls(static_cast<CURL*>(curlHandle), settings, true);
}

bool IsWebAddress(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return false;
    }
    const std::string_view scheme = url.substr(0, schemeEnd);
    return EqualsIgnoreCase(scheme, "http") || EqualsIgnoreCase(scheme, "https");
}

std::string RequestAddress(std::string_view url) {
    const std::string utf8 = datautil::Utf8FromText(url);
    return CleanAddress(PercentEncode(utf8, AuthorityEnd(utf8)));
}

ExchangeResult PerformExchange(CurlSession& session, const ExchangeRequest& request) {
    ExchangeResult result;
    if (!IsWebAddress(request.url)) {
        return result;
    }
    Hop hop;
    hop.url = RequestAddress(request.url);
    if (hop.url.empty()) {
        return result;
    }
    hop.method = request.method;
    hop.body = request.body;
    hop.headerLines = request.headerLines;
    hop.serverCredentials = request.serverCredentials;
    std::string origin;  // worked out at the first redirect

    std::lock_guard use(session.UseLock());
    // Under the lock: a request of another thread under other settings replaces the handles.
    session.UseTlsSettings(TlsKey(request.transport));
    if (!session.IsValid()) {
        return result;
    }

    for (int redirects = 0;; ++redirects) {
        HopResult hopResult;
        PerformHop(session, request, hop, hopResult);
        Transfer& transfer = hopResult.transfer;
        const CURLcode code = hopResult.code;

        if (!transfer.lastBlock.empty()) {
            const int status = StatusOfLine(transfer.lastBlock);
            if (code == CURLE_OK && transfer.discardBody) {
                std::string target = ResolveLocation(hop.url, LocationOf(transfer.lastBlock));
                if (target.empty() || redirects == kMaxRedirects) {
                    result.outcome = ExchangeOutcome::NoResponse;
                    return result;
                }
                if (redirects == 0) {
                    origin = OriginOf(hop.url);
                }
                Redirect(hop, status, std::move(target), origin);
                continue;
            }
            result.rawHeaders = std::move(transfer.lastBlock);
            result.statusCode = status;
            result.body = std::move(transfer.body);
            result.outcome =
                code == CURLE_OK ? ExchangeOutcome::Completed : ExchangeOutcome::BodyIncomplete;
            if (code != CURLE_OK) {
                result.failure = FailureOf(code);
            }
            return result;
        }
        // A proxy that refused the tunnel answered in place of the server.
        if (const int status = StatusOfLine(transfer.tunnelBlock);
            status != 0 && status / 100 != 2) {
            result.rawHeaders = std::move(transfer.tunnelBlock);
            result.statusCode = status;
            result.outcome = ExchangeOutcome::Completed;
            return result;
        }
        result.outcome = hopResult.pretransfer > 0 && code != CURLE_SEND_ERROR
                             ? ExchangeOutcome::NoResponse
                             : ExchangeOutcome::NotSent;
        result.failure = FailureOf(code);
        return result;
    }
}

}  // namespace varnock::http

#include "http/HttpRequestScripted.h"

#include <algorithm>
#include <array>

#include "http/CurlExchange.h"
#include "http/HeaderText.h"
#include "http/TextHelpers.h"

namespace varnock::http {

namespace {

constexpr std::array<const char*, 8> kMethods = {"GET",     "POST",   "HEAD",  "PUT",
                                                 "OPTIONS", "DELETE", "TRACE", "CONNECT"};

constexpr std::string_view kUserAgent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

// A line that would not survive as one header line (a stray CR or LF would start a line of its
// own on the wire) or that has no name is refused, as the platform refuses such a header.
bool IsSendableHeader(std::string_view name, std::string_view value) {
    auto unsafe = [](std::string_view text) {
        return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    return !name.empty() && !unsafe(name) && !unsafe(value);
}

void AddHeader(ExchangeRequest& exchange, std::string_view name, std::string_view value) {
    if (IsSendableHeader(name, value)) {
        exchange.headerLines.push_back(std::string(name) + ": " + std::string(value));
    }
}

void CompleteHeaders(std::string& headers, const std::string& url, int method) {
    auto complete = [&headers](std::string_view fragment, std::string_view line) {
        if (FindText(headers, fragment, 0, true) == std::string::npos) {
            headers += "\r\n";
            headers += line;
        }
    };
    complete("Accept:", "Accept: */*");
    // The address as the request line has it: a raw one could carry a line break, blanks,
    // GBK bytes, a fragment or credentials into the header.
    complete("Referer:", "Referer: " + RequestAddress(url));
    complete("Accept-Language:", "Accept-Language: zh-cn");
    complete("User-Agent:", "User-Agent: " + std::string(kUserAgent));
    if (method == 1) {
        complete("Content-Type:", "Content-Type: application/x-www-form-urlencoded");
    }
}

// The time-outs: -1 leaves the platform's own (connect 60 s, send and receive 30 s).
void SetTimeouts(ExchangeRequest& exchange, int timeoutSeconds) {
    if (timeoutSeconds == -1) {
        exchange.connectTimeoutMs = 60000;
        exchange.idleTimeoutMs = 30000;
        return;
    }
    const long long ms = timeoutSeconds < 1 ? 15000 : timeoutSeconds * 1000LL;
    exchange.connectTimeoutMs = exchange.idleTimeoutMs = static_cast<long>(ms);
}

}  // namespace

std::string HttpRequestScripted(ScriptedRequest& request) {
    const int method = request.method < 0 || request.method > 7 ? 0 : request.method;
    std::shared_ptr<CurlSession> session =
        request.requestObject ? request.requestObject : CurlSession::ForThisThread();
    if (!session || !session->CheckValid()) {
        return {};
    }

    ExchangeRequest exchange;
    exchange.url = request.url;
    exchange.method = kMethods[method];
    SetTimeouts(exchange, request.timeoutSeconds);
    exchange.proxy = request.proxy;
    exchange.followRedirects = !request.noRedirect;
    exchange.abort = request.abort;
    exchange.transport = request.transport;

    if (request.completeHeaders) {
        CompleteHeaders(request.headers, request.url, method);
    }
    if (request.normalizeHeaderCase) {
        request.headers = NormalizeHeaderNames(request.headers);
    }

    // The credentials: the proxy's Basic line goes first on the wire, ahead of every other
    // line, to the proxy only (for https it rides on the CONNECT request).
    if (!request.proxy.empty() && !request.proxyUser.empty()) {
        if (request.credentialsFor == 1) {
            exchange.proxyCredentials = true;
            exchange.proxyUser = request.proxyUser;
            exchange.proxyPassword = request.proxyPassword;
        } else if (request.credentialsFor == 0) {
            exchange.serverCredentials = true;
            exchange.user = request.proxyUser;
            exchange.password = request.proxyPassword;
        }
    }

    if (request.cookies) {
        std::string& cookies = *request.cookies;
        if (!cookies.empty() && FindText(cookies, "Cookie:", 0, true) != std::string::npos) {
            cookies = RemoveAll(cookies, "Cookie:", true);
        }
        // An empty value is not sent.
        AddHeader(exchange, "Cookie", cookies);
    }

    const std::string& headers = request.headers;
    if (FindText(headers, "\r\n") == std::string::npos) {
        AddHeader(exchange, HeaderName(headers), HeaderValue(headers));
    } else {
        for (const std::string& piece : SplitText(headers, "\r\n")) {
            if (piece.empty()) {
                continue;
            }
            const std::string name = HeaderName(piece);
            const std::string value = HeaderValue(piece);
            if (name == "Connection" && value == "keep-alive") {
                continue;
            }
            AddHeader(exchange, name, value);
        }
    }

    exchange.body = request.postBytes.empty() ? request.postText : request.postBytes;

    ExchangeResult result = PerformExchange(*session, exchange);
    std::string body;
    if (result.outcome == ExchangeOutcome::Completed) {
        body = std::move(result.body);
        // The header lines without the status line.
        const size_t statusEnd = result.rawHeaders.find("\r\n");
        request.responseHeaders = statusEnd == std::string::npos
                                      ? std::string()
                                      : result.rawHeaders.substr(statusEnd + 2);
        request.statusCode = result.statusCode;
    } else {
        request.responseHeaders.clear();
        request.statusCode = 0;
    }
    // An address never tried has no transport reason of its own, and still got no answer.
    request.failure = result.outcome == ExchangeOutcome::Completed ? TransportFailure::None
                      : result.failure == TransportFailure::None   ? TransportFailure::Other
                                                                   : result.failure;

    request.responseCookies = CollectResponseCookies(request.responseHeaders);
    if (request.mergeCookies && request.cookies) {
        std::string merged = MergeCookies(*request.cookies, request.responseCookies);
        request.responseCookies = std::move(merged);
    }
    return body;
}

}  // namespace varnock::http

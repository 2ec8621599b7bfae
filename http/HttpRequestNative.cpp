#include "http/HttpRequestNative.h"

#include <array>
#include <optional>

#include "datautil/Encoding.h"
#include "datautil/Gb18030.h"
#include "datautil/RegexObject.h"
#include "http/CurlExchange.h"
#include "http/CurlSession.h"
#include "http/HeaderText.h"
#include "http/TextHelpers.h"
#include "windowport/WindowPort.h"

namespace varnock::http {

namespace {

constexpr std::array<const char*, 8> kMethods = {"GET",     "POST",   "HEAD",  "PUT",
                                                 "OPTIONS", "DELETE", "TRACE", "CONNECT"};

// Error texts (GBK bytes).
constexpr std::string_view kNoService =
    "700 \xB5\xB1\xC7\xB0\xCF\xB5\xCD\xB3\xB2\xBB\xD6\xA7\xB3\xD6WinHttp\xB7\xFE\xCE\xF1!";
constexpr std::string_view kBadUrl = "701 \xBD\xE2\xCE\xF6URL\xB5\xD8\xD6\xB7\xCA\xA7\xB0\xDC!";
constexpr std::string_view kHeadersRefused =
    "710 \xC9\xE8\xD6\xC3\xD0\xAD\xD2\xE9\xCD\xB7\xCA\xA7\xB0\xDC!";
constexpr std::string_view kSendFailed = "711 \xB7\xA2\xCB\xCD\xC7\xEB\xC7\xF3\xCA\xA7\xB0\xDC!";
constexpr std::string_view kNoResponse = "712 \xB7\xFE\xCE\xF1\xC6\xF7\xCE\xB4\xCF\xEC\xD3\xA6!";
constexpr std::string_view kReadFailed = "713 \xB6\xC1\xC8\xA1\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC!";

constexpr std::string_view kCharsetPattern = "<meta.+?charset=[^\\w]?([-\\w]+)";

struct CrackedUrl {
    std::string scheme;  // "http" or "https", lower case
    std::string hostAndPort;
    std::string objectPath;
};

// Splits an address as the platform's URL cracker does: scheme, host, port, path and the extra
// information (query and fragment). Only http and https are known. An empty path makes the
// object path "/", and then the extra information is not used.
std::optional<CrackedUrl> CrackUrl(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || !IsWebAddress(url)) {
        return std::nullopt;
    }
    CrackedUrl cracked;
    for (char c : url.substr(0, schemeEnd)) {
        cracked.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const std::string_view rest = url.substr(schemeEnd + 3);
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);  // credentials in the address are not used
    }
    const size_t hostEnd = authority.starts_with('[') ? authority.find(']') : authority.rfind(':');
    if (authority.starts_with('[') && hostEnd == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = authority;
    std::string_view port;
    const size_t portColon = authority.starts_with('[') ? authority.find(':', hostEnd) : hostEnd;
    if (portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(port)) > 65535) {
            return std::nullopt;
        }
    }
    if (host.empty() || host == "[]") {
        return std::nullopt;
    }
    cracked.hostAndPort = std::string(authority);
    const std::string_view afterHost = rest.substr(authorityEnd);
    const size_t pathEnd = std::min(afterHost.find_first_of("?#"), afterHost.size());
    const std::string_view path = afterHost.substr(0, pathEnd);
    cracked.objectPath = path.empty() ? std::string("/") : std::string(afterHost);
    return cracked;
}

// The first `count` characters of a program text; a byte of 0x80 or more takes the next along.
std::string_view FirstCharacters(std::string_view text, size_t count) {
    size_t end = 0;
    for (size_t characters = 0; end < text.size() && characters < count; ++characters) {
        end += datautil::Gb18030CharLength(text, end);
    }
    return text.substr(0, std::min(end, text.size()));
}

// A header line that cannot go on the wire as one line: no name, or a stray CR, LF or NUL.
bool IsRefusedLine(std::string_view line) {
    return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
           HeaderName(line).empty();
}

// False when the cookie text, which joins the block as one line, would make lines of its own.
bool BuildHeaderBlock(const NativeRequest& request, int method, std::string& block) {
    block = request.headers.empty() ? std::string() : request.headers + "\r\n";
    if (request.completeHeaders) {
        struct Default {
            std::string_view fragment;
            std::string_view line;
        };
        static constexpr Default kDefaults[] = {
            {"User-Agent: ",
             "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; "
             "Trident/5.0)\r\n"},
            {"Accept: ", "Accept: text/html, application/xhtml+xml, */*\r\n"},
            {"Accept-Encoding: ", "Accept-Encoding: gbk, GB2312\r\n"},
            {"Accept-Language: ", "Accept-Language: zh-cn\r\n"},
            {"Content-Type:", "Content-Type: application/x-www-form-urlencoded\r\n"},
            {"Cache-Control: ", "Cache-Control: no-cache\r\n"},
        };
        for (const Default& entry : kDefaults) {
            if (entry.fragment == "Content-Type:" && method != 1) {
                continue;
            }
            if (FindText(block, entry.fragment, 0, true) == std::string::npos) {
                block += entry.line;
            }
        }
    }
    if (request.normalizeHeaderCase) {
        block = NormalizeHeaderNames(block);
    }
    if (FindText(block, "Connection") != std::string::npos &&
        HeaderLineValue(block, "Connection") == "keep-alive") {
        block = RemoveAll(block, "Connection: keep-alive\r\n");
    }
    if (FindText(block, "Cookie:", 0, true) == std::string::npos && !request.cookies.empty()) {
        if (request.cookies.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return false;
        }
        if (FindText(request.cookies, "Cookie:", 0, true) != std::string::npos) {
            block += "\r\n" + request.cookies + "\r\n";
        } else {
            block += "\r\nCookie: " + request.cookies + "\r\n";
        }
    }
    return true;
}

// The body as text, decoded when the page's first 1024 characters declare a charset other
// than GBK's own names.
std::string BodyText(const std::string& body) {
    std::string text = body.substr(0, body.find('\0'));
    datautil::RegexObject regex;
    if (regex.Execute(std::string(kCharsetPattern), std::string(FirstCharacters(text, 1024)))) {
        const std::string charset = regex.SubMatchText(1, 1);
        if (!charset.empty() && charset != "gbk" && charset != "gb2312") {
            std::string from = charset;
            std::string to = "GBK";
            std::string decoded = datautil::ConvertEncoding(body, from, to);
            // An unknown charset decodes to nothing: the text stays as it came.
            if (!decoded.empty() || body.empty()) {
                text = std::move(decoded);
            }
        }
        windowport::PumpMessages();
    }
    return text;
}

}  // namespace

std::string HttpRequestNative(NativeRequest& request) {
    std::shared_ptr<CurlSession> session = CurlSession::ForThisThread();
    if (!session || !session->IsValid()) {
        request.statusText = kNoService;
        return {};
    }
    // The ordinary way out of a failed stage: pump, then nothing.
    auto fail = [&request](std::string_view text) {
        request.statusText = text;
        windowport::PumpMessages();
        return std::string();
    };

    const std::optional<CrackedUrl> cracked = CrackUrl(request.url);
    if (!cracked) {
        return fail(kBadUrl);
    }
    const int method = request.method < 0 || request.method > 7 ? 0 : request.method;

    ExchangeRequest exchange;
    exchange.url = cracked->scheme + "://" + cracked->hostAndPort + cracked->objectPath;
    exchange.method = kMethods[method];
    const long timeoutMs =
        request.timeoutSeconds > 0 ? static_cast<long>(request.timeoutSeconds * 1000LL) : 30000;
    exchange.connectTimeoutMs = exchange.idleTimeoutMs = timeoutMs;
    exchange.abort = request.abort;
    exchange.transport = request.transport;
    // The proxy list names the proxy for http only ("http=" + proxy) for an http address, for
    // every scheme for an https address: either way the request goes through it.
    exchange.proxy = request.proxy;
    if (!request.user.empty() && !request.password.empty()) {
        exchange.serverCredentials = true;
        exchange.user = request.user;
        exchange.password = request.password;
    }
    if (!request.proxyUser.empty() && !request.proxyPassword.empty()) {
        exchange.proxyCredentials = true;
        exchange.proxyUser = request.proxyUser;
        exchange.proxyPassword = request.proxyPassword;
    }
    exchange.followRedirects = !request.noRedirect;

    std::string block;
    if (!BuildHeaderBlock(request, method, block)) {
        return fail(kHeadersRefused);
    }
    for (const std::string& line : SplitText(block, "\r\n")) {
        if (line.empty()) {
            continue;
        }
        if (IsRefusedLine(line)) {
            return fail(kHeadersRefused);
        }
        exchange.headerLines.push_back(line);
    }
    exchange.body = request.postBytes.empty() ? request.postText : request.postBytes;

    ExchangeResult result = PerformExchange(*session, exchange);
    switch (result.outcome) {
        case ExchangeOutcome::NotSent:
            return fail(kSendFailed);
        case ExchangeOutcome::NoResponse:
            return fail(kNoResponse);
        case ExchangeOutcome::BodyIncomplete:
            request.statusText = kReadFailed;
            break;
        case ExchangeOutcome::Completed:
            break;
    }

    std::string text;
    if (!result.rawHeaders.empty()) {
        request.responseHeaders = result.rawHeaders;
        const size_t lineEnd = FindText(request.responseHeaders, "\r\n", 9);
        request.statusText =
            request.responseHeaders.size() < 9
                ? std::string()
                : request.responseHeaders.substr(
                      9, lineEnd == std::string::npos ? std::string::npos : lineEnd - 9);

        request.responseCookies.clear();
        for (const std::string& line : SplitText(request.responseHeaders, "\r\n")) {
            // The same rule as for a whole header text, which leaves out empty pieces.
            if (const std::string piece = CollectResponseCookies(line); !piece.empty()) {
                request.responseCookies += piece + "; ";
            }
            if (line.size() >= 10 && FindText(line.substr(0, 10), "Location: ", 0, true) == 0) {
                request.redirectLocation = line.substr(10);
            }
            windowport::PumpMessages();
        }
        if (request.responseCookies.ends_with("; ")) {
            request.responseCookies.resize(request.responseCookies.size() - 2);
        }
        if (request.mergeCookies && !request.cookies.empty()) {
            std::string merged = MergeCookies(request.cookies, request.responseCookies);
            request.responseCookies = std::move(merged);
        }
        request.responseBody = result.body;
        text = BodyText(result.body);
        // The status line came, but the body broke off: that is a failure all the same.
        if (result.outcome == ExchangeOutcome::BodyIncomplete) {
            request.statusText = kReadFailed;
        }
    }
    windowport::PumpMessages();
    return text;
}

}  // namespace varnock::http

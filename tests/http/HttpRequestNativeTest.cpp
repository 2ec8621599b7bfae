#include "http/HttpRequestNative.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestSupport.h"
#include "LoopbackServer.h"
#include "MemoryWindow.h"
#include "TinyProxy.h"
#include "http/TextHelpers.h"
#include "windowport/WindowPort.h"

namespace varnock::http {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using testing::LinesAfterHost;
using testsupport::CannedResponse;
using testsupport::LoopbackServer;
using testsupport::RecordedRequest;
using testsupport::TinyProxy;

constexpr const char* kUserAgent =
    "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)";
constexpr const char* kAccept = "Accept: text/html, application/xhtml+xml, */*";
constexpr const char* kAcceptEncoding = "Accept-Encoding: gbk, GB2312";
constexpr const char* kAcceptLanguage = "Accept-Language: zh-cn";
constexpr const char* kCacheControl = "Cache-Control: no-cache";

// Error texts, GBK.
const std::string kBadUrl = "701 \xBD\xE2\xCE\xF6URL\xB5\xD8\xD6\xB7\xCA\xA7\xB0\xDC!";
const std::string kHeadersRefused = "710 \xC9\xE8\xD6\xC3\xD0\xAD\xD2\xE9\xCD\xB7\xCA\xA7\xB0\xDC!";
const std::string kSendFailed = "711 \xB7\xA2\xCB\xCD\xC7\xEB\xC7\xF3\xCA\xA7\xB0\xDC!";
const std::string kNoResponse = "712 \xB7\xFE\xCE\xF1\xC6\xF7\xCE\xB4\xCF\xEC\xD3\xA6!";

const std::string kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
const std::string kChineseGbk = "\xD6\xD0\xCE\xC4";

std::string Page(const std::string& charset, const std::string& text, size_t padding = 0) {
    return "<html><head>" + std::string(padding, ' ') + "<meta charset=" + charset +
           "></head><body>" + text + "</body></html>";
}

// 600 Latin-1 "é " pairs before the tag: 1200 characters, as "é" takes no blank as its second
// byte, so the tag lies past the first 1024.
std::string LatinPage() {
    std::string padding;
    for (int i = 0; i < 600; ++i) {
        padding += "\xE9 ";
    }
    return "<html><head>" + padding + "<meta charset=utf-8></head><body>" + kChineseUtf8 +
           "</body></html>";
}

class HttpRequestNativeTest : public ::testing::Test {
protected:
    LoopbackServer m_server{[](const RecordedRequest& request) {
        const std::string& line = request.requestLine;
        if (line.starts_with("GET /moved ")) {
            return Answer("", {"Location: /next"}, "HTTP/1.1 302 Found");
        }
        if (line.starts_with("GET /to-other-host ")) {
            const std::string port = request.Header("Host").substr(10);
            return Answer("", {"Location: http://localhost:" + port + "/landed"},
                          "HTTP/1.1 302 Found");
        }
        if (line.starts_with("GET /to-same-origin ")) {
            return Answer("", {"Location: /landed"}, "HTTP/1.1 302 Found");
        }
        if (line.starts_with("GET /to-address-with-credentials ")) {
            const std::string port = request.Header("Host").substr(10);
            return Answer("", {"Location: http://x:y@127.0.0.1:" + port + "/landed"},
                          "HTTP/1.1 302 Found");
        }
        if (line.starts_with("GET /cookies ")) {
            return Answer(
                "", {"Set-Cookie: b=3; Path=/", "Set-Cookie:  ; Path=/", "Set-Cookie: c=deleted",
                     "Set-Cookie: e=5\rInjected: 1; Path=/", "Set-Cookie: a=1; Path=/"});
        }
        if (line.starts_with("GET /utf8 ")) {
            return Answer(Page("utf-8", kChineseUtf8));
        }
        if (line.starts_with("GET /gbk ")) {
            return Answer(Page("gbk", kChineseGbk));
        }
        if (line.starts_with("GET /late ")) {
            return Answer(Page("utf-8", kChineseUtf8, 1100));
        }
        if (line.starts_with("GET /latin ")) {
            return Answer(LatinPage());
        }
        if (line.starts_with("GET /zero ")) {
            return Answer(std::string("ab\0cd", 5));
        }
        if (line.starts_with("GET /chunked ")) {
            CannedResponse response;
            response.raw =
                "HTTP/1.1 100 Continue\r\n\r\n"
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
                "2\r\nok\r\n0\r\nX-Trailer: t\r\n\r\n";
            return response;
        }
        if (line.starts_with("GET /interim-only ")) {
            CannedResponse response;
            response.raw = "HTTP/1.1 100 Continue\r\n\r\n";
            response.closeAfter = true;
            return response;
        }
        if (line.starts_with("GET /cut ")) {
            CannedResponse response = Answer("0123456789");
            response.announcedLength = 100;
            return response;
        }
        if (line.starts_with("GET /stall ")) {
            // Keeps the connection open after a part of the body.
            CannedResponse response;
            response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
            return response;
        }
        if (line.starts_with("GET /head-cut ")) {
            CannedResponse response;
            response.raw = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Le";
            response.closeAfter = true;
            return response;
        }
        return Answer("ok");
    }};

    std::string Url(const std::string& path = "/") const { return m_server.BaseUrl() + path; }
};

TEST_F(HttpRequestNativeTest, EmptyHeadersGetTheFiveDefaultsSixForPost) {
    NativeRequest get;
    get.url = Url();
    EXPECT_EQ(HttpRequestNative(get), "ok");
    EXPECT_EQ(get.statusText, "200 OK");
    EXPECT_THAT(LinesAfterHost(m_server.LastRequest()),
                ElementsAre(kUserAgent, kAccept, kAcceptEncoding, kAcceptLanguage, kCacheControl));

    NativeRequest post;
    post.url = Url();
    post.method = 1;
    post.postText = "q=\xD6\xD0";
    HttpRequestNative(post);
    const RecordedRequest wire = m_server.LastRequest();
    EXPECT_EQ(wire.requestLine, "POST / HTTP/1.1");
    EXPECT_EQ(wire.body, "q=\xD6\xD0");  // GBK bytes as they are
    EXPECT_THAT(LinesAfterHost(wire),
                ElementsAre(kUserAgent, kAccept, kAcceptEncoding, kAcceptLanguage,
                            "Content-Type: application/x-www-form-urlencoded", kCacheControl,
                            "Content-Length: 4"));
}

TEST_F(HttpRequestNativeTest, ApiCallerHeadersLoseOnlyTheKeepAliveLine) {
    NativeRequest request;
    request.url = Url("/x/player/list?bvid=1");
    request.headers =
        "Connection: keep-alive\r\nAccept: application/json\r\nUser-Agent: Test/1.0\r\n"
        "Accept-Language: zh-CN";
    HttpRequestNative(request);
    const RecordedRequest wire = m_server.LastRequest();
    EXPECT_EQ(wire.requestLine, "GET /x/player/list?bvid=1 HTTP/1.1");
    EXPECT_THAT(LinesAfterHost(wire),
                ElementsAre("Accept: application/json", "User-Agent: Test/1.0",
                            "Accept-Language: zh-CN", kAcceptEncoding, kCacheControl));
    EXPECT_EQ(request.headers,
              "Connection: keep-alive\r\nAccept: application/json\r\nUser-Agent: Test/1.0\r\n"
              "Accept-Language: zh-CN");
}

struct BlockCase {
    const char* name;
    std::string headers;
    std::string cookies;
    bool completeHeaders;
    bool normalizeHeaderCase;
    std::vector<std::string> wire;
};

TEST_F(HttpRequestNativeTest, HeaderBlockRules) {
    const std::vector<BlockCase> cases = {
        {"keep-alive in the middle goes",
         "Accept: a\r\nConnection: keep-alive\r\nX-B: b",
         "",
         false,
         true,
         {"Accept: a", "X-B: b"}},
        {"keep-alive as the last line stays",
         "Accept: a\r\nConnection: keep-alive",
         "",
         false,
         true,
         {"Accept: a", "Connection: keep-alive"}},
        {"close stays",
         "Connection: close\r\nAccept: a",
         "",
         false,
         true,
         {"Connection: close", "Accept: a"}},
        {"lower-case name unnormalised stays",
         "connection: keep-alive\r\nAccept: a",
         "",
         false,
         false,
         {"connection: keep-alive", "Accept: a"}},
        {"user agent without blank gets the default too",
         "User-Agent:Own",
         "",
         true,
         true,
         {"User-Agent:Own", kUserAgent, kAccept, kAcceptEncoding, kAcceptLanguage, kCacheControl}},
        {"cookie piece", "Accept: a", "a=1", false, true, {"Accept: a", "Cookie: a=1"}},
        {"cookie text with its name",
         "Accept: a",
         "Cookie: b=2",
         false,
         true,
         {"Accept: a", "Cookie: b=2"}},
        {"cookie line in the headers wins",
         "Accept: a\r\ncookie: own=1",
         "a=1",
         false,
         true,
         {"Accept: a", "Cookie: own=1"}},
        {"names capitalised", "x-custom-name: 1", "", false, true, {"X-Custom-Name: 1"}},
    };
    for (const BlockCase& c : cases) {
        NativeRequest request;
        request.url = Url();
        request.headers = c.headers;
        request.cookies = c.cookies;
        request.completeHeaders = c.completeHeaders;
        request.normalizeHeaderCase = c.normalizeHeaderCase;
        HttpRequestNative(request);
        EXPECT_EQ(request.statusText, "200 OK") << c.name;
        EXPECT_EQ(LinesAfterHost(m_server.LastRequest()), c.wire) << c.name;
    }
}

struct PathCase {
    std::string suffix;  // after "http://127.0.0.1:port"
    int method;
    std::string requestLine;
};

TEST_F(HttpRequestNativeTest, ObjectPathAndMethod) {
    const std::vector<PathCase> cases = {
        {"", 0, "GET / HTTP/1.1"},
        {"?x=1", 0, "GET / HTTP/1.1"},  // no path: the query is not used
        {"/a/b?x=1&y=2", 0, "GET /a/b?x=1&y=2 HTTP/1.1"},
        {"/a/../b", 0, "GET /a/../b HTTP/1.1"},
        {"/a b", 0, "GET /a%20b HTTP/1.1"},
        {"/", 8, "GET / HTTP/1.1"},
        {"/", -3, "GET / HTTP/1.1"},
        {"/", 5, "DELETE / HTTP/1.1"},
        {"/", 2, "HEAD / HTTP/1.1"},
    };
    for (const PathCase& c : cases) {
        NativeRequest request;
        request.url = m_server.BaseUrl() + c.suffix;
        request.method = c.method;
        HttpRequestNative(request);
        EXPECT_EQ(m_server.LastRequest().requestLine, c.requestLine) << c.suffix;
    }
}

TEST_F(HttpRequestNativeTest, RedirectNotFollowedGivesStatusTextAndLocation) {
    NativeRequest request;
    request.url = Url("/moved");
    request.noRedirect = true;
    EXPECT_EQ(HttpRequestNative(request), "");
    EXPECT_EQ(request.statusText, "302 Found");
    EXPECT_EQ(request.redirectLocation, "/next");
    EXPECT_EQ(request.responseHeaders,
              "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n");

    NativeRequest followed;
    followed.url = Url("/moved");
    followed.redirectLocation = "untouched";
    EXPECT_EQ(HttpRequestNative(followed), "ok");
    EXPECT_EQ(followed.statusText, "200 OK");
    EXPECT_EQ(followed.redirectLocation, "untouched");
}

struct CredentialRedirectCase {
    std::string path;
    std::string user;
    std::string authorization;  // on the request to the new address
    std::string cookie;
};

TEST_F(HttpRequestNativeTest, CredentialsAndCookiesStayWithTheFirstOrigin) {
    const std::vector<CredentialRedirectCase> cases = {
        {"/to-same-origin", "user", "Basic dXNlcjpwYXNz", "a=1"},
        {"/to-other-host", "user", "", ""},
        {"/to-address-with-credentials", "", "", "a=1"},
    };
    for (const CredentialRedirectCase& c : cases) {
        NativeRequest request;
        request.url = Url(c.path);
        request.user = c.user;
        request.password = "pass";
        request.cookies = "a=1";
        EXPECT_EQ(HttpRequestNative(request), "ok") << c.path;
        const RecordedRequest landed = m_server.LastRequest();
        EXPECT_EQ(landed.requestLine, "GET /landed HTTP/1.1") << c.path;
        EXPECT_EQ(landed.Header("Authorization"), c.authorization) << c.path;
        EXPECT_EQ(landed.Header("Cookie"), c.cookie) << c.path;
    }
}

TEST_F(HttpRequestNativeTest, ResponseCookiesReplaceOrMerge) {
    NativeRequest fresh;
    fresh.url = Url("/cookies");
    fresh.responseCookies = "x=9";
    HttpRequestNative(fresh);
    EXPECT_EQ(fresh.responseCookies, "b=3; c=deleted; a=1");

    NativeRequest merged;
    merged.url = Url("/cookies");
    merged.cookies = "a=0; d=4";
    HttpRequestNative(merged);
    EXPECT_EQ(merged.responseCookies, "b=3; a=1; d=4");
    EXPECT_EQ(merged.cookies, "b=3; a=1; d=4");
    // The merged cookies go out with the next request as one line.
    NativeRequest next;
    next.url = Url();
    next.cookies = merged.cookies;
    EXPECT_EQ(HttpRequestNative(next), "ok");
    EXPECT_EQ(next.statusText, "200 OK");
    EXPECT_EQ(m_server.LastRequest().Header("Cookie"), "b=3; a=1; d=4");

    NativeRequest unmerged;
    unmerged.url = Url("/cookies");
    unmerged.cookies = "a=0";
    unmerged.mergeCookies = false;
    HttpRequestNative(unmerged);
    EXPECT_EQ(unmerged.responseCookies, "b=3; c=deleted; a=1");
    EXPECT_EQ(unmerged.cookies, "a=0");
}

struct BodyCase {
    std::string path;
    std::string expected;
};

TEST_F(HttpRequestNativeTest, BodyTextIsDecodedFromTheDeclaredCharset) {
    const std::vector<BodyCase> cases = {
        {"/utf8", Page("utf-8", kChineseGbk)},
        {"/gbk", Page("gbk", kChineseGbk)},
        {"/late", Page("utf-8", kChineseUtf8, 1100)},  // the tag is past 1024 characters
        {"/latin", LatinPage()},
        {"/zero", "ab"},
    };
    for (const BodyCase& c : cases) {
        NativeRequest request;
        request.url = Url(c.path);
        EXPECT_EQ(HttpRequestNative(request), c.expected) << c.path;
    }
    NativeRequest zero;
    zero.url = Url("/zero");
    HttpRequestNative(zero);
    EXPECT_EQ(zero.responseBody, std::string("ab\0cd", 5));
}

struct BrokenAnswerCase {
    std::string path;
    std::string statusText;
    std::string result;
    std::string responseBody;  // "kept" when the outputs stay as they were
    std::string responseHeaders;
};

TEST_F(HttpRequestNativeTest, AnswersThatBreakOffAreFailures) {
    const std::string kReadFailed = "713 \xB6\xC1\xC8\xA1\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC!";
    const std::vector<BrokenAnswerCase> cases = {
        // The headers came: what arrived of the body is kept, the failure stays the text.
        {"/cut", kReadFailed, "0123456789", "0123456789",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"},
        {"/stall", kReadFailed, "0123456789", "0123456789",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"},
        {"/head-cut", kNoResponse, "", "kept", "kept"},
        {"/interim-only", kNoResponse, "", "kept", "kept"},
    };
    for (const BrokenAnswerCase& c : cases) {
        NativeRequest request;
        request.url = Url(c.path);
        request.timeoutSeconds = 1;
        request.responseBody = "kept";
        request.responseHeaders = "kept";
        EXPECT_EQ(HttpRequestNative(request), c.result) << c.path;
        EXPECT_EQ(request.statusText, c.statusText) << c.path;
        EXPECT_EQ(request.responseBody, c.responseBody) << c.path;
        EXPECT_EQ(request.responseHeaders, c.responseHeaders) << c.path;
    }
}

TEST_F(HttpRequestNativeTest, InterimAnswersAndTrailersAreNotTheResponseHeaders) {
    NativeRequest request;
    request.url = Url("/chunked");
    EXPECT_EQ(HttpRequestNative(request), "ok");
    EXPECT_EQ(request.responseHeaders,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n");
    EXPECT_EQ(request.statusText, "200 OK");
}

TEST_F(HttpRequestNativeTest, PumpsOncePerHeaderLineInTheDetectionAndOnTheWayOut) {
    testsupport::MemoryWindow window;
    windowport::InstallWindow(&window);
    NativeRequest request;
    request.url = Url("/utf8");
    HttpRequestNative(request);
    windowport::InstallWindow(nullptr);
    // Status line and Content-Length, the detection, the exit.
    EXPECT_EQ(SplitText(request.responseHeaders, "\r\n").size(), 2u);
    EXPECT_EQ(window.PumpCount(), 4);
}

struct FailureCase {
    const char* name;
    std::string url;
    std::string headers;
    std::string statusText;
    std::string cookies = "";
};

TEST_F(HttpRequestNativeTest, FailedStagesLeaveTheOtherOutputsAlone) {
    std::string refusedUrl;
    {
        LoopbackServer gone{[](const RecordedRequest&) { return CannedResponse(); }};
        refusedUrl = gone.BaseUrl() + "/";
    }
    const std::string port = std::to_string(m_server.Port());
    const std::vector<FailureCase> cases = {
        {"no address", "not an address", "", kBadUrl},
        {"no host", "http:///path", "", kBadUrl},
        {"bad port", "http://127.0.0.1:99999/", "", kBadUrl},
        {"file scheme", "file:///etc/hostname", "", kBadUrl},
        {"ftp scheme", "ftp://127.0.0.1:" + port + "/", "", kBadUrl},
        {"refused", refusedUrl, "", kSendFailed},
        {"line without a colon", Url(), "X-A: 1\r\nno colon", kHeadersRefused},
        {"stray line feed", Url(), "X-A: 1\nX-B: 2", kHeadersRefused},
        {"line break in the cookies", Url(), "", kHeadersRefused, "a=1\r\nX-Injected: 1"},
        {"cookie text of two lines", Url(), "", kHeadersRefused, "Cookie: a=1\r\nCookie: b=2"},
    };
    for (const FailureCase& c : cases) {
        NativeRequest request;
        request.url = c.url;
        request.headers = c.headers;
        request.cookies = c.cookies;
        request.normalizeHeaderCase = false;
        request.responseHeaders = "kept";
        request.responseBody = "kept";
        request.responseCookies = "kept";
        EXPECT_EQ(HttpRequestNative(request), "") << c.name;
        EXPECT_EQ(request.statusText, c.statusText) << c.name;
        EXPECT_EQ(request.responseHeaders, "kept") << c.name;
        EXPECT_EQ(request.responseBody, "kept") << c.name;
        EXPECT_EQ(request.responseCookies, "kept") << c.name;
    }
}

TEST_F(HttpRequestNativeTest, ServerThatNeverAnswersEndsAfterTheTimeout) {
    LoopbackServer silent{[](const RecordedRequest&) {
        CannedResponse response;
        response.neverAnswer = true;
        return response;
    }};
    NativeRequest request;
    request.url = silent.BaseUrl() + "/";
    request.timeoutSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpRequestNative(request), "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    // The default time-out would take 30 s; the rest is room for a busy machine.
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_EQ(request.statusText, kNoResponse);
}

// A request that is waiting for its answer ends when told to, not at its time-out.
TEST_F(HttpRequestNativeTest, AnAbortEndsARequestInFlight) {
    LoopbackServer silent{[](const RecordedRequest&) {
        CannedResponse response;
        response.neverAnswer = true;
        return response;
    }};
    std::atomic<bool> abort{false};
    std::thread aborter([&] {
        // Once the request has reached the server.
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (silent.Requests().empty() && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        abort = true;
    });
    NativeRequest request;
    request.url = silent.BaseUrl() + "/";
    request.abort = &abort;
    // A request the abort misses runs to this; the bound below leaves a busy machine a minute.
    request.timeoutSeconds = 90;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpRequestNative(request), "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    aborter.join();
    EXPECT_EQ(silent.Requests().size(), 1u);
    EXPECT_LT(elapsed, std::chrono::seconds(60));
    EXPECT_NE(request.statusText, "200 OK");
}

TEST_F(HttpRequestNativeTest, ServerCredentialsNeedBothParts) {
    NativeRequest both;
    both.url = Url();
    both.user = "user";
    both.password = "pass";
    HttpRequestNative(both);
    EXPECT_EQ(m_server.LastRequest().Header("Authorization"), "Basic dXNlcjpwYXNz");

    NativeRequest userOnly;
    userOnly.url = Url();
    userOnly.user = "user";
    HttpRequestNative(userOnly);
    EXPECT_FALSE(m_server.LastRequest().HasHeader("Authorization"));

    NativeRequest inTheAddress;
    inTheAddress.url = "http://user:pass@127.0.0.1:" + std::to_string(m_server.Port()) + "/";
    EXPECT_EQ(HttpRequestNative(inTheAddress), "ok");
    EXPECT_FALSE(m_server.LastRequest().HasHeader("Authorization"));
}

TEST_F(HttpRequestNativeTest, WhatReachesAProxy) {
    // The loopback server stands in for the proxy and sees the proxy's side of the wire.
    NativeRequest request;
    request.url = "http://origin.test/p?q=1";
    request.proxy = "127.0.0.1:" + std::to_string(m_server.Port());
    request.proxyUser = "user";
    request.proxyPassword = "pass";
    request.completeHeaders = false;
    request.headers = "X-Line: 1";
    EXPECT_EQ(HttpRequestNative(request), "ok");
    const RecordedRequest wire = m_server.LastRequest();
    EXPECT_EQ(wire.requestLine, "GET http://origin.test/p?q=1 HTTP/1.1");
    EXPECT_THAT(
        wire.headerLines,
        ElementsAre("Host: origin.test", "Proxy-Authorization: Basic dXNlcjpwYXNz", "X-Line: 1"));
}

TEST_F(HttpRequestNativeTest, ThroughTinyproxyWithAndWithoutCredentials) {
    TinyProxy open;
    ASSERT_TRUE(open.IsRunning());
    NativeRequest direct;
    direct.url = Url("/via");
    direct.proxy = open.Address();
    EXPECT_EQ(HttpRequestNative(direct), "ok");
    EXPECT_EQ(direct.statusText, "200 OK");

    TinyProxy guarded("user", "pass");
    ASSERT_TRUE(guarded.IsRunning());
    NativeRequest withCredentials;
    withCredentials.url = Url("/via");
    withCredentials.proxy = guarded.Address();
    withCredentials.proxyUser = "user";
    withCredentials.proxyPassword = "pass";
    EXPECT_EQ(HttpRequestNative(withCredentials), "ok");
    EXPECT_FALSE(m_server.LastRequest().HasHeader("Proxy-Authorization"));

    NativeRequest passwordMissing;
    passwordMissing.url = Url("/via");
    passwordMissing.proxy = guarded.Address();
    passwordMissing.proxyUser = "user";
    HttpRequestNative(passwordMissing);
    EXPECT_THAT(passwordMissing.statusText, ::testing::StartsWith("407 "));
    EXPECT_THAT(passwordMissing.responseHeaders, ::testing::StartsWith("HTTP/1."));
}

}  // namespace
}  // namespace varnock::http

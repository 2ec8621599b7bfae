#include "http/HttpRequestScripted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "HttpTestSupport.h"
#include "LoopbackServer.h"
#include "TinyProxy.h"

namespace varnock::http {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::LinesAfterHost;
using testsupport::CannedResponse;
using testsupport::LoopbackServer;
using testsupport::RecordedRequest;
using testsupport::TinyProxy;

constexpr const char* kUserAgent = "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

class HttpRequestScriptedTest : public ::testing::Test {
protected:
    LoopbackServer m_server{[](const RecordedRequest& request) {
        if (request.requestLine.starts_with("GET /cookies ")) {
            return Answer("", {"Set-Cookie: a=1; Path=/", "Set-Cookie: b=2"});
        }
        if (request.requestLine.starts_with("GET /empty ")) {
            return Answer("", {}, "HTTP/1.1 204 No Content");
        }
        if (request.requestLine.starts_with("GET /moved ")) {
            return Answer("moved", {"Location: /final"}, "HTTP/1.1 302 Found");
        }
        if (request.requestLine.starts_with("GET /to-file ")) {
            return Answer("", {"Location: file:///etc/hostname"}, "HTTP/1.1 302 Found");
        }
        if (request.requestLine.starts_with("GET /final ")) {
            return Answer("final");
        }
        if (request.requestLine.starts_with("GET /head-cut ")) {
            CannedResponse response;
            response.raw = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Le";
            response.closeAfter = true;
            return response;
        }
        // "/redirect-303" and the like, for any method.
        if (const size_t at = request.requestLine.find(" /redirect-"); at != std::string::npos) {
            const std::string code = request.requestLine.substr(at + 11, 3);
            return Answer("moved", {"Location: /landed"}, "HTTP/1.1 " + code + " Moved");
        }
        return Answer("ok");
    }};

    std::string Url(const std::string& path = "/") const { return m_server.BaseUrl() + path; }
};

TEST_F(HttpRequestScriptedTest, EmptyHeadersAreCompletedWithTheBrowserSet) {
    ScriptedRequest request;
    request.url = Url("/page?x=1");
    EXPECT_EQ(HttpRequestScripted(request), "ok");
    EXPECT_EQ(request.statusCode, 200);
    const RecordedRequest wire = m_server.LastRequest();
    EXPECT_EQ(wire.requestLine, "GET /page?x=1 HTTP/1.1");
    EXPECT_THAT(wire.HeaderNames().front(), "Host");
    EXPECT_THAT(LinesAfterHost(wire), ElementsAre("Accept: */*", "Referer: " + request.url,
                                                  "Accept-Language: zh-cn", kUserAgent));
    EXPECT_EQ(request.headers, "Accept: */*\r\nReferer: " + request.url +
                                   "\r\nAccept-Language: zh-cn\r\n" + kUserAgent);
}

struct AddressCase {
    const char* name;
    std::string url;          // "{base}" stands for "http://127.0.0.1:port"
    std::string requestLine;  // what the server saw
    std::string referer;      // "{base}" as above
};

TEST_F(HttpRequestScriptedTest, RefererIsTheAddressAsTheRequestLineHasIt) {
    const std::string base = m_server.BaseUrl();
    auto expand = [&base](std::string text) {
        if (const size_t at = text.find("{base}"); at != std::string::npos) {
            text.replace(at, 6, base);
        }
        return text;
    };
    const std::string authority = base.substr(7);
    const std::vector<AddressCase> cases = {
        {"plain", "{base}/a?x=1", "GET /a?x=1 HTTP/1.1", "{base}/a?x=1"},
        {"blanks", "{base}/a b?q=c d", "GET /a%20b?q=c%20d HTTP/1.1", "{base}/a%20b?q=c%20d"},
        {"GBK bytes", "{base}/\xD6\xD0", "GET /%E4%B8%AD HTTP/1.1", "{base}/%E4%B8%AD"},
        {"fragment", "{base}/a?x=1#part", "GET /a?x=1 HTTP/1.1", "{base}/a?x=1"},
        {"credentials", "http://user:pass@" + authority + "/a", "GET /a HTTP/1.1", "{base}/a"},
        {"line break", "{base}/a\r\nX-Injected: 1", "GET /a%0D%0AX-Injected:%201 HTTP/1.1",
         "{base}/a%0D%0AX-Injected:%201"},
    };
    for (const AddressCase& c : cases) {
        ScriptedRequest request;
        request.url = expand(c.url);
        EXPECT_EQ(HttpRequestScripted(request), "ok") << c.name;
        const RecordedRequest wire = m_server.LastRequest();
        EXPECT_EQ(wire.requestLine, c.requestLine) << c.name;
        EXPECT_EQ(wire.Header("Referer"), expand(c.referer)) << c.name;
        EXPECT_FALSE(wire.HasHeader("X-Injected")) << c.name;
        EXPECT_FALSE(wire.HasHeader("Authorization")) << c.name;
        EXPECT_EQ(wire.headerLines.size(), 5u) << c.name;  // Host and the four defaults
    }
}

TEST_F(HttpRequestScriptedTest, CallerHeadersComeFirstCapitalisedWithoutKeepAlive) {
    ScriptedRequest request;
    request.url = Url();
    request.headers = "accept: application/json\r\nConnection: keep-alive\r\nuser-agent: Test/1.0";
    HttpRequestScripted(request);
    EXPECT_THAT(LinesAfterHost(m_server.LastRequest()),
                ElementsAre("Accept: application/json", "User-Agent: Test/1.0",
                            "Referer: " + request.url, "Accept-Language: zh-cn"));
}

TEST_F(HttpRequestScriptedTest, FragmentsCountAnywhereAndOtherConnectionValuesAreSent) {
    ScriptedRequest request;
    request.url = Url();
    // "X-Accept:" holds the "Accept:" fragment, so no Accept default is added.
    request.headers = "X-Accept: 1\r\nConnection: close";
    HttpRequestScripted(request);
    EXPECT_THAT(LinesAfterHost(m_server.LastRequest()),
                ElementsAre("X-Accept: 1", "Connection: close", "Referer: " + request.url,
                            "Accept-Language: zh-cn", kUserAgent));
}

TEST_F(HttpRequestScriptedTest, OneHeaderWithoutLineBreakIsSentAsItIs) {
    ScriptedRequest request;
    request.url = Url();
    request.headers = "x-one:  1";
    request.completeHeaders = false;
    request.normalizeHeaderCase = false;
    HttpRequestScripted(request);
    // Nothing of libcurl's own (Accept) is added either.
    EXPECT_THAT(LinesAfterHost(m_server.LastRequest()), ElementsAre("x-one: 1"));
    EXPECT_EQ(request.headers, "x-one:  1");
}

TEST_F(HttpRequestScriptedTest, HeaderLinesThatWouldSplitOnTheWireAreRefused) {
    ScriptedRequest request;
    request.url = Url();
    request.completeHeaders = false;
    request.headers = "X-A: 1\nX-Injected: 2\r\nX-B: 3\r\nno colon";
    HttpRequestScripted(request);
    EXPECT_THAT(LinesAfterHost(m_server.LastRequest()), ElementsAre("X-B: 3"));
}

struct MethodCase {
    int method;
    std::string requestLine;
    std::string postText;
    std::string postBytes;
    std::string headers;
    std::string body;         // what reached the server
    std::string contentType;  // the Content-Type that reached the server
};

TEST_F(HttpRequestScriptedTest, MethodsBodiesAndContentType) {
    const std::vector<MethodCase> cases = {
        {-1, "GET / HTTP/1.1", "", "", "", "", ""},
        {9, "GET / HTTP/1.1", "", "", "", "", ""},
        {1, "POST / HTTP/1.1", "a=1", "", "", "a=1", "application/x-www-form-urlencoded"},
        {1, "POST / HTTP/1.1", "a=1", "raw", "content-type: text/plain", "raw", "text/plain"},
        {1, "POST / HTTP/1.1", "", "", "", "", "application/x-www-form-urlencoded"},
        {2, "HEAD / HTTP/1.1", "", "", "", "", ""},
        {3, "PUT / HTTP/1.1", "x", "", "", "x", ""},
        {4, "OPTIONS / HTTP/1.1", "", "", "", "", ""},
        {5, "DELETE / HTTP/1.1", "", "", "", "", ""},
        {6, "TRACE / HTTP/1.1", "", "", "", "", ""},
    };
    for (const MethodCase& c : cases) {
        ScriptedRequest request;
        request.url = Url();
        request.method = c.method;
        request.postText = c.postText;
        request.postBytes = c.postBytes;
        request.headers = c.headers;
        HttpRequestScripted(request);
        const RecordedRequest wire = m_server.LastRequest();
        EXPECT_EQ(wire.requestLine, c.requestLine) << c.method;
        EXPECT_EQ(wire.body, c.body) << c.method;
        EXPECT_EQ(wire.Header("Content-Type"), c.contentType) << c.method;
        EXPECT_FALSE(wire.HasHeader("Expect")) << c.method;
        EXPECT_EQ(request.statusCode, 200) << c.method;
    }
}

TEST_F(HttpRequestScriptedTest, LargePostBodyGoesWithoutExpectContinue) {
    ScriptedRequest request;
    request.url = Url();
    request.method = 1;
    request.postBytes = std::string(5000, 'b');
    HttpRequestScripted(request);
    const RecordedRequest wire = m_server.LastRequest();
    EXPECT_EQ(wire.body.size(), 5000u);
    EXPECT_FALSE(wire.HasHeader("Expect"));
    EXPECT_EQ(wire.Header("Content-Length"), "5000");
}

TEST_F(HttpRequestScriptedTest, CookiePrefixIsRemovedAndMergedWithTheResponse) {
    {
        ScriptedRequest request;
        request.url = Url();
        request.cookies = "Cookie: a=1";
        HttpRequestScripted(request);
        const RecordedRequest wire = m_server.LastRequest();
        // The removal leaves the blank: Cookie comes first, its value with a leading blank.
        EXPECT_EQ(wire.headerLines.at(1), "Cookie:  a=1");
        EXPECT_EQ(request.cookies, "a=1");
        EXPECT_EQ(request.responseCookies, "a=1");
    }
    {
        ScriptedRequest request;
        request.url = Url();
        request.cookies = "Cookie: a=1";
        request.mergeCookies = false;
        HttpRequestScripted(request);
        EXPECT_EQ(request.cookies, " a=1");
        EXPECT_EQ(request.responseCookies, "");
    }
    {
        ScriptedRequest request;
        request.url = Url("/cookies");
        request.cookies = "b=9; c=3";
        HttpRequestScripted(request);
        EXPECT_EQ(request.responseCookies, "a=1; b=2; c=3");
        EXPECT_EQ(request.cookies, "a=1; b=2; c=3");
    }
}

TEST_F(HttpRequestScriptedTest, ResponseCookiesAndHeadersWithoutMerging) {
    ScriptedRequest request;
    request.url = Url("/cookies");
    HttpRequestScripted(request);
    EXPECT_EQ(request.responseCookies, "a=1; b=2");
    EXPECT_FALSE(request.cookies.has_value());
    EXPECT_EQ(request.responseHeaders,
              "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n");
    EXPECT_FALSE(m_server.LastRequest().HasHeader("Cookie"));
}

TEST_F(HttpRequestScriptedTest, NoBodyStillGivesTheStatus) {
    ScriptedRequest request;
    request.url = Url("/empty");
    EXPECT_EQ(HttpRequestScripted(request), "");
    EXPECT_EQ(request.statusCode, 204);
}

TEST_F(HttpRequestScriptedTest, RedirectsAreFollowedUnlessSwitchedOff) {
    ScriptedRequest followed;
    followed.url = Url("/moved");
    EXPECT_EQ(HttpRequestScripted(followed), "final");
    EXPECT_EQ(followed.statusCode, 200);

    ScriptedRequest stopped;
    stopped.url = Url("/moved");
    stopped.noRedirect = true;
    EXPECT_EQ(HttpRequestScripted(stopped), "moved");
    EXPECT_EQ(stopped.statusCode, 302);
    EXPECT_THAT(stopped.responseHeaders, ::testing::HasSubstr("Location: /final\r\n"));
}

struct RedirectCase {
    int method;
    int code;
    std::string landedLine;  // the request line that reached the new address
    std::string body;
    std::string contentType;
};

TEST_F(HttpRequestScriptedTest, RedirectsChangeTheMethodAsBrowsersDo) {
    const std::vector<RedirectCase> cases = {
        {1, 301, "GET /landed HTTP/1.1", "", ""},
        {1, 302, "GET /landed HTTP/1.1", "", ""},
        {1, 303, "GET /landed HTTP/1.1", "", ""},
        {1, 307, "POST /landed HTTP/1.1", "a=1", "application/x-www-form-urlencoded"},
        {1, 308, "POST /landed HTTP/1.1", "a=1", "application/x-www-form-urlencoded"},
        {3, 301, "PUT /landed HTTP/1.1", "a=1", "text/plain"},
        {3, 302, "PUT /landed HTTP/1.1", "a=1", "text/plain"},
        {3, 303, "GET /landed HTTP/1.1", "", ""},
        {5, 302, "DELETE /landed HTTP/1.1", "", ""},
        {5, 303, "GET /landed HTTP/1.1", "", ""},
        {2, 303, "HEAD /landed HTTP/1.1", "", ""},
        {4, 303, "GET /landed HTTP/1.1", "", ""},
    };
    for (const RedirectCase& c : cases) {
        ScriptedRequest request;
        request.url = Url("/redirect-" + std::to_string(c.code));
        request.method = c.method;
        request.postText = c.method == 2 || c.method == 5 || c.method == 4 ? "" : "a=1";
        if (c.method == 3) {
            request.headers = "Content-Type: text/plain";
        }
        HttpRequestScripted(request);
        const std::string name = std::to_string(c.method) + " after " + std::to_string(c.code);
        EXPECT_EQ(request.statusCode, 200) << name;
        const RecordedRequest wire = m_server.LastRequest();
        EXPECT_EQ(wire.requestLine, c.landedLine) << name;
        EXPECT_EQ(wire.body, c.body) << name;
        EXPECT_EQ(wire.Header("Content-Type"), c.contentType) << name;
        if (c.body.empty()) {
            EXPECT_FALSE(wire.HasHeader("Content-Length")) << name;
        }
    }
}

TEST_F(HttpRequestScriptedTest, NothingOfOneCallReachesTheNext) {
    ScriptedRequest first;
    first.url = Url("/cookies");
    first.cookies = "s=1";
    first.headers = "X-First: 1";
    first.proxy = "";
    HttpRequestScripted(first);
    ScriptedRequest second;
    second.url = Url();
    second.completeHeaders = false;
    HttpRequestScripted(second);
    const RecordedRequest wire = m_server.LastRequest();
    EXPECT_THAT(LinesAfterHost(wire), ::testing::IsEmpty());
    // ... while the connection itself was kept.
    EXPECT_EQ(m_server.ConnectionCount(), 1);
}

TEST_F(HttpRequestScriptedTest, OwnSessionServesTheRequest) {
    auto session = std::make_shared<CurlSession>();
    ASSERT_TRUE(session->IsValid());
    ScriptedRequest request;
    request.url = Url();
    request.requestObject = session;
    EXPECT_EQ(HttpRequestScripted(request), "ok");
    EXPECT_EQ(session.use_count(), 2);  // the request still holds a reference of its own
}

struct FailureCase {
    const char* name;
    std::string url;
    TransportFailure failure;
};

TEST_F(HttpRequestScriptedTest, FailedExchangeClearsTheOutputs) {
    std::string refusedUrl;
    {
        LoopbackServer gone{[](const RecordedRequest&) { return CannedResponse(); }};
        refusedUrl = gone.BaseUrl() + "/";
    }
    const std::vector<FailureCase> cases = {
        {"refused", refusedUrl, TransportFailure::Refused},
        {"other scheme", "file:///etc/hostname", TransportFailure::Other},
        {"ftp", "ftp://127.0.0.1:" + std::to_string(m_server.Port()) + "/",
         TransportFailure::Other},
        {"redirect to a file", Url("/to-file"), TransportFailure::Other},
        {"no scheme", "127.0.0.1:" + std::to_string(m_server.Port()) + "/",
         TransportFailure::Other},
        {"header block broken off", Url("/head-cut"), TransportFailure::Other},
    };
    for (const FailureCase& c : cases) {
        ScriptedRequest request;
        request.url = c.url;
        request.responseHeaders = "old";
        request.statusCode = 7;
        request.cookies = "a=1";
        EXPECT_EQ(HttpRequestScripted(request), "") << c.name;
        EXPECT_EQ(request.statusCode, 0) << c.name;
        EXPECT_EQ(request.responseHeaders, "") << c.name;
        EXPECT_EQ(request.responseCookies, "a=1") << c.name;  // the merge of a=1 with nothing
        EXPECT_EQ(request.failure, c.failure) << c.name;
    }

    // An answer slower than the request's time-out.
    LoopbackServer slow{[](const RecordedRequest&) {
        CannedResponse response;
        response.neverAnswer = true;
        return response;
    }};
    ScriptedRequest request;
    request.url = slow.BaseUrl() + "/";
    request.timeoutSeconds = 1;
    EXPECT_EQ(HttpRequestScripted(request), "");
    EXPECT_EQ(request.failure, TransportFailure::TimedOut);
    request.url = Url("/");
    request.timeoutSeconds = 0;
    HttpRequestScripted(request);
    EXPECT_EQ(request.failure, TransportFailure::None);
}

TEST_F(HttpRequestScriptedTest, WhatReachesAProxyComesInTheOrderOfTheSteps) {
    // The loopback server stands in for the proxy and sees the proxy's side of the wire.
    ScriptedRequest request;
    request.url = "http://origin.test/x";
    request.proxy = "127.0.0.1:" + std::to_string(m_server.Port());
    request.proxyUser = "user";
    request.proxyPassword = "pass";
    request.cookies = "c=1";
    request.headers = "X-Line: 1";
    EXPECT_EQ(HttpRequestScripted(request), "ok");
    const RecordedRequest wire = m_server.LastRequest();
    EXPECT_EQ(wire.requestLine, "GET http://origin.test/x HTTP/1.1");
    EXPECT_THAT(wire.headerLines,
                ElementsAre("Host: origin.test", "Proxy-Authorization: Basic dXNlcjpwYXNz",
                            "Cookie: c=1", "X-Line: 1", "Accept: */*",
                            "Referer: http://origin.test/x", "Accept-Language: zh-cn", kUserAgent));
}

struct CredentialCase {
    const char* name;
    std::string proxyUser;
    int credentialsFor;
    std::string proxyAuthorization;
    std::string authorization;
};

TEST_F(HttpRequestScriptedTest, CredentialsGoWhereCredentialsForSays) {
    const std::vector<CredentialCase> cases = {
        {"for the proxy", "user", 1, "Basic dXNlcjpwYXNz", ""},
        {"for the server", "user", 0, "", "Basic dXNlcjpwYXNz"},
        {"no user", "", 1, "", ""},
        {"neither", "user", 2, "", ""},
    };
    for (const CredentialCase& c : cases) {
        ScriptedRequest request;
        request.url = "http://origin.test/x";
        request.proxy = "127.0.0.1:" + std::to_string(m_server.Port());
        request.proxyUser = c.proxyUser;
        request.proxyPassword = "pass";
        request.credentialsFor = c.credentialsFor;
        HttpRequestScripted(request);
        const RecordedRequest wire = m_server.LastRequest();
        EXPECT_EQ(wire.Header("Proxy-Authorization"), c.proxyAuthorization) << c.name;
        EXPECT_EQ(wire.Header("Authorization"), c.authorization) << c.name;
        EXPECT_FALSE(wire.HasHeader("Proxy-Connection")) << c.name;
    }
}

TEST_F(HttpRequestScriptedTest, ServerThatNeverAnswersEndsAfterTheTimeout) {
    LoopbackServer silent{[](const RecordedRequest&) {
        CannedResponse response;
        response.neverAnswer = true;
        return response;
    }};
    ScriptedRequest request;
    request.url = silent.BaseUrl() + "/";
    request.timeoutSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpRequestScripted(request), "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    // The default time-out would take 15 s; the rest is room for a busy machine.
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_EQ(request.statusCode, 0);
    EXPECT_EQ(silent.Requests().size(), 1u);
}

TEST_F(HttpRequestScriptedTest, PlainProxyForwardsTheRequest) {
    TinyProxy proxy;
    ASSERT_TRUE(proxy.IsRunning());
    ScriptedRequest request;
    request.url = Url("/via");
    request.proxy = proxy.Address();
    request.proxyUser = "";  // no user: no credentials, no Proxy-Authorization
    EXPECT_EQ(HttpRequestScripted(request), "ok");
    EXPECT_EQ(request.statusCode, 200);
    EXPECT_EQ(m_server.LastRequest().requestLine, "GET /via HTTP/1.1");

    ScriptedRequest forServer;
    forServer.url = Url("/via");
    forServer.proxy = proxy.Address();
    forServer.proxyUser = "user";
    forServer.proxyPassword = "pass";
    forServer.credentialsFor = 0;
    EXPECT_EQ(HttpRequestScripted(forServer), "ok");
    EXPECT_EQ(m_server.LastRequest().Header("Authorization"), "Basic dXNlcjpwYXNz");
}

TEST_F(HttpRequestScriptedTest, ProxyCredentialsGoToTheProxyOnly) {
    TinyProxy proxy("user", "pass");
    ASSERT_TRUE(proxy.IsRunning());
    ScriptedRequest withCredentials;
    withCredentials.url = Url("/via");
    withCredentials.proxy = proxy.Address();
    withCredentials.proxyUser = "user";
    withCredentials.proxyPassword = "pass";
    EXPECT_EQ(HttpRequestScripted(withCredentials), "ok");
    EXPECT_EQ(withCredentials.statusCode, 200);
    EXPECT_FALSE(m_server.LastRequest().HasHeader("Proxy-Authorization"));

    ScriptedRequest without;
    without.url = Url("/via");
    without.proxy = proxy.Address();
    HttpRequestScripted(without);
    EXPECT_EQ(without.statusCode, 407);

    // Credentials meant for the server: the proxy still asks for its own.
    ScriptedRequest forServer;
    forServer.url = Url("/via");
    forServer.proxy = proxy.Address();
    forServer.proxyUser = "user";
    forServer.proxyPassword = "pass";
    forServer.credentialsFor = 0;
    HttpRequestScripted(forServer);
    EXPECT_EQ(forServer.statusCode, 407);
}

}  // namespace
}  // namespace varnock::http

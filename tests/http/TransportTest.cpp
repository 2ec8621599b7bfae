// What both request layers share below the wire rules: certificate checks, the kept connections
// and tunnels through a proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestSupport.h"
#include "LoopbackServer.h"
#include "TestCertificates.h"
#include "TinyProxy.h"
#include "http/CurlExchange.h"
#include "http/CurlSession.h"
#include "http/HttpRequestNative.h"
#include "http/HttpRequestScripted.h"

namespace varnock::http {
namespace {

using testing::Answer;
using testing::ScopedTransportSettings;
using testsupport::LoopbackServer;
using testsupport::RecordedRequest;
using testsupport::TestCertificates;
using testsupport::TinyProxy;

const std::string kSendFailed = "711 \xB7\xA2\xCB\xCD\xC7\xEB\xC7\xF3\xCA\xA7\xB0\xDC!";

class TransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_certificates = std::make_unique<TestCertificates>(); }
    static void TearDownTestSuite() { s_certificates.reset(); }

    void SetUp() override {
        ASSERT_TRUE(s_certificates->IsValid());
        m_server = std::make_unique<LoopbackServer>(
            [](const RecordedRequest&) { return Answer("secret"); },
            s_certificates->ServerCertFile(), s_certificates->ServerKeyFile());
        ASSERT_TRUE(m_server->IsRunning());
    }

    static TransportSettings Trusting() {
        TransportSettings settings;
        settings.caFile = s_certificates->CaFile();
        return settings;
    }

    int ScriptedStatus(const std::string& path = "/") {
        ScriptedRequest request;
        request.url = m_server->BaseUrl() + path;
        HttpRequestScripted(request);
        return request.statusCode;
    }

    static inline std::unique_ptr<TestCertificates> s_certificates;
    std::unique_ptr<LoopbackServer> m_server;
};

struct TrustCase {
    const char* name;
    bool insecureTls;
    bool rightCa;
    bool otherCa;
    bool passes;
    const char* caFile = nullptr;
};

TEST_F(TransportTest, CertificatesAreCheckedUnlessSwitchedOff) {
    const std::vector<TrustCase> cases = {
        {"the test CA added", false, true, false, true},
        {"a CA that signed nothing", false, false, true, false},
        {"system CAs only", false, false, false, false},
        {"checks switched off", true, false, false, true},
        {"a CA file that is not there", false, false, false, false, "/nonexistent/ca.pem"},
    };
    for (const TrustCase& c : cases) {
        TransportSettings settings;
        settings.insecureTls = c.insecureTls;
        if (c.rightCa)
            settings.caFile = s_certificates->CaFile();
        if (c.otherCa)
            settings.caFile = s_certificates->OtherCaFile();
        if (c.caFile != nullptr)
            settings.caFile = c.caFile;
        ScopedTransportSettings installed(settings);

        ScriptedRequest scripted;
        scripted.url = m_server->BaseUrl() + "/";
        const std::string scriptedBody = HttpRequestScripted(scripted);
        EXPECT_EQ(scripted.statusCode, c.passes ? 200 : 0) << c.name;
        EXPECT_EQ(scriptedBody, c.passes ? "secret" : "") << c.name;

        NativeRequest native;
        native.url = m_server->BaseUrl() + "/";
        const std::string nativeBody = HttpRequestNative(native);
        EXPECT_EQ(native.statusText, c.passes ? "200 OK" : kSendFailed) << c.name;
        EXPECT_EQ(nativeBody, c.passes ? "secret" : "") << c.name;
    }
}

TEST_F(TransportTest, AConnectionOpenedWithoutChecksIsNotReusedWithThem) {
    {
        TransportSettings insecure;
        insecure.insecureTls = true;
        ScopedTransportSettings installed(insecure);
        EXPECT_EQ(ScriptedStatus(), 200);
    }
    EXPECT_EQ(ScriptedStatus(), 0);  // the system's CAs do not know the test CA
    ScopedTransportSettings trusting(Trusting());
    EXPECT_EQ(ScriptedStatus(), 200);
}

TEST_F(TransportTest, ConsecutiveRequestsShareOneConnection) {
    ScopedTransportSettings trusting(Trusting());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ScriptedStatus(), 200);
        NativeRequest native;
        native.url = m_server->BaseUrl() + "/";
        EXPECT_EQ(HttpRequestNative(native), "secret");
    }
    EXPECT_EQ(m_server->ConnectionCount(), 1);
}

TEST_F(TransportTest, ThreadsOfTheirOwnCheckAgainstTheSameCas) {
    ScopedTransportSettings trusting(Trusting());
    std::vector<int> statuses(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < statuses.size(); ++i) {
        threads.emplace_back([this, &statuses, i] { statuses[i] = ScriptedStatus(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_THAT(statuses, ::testing::Each(200));
}

struct IdleCase {
    const char* name;
    bool headersFirst;
    ExchangeOutcome outcome;
};

TEST_F(TransportTest, SendReceiveTimeoutEndsOnTime) {
    LoopbackServer stalling{[](const RecordedRequest& request) {
        testsupport::CannedResponse response;
        if (request.requestLine.starts_with("GET /headers-first ")) {
            response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234";
        } else {
            response.neverAnswer = true;
        }
        return response;
    }};
    const std::vector<IdleCase> cases = {
        {"nothing comes back", false, ExchangeOutcome::NoResponse},
        {"the body stalls", true, ExchangeOutcome::BodyIncomplete},
    };
    for (const IdleCase& c : cases) {
        CurlSession session;
        ExchangeRequest request;
        request.url = stalling.BaseUrl() + (c.headersFirst ? "/headers-first" : "/");
        request.idleTimeoutMs = 300;
        const auto start = std::chrono::steady_clock::now();
        const ExchangeResult result = PerformExchange(session, request);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        EXPECT_GE(elapsed, std::chrono::milliseconds(300)) << c.name;
        EXPECT_LT(elapsed, std::chrono::milliseconds(400)) << c.name;
    }
}

TEST_F(TransportTest, HttpsThroughAProxyWithCredentialsTunnels) {
    TinyProxy proxy("user", "pass");
    ASSERT_TRUE(proxy.IsRunning());
    ScopedTransportSettings trusting(Trusting());

    ScriptedRequest scripted;
    scripted.url = m_server->BaseUrl() + "/tunnel";
    scripted.proxy = proxy.Address();
    scripted.proxyUser = "user";
    scripted.proxyPassword = "pass";
    EXPECT_EQ(HttpRequestScripted(scripted), "secret");

    NativeRequest native;
    native.url = m_server->BaseUrl() + "/tunnel";
    native.proxy = proxy.Address();
    native.proxyUser = "user";
    native.proxyPassword = "pass";
    EXPECT_EQ(HttpRequestNative(native), "secret");

    // Inside the tunnel the server sees an ordinary request and nothing meant for the proxy.
    for (const RecordedRequest& request : m_server->Requests()) {
        EXPECT_EQ(request.requestLine, "GET /tunnel HTTP/1.1");
        EXPECT_FALSE(request.HasHeader("Proxy-Authorization"));
        EXPECT_FALSE(request.HasHeader("Proxy-Connection"));
    }
    EXPECT_EQ(m_server->Requests().size(), 2u);

    // Without credentials the proxy's own answer comes back, as it does for http.
    ScriptedRequest refused;
    refused.url = m_server->BaseUrl() + "/tunnel";
    refused.proxy = proxy.Address();
    HttpRequestScripted(refused);
    EXPECT_EQ(refused.statusCode, 407);
    EXPECT_THAT(refused.responseHeaders, ::testing::HasSubstr("Proxy-Authenticate: Basic"));

    NativeRequest refusedNative;
    refusedNative.url = m_server->BaseUrl() + "/tunnel";
    refusedNative.proxy = proxy.Address();
    refusedNative.proxyUser = "user";
    HttpRequestNative(refusedNative);
    EXPECT_THAT(refusedNative.statusText, ::testing::StartsWith("407 "));
    EXPECT_EQ(m_server->Requests().size(), 2u);
}

TEST_F(TransportTest, BodySinkTakesTheAnswerPieceByPieceAndCanStopIt) {
    ScopedTransportSettings trusting(Trusting());
    const std::string big(3 * 1024 * 1024 + 7, 'v');
    LoopbackServer server{[&big](const RecordedRequest& request) {
                              if (request.requestLine.starts_with("GET /moved ")) {
                                  return Answer("redirect body", {"Location: /big"},
                                                "HTTP/1.1 302 Found");
                              }
                              return Answer(big);
                          },
                          s_certificates->ServerCertFile(), s_certificates->ServerKeyFile()};
    CurlSession session;

    ExchangeRequest request;
    request.url = server.BaseUrl() + "/moved";
    std::string received;
    int pieces = 0;
    request.bodySink = [&](std::string_view piece) {
        received += piece;
        ++pieces;
        return true;
    };
    const ExchangeResult whole = PerformExchange(session, request);
    EXPECT_EQ(whole.outcome, ExchangeOutcome::Completed);
    EXPECT_EQ(whole.statusCode, 200);
    EXPECT_TRUE(whole.body.empty());
    EXPECT_EQ(received, big);  // nothing of the redirect's body
    EXPECT_GT(pieces, 1);

    size_t taken = 0;
    request.bodySink = [&taken](std::string_view piece) {
        taken += piece.size();
        return taken < 100000;
    };
    const ExchangeResult stopped = PerformExchange(session, request);
    EXPECT_EQ(stopped.outcome, ExchangeOutcome::BodyIncomplete);
    EXPECT_LT(taken, big.size());
}

}  // namespace
}  // namespace varnock::http

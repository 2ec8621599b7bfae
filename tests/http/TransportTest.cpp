// What both request layers share below the wire rules: certificate checks, the kept connections
// and tunnels through a proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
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
using testsupport::LoopbackServer;
using testsupport::RecordedRequest;
using testsupport::TestCertificates;
using testsupport::TinyProxy;

// Native status texts compared whole. 711 appears when sending fails, as for a refused
// certificate. 712 appears when no response comes in time. 713 appears when the body cannot be
// read, as for a length that cannot be trusted.
const std::string kSendFailed = "711 \xB7\xA2\xCB\xCD\xC7\xEB\xC7\xF3\xCA\xA7\xB0\xDC!";
const std::string kNoResponse = "712 \xB7\xFE\xCE\xF1\xC6\xF7\xCE\xB4\xCF\xEC\xD3\xA6!";
const std::string kReadFailed = "713 \xB6\xC1\xC8\xA1\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC!";

// The certificates are built once per suite and shared. Each test gets a new TLS loopback server
// that answers "secret" to everything, so connection counts and recorded requests start fresh.
class TransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_certificates = std::make_unique<TestCertificates>(); }
    static void TearDownTestSuite() { s_certificates.reset(); }

    void SetUp() override {
        // ASSERT in SetUp stops the test before it runs against bad certificates or a server that
        // did not start.
        ASSERT_TRUE(s_certificates->IsValid());
        m_server = std::make_unique<LoopbackServer>(
            [](const RecordedRequest&) { return Answer("secret"); },
            s_certificates->ServerCertFile(), s_certificates->ServerKeyFile());
        ASSERT_TRUE(m_server->IsRunning());
    }

    // Adds the test CA, the one that makes verification against the loopback server succeed.
    static TransportSettings Trusting() {
        TransportSettings settings;
        settings.caFile = s_certificates->CaFile();
        return settings;
    }

    // Runs one scripted GET of the server root and returns only its status, which the TLS cases
    // show is 0 when the transport fails.
    int ScriptedStatus(const TransportSettings& transport) {
        ScriptedRequest request;
        request.url = m_server->BaseUrl() + "/";
        request.transport = transport;
        HttpRequestScripted(request);
        return request.statusCode;
    }

    static inline std::unique_ptr<TestCertificates> s_certificates;
    std::unique_ptr<LoopbackServer> m_server;
};

// caFile, when set, overrides whatever rightCa or otherCa chose; passes means both layers expect
// 200 and the body.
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
    // Each row goes through both layers with the same settings. A failure shows as status 0 and an
    // empty body on the scripted layer, and as the 711 text on the native layer.
    for (const TrustCase& c : cases) {
        TransportSettings settings;
        settings.insecureTls = c.insecureTls;
        if (c.rightCa)
            settings.caFile = s_certificates->CaFile();
        if (c.otherCa)
            settings.caFile = s_certificates->OtherCaFile();
        if (c.caFile != nullptr)
            settings.caFile = c.caFile;
        ScriptedRequest scripted;
        scripted.url = m_server->BaseUrl() + "/";
        scripted.transport = settings;
        const std::string scriptedBody = HttpRequestScripted(scripted);
        EXPECT_EQ(scripted.statusCode, c.passes ? 200 : 0) << c.name;
        EXPECT_EQ(scriptedBody, c.passes ? "secret" : "") << c.name;

        NativeRequest native;
        native.url = m_server->BaseUrl() + "/";
        native.transport = settings;
        const std::string nativeBody = HttpRequestNative(native);
        EXPECT_EQ(native.statusText, c.passes ? "200 OK" : kSendFailed) << c.name;
        EXPECT_EQ(nativeBody, c.passes ? "secret" : "") << c.name;
    }
}

TEST_F(TransportTest, AConnectionOpenedWithoutChecksIsNotReusedWithThem) {
    // The order matters: an unchecked connection comes first, so the checked request with system
    // CAs would pass only by reusing it.
    TransportSettings insecure;
    insecure.insecureTls = true;
    EXPECT_EQ(ScriptedStatus(insecure), 200);
    EXPECT_EQ(ScriptedStatus({}), 0);  // the system's CAs do not know the test CA
    EXPECT_EQ(ScriptedStatus(Trusting()), 200);
}

TEST_F(TransportTest, ConsecutiveRequestsShareOneConnection) {
    // Scripted and native requests alternate five times. One accepted connection on the server
    // shows both layers reusing a single kept connection.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ScriptedStatus(Trusting()), 200);
        NativeRequest native;
        native.url = m_server->BaseUrl() + "/";
        native.transport = Trusting();
        EXPECT_EQ(HttpRequestNative(native), "secret");
    }
    EXPECT_EQ(m_server->ConnectionCount(), 1);
}

TEST_F(TransportTest, ThreadsOfTheirOwnCheckAgainstTheSameCas) {
    std::vector<int> statuses(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < statuses.size(); ++i) {
        // No requestObject is given, so each thread verifies against the test CA on its own.
        threads.emplace_back([this, &statuses, i] { statuses[i] = ScriptedStatus(Trusting()); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_THAT(statuses, ::testing::Each(200));
}

struct SideBySideCase {
    const char* name;
    TransportSettings transport;
    bool passes;
};

// What one round of a thread saw on both layers.
struct Seen {
    // Each round fills all three fields; the scripted failure kind must be Tls whenever the
    // certificate is refused.
    int scriptedStatus = -1;
    TransportFailure scriptedFailure = TransportFailure::None;
    std::string nativeStatus;
};

// Requests under different TLS settings at the same time each go by their own: on the sessions
// of their own threads, and taking turns on one session they share.
TEST_F(TransportTest, RequestsAtTheSameTimeEachKeepTheirOwnTlsSettings) {
    TransportSettings insecure;
    insecure.insecureTls = true;
    TransportSettings otherCa;
    otherCa.caFile = s_certificates->OtherCaFile();
    const std::vector<SideBySideCase> cases = {
        {"the test CA", Trusting(), true},
        {"checks switched off", insecure, true},
        {"a CA that signed nothing", otherCa, false},
    };
    constexpr int kRounds = 4;
    // The first pass gives no session, and the second hands one shared CurlSession to all threads,
    // so TLS settings must not leak through a shared session either.
    for (const bool shared : {false, true}) {
        const std::shared_ptr<CurlSession> session =
            shared ? std::make_shared<CurlSession>() : nullptr;
        const char* where = shared ? ", one session" : ", sessions of their own";
        // The barrier releases the three threads together each round, so requests with different
        // TLS settings overlap on the wire.
        std::barrier together(static_cast<std::ptrdiff_t>(cases.size()));
        // One vector per thread lets each push results without locking; they are read only after
        // join.
        std::vector<std::vector<Seen>> seen(cases.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < cases.size(); ++i) {
            threads.emplace_back([&, i] {
                for (int round = 0; round < kRounds; ++round) {
                    ScriptedRequest scripted;
                    scripted.url = m_server->BaseUrl() + "/";
                    scripted.transport = cases[i].transport;
                    scripted.requestObject = session;
                    NativeRequest native;
                    native.url = m_server->BaseUrl() + "/";
                    native.transport = cases[i].transport;
                    // Requests are built before the wait, so the barrier releases straight into
                    // the network calls.
                    together.arrive_and_wait();
                    HttpRequestScripted(scripted);
                    HttpRequestNative(native);
                    seen[i].push_back({scripted.statusCode, scripted.failure, native.statusText});
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            const SideBySideCase& c = cases[i];
            for (const Seen& round : seen[i]) {
                EXPECT_EQ(round.scriptedStatus, c.passes ? 200 : 0) << c.name << where;
                EXPECT_EQ(round.scriptedFailure,
                          c.passes ? TransportFailure::None : TransportFailure::Tls)
                    << c.name << where;
                EXPECT_EQ(round.nativeStatus, c.passes ? "200 OK" : kSendFailed) << c.name << where;
            }
        }
    }
}

struct IdleCase {
    const char* name;
    bool headersFirst;
    ExchangeOutcome outcome;
};

TEST_F(TransportTest, SendReceiveTimeoutEndsOnTime) {
    // The server either never answers, or sends headers with half of a ten-byte body and then
    // stalls. idleTimeoutMs must end both cases.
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
        // The exchange waits 200 ms with no data before giving up, so elapsed must be at least
        // that.
        request.idleTimeoutMs = 200;
        const auto start = std::chrono::steady_clock::now();
        const ExchangeResult result = PerformExchange(session, request);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        EXPECT_GE(elapsed, std::chrono::milliseconds(200)) << c.name;
        // A wait that looked at the time-out only at its one-second poll would end after a
        // second; the rest is room for a busy machine.
        EXPECT_LT(elapsed, std::chrono::milliseconds(950)) << c.name;
    }
}

TEST_F(TransportTest, EndlessInterimAnswersDoNotHoldARequestPastItsTimeout) {
    // The interim answer is sent again every 100 ms, and each one is new data on the wire. A limit
    // that counts only silence would therefore never fire, so the request's own timeout must.
    LoopbackServer processing{[](const RecordedRequest&) {
        testsupport::CannedResponse response;
        response.raw = "HTTP/1.1 102 Processing\r\n\r\n";
        response.repeat = *response.raw;
        response.repeatEveryMs = 100;
        // Only so that a request the answers do hold comes back at all.
        response.repeatForMs = 15000;
        return response;
    }};
    // A second of time-out: far under the fifteen seconds the answers go on for, with room for
    // a busy machine.
    constexpr auto kLimit = std::chrono::seconds(4);

    ScriptedRequest scripted;
    scripted.url = processing.BaseUrl() + "/";
    scripted.timeoutSeconds = 1;
    auto start = std::chrono::steady_clock::now();
    // On timeout the scripted layer returns an empty body with status 0, and the native layer
    // reports the 712 text.
    EXPECT_EQ(HttpRequestScripted(scripted), "");
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(scripted.statusCode, 0);
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, kLimit);

    NativeRequest native;
    native.url = processing.BaseUrl() + "/";
    native.timeoutSeconds = 1;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpRequestNative(native), "");
    elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(native.statusText, kNoResponse);
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, kLimit);
}

struct LengthCase {
    const char* name;
    std::string lengthLines;
    std::string nativeStatusText;  // "200 OK" when the answer passes
};

// Where a body ends must be known: a Content-Length that is no plain decimal a length can hold,
// or a body that ends before it, fails the request on both layers.
TEST_F(TransportTest, AnswerWithoutATrustworthyLengthFailsOnBothLayers) {
    // Each row puts its own Content-Length lines before a five-byte body, "hello".
    const std::vector<LengthCase> cases = {
        {"plain length", "Content-Length: 5", "200 OK"},
        {"blanks around the digits", "Content-Length:  5 ", "200 OK"},
        {"leading zeros", "Content-Length: 005", "200 OK"},
        {"the same length twice", "Content-Length: 5\r\nContent-Length: 5", "200 OK"},
        {"2^63", "Content-Length: 9223372036854775808", kReadFailed},
        {"far beyond 2^64", "Content-Length: 123456789012345678901234567890", kReadFailed},
        {"exponent", "Content-Length: 1e3", kReadFailed},
        {"hexadecimal", "Content-Length: 0x10", kReadFailed},
        {"plus sign", "Content-Length: +5", kReadFailed},
        {"list", "Content-Length: 5, 5", kReadFailed},
        {"two different lengths", "Content-Length: 5\r\nContent-Length: 3", kReadFailed},
        {"body ends before it", "Content-Length: 6", kReadFailed},
        {"body ends long before it", "Content-Length: 9223372036854775807", kReadFailed},
        // Refused while the header block is still coming: no response at all.
        {"negative", "Content-Length: -5", kNoResponse},
        {"no digits", "Content-Length: five", kNoResponse},
    };
    LoopbackServer server{[&cases](const RecordedRequest& request) {
        // "GET /<case index> HTTP/1.1"
        const size_t index = std::stoul(request.requestLine.substr(5));
        testsupport::CannedResponse response;
        response.raw = "HTTP/1.1 200 OK\r\n" + cases.at(index).lengthLines + "\r\n\r\nhello";
        // Closing after the answer means a length above five meets end of stream instead of
        // waiting, so "Content-Length: 6" fails as a read rather than a timeout.
        response.closeAfter = true;
        return response;
    }};
    for (size_t i = 0; i < cases.size(); ++i) {
        const LengthCase& c = cases[i];
        // A row passes when its expected native text is "200 OK".
        const bool passes = c.nativeStatusText == "200 OK";
        const std::string url = server.BaseUrl() + "/" + std::to_string(i);

        ScriptedRequest scripted;
        scripted.url = url;
        // The five-second limit bounds any case that would otherwise wait.
        scripted.timeoutSeconds = 5;
        EXPECT_EQ(HttpRequestScripted(scripted), passes ? "hello" : "") << c.name;
        EXPECT_EQ(scripted.statusCode, passes ? 200 : 0) << c.name;

        NativeRequest native;
        native.url = url;
        native.timeoutSeconds = 5;
        HttpRequestNative(native);
        EXPECT_EQ(native.statusText, c.nativeStatusText) << c.name;
        if (passes) {
            EXPECT_EQ(native.responseBody, "hello") << c.name;
        }
    }
}

TEST_F(TransportTest, HttpsThroughAProxyWithCredentialsTunnels) {
    // The proxy demands these credentials before it opens a tunnel.
    TinyProxy proxy("user", "pass");
    ASSERT_TRUE(proxy.IsRunning());

    ScriptedRequest scripted;
    scripted.url = m_server->BaseUrl() + "/tunnel";
    scripted.transport = Trusting();
    scripted.proxy = proxy.Address();
    scripted.proxyUser = "user";
    scripted.proxyPassword = "pass";
    EXPECT_EQ(HttpRequestScripted(scripted), "secret");

    NativeRequest native;
    native.url = m_server->BaseUrl() + "/tunnel";
    native.transport = Trusting();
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
    // Two requests, one per layer, went through the tunnel to the server.
    EXPECT_EQ(m_server->Requests().size(), 2u);

    // Without credentials the proxy's own answer comes back, as it does for http.
    ScriptedRequest refused;
    refused.url = m_server->BaseUrl() + "/tunnel";
    refused.transport = Trusting();
    refused.proxy = proxy.Address();
    // With no credentials the scripted layer reports the proxy's 407 and its Proxy-Authenticate
    // header.
    HttpRequestScripted(refused);
    EXPECT_EQ(refused.statusCode, 407);
    EXPECT_THAT(refused.responseHeaders, ::testing::HasSubstr("Proxy-Authenticate: Basic"));

    NativeRequest refusedNative;
    refusedNative.url = m_server->BaseUrl() + "/tunnel";
    refusedNative.transport = Trusting();
    refusedNative.proxy = proxy.Address();
    // A user without a password is refused as well, as the native layer's 407 text shows.
    refusedNative.proxyUser = "user";
    HttpRequestNative(refusedNative);
    EXPECT_THAT(refusedNative.statusText, ::testing::StartsWith("407 "));
    // The count stays at two: neither refused request reached the server.
    EXPECT_EQ(m_server->Requests().size(), 2u);
}

TEST_F(TransportTest, BodySinkTakesTheAnswerPieceByPieceAndCanStopIt) {
    // Three MiB plus seven bytes over TLS, reached through a 302, comes in several pieces.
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
    request.transport = Trusting();
    std::string received;
    int pieces = 0;
    request.bodySink = [&](std::string_view piece) {
        received += piece;
        ++pieces;
        return true;
    };
    // The redirect is followed, and the sink takes the final answer's bytes, so result.body stays
    // empty.
    const ExchangeResult whole = PerformExchange(session, request);
    EXPECT_EQ(whole.outcome, ExchangeOutcome::Completed);
    EXPECT_EQ(whole.statusCode, 200);
    EXPECT_TRUE(whole.body.empty());
    EXPECT_EQ(received, big);  // nothing of the redirect's body
    EXPECT_GT(pieces, 1);

    size_t taken = 0;
    // Returning false once 100000 bytes have arrived stops the transfer, which is reported as
    // BodyIncomplete.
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

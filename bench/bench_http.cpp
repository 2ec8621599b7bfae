// A listed page costs 61 requests; these time 61 sequential HTTPS GETs of a 2 KB answer through
// each request layer, certificates checked, against a loopback server.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "LoopbackServer.h"
#include "TestCertificates.h"
#include "http/CurlSession.h"
#include "http/HttpRequestNative.h"
#include "http/HttpRequestScripted.h"
#include "http/TransportSettings.h"

namespace {

using varnock::http::TransportSettings;
using varnock::testsupport::CannedResponse;
using varnock::testsupport::LoopbackServer;
using varnock::testsupport::RecordedRequest;
using varnock::testsupport::TestCertificates;

constexpr int kRequestsPerPage = 61;

CannedResponse TwoKilobytes(bool closeAfter) {
    CannedResponse response;
    response.headerLines = {"Content-Type: application/json"};
    response.body = std::string(2048, 'x');
    response.closeAfter = closeAfter;
    return response;
}

struct Setup {
    TestCertificates certificates;
    LoopbackServer server{[](const RecordedRequest&) { return TwoKilobytes(false); },
                          certificates.ServerCertFile(), certificates.ServerKeyFile()};
    // Closes every connection: each request needs a handshake of its own.
    LoopbackServer closingServer{[](const RecordedRequest&) { return TwoKilobytes(true); },
                                 certificates.ServerCertFile(), certificates.ServerKeyFile()};

    Setup() {
        varnock::http::TransportSettings settings;
        settings.caFile = certificates.CaFile();
        varnock::http::InstallTransportSettings(settings);
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void CheckSize(benchmark::State& state, const std::string& body) {
    if (body.size() != 2048) {
        state.SkipWithError("wrong answer");
    }
}

void BM_ScriptedPage(benchmark::State& state) {
    const std::string url = Shared().server.BaseUrl() + "/x/space/list?pn=1";
    for (auto _ : state) {
        for (int i = 0; i < kRequestsPerPage; ++i) {
            varnock::http::ScriptedRequest request;
            request.url = url;
            CheckSize(state, varnock::http::HttpRequestScripted(request));
        }
    }
}
BENCHMARK(BM_ScriptedPage)->Unit(benchmark::kMillisecond);

void BM_NativePage(benchmark::State& state) {
    const std::string url = Shared().server.BaseUrl() + "/x/player/list?bvid=1";
    for (auto _ : state) {
        for (int i = 0; i < kRequestsPerPage; ++i) {
            varnock::http::NativeRequest request;
            request.url = url;
            CheckSize(state, varnock::http::HttpRequestNative(request));
        }
    }
}
BENCHMARK(BM_NativePage)->Unit(benchmark::kMillisecond);

// For comparison: a fresh session per request, as a handle per call would be (CA store parsed
// and TLS handshake made every time).
void BM_ScriptedPageFreshSessions(benchmark::State& state) {
    const std::string url = Shared().server.BaseUrl() + "/x/space/list?pn=1";
    for (auto _ : state) {
        for (int i = 0; i < kRequestsPerPage; ++i) {
            varnock::http::ScriptedRequest request;
            request.url = url;
            request.requestObject = std::make_shared<varnock::http::CurlSession>();
            CheckSize(state, varnock::http::HttpRequestScripted(request));
        }
    }
}
BENCHMARK(BM_ScriptedPageFreshSessions)->Unit(benchmark::kMillisecond);

// New connections every time, checked against the system's CAs alone: the answer is refused
// (the test CA is not among them), but only after the store was used. A session parses the
// system bundle once and keeps it; a fresh session per request parses it each time.
void NewConnections(benchmark::State& state, bool freshSessions) {
    const TransportSettings previous = varnock::http::InstalledTransportSettings();
    varnock::http::InstallTransportSettings(TransportSettings());
    const std::string url = Shared().closingServer.BaseUrl() + "/x/space/list?pn=1";
    for (auto _ : state) {
        for (int i = 0; i < kRequestsPerPage; ++i) {
            varnock::http::ScriptedRequest request;
            request.url = url;
            if (freshSessions) {
                request.requestObject = std::make_shared<varnock::http::CurlSession>();
            }
            if (!varnock::http::HttpRequestScripted(request).empty()) {
                state.SkipWithError("an unknown CA was trusted");
            }
        }
    }
    varnock::http::InstallTransportSettings(previous);
}

void BM_RefusedHandshakes(benchmark::State& state) {
    NewConnections(state, false);
}
BENCHMARK(BM_RefusedHandshakes)->Unit(benchmark::kMillisecond);

void BM_RefusedHandshakesFreshSessions(benchmark::State& state) {
    NewConnections(state, true);
}
BENCHMARK(BM_RefusedHandshakesFreshSessions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

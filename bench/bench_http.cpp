// A listed page costs 61 requests; these time 61 sequential HTTPS GETs of a 2 KB answer through
// each request layer, certificates checked, against a loopback server.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "TempFolder.h"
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
using varnock::testsupport::TempFolder;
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

    TransportSettings Trusting() const {
        TransportSettings settings;
        settings.caFile = certificates.CaFile();
        return settings;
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
            request.transport = Shared().Trusting();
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
            request.transport = Shared().Trusting();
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
            request.transport = Shared().Trusting();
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
}

void BM_RefusedHandshakes(benchmark::State& state) {
    NewConnections(state, false);
}
BENCHMARK(BM_RefusedHandshakes)->Unit(benchmark::kMillisecond);

void BM_RefusedHandshakesFreshSessions(benchmark::State& state) {
    NewConnections(state, true);
}
BENCHMARK(BM_RefusedHandshakesFreshSessions)->Unit(benchmark::kMillisecond);

// The pool's 20 workers each making their first request: every thread has a session of its own,
// so whatever a session sets up once (the CA store above all) is paid here once per thread.
// With the system's CAs alone the answers are refused, but only after the store was used.
void FirstRequestsOnThreads(benchmark::State& state, bool native, bool systemCasOnly) {
    constexpr int kThreads = 20;
    const std::string url = Shared().server.BaseUrl() + "/x/player/list?bvid=1";
    const TransportSettings transport = systemCasOnly ? TransportSettings() : Shared().Trusting();
    for (auto _ : state) {
        std::vector<std::string> bodies(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&url, &bodies, &transport, i, native] {
                if (native) {
                    varnock::http::NativeRequest request;
                    request.url = url;
                    request.transport = transport;
                    bodies[i] = varnock::http::HttpRequestNative(request);
                } else {
                    varnock::http::ScriptedRequest request;
                    request.url = url;
                    request.transport = transport;
                    bodies[i] = varnock::http::HttpRequestScripted(request);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const std::string& body : bodies) {
            if (systemCasOnly && !body.empty()) {
                state.SkipWithError("an unknown CA was trusted");
            } else if (!systemCasOnly) {
                CheckSize(state, body);
            }
        }
    }
}

void BM_ScriptedFirstRequestOn20Threads(benchmark::State& state) {
    FirstRequestsOnThreads(state, false, false);
}
BENCHMARK(BM_ScriptedFirstRequestOn20Threads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_NativeFirstRequestOn20Threads(benchmark::State& state) {
    FirstRequestsOnThreads(state, true, false);
}
BENCHMARK(BM_NativeFirstRequestOn20Threads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_RefusedFirstRequestOn20ThreadsSystemCas(benchmark::State& state) {
    FirstRequestsOnThreads(state, false, true);
}
BENCHMARK(BM_RefusedFirstRequestOn20ThreadsSystemCas)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// A CA file as big as the system bundle (its CAs and the test CA), and a new connection for
// every request: what the CA file costs per connection.
void BM_NewConnectionsWithABigCaFile(benchmark::State& state) {
    static TempFolder folder;
    const std::string url = Shared().closingServer.BaseUrl() + "/x/space/list?pn=1";
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt");
    std::ifstream testCa(Shared().certificates.CaFile());
    std::ostringstream content;
    content << system.rdbuf() << testCa.rdbuf();
    if (!folder.WriteFile("big-ca.pem", content.str())) {
        state.SkipWithError("no CA file");
        return;
    }
    TransportSettings settings;
    settings.caFile = folder.File("big-ca.pem");
    for (auto _ : state) {
        for (int i = 0; i < kRequestsPerPage; ++i) {
            varnock::http::ScriptedRequest request;
            request.url = url;
            request.transport = settings;
            CheckSize(state, varnock::http::HttpRequestScripted(request));
        }
    }
}
BENCHMARK(BM_NewConnectionsWithABigCaFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

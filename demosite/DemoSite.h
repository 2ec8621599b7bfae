#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "demosite/Catalog.h"
#include "demosite/DemoRequest.h"

namespace varnock::demosite {

struct DemoSiteOptions {
    uint64_t seed = 1;
    std::string host = "127.0.0.1";  // an IPv4 address
    int port = 0;                    // 0: a free port
    // Where the CA and certificate files go; empty: a fresh temporary folder, removed by Stop.
    std::string stateDir;
};

enum class FaultKind {
    HtmlPage,   // 200 with an HTML error page instead of the answer
    Status412,  // 412 with an HTML page, as a rate limit answers
    Status403,
    Status404,
    Status410,
    Status500,
    CutShort,     // the full Content-Length announced, then cutAfter bytes, then closed
    Stall,        // the headers (and of a video cutAfter bytes), then nothing until the client
                  // goes or the site stops
    SlowRate,     // the answer at bytesPerSecond; a few bytes a second make a drip
    ShortLength,  // 200 announcing cutAfter bytes as its Content-Length, and sending them
    NoLength,     // no Content-Length: cutAfter bytes (-1: all), then the connection closes
    Gzip,         // the body gzip-compressed, with "Content-Encoding: gzip"
    Redirect,     // 302 to the same resource under "/r" + its path
    OtherScheme,  // play answer: url and backup addresses are otherUrl; elsewhere 302 to it
};

struct Fault {
    FaultKind kind = FaultKind::Status500;
    // How many matching requests it hits before the site answers normally; -1: all of them.
    int times = -1;
    int64_t cutAfter = -1;  // CutShort, ShortLength: body bytes sent; -1: half of them. Stall:
                            // bytes before the stall; -1: none
    int64_t bytesPerSecond = 16384;
    std::string otherUrl = "file:///etc/passwd";
    int retryAfterSeconds = -1;  // Status412: sent as Retry-After when 0 or more
    // How long the site holds a hit request before it answers, so that requests sent together
    // are all on the wire before the first answer comes.
    int delayMs = 0;
};

// A loopback server that plays the video site for the tests and for trying the program out:
// the upload list, part list and play address answers and the video files, from a catalog made
// from the seed. Plain HTTP and TLS share one port (the first byte of a connection tells them
// apart); the TLS certificate is signed by a CA made at start, whose PEM file CaFile() names.
// Every request is recorded as it reached the wire. Each connection is served by a thread of its
// own with keep-alive; the public calls may come from any thread. Stop() shuts every connection,
// also stalled ones, and joins the threads.
class DemoSite {
public:
    explicit DemoSite(DemoSiteOptions options = {});
    ~DemoSite();
    DemoSite(const DemoSite&) = delete;
    DemoSite& operator=(const DemoSite&) = delete;

    bool Start();
    void Stop();
    bool IsRunning() const;

    int Port() const;
    std::string ApiHost() const;    // "127.0.0.1:PORT"
    std::string WebOrigin() const;  // "https://127.0.0.1:PORT"
    std::string CaFile() const;     // PEM of the CA that signed the site's certificate

    std::vector<DemoRequest> Requests() const;
    void ClearRequests();

    // A fault for every request of a kind, or only for those about one subject: the UID ("mid")
    // for the upload list, the bvid for the other kinds (a cover's video's). A subject's fault wins
    // over the kind's.
    void SetFault(RequestKind kind, Fault fault);
    void SetFault(RequestKind kind, const std::string& subject, Fault fault);
    void ClearFaults();
    // Added before every API answer, on that connection's thread only.
    void SetApiLatencyMs(int milliseconds);
    // Play addresses handed out from now on stop working this long after (403); 0: never.
    // Addresses handed out before keep their own deadline.
    void SetAddressLifetimeMs(int64_t milliseconds);

    const Catalog& catalog() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace varnock::demosite

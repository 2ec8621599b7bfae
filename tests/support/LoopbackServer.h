#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "demosite/DemoRequest.h"
#include "demosite/HttpServer.h"

namespace varnock::testsupport {

// One request as it arrived: request line, header lines with their exact case and order (no
// line ends), body.
using RecordedRequest = demosite::DemoRequest;

// What the server answers to one request.
struct CannedResponse {
    std::string statusLine = "HTTP/1.1 200 OK";
    std::vector<std::string> headerLines;  // without line ends
    std::string body;
    // Announces this many body bytes instead of body.size(); announcing more than body holds
    // and closing gives a truncated body.
    std::optional<size_t> announcedLength;
    bool closeAfter = false;
    bool neverAnswer = false;  // reads on and never writes until the client goes away
    int delayMs = 0;           // before anything is written
    // Written exactly as it is instead of the fields above (for chunked bodies, 1xx answers).
    std::optional<std::string> raw;
    // Written after raw every repeatEveryMs, for at most repeatForMs, while the client stays.
    std::string repeat;
    int repeatEveryMs = 0;
    int repeatForMs = 0;
};

// An HTTP/1.1 server on 127.0.0.1 and a free port, over plain TCP or TLS, that records every
// request and answers each with what the handler returns. Connections are kept alive. Each
// connection gets a thread of its own (the demo site's connection loop); the destructor shuts
// every socket and joins them all.
class LoopbackServer {
public:
    using Handler = std::function<CannedResponse(const RecordedRequest&)>;

    // TLS when certFile is not empty.
    explicit LoopbackServer(Handler handler, const std::string& certFile = {},
                            const std::string& keyFile = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool IsRunning() const { return m_server.IsRunning(); }
    int Port() const { return m_server.Port(); }
    // "http://127.0.0.1:port" or "https://127.0.0.1:port".
    std::string BaseUrl() const;

    std::vector<RecordedRequest> Requests() const;
    // The last request; an empty one when none came.
    RecordedRequest LastRequest() const;
    int ConnectionCount() const { return m_server.ConnectionCount(); }

private:
    bool Answer(demosite::ServerConnection& connection, const RecordedRequest& request);

    Handler m_handler;
    bool m_tls = false;
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
    demosite::HttpServer m_server;  // last: its threads stop before the rest goes
};

}  // namespace varnock::testsupport

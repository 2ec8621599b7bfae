#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnock::testsupport {

// One request as it arrived: request line, header lines with their exact case and order (no
// line ends), body.
struct RecordedRequest {
    std::string requestLine;
    std::vector<std::string> headerLines;
    std::string body;

    // The trimmed value of the first line named name (any letter case); "" when there is none.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // The names of the header lines, in order, as written.
    std::vector<std::string> HeaderNames() const;
};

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
// connection gets a thread of its own; the destructor shuts every socket and joins them all.
class LoopbackServer {
public:
    using Handler = std::function<CannedResponse(const RecordedRequest&)>;

    // TLS when certFile is not empty.
    explicit LoopbackServer(Handler handler, const std::string& certFile = {},
                            const std::string& keyFile = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool IsRunning() const { return m_listenFd >= 0; }
    int Port() const { return m_port; }
    // "http://127.0.0.1:port" or "https://127.0.0.1:port".
    std::string BaseUrl() const;

    std::vector<RecordedRequest> Requests() const;
    // The last request; an empty one when none came.
    RecordedRequest LastRequest() const;
    int ConnectionCount() const { return m_connections.load(); }

private:
    struct TlsContext;
    class Connection;

    void AcceptLoop();
    void Serve(int fd);
    // Reads one request from the connection and answers it; false when the connection is done.
    bool ServeOne(Connection& connection, std::string& buffer);

    Handler m_handler;
    std::shared_ptr<TlsContext> m_tls;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
    std::set<int> m_openFds;
    std::vector<std::thread> m_threads;
    std::thread m_acceptThread;
};

}  // namespace varnock::testsupport

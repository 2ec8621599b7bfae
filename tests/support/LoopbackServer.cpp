/*
 * Starts the demo site's HTTP server with a callback that records each request and then answers it
 * from the handler's CannedResponse. The answer is one of three kinds: read until the client
 * leaves, write raw bytes with optional repeats, or build a status line, headers and a
 * Content-Length body. Answer returns true only when every write succeeded, closeAfter is unset
 * and the announced length equals the body sent.
 */
#include "LoopbackServer.h"

#include <chrono>

namespace varnock::testsupport {

LoopbackServer::LoopbackServer(Handler handler, const std::string& certFile,
                               const std::string& keyFile)
    : m_handler(std::move(handler)), m_tls(!certFile.empty()) {
    demosite::HttpServerOptions options;
    options.certFile = certFile;
    options.keyFile = keyFile;
    m_server.Start(options,
                   [this](demosite::ServerConnection& connection, demosite::DemoRequest& request) {
                       return Answer(connection, request);
                   });
}

LoopbackServer::~LoopbackServer() {
    m_server.Stop();
}

std::string LoopbackServer::BaseUrl() const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

std::vector<RecordedRequest> LoopbackServer::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

RecordedRequest LoopbackServer::LastRequest() const {
    std::lock_guard lock(m_mutex);
    return m_requests.empty() ? RecordedRequest() : m_requests.back();
}

bool LoopbackServer::Answer(demosite::ServerConnection& connection,
                            const RecordedRequest& request) {
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the handler runs, so a request shows up in Requests even when its answer
        // never comes.
        m_requests.push_back(request);
    }
    const CannedResponse response = m_handler(request);
    if (response.neverAnswer) {
        char chunk[4096];
        // Drains input until Read reports no more bytes, so the client sees neither an answer nor
        // a close from this side.
        while (connection.Read(chunk, sizeof chunk) > 0) {
        }
        return false;
    }
    if (response.delayMs > 0 && !m_server.Pause(std::chrono::milliseconds(response.delayMs))) {
        return false;
    }
    if (response.raw) {
        if (!connection.WriteAll(*response.raw)) {
            return false;
        }
        const auto repeatEnd =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(response.repeatForMs);
        // An empty repeat skips the loop. Each pass pauses repeatEveryMs before writing, so
        // repeatEveryMs 100 and repeatForMs 350 give about four repeats after raw.
        while (!response.repeat.empty() && std::chrono::steady_clock::now() < repeatEnd) {
            if (!m_server.Pause(std::chrono::milliseconds(response.repeatEveryMs)) ||
                !connection.WriteAll(response.repeat)) {
                return false;
            }
        }
        return !response.closeAfter;
    }
    // With body "abc" and announcedLength 10, the header says 10 while 3 bytes go out, and the
    // return below is then false.
    const size_t announced = response.announcedLength.value_or(response.body.size());
    std::string answer = response.statusLine + "\r\n";
    for (const std::string& line : response.headerLines) {
        answer += line + "\r\n";
    }
    answer += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
    // A HEAD answer keeps the body's Content-Length but sends no body.
    if (!request.requestLine.starts_with("HEAD ")) {
        answer += response.body;
    }
    return connection.WriteAll(answer) && !response.closeAfter && announced == response.body.size();
}

}  // namespace varnock::testsupport

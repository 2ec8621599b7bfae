/*
 * The loopback HTTP and TLS server that the demo site runs on. One accept thread hands each new
 * socket to a worker thread of its own, which reads requests one after another from a
 * per-connection buffer and passes each to the handler until the handler returns false or the peer
 * goes. The stop flag, the TLS context and the worker map are shared between these threads; the
 * mutex guards the map and the condition variable that Pause waits on. ServerConnection wraps one
 * socket and its optional SSL session, and its WaitForClose lets a handler hold a connection open
 * until the peer leaves or Stop runs.
 */
#include "demosite/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace varnock::demosite {

namespace {

// The size is checked before each read, so a head can grow up to one chunk (16384 bytes) past this
// before the connection is dropped.
constexpr size_t kMaxHeadBytes = 64 * 1024;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

struct ServerConnection::Tls {
    std::unique_ptr<SSL, SslFree> ssl;
};

struct HttpServer::TlsContext {
    SSL_CTX* context = nullptr;
    ~TlsContext() { SSL_CTX_free(context); }
};

ServerConnection::ServerConnection(int fd, std::unique_ptr<Tls> tls,
                                   const std::atomic<bool>& stopping)
    : m_fd(fd), m_tls(std::move(tls)), m_stopping(stopping) {}

ServerConnection::~ServerConnection() = default;

// Any result of zero or less, whether end of stream or an error, comes back as -1, so callers
// cannot tell the two apart and simply end the connection.
long ServerConnection::Read(char* buffer, size_t size) {
    if (m_tls) {
        const int read = SSL_read(m_tls->ssl.get(), buffer, static_cast<int>(size));
        return read > 0 ? read : -1;
    }
    const ssize_t read = recv(m_fd, buffer, size, 0);
    return read > 0 ? static_cast<long>(read) : -1;
}

// Both send and SSL_write may take only part of the data, so this loops until all of it is
// written. It returns false at the first failure, by which point part of the data may already be
// on the wire.
bool ServerConnection::WriteAll(std::string_view data) {
    while (!data.empty()) {
        long written = 0;
        if (m_tls) {
            written = SSL_write(m_tls->ssl.get(), data.data(), static_cast<int>(data.size()));
        } else {
            written = send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        }
        if (written <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Polls in 50 ms steps, so Stop is noticed within about 50 ms. Any bytes the client sends
// meanwhile are read and thrown away, and the method returns on hang-up, on an error, or when a
// read gets nothing.
void ServerConnection::WaitForClose() {
    char discard[4096];
    while (!m_stopping) {
        pollfd entry{m_fd, POLLIN | POLLRDHUP, 0};
        const int ready = poll(&entry, 1, 50);
        if (ready < 0 || (ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
            return;
        }
        if (ready > 0 && recv(m_fd, discard, sizeof discard, MSG_DONTWAIT) <= 0) {
            return;
        }
    }
}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::Start(const HttpServerOptions& options, Handler handler) {
    // A second Start while already listening keeps the first options and handler.
    if (m_listenFd >= 0) {
        return true;
    }
    // A client that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    m_stopping = false;
    m_handler = std::move(handler);
    m_plainBesideTls = options.plainBesideTls;
    m_tls.reset();
    if (!options.certFile.empty()) {
        auto tls = std::make_shared<TlsContext>();
        tls->context = SSL_CTX_new(TLS_server_method());
        if (tls->context == nullptr ||
            SSL_CTX_use_certificate_chain_file(tls->context, options.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls->context, options.keyFile.c_str(), SSL_FILETYPE_PEM) !=
                1) {
            // The failed context is freed by the TlsContext destructor when the local shared
            // pointer goes.
            return false;
        }
        m_tls = std::move(tls);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return false;
    }
    // With port 0 the kernel picks a free port, and getsockname reads it back.
    m_port = ntohs(address.sin_port);
    m_listenFd = fd;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

// The shutdown of the listening socket makes the blocked accept4 fail, so the accept loop sees the
// flag and ends. The workers are swapped out under the lock and joined outside it, because a
// finishing Serve takes the same lock.
void HttpServer::Stop() {
    m_stopping = true;
    {
        std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }
    if (m_listenFd >= 0) {
        shutdown(m_listenFd, SHUT_RDWR);
    }
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
    }
    std::map<int, Worker> workers;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, worker] : m_workers) {
            if (!worker.done) {
                shutdown(worker.fd, SHUT_RDWR);
            }
        }
        workers.swap(m_workers);
    }
    for (auto& [id, worker] : workers) {
        worker.thread.join();
    }
}

bool HttpServer::Pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    // Returns true when the full duration passes and false once Stop wakes it. Stop notifies while
    // holding the mutex, so a stop cannot slip in between the predicate check and the wait.
    return !m_wake.wait_for(lock, duration, [this] { return m_stopping.load(); });
}

void HttpServer::AcceptLoop() {
    while (!m_stopping) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (m_stopping) {
                return;
            }
            // Out of descriptors, say: do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++m_connections;
        // Called before the lock is taken, because ReapFinished locks the mutex itself and joins
        // threads.
        ReapFinished();
        std::lock_guard lock(m_mutex);
        // Checked again under the lock, because Stop swaps the map out under the same lock; a
        // worker added after that swap would never be joined.
        if (m_stopping) {
            close(fd);
            return;
        }
        const int id = m_nextConnectionId++;
        Worker& worker = m_workers[id];
        worker.fd = fd;
        worker.thread = std::thread([this, fd, id] { Serve(fd, id); });
    }
}

// A long-running server would otherwise keep one finished thread per connection it ever had.
void HttpServer::ReapFinished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            if (it->second.done) {
                finished.push_back(std::move(it->second.thread));
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::thread& thread : finished) {
        thread.join();
    }
}

void HttpServer::Serve(int fd, int connectionId) {
    bool tls = m_tls != nullptr;
    bool open = true;
    // The peek leaves the byte in the socket for SSL_accept or the HTTP parser. If the client
    // closes before sending anything, peeked is 0 and the connection is dropped unread.
    if (tls && m_plainBesideTls) {
        unsigned char first = 0;
        ssize_t peeked;
        do {
            peeked = recv(fd, &first, 1, MSG_PEEK);
        } while (peeked < 0 && errno == EINTR);
        open = peeked == 1;
        tls = first == 0x16;  // a TLS handshake record
    }
    if (open) {
        std::unique_ptr<ServerConnection::Tls> session;
        if (tls) {
            session = std::make_unique<ServerConnection::Tls>();
            session->ssl.reset(SSL_new(m_tls->context));
            if (session->ssl) {
                SSL_set_fd(session->ssl.get(), fd);
            }
            open = session->ssl && SSL_accept(session->ssl.get()) == 1;
        }
        SSL* ssl = session ? session->ssl.get() : nullptr;
        ServerConnection connection(fd, std::move(session), m_stopping);
        if (open) {
            std::string buffer;
            const char* scheme = tls ? "https" : "http";
            while (!m_stopping && ServeOne(connection, buffer, connectionId, scheme)) {
            }
            // Skipped while stopping, because Stop may already have shut the socket down.
            if (ssl != nullptr && !m_stopping) {
                SSL_shutdown(ssl);
            }
        }
    }
    // The descriptor is closed and the worker marked done under the lock, so that Stop never shuts
    // down a number the kernel has already reused.
    std::lock_guard lock(m_mutex);
    close(fd);
    // Stop may have taken the workers already; it joins this thread then.
    const auto it = m_workers.find(connectionId);
    if (it != m_workers.end()) {
        it->second.done = true;
        it->second.fd = -1;
    }
}

// Bytes past the current request stay in buffer for the next call on the same keep-alive
// connection. The handler's return value decides whether the connection goes on.
bool HttpServer::ServeOne(ServerConnection& connection, std::string& buffer, int connectionId,
                          const char* scheme) {
    char chunk[16384];
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) {
            return false;
        }
        const long read = connection.Read(chunk, sizeof chunk);
        if (read <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(read));
    }
    DemoRequest request;
    request.scheme = scheme;
    request.connectionId = connectionId;
    request.received = std::chrono::steady_clock::now();
    const std::string_view head(buffer.data(), headEnd);
    // Using <= picks up a last line that has no CRLF after it. For example, with the head "GET /
    // HTTP/1.1\r\nHost: a" (23 bytes), the first line ends at 14, and the next search from 16
    // finds nothing, which is capped to 23, giving "Host: a".
    for (size_t lineStart = 0; lineStart <= head.size();) {
        const size_t lineEnd = std::min(head.find("\r\n", lineStart), head.size());
        std::string line(head.substr(lineStart, lineEnd - lineStart));
        if (lineStart == 0) {
            request.requestLine = std::move(line);
        } else {
            request.headerLines.push_back(std::move(line));
        }
        lineStart = lineEnd + 2;
    }
    buffer.erase(0, headEnd + 4);
    const std::string lengthText = request.Header("Content-Length");
    // At most nine digits keeps stoul far from overflow, so bodies stay under 10^9 bytes. A
    // missing header reads as empty, passes this check and means no body.
    if (lengthText.size() > 9 || lengthText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const size_t bodyLength = lengthText.empty() ? 0 : std::stoul(lengthText);
    while (buffer.size() < bodyLength) {
        const long read = connection.Read(chunk, sizeof chunk);
        if (read <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(read));
    }
    request.body = buffer.substr(0, bodyLength);
    buffer.erase(0, bodyLength);
    return m_handler(connection, request);
}

}  // namespace varnock::demosite

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "demosite/DemoRequest.h"

namespace varnock::demosite {

// One accepted connection, plain or TLS, as the request handler sees it.
class ServerConnection {
public:
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;
    ~ServerConnection();

    // Some bytes, or -1 when the peer went away or the connection failed.
    long Read(char* buffer, size_t size);
    bool WriteAll(std::string_view data);
    // Waits until the peer goes away or the server stops, discarding whatever the peer sends.
    void WaitForClose();

private:
    friend class HttpServer;
    struct Tls;
    ServerConnection(int fd, std::unique_ptr<Tls> tls, const std::atomic<bool>& stopping);

    int m_fd;
    std::unique_ptr<Tls> m_tls;
    const std::atomic<bool>& m_stopping;
};

struct HttpServerOptions {
    std::string host = "127.0.0.1";  // an IPv4 address
    int port = 0;                    // 0: a free port
    // PEM files of the TLS certificate chain and its key; empty: plain HTTP only.
    std::string certFile;
    std::string keyFile;
    // With a certificate, plain HTTP is served on the same port too: the first byte of a
    // connection tells them apart.
    bool plainBesideTls = false;
};

// The connection loop of a small HTTP/1.1 server: it listens, gives each connection a thread of
// its own, reads request heads and bodies (by Content-Length) and hands each request to the
// handler, which writes the answer and says whether the connection stays open. Stop() shuts
// every connection, also ones whose handler waits on the peer, and joins the threads; the server
// can be started again after. Start and Stop come from one thread; the rest from any.
class HttpServer {
public:
    // Fills in the request's scheme, lines, body, connection id and receive time; returns
    // whether to read another request from the connection.
    using Handler = std::function<bool(ServerConnection&, DemoRequest&)>;

    HttpServer() = default;
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool Start(const HttpServerOptions& options, Handler handler);
    void Stop();

    bool IsRunning() const { return m_listenFd >= 0; }
    int Port() const { return m_port; }
    bool IsStopping() const { return m_stopping; }
    int ConnectionCount() const { return m_connections; }
    // Sleeps unless the server stops first; false when it did.
    bool Pause(std::chrono::milliseconds duration);

private:
    struct TlsContext;
    struct Worker {
        std::thread thread;
        int fd = -1;
        bool done = false;
    };

    void AcceptLoop();
    void ReapFinished();
    void Serve(int fd, int connectionId);
    // Reads one request and answers it; false when the connection is done.
    bool ServeOne(ServerConnection& connection, std::string& buffer, int connectionId,
                  const char* scheme);

    Handler m_handler;
    std::shared_ptr<TlsContext> m_tls;
    bool m_plainBesideTls = false;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    int m_nextConnectionId = 1;  // the accept thread's

    std::mutex m_mutex;  // guards what follows
    std::condition_variable m_wake;
    std::map<int, Worker> m_workers;
    std::thread m_acceptThread;
};

}  // namespace varnock::demosite

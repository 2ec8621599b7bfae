#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>

namespace varnock::testsupport {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return std::string(text);
}

std::string NameOf(std::string_view line) {
    return Trim(line.substr(0, std::min(line.find(':'), line.size())));
}

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

// One accepted connection, plain or TLS.
class LoopbackServer::Connection {
public:
    Connection(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}

    long Read(char* buffer, size_t size) {
        if (m_ssl) {
            const int read = SSL_read(m_ssl.get(), buffer, static_cast<int>(size));
            return read > 0 ? read : -1;
        }
        const ssize_t read = recv(m_fd, buffer, size, 0);
        return read > 0 ? static_cast<long>(read) : -1;
    }

    bool WriteAll(std::string_view data) {
        while (!data.empty()) {
            long written = 0;
            if (m_ssl) {
                written = SSL_write(m_ssl.get(), data.data(), static_cast<int>(data.size()));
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

private:
    int m_fd;
    std::unique_ptr<SSL, SslFree> m_ssl;
};

struct LoopbackServer::TlsContext {
    SSL_CTX* context = nullptr;
    ~TlsContext() { SSL_CTX_free(context); }
};

std::string RecordedRequest::Header(std::string_view name) const {
    for (const std::string& line : headerLines) {
        if (EqualsIgnoreCase(NameOf(line), name)) {
            const size_t colon = line.find(':');
            return Trim(std::string_view(line).substr(colon + 1));
        }
    }
    return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
    return std::any_of(headerLines.begin(), headerLines.end(), [&](const std::string& line) {
        return EqualsIgnoreCase(NameOf(line), name);
    });
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
    std::vector<std::string> names;
    for (const std::string& line : headerLines) {
        names.push_back(NameOf(line));
    }
    return names;
}

LoopbackServer::LoopbackServer(Handler handler, const std::string& certFile,
                               const std::string& keyFile)
    : m_handler(std::move(handler)) {
    // A client that goes away mid-answer must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (!certFile.empty()) {
        m_tls = std::make_shared<TlsContext>();
        m_tls->context = SSL_CTX_new(TLS_server_method());
        if (m_tls->context == nullptr ||
            SSL_CTX_use_certificate_chain_file(m_tls->context, certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_tls->context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            return;
        }
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return;
    }
    m_port = ntohs(address.sin_port);
    m_listenFd = fd;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    m_stopping = true;
    if (m_listenFd >= 0) {
        shutdown(m_listenFd, SHUT_RDWR);
    }
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    if (m_listenFd >= 0) {
        close(m_listenFd);
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_openFds) {
            shutdown(fd, SHUT_RDWR);
        }
        threads.swap(m_threads);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

std::string LoopbackServer::BaseUrl() const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

std::vector<RecordedRequest> LoopbackServer::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

RecordedRequest LoopbackServer::LastRequest() const {
    std::lock_guard lock(m_mutex);
    return m_requests.empty() ? RecordedRequest() : m_requests.back();
}

void LoopbackServer::AcceptLoop() {
    while (!m_stopping) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (m_stopping) {
                return;
            }
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++m_connections;
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            close(fd);
            return;
        }
        m_openFds.insert(fd);
        m_threads.emplace_back([this, fd] { Serve(fd); });
    }
}

bool LoopbackServer::ServeOne(Connection& connection, std::string& buffer) {
    char chunk[16384];
    size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        const long read = connection.Read(chunk, sizeof chunk);
        if (read <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(read));
    }
    RecordedRequest request;
    const std::string_view head(buffer.data(), headerEnd);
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
    buffer.erase(0, headerEnd + 4);
    const std::string lengthText = request.Header("Content-Length");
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
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }

    const CannedResponse response = m_handler(request);
    if (response.neverAnswer) {
        while (connection.Read(chunk, sizeof chunk) > 0) {
        }
        return false;
    }
    if (response.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(response.delayMs));
    }
    if (response.raw) {
        if (!connection.WriteAll(*response.raw)) {
            return false;
        }
        const auto repeatEnd =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(response.repeatForMs);
        while (!response.repeat.empty() && std::chrono::steady_clock::now() < repeatEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(response.repeatEveryMs));
            if (m_stopping || !connection.WriteAll(response.repeat)) {
                return false;
            }
        }
        return !response.closeAfter;
    }
    const size_t announced = response.announcedLength.value_or(response.body.size());
    std::string answer = response.statusLine + "\r\n";
    for (const std::string& line : response.headerLines) {
        answer += line + "\r\n";
    }
    answer += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
    if (!request.requestLine.starts_with("HEAD ")) {
        answer += response.body;
    }
    return connection.WriteAll(answer) && !response.closeAfter && announced == response.body.size();
}

void LoopbackServer::Serve(int fd) {
    SSL* ssl = nullptr;
    if (m_tls) {
        ssl = SSL_new(m_tls->context);
        if (ssl != nullptr) {
            SSL_set_fd(ssl, fd);
        }
    }
    {
        Connection connection(fd, ssl);
        if (!m_tls || (ssl != nullptr && SSL_accept(ssl) == 1)) {
            std::string buffer;
            while (ServeOne(connection, buffer)) {
            }
            if (ssl != nullptr && !m_stopping) {
                SSL_shutdown(ssl);
            }
        }
    }
    std::lock_guard lock(m_mutex);
    m_openFds.erase(fd);
    close(fd);
}

}  // namespace varnock::testsupport

/*
 * Runs tinyproxy as a child process on a loopback port the kernel picked, with its config and log
 * in a private temporary folder. The constructor then polls until the port accepts a connection or
 * the child exits, and the destructor signals and reaps the child. Every early return in the
 * constructor leaves m_pid at -1, which IsRunning reports as not running.
 */
#include "TinyProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace varnock::testsupport {

namespace {

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. Any failure
// gives 0, which the constructor treats as no port.
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// A connect that succeeds means something is listening, which is how readiness is detected.
bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

bool TinyProxy::IsInstalled() {
    return access(kProgram, X_OK) == 0;
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
    m_port = FreeLoopbackPort();
    if (!IsInstalled() || !m_folder.IsValid() || m_port == 0) {
        return;
    }
    // No ConnectPort line: CONNECT to any port, as the TLS tests need.
    std::string config = "Port " + std::to_string(m_port) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
                         "DisableViaHeader Yes\nLogLevel Error\n";
    // With an empty user no BasicAuth line is written, so the proxy asks for no credentials.
    if (!user.empty()) {
        config += "BasicAuth " + user + " " + password + "\n";
    }
    const std::string configFile = m_folder.File("tinyproxy.conf");
    const std::string logFile = m_folder.File("tinyproxy.log");
    if (!m_folder.WriteFile("tinyproxy.conf", config)) {
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Dies with the test program even when that one crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Only the child runs this, sending its stdout and stderr to the log file.
        const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        // -d keeps tinyproxy in the foreground, so pid stays the proxy's own process for the
        // destructor to kill and reap. _exit(127) ends the child if execl fails, without running
        // the parent's exit handlers.
        execl(kProgram, kProgram, "-d", "-c", configFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        return;
    }
    m_pid = pid;
    // Up to 100 tries 20 ms apart, about two seconds. If the port never answers, the loop ends
    // with m_pid still set.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (Accepts(m_port)) {
            return;
        }
        int status = 0;
        // A child that has already exited, for example because execl failed, is reaped here and
        // marked as not running.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TinyProxy::~TinyProxy() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        // Waiting reaps the child, so no zombie is left behind.
        waitpid(m_pid, &status, 0);
    }
}

}  // namespace varnock::testsupport

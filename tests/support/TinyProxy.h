#pragma once

#include <sys/types.h>
#include <string>

#include "TempFolder.h"

namespace varnock::testsupport {

// A real HTTP proxy for tests: Debian's tinyproxy on a free loopback port, with a config file
// of its own, asking for Basic credentials when a user is given. The destructor stops it.
class TinyProxy {
public:
    static constexpr const char* kProgram = "/usr/bin/tinyproxy";

    explicit TinyProxy(const std::string& user = {}, const std::string& password = {});
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    static bool IsInstalled();
    bool IsRunning() const { return m_pid > 0; }
    // "127.0.0.1:port", the form a proxy setting takes.
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    TempFolder m_folder;
    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace varnock::testsupport

#pragma once

#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "http/TransportSettings.h"

namespace varnock::http::testing {

// Installs transport settings for one test and puts the previous ones back.
class ScopedTransportSettings {
public:
    explicit ScopedTransportSettings(const TransportSettings& settings)
        : m_previous(InstalledTransportSettings()) {
        InstallTransportSettings(settings);
    }
    ~ScopedTransportSettings() { InstallTransportSettings(m_previous); }

private:
    TransportSettings m_previous;
};

inline testsupport::CannedResponse Answer(std::string body,
                                          std::vector<std::string> headerLines = {},
                                          std::string statusLine = "HTTP/1.1 200 OK") {
    testsupport::CannedResponse response;
    response.statusLine = std::move(statusLine);
    response.headerLines = std::move(headerLines);
    response.body = std::move(body);
    return response;
}

// The request lines after the request line and Host, as they reached the wire.
inline std::vector<std::string> LinesAfterHost(const testsupport::RecordedRequest& request) {
    std::vector<std::string> lines;
    for (const std::string& line : request.headerLines) {
        if (!line.starts_with("Host: ")) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace varnock::http::testing

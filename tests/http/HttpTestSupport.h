/*
 * Builds canned loopback-server answers and filters recorded request lines, so transport tests can
 * set up a reply or check what arrived in one call.
 */
#pragma once

#include <string>
#include <vector>

#include "LoopbackServer.h"

namespace varnock::http::testing {

// A call with only a body gives a plain 200 OK; redirects and errors add their header lines and a
// status line.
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

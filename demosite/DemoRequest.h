#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::demosite {

// What a request asked the site for.
enum class RequestKind { List, PageList, PlayUrl, Video, Cover, Other };

// One request as it reached the wire.
struct DemoRequest {
    std::string scheme;  // "http" or "https"
    std::string requestLine;
    std::vector<std::string> headerLines;  // as received: order and letter case kept, no line ends
    std::string body;
    int connectionId = 0;  // the same for every request that came on one connection
    // When its header block was in; tests measure what the client did between requests by it.
    std::chrono::steady_clock::time_point received{};
    RequestKind kind = RequestKind::Other;

    std::string Method() const;
    // The request target up to "?".
    std::string Path() const;
    // The raw value of the first query member called name, not decoded; "" when absent.
    std::string Query(std::string_view name) const;
    bool HasQuery(std::string_view name) const;
    // The trimmed value of the first header line called name (any letter case); "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // The names of the header lines, in order, as written.
    std::vector<std::string> HeaderNames() const;
};

}  // namespace varnock::demosite

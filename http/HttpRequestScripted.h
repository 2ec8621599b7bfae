#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "http/CurlSession.h"
#include "http/TransportFailure.h"
#include "http/TransportSettings.h"

namespace varnock::http {

// The parameters of one scripted request. Inputs keep their defaults when not set; the in/out
// and out fields are written back by HttpRequestScripted.
struct ScriptedRequest {
    std::string url;
    int method = 0;  // 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5 DELETE, 6 TRACE, 7 CONNECT
    std::string postText;
    std::optional<std::string> cookies;  // in/out: sent only when set; receives the merged text
    std::string responseCookies;         // out
    std::string headers;                 // in/out: receives the completed, normalised text
    std::string responseHeaders;         // out: header lines, no status line
    int statusCode = 0;                  // out: 0 when no response came
    TransportFailure failure = TransportFailure::None;  // out: why, when no response came
    const std::atomic<bool>* abort = nullptr;  // once set, the request ends without an answer
    bool noRedirect = false;
    std::string postBytes;  // sent instead of postText when not empty
    std::string proxy;
    int timeoutSeconds = 0;  // -1: the transport's own time-outs; below 1: 15 s
    std::string proxyUser;
    std::string proxyPassword;
    int credentialsFor = 1;  // 1: the proxy, 0: the server
    // A session to make the request on instead of the calling thread's own.
    std::shared_ptr<CurlSession> requestObject;
    bool mergeCookies = true;
    bool completeHeaders = true;
    bool normalizeHeaderCase = true;
    // The site's TLS checks for this request alone.
    TransportSettings transport;
};

// Makes one request with a browser-like header set and returns the response body; empty when
// no response arrived. Blocks the calling thread for the exchange; reports no errors.
std::string HttpRequestScripted(ScriptedRequest& request);

}  // namespace varnock::http

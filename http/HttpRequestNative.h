#pragma once

#include <atomic>
#include <string>

#include "http/TransportSettings.h"

namespace varnock::http {

// The parameters of one native request. Inputs keep their defaults when not set; the in/out and
// out fields are written back by HttpRequestNative, and keep what they held when it fails early.
struct NativeRequest {
    std::string url;
    int method = 0;  // 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5 DELETE, 6 TRACE, 7 CONNECT
    std::string postText;
    std::string cookies;          // in/out: sent when not empty; receives the merged text
    std::string responseCookies;  // out
    std::string headers;
    std::string responseHeaders;  // out: status line and header lines, each ended by CR LF
    bool noRedirect = false;
    std::string user;  // Basic credentials for the server
    std::string password;
    std::string proxy;  // empty: direct
    std::string proxyUser;
    std::string proxyPassword;
    int timeoutSeconds = 0;        // below 1: 30 s
    std::string redirectLocation;  // out: the last "Location: " line's value
    std::string statusText;        // out: "200 OK", or the failed stage's error text
    std::string responseBody;      // out: the raw body bytes
    bool mergeCookies = true;
    bool completeHeaders = true;
    std::string postBytes;  // sent instead of postText when not empty
    bool normalizeHeaderCase = true;
    // Once set, the request ends within about a tenth of a second without an answer.
    const std::atomic<bool>* abort = nullptr;
    // The site's TLS checks for this request alone.
    TransportSettings transport;
};

// Makes one request and returns the body as program text, decoded from the charset a meta tag
// declares; empty when the request failed before a response could be read (statusText says
// where). Blocks the calling thread, pumping the window while it processes the answer.
std::string HttpRequestNative(NativeRequest& request);

}  // namespace varnock::http

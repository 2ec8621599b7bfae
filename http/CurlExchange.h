#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/TransportFailure.h"
#include "http/TransportSettings.h"

namespace varnock::http {

class CurlSession;

// One HTTP/1.1 exchange as a request layer wants it on the wire. Internal to the transport: the
// request layers and the file transfer build one of these, the layers' own rules stay with them.
struct ExchangeRequest {
    std::string url;  // program text; only http and https are ever fetched
    std::string method = "GET";
    std::string body;
    // Lines "Name: value" sent in this order after Host (and after the credential lines). A line
    // with an empty value is not sent but keeps libcurl from adding a header of that name.
    std::vector<std::string> headerLines;
    std::string proxy;  // an HTTP proxy; empty: direct, whatever the environment says
    bool serverCredentials = false;
    std::string user;
    std::string password;
    bool proxyCredentials = false;  // Basic, sent with the first request to the proxy
    std::string proxyUser;
    std::string proxyPassword;
    // To http and https only, at most 10; 303 turns every method but HEAD into GET without a
    // body, 301 and 302 turn POST into GET. Server credentials, Authorization and Cookie lines
    // go only to the address's own scheme, host and port.
    bool followRedirects = true;
    long connectTimeoutMs = 60000;  // name resolution, connecting and the TLS handshake
    // Longest time sending or receiving may go without progress; interim (1xx) answers are none.
    long idleTimeoutMs = 30000;
    // When set, the answer's body goes here piece by piece instead of into the result (the body
    // of a redirect that is followed never arrives); returning false ends the exchange as
    // BodyIncomplete.
    std::function<bool(std::string_view piece)> bodySink;
    // Once set, the exchange ends within a tenth of a second with no answer (Aborted).
    const std::atomic<bool>* abort = nullptr;
    TransportSettings transport;
};

enum class ExchangeOutcome {
    Completed,
    NotSent,         // invalid address, refused scheme, no connection, failed handshake or send
    NoResponse,      // sent, but no complete response header block came back, or a redirect
                     // that cannot be followed
    BodyIncomplete,  // the headers came, the body broke off (body holds what arrived) or its
                     // Content-Length did not say where it ends
};

struct ExchangeResult {
    ExchangeOutcome outcome = ExchangeOutcome::NotSent;
    int statusCode = 0;
    // The last response's status line and header lines, each ended by CR LF. A proxy that
    // refuses a tunnel gives its own answer here, as it does for a request it forwards.
    std::string rawHeaders;
    std::string body;                                   // empty when a body sink took it
    TransportFailure failure = TransportFailure::None;  // why no answer came, when none did
};

// True for an address whose scheme is http or https (any letter case).
bool IsWebAddress(std::string_view url);

// The address as a request goes out with it: UTF-8, the path and query percent-encoded where
// they hold bytes a request line cannot carry, without fragment and credentials. Empty when it
// is no address libcurl can parse.
std::string RequestAddress(std::string_view url);

// Sets a libcurl handle (a CURL*) up to check certificates as the settings say, with the one
// parsed CA store of the process. The CAs are read at the handle's first TLS handshake, so that
// plain http never pays for them; when they cannot be read, that handshake fails
// (CURLE_SSL_CACERT_BADFILE). Always true.
bool ApplyTls(void* curlHandle, const TransportSettings& settings);

// Performs the exchange on the session's handle. Blocks; never throws.
ExchangeResult PerformExchange(CurlSession& session, const ExchangeRequest& request);

}  // namespace varnock::http

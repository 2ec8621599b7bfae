#pragma once

namespace varnock::http {

// Why an exchange got no answer, as far as the operator can act on it.
enum class TransportFailure {
    None,      // an answer came (or the exchange was never tried)
    Dns,       // the host name did not resolve
    Refused,   // nothing accepted the connection
    TimedOut,  // connecting or waiting for the answer took too long
    Tls,       // the TLS handshake failed, the certificate was not trusted
    Aborted,   // the caller ended the exchange
    Other,
};

}  // namespace varnock::http

#pragma once

#include <string>

namespace varnock::http {

// How one request treats TLS. Each request carries its own, so that requests for sites set up
// differently can run side by side; the default checks against the system's CAs.
struct TransportSettings {
    // Accepts any certificate: for a site whose certificate cannot be checked, never by default.
    bool insecureTls = false;
    // A PEM file of further CAs, trusted besides the system's own.
    std::string caFile;

    bool operator==(const TransportSettings&) const = default;
};

// Names the checks the settings make: a connection checked under one key is not to be used for
// a request under another.
std::string TlsKey(const TransportSettings& settings);

}  // namespace varnock::http

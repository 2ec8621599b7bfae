#pragma once

#include <string>

namespace varnock::http {

// How every request of the process treats TLS. Installed once at start-up, before the first
// request (tests install their own); each request reads the installed value when it starts.
struct TransportSettings {
    // Accepts any certificate: for a site whose certificate cannot be checked, never by default.
    bool insecureTls = false;
    // A PEM file of further CAs, trusted besides the system's own.
    std::string caFile;
};

void InstallTransportSettings(const TransportSettings& settings);
TransportSettings InstalledTransportSettings();

}  // namespace varnock::http

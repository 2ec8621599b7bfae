#pragma once

#include <string>

namespace varnock::demosite {

// Makes a CA and a server certificate it signs for host, 127.0.0.1 and localhost, and writes
// "ca.pem", "server.pem" and "server-key.pem" into folder. False when any step fails.
bool MakeSiteCertificates(const std::string& folder, const std::string& host);

// Makes a self-signed CA that signs nothing and writes it to pemFile: a CA a client may trust
// without trusting the site.
bool MakeUnrelatedCa(const std::string& pemFile, const std::string& commonName);

}  // namespace varnock::demosite

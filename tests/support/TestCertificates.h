#pragma once

#include <string>

#include "TempFolder.h"

namespace varnock::testsupport {

// A throwaway PKI for loopback TLS, made when constructed: a CA, a server certificate that CA
// signed for 127.0.0.1 and localhost, and a second CA that signed nothing. PEM files in a
// temporary folder that goes away with the object.
class TestCertificates {
public:
    TestCertificates();

    bool IsValid() const { return m_valid; }
    std::string CaFile() const { return m_folder.File("ca.pem"); }
    std::string OtherCaFile() const { return m_folder.File("other-ca.pem"); }
    std::string ServerCertFile() const { return m_folder.File("server.pem"); }
    std::string ServerKeyFile() const { return m_folder.File("server-key.pem"); }

private:
    TempFolder m_folder;
    bool m_valid = false;
};

}  // namespace varnock::testsupport

#include "TestCertificates.h"

#include "demosite/SiteCertificates.h"

namespace varnock::testsupport {

// The same maker as the demo site's, so that one piece of code knows how to build a PKI.
TestCertificates::TestCertificates() {
    m_valid = m_folder.IsValid() && demosite::MakeSiteCertificates(m_folder.Path(), "127.0.0.1") &&
              demosite::MakeUnrelatedCa(OtherCaFile(), "Varnock Other CA");
}

}  // namespace varnock::testsupport

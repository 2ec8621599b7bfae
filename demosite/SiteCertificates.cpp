/*
 * Creates the certificates for a local TLS site. It generates a P-256 key for a CA and another for
 * the server, makes a self-signed CA certificate, and makes a server certificate signed by that CA
 * and naming the site's addresses. It writes both certificates and the server key as PEM files. A
 * second entry point makes a separate self-signed CA that signs nothing. The unique_ptr aliases
 * own every OpenSSL object and file, so each early return frees whatever was built so far.
 */
#include "demosite/SiteCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace varnock::demosite {

namespace {

// The deleters let unique_ptr free keys and certificates and close files on every return path,
// including the failure returns in MakeCertificate and MakeSiteCertificates.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using File = std::unique_ptr<FILE, FileClose>;

// The extension is built from OpenSSL's configuration text, such as "hash" or "critical,CA:TRUE".
// The context names the issuer and the subject so that key identifiers can be taken from their
// keys. The built extension is freed here whether or not adding it succeeded.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Self-signed when issuer is null. altNames empty makes a CA.
Cert MakeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                     EVP_PKEY* issuerKey, const std::string& altNames) {
    Cert cert(X509_new());
    if (!cert) {
        return nullptr;
    }
    // The version field counts from zero, so 2 marks an X.509 v3 certificate, which the extensions
    // below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity runs from one hour before now to 365 days after, so a client clock up to an hour
    // behind still accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // For a self-signed certificate the signer is the certificate itself. Its subject becomes the
    // issuer name and anchors the authority key id, which is why the subject key id is added
    // first.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
              AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // Empty altNames gives a CA: critical CA:TRUE with only certificate and CRL signing. Otherwise
    // the certificate is a leaf that cannot sign others, carries the alt names, and is limited to
    // server authentication.
    if (altNames.empty()) {
        ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
             AddExtension(cert.get(), signer, NID_subject_alt_name, altNames) &&
             AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing uses the issuer's key when one is given, otherwise the certificate's own key. Any
    // failed extension or signature returns null, and the partly built certificate is freed.
    if (!ok || X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
        return nullptr;
    }
    return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
    File file(std::fopen(path.c_str(), "wb"));
    return file && PEM_write_X509(file.get(), cert) == 1;
}

// The null cipher arguments write the private key unencrypted, so the server can load it without a
// passphrase.
bool WriteKey(const std::string& path, EVP_PKEY* key) {
    File file(std::fopen(path.c_str(), "wb"));
    return file &&
           PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

bool MakeSiteCertificates(const std::string& folder, const std::string& host) {
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) {
        return false;
    }
    Cert ca = MakeCertificate(caKey.get(), "Varnock Demo Site CA", 1, nullptr, nullptr, "");
    if (!ca) {
        return false;
    }
    std::string altNames = "IP:127.0.0.1,DNS:localhost";
    if (host != "127.0.0.1") {
        altNames += ",IP:" + host;
    }
    Cert server =
        MakeCertificate(serverKey.get(), host.c_str(), 2, ca.get(), caKey.get(), altNames);
    // The files are written in order and writing stops at the first failure, so earlier files may
    // already be on disk. The CA key is never written, so nothing else can later be signed by this
    // CA.
    return server && WriteCert(folder + "/ca.pem", ca.get()) &&
           WriteCert(folder + "/server.pem", server.get()) &&
           WriteKey(folder + "/server-key.pem", serverKey.get());
}

// A fresh key and serial 1 make a CA of the same shape as the site's. Only its certificate is
// written; the key is dropped on return.
bool MakeUnrelatedCa(const std::string& pemFile, const std::string& commonName) {
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        return false;
    }
    Cert ca = MakeCertificate(key.get(), commonName.c_str(), 1, nullptr, nullptr, "");
    return ca && WriteCert(pemFile, ca.get());
}

}  // namespace varnock::demosite

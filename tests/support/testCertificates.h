#pragma once
// Keys and certificates made for a test, and files to hold them: a
// certificate authority, intermediates and servers' certificates, each
// with its own EC P-256 key (or, where a test asks, an RSA one).

#include <openssl/types.h>

#include <memory>
#include <string>

namespace quorvel::testing {

struct KeyFree {
    void operator()(EVP_PKEY* key) const;
};
struct CertificateFree {
    void operator()(X509* certificate) const;
};

struct Identity {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    std::unique_ptr<X509, CertificateFree> certificate;

    std::string keyPem() const;
    // The key encrypted with a passphrase, as `openssl pkey -aes128` writes it.
    std::string encryptedKeyPem(const std::string& passphrase) const;
    std::string certificatePem() const;
};

// A certificate of its own signing; an authority may sign others.
Identity selfSigned(const std::string& commonName, bool authority = false);

// The same with an RSA key (2048 bits) in place of the EC one.
Identity selfSignedRsa(const std::string& commonName);

// A certificate the issuer signs.
Identity issuedBy(const Identity& issuer, const std::string& commonName, bool authority = false);

// The common name a certificate names as its subject.
std::string commonNameOf(X509* certificate);

// A folder of the test's own under the system's temporary folder, removed
// with everything in it when the record goes.
struct TempFolder {
    std::string path;

    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Writes a file in the folder; its path.
    std::string write(const std::string& name, const std::string& content) const;
};

}  // namespace quorvel::testing

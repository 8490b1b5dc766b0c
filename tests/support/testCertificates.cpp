#include "tests/support/testCertificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quorvel::testing {
namespace {

// Made keys and certificates are the test's own: a failure to make one is a
// fault of the test, not of what it tests.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

std::string pemOf(int (*writer)(BIO*, void*), void* object) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    require(bio && writer(bio.get(), object) == 1, "PEM");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
    X509_EXTENSION_free(extension);
}

Identity make(const std::string& commonName, const Identity* issuer, bool authority, bool rsa = false) {
    static long serial = 1;
    Identity made;
    made.key.reset(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    require(made.key != nullptr, "key");
    made.certificate.reset(X509_new());
    X509* certificate = made.certificate.get();
    require(certificate != nullptr, "certificate");
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, made.key.get());
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509* issuerCertificate = issuer != nullptr ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
    if (authority) {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : made.key.get();
    require(X509_sign(certificate, signer, EVP_sha256()) > 0, "signature");
    return made;
}

}  // namespace

void KeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

void CertificateFree::operator()(X509* certificate) const {
    X509_free(certificate);
}

std::string Identity::keyPem() const {
    return pemOf(
        [](BIO* bio, void* object) {
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0, nullptr, nullptr);
        },
        key.get());
}

std::string Identity::encryptedKeyPem(const std::string& passphrase) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    require(bio && PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_128_cbc(), passphrase.c_str(),
                                                 static_cast<int>(passphrase.size()), nullptr, nullptr) == 1,
            "encrypted PEM");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string Identity::certificatePem() const {
    return pemOf([](BIO* bio, void* object) { return PEM_write_bio_X509(bio, static_cast<X509*>(object)); },
                 certificate.get());
}

Identity selfSigned(const std::string& commonName, bool authority) {
    return make(commonName, nullptr, authority);
}

Identity selfSignedRsa(const std::string& commonName) {
    return make(commonName, nullptr, false, true);
}

Identity issuedBy(const Identity& issuer, const std::string& commonName, bool authority) {
    return make(commonName, &issuer, authority);
}

std::string commonNameOf(X509* certificate) {
    if (certificate == nullptr) return "";
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    return name;
}

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-tls-XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr, "temporary folder");
    path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string TempFolder::write(const std::string& name, const std::string& content) const {
    std::string file = path + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out << content;
    require(static_cast<bool>(out), "file");
    return file;
}

}  // namespace quorvel::testing

#include "tls/tlsCredentials.h"

#include "tls/openSslErrors.h"

#include "platform/regularFile.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

namespace quorvel {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The whole file, read by the platform, so that OpenSSL never opens a path
// (it would wait on a FIFO); empty when it is read, else why not.
std::string unreadable(const std::string& file, std::string& bytes) {
    const FileRead read = readRegularFile(file, MostTlsFileBytes, bytes);
    switch (read.result) {
    case FileReadResult::Read:
        return "";
    case FileReadResult::CannotRead:
        return "cannot read " + file + ": " + read.systemReason;
    case FileReadResult::NotRegular:
        return file + " is not a regular file";
    case FileReadResult::TooLarge:
        break;
    }
    return file + " is larger than " + std::to_string(MostTlsFileBytes >> 20) + " MiB";
}

std::unique_ptr<BIO, BioFree> memoryBio(const std::string& bytes) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Whether an error queued, the earliest or the latest, is of that library
// and reason.
bool errorIs(unsigned long error, int library, int reason) {
    return error != 0 && !ERR_SYSTEM_ERROR(error) && ERR_GET_LIB(error) == library && ERR_GET_REASON(error) == reason;
}
bool firstErrorIs(int library, int reason) {
    return errorIs(ERR_peek_error(), library, reason);
}

// A key that asks for a passphrase is refused rather than asked for one:
// OpenSSL's own answer would read the terminal, and a service has none.
int refusePassphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return 0;
}

void configure(SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // The peer may not start a new handshake on a connection: it costs the
    // server a handshake's work for nothing a chat needs.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    // An idle connection holds no record buffers, only its session's state.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    // Tickets, which the client keeps, still let it resume; a cache here
    // would keep up to 20,480 sessions of clients long gone.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
}

std::string certificateProblem(const std::string& certificateFile) {
    if (firstErrorIs(ERR_LIB_PEM, PEM_R_NO_START_LINE)) {
        clearOpenSslErrors();
        return "no PEM certificate in " + certificateFile;
    }
    return "the certificate in " + certificateFile + " cannot be used: " + takeOpenSslReason();
}

std::string mismatch(const std::string& keyFile, const std::string& certificateFile) {
    clearOpenSslErrors();
    return "the key in " + keyFile + " does not match the certificate in " + certificateFile;
}

std::string keyProblem(const std::string& keyFile, const std::string& certificateFile, bool passphraseAsked) {
    if (passphraseAsked) {
        clearOpenSslErrors();
        return "the key in " + keyFile + " is encrypted; the server needs it without a passphrase";
    }
    if (firstErrorIs(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH) || firstErrorIs(ERR_LIB_X509, X509_R_KEY_TYPE_MISMATCH)) {
        return mismatch(keyFile, certificateFile);
    }
    // What the decoders say of a file with no key they know in it.
    if (firstErrorIs(ERR_LIB_OSSL_DECODER, ERR_R_UNSUPPORTED) || firstErrorIs(ERR_LIB_PEM, PEM_R_NO_START_LINE)) {
        clearOpenSslErrors();
        return "no PEM private key in " + keyFile;
    }
    return "the key in " + keyFile + " cannot be used: " + takeOpenSslReason();
}

// As SSL_CTX_use_certificate_chain_file does it, from the file's bytes: the
// first certificate is the server's, each one after it is of its chain, and
// only the end of the text ends the chain. The server's certificate is kept
// in leaf, for the key to be compared with.
bool useCertificateChain(SSL_CTX* context, const std::string& pem, Certificate& leaf) {
    auto bio = memoryBio(pem);
    bool passphraseAsked = false;
    if (!bio) return false;
    leaf.reset(PEM_read_bio_X509_AUX(bio.get(), nullptr, refusePassphrase, &passphraseAsked));
    if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1 || ERR_peek_error() != 0) return false;
    for (;;) {
        X509* next = PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, &passphraseAsked);
        if (next == nullptr) break;
        if (SSL_CTX_add0_chain_cert(context, next) != 1) {
            X509_free(next);
            return false;
        }
    }
    if (!errorIs(ERR_peek_last_error(), ERR_LIB_PEM, PEM_R_NO_START_LINE)) return false;
    clearOpenSslErrors();
    return true;
}

// The key, compared with the certificate before the context takes it: the
// context files a key by its type, and one of another type than the
// certificate would find no certificate beside it.
bool usePrivateKey(SSL_CTX* context, const std::string& pem, X509* leaf, const std::string& keyFile,
                   const std::string& certificateFile, std::string& reason) {
    auto bio = memoryBio(pem);
    bool passphraseAsked = false;
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &passphraseAsked) : nullptr);
    if (!key) {
        reason = keyProblem(keyFile, certificateFile, passphraseAsked);
        return false;
    }
    if (X509_check_private_key(leaf, key.get()) != 1) {
        reason = mismatch(keyFile, certificateFile);
        return false;
    }
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        reason = keyProblem(keyFile, certificateFile, false);
        return false;
    }
    return true;
}

// The two files' texts; the key's is wiped once it has been taken.
struct PemTexts {
    std::string certificate;
    std::string key;

    ~PemTexts() { OPENSSL_cleanse(key.data(), key.size()); }
};

bool loadInto(SSL_CTX* context, const PemTexts& pem, const std::string& certificateFile, const std::string& keyFile,
              std::string& reason, TlsFile& faultyFile) {
    clearOpenSslErrors();
    Certificate leaf;
    if (!useCertificateChain(context, pem.certificate, leaf)) {
        reason = certificateProblem(certificateFile);
        faultyFile = TlsFile::Certificate;
        return false;
    }
    if (!usePrivateKey(context, pem.key, leaf.get(), keyFile, certificateFile, reason)) {
        faultyFile = TlsFile::Key;
        return false;
    }
    return true;
}

}  // namespace

TlsCredentials::TlsCredentials(TlsCredentials&& other) noexcept : context(std::exchange(other.context, nullptr)) {}

TlsCredentials& TlsCredentials::operator=(TlsCredentials&& other) noexcept {
    if (this != &other) {
        SSL_CTX_free(context);
        context = std::exchange(other.context, nullptr);
    }
    return *this;
}

TlsCredentials::~TlsCredentials() {
    SSL_CTX_free(context);
}

bool loadTlsCredentials(TlsCredentials& credentials, const std::string& certificateFile, const std::string& keyFile,
                        std::string& reason, TlsFile& faultyFile) {
    PemTexts pem;
    reason = unreadable(certificateFile, pem.certificate);
    faultyFile = TlsFile::Certificate;
    if (reason.empty()) {
        reason = unreadable(keyFile, pem.key);
        faultyFile = TlsFile::Key;
    }
    if (!reason.empty()) return false;
    clearOpenSslErrors();
    TlsCredentials fresh;
    fresh.context = SSL_CTX_new(TLS_server_method());
    if (fresh.context == nullptr) {
        reason = "cannot make a TLS context: " + takeOpenSslReason();
        faultyFile = TlsFile::Certificate;
        return false;
    }
    configure(fresh.context);
    if (!loadInto(fresh.context, pem, certificateFile, keyFile, reason, faultyFile)) return false;
    credentials = std::move(fresh);
    return true;
}

bool loadTlsCredentials(TlsCredentials& credentials, const std::string& certificateFile, const std::string& keyFile,
                        std::string& reason) {
    TlsFile faultyFile;
    return loadTlsCredentials(credentials, certificateFile, keyFile, reason, faultyFile);
}

}  // namespace quorvel

#include "tls/tlsCredentials.h"

#include "tls/openSslErrors.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace quorvel {

namespace {

// Empty when the file can be opened and read from; otherwise why not, in the
// system's words. A folder opens, and fails at the first read.
std::string unreadable(const std::string& file) {
    std::FILE* opened = std::fopen(file.c_str(), "rb");
    if (opened == nullptr) return std::strerror(errno);
    errno = 0;
    std::fgetc(opened);
    std::string problem = std::ferror(opened) ? std::strerror(errno != 0 ? errno : EIO) : "";
    std::fclose(opened);
    return problem;
}

// The earliest error queued, whether it is of that library and reason.
bool firstErrorIs(int library, int reason) {
    unsigned long error = ERR_peek_error();
    return error != 0 && !ERR_SYSTEM_ERROR(error) && ERR_GET_LIB(error) == library && ERR_GET_REASON(error) == reason;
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

std::string keyProblem(const std::string& keyFile, const std::string& certificateFile, bool passphraseAsked) {
    if (passphraseAsked) {
        clearOpenSslErrors();
        return "the key in " + keyFile + " is encrypted; the server needs it without a passphrase";
    }
    if (firstErrorIs(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH) || firstErrorIs(ERR_LIB_X509, X509_R_KEY_TYPE_MISMATCH)) {
        clearOpenSslErrors();
        return "the key in " + keyFile + " does not match the certificate in " + certificateFile;
    }
    // What the decoders say of a file with no key they know in it.
    if (firstErrorIs(ERR_LIB_OSSL_DECODER, ERR_R_UNSUPPORTED) || firstErrorIs(ERR_LIB_PEM, PEM_R_NO_START_LINE)) {
        clearOpenSslErrors();
        return "no PEM private key in " + keyFile;
    }
    return "the key in " + keyFile + " cannot be used: " + takeOpenSslReason();
}

bool loadInto(SSL_CTX* context, const std::string& certificateFile, const std::string& keyFile, std::string& reason) {
    clearOpenSslErrors();
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
        reason = certificateProblem(certificateFile);
        return false;
    }
    bool passphraseAsked = false;
    SSL_CTX_set_default_passwd_cb(context, refusePassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(context, &passphraseAsked);
    bool keyTaken = SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    SSL_CTX_set_default_passwd_cb(context, nullptr);
    // Taking the key compares it with the certificate already; checked again
    // in case a key of another type slipped through.
    if (keyTaken && SSL_CTX_check_private_key(context) != 1) keyTaken = false;
    if (!keyTaken) {
        reason = keyProblem(keyFile, certificateFile, passphraseAsked);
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
                        std::string& reason) {
    for (const std::string* file : {&certificateFile, &keyFile}) {
        std::string problem = unreadable(*file);
        if (!problem.empty()) {
            reason = "cannot read " + *file + ": " + problem;
            return false;
        }
    }
    clearOpenSslErrors();
    TlsCredentials fresh;
    fresh.context = SSL_CTX_new(TLS_server_method());
    if (fresh.context == nullptr) {
        reason = "cannot make a TLS context: " + takeOpenSslReason();
        return false;
    }
    configure(fresh.context);
    if (!loadInto(fresh.context, certificateFile, keyFile, reason)) return false;
    credentials = std::move(fresh);
    return true;
}

}  // namespace quorvel

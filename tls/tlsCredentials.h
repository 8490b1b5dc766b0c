#pragma once
// The server's certificate and key for TLS (--tls-cert FILE --tls-key FILE),
// held as the OpenSSL context that sessions are made from.
//
// What the context accepts: TLS 1.2 and 1.3, server side, no client
// certificates asked for, no renegotiation, and no session cache on the
// server (resumption goes through tickets, which the client keeps), so that
// nothing held grows with the clients that have come and gone.

#include <cstddef>
#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quorvel {

// Owns one reference to the context; sessions made from it hold their own
// (OpenSSL counts them), so credentials replaced or destroyed leave the
// sessions made earlier working. A moved-from record owns nothing.
struct TlsCredentials {
    ssl_ctx_st* context = nullptr;

    TlsCredentials() = default;
    TlsCredentials(TlsCredentials&& other) noexcept;
    TlsCredentials& operator=(TlsCredentials&& other) noexcept;
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;
    ~TlsCredentials();

    bool loaded() const { return context != nullptr; }
};

// The most either file may hold: a chain of certificates is a few KiB.
constexpr std::size_t MostTlsFileBytes = 1u << 20;

// Which of the two files a failure is about.
enum class TlsFile { Certificate, Key };

// Reads the certificate file (PEM; the server's certificate first, then any
// intermediate certificates, as a chain file has them) and the key file (PEM,
// not encrypted: a server started by a service manager has no one to ask for
// a passphrase). Each must be a regular file: what is not one (a FIFO) is
// refused at once, never waited on. On success the credentials hold the new
// context, and the one they held before, if any, is let go: this is the
// reload too; new sessions are made from the new one. On failure
// they are left as they were, reason says why in one line without a final
// newline, such as "cannot read /etc/quorvel/key.pem: Permission denied" or
// "the key in key.pem does not match the certificate in cert.pem", and
// faultyFile which file it is about (a key that is not the certificate's is
// the key's fault).
//
// Calls on one record must not overlap (make sessions and reload on one
// thread, or under one lock); sessions already made are not touched.
bool loadTlsCredentials(TlsCredentials& credentials, const std::string& certificateFile, const std::string& keyFile,
                        std::string& reason, TlsFile& faultyFile);
bool loadTlsCredentials(TlsCredentials& credentials, const std::string& certificateFile, const std::string& keyFile,
                        std::string& reason);

}  // namespace quorvel

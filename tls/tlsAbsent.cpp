// The build without TLS (Windows): the records exist, so that the relay is
// one code for both builds, but no credentials ever load and no session ever
// opens, and the server's options refuse --tls-cert and --tls-key. Under
// Wine 8, Windows' own TLS (Schannel) cannot act as a TLS server
// (AcceptSecurityContext answers SEC_E_UNSUPPORTED_FUNCTION), so a TLS
// server in quorvel.exe could not be tested here.

#include "tls/tlsCredentials.h"
#include "tls/tlsSession.h"

namespace quorvel {

bool tlsAvailable() {
    return false;
}

TlsCredentials::TlsCredentials(TlsCredentials&&) noexcept {}
TlsCredentials& TlsCredentials::operator=(TlsCredentials&&) noexcept {
    return *this;
}
TlsCredentials::~TlsCredentials() = default;

bool loadTlsCredentials(TlsCredentials&, const std::string&, const std::string&, std::string& reason,
                        TlsFile& faultyFile) {
    reason = "this build has no TLS (the Linux build has)";
    faultyFile = TlsFile::Certificate;
    return false;
}

bool loadTlsCredentials(TlsCredentials& credentials, const std::string& certificateFile, const std::string& keyFile,
                        std::string& reason) {
    TlsFile faultyFile;
    return loadTlsCredentials(credentials, certificateFile, keyFile, reason, faultyFile);
}

TlsSession::TlsSession(TlsSession&&) noexcept {}
TlsSession& TlsSession::operator=(TlsSession&&) noexcept {
    return *this;
}
TlsSession::~TlsSession() = default;

bool openTlsSession(TlsSession&, const TlsCredentials&) {
    return false;
}
void takeCiphertext(TlsSession&, std::string_view) {}
void endCiphertext(TlsSession&) {}
TlsRead readPlaintext(TlsSession&, char*, std::size_t) {
    return TlsRead{TlsFailed, 0, false};
}
bool plaintextWaiting(const TlsSession&) {
    return false;
}
bool handshakeDone(const TlsSession&) {
    return false;
}
TlsWriteResult writePlaintext(TlsSession&, std::string_view) {
    return TlsWriteFailed;
}
std::string_view pendingCiphertext(const TlsSession&) {
    return {};
}
void consumeCiphertext(TlsSession&, std::size_t) {}
void sayCloseNotify(TlsSession&) {}
std::size_t tlsHeldBytes(const TlsSession&) {
    return 0;
}

}  // namespace quorvel

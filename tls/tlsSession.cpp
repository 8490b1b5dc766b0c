#include "tls/tlsSession.h"

#include "tls/openSslErrors.h"
#include "tls/tlsCredentials.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <utility>

namespace quorvel {
namespace {

std::size_t bioStorage(BIO* bio) {
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio, &memory);
    return memory != nullptr ? memory->max : 0;
}

// A memory BIO keeps its largest storage until it is freed; a drained one
// holding much is replaced by a new, empty one.
bool wantsFreshBio(BIO* bio) {
    return BIO_ctrl_pending(bio) == 0 && bioStorage(bio) > TlsKeptBioBytes;
}

void renewIncoming(TlsSession& session) {
    if (!wantsFreshBio(session.incoming)) return;
    BIO* fresh = BIO_new(BIO_s_mem());
    if (fresh == nullptr) return;
    SSL_set0_rbio(session.ssl, fresh);  // frees the old one
    session.incoming = fresh;
}

void renewOutgoing(TlsSession& session) {
    if (!wantsFreshBio(session.outgoing)) return;
    BIO* fresh = BIO_new(BIO_s_mem());
    if (fresh == nullptr) return;
    SSL_set0_wbio(session.ssl, fresh);  // frees the old one
    session.outgoing = fresh;
}

void fail(TlsSession& session, std::string reason) {
    session.failed = true;
    session.failure = std::move(reason);
}

// OpenSSL's own view of a session that failed is that it is in its
// handshake again; whether the client's Finished had come says whether it
// had completed.
void noteHandshake(TlsSession& session) {
    if (session.handshakeCompleted || !session.open()) return;
    unsigned char finished[EVP_MAX_MD_SIZE];
    session.handshakeCompleted = SSL_is_init_finished(session.ssl) == 1 ||
                                 (session.failed && SSL_get_peer_finished(session.ssl, finished, sizeof finished) > 0);
}

TlsRead readOutcome(TlsSession& session, TlsReadResult result, std::size_t bytes = 0) {
    noteHandshake(session);
    return TlsRead{result, bytes, session.handshakeCompleted};
}

// What a read that OpenSSL refused comes to.
TlsRead refusedRead(TlsSession& session, int returned) {
    switch (SSL_get_error(session.ssl, returned)) {
    case SSL_ERROR_WANT_READ:
        clearOpenSslErrors();
        return readOutcome(session, session.ciphertextEnded ? TlsCutShort : TlsWantsCiphertext);
    case SSL_ERROR_ZERO_RETURN:
        clearOpenSslErrors();
        return readOutcome(session, TlsPeerClosed);
    default:
        // A memory BIO never ends nor blocks a write, so anything else is a
        // failure of the protocol, of the peer, or of OpenSSL itself.
        fail(session, takeOpenSslReason());
        return readOutcome(session, TlsFailed);
    }
}

void freeSession(TlsSession& session) {
    SSL_free(session.ssl);  // and both BIOs with it
    session.ssl = nullptr;
    session.incoming = nullptr;
    session.outgoing = nullptr;
}

// What a session holds, taken from another, which is left as a new one:
// open() false, every flag down.
void takeOver(TlsSession& into, TlsSession& from) {
    into.ssl = std::exchange(from.ssl, nullptr);
    into.incoming = std::exchange(from.incoming, nullptr);
    into.outgoing = std::exchange(from.outgoing, nullptr);
    into.ciphertextEnded = std::exchange(from.ciphertextEnded, false);
    into.failed = std::exchange(from.failed, false);
    into.handshakeCompleted = std::exchange(from.handshakeCompleted, false);
    into.failure = std::exchange(from.failure, std::string());
    into.ciphertextTaken = std::exchange(from.ciphertextTaken, 0);
}

}  // namespace

TlsSession::TlsSession(TlsSession&& other) noexcept {
    takeOver(*this, other);
}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
    if (this != &other) {
        freeSession(*this);
        takeOver(*this, other);
    }
    return *this;
}

TlsSession::~TlsSession() {
    freeSession(*this);
}

bool openTlsSession(TlsSession& session, const TlsCredentials& credentials) {
    if (!credentials.loaded()) return false;
    clearOpenSslErrors();
    TlsSession fresh;
    fresh.ssl = SSL_new(credentials.context);  // holds a reference to the context
    if (fresh.ssl == nullptr) return false;
    BIO* incoming = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    if (incoming == nullptr || outgoing == nullptr) {
        BIO_free(incoming);
        BIO_free(outgoing);
        clearOpenSslErrors();
        return false;
    }
    // Reading an empty memory BIO asks to retry, as a non-blocking socket
    // would: the end of the stream is endCiphertext's to say.
    SSL_set_bio(fresh.ssl, incoming, outgoing);
    fresh.incoming = incoming;
    fresh.outgoing = outgoing;
    SSL_set_accept_state(fresh.ssl);
    session = std::move(fresh);
    return true;
}

void takeCiphertext(TlsSession& session, std::string_view ciphertext) {
    if (!session.open() || session.failed || ciphertext.empty()) return;
    clearOpenSslErrors();
    std::size_t written = 0;
    if (BIO_write_ex(session.incoming, ciphertext.data(), ciphertext.size(), &written) != 1 ||
        written != ciphertext.size()) {
        fail(session, "out of memory for the ciphertext received");
        clearOpenSslErrors();
        return;
    }
    session.ciphertextTaken += ciphertext.size();
}

void endCiphertext(TlsSession& session) {
    session.ciphertextEnded = true;
}

TlsRead readPlaintext(TlsSession& session, char* into, std::size_t most) {
    if (!session.open() || session.failed) return readOutcome(session, TlsFailed);
    clearOpenSslErrors();
    std::size_t bytes = 0;
    int returned = SSL_read_ex(session.ssl, into, most, &bytes);
    TlsRead outcome = returned == 1 ? readOutcome(session, TlsPlaintext, bytes) : refusedRead(session, returned);
    renewIncoming(session);
    renewOutgoing(session);  // a handshake's flight may have been read out already
    return outcome;
}

bool plaintextWaiting(const TlsSession& session) {
    // Once the session has ended, OpenSSL reads nothing more of what was
    // taken in, and a read only says again how it ended.
    if (!session.open() || session.failed || (SSL_get_shutdown(session.ssl) & SSL_RECEIVED_SHUTDOWN) != 0) {
        return false;
    }
    return SSL_pending(session.ssl) > 0 || BIO_ctrl_pending(session.incoming) > 0;
}

bool handshakeDone(const TlsSession& session) {
    return session.handshakeCompleted;
}

TlsWriteResult writePlaintext(TlsSession& session, std::string_view plaintext) {
    bool closed = !session.open() || (SSL_get_shutdown(session.ssl) & SSL_SENT_SHUTDOWN) != 0;
    if (closed || session.failed) return TlsWriteFailed;
    if (!handshakeDone(session)) return TlsNotYet;
    if (plaintext.empty()) return TlsWritten;
    clearOpenSslErrors();
    // A memory BIO takes every record at once, so the write is whole or
    // fails (partial writes are not enabled).
    std::size_t written = 0;
    if (SSL_write_ex(session.ssl, plaintext.data(), plaintext.size(), &written) == 1) return TlsWritten;
    fail(session, takeOpenSslReason());
    return TlsWriteFailed;
}

std::string_view pendingCiphertext(const TlsSession& session) {
    if (!session.open()) return {};
    char* bytes = nullptr;
    long length = BIO_get_mem_data(session.outgoing, &bytes);
    return length > 0 ? std::string_view(bytes, static_cast<std::size_t>(length)) : std::string_view();
}

void consumeCiphertext(TlsSession& session, std::size_t sent) {
    if (!session.open()) return;
    char discarded[4096];
    while (sent > 0) {
        int chunk = static_cast<int>(std::min(sent, sizeof discarded));
        int read = BIO_read(session.outgoing, discarded, chunk);
        if (read <= 0) break;
        sent -= static_cast<std::size_t>(read);
    }
    renewOutgoing(session);
}

void sayCloseNotify(TlsSession& session) {
    if (!session.open() || session.failed || !handshakeDone(session)) return;
    clearOpenSslErrors();
    SSL_shutdown(session.ssl);  // 0 with a memory BIO: said, the peer's not yet heard
    clearOpenSslErrors();
}

std::size_t tlsHeldBytes(const TlsSession& session) {
    if (!session.open()) return 0;
    std::size_t held = bioStorage(session.incoming) + bioStorage(session.outgoing);
    // SSL_has_pending: a record, or part of one, in OpenSSL's read buffer.
    if (SSL_has_pending(session.ssl) == 1) held += TlsRecordBufferBytes;
    // From the first read on, which ciphertext taken in prompts; until the
    // handshake has completed, when OpenSSL lets both go.
    if (!session.handshakeCompleted && session.ciphertextTaken > 0) held += TlsHandshakeBufferBytes;
    return held;
}

}  // namespace quorvel

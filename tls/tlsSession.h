#pragma once
// One client's TLS connection as a transformer of bytes: the caller hands it
// the ciphertext its socket received and sends what it gives back; it reads
// plaintext out and writes plaintext in. It never touches a socket (every
// sockets call stays in platform/) and never waits: each call does what the
// bytes at hand allow and returns. Server side only.
//
// How a caller drives it, each time the socket has something:
//   takeCiphertext(what recv gave)     or endCiphertext() when recv gave 0
//   readPlaintext(up to N bytes)       advances the handshake too
//   pendingCiphertext() to send, consumeCiphertext(what send took)
// and, while plaintextWaiting(), readPlaintext again without the socket:
// one read gives at most what was asked for, and the rest of a record stays
// decrypted in the session. Ciphertext to send can come from any call
// (handshake messages, tickets, alerts, records of written plaintext), so
// the caller looks at pendingCiphertext() after each.
//
// Memory, and how the caller keeps it bounded (see tlsHeldBytes):
// - take in one recv's worth at a time, and only when plaintextWaiting() is
//   false: then the session holds at most that plus one record (16 KiB of
//   plaintext), and the rest waits in the socket, where TCP holds it back;
// - write plaintext only while pendingCiphertext() is empty or small, so
//   what waits for a slow reader stays in the caller's own backlog (and its
//   limits) rather than here as ciphertext.
// Beyond what tlsHeldBytes counts, OpenSSL holds a fixed cost per session
// (the connection's state: keys, cipher contexts, negotiated parameters).
// Measured with OpenSSL 3.0.22 (bench/tls, quorvel_tls_memory: the
// allocator's footprint of what OpenSSL allocated for the server's side):
// 9.3 KiB before the first byte; 14.2 KiB besides the 31 KiB counted while a
// TLS 1.3 handshake waits for the client's last flight; 14.7 KiB once idle
// after a TLS 1.3 handshake over X25519 (19.6 KiB over P-384), 13.9 KiB
// after TLS 1.2. In the server's resident memory (the bench's tls-memory
// loads) an idle TLS client costs some 19 to 20 KB in all, 10,000 of them
// some 200 MB, and one in its handshake some 51 KB.
//
// The handshake's deadline is the caller's: handshakeDone() says whether it
// has completed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ssl_st;  // OpenSSL's SSL
struct bio_st;  // OpenSSL's BIO

namespace quorvel {

struct TlsCredentials;

enum TlsReadResult {
    TlsPlaintext = 0,        // `bytes` bytes of plaintext were read, 1 to the most asked for
    TlsWantsCiphertext = 1,  // nothing to read until more ciphertext comes
    TlsPeerClosed = 2,       // the peer's close_notify: an orderly close
    TlsCutShort = 3,         // the ciphertext ended (endCiphertext) without close_notify
    TlsFailed = 4,           // a fatal failure; the session's failure says why
};

struct TlsRead {
    TlsReadResult result = TlsWantsCiphertext;
    std::size_t bytes = 0;
    // Whether the handshake had completed. A TlsCutShort or TlsFailed
    // without it is a failed handshake: a client that speaks no TLS (plain
    // text on a TLS port fails at its first bytes), one that left, or one
    // whose TLS the server does not accept.
    bool handshakeDone = false;
};

enum TlsWriteResult {
    TlsWritten = 0,      // all of it is now ciphertext in pendingCiphertext()
    TlsNotYet = 1,       // the handshake has not completed: nothing was taken
    TlsWriteFailed = 2,  // the session has failed or said close_notify: nothing was taken
};

// Owns the OpenSSL connection and, through it, its two memory BIOs. A
// moved-from session owns nothing. Only one thread at a time may use one
// session; sessions of one set of credentials may be used on any threads.
struct TlsSession {
    ssl_st* ssl = nullptr;
    bio_st* incoming = nullptr;  // ciphertext taken in, not yet read by OpenSSL
    bio_st* outgoing = nullptr;  // ciphertext waiting to be sent
    bool ciphertextEnded = false;
    bool failed = false;
    // Kept once seen: a failure after the handshake does not undo it.
    bool handshakeCompleted = false;
    // Why it failed, in OpenSSL's words ("wrong version number").
    std::string failure;
    // Every byte ever taken in: 0 for a client that sent nothing at all.
    std::uint64_t ciphertextTaken = 0;

    TlsSession() = default;
    TlsSession(TlsSession&& other) noexcept;
    TlsSession& operator=(TlsSession&& other) noexcept;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    ~TlsSession();

    bool open() const { return ssl != nullptr; }
};

// Makes a session, waiting for a client's handshake, from the credentials as
// they are now (a later reload leaves it as it is). False when the
// credentials hold nothing or OpenSSL has no memory; the session is then
// left as it was.
bool openTlsSession(TlsSession& session, const TlsCredentials& credentials);

// Ciphertext the socket received. Out of memory, the session fails (the
// next read says so).
void takeCiphertext(TlsSession& session, std::string_view ciphertext);

// The socket's stream has ended (recv returned 0): once what was taken in is
// read, a read gives TlsPeerClosed if close_notify came, else TlsCutShort.
void endCiphertext(TlsSession& session);

// Reads at most `most` bytes (at least 1) of plaintext into `into`,
// advancing the handshake with what was taken in. After TlsPeerClosed,
// TlsCutShort or TlsFailed every read gives the same again.
TlsRead readPlaintext(TlsSession& session, char* into, std::size_t most);

// Whether a read may give something without more ciphertext: plaintext
// decrypted and not yet read, or ciphertext taken in and not yet looked at;
// never once the session has failed or the peer's close_notify was read.
bool plaintextWaiting(const TlsSession& session);

// Whether the handshake has completed.
bool handshakeDone(const TlsSession& session);

// Encrypts all of `plaintext` (as records of up to 16 KiB), once the
// handshake has completed. The caller bounds what it offers.
TlsWriteResult writePlaintext(TlsSession& session, std::string_view plaintext);

// The ciphertext waiting to be sent, valid until the next call on the
// session. After a failure it may hold an alert for the peer, worth one try.
std::string_view pendingCiphertext(const TlsSession& session);

// Forgets the first `sent` bytes of pendingCiphertext(), which the socket took.
void consumeCiphertext(TlsSession& session, std::size_t sent);

// Queues close_notify, to be sent before the socket is closed, once the
// handshake has completed (before it there is nothing to close). Nothing can
// be written after it.
void sayCloseNotify(TlsSession& session);

// The memory the session holds for bytes in transit and for its handshake,
// as far as can be known: the storage of both BIOs; OpenSSL's record buffer
// while it holds a record, whole or in part (TlsRecordBufferBytes); and its
// handshake buffers once ciphertext has come and until the handshake has
// completed (TlsHandshakeBufferBytes). What OpenSSL holds beyond it is a
// fixed cost per session, stated above.
std::size_t tlsHeldBytes(const TlsSession& session);

// The most a drained BIO keeps for the next bytes (so an idle session keeps
// at most twice this in its two), enough for a pass's chat for one client so
// that chatter does not allocate a BIO each time; more is let go at once.
constexpr std::size_t TlsKeptBioBytes = 2 * 1024;

// The storage OpenSSL takes to read one record: 16 KiB of plaintext, the
// record's header and the most its encryption adds; 16,712 bytes with
// OpenSSL 3.0 (measured), rounded up.
constexpr std::size_t TlsRecordBufferBytes = 17 * 1024;

// What OpenSSL holds while a handshake is under way, beyond a session's
// fixed cost: the buffer of handshake messages and the buffering BIO of the
// flights it sends; 30,040 bytes with OpenSSL 3.0 (measured), rounded up.
constexpr std::size_t TlsHandshakeBufferBytes = 30 * 1024;

}  // namespace quorvel

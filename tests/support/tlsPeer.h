#pragma once
// The client's side of a TLS connection, made with OpenSSL in the test, and
// the engine's server side, joined through their bytes alone: what one side
// gives to send, the test hands to the other.

#include "tls/tlsSession.h"

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

struct PeerOptions {
    int version = 0;             // the only TLS version offered (TLS1_2_VERSION...); 0: any
    std::string trustedPem;      // verify the server's chain against this authority; empty: no check
    int securityLevel = -1;      // OpenSSL's security level; -1: the system's
};

struct TlsPeer {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    BIO* incoming = nullptr;  // from the server
    BIO* outgoing = nullptr;  // to the server

    explicit TlsPeer(const PeerOptions& options = {});
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // Advances the handshake; true once it has completed.
    bool handshake();
    bool handshakeDone() const;
    // Ciphertext for the server, taken out of the peer.
    std::string takeOutgoing();
    // Ciphertext from the server.
    void give(std::string_view ciphertext);
    // Encrypts plaintext for the server (whole).
    void write(std::string_view plaintext);
    // The plaintext the server's ciphertext so far holds.
    std::string readAll();
    // Whether the server's close_notify has come (read after readAll).
    bool sawCloseNotify() const;
    void sayCloseNotify();
    // The common name of the certificate the server presented.
    std::string serverName() const;
};

// What the engine's reads gave during an exchange.
struct ServerReads {
    std::string plaintext;
    std::vector<std::size_t> pieces;  // the size of each read that gave plaintext
    TlsRead last;                      // the read that ended the exchange's last round
};

// Moves the bytes each side has for the other until neither has any, the
// engine reading in pieces of at most `most` bytes and the peer advancing
// its handshake; what the engine read.
ServerReads exchange(TlsPeer& peer, TlsSession& server, std::size_t most = 512);

// Hands the server's ciphertext to the peer.
void deliverToPeer(TlsSession& server, TlsPeer& peer);

}  // namespace quorvel::testing

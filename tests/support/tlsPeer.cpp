#include "tests/support/tlsPeer.h"

#include "tests/support/testCertificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace quorvel::testing {
namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TLS peer: ") + what);
}

void trust(SSL_CTX* context, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* authority = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    require(authority != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(context), authority) == 1,
            "trusted authority");
    X509_free(authority);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
}

}  // namespace

TlsPeer::TlsPeer(const PeerOptions& options) {
    context = SSL_CTX_new(TLS_client_method());
    require(context != nullptr, "context");
    if (options.securityLevel >= 0) SSL_CTX_set_security_level(context, options.securityLevel);
    if (options.version != 0) {
        SSL_CTX_set_min_proto_version(context, options.version);
        SSL_CTX_set_max_proto_version(context, options.version);
    }
    if (!options.trustedPem.empty()) trust(context, options.trustedPem);
    ssl = SSL_new(context);
    incoming = BIO_new(BIO_s_mem());
    outgoing = BIO_new(BIO_s_mem());
    require(ssl != nullptr && incoming != nullptr && outgoing != nullptr, "connection");
    SSL_set_bio(ssl, incoming, outgoing);
    SSL_set_connect_state(ssl);
}

TlsPeer::~TlsPeer() {
    SSL_free(ssl);
    SSL_CTX_free(context);
}

bool TlsPeer::handshake() {
    if (handshakeDone()) return true;
    int returned = SSL_do_handshake(ssl);
    if (returned != 1) ERR_clear_error();
    return returned == 1;
}

bool TlsPeer::handshakeDone() const {
    return SSL_is_init_finished(ssl) == 1;
}

std::string TlsPeer::takeOutgoing() {
    std::string bytes;
    char chunk[4096];
    int read = 0;
    while ((read = BIO_read(outgoing, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(read));
    return bytes;
}

void TlsPeer::give(std::string_view ciphertext) {
    if (ciphertext.empty()) return;
    require(BIO_write(incoming, ciphertext.data(), static_cast<int>(ciphertext.size())) ==
                static_cast<int>(ciphertext.size()),
            "give");
}

void TlsPeer::write(std::string_view plaintext) {
    std::size_t written = 0;
    require(SSL_write_ex(ssl, plaintext.data(), plaintext.size(), &written) == 1 && written == plaintext.size(),
            "write");
}

std::string TlsPeer::readAll() {
    std::string plaintext;
    char chunk[4096];
    std::size_t read = 0;
    while (SSL_read_ex(ssl, chunk, sizeof chunk, &read) == 1) plaintext.append(chunk, read);
    ERR_clear_error();
    return plaintext;
}

bool TlsPeer::sawCloseNotify() const {
    return (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

void TlsPeer::sayCloseNotify() {
    SSL_shutdown(ssl);
    ERR_clear_error();
}

std::string TlsPeer::serverName() const {
    return commonNameOf(SSL_get0_peer_certificate(ssl));
}

void deliverToPeer(TlsSession& server, TlsPeer& peer) {
    std::string_view waiting = pendingCiphertext(server);
    std::size_t size = waiting.size();
    peer.give(waiting);
    consumeCiphertext(server, size);
}

ServerReads exchange(TlsPeer& peer, TlsSession& server, std::size_t most) {
    ServerReads reads;
    std::string buffer(most, '\0');
    for (int round = 0; round < 100; ++round) {
        peer.handshake();
        std::string toServer = peer.takeOutgoing();
        takeCiphertext(server, toServer);
        for (;;) {
            reads.last = readPlaintext(server, buffer.data(), most);
            if (reads.last.result != TlsPlaintext) break;
            reads.plaintext.append(buffer.data(), reads.last.bytes);
            reads.pieces.push_back(reads.last.bytes);
        }
        bool toPeer = !pendingCiphertext(server).empty();
        deliverToPeer(server, peer);
        if (toServer.empty() && !toPeer) break;
    }
    return reads;
}

}  // namespace quorvel::testing

#include "tests/support/tlsTestClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <utility>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for what OpenSSL wants from the socket, until the deadline.
bool waitFor(int fd, int wanted, Clock::time_point deadline) {
    // The cast drops fractions, so 0.7 ms left counts as 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll wait without end.
    if (left <= 0) return false;
    short events = wanted == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    pollfd entry{fd, events, 0};
    // Errors and hang-ups also make poll return above 0, so the next OpenSSL call meets them and
    // tells what failed.
    return poll(&entry, 1, static_cast<int>(left)) > 0;
}

}  // namespace

TlsTestClient::TlsTestClient(const std::string& sourceAddress, const std::string& serverAddress, std::uint16_t port,
                             int receiveBuffer)
    : socket(sourceAddress, serverAddress, port, receiveBuffer) {
    context = SSL_CTX_new(TLS_client_method());
    // The tests' certificates are their own: none is checked here.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    ssl = SSL_new(context);
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and closing it stays
    // with the socket member.
    SSL_set_fd(ssl, socket.descriptor());
    // Non-blocking: a read that meets only a record of the handshake's
    // aftermath (TLS 1.3's tickets) must not wait for text; each call waits in
    // poll, as long as the caller's patience.
    int flags = fcntl(socket.descriptor(), F_GETFL);
    fcntl(socket.descriptor(), F_SETFL, flags | O_NONBLOCK);
}

TlsTestClient::~TlsTestClient() {
    if (ssl != nullptr) SSL_free(ssl);
    if (context != nullptr) SSL_CTX_free(context);
}

// The pointers left behind are null, so just one of the two destructors frees the SSL and its
// context.
TlsTestClient::TlsTestClient(TlsTestClient&& other) noexcept
    : socket(std::move(other.socket)), context(std::exchange(other.context, nullptr)),
      ssl(std::exchange(other.ssl, nullptr)) {}

bool TlsTestClient::handshake(std::chrono::milliseconds patience) {
    if (!socket.connected()) return false;
    const auto deadline = Clock::now() + patience;
    for (;;) {
        // Called again after a wait, SSL_connect goes on from where it stopped.
        int done = SSL_connect(ssl);
        if (done == 1) return true;
        int error = SSL_get_error(ssl, done);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
        if (!waitFor(socket.descriptor(), error, deadline)) return false;
    }
}

std::string TlsTestClient::serverName() const {
    // The get1 call returns a reference of our own, to be freed here. The subject name belongs to
    // the certificate, so it is copied out before that.
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) return {};
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    X509_free(certificate);
    return name;
}

bool TlsTestClient::send(std::string_view plaintext) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!plaintext.empty()) {
        // After a want-read or want-write OpenSSL expects the same write again; plaintext shrinks
        // just on success, so the retry passes the same pointer and length.
        int written = SSL_write(ssl, plaintext.data(), static_cast<int>(plaintext.size()));
        if (written > 0) {
            plaintext.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        int error = SSL_get_error(ssl, written);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
        if (!waitFor(socket.descriptor(), error, deadline)) return false;
    }
    return true;
}

bool TlsTestClient::sendRecordsAtOnce(const std::vector<std::string>& texts) {
    // Corked, the socket sends nothing until it is uncorked.
    int on = 1, off = 0;
    if (setsockopt(socket.descriptor(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) return false;
    bool sent = true;
    // After a failed send the remaining texts are skipped, but the loop still runs on to the
    // uncorking below.
    for (const std::string& text : texts) sent = sent && send(text);
    // Uncorking stands before sent in the condition, so it happens even when a send failed.
    return setsockopt(socket.descriptor(), IPPROTO_TCP, TCP_CORK, &off, sizeof off) == 0 && sent;
}

std::string TlsTestClient::receive(std::size_t count, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    std::string got;
    char buffer[16384];
    while (got.size() < count) {
        // Asks for no more than is missing, so later plaintext stays for the next call: with count
        // 20000 and 16384 already here, the next read takes at most 3616.
        int read = SSL_read(ssl, buffer, static_cast<int>(std::min(sizeof buffer, count - got.size())));
        if (read > 0) {
            got.append(buffer, static_cast<std::size_t>(read));
            continue;
        }
        int error = SSL_get_error(ssl, read);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
        if (!waitFor(socket.descriptor(), error, deadline)) break;
    }
    return got;
}

long TlsTestClient::receiveSome(char* into, std::size_t most, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        int read = SSL_read(ssl, into, static_cast<int>(most));
        if (read > 0) return read;
        int error = SSL_get_error(ssl, read);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return 0;
        }
        if (!waitFor(socket.descriptor(), error, deadline)) return -1;
    }
}

// Plaintext still arriving is read and thrown away. An end of any kind counts: a close_notify, a
// bare TCP close or a protocol error.
bool TlsTestClient::endedByServer(std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    char buffer[4096];
    for (;;) {
        int read = SSL_read(ssl, buffer, sizeof buffer);
        if (read > 0) continue;
        int error = SSL_get_error(ssl, read);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            // SSL_get_error looks at the thread's error queue, so an entry left here could make a
            // later call on another SSL look failed.
            ERR_clear_error();
            return true;
        }
        if (!waitFor(socket.descriptor(), error, deadline)) return false;
    }
}

bool TlsTestClient::heardCloseNotify(std::chrono::milliseconds patience) {
    endedByServer(patience);
    return (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

void TlsTestClient::sayCloseNotify() {
    SSL_shutdown(ssl);
}

void TlsTestClient::closeNotify() {
    // Called once, this sends our close_notify without waiting for the server's.
    SSL_shutdown(ssl);
    socket.close();
}

}  // namespace quorvel::testing

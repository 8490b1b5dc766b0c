#include "tlsClient.h"

#include "output.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// A handshake is one round trip to the server, and a relay makes it in a
// pass or two; past this the server is not serving TLS.
constexpr auto HandshakePatience = 5s;
// What a full-speed sender waits for room at most, as a plain one's send
// time-out makes it (blast in senders.cpp).
constexpr auto SendPatience = 100ms;
// Far more descriptors than any load holds; a client past it cannot open.
constexpr rlim_t MostSessions = 1 << 17;

struct Session {
    SSL* ssl = nullptr;
    // The sending thread and the receiving thread of a client take turns:
    // OpenSSL's connection is one thread's at a time.
    std::mutex turn;

    ~Session() {
        if (ssl != nullptr) SSL_free(ssl);
    }
};

// Made once before the first client and kept until the process ends.
SSL_CTX* context = nullptr;
// By descriptor, sized once before the first client: slots are filled as
// clients connect and emptied as they close, never moved, so that threads
// may look up their own clients' while another client connects.
std::vector<std::unique_ptr<Session>> sessions;

Session* sessionOf(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= sessions.size()) return nullptr;
    return sessions[static_cast<std::size_t>(fd)].get();
}

// Waits until the socket can give OpenSSL what it asked for; false for
// another failure, or when the deadline passed first.
bool awaitSocket(int fd, int error, Clock::time_point deadline) {
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    short events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    pollfd entry{fd, events, 0};
    return poll(&entry, 1, static_cast<int>(std::min(left, 60000LL))) > 0;
}

// SSL_get_error's answer; a failure's reasons are cleared from this thread's
// queue, so that they cannot be taken for the next call's.
int errorOf(SSL* ssl, int result) {
    int error = SSL_get_error(ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ERR_clear_error();
    return error;
}

bool handshake(SSL* ssl, int fd) {
    Clock::time_point deadline = Clock::now() + HandshakePatience;
    for (int step = 0; step < 1000; ++step) {
        int done = SSL_connect(ssl);
        if (done == 1) return true;
        if (!awaitSocket(fd, errorOf(ssl, done), deadline)) return false;
    }
    return false;
}

// What the first client and the server agreed on, once for the run.
void reportAgreement(SSL* ssl) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) return;
    report("tlsProtocol", SSL_get_version(ssl));
    report("tlsCipher", SSL_get_cipher_name(ssl));
    // The key exchange's group: the system's OpenSSL configuration may put
    // one before OpenSSL's own first choice, X25519.
    const char* group = OBJ_nid2sn(SSL_get_negotiated_group(ssl));
    report("tlsGroup", group != nullptr ? group : "?");
}

bool tlsOpen(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= sessions.size()) return false;
    auto session = std::make_unique<Session>();
    session->ssl = SSL_new(context);
    int flags = fcntl(fd, F_GETFL);
    bool ready = session->ssl != nullptr && flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
                 SSL_set_fd(session->ssl, fd) == 1 && handshake(session->ssl, fd);
    if (!ready) {
        ERR_clear_error();
        return false;
    }
    reportAgreement(session->ssl);
    sessions[static_cast<std::size_t>(fd)] = std::move(session);
    return true;
}

// One SSL_write in the client's turn. Without partial writes, a write gives
// all it was offered or nothing, and one that wants the socket is offered
// the same bytes again.
int writeInTurn(Session& session, const char* bytes, std::size_t length, int& error) {
    std::lock_guard<std::mutex> turn(session.turn);
    int count = SSL_write(session.ssl, bytes, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    error = count > 0 ? SSL_ERROR_NONE : errorOf(session.ssl, count);
    return count;
}

bool tlsSendWhole(int fd, const char* bytes, std::size_t length, Clock::time_point deadline) {
    Session* session = sessionOf(fd);
    if (session == nullptr) return false;
    std::size_t sent = 0;
    for (int attempt = 0; sent < length && attempt < 1000 && Clock::now() < deadline; ++attempt) {
        int error = SSL_ERROR_NONE;
        int count = writeInTurn(*session, bytes + sent, length - sent, error);
        if (count > 0) sent += static_cast<std::size_t>(count);
        else if (!awaitSocket(fd, error, deadline)) return false;
    }
    return sent == length;
}

ssize_t tlsSendSome(int fd, const char* bytes, std::size_t length) {
    Session* session = sessionOf(fd);
    int error = SSL_ERROR_SSL;
    int count = session != nullptr ? writeInTurn(*session, bytes, length, error) : -1;
    if (count > 0) return count;
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        awaitSocket(fd, error, Clock::now() + SendPatience);
        errno = EAGAIN;
    } else {
        errno = EPIPE;
    }
    return -1;
}

ReadNext nextAfter(int error) {
    if (error == SSL_ERROR_WANT_READ) return ReadNext::AwaitReadable;
    if (error == SSL_ERROR_WANT_WRITE) return ReadNext::AwaitWritable;
    return ReadNext::Ended;  // close_notify, the stream's end, or a failure
}

// Reads until OpenSSL wants the socket: what it holds decrypted, or has read
// ahead, is never reported by the watch, which sees only the socket. After
// the handshake the first records are the server's tickets, which OpenSSL
// takes in without giving any bytes.
ReadOutcome tlsReceive(int fd, char* buffer, std::size_t size) {
    Session* session = sessionOf(fd);
    if (session == nullptr) return {0, ReadNext::Ended};
    std::lock_guard<std::mutex> turn(session->turn);
    ReadOutcome outcome;
    while (outcome.bytes < size) {
        int most = static_cast<int>(std::min<std::size_t>(size - outcome.bytes, INT_MAX));
        int count = SSL_read(session->ssl, buffer + outcome.bytes, most);
        if (count <= 0) {
            outcome.next = nextAfter(errorOf(session->ssl, count));
            return outcome;
        }
        outcome.bytes += static_cast<std::size_t>(count);
    }
    outcome.next = ReadNext::ReadAgain;
    return outcome;
}

// close_notify, offered once (a socket without room goes without), then the
// socket.
void tlsClose(int fd) {
    if (Session* session = sessionOf(fd)) {
        SSL_shutdown(session->ssl);
        ERR_clear_error();
        sessions[static_cast<std::size_t>(fd)].reset();
    }
    close(fd);
}

const Transport TlsTransport = {tlsOpen, tlsSendWhole, tlsSendSome, tlsReceive, tlsClose};

}  // namespace

bool useTlsTransport() {
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        complain("--tls: OpenSSL made no client context");
        return false;
    }
    // The bench's certificate is its own, made for the run.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // One recv takes in as many records as have come, not a record's header
    // and then its body.
    SSL_CTX_set_read_ahead(context, 1);
    rlimit limit{};
    rlim_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    sessions.resize(static_cast<std::size_t>(std::min(descriptors, MostSessions)));
    useTransport(TlsTransport);
    return true;
}

}  // namespace loadgen

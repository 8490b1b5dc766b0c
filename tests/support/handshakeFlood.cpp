#include "tests/support/handshakeFlood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds a connect to a server that does not take it in.
constexpr timeval ConnectPatience{1, 0};

sockaddr_in addressOf(const std::string& address, std::uint16_t port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr);
    return socketAddress;
}

// A connection from the source address, or -1.
int connectFrom(const std::string& source, const FloodPlan& plan) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from = addressOf(source, 0);
    sockaddr_in to = addressOf(plan.serverAddress, plan.port);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &ConnectPatience, sizeof ConnectPatience);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void resetAndClose(int fd) {
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

}  // namespace

std::string recordedClientHello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* incoming = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, incoming, outgoing);
    SSL_connect(ssl);  // wants the server's answer: the hello is written
    char* bytes = nullptr;
    long length = BIO_get_mem_data(outgoing, &bytes);
    std::string hello(bytes, static_cast<std::size_t>(length > 0 ? length : 0));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

FloodCount floodHandshakes(const FloodPlan& plan) {
    const std::string hello = recordedClientHello();
    FloodCount count;
    std::vector<int> silent;
    const Clock::time_point start = Clock::now();
    const auto spacing = std::chrono::nanoseconds(1000000000LL / plan.perSecond);
    for (int i = 0; i < plan.mostConnections; ++i) {
        const Clock::time_point due = start + spacing * i;
        if (due - start >= plan.duration || Clock::now() - start >= plan.duration) break;
        // Paced: a load generator keeps its rate, it does not wait for events.
        std::this_thread::sleep_until(due);
        int fd = connectFrom(plan.sourcePrefix + std::to_string(i % 250 + 1), plan);
        if (fd < 0) {
            ++count.failed;
            continue;
        }
        ++count.connected;
        if (plan.kind == FloodKind::Silent) {
            silent.push_back(fd);
            continue;
        }
        (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        resetAndClose(fd);
    }
    count.took = Clock::now() - start;
    for (int fd : silent) resetAndClose(fd);
    return count;
}

}  // namespace quorvel::testing

#include "tests/kernel/kernelSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvel::testing {
namespace {

using Query = int (*)(int, ::sockaddr*, socklen_t*);

Endpoint ask(Query query, int fd) {
    ::sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(fd, reinterpret_cast<::sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
        return {"(failed)", 0};
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return {text, ntohs(address.sin_port)};
}

}  // namespace

Endpoint kernelBoundAddress(int fd) {
    return ask(::getsockname, fd);
}

Endpoint kernelPeerAddress(int fd) {
    return ask(::getpeername, fd);
}

bool kernelConnect(int fd, const Endpoint& to) {
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.second);
    if (::inet_pton(AF_INET, to.first.c_str(), &address.sin_addr) != 1) return false;
    return ::connect(fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof address) == 0;
}

void resetOnClose(int fd) {
    ::linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

}  // namespace quorvel::testing

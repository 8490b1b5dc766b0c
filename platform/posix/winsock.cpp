// Winsock's sockets calls over POSIX sockets.

#include "platform/posix/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel {
namespace {

// Winsock keeps the last error per thread; so do we, apart from errno, which
// any later C library call may change.
thread_local int lastSocketError = 0;

int failWith(int winsockNumber) {
    lastSocketError = winsockNumber;
    return SOCKET_ERROR;
}

int failWithErrno() {
    return failWith(winsockError(errno));
}

int descriptor(SOCKET s) {
    return static_cast<int>(s);
}

// Our address structures have the system's layout (systemValues.cpp).
const ::sockaddr* systemAddress(const sockaddr* address) {
    return reinterpret_cast<const ::sockaddr*>(address);
}

::sockaddr* systemAddress(sockaddr* address) {
    return reinterpret_cast<::sockaddr*>(address);
}

// The port a TCP socket is bound to, 0 when it is not bound; -1 when it is no
// socket; 1 for a socket of another family, which has no port to check.
int boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<::sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<::sockaddr_in6&>(address).sin6_port);
    return 1;
}

}  // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
    if (data == nullptr) return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wVersion = versionRequested;
    data->wHighVersion = 0x0202;
    std::strcpy(data->szDescription, "POSIX sockets");
    std::strcpy(data->szSystemStatus, "Running");
    return 0;
}

int WSACleanup() {
    return 0;
}

int WSAGetLastError() {
    return lastSocketError;
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
    if (command != static_cast<long>(FIONBIO) || argument == nullptr) return failWith(WSAEINVAL);
    int nonBlocking = *argument != 0;
    if (ioctl(descriptor(s), FIONBIO, &nonBlocking) != 0) return failWithErrno();
    return 0;
}

int closesocket(SOCKET s) {
    if (close(descriptor(s)) != 0) return failWithErrno();
    return 0;
}

SOCKET socket(int family, int type, int protocol) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        failWithErrno();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
    // A restarted server must get its port back while connections of its last
    // run still linger, as on Windows. SO_REUSEADDR allows that on Linux and
    // still refuses an address and port that another socket listens on.
    int reuse = 1;
    ::setsockopt(descriptor(s), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(descriptor(s), systemAddress(name), static_cast<socklen_t>(nameLength)) != 0) return failWithErrno();
    return 0;
}

int listen(SOCKET s, int backlog) {
    // POSIX would quietly bind an unbound socket to a random port; Winsock fails.
    int port = boundPort(descriptor(s));
    if (port < 0) return failWithErrno();
    if (port == 0) return failWith(WSAEINVAL);
    if (::listen(descriptor(s), backlog) != 0) return failWithErrno();
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
    socklen_t length = addressLength != nullptr ? static_cast<socklen_t>(*addressLength) : 0;
    int fd = ::accept4(descriptor(s), systemAddress(address), addressLength != nullptr ? &length : nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        failWithErrno();
        return INVALID_SOCKET;
    }
    if (addressLength != nullptr) *addressLength = static_cast<int>(length);
    return static_cast<SOCKET>(fd);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    if (::setsockopt(descriptor(s), level, name, value, static_cast<socklen_t>(length)) != 0) return failWithErrno();
    return 0;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    ssize_t count = ::recv(descriptor(s), buffer, static_cast<size_t>(length), flags);
    if (count < 0) return failWithErrno();
    return static_cast<int>(count);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    // A peer that has gone must not end the process (SIGPIPE). And the server
    // only sends what a socket takes at once: Winsock takes a send on a socket
    // it reports writable without waiting, where Linux might wait for room.
    ssize_t count = ::send(descriptor(s), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0) return failWithErrno();
    return static_cast<int>(count);
}

int shutdown(SOCKET s, int how) {
    if (::shutdown(descriptor(s), how) != 0) return failWithErrno();
    return 0;
}

int gethostname(char* name, int nameLength) {
    if (::gethostname(name, static_cast<size_t>(nameLength)) != 0) return failWithErrno();
    return 0;
}

hostent* gethostbyname(const char* name) {
    const ::hostent* found = ::gethostbyname(name);
    if (found == nullptr) return nullptr;
    // The names and addresses stay in the C library's storage, valid as long
    // as its own result is.
    thread_local hostent host;
    host = hostent{found->h_name, found->h_aliases, found->h_addrtype, found->h_length, found->h_addr_list};
    return &host;
}


}  // namespace quorvel

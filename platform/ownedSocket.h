#pragma once
// A socket that is closed when its owner is destroyed: the owner of a client's
// connection or of the listening socket. A moved-from one owns nothing.

#include "platform/sockets.h"

#include <utility>

namespace quorvel {

struct OwnedSocket {
    SOCKET handle = INVALID_SOCKET;

    OwnedSocket() = default;
    explicit OwnedSocket(SOCKET s) : handle(s) {}
    ~OwnedSocket() { close(); }
    OwnedSocket(OwnedSocket&& other) noexcept : handle(std::exchange(other.handle, INVALID_SOCKET)) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        if (this != &other) {
            close();
            handle = std::exchange(other.handle, INVALID_SOCKET);
        }
        return *this;
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    bool valid() const { return handle != INVALID_SOCKET; }

    // Closes the socket now, once; what closesocket answered is not looked at.
    void close() {
        if (handle == INVALID_SOCKET) return;
        closesocket(handle);
        handle = INVALID_SOCKET;
    }

    // Closes it with a reset rather than in order: nothing of the connection
    // lingers on this side (no TIME_WAIT), as for a client refused at once.
    void abort() {
        if (handle == INVALID_SOCKET) return;
        linger now{};
        now.l_onoff = 1;
        now.l_linger = 0;
        setsockopt(handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
        close();
    }
};

}  // namespace quorvel

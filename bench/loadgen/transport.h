#pragma once
// How the load's clients speak over their sockets: plain TCP, TLS
// (tlsClient.h, --tls) or WebSocket (webSocketClient.h, --websocket-port).
// A client speaks the transport it connected with, the run's unless its
// scenario chose another (a browser's receivers beside a plain sender); the
// shared pieces (connecting, sending, receiving, closing) go through it, so
// that no scenario knows which it is.

#include "timing.h"

#include <sys/types.h>

#include <cstddef>

namespace loadgen {

// What a receiving thread does after a read.
enum class ReadNext {
    ReadAgain,      // the buffer was filled: more may be waiting, read again at once
    AwaitReadable,  // nothing more until the socket has something
    AwaitWritable,  // TLS has to send something before it reads on: wait until the socket has room
    Ended,          // the connection has ended or failed
};

struct ReadOutcome {
    std::size_t bytes = 0;  // read into the buffer, whatever comes next
    ReadNext next = ReadNext::AwaitReadable;
};

struct Transport {
    // Makes a client of a socket just connected: false when it cannot speak
    // (for TLS: the handshake failed or took too long); the caller then
    // closes the socket.
    bool (*open)(int fd);
    // Sends all of it, waiting for room, but not past the deadline.
    bool (*sendWhole)(int fd, const char* bytes, std::size_t length, Clock::time_point deadline);
    // Offers the bytes once, waiting a moment at most: how many were taken,
    // or -1 with errno (EAGAIN or EINTR: no room yet; offer the same again).
    ssize_t (*sendSome)(int fd, const char* bytes, std::size_t length);
    // Reads what has come without waiting for more.
    ReadOutcome (*receive)(int fd, char* buffer, std::size_t size);
    void (*close)(int fd);
};

// Every client plain, the socket itself: blocking sends bounded by the
// socket's send time-out, reads that never wait.
extern const Transport PlainTransport;

// The run's transport: plain unless another was chosen before the first
// client connected.
const Transport& transport();
void useTransport(const Transport& chosen);

// Sizes the table of each descriptor's transport, once, before the first
// client connects.
void prepareTransports();

// The transport a client connected with, from its open until its close; the
// run's for a descriptor that has none of its own.
void rememberTransport(int fd, const Transport& used);
void forgetTransport(int fd);
const Transport& transportOf(int fd);

}  // namespace loadgen

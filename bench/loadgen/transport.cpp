/*
 * Carries the load's bytes over plain sockets and holds the pointer through which callers reach
 * the transport in use.
 */
#include "transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace loadgen {
namespace {

bool plainOpen(int) {
    return true;
}

bool plainSendWhole(int fd, const char* bytes, std::size_t length, Clock::time_point deadline) {
    std::size_t sent = 0;
    // A send may take only part: if 600 of 1000 bytes go, the next offers 400 from offset 600.
    // EAGAIN and EINTR use up an attempt; other errors give up.
    for (int attempt = 0; sent < length && attempt < 1000 && Clock::now() < deadline; ++attempt) {
        ssize_t count = send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (count > 0) sent += static_cast<std::size_t>(count);
        else if (count < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return sent == length;
}

ssize_t plainSendSome(int fd, const char* bytes, std::size_t length) {
    return send(fd, bytes, length, MSG_NOSIGNAL);
}

// One read a time: the watch, level-triggered, reports the socket again while
// it holds more.
ReadOutcome plainReceive(int fd, char* buffer, std::size_t size) {
    ssize_t count = recv(fd, buffer, size, MSG_DONTWAIT);
    if (count > 0) return {static_cast<std::size_t>(count), ReadNext::AwaitReadable};
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return {0, ReadNext::AwaitReadable};
    // A count of 0 lands here too: the peer has closed its side.
    return {0, ReadNext::Ended};
}

void plainClose(int fd) {
    close(fd);
}

const Transport* chosenTransport = &PlainTransport;

}  // namespace

const Transport PlainTransport = {plainOpen, plainSendWhole, plainSendSome, plainReceive, plainClose};

const Transport& transport() {
    return *chosenTransport;
}

void useTransport(const Transport& chosen) {
    // Only the address is kept, without a lock: the object must outlive its use.
    chosenTransport = &chosen;
}

}  // namespace loadgen

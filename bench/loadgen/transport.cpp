#include "transport.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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

// Far more descriptors than any load holds.
constexpr rlim_t MostDescriptors = 1 << 17;

const Transport* chosenTransport = &PlainTransport;
// By descriptor, sized once before the first client: threads that connect
// side by side fill their own clients' slots while others read theirs.
std::vector<const Transport*> transportsByDescriptor;

}  // namespace

const Transport PlainTransport = {plainOpen, plainSendWhole, plainSendSome, plainReceive, plainClose};

const Transport& transport() {
    return *chosenTransport;
}

void useTransport(const Transport& chosen) {
    // Only the address is kept, without a lock: the object must outlive its use.
    chosenTransport = &chosen;
}

void prepareTransports() {
    rlimit limit{};
    rlim_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    transportsByDescriptor.assign(static_cast<std::size_t>(std::min(descriptors, MostDescriptors)), nullptr);
}

void rememberTransport(int fd, const Transport& used) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < transportsByDescriptor.size()) {
        transportsByDescriptor[static_cast<std::size_t>(fd)] = &used;
    }
}

void forgetTransport(int fd) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < transportsByDescriptor.size()) {
        transportsByDescriptor[static_cast<std::size_t>(fd)] = nullptr;
    }
}

const Transport& transportOf(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= transportsByDescriptor.size()) return *chosenTransport;
    const Transport* used = transportsByDescriptor[static_cast<std::size_t>(fd)];
    return used != nullptr ? *used : *chosenTransport;
}

}  // namespace loadgen

// The watched set on Linux: one epoll set, level-triggered, with an eventfd to
// wake a wait from another thread. When the system refuses an epoll set,
// poll(2) over the same sockets.

#include "platform/posix/watch.h"

#include "platform/pollSet.h"
#include "platform/watch.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace quorvel {
namespace {

bool portableOnly = false;
int epollSet = -1;
int wakeEvent = -1;
std::vector<epoll_event> ready;
PollSet<pollfd, int> pollSet;

int control(int operation, SOCKET s, void* key, std::uint32_t interest) {
    epoll_event event{};
    event.events = interest;
    event.data.ptr = key;
    return epoll_ctl(epollSet, operation, static_cast<int>(s), &event) == 0 ? 0 : winsockError(errno);
}

void drainWake() {
    std::uint64_t count = 0;
    while (read(wakeEvent, &count, sizeof count) > 0) {
    }
}

bool startEpoll() {
    epollSet = epoll_create1(EPOLL_CLOEXEC);
    if (epollSet < 0) return false;
    if (wakeEvent < 0) return true;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    return epoll_ctl(epollSet, EPOLL_CTL_ADD, wakeEvent, &event) == 0;
}

int cappedTimeout(int timeoutMilliseconds) {
    if (wakeEvent >= 0) return timeoutMilliseconds;
    return timeoutMilliseconds < 0 ? WakelessWait : std::min(timeoutMilliseconds, WakelessWait);
}

int waitWithEpoll(SocketEvent* events, int capacity, int timeoutMilliseconds) {
    if (ready.size() < static_cast<std::size_t>(capacity) + 1) ready.resize(static_cast<std::size_t>(capacity) + 1);
    int count = epoll_wait(epollSet, ready.data(), capacity + 1, cappedTimeout(timeoutMilliseconds));
    int filled = 0;
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = ready[static_cast<std::size_t>(i)];
        if (event.data.ptr == nullptr) {
            drainWake();
            continue;
        }
        if (filled == capacity) continue;
        events[filled++] = SocketEvent{event.data.ptr, (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                                       (event.events & EPOLLOUT) != 0};
    }
    return filled;
}

int waitWithPoll(SocketEvent* events, int capacity, int timeoutMilliseconds) {
    std::vector<pollfd>& entries = pollSet.entries;
    int count = poll(entries.data(), entries.size(), cappedTimeout(timeoutMilliseconds));
    if (count <= 0) return 0;
    if (entries[0].revents != 0) drainWake();
    return pollSet.report(events, capacity, POLLIN | POLLHUP | POLLERR | POLLNVAL, POLLOUT);
}

}  // namespace

void usePortableWatch() {
    portableOnly = true;
}

void startWatching() {
    wakeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!portableOnly && startEpoll()) return;
    if (epollSet >= 0) close(epollSet);
    epollSet = -1;
    // Entry 0 is the wake channel; without one, poll skips it (fd -1).
    pollSet.add(wakeEvent, POLLIN, nullptr);
}

int watchSocket(SOCKET s, void* key) {
    if (epollSet >= 0) return control(EPOLL_CTL_ADD, s, key, EPOLLIN);
    return pollSet.add(static_cast<int>(s), POLLIN, key) ? 0 : WSAEINVAL;
}

int watchForSending(SOCKET s, void* key, bool wanted) {
    if (epollSet >= 0) return control(EPOLL_CTL_MOD, s, key, wanted ? EPOLLIN | EPOLLOUT : EPOLLIN);
    return pollSet.change(static_cast<int>(s), static_cast<short>(wanted ? POLLIN | POLLOUT : POLLIN)) ? 0 : WSAENOTSOCK;
}

void unwatchSocket(SOCKET s) {
    if (epollSet >= 0) epoll_ctl(epollSet, EPOLL_CTL_DEL, static_cast<int>(s), nullptr);
    else pollSet.remove(static_cast<int>(s));
}

int waitForSockets(SocketEvent* events, int capacity, int timeoutMilliseconds) {
    if (epollSet >= 0) return waitWithEpoll(events, capacity, timeoutMilliseconds);
    return waitWithPoll(events, capacity, timeoutMilliseconds);
}

void wakeWatcher() {
    if (wakeEvent < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeEvent, &one, sizeof one);
}

}  // namespace quorvel

// The watched set on Linux: one epoll set, level-triggered, with an eventfd to
// wake a wait from another thread.

#include "platform/watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace quorvel {
namespace {

int epollSet = -1;
int wakeEvent = -1;
std::vector<epoll_event> ready;

void control(int operation, SOCKET s, void* key, std::uint32_t interest) {
    epoll_event event{};
    event.events = interest;
    event.data.ptr = key;
    epoll_ctl(epollSet, operation, static_cast<int>(s), &event);
}

void drainWake() {
    std::uint64_t count = 0;
    while (read(wakeEvent, &count, sizeof count) > 0) {
    }
}

}  // namespace

bool startWatching() {
    epollSet = epoll_create1(EPOLL_CLOEXEC);
    wakeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollSet < 0 || wakeEvent < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    return epoll_ctl(epollSet, EPOLL_CTL_ADD, wakeEvent, &event) == 0;
}

void watchSocket(SOCKET s, void* key) {
    control(EPOLL_CTL_ADD, s, key, EPOLLIN);
}

void watchForSending(SOCKET s, void* key, bool wanted) {
    control(EPOLL_CTL_MOD, s, key, wanted ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

void unwatchSocket(SOCKET s) {
    epoll_ctl(epollSet, EPOLL_CTL_DEL, static_cast<int>(s), nullptr);
}

int waitForSockets(SocketEvent* events, int capacity, int timeoutMilliseconds) {
    if (ready.size() < static_cast<std::size_t>(capacity) + 1) ready.resize(static_cast<std::size_t>(capacity) + 1);
    int count = epoll_wait(epollSet, ready.data(), capacity + 1, timeoutMilliseconds);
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

void wakeWatcher() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeEvent, &one, sizeof one);
}

}  // namespace quorvel

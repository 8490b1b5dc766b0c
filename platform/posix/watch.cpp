// A watch on Linux: an epoll set, level-triggered, with an eventfd to wake a
// wait from another thread. When the system refuses an epoll set, or the
// portable multiplexer is asked for, poll(2) over the same sockets.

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

// Waits on many sockets at once and reports which can be read or written. makeWatch picks epoll or
// poll, and from then on an epollSet of 0 or more sends the calls to epoll, -1 to the PollSet. A
// socket's key comes back in its events; under epoll a null key marks the wake channel, so sockets
// need a non-null one. wakeWatcher raises the eventfd's counter from another thread or a signal
// handler, and the waiting thread drains it. The state owns both descriptors and closes them.
struct WatchState {
    int epollSet = -1;
    int wakeEvent = -1;
    std::vector<epoll_event> ready;
    PollSet<pollfd, int> pollSet;

    ~WatchState() {
        if (epollSet >= 0) close(epollSet);
        if (wakeEvent >= 0) close(wakeEvent);
    }
};

namespace {

// EPOLL_CTL_MOD replaces the key along with the interest, so callers must pass the key again.
int control(WatchState& state, int operation, SOCKET s, void* key, std::uint32_t interest) {
    epoll_event event{};
    event.events = interest;
    event.data.ptr = key;
    return epoll_ctl(state.epollSet, operation, static_cast<int>(s), &event) == 0 ? 0 : winsockError(errno);
}

// One read takes the whole counter and zeroes it: after five wakes the first read yields 5 and the
// second fails, as the eventfd is non-blocking. An undrained counter would end the following waits
// at once.
void drainWake(WatchState& state) {
    std::uint64_t count = 0;
    while (read(state.wakeEvent, &count, sizeof count) > 0) {
    }
}

bool startEpoll(WatchState& state) {
    state.epollSet = epoll_create1(EPOLL_CLOEXEC);
    if (state.epollSet < 0) return false;
    if (state.wakeEvent < 0) return true;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    return epoll_ctl(state.epollSet, EPOLL_CTL_ADD, state.wakeEvent, &event) == 0;
}

// Without an eventfd nothing can cut a wait short, so even an endless one (-1) is limited to
// WakelessWait.
int cappedTimeout(const WatchState& state, int timeoutMilliseconds) {
    if (state.wakeEvent >= 0) return timeoutMilliseconds;
    return timeoutMilliseconds < 0 ? WakelessWait : std::min(timeoutMilliseconds, WakelessWait);
}

int waitWithEpoll(WatchState& state, SocketEvent* events, int capacity, int timeoutMilliseconds) {
    std::vector<epoll_event>& ready = state.ready;
    // One extra slot for the wake event: a capacity of 64 asks epoll for up to 65.
    if (ready.size() < static_cast<std::size_t>(capacity) + 1) ready.resize(static_cast<std::size_t>(capacity) + 1);
    int count = epoll_wait(state.epollSet, ready.data(), capacity + 1, cappedTimeout(state, timeoutMilliseconds));
    int filled = 0;
    // A failed or interrupted wait gives -1, so the loop is skipped and the result is 0, as after
    // a timeout.
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = ready[static_cast<std::size_t>(i)];
        if (event.data.ptr == nullptr) {
            drainWake(state);
            continue;
        }
        // Not a break, because the wake event may come later in the list. A socket passed over
        // here stays ready and is reported by a later wait.
        if (filled == capacity) continue;
        // Hang-ups and errors count as readable, so that the caller's next recv finds them.
        events[filled++] = SocketEvent{event.data.ptr, (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                                       (event.events & EPOLLOUT) != 0};
    }
    return filled;
}

int waitWithPoll(WatchState& state, SocketEvent* events, int capacity, int timeoutMilliseconds) {
    std::vector<pollfd>& entries = state.pollSet.entries;
    int count = poll(entries.data(), entries.size(), cappedTimeout(state, timeoutMilliseconds));
    if (count <= 0) return 0;
    // With an fd of -1, poll leaves revents at 0 and nothing is drained.
    if (entries[0].revents != 0) drainWake(state);
    return state.pollSet.report(events, capacity, POLLIN | POLLHUP | POLLERR | POLLNVAL, POLLOUT);
}

}  // namespace

Watch::Watch() = default;
Watch::~Watch() = default;
Watch::Watch(Watch&&) noexcept = default;
Watch& Watch::operator=(Watch&&) noexcept = default;

Watch makeWatch(Multiplexer multiplexer) {
    Watch watch;
    watch.state = std::make_unique<WatchState>();
    WatchState& state = *watch.state;
    state.wakeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (multiplexer == Multiplexer::Best && startEpoll(state)) return watch;
    // Reached when poll was asked for or epoll failed part way. Resetting to -1 selects poll and
    // keeps the destructor from closing the number again.
    if (state.epollSet >= 0) close(state.epollSet);
    state.epollSet = -1;
    // Entry 0 is the wake channel; without one, poll skips it (fd -1).
    state.pollSet.add(state.wakeEvent, POLLIN, nullptr);
    return watch;
}

int watchSocket(Watch& watch, SOCKET s, void* key) {
    WatchState& state = *watch.state;
    if (state.epollSet >= 0) return control(state, EPOLL_CTL_ADD, s, key, EPOLLIN);
    return state.pollSet.add(static_cast<int>(s), POLLIN, key) ? 0 : WSAEINVAL;
}

// Interest in reading stays on either way. Ask for sending only while data waits, since a writable
// socket would otherwise end each wait at once.
int watchForSending(Watch& watch, SOCKET s, void* key, bool wanted) {
    WatchState& state = *watch.state;
    if (state.epollSet >= 0) return control(state, EPOLL_CTL_MOD, s, key, wanted ? EPOLLIN | EPOLLOUT : EPOLLIN);
    short interest = static_cast<short>(wanted ? POLLIN | POLLOUT : POLLIN);
    return state.pollSet.change(static_cast<int>(s), interest) ? 0 : WSAENOTSOCK;
}

// Call this before closing the socket; afterwards its number may belong to another descriptor.
void unwatchSocket(Watch& watch, SOCKET s) {
    WatchState& state = *watch.state;
    if (state.epollSet >= 0) epoll_ctl(state.epollSet, EPOLL_CTL_DEL, static_cast<int>(s), nullptr);
    else state.pollSet.remove(static_cast<int>(s));
}

int waitForSockets(Watch& watch, SocketEvent* events, int capacity, int timeoutMilliseconds) {
    WatchState& state = *watch.state;
    if (state.epollSet >= 0) return waitWithEpoll(state, events, capacity, timeoutMilliseconds);
    return waitWithPoll(state, events, capacity, timeoutMilliseconds);
}

// Only a timeout gives false; an error or a hang-up gives true.
bool waitUntilReadable(SOCKET s, int timeoutMilliseconds) {
    pollfd entry{static_cast<int>(s), POLLIN, 0};
    return poll(&entry, 1, timeoutMilliseconds) != 0;
}

// The reload signal's handler calls this, so it must not lock or allocate. Wakes that come before
// a drain merge into one.
void wakeWatcher(Watch& watch) {
    const WatchState& state = *watch.state;
    if (state.wakeEvent < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(state.wakeEvent, &one, sizeof one);
}

}  // namespace quorvel

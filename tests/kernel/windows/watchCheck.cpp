// The watch over sockets as the Windows build has it, run where that build
// runs (under Wine here): what it reports, for which key, as the Linux watch
// test asks of epoll and poll. A Windows program without a test framework:
// each failed check is a line, and the exit status is the number of them.
//
//   quorvel_watch_check.exe [--portable-watch]   (the WSAPoll watch, Multiplexer::Portable)

#include "platform/windows/watch.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <utility>
#include <vector>

namespace {

int failures = 0;
quorvel::Multiplexer multiplexer = quorvel::Multiplexer::Best;
quorvel::Watch watch;

void check(bool holds, const char* what) {
    if (holds) return;
    std::printf("FAILED: %s\n", what);
    ++failures;
}

// Connected pairs on loopback: the watched end, non-blocking as the relay's
// clients are, and the peer the check writes from.
struct Pair {
    SOCKET watched = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;
};

SOCKET listener = INVALID_SOCKET;
sockaddr_in listening{};

bool listenOnLoopback() {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    listening.sin_family = AF_INET;
    listening.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof listening;
    return listener != INVALID_SOCKET && bind(listener, reinterpret_cast<sockaddr*>(&listening), length) == 0 &&
           getsockname(listener, reinterpret_cast<sockaddr*>(&listening), &length) == 0 && listen(listener, 16) == 0;
}

Pair makePair() {
    Pair pair;
    pair.peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connect(pair.peer, reinterpret_cast<const sockaddr*>(&listening), sizeof listening);
    pair.watched = accept(listener, nullptr, nullptr);
    u_long nonBlocking = 1;
    ioctlsocket(pair.watched, FIONBIO, &nonBlocking);
    return pair;
}

void* key(std::size_t index) { return reinterpret_cast<void*>(index + 1); }

// What one wait reports: readable and writable by key.
std::map<void*, std::pair<bool, bool>> wait(int timeoutMilliseconds = 0) {
    std::vector<quorvel::SocketEvent> events(64);
    int count = quorvel::waitForSockets(watch, events.data(), static_cast<int>(events.size()), timeoutMilliseconds);
    std::map<void*, std::pair<bool, bool>> reported;
    for (int i = 0; i < count; ++i) reported[events[i].key] = {events[i].readable, events[i].writable};
    return reported;
}

// A few waits, for what comes from the other end of loopback a moment later.
std::map<void*, std::pair<bool, bool>> waitFor(std::size_t wanted) {
    std::map<void*, std::pair<bool, bool>> reported;
    for (int i = 0; i < 20 && reported.size() < wanted; ++i) {
        for (const auto& event : wait(100)) reported.insert(event);
    }
    return reported;
}

void closePairs(std::vector<Pair>& pairs) {
    for (Pair& pair : pairs) {
        quorvel::unwatchSocket(watch, pair.watched);
        closesocket(pair.watched);
        closesocket(pair.peer);
    }
    pairs.clear();
}

void reportsWhatEachSocketHasByItsKey() {
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < 3; ++i) {
        pairs.push_back(makePair());
        quorvel::watchSocket(watch, pairs[i].watched, key(i));
    }
    check(wait().empty(), "nothing is reported for quiet sockets");
    send(pairs[1].peer, "hi", 2, 0);
    shutdown(pairs[2].peer, SD_SEND);
    auto reported = waitFor(2);
    check(reported.size() == 2, "the two sockets with something, and only they, are reported");
    check(reported[key(1)] == std::make_pair(true, false), "a text is something to read");
    check(reported[key(2)] == std::make_pair(true, false), "an orderly close is something to read");
    // Until it is read, a socket's text is reported at every wait.
    reported = wait();
    check(reported.count(key(1)) == 1, "a text not yet read is reported again");
    char buffer[8];
    check(recv(pairs[1].watched, buffer, sizeof buffer, 0) == 2, "the text is there");
    wait();
    check(wait().count(key(1)) == 0, "a text read is not reported again");
    closePairs(pairs);
}

void reportsRoomToSendOnlyWhileAsked() {
    std::vector<Pair> pairs{makePair()};
    quorvel::watchSocket(watch, pairs[0].watched, key(0));
    check(wait().empty(), "room is not reported unasked");
    quorvel::watchForSending(watch, pairs[0].watched, key(0), true);
    check(wait()[key(0)] == std::make_pair(false, true), "room is reported once asked, in the next wait");
    check(wait()[key(0)] == std::make_pair(false, true), "and in every wait while asked");
    quorvel::watchForSending(watch, pairs[0].watched, key(0), false);
    wait();
    check(wait().empty(), "room is not reported once no longer asked");
    send(pairs[0].peer, "x", 1, 0);
    check(waitFor(1)[key(0)] == std::make_pair(true, false), "a socket no longer asked for room is still read");
    closePairs(pairs);
}

void forgetsARemovedSocketAndKeepsTheOthersKeys() {
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < 5; ++i) {
        pairs.push_back(makePair());
        quorvel::watchSocket(watch, pairs[i].watched, key(i));
    }
    quorvel::unwatchSocket(watch, pairs[1].watched);
    for (const Pair& pair : pairs) send(pair.peer, "x", 1, 0);
    auto reported = waitFor(4);
    check(reported.size() == 4, "four sockets reported");
    check(reported.count(key(1)) == 0, "the removed socket is not");
    for (std::size_t i : {0u, 2u, 3u, 4u}) check(reported.count(key(i)) == 1, "each other socket by its own key");
    // Closed at once after it is no longer watched, as the relay does, and
    // its handle soon taken by another socket.
    closesocket(pairs[1].watched);
    Pair again = makePair();
    quorvel::watchSocket(watch, again.watched, key(9));
    send(again.peer, "y", 1, 0);
    check(waitFor(5).count(key(9)) == 1, "a new socket, perhaps on the old one's handle, is reported by its key");
    pairs[1].watched = again.watched;
    closesocket(pairs[1].peer);
    pairs[1].peer = again.peer;
    closePairs(pairs);
}

// Sockets quiet for a while share requests (through the driver), and are
// reported, asked for room and removed as any.
void quietSocketsAreStillServed() {
    constexpr std::size_t Count = 70;
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < Count; ++i) {
        pairs.push_back(makePair());
        quorvel::watchSocket(watch, pairs[i].watched, key(i));
    }
    for (int i = 0; i < 5; ++i) wait(600);
    if (quorvel::watchingThroughDriver(watch)) {
        check(quorvel::watchRequests(watch) <= 4, "seventy quiet sockets share a few requests");
    }
    for (std::size_t i : {3u, 40u, 69u}) send(pairs[i].peer, "q", 1, 0);
    auto reported = waitFor(3);
    check(reported.size() == 3, "the three quiet sockets written to, and only they, are reported");
    for (std::size_t i : {3u, 40u, 69u}) check(reported[key(i)] == std::make_pair(true, false), "each by its key");
    quorvel::watchForSending(watch, pairs[10].watched, key(10), true);
    check(waitFor(1)[key(10)].second, "a quiet socket asked for room has it reported");
    quorvel::watchForSending(watch, pairs[10].watched, key(10), false);
    quorvel::unwatchSocket(watch, pairs[20].watched);
    send(pairs[20].peer, "r", 1, 0);
    send(pairs[21].peer, "r", 1, 0);
    reported = waitFor(4);
    check(reported.count(key(20)) == 0, "a quiet socket removed is not reported");
    check(reported.count(key(21)) == 1, "the others of its group are");
    quorvel::watchSocket(watch, pairs[20].watched, key(20));
    closePairs(pairs);
}

// A socket watched already is refused with a number, and what the watch had
// stays as it was; so is a change to a socket it does not have.
void refusesWhatItCannotTakeWithANumber() {
    std::vector<Pair> pairs{makePair()};
    quorvel::watchSocket(watch, pairs[0].watched, key(0));
    check(quorvel::watchSocket(watch, pairs[0].watched, key(7)) != 0, "a socket watched already is refused");
    send(pairs[0].peer, "x", 1, 0);
    check(waitFor(1)[key(0)] == std::make_pair(true, false), "and is still reported by its first key");
    check(quorvel::watchForSending(watch, pairs[0].peer, key(8), true) != 0, "a socket not watched cannot be changed");
    closePairs(pairs);
}

// Two watches of one program are apart: what one has, the other never reports.
void isApartFromAnotherWatch() {
    std::vector<Pair> pairs{makePair()};
    quorvel::watchSocket(watch, pairs[0].watched, key(0));
    quorvel::Watch other = quorvel::makeWatch(multiplexer);
    send(pairs[0].peer, "x", 1, 0);
    check(waitFor(1)[key(0)] == std::make_pair(true, false), "the watch that has the socket reports it");
    std::vector<quorvel::SocketEvent> events(4);
    check(quorvel::waitForSockets(other, events.data(), 4, 100) == 0, "the other does not");
    quorvel::wakeWatcher(other);
    check(wait().size() == 1, "the other's wake is its own");
    closePairs(pairs);
}

void aWakeFromAnotherThreadEndsAWaitWithoutEvents() {
    std::vector<Pair> pairs{makePair()};
    quorvel::watchSocket(watch, pairs[0].watched, key(0));
    auto waiting = std::async(std::launch::async, [] { return wait(-1).size(); });
    quorvel::wakeWatcher(watch);
    bool ended = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    check(ended, "a wake ends a wait without end");
    if (ended) check(waiting.get() == 0, "with no events");
    quorvel::wakeWatcher(watch);
    auto start = std::chrono::steady_clock::now();
    check(wait(5000).empty(), "a wake before a wait ends it without events");
    check(std::chrono::steady_clock::now() - start < std::chrono::seconds(4), "and at once");
    closePairs(pairs);
}

}  // namespace

int main(int argc, char** argv) {
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0 || !listenOnLoopback()) {
        std::printf("FAILED: no loopback sockets\n");
        return 100;
    }
    bool portable = argc > 1 && std::strcmp(argv[1], "--portable-watch") == 0;
    multiplexer = portable ? quorvel::Multiplexer::Portable : quorvel::Multiplexer::Best;
    watch = quorvel::makeWatch(multiplexer);
    check(quorvel::watchingThroughDriver(watch) == !portable, "the watch asked for serves");
    reportsWhatEachSocketHasByItsKey();
    reportsRoomToSendOnlyWhileAsked();
    forgetsARemovedSocketAndKeepsTheOthersKeys();
    quietSocketsAreStillServed();
    refusesWhatItCannotTakeWithANumber();
    isApartFromAnotherWatch();
    aWakeFromAnotherThreadEndsAWaitWithoutEvents();
    std::printf("%s: %d failed\n", argv[0], failures);
    return failures;
}

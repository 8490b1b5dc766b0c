// What the Winsock calls of a relay pass cost where quorvel.exe runs, Wine
// above all, where every call is a request to the wineserver: a receive with
// nothing waiting, a send with room and without, a client's set-up, and a
// wait over N sockets, as a relay with N clients makes one before each pass:
// WSAPoll and select, which hand every socket to the system on every call,
// and the server's own watch (platform/watch.h). Windows only; the sockets
// are pairs on loopback inside this one process.
//
//   quorvel_winsock_costs.exe [--portable-watch] [MOST_PAIRS]
//
// MOST_PAIRS: default 5000, at most 10000. --portable-watch: the watch with
// WSAPoll (Multiplexer::Portable) instead of the sockets driver's requests. Prints "key value" lines:
// each cost as the median and the 90th percentile of many calls, in
// microseconds, by the number of sockets where there is one, and how many
// calls a second several threads are served together.

#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/windows/watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The relay's client set-up, and the stuck readers' of the bench.
constexpr int RelaySendBuffer = 16 * 1024;
constexpr int StuckReceiveBuffer = 4096;
constexpr int SetSizes[] = {10, 100, 1000, 2000, 5000, 10000};

struct Pair {
    SOCKET relaySide;  // as the relay holds a client: accepted, non-blocking
    SOCKET peer;       // the client, which never reads
};

double now() {
    static const double ticksPerMicrosecond = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1e6;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / ticksPerMicrosecond;
}

void reportCost(const std::string& key, std::vector<double> micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double share) { return micros[static_cast<std::size_t>(share * (micros.size() - 1))]; };
    std::printf("%sP50Us %.1f\n%sP90Us %.1f\n", key.c_str(), at(0.5), key.c_str(), at(0.9));
    std::fflush(stdout);
}

template <typename Call>
std::vector<double> timed(int times, Call call) {
    std::vector<double> micros;
    for (int i = 0; i < times; ++i) {
        double start = now();
        call();
        micros.push_back(now() - start);
    }
    return micros;
}

int callsFor(int size) { return size <= 100 ? 1000 : size <= 1000 ? 200 : 40; }

void setIntOption(SOCKET s, int level, int name, int value) {
    setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

SOCKET listenOnLoopback(sockaddr_in& address) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), length) == SOCKET_ERROR ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR ||
        listen(s, SOMAXCONN) == SOCKET_ERROR) {
        std::fprintf(stderr, "cannot listen on loopback: %d\n", WSAGetLastError());
        std::exit(1);
    }
    return s;
}

// One client of the relay, set up as the relay sets up its clients.
bool makePair(SOCKET listener, const sockaddr_in& address, Pair& pair) {
    pair.peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (pair.peer == INVALID_SOCKET) return false;
    setIntOption(pair.peer, SOL_SOCKET, SO_RCVBUF, StuckReceiveBuffer);
    if (connect(pair.peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) return false;
    pair.relaySide = accept(listener, nullptr, nullptr);
    if (pair.relaySide == INVALID_SOCKET) return false;
    u_long nonBlocking = 1;
    ioctlsocket(pair.relaySide, FIONBIO, &nonBlocking);
    setIntOption(pair.relaySide, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(pair.relaySide, SOL_SOCKET, SO_SNDBUF, RelaySendBuffer);
    return true;
}

// Sends until the socket has no room; the number of sends it took.
int fill(SOCKET s) {
    static const std::string block(64 * 1024, 'x');
    for (int sends = 1; sends < 1000; ++sends) {
        if (send(s, block.data(), static_cast<int>(block.size()), 0) == SOCKET_ERROR) return sends;
    }
    return 1000;
}

void singleCalls(SOCKET listener, const sockaddr_in& address, const std::vector<Pair>& pairs) {
    constexpr int Calls = 2000;
    char buffer[512];
    const std::string text(64, 't');
    SOCKET quiet = pairs[0].relaySide;
    reportCost("recvNothingWaiting", timed(Calls, [&] { recv(quiet, buffer, sizeof buffer, 0); }));
    // 64-byte texts, well within the buffers, to a peer that reads them
    // between the timed sends.
    std::vector<double> sends;
    for (int round = 0; round < Calls / 100; ++round) {
        int left = 0;
        std::vector<double> some = timed(100, [&] {
            left += std::max(0, send(pairs[1].relaySide, text.data(), static_cast<int>(text.size()), 0));
        });
        sends.insert(sends.end(), some.begin(), some.end());
        for (int got = 1; left > 0 && got > 0; left -= got) got = recv(pairs[1].peer, buffer, sizeof buffer, 0);
    }
    reportCost("sendWithRoom", sends);
    SOCKET full = pairs[2].relaySide;
    std::printf("sendsToFill %d\n", fill(full));
    reportCost("sendNoRoom", timed(Calls, [&] { send(full, text.data(), static_cast<int>(text.size()), 0); }));
    // A client's whole life in the relay: accepted, set up, closed.
    reportCost("clientSetUpAndClose", timed(200, [&] {
        Pair pair{};
        if (makePair(listener, address, pair)) {
            closesocket(pair.relaySide);
            closesocket(pair.peer);
        }
    }));
}

// Sends to full sockets from several threads at once, each to its own: how
// many calls a second the system serves as more threads ask (under Wine one
// wineserver thread answers them all).
void parallelCalls(const std::vector<Pair>& pairs) {
    constexpr int CallsEach = 2000;
    for (int threads : {1, 2, 4, 8}) {
        if (static_cast<std::size_t>(threads) + 3 > pairs.size()) break;
        for (int t = 0; t < threads; ++t) fill(pairs[static_cast<std::size_t>(3 + t)].relaySide);
        std::vector<std::thread> callers;
        double start = now();
        for (int t = 0; t < threads; ++t) {
            SOCKET s = pairs[static_cast<std::size_t>(3 + t)].relaySide;
            callers.emplace_back([s] {
                char text[64] = {};
                for (int i = 0; i < CallsEach; ++i) send(s, text, sizeof text, 0);
            });
        }
        for (std::thread& caller : callers) caller.join();
        double seconds = (now() - start) / 1e6;
        std::printf("sendNoRoomPerSecond.%d %.0f\n", threads, threads * CallsEach / seconds);
    }
}

// A select set of any size: Winsock takes fd_count entries, whatever
// FD_SETSIZE says.
struct SocketSet {
    std::vector<SOCKET> storage;  // fd_count, then the sockets
    fd_set* fill(const std::vector<WSAPOLLFD>& entries) {
        storage.assign(entries.size() + 1, 0);
        for (std::size_t i = 0; i < entries.size(); ++i) storage[i + 1] = entries[i].fd;
        auto* set = reinterpret_cast<fd_set*>(storage.data());
        set->fd_count = static_cast<u_int>(entries.size());
        return set;
    }
};

// WSAPoll and select with nothing ready, as a relay asks idle and stuck
// clients: read interest, and, once every socket is full, read and write
// interest, as for a stuck reader whose backlog waits.
void pollCosts(const std::vector<Pair>& pairs, bool full) {
    for (int size : SetSizes) {
        if (static_cast<std::size_t>(size) > pairs.size()) break;
        std::vector<WSAPOLLFD> entries;
        for (int i = 0; i < size; ++i) entries.push_back({pairs[static_cast<std::size_t>(i)].relaySide, POLLRDNORM, 0});
        std::string n = (full ? "Full." : ".") + std::to_string(size);
        SocketSet readable;
        SocketSet writable;
        timeval zero{0, 0};
        auto poll = [&] { WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), 0); };
        reportCost("pollRead" + n, timed(callsFor(size), poll));
        reportCost("selectRead" + n,
                   timed(callsFor(size), [&] { select(0, readable.fill(entries), nullptr, nullptr, &zero); }));
        if (!full) continue;
        for (WSAPOLLFD& entry : entries) entry.events = POLLRDNORM | POLLWRNORM;
        reportCost("pollReadWrite" + n, timed(callsFor(size), poll));
        reportCost("selectReadWrite" + n, timed(callsFor(size), [&] {
                       select(0, readable.fill(entries), writable.fill(entries), nullptr, &zero);
                   }));
    }
}

// From the moment another thread sends a text to one of the watched sockets
// to the return of the wait that was under way: what a text costs before
// the relay sees it.
std::vector<double> wakes(quorvel::Watch& watch, const std::vector<Pair>& pairs, int size,
                          std::vector<quorvel::SocketEvent>& events, std::chrono::microseconds lead) {
    std::vector<double> latencies;
    char buffer[64];
    for (int round = 0; round < 20; ++round) {
        const Pair& pair = pairs[static_cast<std::size_t>(round * 7919 % size)];
        double sentAt = 0;
        std::thread sender([&] {
            std::this_thread::sleep_for(lead);
            sentAt = now();
            send(pair.peer, "w", 1, 0);
        });
        int count = quorvel::waitForSockets(watch, events.data(), static_cast<int>(events.size()), 2000);
        double returnedAt = now();
        sender.join();
        if (count > 0) latencies.push_back(returnedAt - sentAt);
        recv(pair.relaySide, buffer, sizeof buffer, 0);
    }
    return latencies;
}

// The server's watch over N clients: a wait with nothing ready, a wait that
// a text ends, and a receive and a send while so many are watched. Once
// every socket is full, each is watched for room as well.
void watchCosts(quorvel::Watch& watch, const std::vector<Pair>& pairs, bool full) {
    std::vector<quorvel::SocketEvent> events(pairs.size() + 1);
    std::size_t watched = 0;
    for (int size : SetSizes) {
        if (static_cast<std::size_t>(size) > pairs.size()) break;
        for (; watched < static_cast<std::size_t>(size); ++watched) {
            quorvel::watchSocket(watch, pairs[watched].relaySide, nullptr);
            if (full) quorvel::watchForSending(watch, pairs[watched].relaySide, nullptr, true);
        }
        std::string n = (full ? "Full." : ".") + std::to_string(size);
        // A second and a half, for the watch to settle as it does for sockets
        // that stay quiet (through the driver: in groups).
        int capacity = static_cast<int>(events.size());
        for (int i = 0; i < 15; ++i) quorvel::waitForSockets(watch, events.data(), capacity, 100);
        std::printf("watchRequests%s %zu\n", n.c_str(), quorvel::watchRequests(watch));
        std::vector<double> idle =
            timed(callsFor(size), [&] { quorvel::waitForSockets(watch, events.data(), capacity, 0); });
        reportCost("watchNothingReady" + n, idle);
        // The text goes once the wait is surely under way.
        std::sort(idle.begin(), idle.end());
        auto lead = std::chrono::microseconds(20000 + 3 * static_cast<long long>(idle[idle.size() / 2]));
        reportCost("watchWake" + n, wakes(watch, pairs, size, events, lead));
        char buffer[512] = {};
        reportCost("recvWatched" + n, timed(500, [&] { recv(pairs[0].relaySide, buffer, sizeof buffer, 0); }));
        SOCKET target = pairs[static_cast<std::size_t>(size - 1)].relaySide;
        reportCost("sendWatched" + n, timed(500, [&] { send(target, buffer, 64, 0); }));
    }
    for (std::size_t i = 0; i < watched; ++i) quorvel::unwatchSocket(watch, pairs[i].relaySide);
}

}  // namespace

int main(int argc, char** argv) {
    // As the server's process: its output taken byte for byte, its timer at 1 ms.
    quorvel::prepareProcess();
    int argument = 1;
    quorvel::Multiplexer multiplexer = quorvel::Multiplexer::Best;
    if (argc > argument && std::string(argv[argument]) == "--portable-watch") {
        multiplexer = quorvel::Multiplexer::Portable;
        ++argument;
    }
    std::size_t most = argc > argument ? static_cast<std::size_t>(std::atoi(argv[argument])) : 5000;
    most = std::min<std::size_t>(std::max<std::size_t>(most, 3), 10000);
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) return 1;
    sockaddr_in address{};
    SOCKET listener = listenOnLoopback(address);
    std::vector<Pair> pairs;
    double start = now();
    for (Pair pair{}; pairs.size() < most && makePair(listener, address, pair);) pairs.push_back(pair);
    std::printf("pairs %zu\npairSetUpUs %.1f\n", pairs.size(), (now() - start) / static_cast<double>(pairs.size()));
    if (pairs.size() < 3) return 1;
    quorvel::Watch watch = quorvel::makeWatch(multiplexer);
    std::printf("watchThroughDriver %d\n", quorvel::watchingThroughDriver(watch) ? 1 : 0);
    singleCalls(listener, address, pairs);
    parallelCalls(pairs);
    pollCosts(pairs, false);
    watchCosts(watch, pairs, false);
    // Then with every socket full, as stuck readers' are.
    start = now();
    long long sends = 0;
    for (const Pair& pair : pairs) sends += fill(pair.relaySide);
    std::printf("fillUsPerSocket %.1f\nfillSendsPerSocket %.2f\n", (now() - start) / static_cast<double>(pairs.size()),
                static_cast<double>(sends) / static_cast<double>(pairs.size()));
    pollCosts(pairs, true);
    watchCosts(watch, pairs, true);
    std::printf("served 1\n");
    return 0;
}

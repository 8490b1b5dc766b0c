#include "tests/fake/fakePlatform.h"

#include "platform/hostName.h"
#include "platform/keepAlive.h"
#include "platform/process.h"
#include "platform/watch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

namespace quorvel {
namespace fake {
namespace {

constexpr SOCKET ListeningSocket = 3;

struct Pending {
    SOCKET s;
    sockaddr_storage peer;
    int peerLength;
    int error;
};

HostScript script;
HostRecord record;
std::map<SOCKET, Socket> sockets;
std::deque<Pending> pendingAccepts;
SOCKET nextSocket = 100;
thread_local int lastError = 0;  // as Winsock keeps it: per thread
std::atomic<int> wakeCount{0};
// Atomic, so that a test may read and move it from two threads.
std::atomic<std::chrono::steady_clock::time_point> clockNow{std::chrono::steady_clock::time_point(std::chrono::hours(1))};

void moveClock(std::chrono::steady_clock::duration by) {
    std::chrono::steady_clock::time_point seen = clockNow.load();
    while (!clockNow.compare_exchange_weak(seen, seen + by)) {
    }
}

// gethostbyname's result, kept as the real one is until the next call.
hostent host;
std::vector<in_addr> hostAddresses;
std::vector<char*> hostAddressList;
std::string hostName;

int fail(int error) {
    lastError = error;
    return SOCKET_ERROR;
}

Socket* find(SOCKET s) {
    auto found = sockets.find(s);
    return found == sockets.end() || found->second.closed ? nullptr : &found->second;
}

bool readable(const Socket& s) {
    return !s.inbound.empty() || s.end != PeerEnd::Open;
}

bool writable(const Socket& s) {
    return s.room > 0 || s.sendError != 0;
}

}  // namespace

HostScript& hostScript() { return script; }
int wakes() { return wakeCount.load(); }
void advanceClock(std::chrono::milliseconds by) { moveClock(by); }
HostRecord& hostRecord() { return record; }

SOCKET newSocket() {
    SOCKET s = nextSocket++;
    sockets[s] = Socket{};
    return s;
}

Socket& socketAt(SOCKET s) {
    return sockets.at(s);
}

void queueConnection(SOCKET s, const std::string& peerAddress, std::uint16_t peerPort) {
    Endpoint peer;
    peer.port = peerPort;
    if (peerAddress.find(':') != std::string::npos) {
        peer.family = AddressFamily::IPv6;
        ::inet_pton(AF_INET6, peerAddress.c_str(), peer.address.data());
    } else {
        ::inet_pton(AF_INET, peerAddress.c_str(), peer.address.data());
    }
    Pending pending{s, {}, 0, 0};
    pending.peerLength = socketAddressFrom(peer, pending.peer);
    pendingAccepts.push_back(pending);
}

void queueAcceptFailure(int error) {
    pendingAccepts.push_back(Pending{INVALID_SOCKET, {}, 0, error});
}

void resetAll() {
    script = HostScript{};
    record = HostRecord{};
    sockets.clear();
    pendingAccepts.clear();
    lastError = 0;
    wakeCount = 0;
}

}  // namespace fake

using fake::find;

int WSAStartup(WORD, WSADATA* data) {
    std::memset(data, 0, sizeof *data);
    ++fake::record.startups;
    return fake::script.startupResult;
}

int WSACleanup() {
    ++fake::record.cleanups;
    return 0;
}

int WSAGetLastError() {
    return fake::lastError;
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
    fake::Socket* socket = find(s);
    if (socket == nullptr) return fake::fail(WSAENOTSOCK);
    if (command != static_cast<long>(FIONBIO)) return fake::fail(WSAEINVAL);
    if (socket->ioctlError != 0) return fake::fail(socket->ioctlError);
    socket->nonBlocking = *argument != 0;
    return 0;
}

int closesocket(SOCKET s) {
    auto found = fake::sockets.find(s);
    if (found != fake::sockets.end()) ++found->second.closeCalls;
    fake::Socket* socket = find(s);
    if (socket == nullptr) return fake::fail(WSAENOTSOCK);
    socket->closed = true;
    return 0;
}

SOCKET socket(int family, int, int) {
    fake::record.socketFamily = family;
    if (fake::script.socketError != 0) {
        fake::fail(fake::script.socketError);
        return INVALID_SOCKET;
    }
    return fake::ListeningSocket;
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
    ++fake::record.bindCalls;
    if (s != fake::ListeningSocket) return fake::fail(WSAENOTSOCK);
    if (fake::script.bindError != 0) return fake::fail(fake::script.bindError);
    sockaddr_storage address{};
    std::memcpy(&address, name, std::min(sizeof address, static_cast<std::size_t>(nameLength)));
    int expected = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (nameLength != expected || address.ss_family != fake::record.socketFamily) return fake::fail(WSAEFAULT);
    fake::record.bound = true;
    fake::record.boundAddress = endpointFrom(address);
    return 0;
}

int listen(SOCKET s, int backlog) {
    fake::record.listenBacklog = backlog;
    ++fake::record.listenCalls;
    fake::record.listenFailed = true;
    if (s != fake::ListeningSocket) return fake::fail(WSAENOTSOCK);
    if (fake::script.listenError != 0) return fake::fail(fake::script.listenError);
    if (fake::script.bindError != 0) return fake::fail(WSAEINVAL);
    fake::record.listenFailed = false;
    return 0;
}

SOCKET accept(SOCKET, sockaddr* address, int* addressLength) {
    if (fake::record.listenFailed) {
        fake::fail(WSAEINVAL);
        return INVALID_SOCKET;
    }
    if (fake::pendingAccepts.empty()) {
        fake::fail(WSAEWOULDBLOCK);
        return INVALID_SOCKET;
    }
    fake::Pending next = fake::pendingAccepts.front();
    fake::pendingAccepts.pop_front();
    if (next.error != 0) {
        fake::fail(next.error);
        return INVALID_SOCKET;
    }
    if (*addressLength < next.peerLength) {
        fake::fail(WSAEFAULT);
        return INVALID_SOCKET;
    }
    std::memcpy(address, &next.peer, static_cast<std::size_t>(next.peerLength));
    *addressLength = next.peerLength;
    return next.s;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    if (level == SOL_SOCKET && name == SO_LINGER && length == static_cast<int>(sizeof(linger))) {
        fake::Socket* socket = find(s);
        if (socket == nullptr) return fake::fail(WSAENOTSOCK);
        linger chosen{};
        std::memcpy(&chosen, value, sizeof chosen);
        socket->resetOnClose = chosen.l_onoff != 0 && chosen.l_linger == 0;
        return 0;
    }
    if (length != static_cast<int>(sizeof(int))) return fake::fail(WSAEFAULT);
    int number = 0;
    std::memcpy(&number, value, sizeof number);
    if (s == fake::ListeningSocket) {
        if (level == IPPROTO_IPV6 && name == IPV6_V6ONLY) fake::record.bothFamilies = number == 0;
        return 0;
    }
    fake::Socket* socket = find(s);
    if (socket == nullptr) return fake::fail(WSAENOTSOCK);
    if (level == IPPROTO_TCP && name == TCP_NODELAY) socket->noDelay = number != 0;
    if (level == SOL_SOCKET && name == SO_SNDBUF) socket->sendBufferSize = number;
    return 0;
}

int recv(SOCKET s, char* buffer, int length, int) {
    fake::Socket* socket = find(s);
    if (socket == nullptr) return fake::fail(WSAENOTSOCK);
    ++socket->recvCalls;
    if (socket->duringRecv) std::exchange(socket->duringRecv, nullptr)();
    if (!socket->inbound.empty()) {
        std::size_t count = std::min(socket->inbound.size(), static_cast<std::size_t>(length));
        socket->inbound.copy(buffer, count);
        socket->inbound.erase(0, count);
        return static_cast<int>(count);
    }
    switch (socket->end) {
    case fake::PeerEnd::Closed: return 0;
    case fake::PeerEnd::Reset: return fake::fail(WSAECONNRESET);
    case fake::PeerEnd::Failing: return fake::fail(socket->recvError);
    case fake::PeerEnd::Open: break;
    }
    return fake::fail(WSAEWOULDBLOCK);
}

int send(SOCKET s, const char* buffer, int length, int) {
    fake::Socket* socket = find(s);
    if (socket == nullptr) return fake::fail(WSAENOTSOCK);
    ++socket->sendCalls;
    if (socket->sendError != 0) return fake::fail(socket->sendError);
    if (socket->sendingShut) return fake::fail(WSAESHUTDOWN);
    if (socket->room == 0 && length > 0) return fake::fail(WSAEWOULDBLOCK);
    std::size_t count = std::min(socket->room, static_cast<std::size_t>(length));
    socket->outbound.append(buffer, count);
    if (socket->room != SIZE_MAX) socket->room -= count;
    return static_cast<int>(count);
}

int shutdown(SOCKET s, int how) {
    fake::Socket* socket = find(s);
    if (socket == nullptr) return fake::fail(WSAENOTSOCK);
    if (how == SD_SEND || how == SD_BOTH) socket->sendingShut = true;
    return 0;
}

int gethostname(char* name, int nameLength) {
    if (fake::script.hostNameError != 0) return fake::fail(fake::script.hostNameError);
    std::strncpy(name, fake::script.hostName.c_str(), static_cast<std::size_t>(nameLength));
    return 0;
}

hostent* gethostbyname(const char* name) {
    if (!fake::script.resolves || fake::script.hostName != name) return nullptr;
    fake::hostName = name;
    fake::hostAddresses.clear();
    for (const std::string& text : fake::script.addresses) {
        in_addr address{};
        if (inet_pton(AF_INET, text.c_str(), &address) == 1) fake::hostAddresses.push_back(address);
    }
    fake::hostAddressList.clear();
    for (in_addr& address : fake::hostAddresses) fake::hostAddressList.push_back(reinterpret_cast<char*>(&address));
    fake::hostAddressList.push_back(nullptr);
    fake::host = hostent{};
    fake::host.h_name = fake::hostName.data();
    fake::host.h_addrtype = AF_INET;
    fake::host.h_length = 4;
    fake::host.h_addr_list = fake::hostAddressList.data();
    return &fake::host;
}


BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
    if (fake::script.domainFails || format != ComputerNameDnsDomain) return FALSE;
    if (*size < fake::script.domain.size() + 1) return FALSE;
    fake::script.domain.copy(buffer, fake::script.domain.size());
    buffer[fake::script.domain.size()] = u'\0';
    *size = static_cast<DWORD>(fake::script.domain.size());
    return TRUE;
}

DWORD GetLastError() {
    return 0;
}

const char* const PlatformHelpSwitch = nullptr;
const char* const PlatformReloadHelp = "SIGHUP reads both again";
const char* const PlatformNoRightToPort = "a port below 1024 needs CAP_NET_BIND_SERVICE";

bool firstIPv4Address(const std::string& name, Endpoint& endpoint) {
    if (!fake::script.resolves || name != fake::script.hostName) return false;
    for (const std::string& text : fake::script.addresses) {
        Endpoint found;
        if (parseIPv4Address(text, found)) {
            endpoint.family = AddressFamily::IPv4;
            endpoint.address = found.address;
            return true;
        }
    }
    return false;
}

// Every scripted address of the host's name, IPv4 or IPv6 text.
bool allAddressesOf(const std::string& name, std::vector<Endpoint>& addresses) {
    addresses.clear();
    if (!fake::script.resolves || name != fake::script.hostName) return false;
    for (const std::string& text : fake::script.addresses) {
        Endpoint endpoint;
        if (parseAddress(text, endpoint)) addresses.push_back(endpoint);
    }
    return !addresses.empty();
}

// As the C library's resolver reads numbers: inet_aton's forms.
bool resolverReadsAsAddress(const std::string& name) {
    ::in_addr address;
    return ::inet_aton(name.c_str(), &address) != 0;
}

void prepareProcess() {}

bool askOnReload(std::atomic<bool>&, Watch&, const std::vector<std::string>&) {
    return true;
}

void releaseFreeMemory() {
    ++fake::record.memoryReleases;
}

void sleepAtLeast(std::chrono::microseconds duration) {
    fake::moveClock(duration);
}

std::chrono::steady_clock::time_point steadyNow() {
    return fake::clockNow.load();
}

// The fakes' watch reports what the fake sockets it has hold: nothing waits.
struct WatchState {};

Watch::Watch() = default;
Watch::~Watch() = default;
Watch::Watch(Watch&&) noexcept = default;
Watch& Watch::operator=(Watch&&) noexcept = default;

Watch makeWatch(Multiplexer) {
    Watch watch;
    watch.state = std::make_unique<WatchState>();
    return watch;
}

int watchSocket(Watch& watch, SOCKET s, void* key) {
    fake::Socket& socket = fake::sockets.at(s);
    if (socket.watchError != 0) return socket.watchError;
    if (socket.watched) return WSAEINVAL;
    socket.watched = true;
    socket.watchedBy = watch.state.get();
    socket.key = key;
    return 0;
}

int watchForSending(Watch& watch, SOCKET s, void*, bool wanted) {
    fake::Socket& socket = fake::sockets.at(s);
    if (socket.watchError != 0) return socket.watchError;
    if (socket.watchedBy != watch.state.get()) return WSAENOTSOCK;
    socket.watchedForSending = wanted;
    return 0;
}

void unwatchSocket(Watch&, SOCKET s) {
    auto found = fake::sockets.find(s);
    if (found == fake::sockets.end()) return;
    found->second.watched = false;
    found->second.watchedBy = nullptr;
    found->second.watchedForSending = false;
}

int waitForSockets(Watch& watch, SocketEvent* events, int capacity, int) {
    int filled = 0;
    for (auto& [handle, socket] : fake::sockets) {
        if (filled == capacity) break;
        if (!socket.watched || socket.closed || socket.watchedBy != watch.state.get()) continue;
        bool canRead = fake::readable(socket);
        bool canWrite = socket.watchedForSending && fake::writable(socket);
        if (canRead || canWrite) events[filled++] = SocketEvent{socket.key, canRead, canWrite};
    }
    return filled;
}

bool enableKeepAlive(SOCKET s, int seconds) {
    fake::Socket* socket = find(s);
    if (socket == nullptr) return false;
    socket->keepAliveSeconds = seconds;
    return true;
}

bool waitUntilReadable(SOCKET, int) {
    return !fake::pendingAccepts.empty();
}

void wakeWatcher(Watch&) {
    ++fake::wakeCount;
}

}  // namespace quorvel

#pragma once
// A platform of the tests' own, linked in place of the real one: sockets that
// are byte strings, host lookups and failures that a test scripts, and a
// watch that reports what those sockets hold. No call waits.

#include "platform/endpoint.h"
#include "platform/sockets.h"

// The tests write and read the fakes' addresses with the system's inet_pton
// and inet_ntop, which take the platform's address structures as bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::fake {

// What start-up will meet.
struct HostScript {
    int startupResult = 0;
    int hostNameError = 0;
    std::string hostName = "relay.quorvel.test";
    bool resolves = true;
    // The name's addresses, IPv4 or IPv6 text; gethostbyname and
    // firstIPv4Address give the IPv4 ones only, as the real ones do.
    std::vector<std::string> addresses = {"127.0.0.7", "127.0.0.20"};
    bool domainFails = false;
    std::u16string domain = u"quorvel.test";
    int socketError = 0;
    int bindError = 0;
    int listenError = 0;
};

// What start-up did.
struct HostRecord {
    int startups = 0;
    int cleanups = 0;
    int bindCalls = 0;
    int listenCalls = 0;
    // The last listen failed: accepts fail as on a socket that does not listen.
    bool listenFailed = false;
    int socketFamily = 0;      // of the last socket made
    bool bothFamilies = false; // IPV6_V6ONLY was turned off on it
    bool bound = false;
    Endpoint boundAddress;
    int listenBacklog = 0;
    int memoryReleases = 0;  // releaseFreeMemory calls
};

enum class PeerEnd { Open, Closed, Reset, Failing };

struct Socket {
    std::string inbound;          // bytes the peer has sent, not yet received
    PeerEnd end = PeerEnd::Open;  // what follows once inbound is drained
    int recvError = 0;            // with PeerEnd::Failing
    std::string outbound;         // bytes the server has sent
    std::size_t room = SIZE_MAX;  // how many more bytes the socket takes
    int sendError = 0;            // every send fails with this, when set
    int ioctlError = 0;
    bool nonBlocking = false;
    bool noDelay = false;
    int sendBufferSize = 0;       // SO_SNDBUF, when set
    int keepAliveSeconds = 0;     // enableKeepAlive's, when called
    bool closed = false;
    bool sendingShut = false;     // shutdown(SD_SEND or SD_BOTH): sends fail from now on
    bool resetOnClose = false;    // SO_LINGER of no time: the close is a reset
    int closeCalls = 0;
    int sendCalls = 0;
    int recvCalls = 0;
    bool watched = false;
    const void* watchedBy = nullptr;  // which watch has it
    bool watchedForSending = false;
    int watchError = 0;           // the watch refuses the socket with this, when set
    void* key = nullptr;
    // Runs once, at the next recv on the socket: what another thread does
    // while the relay is in the middle of a pass.
    std::function<void()> duringRecv;
};

HostScript& hostScript();
HostRecord& hostRecord();

// A new connected socket and its place among the fakes.
SOCKET newSocket();
Socket& socketAt(SOCKET s);

// The next accepts: a socket with its peer address (IPv4 or IPv6 text), or
// a failure.
void queueConnection(SOCKET s, const std::string& peerAddress, std::uint16_t peerPort);
void queueAcceptFailure(int error);

// Forgets every socket and script.
void resetAll();

// How many times a watch of the fakes was woken.
int wakes();

// The fakes' clock stands still until a test moves it on, or a sleep does.
void advanceClock(std::chrono::milliseconds by);

}  // namespace quorvel::fake

#include "server/acceptLoop.h"

#include "console/addressText.h"
#include "console/reportLine.h"
#include "platform/keepAlive.h"
#include "platform/process.h"
#include "relay/clientList.h"

#include <algorithm>
#include <utility>

namespace quorvel {
namespace {

constexpr std::chrono::milliseconds FirstRetryDelay{1};
constexpr std::chrono::milliseconds LongestRetryDelay{100};

// A failure of the connection waiting, not of the listening socket: the
// next one may be taken at once.
bool connectionGone(int error) {
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENOTCONN;
}

bool withHandshake(const Acceptor& acceptor) {
    return acceptor.kind != ConnectionKind::Plain;
}

}  // namespace

std::chrono::milliseconds acceptRetryDelay(int failuresInARow) {
    if (failuresInARow <= 0) return std::chrono::milliseconds{0};
    // Doubling from the first delay; past eight failures the longest holds.
    int doublings = std::min(failuresInARow - 1, 8);
    return std::min(FirstRetryDelay * (1 << doublings), LongestRetryDelay);
}

AcceptOutcome acceptClient(Acceptor& acceptor) {
    Endpoint peerAddress;
    OwnedSocket accepted(acceptConnection(acceptor.listener.listenSocket.handle, peerAddress));
    if (!accepted.valid()) {
        const int error = WSAGetLastError();
        if (!connectionGone(error)) {
            writeErrorLine("Accept failed with error: ", error);
            return AcceptFailed;
        }
        if (boundedLineDue(acceptor.goneBeforeAccept, AddressKey{}, steadyNow())) {
            writeErrorLine("Accept failed with error: ", error);
        }
        return GoneBeforeAccept;
    }
    RelayCounters& counters = acceptor.relay.counters;
    add(counters.accepted);
    const char* refusal = nullptr;
    Refusal why = Refusal::NotAllowed;
    RelayTls& tls = acceptor.relay.tls;
    // Before the limits: a client that may not join takes no place.
    if (!mayJoin(acceptor.access, peerAddress)) {
        refusal = "Client refused, not allowed: ";
    } else if (withHandshake(acceptor) && tls.underWay.load() >= acceptor.mostHandshakes) {
        refusal = "Client refused, too many handshakes: ";
        why = Refusal::TooManyHandshakes;
    } else {
        switch (admitClient(acceptor.counts, peerAddress)) {
        case Admitted: break;
        case TooManyClients:
            refusal = "Client refused, too many clients: ";
            why = Refusal::TooManyClients;
            break;
        case TooManyFromAddress:
            refusal = "Client refused, too many from its address: ";
            why = Refusal::TooManyFromAddress;
            break;
        }
    }
    if (refusal != nullptr) {
        // A reset: a host that keeps knocking leaves nothing lingering here.
        accepted.abort();
        add(refusals(counters, why));
        writeBoundedLine(acceptor.refusals, refusal, peerAddress, steadyNow());
        return Refused;
    }
    if (acceptor.keepAliveSeconds > 0) enableKeepAlive(accepted.handle, acceptor.keepAliveSeconds);
    Client client(std::exchange(accepted.handle, INVALID_SOCKET), peerAddress);
    client.connection.kind = acceptor.kind;
    client.connection.browsers = acceptor.browsers;
    if (withHandshake(acceptor)) {
        client.handshakeCounted = true;
        ++tls.underWay;
    }
    // Its connect line is the relay's to write, when it joins the room.
    appendClient(acceptor.relay, std::move(client));
    return Registered;
}

// Waits for the next connection, but no longer than until a count of lines
// left out is due, so that it has its line even when no one comes after
// them. True when a connection waits.
bool awaitConnection(Acceptor& acceptor) {
    auto due = std::min(unshownCountDue(acceptor.refusals), unshownCountDue(acceptor.goneBeforeAccept));
    if (due == std::chrono::steady_clock::time_point::max()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - steadyNow()).count();
    if (left > 0 && waitUntilReadable(acceptor.listener.listenSocket.handle, static_cast<int>(left) + 1)) return true;
    writeUnshownCount(acceptor.refusals, steadyNow());
    writeUnshownCount(acceptor.goneBeforeAccept, steadyNow());
    return false;
}

bool tryListeningAgain(Acceptor& acceptor) {
    sleepAtLeast(ListenRetryInterval);
    if (listenAgain(acceptor.listener)) {
        // Start-up's last line, now that it holds.
        writeReportLine({acceptor.listeningLine});
        return true;
    }
    acceptClient(acceptor);
    return false;
}

void acceptLoop(Acceptor& acceptor) {
    if (acceptor.listener.failed) {
        // Its first failed accept comes at once, after start-up's lines, as it always did.
        acceptClient(acceptor);
        while (!tryListeningAgain(acceptor)) {
        }
    }
    int failuresInARow = 0;
    for (;;) {
        if (!awaitConnection(acceptor)) continue;
        switch (acceptClient(acceptor)) {
        case Registered:
        case Refused:
        case GoneBeforeAccept:
            failuresInARow = 0;
            break;
        case AcceptFailed:
            failuresInARow = std::min(failuresInARow + 1, 1000);
            sleepAtLeast(acceptRetryDelay(failuresInARow));
            break;
        }
    }
}

}  // namespace quorvel

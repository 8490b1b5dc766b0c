#include "server/acceptLoop.h"

#include "console/addressText.h"
#include "console/reportLine.h"
#include "platform/process.h"
#include "relay/clientList.h"

#include <algorithm>

namespace quorvel {
namespace {

constexpr std::chrono::milliseconds FirstRetryDelay{1};
constexpr std::chrono::milliseconds LongestRetryDelay{100};

}  // namespace

std::chrono::milliseconds acceptRetryDelay(int failuresInARow) {
    if (failuresInARow <= 0) return std::chrono::milliseconds{0};
    // Doubling from the first delay; past eight failures the longest holds.
    int doublings = std::min(failuresInARow - 1, 8);
    return std::min(FirstRetryDelay * (1 << doublings), LongestRetryDelay);
}

bool acceptClient(Acceptor& acceptor) {
    Endpoint peerAddress;
    SOCKET clientSocket = acceptConnection(acceptor.listener.listenSocket.handle, peerAddress);
    if (clientSocket == INVALID_SOCKET) {
        writeErrorLine("Accept failed with error: ", WSAGetLastError());
        return false;
    }
    switch (admitClient(acceptor.counts, peerAddress)) {
    case Admitted:
        break;
    case TooManyClients:
        closesocket(clientSocket);
        writeReportLine({"Client refused, too many clients: ", addressText(peerAddress)});
        return false;
    case TooManyFromAddress:
        closesocket(clientSocket);
        writeReportLine({"Client refused, too many from its address: ", addressText(peerAddress)});
        return false;
    }
    appendClient(acceptor.relay, Client(clientSocket, peerAddress));
    writeReportLine({"Client connected: ", addressText(peerAddress)});
    return true;
}

void acceptLoop(Acceptor& acceptor) {
    int failuresInARow = 0;
    for (;;) {
        if (acceptClient(acceptor)) {
            failuresInARow = 0;
            continue;
        }
        failuresInARow = std::min(failuresInARow + 1, 1000);
        sleepAtLeast(acceptRetryDelay(failuresInARow));
    }
}

}  // namespace quorvel

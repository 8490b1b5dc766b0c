#include "relay/client.h"

#include "console/addressText.h"
#include "console/reportLine.h"
#include "console/textLine.h"

namespace quorvel {
namespace {

// The line of a send that failed; a reset is the relay's to say, as a reset.
void reportFailedSend(const Connection& connection, FlushResult result) {
    if (result == FlushFailed) writeErrorLine("Send failed with error: ", connection.sendError);
}

}  // namespace

Client::Client(SOCKET connectedSocket, Endpoint address) : peerAddress(address) {
    if (openConnection(connection, connectedSocket) == SOCKET_ERROR) {
        writeErrorLine("ioctlsocket failed with error: ", connection.lastError);
    }
}

Client::Client(RoomLink& room) {
    connection.kind = ConnectionKind::RoomLink;
    connection.room = &room;
    connection.nonBlocking = true;
}

ReceiveResult Client::receive(PieceQueue& pieces, RelayCounters* counters) {
    const std::size_t before = pieceCount(pieces);
    const ReceiveResult result = takeInput(connection, pieces);
    if (connection.replyFailed) {
        connection.replyFailed = false;
        writeErrorLine("Send failed with error: ", connection.sendError);
    }
    if (connection.joinedNow) {
        // Counted first, so that the figures never lag the line.
        if (counters != nullptr) countMember(*counters, connection.kind, 1);
        writeReportLine({"Client connected: ", peerText(peerAddress)});
    }
    if (result == Failed) writeErrorLine("Recv failed with error: ", connection.lastError);
    const bool fromRoom = connection.kind == ConnectionKind::RoomLink;
    for (std::size_t i = before; i < pieceCount(pieces); ++i) {
        std::string_view piece = pieceAt(pieces, i);
        if (fromRoom) writeRoomTextLine(piece);
        else writeClientTextLine(piece, peerAddress);
        if (i + 1 == pieceCount(pieces)) lastMessage.assign(piece);
    }
    return result;
}

bool Client::hasOutput() const {
    return backlog.size() > 0 || outputWaiting(connection);
}

int Client::send(std::string_view text, const ReaderStanding& standing) {
    if (text.empty()) return 0;
    bool takes = makeRoom(backlog, text.size(), standing);
    if (!takes && connection.nonBlocking && !connection.socketFull && backlog.size() > 0) {
        flush();
        takes = makeRoom(backlog, text.size(), standing);
    }
    if (!takes) {
        noteLoss();
        return 1;
    }
    appendToBacklog(backlog, text);
    return 0;
}

void Client::noteLoss() {
    if (!losingTexts) writeErrorLine("Send failed with error: ", WSAEWOULDBLOCK);
    losingTexts = true;
}

FlushResult Client::flush() {
    FlushResult result = Flushed;
    for (;;) {
        std::size_t taken = offerBytes(connection, std::string_view(backlog.data(), backlog.size()), result);
        if (result != Flushed) {
            reportFailedSend(connection, result);
            emptyBacklog(backlog);
            return result;
        }
        consumeBacklog(backlog, taken);
        takenFromBacklog += taken;
        // The socket is full, or a blocking one has had its piece: the rest
        // waits until it says it takes more.
        if (backlog.size() == 0 || taken == 0 || connection.socketFull || !connection.nonBlocking) break;
    }
    connection.socketFull = hasOutput();
    // Drained: the client is served again, and its next loss is news.
    if (!connection.socketFull) losingTexts = false;
    return Flushed;
}

std::size_t Client::offer(std::string_view bytes, FlushResult& result) {
    std::size_t taken = offerBytes(connection, bytes, result);
    if (result != Flushed) {
        reportFailedSend(connection, result);
        return 0;
    }
    if (taken == bytes.size()) losingTexts = false;
    return taken;
}

}  // namespace quorvel

#include "relay/passLog.h"

#include "websocket/webSocketSession.h"

#include <string>

namespace quorvel {
namespace {

// A pass holds at most a piece from each client and the room link's share;
// more than this is a pass of a very large room, whose storage is not kept
// for the next.
constexpr std::size_t KeptPassBytes = std::size_t{1} << 20;
constexpr std::size_t KeptPassPieces = 4096;

}  // namespace

void addPiece(PassLog& log, const Client* sender, std::string_view piece) {
    appendPiece(log.pieces, piece);
    log.senders.push_back(sender);
}

std::string_view piecesFrom(const PieceQueue& pieces, std::size_t index) {
    std::size_t offset = pieceOffset(pieces, index);
    return std::string_view(waitingData(pieces) + offset, waitingBytes(pieces) - offset);
}

void makeFrames(PassLog& log) {
    if (pieceCount(log.frames) == pieceCount(log.pieces)) return;
    std::string header;
    for (std::size_t i = pieceCount(log.frames); i < pieceCount(log.pieces); ++i) {
        std::string_view piece = pieceAt(log.pieces, i);
        header.clear();
        if (!piece.empty()) appendBinaryHeader(header, piece.size());
        appendBytes(log.frames, header);
        appendPiece(log.frames, piece);
    }
}

void clearPassLog(PassLog& log) {
    clearQueue(log.pieces, KeptPassBytes, KeptPassPieces);
    clearQueue(log.frames, KeptPassBytes, KeptPassPieces);
    if (log.senders.capacity() > KeptPassPieces) std::vector<const Client*>().swap(log.senders);
    else log.senders.clear();
}

}  // namespace quorvel

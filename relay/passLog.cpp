#include "relay/passLog.h"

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

std::string_view piecesFrom(const PassLog& log, std::size_t index) {
    std::size_t offset = pieceOffset(log.pieces, index);
    return std::string_view(waitingData(log.pieces) + offset, waitingBytes(log.pieces) - offset);
}

void clearPassLog(PassLog& log) {
    clearQueue(log.pieces, KeptPassBytes, KeptPassPieces);
    if (log.senders.capacity() > KeptPassPieces) std::vector<const Client*>().swap(log.senders);
    else log.senders.clear();
}

}  // namespace quorvel

#pragma once
// The texts of one pass, held once for every reader: a reader whose socket
// takes them at once is sent them straight from here, and only what a socket
// does not take is copied into that reader's backlog. So the memory of a pass
// does not grow with the number of readers, and no reader's room depends on
// what the others hold.

#include "relay/pieceQueue.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorvel {

struct Client;

struct PassLog {
    PieceQueue pieces;
    // The same texts as WebSocket frames, one binary message each (none for
    // an empty text), made once a pass for every browser.
    PieceQueue frames;
    std::vector<const Client*> senders;  // who sent each piece: it is never sent back there
};

void addPiece(PassLog& log, const Client* sender, std::string_view piece);

inline std::size_t passPieces(const PassLog& log) {
    return pieceCount(log.pieces);
}
inline std::string_view pieceText(const PassLog& log, std::size_t index) {
    return pieceAt(log.pieces, index);
}
// The bytes of the pieces from index on, one after the other.
std::string_view piecesFrom(const PieceQueue& pieces, std::size_t index);

// Makes the pass's texts into frames, once a pass, for the readers that
// are delivered frames (Delivery::WebSocketStream).
void makeFrames(PassLog& log);

// Empties the log for the next pass; the storage of an unusually large pass
// goes back.
void clearPassLog(PassLog& log);

}  // namespace quorvel

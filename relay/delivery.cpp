#include "relay/delivery.h"

namespace quorvel {
namespace {

// The pass's texts due to one reader: those from first on that it did not
// send itself, in the form its connection takes (bytes, or frames).
struct Due {
    const Client& reader;
    const PassLog& log;
    const PieceQueue& texts;
    std::size_t first;
};

bool dueTo(const Due& due, std::size_t piece) {
    return due.log.senders[piece] != &due.reader;
}

std::size_t countDue(const Due& due) {
    std::size_t texts = 0;
    for (std::size_t i = due.first; i < passPieces(due.log); ++i) texts += dueTo(due, i) ? 1 : 0;
    return texts;
}

// The texts due to the reader as one run of bytes: a view of the log when
// they lie together in it (the reader sent none of its texts after the
// first due one), else gathered in scratch.
std::string_view dueBytes(const Due& due, std::string& scratch) {
    std::size_t first = due.first;
    while (!dueTo(due, first)) ++first;
    bool together = true;
    for (std::size_t i = first; i < passPieces(due.log); ++i) together = together && dueTo(due, i);
    if (together) return piecesFrom(due.texts, first);
    scratch.clear();
    for (std::size_t i = first; i < passPieces(due.log); ++i) {
        if (dueTo(due, i)) scratch.append(pieceAt(due.texts, i));
    }
    return scratch;
}

// The connection took the first taken bytes of the due texts: the rest of
// the text it is in the middle of goes into the backlog whatever the rules,
// so that no text arrives cut; the whole texts after it as the rules allow.
std::size_t keepTheRest(Client& reader, const Due& due, std::size_t taken) {
    std::size_t offered = 0;
    std::size_t dropped = 0;
    for (std::size_t i = due.first; i < passPieces(due.log); ++i) {
        if (!dueTo(due, i)) continue;
        std::string_view text = pieceAt(due.texts, i);
        std::size_t end = offered + text.size();
        if (end <= taken) {
            offered = end;
            continue;
        }
        if (offered < taken) {
            appendToBacklog(reader.backlog, text.substr(taken - offered));
            endBatch(reader.backlog);
        } else {
            dropped += static_cast<std::size_t>(reader.send(text, ReaderStanding{true, 0}));
        }
        offered = end;
    }
    endBatch(reader.backlog);
    return dropped;
}

std::size_t queueDue(Client& reader, const Due& due, const ReaderStanding& standing) {
    std::size_t dropped = 0;
    for (std::size_t i = due.first; i < passPieces(due.log); ++i) {
        if (dueTo(due, i)) dropped += static_cast<std::size_t>(reader.send(pieceAt(due.texts, i), standing));
    }
    endBatch(reader.backlog);
    return dropped;
}

// Each text due on its own, as the connection takes them.
void offerEachDue(Client& reader, const Due& due) {
    for (std::size_t i = due.first; i < passPieces(due.log); ++i) {
        FlushResult result = Flushed;
        if (dueTo(due, i)) reader.offer(pieceAt(due.texts, i), result);
    }
}

const PieceQueue& textsFor(const PassLog& log, Delivery delivery) {
    return delivery == Delivery::WebSocketStream ? log.frames : log.pieces;
}

}  // namespace

Delivered deliverPass(Client& reader, const PassLog& log, std::size_t firstPiece, std::size_t recentlyTaken,
                      std::string& scratch) {
    Connection& connection = reader.connection;
    bool mayOffer = !connection.socketFull && (connection.nonBlocking || reader.pass.writable);
    // One out of the room is offered only what it has to say itself: a
    // handshake's reply, the last word to a browser that leaves.
    if (!connection.joined) {
        if (mayOffer && reader.hasOutput()) reader.flush();
        return {};
    }
    const Delivery delivery = deliveryOf(connection);
    const Due due{reader, log, textsFor(log, delivery), firstPiece};
    Delivered delivered{countDue(due), 0};
    if (delivery == Delivery::PieceByPiece) {
        offerEachDue(reader, due);
        return delivered;
    }
    const std::uint64_t takenBefore = reader.takenFromBacklog;
    if (mayOffer && reader.hasOutput() && reader.flush() != Flushed) return {};
    if (delivered.texts == 0) return delivered;
    // What waits in the backlog goes first; a reader that has caught up is
    // offered the pass's texts as one that keeps up is.
    bool caughtUp = reader.backlog.size() == 0;
    if (caughtUp && mayOffer && connection.nonBlocking && !connection.socketFull) {
        std::string_view bytes = dueBytes(due, scratch);
        FlushResult result = Flushed;
        std::size_t taken = reader.offer(bytes, result);
        if (result == Flushed && taken < bytes.size()) delivered.dropped = keepTheRest(reader, due, taken);
        return delivered;
    }
    ReaderStanding standing{caughtUp, recentlyTaken + static_cast<std::size_t>(reader.takenFromBacklog - takenBefore)};
    delivered.dropped = queueDue(reader, due, standing);
    // A socket left blocking that has room now gets its small piece.
    if (mayOffer && !connection.socketFull && !connection.nonBlocking) reader.flush();
    return delivered;
}

}  // namespace quorvel

#include "relay/delivery.h"

namespace quorvel {
namespace {

bool dueTo(const Client& reader, const PassLog& log, std::size_t piece) {
    return log.senders[piece] != &reader;
}

bool anythingDue(const Client& reader, const PassLog& log, std::size_t firstPiece) {
    for (std::size_t i = firstPiece; i < passPieces(log); ++i) {
        if (dueTo(reader, log, i)) return true;
    }
    return false;
}

// The texts due to the reader as one run of bytes: a view of the log when
// they lie together in it (the reader sent none of its texts after the
// first due one), else gathered in scratch.
std::string_view dueBytes(const Client& reader, const PassLog& log, std::size_t firstPiece, std::string& scratch) {
    std::size_t first = firstPiece;
    while (!dueTo(reader, log, first)) ++first;
    bool together = true;
    for (std::size_t i = first; i < passPieces(log); ++i) together = together && dueTo(reader, log, i);
    if (together) return piecesFrom(log, first);
    scratch.clear();
    for (std::size_t i = first; i < passPieces(log); ++i) {
        if (dueTo(reader, log, i)) scratch.append(pieceText(log, i));
    }
    return scratch;
}

// The socket took the first taken bytes of the due texts: the rest of the
// text it is in the middle of goes into the backlog whatever the rules, so
// that no text arrives cut; the whole texts after it as the rules allow.
void keepTheRest(Client& reader, const PassLog& log, std::size_t firstPiece, std::size_t taken) {
    std::size_t offered = 0;
    for (std::size_t i = firstPiece; i < passPieces(log); ++i) {
        if (!dueTo(reader, log, i)) continue;
        std::string_view text = pieceText(log, i);
        std::size_t end = offered + text.size();
        if (end <= taken) {
            offered = end;
            continue;
        }
        if (offered < taken) {
            appendToBacklog(reader.backlog, text.substr(taken - offered));
            endBatch(reader.backlog);
        } else {
            reader.send(text, ReaderStanding{true, 0});
        }
        offered = end;
    }
    endBatch(reader.backlog);
}

void queueDue(Client& reader, const PassLog& log, std::size_t firstPiece, const ReaderStanding& standing) {
    for (std::size_t i = firstPiece; i < passPieces(log); ++i) {
        if (dueTo(reader, log, i)) reader.send(pieceText(log, i), standing);
    }
    endBatch(reader.backlog);
}

// Each text due on its own, as the connection takes them.
void offerEachDue(Client& reader, const PassLog& log, std::size_t firstPiece) {
    for (std::size_t i = firstPiece; i < passPieces(log); ++i) {
        FlushResult result = Flushed;
        if (dueTo(reader, log, i)) reader.offer(pieceText(log, i), result);
    }
}

}  // namespace

void deliverPass(Client& reader, const PassLog& log, std::size_t firstPiece, std::size_t recentlyTaken,
                 std::string& scratch) {
    Connection& connection = reader.connection;
    if (!connection.joined) return;
    if (deliveryOf(connection) == Delivery::PieceByPiece) {
        offerEachDue(reader, log, firstPiece);
        return;
    }
    bool mayOffer = !connection.socketFull && (connection.nonBlocking || reader.pass.writable);
    const std::uint64_t takenBefore = reader.takenFromBacklog;
    if (mayOffer && reader.hasOutput() && reader.flush() != Flushed) return;
    if (!anythingDue(reader, log, firstPiece)) return;
    // What waits in the backlog goes first; a reader that has caught up is
    // offered the pass's texts as one that keeps up is.
    bool caughtUp = reader.backlog.size() == 0;
    if (caughtUp && mayOffer && connection.nonBlocking && !connection.socketFull) {
        std::string_view bytes = dueBytes(reader, log, firstPiece, scratch);
        FlushResult result = Flushed;
        std::size_t taken = reader.offer(bytes, result);
        if (result == Flushed && taken < bytes.size()) keepTheRest(reader, log, firstPiece, taken);
        return;
    }
    ReaderStanding standing{caughtUp, recentlyTaken + static_cast<std::size_t>(reader.takenFromBacklog - takenBefore)};
    queueDue(reader, log, firstPiece, standing);
    // A socket left blocking that has room now gets its small piece.
    if (mayOffer && !connection.socketFull && !connection.nonBlocking) reader.flush();
}

}  // namespace quorvel

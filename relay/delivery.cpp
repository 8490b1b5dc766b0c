#include "relay/delivery.h"

namespace quorvel {
namespace {

bool dueTo(const Client& reader, const PassPiece& piece) {
    return piece.sender != &reader;
}

bool anythingDue(const Client& reader, const PassLog& log, std::size_t firstPiece) {
    for (std::size_t i = firstPiece; i < log.pieces.size(); ++i) {
        if (dueTo(reader, log.pieces[i])) return true;
    }
    return false;
}

// The texts due to the reader as one run of bytes: a view of the log when
// they lie together in it (the reader sent none of its texts after the
// first due one), else gathered in scratch.
std::string_view dueBytes(const Client& reader, const PassLog& log, std::size_t firstPiece, std::string& scratch) {
    std::size_t first = firstPiece;
    while (!dueTo(reader, log.pieces[first])) ++first;
    bool together = true;
    for (std::size_t i = first; i < log.pieces.size(); ++i) together = together && dueTo(reader, log.pieces[i]);
    if (together) return std::string_view(log.bytes).substr(pieceStart(log, first));
    scratch.clear();
    for (std::size_t i = first; i < log.pieces.size(); ++i) {
        if (dueTo(reader, log.pieces[i])) scratch.append(pieceText(log, i));
    }
    return scratch;
}

// The socket took the first taken bytes of the due texts: the rest of the
// text it is in the middle of goes into the backlog whatever the rules, so
// that no text arrives cut; the whole texts after it as the rules allow.
void keepTheRest(Client& reader, const PassLog& log, std::size_t firstPiece, std::size_t taken) {
    std::size_t offered = 0;
    for (std::size_t i = firstPiece; i < log.pieces.size(); ++i) {
        if (!dueTo(reader, log.pieces[i])) continue;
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
    for (std::size_t i = firstPiece; i < log.pieces.size(); ++i) {
        if (dueTo(reader, log.pieces[i])) reader.send(pieceText(log, i), standing);
    }
    endBatch(reader.backlog);
}

}  // namespace

// The link to other relays gets the local clients' texts into its outbox,
// each as a piece of its own.
void deliverToRoom(Client& member, RoomLink& room, const PassLog& log, std::size_t firstPiece) {
    for (std::size_t i = firstPiece; i < log.pieces.size(); ++i) {
        if (dueTo(member, log.pieces[i])) queueForRoom(room, pieceText(log, i));
    }
}

void deliverPass(Client& reader, const PassLog& log, std::size_t firstPiece, std::size_t recentlyTaken,
                 std::string& scratch) {
    // A TLS client in its handshake is not in the room yet.
    if (!reader.inRoom) return;
    bool mayOffer = !reader.socketFull && (reader.nonBlocking || reader.pass.writable);
    const std::uint64_t takenBefore = reader.takenFromBacklog;
    if (mayOffer && reader.hasOutput() && reader.flush() != Flushed) return;
    if (!anythingDue(reader, log, firstPiece)) return;
    // What waits in the backlog goes first; a reader that has caught up is
    // sent the pass's texts as one that keeps up is.
    bool caughtUp = reader.backlog.size() == 0;
    if (caughtUp && mayOffer && reader.nonBlocking && !reader.socketFull && !reader.tls) {
        std::string_view bytes = dueBytes(reader, log, firstPiece, scratch);
        FlushResult result = Flushed;
        std::size_t taken = reader.offer(bytes, result);
        if (result == Flushed && taken < bytes.size()) keepTheRest(reader, log, firstPiece, taken);
        return;
    }
    ReaderStanding standing{caughtUp, recentlyTaken + static_cast<std::size_t>(reader.takenFromBacklog - takenBefore)};
    queueDue(reader, log, firstPiece, standing);
    // A TLS client's texts go out encrypted from its backlog; a socket left
    // blocking that has room now gets its small piece.
    if (mayOffer && !reader.socketFull && (reader.tls || !reader.nonBlocking)) reader.flush();
}

}  // namespace quorvel

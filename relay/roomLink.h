#pragma once
// Where the relay meets a link to other relays of the room, without knowing
// what the link is: pieces other relays' clients sent come in here, and every
// piece of a local client goes out to an observer. Without a link neither is
// used.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct RelayLoop;
struct PassLog;

// The most storage the inbox holds, its list of where pieces end included;
// past it pieces are refused, so that a relay that falls behind the room does
// not grow without end.
constexpr std::size_t RemoteInboxLimit = std::size_t{4} << 20;

// The most pieces from other relays one pass takes, as it takes one piece
// from each local client: a flood from the room waits its turn, and the
// relay's own clients are read every pass whatever the room brings.
constexpr std::size_t RemotePiecesPerPass = 64;

// Pieces one after the other: piece i ends at ends[i]. The link's own queue
// of pieces on their way out.
struct RemotePieces {
    std::string bytes;
    std::vector<std::size_t> ends;
};

// The pieces other relays sent, waiting for the relay thread: one storage,
// from which each pass takes its share.
struct RoomInbox {
    std::mutex inboxLock;
    // Guarded by inboxLock: the pieces from nextPiece on, each ending at
    // ends[i] in bytes; what is before readAt has been taken. A vector, whose
    // storage is exactly what is reserved, so that the bound is exact.
    std::vector<char> bytes;
    std::vector<std::uint32_t> ends;
    std::size_t readAt = 0;
    std::size_t nextPiece = 0;
};

// Hands a piece from another relay to the relay thread, which writes it on
// the console and passes it to every client in one of its next passes,
// through the same backlogs and limits as a local client's. Any thread. False
// when it was refused (the inbox is full).
bool handOverRemotePiece(RelayLoop& relay, std::string_view piece);

// Relay thread: moves at most most of the waiting pieces, in the order they
// came, to the pass's log; true when more are still waiting.
bool takeRemotePieces(RoomInbox& inbox, PassLog& log, std::size_t most);

// The storage the inbox holds, as its bound counts it. Holding inboxLock.
std::size_t inboxStorage(const RoomInbox& inbox);

// Gets every piece a local client sent, on the relay thread, after the piece
// has been passed to the local clients; it must not wait.
using PieceObserver = void (*)(std::string_view piece);

}  // namespace quorvel

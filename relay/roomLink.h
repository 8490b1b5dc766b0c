#pragma once
// Where the relay meets a link to other relays of the room, without knowing
// what the link is: pieces other relays' clients sent come in here, and every
// piece of a local client goes out to an observer. Without a link neither is
// used.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct RelayLoop;

// The most that may wait for the relay thread; past it pieces are refused,
// so that a relay that falls behind the room does not grow without end.
constexpr std::size_t RemoteInboxLimit = std::size_t{4} << 20;

// Pieces one after the other: piece i ends at ends[i].
struct RemotePieces {
    std::string bytes;
    std::vector<std::size_t> ends;
};

// The pieces other relays sent, waiting for the relay thread.
struct RoomInbox {
    std::mutex inboxLock;
    RemotePieces waiting;  // guarded by inboxLock
};

// Hands a piece from another relay to the relay thread, which writes it on
// the console and passes it to every client in its next pass, through the
// same backlogs and limits as a local client's. Any thread. False when it was
// refused (the inbox is full).
bool handOverRemotePiece(RelayLoop& relay, std::string_view piece);

// Relay thread: the pieces handed over since the last call, in the order they
// came, in exchange for the storage of those taken before.
void takeRemotePieces(RoomInbox& inbox, RemotePieces& taken);

// Gets every piece a local client sent, on the relay thread, after the piece
// has been passed to the local clients; it must not wait.
using PieceObserver = void (*)(std::string_view piece);

}  // namespace quorvel

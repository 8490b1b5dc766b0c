#include "relay/roomLink.h"

#include "relay/relayLoop.h"

namespace quorvel {

bool handOverRemotePiece(RelayLoop& relay, std::string_view piece) {
    RoomInbox& inbox = relay.inbox;
    {
        std::lock_guard<std::mutex> lock(inbox.inboxLock);
        RemotePieces& waiting = inbox.waiting;
        if (waiting.bytes.size() + piece.size() > RemoteInboxLimit) return false;
        waiting.bytes.append(piece);
        waiting.ends.push_back(waiting.bytes.size());
    }
    wakeWatcher(relay.watch);
    return true;
}

void takeRemotePieces(RoomInbox& inbox, RemotePieces& taken) {
    taken.bytes.clear();
    taken.ends.clear();
    std::lock_guard<std::mutex> lock(inbox.inboxLock);
    std::swap(taken, inbox.waiting);
}

}  // namespace quorvel

#include "relay/roomLink.h"

#include "platform/watch.h"

#include <mutex>

namespace quorvel {
namespace {

std::mutex inboxLock;
RemotePieces inbox;  // guarded by inboxLock
PieceObserver observer = nullptr;

}  // namespace

bool handOverRemotePiece(std::string_view piece) {
    {
        std::lock_guard<std::mutex> lock(inboxLock);
        if (inbox.bytes.size() + piece.size() > RemoteInboxLimit) return false;
        inbox.bytes.append(piece);
        inbox.ends.push_back(inbox.bytes.size());
    }
    wakeWatcher();
    return true;
}

void takeRemotePieces(RemotePieces& taken) {
    taken.bytes.clear();
    taken.ends.clear();
    std::lock_guard<std::mutex> lock(inboxLock);
    std::swap(taken, inbox);
}

void setPieceObserver(PieceObserver chosen) {
    observer = chosen;
}

PieceObserver pieceObserver() {
    return observer;
}

}  // namespace quorvel
